#!/bin/bash
# The token library's crypto functions, through rdrtool token-crypto, against the openssl CLI:
# triple DES through the default provider, single DES stages of the retail MACs through the legacy
# one, PKCS #12 derivation through openssl kdf, MD5 and SHA-1 through openssl dgst, the NIST curves
# through openssl ecparam.
# Usage: openssl-peer.sh path/to/rdrtool
RDRTOOL=${1:?usage: openssl-peer.sh RDRTOOL}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
LEGACY=(-provider legacy -provider default)
passed=0
failed=0

same() {
  if [ -n "$2" ] && [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL - $1: ours '$2', openssl '$3'"
  fi
}

hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
from_hex() { printf '%s' "$1" | xxd -r -p; }
last_block() { printf '%s' "${1: -16}"; }
# openssl enc without padding: hex key, file, optional hex IV, further options; hex output.
enc() {
  local key=$1 file=$2 iv=$3
  shift 3
  case "$*" in *-ecb*) ;; *) set -- "$@" -iv "${iv:-0000000000000000}" ;; esac
  openssl enc "$@" -nopad -K "$key" -in "$file" | od -An -v -tx1 | tr -d ' \n'
}
# A refused call: its stderr and exit status on one line.
refused() { "$RDRTOOL" token-crypto "$@" 2>&1 | tr '\n' ' '; echo "rc=${PIPESTATUS[0]}"; }
# ISO/IEC 9797-1 method 2 (80 then zeros to a whole block) and method 1 (zeros, none when whole).
pad_m2() { local h="$1"80; while [ $((${#h} % 16)) -ne 0 ]; do h="$h"00; done; printf '%s' "$h"; }
pad_m1() { local h="$1"; while [ $((${#h} % 16)) -ne 0 ]; do h="$h"00; done; printf '%s' "$h"; }

K1=0123456789abcdef K2=fedcba9876543210 K3=89abcdef01234567
printf '%s%s%s\n' $K1 $K2 $K3 > "$DIR/k24"
printf '%s%s\n' $K1 $K2 > "$DIR/k16"
IV=0102030405060708

# Messages of 0, 7, 8 and 25 bytes.
for len in 0 7 8 25; do
  head -c "$len" /dev/zero | tr '\0' 'a' > "$DIR/m$len"
  [ "$len" -gt 0 ] && printf '%s' "$(head -c "$len" /dev/urandom | od -An -v -tx1 | tr -d ' \n')" | xxd -r -p > "$DIR/m$len"
done

for len in 0 7 8 25; do
  m=$DIR/m$len
  mh=$(hex_of "$m")
  from_hex "$(pad_m2 "$mh")" > "$DIR/p2"
  from_hex "$(pad_m1 "$mh")" > "$DIR/p1"
  for k in 24 16; do
    if [ $k = 24 ]; then key=$K1$K2$K3; else key=$K1$K2$K1; fi
    same "sm-enc k$k len $len" "$("$RDRTOOL" token-crypto sm-enc --key-file "$DIR/k$k" --in "$m")" \
      "$(enc $key "$DIR/p2" "" -des-ede3-cbc)"
    same "sm-enc k$k iv len $len" "$("$RDRTOOL" token-crypto sm-enc --key-file "$DIR/k$k" --iv $IV --in "$m")" \
      "$(enc $key "$DIR/p2" $IV -des-ede3-cbc)"
    from_hex "$(enc $key "$DIR/p2" $IV -des-ede3-cbc)" > "$DIR/c"
    same "sm-dec k$k len $len" "$("$RDRTOOL" token-crypto sm-dec --key-file "$DIR/k$k" --iv $IV --in "$DIR/c")x" "${mh}x"
    same "sm-mac full k$k len $len" "$("$RDRTOOL" token-crypto sm-mac full --key-file "$DIR/k$k" --in "$m")" \
      "$(last_block "$(enc $key "$DIR/p2" "" -des-ede3-cbc)")"
    k3=${key:32:16}
    for kind in retail pro; do
      if [ $kind = retail ]; then p=$DIR/p2; else p=$DIR/p1; fi
      if [ -s "$p" ]; then
        last_block "$(enc $K1 "$p" "" -des-cbc "${LEGACY[@]}")" | xxd -r -p > "$DIR/s1"
      else
        from_hex 0000000000000000 > "$DIR/s1"
      fi
      from_hex "$(enc $K2 "$DIR/s1" "" -d -des-ecb "${LEGACY[@]}")" > "$DIR/s2"
      same "sm-mac $kind k$k len $len" "$("$RDRTOOL" token-crypto sm-mac $kind --key-file "$DIR/k$k" --in "$m")" \
        "$(enc "$k3" "$DIR/s2" "" -des-ecb "${LEGACY[@]}")"
    done
  done
  [ "$len" -gt 0 ] && want=$(last_block "$(enc $K1$K2$K3 "$DIR/p1" "" -des-ede3-cbc)") && same "des3-mac len $len" "$("$RDRTOOL" token-crypto des3-mac --key-file "$DIR/k24" --in "$m")" "$want"
done

# PIN transforms.
for pin in 1234567890 12345678 'pin with spaces'; do
  printf '%s\n' "$pin" > "$DIR/pin"
  bmp=$(printf '%s' "$pin" | od -An -v -tx1 | tr -d ' \n' | sed 's/../00&/g')0000
  for id in 1 2 3 4; do
    same "kdf id $id '$pin'" \
      "$("$RDRTOOL" token-crypto kdf --id $id --pin-file "$DIR/pin" --salt 0102030405060708090a0b0c0d0e0f1011121314)" \
      "$(openssl kdf -keylen 24 -kdfopt hexpass:"$bmp" -kdfopt hexsalt:0102030405060708090a0b0c0d0e0f1011121314 \
        -kdfopt iter:999 -kdfopt id:$id -kdfopt digest:SHA1 PKCS12KDF | tr -d ':\n' | tr A-F a-f)"
  done
  # md5-24: MD5(00 PIN) || MD5(01 PIN) read as a little-endian bit string, 7 bits to a byte.
  b=$( { printf '\0%s' "$pin" | openssl dgst -md5 -r; printf '\1%s' "$pin" | openssl dgst -md5 -r; } | cut -c1-32 | tr -d '\n')
  bits=""
  for ((i = 0; i < 32; i++)); do
    v=$((16#${b:2*i:2}))
    for ((j = 0; j < 8; j++)); do bits+=$(((v >> j) & 1)); done
  done
  want=""
  for ((i = 0; i < 24; i++)); do
    v=0
    for ((j = 0; j < 7; j++)); do v=$((v | ${bits:7*i+j:1} << j)); done
    want+=$(printf '%02x' $v)
  done
  same "md5-24 '$pin'" "$("$RDRTOOL" token-crypto md5-24 --pin-file "$DIR/pin")" "$want"
  # vuraro-response: the challenge's whole blocks under the first 16 bytes of SHA-1 of the PIN.
  key=$(printf '%s' "$pin" | openssl dgst -sha1 -r | cut -c1-32)
  head -c 19 /dev/urandom > "$DIR/challenge"
  head -c 16 "$DIR/challenge" > "$DIR/whole"
  same "vuraro-response '$pin'" "$("$RDRTOOL" token-crypto vuraro-response --pin-file "$DIR/pin" --in "$DIR/challenge")" \
    "$(enc "$key${key:0:16}" "$DIR/whole" "" -des-ede3-cbc)"
done

# The NIST curves at full field length, each value compared without its leading zero bytes.
field() { awk -v want="$1" '/^[A-Za-z]/ { on = (index($0, want) == 1); next } on { gsub(/[ :]/, ""); printf "%s", $0 }'; }
strip() { printf '%s' "$1" | sed 's/^\(00\)*//'; }
for curve in 32:prime256v1 48:secp384r1 66:secp521r1; do
  len=${curve%%:*}
  text=$(openssl ecparam -name "${curve#*:}" -param_enc explicit -text -noout)
  ours=$("$RDRTOOL" token-crypto ecc-params "$len")
  for pair in a:A: b:B: p:Prime: G:Generator n:Order:; do
    name=${pair%%:*}
    value=$(printf '%s\n' "$ours" | sed -n "s/^$name //p")
    size=$((2 * len)); [ "$name" = G ] && size=$((4 * len + 2))
    same "ecc $len $name length" "${#value}" "$size"
    same "ecc $len $name" "$(strip "$value")" "$(strip "$(printf '%s\n' "$text" | field "${pair#*:}")")"
  done
  same "ecc $len h" "$(printf '%s\n' "$ours" | sed -n 's/^h //p')" 01
done

# Bad input fails with the tool's status and prints nothing.
printf '1234\n' > "$DIR/pin"
echo 0123 > "$DIR/bad"
same "short salt refused" "$(refused kdf --id 1 --pin-file "$DIR/pin" --salt 0102)" "error 0x00006281 rc=1"
same "short key refused" "$(refused sm-enc --key-file "$DIR/bad" --in "$DIR/m7")" "error 0x00006281 rc=1"
same "bad IV refused" "$(refused sm-dec --key-file "$DIR/k24" --iv 0102 --in "$DIR/m8")" "error 0x00006281 rc=1"
same "missing file" "$(refused md5-24 --pin-file "$DIR/none")" "error 0x00000002 rc=1"
same "PIN on the command line refused" "$(refused md5-24 --pin 1234)" "error 0x00000057 rc=1"
same "unknown curve" "$(refused ecc-params 40)" "error 0x00000057 rc=1"
same "unknown function" "$(refused md4 --pin-file "$DIR/pin")" "error 0x00000057 rc=1"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
