// The request module: self-signed certificates in new containers, requests and throw-away keys;
// answers [null, 1] or [text, null]; what a failure leaves behind. Each new container's password
// window is answered from request.answers.
var R = AppHost.modules.Wrap_CertRequest;
var M = AppHost.modules.Wrap_Main;

var SUBJECT = '2.5.4.3=Request Test';
var NO_EKU = [false, false, false, false];

function request(container, over) {
  var a = ['GOST R 34.10-2012 256-bit', container, 2, NO_EKU, false, SUBJECT, '/dev/null', null, null, null, ''];
  Object.keys(over || {}).forEach(function (k) { a[k] = over[k]; });
  return call.apply(null, [R.getRequest].concat(a));
}

function selfSigned(container, over) {
  var a = ['GOST R 34.10-2012 256-bit', container, 2, NO_EKU, false, '2.5.4.3=' + container, '0A1B2C', false, null,
           null, null];
  Object.keys(over || {}).forEach(function (k) { a[k] = over[k]; });
  return call.apply(null, [R.genSelfSignedCertWithoutRequest].concat(a));
}

// A failure answer: [text, null], the text's first line as given, a repository-relative unit.
function failed(answer, firstLine, what) {
  var lines = failureAnswer(answer, null, what);
  eq(lines[0], firstLine, what);
  ok(/^ios\/[A-Za-z_\/]+:\d+$/.test(lines[1]), what + ': unit line ' + lines[1]);
}

function has(answer, text, what) {
  eq(answer[1], null, what);
  ok(typeof answer[0] === 'string' && answer[0].indexOf(text) >= 0, what + ': ' + JSON.stringify(answer[0]));
}

// The containers of type 80 by name: isHaveCert of each.
async function containers() {
  var listed = await call(M.getContainers, 80, '');
  eq(listed[0], null, 'getContainers');
  var out = {};
  listed[1].forEach(function (c) { out[c.container] = c.isHaveCert; });
  return out;
}

test('a request and a throw-away key answer [null, 1]; nothing of the throw-away key remains', async function () {
  eq(await request('made'), [null, 1]);
  eq(await call(R.generateLongTimeKeyAndRemove, 'throw-away'), [null, 1]);
  eq(await call(R.generateLongTimeKeyAndRemove, 'throw-away'), [null, 1]);
  eq(await containers(), { made: 0 });
});

test('self-signed certificates: key size and usage as chosen, keyCertSign always, 365 days', async function () {
  var YEAR = 365 * 86400 * 1000;
  var cases = [
    // container, algorithm, nsKeyUsage, key agreement, public-key algorithm, key usage
    ['self-sign', 'GOST R 34.10-2012 256-bit', 2, false, '1.2.643.7.1.1.1.1', 'digitalSignature, nonRepudiation, keyCertSign'],
    ['self-512', 'GOST R 34.10-2012 512-bit', 0, true, '1.2.643.7.1.1.1.2',
     'digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, keyCertSign'],
    ['self-enc', '', 1, false, '1.2.643.7.1.1.1.1', 'keyEncipherment, dataEncipherment, keyCertSign'],
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    eq(await selfSigned(c[0], { 1: c[0], 3: [true, true, true, true], 0: c[1], 2: c[2], 7: c[3] }), [null, 1], c[0]);
    var info = await call(M.getCertInfoFromContainer, c[0]);
    eq(info[0], null, c[0]);
    var cert = info[1][0];
    eq(cert.publicKeyAlgorithm, c[4], c[0]);
    eq(cert.keyUsage, c[5], c[0]);
    eq(cert.subjectName, 'CN=' + c[0], c[0]);
    eq(cert.selfSigned, true, c[0]);
    eq(cert.version, 3, c[0]);
    eq(Date.parse(cert.notAfter) - Date.parse(cert.notBefore), YEAR, c[0]);
    ok(Math.abs(Date.parse(cert.notBefore) - Date.now()) < 60000, c[0] + ': valid from now');
  }
  var have = await containers();
  cases.forEach(function (c) { eq(have[c[0]], 1, c[0] + ' has its certificate'); });
  // Installed: in "MY" bound to its key, and as a self-signed one in "ROOT".
  var listed = await call(M.getCertificates);
  eq(listed[0], null, 'getCertificates');
  cases.forEach(function (c) {
    var copies = listed[1].filter(function (d) { return d.subjectFriendlyName === c[0]; });
    eq(copies.map(function (d) { return d.category + ' ' + d.hasPrivateKey; }).sort(), ['MY true', 'ROOT false'], c[0]);
  });
});

