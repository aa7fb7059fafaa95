#!/bin/sh
# The SmartPark module over its card model in a rig: a key made on the card signs a digest that the
# openssl CLI verifies; a card with every slot taken refuses a new container; a wrong password
# costs a counter and a blocked role is refused without another exchange.
#   carriers/cards/fkc/tests/smartpark-live.sh BUILD_DIR
set -u
cd "$(dirname "$0")/../../../.."
B=$1
export OPENSSL_CONF=$B/pki/gost.cnf RZUI_BACKEND=script VELMORAGOST_HOME=$(mktemp -d)
export T=$VELMORAGOST_HOME K=$B/tools/kcartool V=$B/bin/vcard
trap 'rm -rf "$T"' EXIT
W=tests/peers/run-pcsc
R='Virtual PCD 00 00'
fail() { echo "FAIL: $*"; exit 1; }

AZU_BINARY_DIR=$B tests/doubles/cards/configure.sh "$T" >/dev/null 2>&1 || fail configure
printf 'pin ok "Sesame-1"\n%.0s' 1 2 3 4 > $T/ses
head -c 1000 /dev/urandom > $T/data
openssl dgst -md_gost12_256 -binary $T/data > $T/h.bin

$W --card "$R=fkc:smartpark" -- sh -c '
  N="\\\\.\\Virtual PCD 00 00\\s1"
  RZUI_SCRIPT=$T/ses $K create "$N" --alg 0x2E49 >/dev/null 2>&1 || exit 1
  RZUI_SCRIPT=$T/ses $K pubkey "$N" $T/s1.pem >/dev/null || exit 2
  RZUI_SCRIPT=$T/ses $K sign-hash "$N" $T/h.bin $T/s1.sig >/dev/null 2>&1 || exit 3' || fail "key on the card ($?)"
openssl pkeyutl -verify -pubin -inkey $T/s1.pem -in $T/h.bin -sigfile $T/s1.sig | grep -q 'Signature Verified Successfully' ||
  fail "the card's signature"

$W --card "$R=fkc:smartpark,slots-full" -- sh -c '
  RZUI_SCRIPT=$T/ses $K create "\\\\.\\Virtual PCD 00 00\\s2" --alg 0x2E49' > $T/full 2>&1 && fail "a full card took a container"
grep -q '^error 0x80090023' $T/full || fail "a full card did not say it has no room"

printf 'pin ok "wrong-1"\npin ok "wrong-2"\npin ok "Sesame-1"\n' > $T/bad
$W --card "$R=fkc:smartpark,counters=2/10/10" -- sh -c '
  RZUI_SCRIPT=$T/bad $K login "\\\\.\\Virtual PCD 00 00"; echo "login $?"
  $V ctl --reader "Virtual PCD 00 00" log | grep -ci "^80 84 01"' > $T/blocked 2>&1
grep -q 'error 0x8010006C' $T/blocked || fail "no blocked-role error"
[ "$(grep -v '^[0-9-]* [0-9:.]* ' $T/blocked | grep -v error | tr '\n' ' ')" = "login 1 2 " ] || fail "$(cat $T/blocked)"
echo OK
