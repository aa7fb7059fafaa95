#!/usr/bin/env bash
# pkictl's time-stamp and CAdES signing with the local peers of tests/peers/run-peers, each run
# inside tests/util/netns-run, in a copy of the enrolled template home:
#   CAdES-X Long Type 1 signing, checked by openssl (cms, ts, ocsp) and verified offline, then
#   tampered; failing services with their error chains and no signature file; the proxy; CAdES-T
#   co-signing over openssl's signature; the revocation budget against a CRL server that never
#   answers.
# Usage: pkictl_cades_checks.sh PKICTL PKIDIR SOURCEDIR. Prints each disagreement, exits 1 on one.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: $0 PKICTL PKIDIR SOURCEDIR" >&2; exit 2; }
P=$1
K=$2
src=$3
E="$K/enrolled"
export AZU_PKI_DIR="$K" OPENSSL_CONF="$K/gost.cnf" RZUI_BACKEND=script
T=$(mktemp -d "${TMPDIR:-/tmp}/pkictl-cades.XXXXXX")
trap 'rm -rf -- "$T"' EXIT
fresh_home() {
  export VELMORAGOST_HOME="$T/home$1"
  mkdir -p "$VELMORAGOST_HOME"
  cp -a "$K/home/." "$VELMORAGOST_HOME/"
}
fresh_home 1
printf 'pin ok "11111111"\n%.0s' $(seq 1 20) >"$T/pin"
export RZUI_SCRIPT="$T/pin"
head -c 200000 /dev/urandom >"$T/data"
# shellcheck disable=SC1091
. "$K/peers.env"
R() { "$src/tests/util/netns-run" "$src/tests/peers/run-peers" "$@"; }
TSA="http://127.0.0.1:$TSA_PORT/"
OCSP="http://127.0.0.1:$OCSP_PORT/"
V() { openssl cms -verify -binary -purpose any -CAfile "$K/ca.crt" -out /dev/null "$@" 2>/dev/null; }
bad=0
fail() { echo "FAIL: $*"; bad=1; }
same() { # what expected actual
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}
# what file: the first line that names "Error sign", and below it the expected text.
chain() {
  grep -q "Error sign" "$2" && grep -qF "$3" "$2" || fail "$1: $(cat "$2")"
}

# CAdES-X Long Type 1 end to end.
R -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/x.sig" --cades xl1 --tsa "$TSA" --ocsp "$OCSP" \
  >"$T/out" 2>&1
same "X-L1 sign" "0" "$?"
same "X-L1 attributes" "7" "$(openssl cms -cmsout -print -inform DER -in "$T/x.sig" | grep -c -E \
  'object: id-smime-aa-(timeStampToken|ets-CertificateRefs|ets-RevocationRefs|ets-certValues|ets-revocationValues|ets-escTimeStamp|signingCertificateV2) ')"
V -inform DER -in "$T/x.sig" || fail "openssl cms -verify of the X-L1 signature"
same "offline verify" "valid" "$("$P" verify --sig "$T/x.sig")"

# Cross-checks of the dumped evidence, then tampering.
"$P" signers --sig "$T/x.sig" --dump "$T/dx" >"$T/signers" 2>&1 || fail "signers --dump: $(cat "$T/signers")"
grep -q "^	cades=0$" "$T/signers" || fail "signers report: $(cat "$T/signers")"
for pair in signature.bin:ts-signature.der cadesc-data.bin:ts-cadesc.der; do
  openssl ts -verify -data "$T/dx/0/${pair%%:*}" -in "$T/dx/0/${pair##*:}" -token_in -CAfile "$K/ca.crt" \
    -untrusted "$K/tsa.crt" 2>/dev/null | grep -q "Verification: OK" || fail "openssl ts -verify of ${pair##*:}"
done
# The embedded response carries no nonce, so openssl's own request (with a nonce) accepts it.
openssl ocsp -respin "$T/dx/0/ocsp-response.der" -CAfile "$K/ca.crt" -issuer "$K/ca.crt" -cert "$E/e256.crt" \
  >"$T/ocsp" 2>&1
grep -q "Response verify OK" "$T/ocsp" && grep -q ": good" "$T/ocsp" || fail "openssl ocsp -respin: $(cat "$T/ocsp")"
"$src/tests/util/flip-byte" "$T/x.sig" -1 --within "$T/dx/0/basic-ocsp.der" >/dev/null
"$P" verify --sig "$T/x.sig" >"$T/out" 2>&1
same "verify after tampering" "2" "$?"
same "verify text after tampering" "invalid" "$(cat "$T/out")"
"$P" signers --sig "$T/x.sig" | grep -q "^	cades=[1-9]" || fail "signers after tampering shows no CAdES status"

