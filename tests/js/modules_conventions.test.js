// What every script module follows: the eight modules, only built methods offered, answers once
// in their shape, error texts with repository-relative units.
var M = AppHost.modules;

var DECLARED = {
  Wrap_Main: ['getCertificates', 'getCountsOfCertsInCryptoStore', 'getProviders', 'getContainers', 'deleteContainer',
    'getCertInfoFromContainer', 'installCertFromContainer', 'installCertToCont', 'getCSPVersion', 'getCSPCoreVersion',
    'loadToICloud', 'copyFile', 'exitApp', 'getRequest', 'getRequestWithCert', 'requestOnCert', 'downloadFile',
    'loadFile', 'getServerCert'],
  Wrap_Cert: ['loadFromFile', 'save', 'exportCertFromBASE64', 'exportCert', 'load', 'saveCertToStore',
    'checkCertCategory', 'getCertCategory', 'deleteCertInStore', 'installCertBase64', 'getVersion', 'getSerialNumber',
    'getNotBefore', 'getNotAfter', 'getIssuerFriendlyName', 'getIssuerName', 'getSubjectFriendlyName',
    'getSubjectName', 'getThumbprint', 'getPublicKeyAlgorithm', 'getSignatureAlgorithm', 'getSignatureDigestAlgorithm',
    'getOrganizationName', 'getKeyUsage', 'getSelfSigned', 'isCA', 'getChainCerts', 'getCertProperties'],
  Wrap_Crl: ['getCrls', 'saveCrlToStore', 'deleteCrlFromStore'],
  Wrap_Signer: ['sign', 'coSign', 'unSign', 'verify', 'getSignInfo', 'isDetachedSignMessage', 'setSilentPassword'],
  Wrap_Cipher: ['encrypt', 'decrypt', 'getDecryptCerts'],
  Wrap_Pkcs12: ['exportPFX', 'importPFX', 'installPFXFromQRCode', 'writeToPFXFileFromQRCode'],
  Wrap_CertRequest: ['genSelfSignedCertWithoutRequest', 'getRequest', 'generateLongTimeKeyAndRemove'],
  NFCReader: ['generateQR', 'getPairedVCRList', 'getUnpairVCR', 'isIpad', 'startNfc', 'stopNfc'],
};
// Built so far; every other declared method is absent.
var BUILT = {
  Wrap_Main: ['getCertificates', 'getCountsOfCertsInCryptoStore', 'getProviders', 'getContainers', 'deleteContainer',
    'getCertInfoFromContainer', 'installCertFromContainer', 'installCertToCont'],
  Wrap_CertRequest: ['genSelfSignedCertWithoutRequest', 'getRequest', 'generateLongTimeKeyAndRemove'],
  NFCReader: ['generateQR', 'getPairedVCRList', 'getUnpairVCR', 'isIpad', 'startNfc', 'stopNfc'],
};

test('the eight modules, by class name', async function () {
  eq(Object.keys(M).sort(), Object.keys(DECLARED).sort());
  var total = 0;
  Object.keys(DECLARED).forEach(function (m) { total += DECLARED[m].length; });
  eq(total, 73);
});

test('offered methods are declared ones, and exactly the built ones', async function () {
  Object.keys(DECLARED).forEach(function (m) {
    var offered = Object.keys(M[m]).sort();
    offered.forEach(function (name) { ok(DECLARED[m].indexOf(name) >= 0, m + '.' + name + ' is declared'); });
    eq(offered, (BUILT[m] || []).slice().sort(), m);
  });
});

test('a call with other arguments than declared is a TypeError at once', async function () {
  var cases = [
    function () { M.Wrap_Main.getCertificates(); },
    function () { M.Wrap_Main.getCertificates(1, function () {}); },
    function () { M.Wrap_Main.getCountsOfCertsInCryptoStore('not a function'); },
  ];
  cases.forEach(function (c, i) {
    var thrown = null;
    try { c(); } catch (e) { thrown = e; }
    ok(thrown instanceof TypeError, 'case ' + i);
  });
});

test('the count before any listing is [0]', async function () {
  eq(await call(M.Wrap_Main.getCountsOfCertsInCryptoStore), [0]);
});

test('before any listing, writing a listed certificate into a container fails with the null-handle text', async function () {
  eq(await call(M.Wrap_Main.installCertToCont, '1001', 'MY', 'c1'), ['Pointer is NULL', 0]);
});

test('provider and container methods answer once in their shape', async function () {
  var providers = await call(M.Wrap_Main.getProviders);
  eq(providers[0], null);
  ok(providers[1].length > 0, 'providers listed');
  var cases = [
    [M.Wrap_Main.getContainers, [80, 'No such provider'], 'enumContainers Error enum containers', 'ios/include/wrapper/src/utils/csp'],
    [M.Wrap_Main.deleteContainer, ['c1', 0, null, false], '-[CSP_Csp deleteContainer::::] Error install certificate from container', 'ios/CSP/CSP_Csp'],
    [M.Wrap_Main.getCertInfoFromContainer, [null], '-[CSP_Csp getInfoAboutCertFromContainer:] Error install certificate from container', 'ios/CSP/CSP_Csp'],
    [M.Wrap_Main.installCertFromContainer, ['', {}], '-[CSP_Csp installCertificateFromContainer:] Error install certificate from container', 'ios/CSP/CSP_Csp'],
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var lines = failureAnswer(await call.apply(null, [c[0]].concat(c[1])), 0, c[2]);
    eq(lines[0], c[2]);
    ok(new RegExp('^' + c[3] + ':\\d+$').test(lines[1]), 'unit line: ' + lines[1]);
  }
});

test('a failed listing answers once: the error text, then 0', async function () {
  var a = await call(M.Wrap_Main.getCertificates);
  eq(a.length, 2);
  eq(a[1], 0);
  var text = a[0];
  eq(typeof text, 'string');
  var lines = text.split('\n');
  eq(lines[0], '-[CSP_Csp unloadCertsFromStore] CertOpenSystemStore failed.');
  ok(/^ios\/CSP\/CSP_Csp:\d+$/.test(lines[1]), 'unit line: ' + lines[1]);
  ok(text.charAt(text.length - 1) === '\n', 'ends with a line feed');
  lines.forEach(function (l) { ok(l.charAt(0) !== '/', 'no absolute path: ' + l); });
  // The list of the failed listing is the new, empty one.
  eq(await call(M.Wrap_Main.getCountsOfCertsInCryptoStore), [0]);
});

test('a failed request call answers once: the error text, then null', async function () {
  var R = M.Wrap_CertRequest;
  var eku = [false, false, false, false];
  var answers = [
    await call(R.genSelfSignedCertWithoutRequest, null, 'c', 2, eku, false, '2.5.4.3=c', '01', false, null, null, null),
    await call(R.getRequest, 'GOST R 34.10-2012 256-bit', 'c', 2, [], false, '2.5.4.3=c', '/dev/null', null, null, null, ''),
    await call(R.generateLongTimeKeyAndRemove, null),
  ];
  answers.forEach(function (a, i) {
    eq(a.length, 2, 'case ' + i);
    eq(a[1], null, 'case ' + i);
    var lines = a[0].split('\n');
    ok(/^-\[Wrap_CertRequest [A-Za-z]+\] /.test(lines[0]), 'function name first: ' + lines[0]);
    ok(/^ios\/src\/Wrap_CertRequest:\d+$/.test(lines[1]), 'unit line: ' + lines[1]);
    ok(a[0].charAt(a[0].length - 1) === '\n', 'ends with a line feed');
  });
});
