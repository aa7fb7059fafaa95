#!/bin/sh
# The functional key carrier models end to end: for each model, in a rig of its own on a copy of a
# configured home, one card script logs in by SESPAKE (the session type printed), makes a key on
# the card for a certificate request (openssl verifies it), signs a file with pkictl (openssl cms
# verifies it), makes an exchange key whose agreement equals openssl's derivation, and leaves no
# key file in the home. A model passes when its log holds those lines in that order.
#   carriers/cards/tests/fkc-e2e.sh [MODEL[,OPTIONS]...]   (from the source tree, after the build)
set -u
cd "$(dirname "$0")/../../.."
B=${AZU_BINARY_DIR:-$PWD/build}
export OPENSSL_CONF=$B/pki/gost.cnf RZUI_BACKEND=script
export K=$B/tools/kcartool P=$B/tools/pkictl
W=$PWD/tests/peers/run-pcsc
R='Virtual PCD 00 00'
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# The card script names the test CA as build/pki: it runs where that path leads to this build.
mkdir -p "$work/root" && ln -s "$B" "$work/root/build"
HOME0=$work/home0
mkdir -p "$HOME0"
AZU_BINARY_DIR=$B tests/doubles/cards/configure.sh "$HOME0" >/dev/null 2>&1 || { echo "configure.sh failed"; exit 1; }

# The inputs every model's run shares; each run gets a copy in a folder of its own.
IN=$work/in
mkdir -p "$IN"
head -c 100000 /dev/urandom > "$IN/data"
printf 'keyUsage=digitalSignature,keyEncipherment\n' > "$IN/ku"
printf 'pin ok "Sesame-1"\n%.0s' 1 2 3 4 > "$IN/ses"
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out "$IN/q.key" 2>/dev/null &&
  openssl pkey -in "$IN/q.key" -pubout -out "$IN/q.pem" || { echo "no GOST key from openssl"; exit 1; }
cat > "$IN/onecard.sh" <<'EOF'
N="\\\\.\\$1\\f1"; X="\\\\.\\$1\\x1"
RZUI_SCRIPT=$T/ses $K login "\\\\.\\$1" || exit 1
RZUI_SCRIPT=$T/ses $P req --container "$N" --alg gost2012-256 --subject CN=f1 --out $T/f1.req || exit 1
openssl req -verify -noout -in $T/f1.req
openssl x509 -req -in $T/f1.req -CA build/pki/ca.crt -CAkey build/pki/ca.key -CAcreateserial -CAserial $T/srl -days 30 -extfile $T/ku -out $T/f1.crt
$P store-add MY $T/f1.crt --container "$N" --type 80
RZUI_SCRIPT=$T/ses $P sign --cert $T/f1.crt --in $T/data --out $T/f1.sig || exit 1
openssl cms -verify -binary -purpose any -CAfile build/pki/ca.crt -inform DER -in $T/f1.sig -out /dev/null
RZUI_SCRIPT=$T/ses $K pubkey "$N" $T/f1.pem || exit 1
RZUI_SCRIPT=$T/ses $K create "$X" --alg 0xAA46 --paramset 1.2.643.2.2.36.0 || exit 1
RZUI_SCRIPT=$T/ses $K pubkey "$X" $T/x1.pem || exit 1
RZUI_SCRIPT=$T/ses $K dh "$X" $T/q.pem 0102030405060708 $T/k.bin || exit 1
openssl pkeyutl -derive -inkey $T/q.key -peerkey $T/x1.pem -pkeyopt ukmhex:0102030405060708 | cmp - $T/k.bin && echo agreed
find $VELMORAGOST_HOME/keys -type f 2>/dev/null | wc -l
EOF

# The lines a good run prints, in their order (extended regular expressions, one a line).
cat > "$work/want" <<'EOF'
^sm type [0-9]+ on$
^Certificate request self-signature verify OK$
^CMS Verification successful$
^agreed$
^0$
EOF
in_order() {
  awk 'NR == FNR { want[n++] = $0; next } i < n && $0 ~ want[i] { i++ } END { exit i == n ? 0 : 1 }' "$work/want" "$1"
}

models=${*:-"gemalto nxp rutoken rutoken-nfc smartpark"}
passed=0 failed=0
for model in $models; do
  name=${model%%,*}
  run=$work/$name
  mkdir -p "$run" && cp "$IN"/* "$run/" && cp -r "$HOME0" "$run/home"
  if ! "$B/bin/vcard" atr "fkc:$model" >/dev/null 2>&1; then
    echo "$name FAILED (no such model)"; failed=$((failed + 1)); continue
  fi
  (cd "$work/root" && VELMORAGOST_HOME=$run/home T=$run $W --card "$R=fkc:$model" -- sh "$run/onecard.sh" "$R") \
    >"$run/log" 2>&1
  if in_order "$run/log"; then
    echo "$name ok"; passed=$((passed + 1))
  else
    echo "$name FAILED"; grep -v 'Registration error for PCSC' "$run/log" | tail -8 | sed 's/^/  /'
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
