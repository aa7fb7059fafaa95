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
  eq(answer.length, 2, what);
  eq(answer[1], null, what);
  eq(typeof answer[0], 'string', what);
  var lines = answer[0].split('\n');
  eq(lines[0], firstLine, what);
  ok(/^ios\/[A-Za-z_\/]+:\d+$/.test(lines[1]), what + ': unit line ' + lines[1]);
  ok(answer[0].charAt(answer[0].length - 1) === '\n', what + ': ends with a line feed');
}

function has(answer, text, what) {
  eq(answer[1], null, what);
  ok(typeof answer[0] === 'string' && answer[0].indexOf(text) >= 0, what + ': ' + JSON.stringify(answer[0]));
}

test('a request and a throw-away key answer [null, 1]; nothing of the throw-away key remains', async function () {
  eq(await request('made'), [null, 1]);
  eq(await call(R.generateLongTimeKeyAndRemove, 'throw-away'), [null, 1]);
  eq(await call(R.generateLongTimeKeyAndRemove, 'throw-away'), [null, 1]);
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
  has(await request('unwritten', { 6: '/nonexistent/folder/request.csr' }), 'fopen', 'write');
  failed(await request('unwritten'), 'generateRequest Error generate request', 'the container stays');
});
