# The steps the token roads share (sourced by road.sh, pins.sh and cut.sh, inside with-token.sh).
# Each step prints "ok N" or "not ok N"; the roads end with the count of failures.
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
B=$ROOT/build/bin/rdrtool
P=$ROOT/build/tools/pkictl
K=$ROOT/build/tools/kcartool
X=$ROOT/tests/etoken/token-ctl
A=$ROOT/tests/etoken/answers
PKI=$ROOT/build/pki
R='Virtual PCD 00 00'
C='\\.\Virtual PCD 00 00\road-k'
: "${T:=$(mktemp -d)}"
[ -f "$T/data" ] || head -c 200000 /dev/urandom > "$T/data"
[ -f "$T/pin" ] || printf 19283746 > "$T/pin"
failed=0
n=0

step() {
  n=$((n + 1))
  if "$@"; then echo "ok $n"; else echo "not ok $n"; failed=$((failed + 1)); fi
}

# pkictl with the answers of one file, its windows in a transcript of the step.
with_answers() {
  answers=$1
  shift
  RZUI_SCRIPT=$A/$answers RZUI_TRANSCRIPT=$T/transcript.$n "$@"
}

# The home gets the reader sections (rdrtool installs what it lacks).
"$B" readers > /dev/null 2>&1

make_request() {
  with_answers create "$P" req --container "${1:-$C}" --alg gost2012-256 --subject "C=RU, O=Azu Test, CN=road-k" \
    --out "$T/k.req" > "$T/req.out" 2>&1 && openssl req -verify -noout -in "$T/k.req" > /dev/null 2>&1
}

certify() {
  (cd "$PKI" && openssl ca -batch -notext -config pki.cnf -extensions usr_cert -in "$T/k.req" -out "$T/k.crt") \
    > /dev/null 2>&1 && with_answers sign "$P" store-add MY "$T/k.crt" --container "$C" --type 80 > /dev/null 2>&1
}

# A signature with the answers given, verified by openssl.
sign_verifies() {
  rm -f "$T/s.der"
  with_answers "${1:-sign}" "$P" sign --cert "$T/k.crt" --in "$T/data" --out "$T/s.der" > "$T/sign.out" 2>&1
  st=$?
  cp "$T/sign.out" "$T/sign.out.$n"
  [ $st -eq 0 ] && openssl cms -verify -binary -purpose any -CAfile "$PKI/ca.crt" -inform DER -in "$T/s.der" \
    -out /dev/null 2>&1 | grep -q 'CMS Verification successful'
}

# The card put back, and seen by pcscd again.
reinsert() {
  "$X" insert > /dev/null && "${VCARD:-$ROOT/build/bin/vcard}" wait "$R" present --timeout-ms 5000 > /dev/null 2>&1
}

tries_left() { "$B" pin-info "$R" 2> /dev/null | awk '{print $3}'; }

no_script_errors() { ! grep -q script_error "$T"/transcript.* 2> /dev/null; }

finish() {
  echo "$failed failed"
  [ "$failed" -eq 0 ]
}
