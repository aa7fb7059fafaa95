#!/bin/bash
# Keys on the card of test carriers configured in a fresh home, with the openssl CLI and the test
# PKI as peers: a card key of each layout (no header file, card-signed header) signs a digest
# that openssl verifies; the agreed key equals openssl's derivation; a 17-byte UKM is refused
# before the card is asked (its stored state stays as it was); a card that takes no key import is
# asked for no key file; and a request made through the provider core verifies with openssl req.
set -u
K=$1
P=$2
PKI=$3
CONF=$4
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script OPENSSL_CONF=$PKI/gost.cnf
W=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME" "$W"' EXIT
cd "$W" || exit 1
fail() { echo "FAILED: $*"; exit 1; }
AZU_CONFIG=$CONF
export AZU_CONFIG
C=$(dirname "$0")/../../tests/support/testcar-config.sh
"$C" "$VELMORAGOST_HOME" TESTCAR2 keys=card fkc_layout=files fkc_options=0x0426 user_pin=12345678 \
  state_file=$W/t2.state call_log=$W/t2.log || fail config
"$C" "$VELMORAGOST_HOME" TESTCAR3 keys=card fkc_layout=header fkc_options=0x0403 user_pin=12345678 \
  state_file=$W/t3.state || fail config
printf 'pin ok "12345678"\n%.0s' 1 2 3 4 > card
printf 'card data\n' > d.txt
openssl dgst -md_gost12_256 -binary d.txt > h.bin 2>/dev/null || fail digest
for R in TESTCAR2 TESTCAR3; do
  RZUI_SCRIPT=card "$K" create "\\\\.\\$R\\s1" --alg 0x2E49 2>/dev/null || fail "create on $R"
  RZUI_SCRIPT=card "$K" pubkey "\\\\.\\$R\\s1" pub.pem 2>/dev/null || fail "pubkey on $R"
  RZUI_SCRIPT=card "$K" sign-hash "\\\\.\\$R\\s1" h.bin sig.bin 2>/dev/null || fail "sign-hash on $R"
  [ "$(openssl pkeyutl -verify -pubin -inkey pub.pem -in h.bin -sigfile sig.bin 2>/dev/null)" = \
    "Signature Verified Successfully" ] || fail "verify on $R"
done
[ "$(grep -cE '^FILE_OPEN.(1|2|4|5):' t2.log)" = 0 ] || fail "key files opened"
[ "$(grep -c '^NEW_KEY' t2.log)" = 1 ] || fail "NEW_KEY count $(grep -c '^NEW_KEY' t2.log)"
RZUI_SCRIPT=card "$K" create '\\.\TESTCAR2\e3' --alg 0xAA46 --paramset 1.2.643.2.2.36.0 2>/dev/null || fail "create e3"
RZUI_SCRIPT=card "$K" pubkey '\\.\TESTCAR2\e3' p3.pem 2>/dev/null || fail "pubkey e3"
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out q.key 2>/dev/null || fail genpkey
openssl pkey -in q.key -pubout -out q.pem 2>/dev/null || fail pkey
RZUI_SCRIPT=card "$K" dh '\\.\TESTCAR2\e3' q.pem 0102030405060708 k.bin 2>/dev/null || fail dh
openssl pkeyutl -derive -inkey q.key -peerkey p3.pem -pkeyopt ukmhex:0102030405060708 2>/dev/null | cmp -s - k.bin ||
  fail "agreed key differs"
cp t2.state t2.before
O=$(RZUI_SCRIPT=card "$K" dh '\\.\TESTCAR2\e3' q.pem 0102030405060708090A0B0C0D0E0F1011 k2.bin 2>/dev/null) &&
  fail "long UKM accepted"
[ "$O" = "error 0x00000057" ] || fail "long UKM: $O"
cmp -s t2.state t2.before || fail "state changed by a refused agreement"
RZUI_SCRIPT=card "$P" req --container '\\.\TESTCAR2\f1' --alg gost2012-256 --subject 'CN=f1' --out f1.req \
  >/dev/null 2>&1 || fail req
[ "$(openssl req -verify -noout -in f1.req 2>&1)" = "Certificate request self-signature verify OK" ] || fail "req verify"
# The card key's certificate is kept; one of another key does not carry the card's public key.
issue() { openssl x509 -req -in "$1" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" -CAserial ca.srl -CAcreateserial -days 30 \
  -out "$2" 2>/dev/null; }
issue f1.req f1.crt || fail "issue f1"
RZUI_SCRIPT=card "$K" set-cert '\\.\TESTCAR2\f1' f1.crt >/dev/null 2>&1 || fail "set-cert f1"
openssl req -new -key q.key -subj /CN=q -out q.req 2>/dev/null && issue q.req q.crt || fail "issue q"
O=$(RZUI_SCRIPT=card "$K" set-cert '\\.\TESTCAR2\f1' q.crt 2>/dev/null) && fail "foreign certificate kept"
[ "$O" = "error 0x80090005" ] || fail "foreign certificate: $O"
echo OK
