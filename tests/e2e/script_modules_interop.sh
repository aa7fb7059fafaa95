#!/bin/bash
# The script modules' certificate and message road against the openssl CLI with the GOST engine:
# bundles run by the application program in a copy of the enrolled home, with the local time-stamp
# and OCSP peers, then every file they wrote is checked by openssl, and files openssl made are read
# by the modules. Prints "ok - " / "FAIL - " lines and "N passed, N failed".
# usage: script_modules_interop.sh [PATH/TO/velmoragost_mobile]
# The test PKI and its enrolled home are $AZU_PKI_DIR, else build/pki beside the program; pkictl is
# the one of the same build. The whole run happens inside tests/util/netns-run and run-peers.
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
program=$(cd "$(dirname "${1:-$src/build/bin/velmoragost_mobile}")" && pwd)/$(basename "${1:-velmoragost_mobile}")
build=$(cd "$(dirname "$program")/.." && pwd)
export AZU_PKI_DIR=${AZU_PKI_DIR:-$build/pki}
K=$AZU_PKI_DIR
pkictl=${PKICTL:-$build/tools/pkictl}
if [ -z "${SCRIPT_INTEROP_PEERS:-}" ]; then
  [ -f "$K/ca.crt" ] || "$src/tests/pki/mkpki.sh" "$K" >/dev/null
  [ -d "$K/home/keys" ] || PKICTL=$pkictl "$src/tests/pki/enrol.sh" "$K" >/dev/null
  SCRIPT_INTEROP_PEERS=1 exec "$src/tests/util/netns-run" "$src/tests/peers/run-peers" -- "$0" "$program"
fi
export OPENSSL_CONF=$K/gost.cnf
. "$K/peers.env"
. "$here/checks.sh"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
home=$T/home
mkdir -m 700 "$home"
cp -a "$K/home/." "$home/"
V() { openssl cms -verify -binary -purpose any -out /dev/null -CAfile "$K/ca.crt" "$@" 2>&1; }
verified() { # name openssl-args...
  local name=$1
  shift
  check "$name verifies with openssl" "CMS Verification successful" "$(V "$@" | tail -1)"
}

head -c 1048576 "$K/sample1m.bin" >"$T/big.bin"
cp "$K/sample900.bin" "$T/small.bin"

# Every bundle starts with the same lines: the module tables, the run's folders and peers, check()
# printing ok/FAIL lines, ask() answering a call's last element (a failure's text rejects), and
# the serial numbers of the listed "MY" certificates; user256's PIN is set silently.
cat >"$T/head.js" <<JS
var S = AppHost.modules.Wrap_Signer, C = AppHost.modules.Wrap_Cipher, M = AppHost.modules.Wrap_Main;
var T = '$T/', K = '$K/', PIN = '11111111';
var TSA = 'http://127.0.0.1:$TSA_PORT/', OCSP = 'http://127.0.0.1:$OCSP_PORT/';
var KUZ = 'ГОСТ Р 34.12-2015 Куз.', MAG = 'ГОСТ Р 34.12-2015 Маг.';
function check(name, good, detail) { console.log((good ? 'ok - ' : 'FAIL - ') + name + (good ? '' : ': ' + detail)); }
function raw(fn) {
  var args = Array.prototype.slice.call(arguments, 1);
  return new Promise(function (resolve) { args.push(resolve); fn.apply(null, args); });
}
async function ask(fn) {
  var a = await raw.apply(null, arguments);
  if (a.length === 2 && a[0] !== null) throw new Error(a[0]);
  return a[a.length - 1];
}
var serial = {}, pem = {};
function params(who, extra) {
  var p = { serialNumber: serial[who], category: 'MY', encoding: 'DER', signEncoding: 'DER', addressOfTsp: TSA,
            addressOfOcsp: OCSP };
  Object.keys(extra || {}).forEach(function (k) { p[k] = extra[k]; });
  return p;
}
function kinds(r) { return JSON.stringify(r.timestamp.map(function (t) { return t.type; })); }
async function setUp() {
  (await ask(M.getCertificates)).forEach(function (c) {
    if (c.category === 'MY') { serial[c.subjectFriendlyName] = c.serialNumber; pem[c.subjectFriendlyName] = c.x509; }
  });
  await ask(S.setSilentPassword, serial.user256, 'MY', PIN);
}
function road(body) {
  AppHost.registerRoot('velmoragost_mobile', async function () {
    try { await setUp(); await body(); } catch (e) { check('the road', false, String(e && e.message || e)); }
  });
}
JS
# app NAME [ANSWERS]: runs T/NAME.js after the head in the home; windows are answered from the
# ANSWERS file, else none is.
app() {
  cat "$T/head.js" "$T/$1.js" >"$T/$1.bundle.js"
  VELMORAGOST_HOME=$home RZUI_BACKEND=script RZUI_SCRIPT=${2:-/dev/null} timeout 300 "$program" --bundle "$T/$1.bundle.js" \
    --exit-when-idle >"$T/$1.out" 2>"$T/$1.err"
  grep -E '^(ok|FAIL) - ' "$T/$1.out"
  passes=$((passes + $(grep -c '^ok - ' "$T/$1.out")))
  failures=$((failures + $(grep -c '^FAIL - ' "$T/$1.out")))
  grep -q '^ok - ' "$T/$1.out" || { echo "FAIL - $1 ran no check"; failures=$((failures + 1)); cat "$T/$1.err"; }
}

