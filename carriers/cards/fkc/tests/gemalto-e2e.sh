#!/bin/bash
# The Gemalto and NXP card models end to end through a private pcscd. Usage: gemalto-e2e.sh BUILD_DIR.
# On each model a signature key made on the card signs a digest that openssl verifies, an exchange
# key made on the card agrees on the key openssl derives with the same UKM, and no key file lands
# in the home. Then the Gemalto card check: a worn card and one without a secure channel are refused
# at login, a card within its limit logs in and opens its session.
set -u
B=$1
SRC=$(cd "$(dirname "$0")/../../../.." && pwd)
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script OPENSSL_CONF=$B/pki/gost.cnf
export H=$VELMORAGOST_HOME K=$B/tools/kcartool R='Virtual PCD 00 00'
trap 'rm -rf "$H"' EXIT
W=$SRC/tests/peers/run-pcsc
fail() { echo "FAIL: $*"; exit 1; }

"$SRC/tests/doubles/cards/configure.sh" "$H" >/dev/null 2>&1 || fail configure
head -c 100000 /dev/urandom > $H/data; openssl dgst -md_gost12_256 -binary $H/data > $H/h.bin
printf 'pin ok "Sesame-1"\n%.0s' 1 2 3 4 > $H/ses
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out $H/q.key 2>/dev/null && openssl pkey -in $H/q.key -pubout -out $H/q.pem
cat > $H/card.sh <<'EOF'
N="\\\\.\\$R\\f1"; X="\\\\.\\$R\\x1"
export RZUI_SCRIPT=$H/ses
$K create "$N" --alg 0x2E49 || exit 11
$K pubkey "$N" $H/f1.pem || exit 12
$K sign-hash "$N" $H/h.bin $H/f1.sig || exit 13
openssl pkeyutl -verify -pubin -inkey $H/f1.pem -in $H/h.bin -sigfile $H/f1.sig | grep -q 'Signature Verified Successfully' || exit 14
$K create "$X" --alg 0xAA46 --paramset 1.2.643.2.2.36.0 || exit 15
$K pubkey "$X" $H/x1.pem || exit 16
$K dh "$X" $H/q.pem 0102030405060708 $H/k.bin || exit 17
openssl pkeyutl -derive -inkey $H/q.key -peerkey $H/x1.pem -pkeyopt ukmhex:0102030405060708 | cmp -s - $H/k.bin || exit 18
[ "$(find $H/keys -type f 2>/dev/null | wc -l)" = 0 ] || exit 19
EOF
for m in gemalto nxp; do
  $W --card "$R=fkc:$m" -- bash $H/card.sh > $H/$m.log 2>&1 || fail "$m: step $? $(tail -3 $H/$m.log)"
  echo "$m ok"
done

for opt in fdc=10/0 scp=none; do
  $W --card "$R=fkc:gemalto,$opt" -- $K login "\\\\.\\$R" > $H/check.log 2>&1
  rc=$?
  [ $rc = 1 ] && grep -q 'error 0x8010006A' $H/check.log || fail "gemalto,$opt: exit $rc $(tail -3 $H/check.log)"
done
RZUI_SCRIPT=$H/ses $W --card "$R=fkc:gemalto,fdc=10/10" -- $K login "\\\\.\\$R" > $H/check.log 2>&1 ||
  fail "gemalto,fdc=10/10: $(tail -3 $H/check.log)"
grep -q '^sm type [0-9]* on$' $H/check.log || fail "no session after the login"
echo OK
