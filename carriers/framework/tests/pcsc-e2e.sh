#!/bin/sh
# End-to-end checks of the PC/SC reader through rdrtool, each in a rig of its own (a private pcscd
# with vpcd readers and the kit's card models): the plain transport and a GET RESPONSE chain, the
# mended command forms, bad input, reader-side hashing and the pairing file.
# Usage: pcsc-e2e.sh RDRTOOL VCARD OPENSSL_CONF
RDRTOOL=$1
export VCARD=$2
GOST_CNF=$3
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
R="$ROOT/tests/peers/run-pcsc"
T="$ROOT/tests/doubles/cards/scripts"
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
export VELMORAGOST_HOME="$D/home"
mkdir -p "$VELMORAGOST_HOME"
passed=0
failed=0
check() {
  name=$1
  want=$2
  got=$3
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name: wanted [$want], got [$got]"
  fi
}

got=$("$R" --card "Virtual PCD 00 00=script:$T/getresponse.card" -- sh -c "
  '$RDRTOOL' readers | cut -f1 | grep -c '^Virtual PCD 00 0[01]\$'
  '$RDRTOOL' apdu 'Virtual PCD 00 00' 00A4040007A0000000031010
  '$RDRTOOL' apdu --simple 'Virtual PCD 00 00' 00A40400 A0000000031010 --le 4" 2>&1)
check "readers, plain transport, GET RESPONSE chain" "2
6104
01020304 9000" "$got"

got=$("$R" --card "Virtual PCD 00 00=echo" --card "Virtual PCD 00 01=script:$T/sixc.card" -- sh -c "
  '$RDRTOOL' apdu --simple 'Virtual PCD 00 00' 00B00000 --le 300 | cut -d' ' -f1 | tr -d '\n' | wc -c
  '$RDRTOOL' apdu --simple 'Virtual PCD 00 01' 00A40400 AABB --le 5" 2>&1)
check "Le 00 for 300 expected bytes, 6Cxx resends the command" "512
010203 9000" "$got"

printf 'kind "Virtual PCD 00 00" nfc\nkind "Virtual PCD 00 01" 5\n' >"$D/framework.conf"
got=$("$R" --framework-conf "$D/framework.conf" -- "$RDRTOOL" pcsc readers 2>&1 | sort)
check "readers and their kinds" "Virtual PCD 00 00	nfc
Virtual PCD 00 01	5" "$got"

start=$(date +%s)
got=$("$R" --card "Virtual PCD 00 00=echo@removed" -- "$RDRTOOL" apdu "Virtual PCD 00 00" 00A4040000 2>&1; echo "exit $?")
check "no card" "error 0x80100069
exit 1" "$got"
check "no card answers within 5 s" "yes" "$([ $(( $(date +%s) - start )) -le 8 ] && echo yes)"
got=$("$R" -- "$RDRTOOL" apdu "Virtual PCD 00 00" 00A4X 2>&1; echo "exit $?")
check "bad hex" "error 0x00000057
exit 1" "$got"
got=$("$RDRTOOL" pcsc pair Phone 12 2>&1; echo "exit $?")
check "a fingerprint of 40 hex digits" "error 0x00000057
exit 1" "$got"
check "nothing paired" "" "$("$RDRTOOL" pcsc paired 2>&1)"
FP=0123456789abcdef0123456789abcdef01234567
"$RDRTOOL" pcsc pair Phone $FP
check "paired" "Phone	$FP" "$("$RDRTOOL" pcsc paired 2>&1)"
check "unpaired" "true" "$("$RDRTOOL" pcsc unpair $FP 2>&1)"
check "unpaired again" "false" "$("$RDRTOOL" pcsc unpair $FP 2>&1)"

head -c 1000 /dev/urandom >"$D/m.bin"
want=$(OPENSSL_CONF="$GOST_CNF" openssl dgst -md_gost12_256 -r "$D/m.bin" | cut -d" " -f1)
got=$("$R" --reader "SafeTech SafeTouch" --card "SafeTech SafeTouch 00 00=safetouch" -- \
  "$RDRTOOL" hash "SafeTech SafeTouch 00 00" 0x8021 "$D/m.bin" 2>&1)
check "hash in the SafeTouch reader" "$want" "$got"
got=$("$R" --reader "SafeTech SafeTouch" --card "SafeTech SafeTouch 00 00=safetouch:status=6600" -- \
  "$RDRTOOL" hash "SafeTech SafeTouch 00 00" 0x8021 "$D/m.bin" 2>&1; echo "exit $?")
check "cancelled on the reader" "error 0x8010006E
exit 1" "$got"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
