#!/bin/sh
# One live case of the token carrier over a private pcscd (ctest etoken.live.*):
#   live.sh unique                 every personality's unique name, in the registrations' order
#   live.sh road|pins|cut TOKEN    the road of that name on the personality
#   live.sh crypt                  on-token keys of the GOST-2 applet, verified by openssl
#   live.sh secrets                the road under full tracing: no PIN in the trace
# Each case runs in a home of its own, copied from the enrolled template home.
set -u
here=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$here/../.." && pwd)
W=$here/with-token.sh
B=$ROOT/build/bin/rdrtool
R='Virtual PCD 00 00'
export OPENSSL_CONF=$ROOT/build/pki/gost.cnf RZUI_BACKEND=script
VELMORAGOST_HOME=$(mktemp -d)
T=$(mktemp -d)
export VELMORAGOST_HOME T
trap 'rm -rf "$VELMORAGOST_HOME" "$T"' EXIT
cp -a "$ROOT/build/pki/home/." "$VELMORAGOST_HOME/"
printf 19283746 > "$T/pin"
head -c 200000 /dev/urandom > "$T/data"

unique_names() {
  : > "$T/names"
  for p in etoken-pro16 etoken-pro32 etoken-pro42 etoken-pro42b etoken-java10 etoken-java10b ziriziduz jacarta \
    jacarta-lt jacarta-emv jacarta-nfc; do
    "$W" --token $p -- "$B" unique "$R" >> "$T/names" 2> /dev/null || { echo "no name on $p"; return 1; }
  done
  cat "$T/names"
  printf '%s\n' ETOKEN_PRO16_ ETOKEN_PRO32_ ETOKEN_PRO_ ETOKEN_PRO_ ETOKEN_JAVA_ ETOKEN_JAVA_ VURARO_ZIRIZIDUZ_ \
    JACARTA_ JACARTA_LT_ JACARTA_EMV_ JACARTA_NFC_ > "$T/prefixes"
  i=0
  while read -r prefix; do
    i=$((i + 1))
    sed -n "${i}p" "$T/names" | grep -Eq "^${prefix}[0-9A-F]+\$" || { echo "line $i is not ${prefix}HEX"; return 1; }
  done < "$T/prefixes"
  [ "$(sort -u "$T/names" | wc -l)" -eq 11 ] || { echo "names repeat"; return 1; }
}

crypt() {
  "$ROOT/build/bin/azu-config" put '\config\parameters\EnableNativeTokenCryptMode' long 1 || return 1
  "$W" --token jacarta -- sh -c "$B keygen '$R' cc10 --applet 1 --pin-file $T/pin --slot 0 --alg gost2012-256 --pub $T/g.pem &&
    $B sign '$R' cc10 --applet 1 --pin-file $T/pin --slot 0 --in $T/data --out $T/g.sig &&
    $B keygen '$R' cc10 --applet 1 --pin-file $T/pin --slot 1 --alg gost2001 --pub $T/g1.pem &&
    ! $B keygen '$R' cc11 --applet 1 --pin-file $T/pin --slot 0 --alg gost2012-512 --pub $T/g2.pem 2> $T/k6 &&
    grep -q 'error 0x80090029' $T/k6" || return 1
  openssl dgst -md_gost12_256 -verify "$T/g.pem" -signature "$T/g.sig" "$T/data" | grep -qx 'Verified OK' || return 1
  "$ROOT/tests/util/flip-byte" "$T/data" 0 > /dev/null
  openssl dgst -md_gost12_256 -verify "$T/g.pem" -signature "$T/g.sig" "$T/data" 2>&1 | grep -q 'Verification failure'
}

secrets() {
  VELMORAGOST_TRACE=0xFFFFFFFF VELMORAGOST_TRACE_FILE=$T/trace "$W" --token "${1:-jacarta}" -- "$here/road.sh" | tail -1 |
    grep -qx '0 failed' || return 1
  test -s "$T/trace" && ! grep -E -e 19283746 -e 3139323833373436 "$T/trace"
}

case "${1:-}" in
  unique) unique_names ;;
  road | pins | cut) "$W" --token "$2" -- "$here/$1.sh" | tee "$T/out" && tail -1 "$T/out" | grep -qx '0 failed' ;;
  crypt) crypt ;;
  secrets) secrets "${2:-}" ;;
  *) echo "usage: live.sh unique|road TOKEN|pins TOKEN|cut TOKEN|crypt|secrets [TOKEN]" >&2; exit 2 ;;
esac
st=$?
[ $st -eq 0 ] && echo PASSED || echo FAILED
exit $st