# ---- PKCS #12 and CRLs: the test users' PFX files imported through the module (a wrong password
# first), user256 exported with its key, the QR chunks' order, and a CRL saved, listed and deleted.
cat >"$T/pkcs12.js" <<'JS'
AppHost.registerRoot('velmoragost_mobile', async function () {
  try {
    var P = AppHost.modules.Wrap_Pkcs12, R = AppHost.modules.Wrap_Crl;
    var containers = async function () {
      var names = (await ask(M.getContainers, 0, null)).map(function (c) { return c.unique; });
      return names.filter(function (n, i) { return names.indexOf(n) === i; }).length;
    };
    var before = await containers();
    var a = await raw(P.importPFX, K + 'user256.pfx', 'wrong');
    check('importPFX with a wrong password: "Incorrect password!"',
          a[1] === 0 && a[0].split('\n')[0] === '-[CSP_Certs importPFX::] Incorrect password!', a[0]);
    check('the wrong password made no container', (await containers()) === before, before);
    check('importPFX user256.pfx', (await ask(P.importPFX, K + 'user256.pfx', 'test')) === 1);
    check('importPFX user512.pfx', (await ask(P.importPFX, K + 'user512.pfx', 'test')) === 1);
    (await ask(M.getCertificates)).forEach(function (c) {
      if (c.category === 'MY') serial[c.subjectFriendlyName] = c.serialNumber;
    });
    check('both users listed in MY', !!serial.user256 && !!serial.user512, JSON.stringify(serial));
    check('exportPFX user256 with its key',
          (await ask(P.exportPFX, serial.user256, 'MY', true, 'export pass', T + 'user256-export.pfx')) === 1);
    a = await raw(P.writeToPFXFileFromQRCode, 'MZXW6YQ', 2, 1);
    check('writeToPFXFileFromQRCode with seqNR 1 first: the order failure', a[1] === 0 &&
          a[0].split('\n')[0] === '-[Wrap_Pkcs12 writeToPFXFileFromQRCode::::] Complex QR-codes need to be loaded sequentially.', a[0]);
    a = await raw(P.installPFXFromQRCode, 2, 0, 'test');
    check('the QR record holds nothing of it', a[1] === 0 && /loaded sequentially/.test(a[0]), a[0]);
    check('saveCrlToStore ca.crl into CA', (await ask(R.saveCrlToStore, K + 'crl/ca.crl', 'DER', 'CA')) === 1);
    var listed = (await ask(R.getCrls)).filter(function (c) { return c.category === 'CA'; });
    check('ca.crl listed in CA', listed.length === 1, JSON.stringify(listed));
    console.log('crl-record ' + listed[0].number + ' ' + listed[0].status);
    check('deleteCrlFromStore ca.crl', (await ask(R.deleteCrlFromStore, listed[0].hash, 'CA')) === 1);
    check('no CRL left in CA', (await ask(R.getCrls)).filter(function (c) { return c.category === 'CA'; }).length === 0);
  } catch (e) { check('the PKCS #12 and CRL road', false, String(e && e.message || e)); }
});
JS
printf 'two ok "11111111" "11111111"\ntwo ok "11111111" "11111111"\npin ok "11111111"\n' >"$T/pkcs12.answers"
app pkcs12 "$T/pkcs12.answers"
exported=$(openssl pkcs12 -in "$T/user256-export.pfx" -passin pass:"export pass" -nodes 2>/dev/null |
  openssl x509 -pubkey -noout 2>/dev/null)