test('a null required text or a short extended-key-usage array names the argument', async function () {
  var cases = [
    [R.getRequest, 'getRequest', 0, null, 'Argument nsAlgorithm can not be NULL'],
    [R.getRequest, 'getRequest', 1, null, 'Argument nsContainerName can not be NULL'],
    [R.getRequest, 'getRequest', 5, null, 'Argument nsSubjectName can not be NULL'],
    [R.getRequest, 'getRequest', 6, null, 'Argument nsPathCsr can not be NULL'],
    [R.getRequest, 'getRequest', 3, [true, true, true], 'Argument nsArrayextKeyUsage needs four elements, has 3'],
    [R.getRequest, 'getRequest', 3, null, 'Argument nsArrayextKeyUsage needs four elements, has 0'],
    [R.getRequest, 'getRequest', 3, [true, 'yes', true, true], 'Element 1 of argument nsArrayextKeyUsage is not a Boolean'],
    [R.genSelfSignedCertWithoutRequest, 'genSelfSignedCertWithoutRequest', 0, null, 'Argument nsAlgorithm can not be NULL'],
    [R.genSelfSignedCertWithoutRequest, 'genSelfSignedCertWithoutRequest', 1, null, 'Argument nsContName can not be NULL'],
    [R.genSelfSignedCertWithoutRequest, 'genSelfSignedCertWithoutRequest', 5, null, 'Argument nsSubjectName can not be NULL'],
    [R.genSelfSignedCertWithoutRequest, 'genSelfSignedCertWithoutRequest', 6, null, 'Argument nsrandomSerial can not be NULL'],
    [R.genSelfSignedCertWithoutRequest, 'genSelfSignedCertWithoutRequest', 3, [], 'Argument nsArrayextKeyUsage needs four elements, has 0'],
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var args = c[0] === R.getRequest
      ? ['GOST R 34.10-2012 256-bit', 'never-made', 2, NO_EKU, false, SUBJECT, '/dev/null', null, null, null, '']
      : ['GOST R 34.10-2012 256-bit', 'never-made', 2, NO_EKU, false, SUBJECT, '01', false, null, null, null];
    args[c[2]] = c[3];
    failed(await call.apply(null, [c[0]].concat(args)), '-[Wrap_CertRequest ' + c[1] + '] ' + c[4], c[4]);
  }
  failed(await call(R.generateLongTimeKeyAndRemove, null),
         '-[Wrap_CertRequest generateLongTimeKeyAndRemove] Argument nsContainerName can not be NULL', 'throw-away');
  // None of them made the container.
  eq(await request('never-made'), [null, 1]);
});

test('an existing container is not made again', async function () {
  eq(await request('existing'), [null, 1]);
  failed(await request('existing'), 'generateRequest Error generate request', 'request');
  failed(await selfSigned('existing'), 'generateRequest Error generate request', 'self-signed');
  has(await call(R.generateLongTimeKeyAndRemove, 'existing'), 'CryptAcquireContext. Error: 0x8009000f', 'throw-away');
});

test('a bad subject or policy fails before the container is made', async function () {
  failed(await request('refused', { 5: 'ZZ' }), 'setSubject Error set subject to X509_REQ_info', 'subject');
  has(await request('refused', { 9: '1.2.643.100.113.9' }),
      'Certificate policy encode error: wrong policy definition, tool class "1.2.643.100.113.9" is not found', 'policy');
  has(await selfSigned('refused', { 10: 'no policy' }), 'tool class "no policy" is not found', 'self-signed policy');
  eq(await request('refused'), [null, 1]);
});

test('what was made before a failure stays: a bad serial, an unwritable request file', async function () {
  has(await selfSigned('bad-serial', { 6: '' }), 'CryptSignAndEncodeCertificate', 'serial');
  failed(await request('bad-serial'), 'generateRequest Error generate request', 'the container stays');
  eq((await containers())['bad-serial'], 0, 'the container stays, without a certificate');
  has(await request('unwritten', { 6: '/nonexistent/folder/request.csr' }), 'fopen', 'write');
  failed(await request('unwritten'), 'generateRequest Error generate request', 'the container stays');
});
