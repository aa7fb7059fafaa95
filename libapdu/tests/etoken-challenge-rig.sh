#!/usr/bin/env bash
# The Java, Zivud and PRO file systems, PINs and keys through pcscd: the container layout on each
# family, tries kept by the record file, the FIPS two-phase changes, containers personalised from
# the test PKI decrypting openssl cryptograms, a 2048-bit Java key generated and its signature
# checked with the openssl CLI, and bad card answers shown with nothing written.
# usage: etoken-challenge-rig.sh RDRTOOL VCARD PKI_DIR
set -u
RDRTOOL=${1:?usage: etoken-challenge-rig.sh RDRTOOL VCARD PKI_DIR}
export VCARD=${2:?usage: etoken-challenge-rig.sh RDRTOOL VCARD PKI_DIR}
K=${3:?usage: etoken-challenge-rig.sh RDRTOOL VCARD PKI_DIR}
here=$(cd "$(dirname "$0")" && pwd)
RUN=$here/../../tests/peers/run-pcsc
FLIP=$here/../../tests/util/flip-byte
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export VELMORAGOST_HOME=$T/home
mkdir -p "$VELMORAGOST_HOME"
printf '#!/bin/sh\nexec %s token "Virtual PCD 00 00" "$@"\n' "$RDRTOOL" > "$T/x"
chmod +x "$T/x"
X=$T/x
card() { echo "Virtual PCD 00 00=etoken:$1"; }
printf 1234567890 > "$T/jpin"; printf 12345678 > "$T/ppin"; printf 87654321 > "$T/admin"
printf 2468013579 > "$T/new"; printf 99999999 > "$T/bad"
head -c 4096 /dev/urandom > "$T/h"; head -c 80 /dev/urandom > "$T/p"
openssl x509 -in "$K/rsa.crt" -pubkey -noout > "$T/rsa.pub"
openssl x509 -in "$K/rsa1024.crt" -pubkey -noout > "$T/rsa1024.pub"
for n in 256 128; do head -c 1 /dev/zero > "$T/m$n"; head -c $((n - 1)) /dev/urandom >> "$T/m$n"; done
openssl pkeyutl -encrypt -pubin -inkey "$T/rsa.pub" -pkeyopt rsa_padding_mode:none -in "$T/m256" -out "$T/c256"
openssl pkeyutl -encrypt -pubin -inkey "$T/rsa1024.pub" -pkeyopt rsa_padding_mode:none -in "$T/m128" -out "$T/c128"
C=3F00/6666/6000/1001/0000
J=3F00/6666/5000/0220/3001
F=E00E/0B00/CC00

passed=0
failed=0
check() {
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL - $1: wanted [$2], got [$3]"; fi
}

