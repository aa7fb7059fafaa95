#!/bin/bash
# The main module's HTTP methods against the local peers and the openssl CLI: an enrolment over
# https with Basic whose issued certificate lands in "MY" with its key (pkictl store-list), that
# certificate presented to the GOST and RSA mTLS servers, a downloaded signed message verified by
# `openssl cms -verify`, a plain download compared byte for byte, and the server chain verdicts.
# usage: http_interop.sh [PATH/TO/velmoragost_mobile]
# Runs itself inside tests/util/netns-run tests/peers/run-peers --with http,mtls; the test PKI is
# $AZU_PKI_DIR, else build/pki beside the program (with its enrolled home).
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/bin/velmoragost_mobile}
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
build=$(cd "$(dirname "$program")/.." && pwd)
pki=${AZU_PKI_DIR:-$build/pki}
pkictl=${PKICTL:-$build/tools/pkictl}
if [ -z "${HTTP_FILES:-}" ]; then
  [ -d "$pki/home/keys" ] || PKICTL=$pkictl "$here/../pki/enrol.sh" "$pki" >/dev/null
  AZU_PKI_DIR=$pki exec "$here/../util/netns-run" "$here/../peers/run-peers" --with http,mtls -- "$0" "$program"
fi
. "$pki/peers.env"
ossl() { OPENSSL_CONF="$pki/gost.cnf" openssl "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
cp -a "$pki/home" "$home"
. "$here/checks.sh"

roots_before=$(VELMORAGOST_HOME=$home "$pkictl" store-list | grep -c '^ROOT')
cat "$here/../js/harness.js" - >"$work/bundle.js" <<JS
var M = AppHost.modules.Wrap_Main;
function show(name, value) { console.log('@' + name + ' ' + value); }
test('the HTTP methods', async function () {
  eq(await call(AppHost.modules.Wrap_CertRequest.getRequest, 'GOST R 34.10-2012 256-bit', 'interop', 2,
                [false, false, false, false], false, '2.5.4.3=http interop', '$HTTP_FILES/interop.csr', null, null,
                null, ''), [null, 1]);
  var issued = await call(M.getRequest, 'https://127.0.0.1:$HTTPS_PORT/enroll', 'POST', 'enroll', 'enroll-password',
                          '{"csr": "interop.csr"}');
  var T = issued[1].body;
  show('thumbprint', T);
  for (var port of [$MTLS_PORT, $MTLS_RSA_PORT]) {
    var a = (await call(M.getRequestWithCert, 'https://127.0.0.1:' + port + '/', 'GET', T, ''))[1];
    show('mtls' + port, a.requestCode + ' ' + (/New, (TLSv1\.[23])/.exec(a.body) || ['', '-'])[1] + ' ' +
         (/Cipher is (GOST2012-|ECDHE-RSA-)/.exec(a.body) || ['-'])[0] + ' ' + (a.body.indexOf('Client certificate') >= 0));
  }
  show('download', JSON.stringify(await call(M.downloadFile, 'https://127.0.0.1:$HTTPS_PORT/file?name=signed.pem', 'GET', [],
                                             '$work/signed.der', 'DER')));
  show('load', JSON.stringify(await call(M.loadFile, 'https://127.0.0.1:$HTTPS_PORT/file?name=signed.pem', 'GET', [],
                                         '$work/loaded.pem')));
  var verdicts = [];
  for (var url of ['https://127.0.0.1:$HTTPS_INTER_PORT/', 'https://127.0.0.1:$HTTPS_EXPIRED_PORT/',
                   'https://127.0.0.1:$HTTPS_SELF_PORT/', 'http://127.0.0.1:$HTTP_PORT/'])
    verdicts.push(JSON.stringify(await call(M.getServerCert, url + 'echo', 'GET')));
  // Each answer is [null, verdict]; a failure would show its text.
  show('verdicts', verdicts.map(function (v) { var a = JSON.parse(v); return a[0] === null ? a[1] : v; }).join(' '));
});
JS
printf 'two ok "interop" "interop"\n' >"$work/answers"
for _ in 1 2 3 4 5 6; do printf 'pin ok "interop"\n' >>"$work/answers"; done
VELMORAGOST_HOME=$home RZUI_BACKEND=script RZUI_SCRIPT=$work/answers timeout 300 "$program" --bundle "$work/bundle.js" \
  --exit-when-idle >"$work/out" 2>"$work/err"
check "the bundle ran" "1 passed, 0 failed" "$(grep -E '^[0-9]+ passed' "$work/out")"
value() { sed -n "s/^@$1 //p" "$work/out"; }

T=$(value thumbprint)
issued=$(ossl x509 -inform DER -in "$HTTP_FILES/issued.der" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : | tr A-F a-f)
echo "enrolled thumbprint $T"
check "the answered thumbprint is the issued certificate's" "$issued" "$T"
listed=$(VELMORAGOST_HOME=$home "$pkictl" store-list)
check "store-list shows it in MY with its key" "1" "$(awk -F'\t' -v t="$T" '$1 == "MY" && $3 == t { print $4 }' <<<"$listed")"
check "ROOT unchanged" "$roots_before" "$(grep -c '^ROOT' <<<"$listed")"
check "GOST mTLS" "200 TLSv1.2 Cipher is GOST2012- true" "$(value "mtls$MTLS_PORT")"
check "RSA mTLS" "200 TLSv1.2 Cipher is ECDHE-RSA- true" "$(value "mtls$MTLS_RSA_PORT")"
check "downloadFile answered" "[null,1]" "$(value download)"
check "the DER download verifies" "CMS Verification successful" \
  "$(ossl cms -verify -inform DER -in "$work/signed.der" -CAfile "$pki/ca.crt" -purpose any -out /dev/null 2>&1 | tail -1)"
check "loadFile answered" "[null,1]" "$(value load)"
check "the loaded file is the served one" "same" "$(cmp -s "$work/loaded.pem" "$pki/signed.pem" && echo same)"
echo "getServerCert $(value verdicts)"
check "getServerCert: inter chain, expired, self-signed, plain http" "0 1 1 2" "$(value verdicts)"
if ! finish; then
  cat "$work/out" "$work/err" | tail -40
  exit 1
fi
