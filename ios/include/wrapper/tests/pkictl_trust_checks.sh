#!/usr/bin/env bash
# pkictl's trust commands with the local peers of tests/peers/run-peers, each run inside
# tests/util/netns-run, in a home of its own:
#   time stamps granted (verified by openssl ts) and refused; through the proxy;
#   chain-verify good, revoked by OCSP and by CRL; chain of an intermediate's leaf and of wrongsig;
#   crl-verify.
# Usage: pkictl_trust_checks.sh PKICTL PKIDIR SOURCEDIR. Prints each disagreement, exits 1 on one.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: $0 PKICTL PKIDIR SOURCEDIR" >&2; exit 2; }
pkictl=$1
pki=$2
src=$3
export AZU_PKI_DIR="$pki"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pkictl-trust.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
export VELMORAGOST_HOME="$tmp/home"
mkdir -p "$VELMORAGOST_HOME"
# shellcheck disable=SC1091
. "$pki/peers.env"
R() { "$src/tests/util/netns-run" "$src/tests/peers/run-peers" "$@"; }
ossl() { OPENSSL_CONF="$pki/gost.cnf" openssl "$@"; }
bad=0
fail() { echo "FAIL: $*"; bad=1; }
same() { # what expected actual
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}

head -c 200000 /dev/urandom >"$tmp/data"
tsa="http://127.0.0.1:$TSA_PORT/"

R -- "$pkictl" tsp --url "$tsa" --hash 1.2.643.7.1.1.2.2 --in "$tmp/data" --out "$tmp/t.tst" >"$tmp/out" 2>&1
same "tsp status" "0" "$?"
grep -q '^status=0 failInfo=0$' "$tmp/out" || fail "tsp output: $(cat "$tmp/out")"
grep -q '^accuracy=1500$' "$tmp/out" || fail "tsp accuracy: $(cat "$tmp/out")"
ossl ts -verify -data "$tmp/data" -in "$tmp/t.tst" -token_in -CAfile "$pki/ca.crt" -untrusted "$pki/tsa.crt" 2>/dev/null |
  grep -q "Verification: OK" || fail "openssl ts -verify of the token"

R -- "$pkictl" tsp --url "http://127.0.0.1:$TSA_STRICT_PORT/" --hash 1.2.643.7.1.1.2.2 --in "$tmp/data" \
  --out "$tmp/t2.tst" >"$tmp/out" 2>&1
same "refused tsp status" "2" "$?"
same "refused tsp output" "status=2 failInfo=1" "$(head -1 "$tmp/out")"
[ ! -e "$tmp/t2.tst" ] || fail "a refused stamp wrote a token"

printf p >"$tmp/pp"
R -- "$pkictl" tsp --url "$tsa" --hash 1.2.643.7.1.1.2.2 --in "$tmp/data" --out "$tmp/t3.tst" \
  --proxy "http://127.0.0.1:$PROXY_PORT/" --proxy-user u --proxy-password-file "$tmp/pp" >"$tmp/out" 2>&1
same "tsp through the proxy" "0" "$?"
printf q >"$tmp/pq"
R -- "$pkictl" tsp --url "$tsa" --hash 1.2.643.7.1.1.2.2 --in "$tmp/data" --out "$tmp/t4.tst" \
  --proxy "http://127.0.0.1:$PROXY_PORT/" --proxy-user u --proxy-password-file "$tmp/pq" >"$tmp/out" 2>&1
same "tsp with a wrong proxy password" "1" "$?"
grep -q "TSP::TSP() Error sending request. HRESULT: 0x8019019[17]" "$tmp/out" || fail "wrong proxy password: $(cat "$tmp/out")"

"$pkictl" store-add ROOT "$pki/ca.crt" || fail "store-add ROOT"
same "chain-verify good" "true" "$(R -- "$pkictl" chain-verify "$pki/user256.crt")"
same "chain-verify revoked (OCSP)" "false 0x80092010" "$(R -- "$pkictl" chain-verify "$pki/revoked.crt")"
same "chain-verify revoked (CRL)" "false 0x80092010" "$(R --without ocsp -- "$pkictl" chain-verify "$pki/revoked.crt")"
same "chain of wrongsig" "wrongsig" "$("$pkictl" chain "$pki/wrongsig.crt")"
same "crl-verify" "true" "$("$pkictl" crl-verify "$pki/ca.crl")"
"$pkictl" store-add CA "$pki/inter.crt" || fail "store-add CA"
same "chain of leafinter" "leafinter inter Azu Test CA" "$("$pkictl" chain "$pki/leafinter.crt" | paste -sd' ')"
exit "$bad"
