#!/bin/bash
# The emulated functional carrier end to end. Usage: emulator-e2e.sh BUILD_DIR.
# In process, with no pcscd: a card made by rdrtool, a SESPAKE applet's key made and used under
# secure messaging (openssl verifies), then in PIN mode a signature key made and used by two processes
# at once (openssl verifies), a certificate request and a CMS signature made on the card, an
# agreement key matching openssl's derivation, RSA keys of 2048 and 4096 bits signing through the
# core's private operation (openssl verifies), and no key file in the home. Then the same card
# folder served through a private pcscd gives the same public key, an ejected card is refused, and
# a damaged applet file is refused while the other applet still works.
set -u
B=$1
SRC=$(cd "$(dirname "$0")/../../../.." && pwd)
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script OPENSSL_CONF=$B/pki/gost.cnf
export H=$VELMORAGOST_HOME K=$B/tools/kcartool D=$B/bin/rdrtool P=$B/tools/pkictl C=$B/bin/azu-config PKI=$B/pki
trap 'rm -rf "$H"' EXIT
W=$SRC/tests/peers/run-pcsc
RD='FKC Emulator demo 00 00'
N="\\\\.\\$RD\\p1"; X="\\\\.\\$RD\\x1"
fail() { echo "FAIL: $*"; exit 1; }

"$SRC/tests/doubles/cards/configure.sh" "$H" >/dev/null 2>&1 || fail configure
head -c 100000 /dev/urandom > $H/data; openssl dgst -md_gost12_256 -binary $H/data > $H/h.bin
printf 'keyUsage=digitalSignature,keyEncipherment\n' > $H/ku
printf 'pin ok "Sesame-1"\n%.0s' 1 2 3 4 > $H/ses; printf 'pin ok "000000"\npin ok "Sesame-1"\n' > $H/pw
printf 'Sesame-1' > $H/up; printf 'Admin-123' > $H/ap
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out $H/q.key 2>/dev/null && openssl pkey -in $H/q.key -pubout -out $H/q.pem

$D fkcemu create demo --user-pin-file $H/up --admin-pin-file $H/ap || fail create
[ "$($D readers | cut -f1 | grep -c "^$RD\$")" = 1 ] || fail "reader not listed"
[ "$(stat -c %a $H/fkcemu/demo)" = 700 ] || fail "folder mode"
S="\\\\.\\$RD\\f1"
RZUI_SCRIPT=$H/ses $K create "$S" --alg 0x2E49 2>/dev/null || fail "key creation under secure messaging"
RZUI_SCRIPT=$H/ses $K pubkey "$S" $H/f1.pem || fail "pubkey under secure messaging"
RZUI_SCRIPT=$H/ses $K sign-hash "$S" $H/h.bin $H/f1.sig 2>/dev/null || fail "signature under secure messaging"
openssl pkeyutl -verify -pubin -inkey $H/f1.pem -in $H/h.bin -sigfile $H/f1.sig | grep -q 'Signature Verified Successfully' ||
  fail "the SESPAKE applet's signature"
$C put '\config\KeyCarriers\fkchdimg\Default\01\Auth_type' long 2 && $C put '\config\KeyCarriers\fkchdimg\Default\01\Unique' string pin-1 || fail config

RZUI_SCRIPT=$H/pw RZUI_TRANSCRIPT=$H/tr $K create "$N" --alg 0x2E49 2>/dev/null || fail "key creation"
[ "$(sed -n 2p $H/tr | grep -c 'Tries left')" = 1 ] || fail "no tries shown"
RZUI_SCRIPT=$H/ses $K pubkey "$N" $H/p1.pem || fail pubkey
for i in 1 2; do
  (RZUI_SCRIPT=$H/ses $K sign-hash "$N" $H/h.bin $H/s$i.bin 2>/dev/null &&
   openssl pkeyutl -verify -pubin -inkey $H/p1.pem -in $H/h.bin -sigfile $H/s$i.bin) > $H/v$i &
done
wait
[ "$(cat $H/v1 $H/v2 | grep -c 'Signature Verified Successfully')" = 2 ] || fail "two processes"

