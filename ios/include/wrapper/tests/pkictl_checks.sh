#!/usr/bin/env bash
# pkictl against the openssl CLI on the test PKI.
#   pkictl_checks.sh PKICTL PKIDIR cert   serial, thumbprint, notAfter, subject, digest, OCSP URLs
#   pkictl_checks.sh PKICTL PKIDIR crl    update times, issuer, CRL number, thumbprint
#   pkictl_checks.sh PKICTL PKIDIR files  write round trips and the report of a junk file
# Prints each disagreement and exits 1 when there is one.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: $0 PKICTL PKIDIR cert|crl|files" >&2; exit 2; }
pkictl=$1
pki=$2
# The engine configuration goes to the openssl commands only, never to pkictl.
ossl() { OPENSSL_CONF="$pki/gost.cnf" openssl "$@"; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pkictl-checks.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
bad=0
fail() { echo "FAIL: $*"; bad=1; }
same() { # what expected actual
  if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}
isodate() { date -u -d "$1" +%Y-%m-%dT%H:%M:%S.000Z; }

case "$3" in
cert)
  P() { "$pkictl" cert-info --field "$@"; }
  for c in user2001 user256 user512 rsa_sha256; do
    f="$pki/$c.crt"
    same "$c serial" "$(ossl x509 -noout -serial -in "$f" | cut -d= -f2)" "$(P serial "$f")"
    same "$c thumbprint" "$(ossl x509 -noout -fingerprint -sha1 -in "$f" | cut -d= -f2 | tr -d : | tr A-F a-f)" \
      "$(P thumbprint "$f")"
    same "$c notAfter" "$(isodate "$(ossl x509 -noout -enddate -in "$f" | cut -d= -f2)")" "$(P notAfter "$f")"
    same "$c notBefore" "$(isodate "$(ossl x509 -noout -startdate -in "$f" | cut -d= -f2)")" "$(P notBefore "$f")"
    same "$c subject" "$(ossl x509 -noout -subject -nameopt sep_multiline,sname,utf8 -in "$f" | sed '1d;s/^ *//')" \
      "$(P subject "$f" | tr -d '\r')"
  done
  for pair in user2001:1.2.643.2.2.9 user256:1.2.643.7.1.1.2.2 user512:1.2.643.7.1.1.2.3 \
    rsa_sha256:2.16.840.1.101.3.4.2.1 rsa_sha1:1.3.14.3.2.26; do
    same "${pair%%:*} digest" "${pair#*:}" "$(P digest "$pki/${pair%%:*}.crt")"
  done
  same "aia2 ocsp" "$(ossl x509 -noout -ocsp_uri -in "$pki/aia2.crt")" "$(P ocsp "$pki/aia2.crt")"
  ;;
crl)
  C() { "$pkictl" crl-info --field "$@"; }
  f="$pki/ca.crl"
  same "thisUpdate" "$(isodate "$(ossl crl -noout -lastupdate -in "$f" | cut -d= -f2)")" "$(C thisUpdate "$f")"
  same "nextUpdate" "$(isodate "$(ossl crl -noout -nextupdate -in "$f" | cut -d= -f2)")" "$(C nextUpdate "$f")"
  same "issuer" "$(ossl crl -noout -issuer -nameopt sep_comma_plus_space,sname,utf8 -in "$f" | sed 's/^issuer=//')" \
    "$(C issuer "$f")"
  n=$(ossl crl -noout -crlnumber -in "$f" | cut -d= -f2)
  same "crlNumber" "$(python3 -c "print(int('$n', 16))")" "$(C crlNumber "$f")"
  same "thumbprint" "$(ossl crl -in "$f" -outform DER | sha1sum | cut -d' ' -f1)" "$(C thumbprint "$f")"
  same "nonext nextUpdate" "1601-01-01T00:00:00.000Z" "$(C nextUpdate "$pki/nonext.crl")"
  n=$(ossl crl -noout -crlnumber -in "$pki/bignum.crl" | cut -d= -f2)
  same "bignum crlNumber" "$(python3 -c "print(int('$n', 16))")" "$(C crlNumber "$pki/bignum.crl")"
  ;;
files)
  "$pkictl" cert-write --format BASE64 "$pki/user256.crt" "$tmp/x.pem" || fail "cert-write"
  same "cert round trip" "$(ossl x509 -in "$pki/user256.crt" -noout -fingerprint -sha1)" \
    "$(ossl x509 -in "$tmp/x.pem" -noout -fingerprint -sha1)"
  "$pkictl" cert-write --format DER "$pki/user256.crt" "$tmp/x.der" || fail "cert-write DER"
  cmp -s "$tmp/x.der" <(ossl x509 -in "$pki/user256.crt" -outform DER) || fail "DER bytes differ"
  "$pkictl" crl-write --format BASE64 "$pki/ca.crl" "$tmp/x.b64" || fail "crl-write"
  head -c 5 "$tmp/x.b64" | grep -q -- '-----' && fail "the CRL Base64 carries header lines"
  same "crl round trip" "$("$pkictl" crl-info --field thumbprint "$pki/ca.crl")" \
    "$("$pkictl" crl-info --field thumbprint "$tmp/x.b64")"
  head -c 100 /dev/urandom >"$tmp/junk.crt"
  # Random bytes that happen to look like Base64 are all but impossible; force DER anyway.
  printf '\001' | dd of="$tmp/junk.crt" bs=1 count=1 conv=notrunc status=none
  "$pkictl" cert-info "$tmp/junk.crt" >"$tmp/out" 2>"$tmp/err"
  same "junk exit status" 1 "$?"
  same "junk line 1" "read Error read certificate" "$(sed -n 1p "$tmp/err")"
  case "$(sed -n 3p "$tmp/err")" in
    "read CertCreateCertificateContext. Error: 0x8009"*) ;;
    *) fail "junk line 3: $(sed -n 3p "$tmp/err")" ;;
  esac
  "$pkictl" cert-info --field nosuch "$pki/user256.crt" >/dev/null 2>&1
  same "unknown field status" 2 "$?"
  ;;
*)
  echo "unknown check $3" >&2
  exit 2
  ;;
esac
exit $bad