# Services down or refusing.
R --without tsa -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/f1" --cades xl1 --tsa "$TSA" \
  --ocsp "$OCSP" >"$T/out" 2>&1
same "X-L1 without TSA" "1" "$?"
chain "X-L1 without TSA" "$T/out" "CadesMsgEnhanceSignature. Error: 0x80072efd"
R --without ocsp -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/f1" --cades xl1 --tsa "$TSA" \
  --ocsp "$OCSP" >"$T/out" 2>&1
same "X-L1 without OCSP" "1" "$?"
chain "X-L1 without OCSP" "$T/out" "CadesMsgEnhanceSignature. Error: 0x80072efd"
R --without tsa -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/f2" --stamp signature --tsa "$TSA" \
  >"$T/out" 2>&1
same "signature stamp without TSA" "1" "$?"
chain "signature stamp without TSA" "$T/out" "TSP::TSP() Error sending request. HRESULT: 0x80072EFD"
R -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/f3" --stamp content \
  --tsa "http://127.0.0.1:$TSA_STRICT_PORT/" >"$T/out" 2>&1
same "content stamp refused" "1" "$?"
chain "content stamp refused" "$T/out" "Content time stamp creation error. Status: 2, Fail info: 1"

# Both services through the proxy, which answers 401 for a wrong password (407 only without one).
printf p >"$T/pp"
printf q >"$T/pq"
proxy=(--proxy "http://127.0.0.1:$PROXY_PORT/" --proxy-user u)
R -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/p.sig" --cades xl1 --tsa "$TSA" --ocsp "$OCSP" \
  "${proxy[@]}" --proxy-password-file "$T/pp" >"$T/out" 2>&1
same "X-L1 through the proxy" "0" "$?"
R -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/f5" --cades xl1 --tsa "$TSA" --ocsp "$OCSP" \
  "${proxy[@]}" --proxy-password-file "$T/pq" >"$T/out" 2>&1
same "X-L1 with a wrong proxy password" "1" "$?"
chain "X-L1 with a wrong proxy password" "$T/out" "CadesMsgEnhanceSignature. Error: 0x80190191"
R -- "$P" sign --cert "$E/e256.crt" --in "$T/data" --out "$T/f4" --stamp both --tsa "$TSA" \
  "${proxy[@]}" --proxy-password-file "$T/pq" >"$T/out" 2>&1
same "stamps with a wrong proxy password" "1" "$?"
chain "stamps with a wrong proxy password" "$T/out" "TSP::TSP() Error sending request. HRESULT: 0x80190191"
for f in f1 f2 f3 f4 f5; do [ ! -e "$T/$f" ] || fail "a failed signing left $f"; done

# CAdES-T co-signing over openssl's attached signature.
openssl cms -sign -binary -nodetach -md md_gost12_256 -signer "$K/user256.crt" -inkey "$K/user256.key" \
  -in "$T/data" -outform DER -out "$T/a.sig"
cp "$T/a.sig" "$T/a0.sig"
R -- "$P" cosign --cert "$E/e512.crt" --sig "$T/a.sig" --format DER --cades t --tsa "$TSA" >"$T/out" 2>&1
same "CAdES-T cosign" "0" "$?"
same "cosigned types" "CMS CAdES-T" "$("$P" signers --sig "$T/a.sig" | grep -v '^	' | cut -f2 | paste -sd' ')"
same "cosigned verify" "valid" "$("$P" verify --sig "$T/a.sig")"
V -inform DER -in "$T/a.sig" || fail "openssl cms -verify of the co-signed message"
"$P" signers --sig "$T/a0.sig" --dump "$T/d0" >/dev/null
"$P" signers --sig "$T/a.sig" --dump "$T/d1" >/dev/null
cmp -s "$T/d0/0/signer-info.der" "$T/d1/0/signer-info.der" || fail "co-signing changed the first signer"

# The whole budget for revocation, spent on a CRL server that never answers. A fresh home: a CRL
# of the CA fetched before stays in the URL cache until its nextUpdate.
# The time is the check's own, measured inside the namespace once the peers listen (starting them
# on a loaded machine is not part of it).
fresh_home 2
same "offline revocation" "false 0x80092013" \
  "$(R --without ocsp --slow crl -- /usr/bin/time -f %e -o "$T/took" "$P" chain-verify "$E/e256.crt")"
took=$(cat "$T/took")
awk -v t="$took" 'BEGIN { exit !(t != "" && t <= 17) }' || fail "offline revocation took ${took}s"
exit "$bad"