# ---- The container layout on every family (PRO 4 chosen by its ATR through pcscd) ----
for c in "java 0x2001 jpin" "java,fips 0x2001 jpin" "zivud 0x2204 jpin" "pro16 0x1002 ppin" "pro42 0x1002 ppin" \
         "pro42b,fips 0x1002 ppin"; do
  set -- $c
  A="--login user --pin-file $T/$3"
  out=$("$RUN" --card "$(card "$1")" -- sh -c "
    $X session $2 $A fs mkdir $F :: fs mkfile $F/F002 80 --private :: fs mkfile $F/F003 4096 \
      :: fs write $F/F003 $T/h :: fs write $F/F002 $T/p || exit 1
    $X session $2 $A fs read $F/F003 --out $T/h2 :: fs read $F/F002 --out $T/p2 || exit 1
    cmp -s $T/h $T/h2 && cmp -s $T/p $T/p2 && echo same
    $X session $2 fs read $F/F002 2>&1
    $X session $2 $A fs rm $F :: fs ls E00E/0B00 --dirs; echo done" 2>&1)
  check "$1 container layout" "same
error 0x00006900
done" "$out"
done
out=$("$RUN" --card "$(card zivud)" -- $X session 0x2204 --login user --pin-file "$T/jpin" fs mkdir $F \
  :: fs mkfile $F/F003 10 :: fs resize $F/F003 20 2>&1)
check "Zivud resize" "error 0x0000FACE" "$out"
out=$("$RUN" --card "$(card java)" -- sh -c "$X session 0x2001 --login user --pin-file $T/jpin fs mkdir $F \
  :: fs mkfile $F/F003 10 :: fs resize $F/F003 20 && $X session 0x2001 fs info $F/F003" 2>&1)
check "Java resize" "type 1 size 20 read 0 write 17" "$out"

# ---- PINs ----
out=$("$RUN" --card "$(card pro42)" -- sh -c "
  $X session 0x1002 --login user --pin-file $T/bad pin info user; $X session 0x1002 pin info user
  $X session 0x1002 --login user --pin-file $T/ppin pin info user" 2>&1 | grep -o 'error 0x[0-9A-F]*\|tries [0-9]*/[0-9]*')
check "PRO tries in the record file" "error 0x00006300
tries 9/10
tries 10/10" "$out"
for c in "java,fips 0x2001 jpin" "zivud,fips 0x2204 jpin" "pro42,fips 0x1002 ppin"; do
  set -- $c
  out=$("$RUN" --card "$(card "$1")" -- sh -c "
    $X session $2 --login user --pin-file $T/$3 pin change --new-pin-file $T/new && echo changed
    $X session $2 --login user --pin-file $T/new pin info user >/dev/null && echo new works
    $X session $2 --login user --pin-file $T/$3 pin info user; $X session $2 --login user2 --pin-file $T/new pin info user" 2>&1)
  check "$1 two-phase change" "changed
new works
error 0x00006300
error 0x00006300" "$out"
done
out=$("$RUN" --card "$(card java)" -- sh -c "$X session 0x2001 --login admin --pin-file $T/admin pin unblock --new-pin-file $T/new \
  && $X session 0x2001 --login user --pin-file $T/new pin info user" 2>&1)
check "Java unblock by the administrator" "min 4 max 16 tries 10/10 verified 255" "$out"
out=$("$RUN" --card "$(card pro42,fips)" -- $X session 0x1002 --login user --pin-file "$T/ppin" pin unblock --new-pin-file "$T/new" 2>&1)
check "PRO FIPS unblock" "error 0x0000FACE" "$out"

# ---- Keys ----
out=$("$RUN" --card "$(card "pro42,import=$K/rsa.key:$K/rsa.crt:capi")" -- sh -c "
  $X session 0x1002 key list
  $X session 0x1002 --login user --pin-file $T/ppin key select $C :: key info | sed 's/ id [0-9A-F]* / /'
  $X session 0x1002 --login user --pin-file $T/ppin key select $C :: key decrypt --in $T/c256 --out $T/m2 && cmp $T/m2 $T/m256 && echo plain" 2>&1)
check "PRO container found and decrypting" "$C
algorithm 0x1001 keyLength 256 keySpec 3 cert yes private yes
plain" "$out"
for c in "java 0x2001" "zivud 0x2204"; do
  set -- $c
  out=$("$RUN" --card "$(card "$1,import=$K/rsa.key:$K/rsa.crt")" -- sh -c "
    $X session $2 --login user --pin-file $T/jpin key select $J :: key decrypt --in $T/c256 --out $T/m2$1 && cmp $T/m2$1 $T/m256 && echo plain" 2>&1)
  check "$1 2048-bit decryption" "plain" "$out"
done
out=$("$RUN" --card "$(card "pro42,fips,import=$K/rsa1024.key:$K/rsa1024.crt:fips")" -- sh -c "
  $X --trace session 0x1002 --login user --pin-file $T/ppin key select $J :: key decrypt --in $T/c128 --out $T/m2f 2>$T/trace
  cmp $T/m2f $T/m128 && echo plain; grep -c '^> 0C 2A 80 86' $T/trace" 2>&1)
check "PRO 4 FIPS decryption under secure messaging" "plain
1" "$out"
openssl dgst -sha256 -binary "$T/h" > "$T/hd"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); t = bytes.fromhex("3031300d060960864801650304020105000420") + d
open(sys.argv[2], "wb").write(b"\0\1" + b"\xff" * (256 - 3 - len(t)) + b"\0" + t)' "$T/hd" "$T/blk"
out=$("$RUN" --card "$(card java)" -- sh -c "
  $X session 0x2001 --login user --pin-file $T/jpin fs mkdir 0220/3002 :: key gen-rsa 0220/3002 7 :: key rsa-pem $T/gen.pem || exit 1
  $X session 0x2001 --login user --pin-file $T/jpin key select 3F00/6666/5000/0220/3002 :: key sign-raw --in $T/blk --out $T/sig
  openssl dgst -sha256 -verify $T/gen.pem -signature $T/sig $T/h; $FLIP $T/sig 9 >/dev/null
  openssl dgst -sha256 -verify $T/gen.pem -signature $T/sig $T/h 2>/dev/null" 2>&1)
check "Java 2048-bit generation and signature" "Verified OK
Verification failure" "$out"

# ---- Bad answers, shown, nothing written ----
out=$("$RUN" --card "$(card java,fault=80180000040E020000F5:truncate=1)" -- $X session 0x2001 --login user --pin-file "$T/jpin" \
  fs mkdir $F :: fs mkfile $F/F003 4096 :: fs read $F/F003 2>&1)
check "a cut read piece" "error 0x00006282" "$out"
out=$("$RUN" --card "$(card java,fault=800700:fill=FF)" -- $X session 0x2001 pin info user 2>&1)
check "a PIN query of FF bytes" "error 0x00006281" "$out"
out=$("$RUN" --card "$(card "pro42,fault=002A@1:sw=9000,import=$K/rsa.key:$K/rsa.crt:capi")" -- sh -c "
  $X session 0x1002 --login user --pin-file $T/ppin key select $C :: key decrypt --in $T/c256 --out $T/m3 2>&1; ls $T/m3 2>/dev/null" 2>&1)
check "a bare 90 00 to a decryption" "error 0x00006281" "$out"
out=$("$RUN" --card "$(card java,fault=800F@4:sw=6982)" -- sh -c "
  $X session 0x2001 --login user --pin-file $T/jpin key import 3003 --key $K/rsa.key
  $X session 0x2001 --login user --pin-file $T/jpin fs ls 3F00/6666/5000/0220 --dirs; echo listed" 2>&1)
check "a refused import leaves no directory" "error 0x00006900
listed" "$out"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
