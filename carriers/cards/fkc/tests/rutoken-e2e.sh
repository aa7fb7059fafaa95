#!/bin/bash
# The Rutoken functional carriers end to end through a private pcscd. Usage: rutoken-e2e.sh BUILD_DIR.
# For the reader model in T=0 and the NFC model in T=1, each on a copy of one configured home: a
# SESPAKE login opening secure messaging, a certificate request whose key is made on the card, a
# CMS signature made on the card, a digest signed on the card that openssl verifies, a second key
# whose agreement equals openssl's derivation, and no key file in the home.
set -u
B=$1
SRC=$(cd "$(dirname "$0")/../../../.." && pwd)
export RZUI_BACKEND=script OPENSSL_CONF=$B/pki/gost.cnf
export K=$B/tools/kcartool P=$B/tools/pkictl PKI=$B/pki
W=$SRC/tests/peers/run-pcsc
export R='Virtual PCD 00 00'
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$SRC/tests/doubles/cards/configure.sh" "$base/home" >/dev/null 2>&1 || fail configure
export T=$base
head -c 100000 /dev/urandom > $T/data; openssl dgst -md_gost12_256 -binary $T/data > $T/h.bin
printf 'keyUsage=digitalSignature,keyEncipherment\n' > $T/ku
printf 'pin ok "Sesame-1"\n%.0s' 1 2 3 4 > $T/ses
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out $T/q.key 2>/dev/null && openssl pkey -in $T/q.key -pubout -out $T/q.pem

cat > $T/card.sh <<'EOF'
N="\\\\.\\$R\\f1"; X="\\\\.\\$R\\x1"
RZUI_SCRIPT=$T/ses $K login "\\\\.\\$R" | grep -q '^sm type [0-9]* on$' || { echo "no session"; exit 1; }
RZUI_SCRIPT=$T/ses $P req --container "$N" --alg gost2012-256 --subject CN=f1 --out $T/f1.req >/dev/null || exit 1
openssl req -verify -noout -in $T/f1.req 2>&1 | grep -q 'verify OK' || { echo "request"; exit 1; }
openssl x509 -req -in $T/f1.req -CA $PKI/ca.crt -CAkey $PKI/ca.key -CAcreateserial -CAserial $T/srl -days 30 \
  -extfile $T/ku -out $T/f1.crt 2>/dev/null || exit 1
$P store-add MY $T/f1.crt --container "$N" --type 80 >/dev/null || exit 1
RZUI_SCRIPT=$T/ses $P sign --cert $T/f1.crt --in $T/data --out $T/f1.sig >/dev/null || exit 1
openssl cms -verify -binary -purpose any -CAfile $PKI/ca.crt -inform DER -in $T/f1.sig -out /dev/null 2>&1 |
  grep -q 'Verification successful' || { echo "cms"; exit 1; }
RZUI_SCRIPT=$T/ses $K pubkey "$N" $T/f1.pem || exit 1
RZUI_SCRIPT=$T/ses $K sign-hash "$N" $T/h.bin $T/f1.raw || exit 1
openssl pkeyutl -verify -pubin -inkey $T/f1.pem -in $T/h.bin -sigfile $T/f1.raw | grep -q 'Signature Verified Successfully' ||
  { echo "digest signature"; exit 1; }
RZUI_SCRIPT=$T/ses $K create "$X" --alg 0xAA46 --paramset 1.2.643.2.2.36.0 || exit 1
RZUI_SCRIPT=$T/ses $K pubkey "$X" $T/x1.pem || exit 1
RZUI_SCRIPT=$T/ses $K dh "$X" $T/q.pem 0102030405060708 $T/k.bin || exit 1
openssl pkeyutl -derive -inkey $T/q.key -peerkey $T/x1.pem -pkeyopt ukmhex:0102030405060708 | cmp -s - $T/k.bin ||
  { echo "agreement"; exit 1; }
[ "$(find $VELMORAGOST_HOME/keys -type f 2>/dev/null | wc -l)" = 0 ] || { echo "key file in the home"; exit 1; }
EOF

passed=0
for model in rutoken,t0 rutoken-nfc; do
  export VELMORAGOST_HOME=$base/$model
  cp -a "$base/home" "$VELMORAGOST_HOME"
  rm -f $T/f1.* $T/x1.pem $T/k.bin
  out=$("$W" --card "$R=fkc:$model" -- sh $T/card.sh 2>&1)
  if [ $? = 0 ]; then echo "$model ok"; passed=$((passed + 1)); else echo "$model failed: $out" | tail -20; fi
done
[ $passed = 2 ] && echo OK
