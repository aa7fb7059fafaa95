#!/bin/bash
# Requests and self-signed certificates of the request module read by the openssl CLI with the
# GOST engine; then the test CA signs one of the requests, and the certificate goes through
# "ADDRESSBOOK" into its container and from there into "MY", bound to the container's key.
# usage: request_interop.sh [PATH/TO/velmoragost_mobile]
# The test PKI is $AZU_PKI_DIR, else build/pki beside the program (made when missing); store_seed
# and pkictl are those of the same build.
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/bin/velmoragost_mobile}
build=$(cd "$(dirname "$program")/.." && pwd)
pki=${AZU_PKI_DIR:-$build/pki}
store_seed=${STORE_SEED:-$build/bin/store_seed}
pkictl=${PKICTL:-$build/tools/pkictl}
[ -f "$pki/ca.crt" ] || "$here/../pki/mkpki.sh" "$pki" >/dev/null
ossl() { OPENSSL_CONF="$pki/gost.cnf" openssl "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -m 700 "$home"
. "$here/checks.sh"
# present YES|NO NAME TEXT PIECE...: whether each piece is in TEXT (blank runs made single blanks).
present() {
  local want=$1 name=$2 text label
  text=$(tr -s ' \n' '  ' <<<"$3")
  shift 3
  for piece in "$@"; do
    label="$name: $piece"
    [ "$want" = no ] && label="$name: no $piece"
    case "$text" in *"$piece"*) check "$label" "$want" yes ;; *) check "$label" "$want" no ;; esac
  done
}
contains() { present yes "$@"; }
lacks() { present no "$@"; }
# Every bundle starts with ask(fn, ...): the module call as a promise of its last answer, rejected
# with a failure's text.
cat >"$work/ask.js" <<'JS'
function ask(fn) {
  var args = Array.prototype.slice.call(arguments, 1);
  return new Promise(function (resolve, reject) {
    args.push(function (a) { if (a.length === 2 && a[0] !== null) reject(new Error(a[0])); else resolve(a[a.length - 1]); });
    fn.apply(null, args);
  });
}
JS
# app SCRIPT ANSWERS: runs the program on the app home with ask() and SCRIPT as its bundle, the
# password windows answered from the answers file; a failing run shows its output.
app() {
  local status=0
  cat "$work/ask.js" "$1" >"$1.bundle"
  VELMORAGOST_HOME=$home RZUI_BACKEND=script RZUI_SCRIPT=$2 timeout 120 "$program" --bundle "$1.bundle" \
    --exit-when-idle >"$work/out" 2>"$work/err" || status=$?
  if grep -q '^FAIL - ' "$work/out"; then
    cat "$work/out"
    failures=$((failures + 1))
  fi
  return $status
}
# Three requests, then a self-signed certificate: a new container's password each, and the
# self-signed certificate's container asks for it again when the certificate is written into it.
printf 'two ok "interop" "interop"\n%.0s' 1 2 3 4 >"$work/make.answers"
printf 'pin ok "interop"\n' | tee -a "$work/make.answers" >"$work/install.answers"

# ---- requests and a self-signed certificate made by the module
cat >"$work/make.js" <<JS
var R = AppHost.modules.Wrap_CertRequest, M = AppHost.modules.Wrap_Main;
AppHost.registerRoot('velmoragost_mobile', async function () {
  try {
    await ask(R.getRequest, 'GOST R 34.10-2012 256-bit', 'interop-256', 2, [false, true, false, false], false,
              '2.5.4.3=Interop Request,2.5.4.10=Test Org,2.5.4.6=RU', '$work/r256.csr', '', null, null, '');
    await ask(R.getRequest, 'GOST R 34.10-2012 512-bit', 'interop-512', 0, [true, false, true, true], true,
              '2.5.4.3=Interop Request 512', '$work/r512.csr', '1', 'Tool A', '1.2.643.100.113.2', '1.2.643.100.113.1');
    await ask(R.getRequest, 'other text', 'interop-enc', 1, [false, false, false, false], false,
              '2.5.4.3=Interop Encryption', '$work/renc.csr', null, null, null, null);
    await ask(R.genSelfSignedCertWithoutRequest, 'GOST R 34.10-2012 256-bit', 'interop-self', 2,
              [false, true, false, true], false, '2.5.4.3=Interop Self,2.5.4.6=RU', '7A3B5C', true, null, 'Tool S', null);
    (await ask(M.getCertificates)).forEach(function (c) {
      if (c.category === 'MY' && c.subjectFriendlyName === 'Interop Self') console.log(c.x509);
    });
  } catch (e) {
    console.log('FAIL - ' + e.message);
  }
});
JS
app "$work/make.js" "$work/make.answers"
check "the module made the requests and the certificate" 0 $?
sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' "$work/out" >"$work/self.pem"

for r in r256 r512 renc; do
  out=$(ossl req -in "$work/$r.csr" -verify -noout 2>&1)
  echo "$r: $out"
  contains "$r verifies" "$out" "Certificate request self-signature verify OK"