check "the exported PFX holds user256's public key" same \
  "$([ -n "$exported" ] && [ "$exported" = "$(openssl x509 -pubkey -noout -in "$K/user256.crt")" ] && echo same)"
check "the exported PFX holds a private key" yes \
  "$(openssl pkcs12 -in "$T/user256-export.pfx" -passin pass:"export pass" -nocerts -nodes 2>/dev/null |
     grep -q 'PRIVATE KEY-----' && echo yes)"
crl_number=$(openssl crl -inform DER -in "$K/crl/ca.crl" -noout -crlnumber | sed 's/.*=0x//')
check "the CRL record's number and status are openssl's number and true" "crl-record $((16#$crl_number)) true" \
  "$(grep '^crl-record ' "$T/pkcs12.out")"

# ---- signing, co-signing, verification and reports
cat >"$T/sign.js" <<'JS'
road(async function () {
  var ways = [['s.cms', { signStandart: 'CMS', signEncoding: 'BASE64' }],
              ['d.sig', { signStandart: 'CMS', isDetached: true, signTimestamp: true, signTimestampData: true }],
              ['t.sig', { signStandart: 'CAdES-T' }],
              ['x.sig', { signStandart: 'CAdES-X Long Type 1' }]];
  for (var i = 0; i < ways.length; i++) {
    check('sign ' + ways[i][0], (await ask(S.sign, T + 'big.bin', T + ways[i][0], params('user256', ways[i][1]))) === 1);
  }
  // A refused output encoding writes nothing.
  var a = await raw(S.sign, T + 'big.bin', T + 'der.sig', params('user256', { signEncoding: 'der' }));
  check('sign with "der": the format failure', a[1] === 0 && /^getDataFormat /.test(a[0]), a[0]);
  // A cancelled PIN window: the co-signature fails (the shell compares the file).
  a = await raw(S.coSign, T + 'big.bin', T + 's.cms', params('user512', { encoding: 'BASE64', signEncoding: 'BASE64' }));
  check('coSign with a cancelled PIN window: "Error cosign"', a[1] === 0 && a[0].indexOf('Error cosign') >= 0, a[0]);
});
JS
app sign
for f in s.cms d.sig t.sig x.sig; do cp "$T/$f" "$T/$f.signed"; done
check "sign with \"der\" writes no file" no "$([ -e "$T/der.sig" ] && echo yes || echo no)"
check "the cancelled co-signature left the file as it was" same "$(cmp -s "$T/s.cms" "$T/s.cms.signed" && echo same)"