N2="\\\\.\\$RD\\p2"
RZUI_SCRIPT=$H/ses $P req --container "$N2" --alg gost2012-256 --subject CN=p2 --out $H/p2.req >/dev/null 2>&1 || fail req
openssl req -verify -noout -in $H/p2.req 2>&1 | grep -q 'verify OK' || fail "request signature"
openssl x509 -req -in $H/p2.req -CA $PKI/ca.crt -CAkey $PKI/ca.key -CAcreateserial -CAserial $H/srl -days 30 \
  -extfile $H/ku -out $H/p2.crt 2>/dev/null || fail x509
RZUI_SCRIPT=$H/ses $P store-add MY $H/p2.crt --container "$N2" --type 80 >/dev/null 2>&1 || fail store-add
RZUI_SCRIPT=$H/ses $P sign --cert $H/p2.crt --in $H/data --out $H/p2.sig >/dev/null 2>&1 || fail sign
openssl cms -verify -binary -purpose any -CAfile $PKI/ca.crt -inform DER -in $H/p2.sig -out /dev/null 2>&1 |
  grep -q 'CMS Verification successful' || fail "CMS signature"

RZUI_SCRIPT=$H/ses $K create "$X" --alg 0xAA46 --paramset 1.2.643.2.2.36.0 2>/dev/null || fail "exchange key"
RZUI_SCRIPT=$H/ses $K pubkey "$X" $H/x1.pem || fail "exchange pubkey"
RZUI_SCRIPT=$H/ses $K dh "$X" $H/q.pem 0102030405060708 $H/k.bin || fail dh
openssl pkeyutl -derive -inkey $H/q.key -peerkey $H/x1.pem -pkeyopt ukmhex:0102030405060708 | cmp -s - $H/k.bin || fail "agreement"
# RSA keys made on the card; a PKCS #1 v1.5 signature through the core's private operation.
openssl dgst -sha256 -binary $H/data > $H/h256.bin
for bits in 2048 4096; do
  R="\\\\.\\$RD\\r$bits"
  RZUI_SCRIPT=$H/ses $K create "$R" --alg 0x2400 --bits $bits 2>/dev/null || fail "RSA $bits key"
  RZUI_SCRIPT=$H/ses $K pubkey "$R" $H/r.pem || fail "RSA $bits pubkey"
  RZUI_SCRIPT=$H/ses $K sign-hash "$R" $H/h256.bin $H/r.sig 2>/dev/null || fail "RSA $bits signature"
  openssl pkeyutl -verify -pubin -inkey $H/r.pem -in $H/h256.bin -sigfile $H/r.sig -pkeyopt digest:sha256 |
    grep -q 'Signature Verified Successfully' || fail "the RSA $bits signature"
done
[ "$(find $H/keys -type f 2>/dev/null | wc -l)" = 0 ] || fail "a key file in the home"
grep -rlq Sesame-1 $H/fkcemu && fail "a PIN in the card folder"

$W --card "Virtual PCD 00 00=fkc:emulator,dir=$H/fkcemu/demo" -- \
  env RZUI_SCRIPT=$H/ses $K pubkey '\\.\Virtual PCD 00 00\p1' $H/p1v.pem 2>/dev/null || fail "through pcscd"
cmp -s $H/p1.pem $H/p1v.pem || fail "another key through pcscd"

$D fkcemu eject demo
RZUI_SCRIPT=$H/ses $K pubkey "$N" $H/x.pem 2>/dev/null && fail "an ejected card answered"
$D fkcemu insert demo
RZUI_SCRIPT=$H/ses $K pubkey "$N" $H/x.pem || fail "inserted again"

F=$($D fkcemu list | awk '$1=="pin-1"{print $2}')
[ -n "$F" ] || fail "no file for pin-1"
"$SRC/tests/util/flip-byte" $H/fkcemu/demo/$F 40 >/dev/null
RZUI_SCRIPT=$H/ses $K pubkey "$N" $H/x.pem 2>/dev/null && fail "a damaged applet answered"
$D fkcemu list | grep -q 'damaged' || fail "damage not listed"
$C put '\config\KeyCarriers\fkchdimg\Default\02\Unique' string applet-2 >/dev/null
RZUI_SCRIPT=$H/ses $K create "\\\\.\\$RD\\a2" --alg 0x2E49 2>/dev/null || fail "the other applet"
echo OK