done
t=$(ossl req -in "$work/r256.csr" -noout -text 2>&1)
contains "r256" "$t" "Version: 1 (0x0)" "Subject: C = RU, O = Test Org, CN = Interop Request" "256 bit modulus" \
  "X509v3 Key Usage: critical Digital Signature, Non Repudiation X509v3 Extended Key Usage: TLS Web Client Authentication 1.2.643.100.114:"
lacks "r256" "$t" "Key Encipherment" "Server" "1.3.6.1.4.1.311.21.7" "Signing Tool" "Policies"
t=$(ossl req -in "$work/r512.csr" -noout -text 2>&1)
contains "r512" "$t" "512 bit modulus" \
  "X509v3 Key Usage: critical Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Key Agreement X509v3" \
  "X509v3 Extended Key Usage: TLS Web Server Authentication, Code Signing, E-mail Protection 1.2.643.100.114:" \
  "Signing Tool of Subject: Tool A X509v3 Certificate Policies: Policy: Class of Signing Tool KC1 Policy: Class of Signing Tool KC2 1.3.6.1.4.1.311.21.7:"
lacks "r512" "$t" "Client" "KC3"
t=$(ossl req -in "$work/renc.csr" -noout -text 2>&1)
contains "renc" "$t" "256 bit modulus" "X509v3 Key Usage: critical Key Encipherment, Data Encipherment, Key Agreement Signature"
lacks "renc" "$t" "Digital Signature" "Extended Key Usage" "1.2.643.100.114"

out=$(openssl verify -engine gost -CAfile "$work/self.pem" "$work/self.pem" 2>&1)
echo "openssl verify -engine gost: $out"
check "the self-signed certificate verifies" "$work/self.pem: OK" "$(grep -v '^Engine ' <<<"$out")"
t=$(ossl x509 -in "$work/self.pem" -noout -text 2>&1)
contains "self-signed" "$t" "Version: 3 (0x2)" "Serial Number: 6044538 (0x5c3b7a)" "Issuer: C = RU, CN = Interop Self" \
  "Subject: C = RU, CN = Interop Self" \
  "X509v3 Key Usage: critical Digital Signature, Non Repudiation, Key Agreement, Certificate Sign X509v3" \
  "X509v3 Extended Key Usage: TLS Web Client Authentication, E-mail Protection Signing Tool of Subject: Tool S"
days() { date -d "$(ossl x509 -in "$work/self.pem" -noout "-$1" | cut -d= -f2)" +%s; }
lifetime=$(($(days enddate) - $(days startdate)))
check "the self-signed certificate lasts 365 days" yes "$([ $lifetime -ge 31535999 ] && [ $lifetime -le 31536001 ] && echo yes || echo "$lifetime s")"

# ---- a request signed by the test CA, through "ADDRESSBOOK" into its container and into "MY"
ossl x509 -req -in "$work/r256.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -set_serial 0x5A17 -days 30 \
  -out "$work/issued.crt" 2>"$work/x509.err"
check "the test CA signs the request" 0 $?
VELMORAGOST_HOME=$home "$store_seed" ADDRESSBOOK "$work/issued.crt"
check "the issued certificate is in ADDRESSBOOK" 0 $?
cat >"$work/install.js" <<'JS'
var M = AppHost.modules.Wrap_Main;
AppHost.registerRoot('velmoragost_mobile', async function () {
  try {
    await ask(M.getCertificates);
    console.log('installCertToCont ' + (await ask(M.installCertToCont, '5A17', 'ADDRESSBOOK', 'interop-256')));
    console.log('installCertFromContainer ' + (await ask(M.installCertFromContainer, 'interop-256', { storage: 'LOCAL', hasPrivateKey: true })));
    (await ask(M.getCertificates)).forEach(function (c) {
      if (c.serialNumber === '5A17') console.log(c.category + ' ' + c.subjectFriendlyName + ' hasPrivateKey ' + c.hasPrivateKey);
    });
  } catch (e) {
    console.log('FAIL - ' + e.message);
  }
});
JS
app "$work/install.js" "$work/install.answers"
check "the install run" 0 $?
check "written into the container" 1 "$(grep -c '^installCertToCont 1$' "$work/out")"
check "installed from the container" 1 "$(grep -c '^installCertFromContainer 1$' "$work/out")"
check "in MY with its private key" 1 "$(grep -c '^MY Interop Request hasPrivateKey true$' "$work/out")"
check "still in ADDRESSBOOK" 1 "$(grep -c '^ADDRESSBOOK Interop Request hasPrivateKey' "$work/out")"

# The store's own view: the "MY" copy carries the key link to the container.
thumbprint=$(openssl x509 -in "$work/issued.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')
check "the MY copy is bound to a key container" 1 \
  "$(VELMORAGOST_HOME=$home "$pkictl" store-list | grep -cP "^MY\tCERTIFICATE\t$thumbprint\t1\t")"

finish