cat >"$T/cosign.js" <<'JS'
road(async function () {
  check('coSign s.cms by user512', (await ask(S.coSign, T + 'big.bin', T + 's.cms',
        params('user512', { encoding: 'BASE64', signEncoding: 'BASE64', nfcPassword: PIN }))) === 1);
  var files = [['s.cms', 'BASE64', null, '[]'], ['d.sig', 'DER', T + 'big.bin', '[1,2]'], ['t.sig', 'DER', null, '[2]'],
               ['x.sig', 'DER', null, '[2,4]']];
  for (var i = 0; i < files.length; i++) {
    var f = files[i];
    check('verify ' + f[0], (await ask(S.verify, f[2], T + f[0], f[1])) === 1);
    var r = await ask(S.getSignInfo, f[2], T + f[0], f[1]);
    check('report of ' + f[0] + ': stamp kinds ' + f[3], kinds(r[0]) === f[3], kinds(r[0]));
    check('report of ' + f[0] + ': "ocsp" only for X-L1', ('ocsp' in r[0]) === (f[0] === 'x.sig'), JSON.stringify(r[0].type));
    if (f[0] === 's.cms') check('s.cms has two signers', r.length === 2 && r[1].certificate.subjectFriendlyName === 'user512', r.length);
  }
  var a = await raw(S.unSign, T + 's.cms', 'BASE64', T + 'no/such/dir/out.bin');
  check('unSign into a missing folder: the writeContent text', a[1] === 0 && /^writeContent fopen\. Error: 0x/.test(a[0]), a[0]);
  check('unSign s.cms', (await ask(S.unSign, T + 's.cms', 'BASE64', T + 's.content')) === 1);
  check('unSign x.sig', (await ask(S.unSign, T + 'x.sig', 'DER', T + 'x.content')) === 1);
  // Signatures made by openssl.
  check('verify of an openssl signature', (await ask(S.verify, null, T + 'o.sig', 'DER')) === 1);
  var o = await ask(S.getSignInfo, null, T + 'o.sig', 'DER');
  check('its report names user512', o.length === 1 && o[0].certificate.serialNumber === serial.user512,
        JSON.stringify(o.map(function (s) { return s.certificate.subjectFriendlyName; })));
});
JS
# A 512-bit key signs with the 512-bit digest (the engine refuses the 256-bit one for it).
openssl cms -sign -binary -nodetach -md md_gost12_512 -signer "$K/user512.crt" -inkey "$K/user512.key" \
  -in "$T/small.bin" -outform DER -out "$T/o.sig" 2>"$T/o.err" || cat "$T/o.err"
app cosign
check "no file from unSign into a missing folder" no "$([ -e "$T/no" ] && echo yes || echo no)"
verified "s.cms (two signers)" -inform PEM -in "$T/s.cms"
verified "d.sig (detached)" -inform DER -in "$T/d.sig" -content "$T/big.bin"
verified "t.sig" -inform DER -in "$T/t.sig"
verified "x.sig" -inform DER -in "$T/x.sig"
for f in t x; do
  check "$f.sig carries a time-stamp token" yes \
    "$(openssl cms -cmsout -print -inform DER -in "$T/$f.sig" | grep -q 'id-smime-aa-timeStampToken' && echo yes)"
done
check "x.sig counts 7 CAdES attributes" 7 "$(openssl cms -cmsout -print -inform DER -in "$T/x.sig" | grep -c -E \
  'object: id-smime-aa-(timeStampToken|ets-CertificateRefs|ets-RevocationRefs|ets-certValues|ets-revocationValues|ets-escTimeStamp|signingCertificateV2) ')"
check "unSign s.cms gives the content back" same "$(cmp -s "$T/s.content" "$T/big.bin" && echo same)"
check "unSign x.sig gives the content back" same "$(cmp -s "$T/x.content" "$T/big.bin" && echo same)"

