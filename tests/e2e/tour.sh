#!/bin/bash
# The bundled tour as scripts/run runs it, without a terminal, in a fresh app home of its own: the
# providers, the new container with its certificate, its "MY" entry with the private key, then the
# certificate and message road (every "tour:" line in order, the files it wrote as openssl reads
# them, user256 and the test CA in the tour's stores), "tour: done" and status 0; the password
# appears nowhere. With its password windows cancelled the tour fails with the error text,
# "tour: failed" and status 1.
# usage: tour.sh [PATH/TO/velmoragost_mobile]
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-$root/build/bin/velmoragost_mobile}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"
lines() { grep -cE "$1" "$work/out"; }

timeout 300 "$root/scripts/tour" --home "$work/home" "$program" </dev/null >"$work/out" 2>"$work/err"
check "the tour exits 0" 0 $?
cat "$work/out"
check "the three providers" 3 "$(lines '^  (75|80|81) RurudaRuz GOST R 34\.10-20(01|12) ')"
check "its container has its certificate" 1 "$(lines '^  tour-[0-9a-z]+ isHaveCert 1$')"
check "its MY entry has the private key" 1 "$(lines '^  MY "Velmoragost tour [0-9a-z]+" serial [0-9A-F]+ notAfter .* private key yes chain 1$')"
check "it ends with tour: done" "tour: done" "$(tail -n 1 "$work/out")"
expected="tour: imported user256.pfx
tour: test CA trusted, CRL added
tour: signed CMS, CAdES-T, CAdES-X Long Type 1
tour: verified 1 1 1
tour: co-signed, 2 signers, verified 1
tour: content written back
tour: encrypted for 2 recipients, decrypted
tour: exported user256 with its key
tour: CRL deleted
tour: version 1.0.1 KC1
tour: done"
if grep -q '^tour: CAdES steps skipped: ' "$work/out"; then
  echo "# no private network namespace here: the CAdES steps were skipped"
else
  check "the tour's lines, in order" "$expected" "$(grep '^tour: ' "$work/out")"
  build=$(cd "$(dirname "$program")/.." && pwd)
  dir=$build/tour
  export OPENSSL_CONF=$build/pki/gost.cnf
  ca=$build/pki/ca.crt
  V() { openssl cms -verify -binary -purpose any -out /dev/null "$@" 2>&1 | tail -n 1; }
  ok="CMS Verification successful"
  check "openssl verifies sample.txt.cms" "$ok" "$(V -inform PEM -in "$dir/sample.txt.cms" -CAfile "$ca")"
  cat "$ca" "$dir/tour.crt" >"$work/trust.pem"
  check "openssl verifies the co-signed file" "$ok" "$(V -inform PEM -in "$dir/sample.txt.cosigned.cms" -CAfile "$work/trust.pem")"
  check "openssl verifies the CAdES-T file" "$ok" "$(V -inform DER -in "$dir/sample.txt.t.sig" -content "$dir/sample.txt" -CAfile "$ca")"
  check "openssl verifies the X-L1 file" "$ok" "$(V -inform DER -in "$dir/sample.txt.xl1.sig" -CAfile "$ca")"
  check "the content written back" same "$(cmp -s "$dir/sample.txt" "$dir/sample.txt.unsigned" && echo same)"
  check "the decryption" same "$(cmp -s "$dir/sample.txt" "$dir/sample.txt.dec" && echo same)"
  check "openssl decrypts the envelope for user256" same "$(openssl cms -decrypt -binary -inform DER -in "$dir/sample.txt.enc" \
    -inkey "$build/pki/user256.key" -recip "$build/pki/user256.crt" 2>/dev/null | cmp -s - "$dir/sample.txt" && echo same)"
  listing=$(VELMORAGOST_HOME=$work/home "$build/tools/pkictl" store-list)
  check "MY holds the tour certificate and user256" 2 "$(grep -c '^MY' <<<"$listing")"
  check "ROOT holds the test CA" 1 "$(grep -c '^ROOT.*CN=Azu Test CA$' <<<"$listing")"
fi
check "the password is never shown" 0 "$(cat "$work/out" "$work/err" | grep -c 'velmoragost tour')"

mkdir -m 700 "$work/cancelled"
VELMORAGOST_HOME=$work/cancelled RZUI_BACKEND=script RZUI_SCRIPT=/dev/null timeout 120 "$program" --exit-when-idle \
  </dev/null >"$work/out" 2>"$work/err"
check "a cancelled tour exits 1" 1 $?
check "it ends with tour: failed" "tour: failed" "$(tail -n 1 "$work/out")"
check "after the error text" 1 "$(lines '^generateRequest Error generate request$')"

finish