# ---- encryption
cat >"$T/cipher.js" <<'JS'
road(async function () {
  var names = [['kuz', KUZ], ['mag', MAG], ['gost', '']];
  for (var i = 0; i < names.length; i++) {
    check('encrypt small.' + names[i][0], (await ask(C.encrypt, [pem.user256, pem.user512], T + 'small.bin',
          T + 'small.' + names[i][0] + '.enc', 'DER', names[i][1], false)) === 1);
  }
  check('encrypt big.gost', (await ask(C.encrypt, [pem.user256, pem.user512], T + 'big.bin', T + 'big.gost.enc', 'DER', 'ГОСТ 28147-89', true)) === 1);
  check('encrypt big.kuz', (await ask(C.encrypt, [pem.user256, pem.user512], T + 'big.bin', T + 'big.kuz.enc', 'DER', KUZ, true)) === 1);
  var all = ['small.kuz', 'small.mag', 'small.gost', 'big.gost', 'big.kuz', 'o.gost', 'o.kuz'];
  for (var j = 0; j < all.length; j++) {
    check('decrypt ' + all[j], (await ask(C.decrypt, T + all[j] + '.enc', 'DER', T + all[j] + '.dec', PIN)) === 1);
  }
  var a = await raw(C.encrypt, [], T + 'small.bin', T + 'none.enc', 'DER', KUZ, false);
  check('encrypt with []', a[1] === 0 && a[0].split('\n')[0] === '-[Wrap_Cipher encrypt:::::::] Certificates for encryption not downloaded.', a[0]);
  a = await raw(C.decrypt, T + 'small.kuz.enc', 'BASE64', T + 'wrong.dec', PIN);
  check('decrypt of a DER envelope read as BASE64 fails', a[1] === 0 && typeof a[0] === 'string', JSON.stringify(a));
});
JS
openssl cms -encrypt -binary -gost89 -in "$T/small.bin" -outform DER -out "$T/o.gost.enc" "$K/user256.crt" 2>"$T/o.err" ||
  cat "$T/o.err"
openssl cms -encrypt -binary -kuznyechik-ctr-acpkm -in "$T/small.bin" -outform DER -out "$T/o.kuz.enc" "$K/user256.crt" \
  2>"$T/o.err" || cat "$T/o.err"
app cipher
check "no file from a failed decryption" no "$([ -e "$T/wrong.dec" ] && echo yes || echo no)"
for e in kuz:kuznyechik-ctr-acpkm mag:magma-ctr-acpkm gost:1.2.643.2.2.21; do
  check "small.${e%%:*}.enc names ${e#*:}" yes \
    "$(openssl cms -cmsout -print -inform DER -in "$T/small.${e%%:*}.enc" | grep -q "algorithm: .*${e#*:}" && echo yes)"
done
for f in small.kuz small.mag small.gost big.gost big.kuz o.gost o.kuz; do
  sample=$T/small.bin
  case "$f" in big.*) sample=$T/big.bin ;; esac
  check "our decryption of $f" same "$(cmp -s "$T/$f.dec" "$sample" && echo same)"
done
# The engine decrypts 28147-89 envelopes of any size, and the 2015-cipher ones up to 4 KiB.
for f in small.kuz small.mag small.gost big.gost; do
  sample=$T/small.bin
  case "$f" in big.*) sample=$T/big.bin ;; esac
  openssl cms -decrypt -binary -inform DER -in "$T/$f.enc" -inkey "$K/user512.key" -recip "$K/user512.crt" \
    -out "$T/$f.ossl" 2>"$T/ossl.err"
  check "openssl decrypts $f" same "$(cmp -s "$T/$f.ossl" "$sample" && echo same)"
done

# ---- the test CA no longer trusted: every signer's certificate status follows its own chain, the
# CAdES-X Long Type 1 one's judged by the CAdES engine from the values it carries.
VELMORAGOST_HOME=$home "$pkictl" store-del ROOT "$K/ca.crt" >"$T/del.log" 2>&1 || cat "$T/del.log"
cat >"$T/untrusted.js" <<'JS'
AppHost.registerRoot('velmoragost_mobile', async function () {
  try {
    var files = [['x.sig', null], ['t.sig', null], ['d.sig', T + 'big.bin']];
    for (var i = 0; i < files.length; i++) {
      var r = await ask(S.getSignInfo, files[i][1], T + files[i][0], 'DER');
      check('without the trusted CA, ' + files[i][0] + ' reports statusCert false', r[0].signStatus.statusCert === false,
            JSON.stringify(r[0].signStatus));
    }
  } catch (e) { check('the untrusted reports', false, String(e && e.message || e)); }
});
JS
app untrusted

finish
