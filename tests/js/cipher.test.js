// The encryption module over the enrolled containers. No window is answered: a decryption without
// a password cancels its PIN window, one with the container's password opens none.
var C = AppHost.modules.Wrap_Cipher, M = AppHost.modules.Wrap_Main, S = AppHost.modules.Wrap_Signer;
var E = TEST_ENV, W = E.work + '/', H = E.home + '/', K = E.pki + '/';
var SAMPLE = K + 'sample900.bin';
var PIN = '11111111';
var KUZ = 'ГОСТ Р 34.12-2015 Куз.', MAG = 'ГОСТ Р 34.12-2015 Маг.';
var pem = {}, thumbprints = {};

function firstLine(a) { return failureAnswer(a, 0)[0]; }
// A file that is not there: reading it as a signature fails in the opening.
async function absent(path, what) {
  var lines = failureAnswer(await call(S.isDetachedSignMessage, path, 'DER'), null, what);
  ok(lines.some(function (l) { return l.indexOf('readURI fopen. Error: 0x') === 0; }), what + ': no file');
}

test('the listing gives the recipients\' certificates', async function () {
  var a = await call(M.getCertificates);
  eq(a[0], null);
  a[1].forEach(function (c) {
    if (c.category === 'MY' || c.category === 'ADDRESSBOOK') {
      pem[c.subjectFriendlyName] = c.x509;
      thumbprints[c.subjectFriendlyName] = c.thumbprint;
    }
  });
  ['e256', 'e512', 'e2001', 'ekenc', 'rsa', 'enc256'].forEach(function (n) { ok(pem[n], n + ' listed'); });
});

test('refused recipients and arguments', async function () {
  eq(firstLine(await call(C.encrypt, [], SAMPLE, W + 'x.enc', 'DER', KUZ, false)),
     '-[Wrap_Cipher encrypt:::::::] Certificates for encryption not downloaded.');
  eq(firstLine(await call(C.encrypt, null, SAMPLE, W + 'x.enc', 'DER', KUZ, false)),
     '-[Wrap_Cipher encrypt:::::::] Certificates for encryption not downloaded.');
  eq(firstLine(await call(C.encrypt, [pem.e256, 42], SAMPLE, W + 'x.enc', 'DER', KUZ, false)),
     '-[Wrap_Cipher encrypt:::::::] Argument certificates element 1 is not a text');
  eq(firstLine(await call(C.encrypt, [pem.e256], null, W + 'x.enc', 'DER', KUZ, false)),
     '-[Wrap_Cipher encrypt:::::::] Argument inFile can not be NULL');
  failureAnswer(await call(C.encrypt, [pem.e256], SAMPLE, W + 'x.enc', 'der', KUZ, false), 0, 'format');
  var lines = failureAnswer(await call(C.encrypt, ['not a certificate'], SAMPLE, W + 'x.enc', 'DER', KUZ, false), 0);
  ok(lines.indexOf('import Error read certificate') >= 0, lines.join(' / '));
  var cases = [
    [[pem.e2001], false, 'Encryption certificate with index 0 public key is not GOST algorithm.'],
    [[pem.e256, pem.rsa], false, 'Encryption certificate with index 1 public key is not GOST algorithm.'],
    [[pem.ekenc], true, 'Encryption certificate with index 0 not contains keyAgreement in keyUsage.'],
  ];
  for (var i = 0; i < cases.length; i++) {
    lines = failureAnswer(await call(C.encrypt, cases[i][0], SAMPLE, W + 'x.enc', 'DER', '', cases[i][1]), 0);
    ok(lines.indexOf('encrypt ' + cases[i][2]) >= 0, lines.join(' / '));
  }
  await absent(W + 'x.enc', 'refused');
  eq(await call(C.encrypt, [pem.ekenc], SAMPLE, W + 'kenc.enc', 'DER', '', false), [null, 1], 'keyAgreement not asked');
});

test('a cancelled decryption, then one with the PIN answers 1', async function () {
  eq(await call(C.encrypt, [pem.e256, pem.e512], SAMPLE, W + 'k.enc', 'BASE64', KUZ, true), [null, 1]);
  failureAnswer(await call(C.decrypt, W + 'k.enc', 'BASE64', H + 'cancelled.bin', ''), 0, 'no password');
  await absent(H + 'cancelled.bin', 'cancelled');
  eq(await call(C.decrypt, W + 'k.enc', 'BASE64', H + 'dec-kuz.bin', PIN), [null, 1]);
});

test('every cipher name, both formats', async function () {
  var names = [['mag', MAG, 'DER'], ['gost', 'ГОСТ Р 34.12-2015 Маг', 'DER'], ['empty', '', 'BASE64']];
  for (var i = 0; i < names.length; i++) {
    var enc = W + names[i][0] + '.enc';
    eq(await call(C.encrypt, [pem.e512, pem.e256], SAMPLE, enc, names[i][2], names[i][1], false), [null, 1], names[i][0]);
    if (i === 0) {
      failureAnswer(await call(C.decrypt, enc, names[i][2], H + 'null.bin', null), 0, 'a null password is empty');
      await absent(H + 'null.bin', 'a null password is empty');
    }
    eq(await call(C.decrypt, enc, names[i][2], H + 'dec-' + names[i][0] + '.bin', PIN), [null, 1], names[i][0]);
  }
  failureAnswer(await call(C.decrypt, W + 'mag.enc', 'BASE64', H + 'wrong.bin', PIN), 0, 'DER read as BASE64');
  await absent(H + 'wrong.bin', 'DER read as BASE64');
  eq(firstLine(await call(C.decrypt, W + 'mag.enc', 'DER', null, PIN)),
     '-[Wrap_Cipher decrypt:::::] Argument decFile can not be NULL');
});

test('getDecryptCerts: the recipients in "MY", numbered in the answer', async function () {
  eq(await call(C.encrypt, [pem.enc256, pem.e512, pem.e256], SAMPLE, W + 'r.enc', 'DER', KUZ, false), [null, 1]);
  eq(await call(C.getDecryptCerts, W + 'r.enc', 'DER'),
     [null, [{ thumbprint: thumbprints.e512, key: 0 }, { thumbprint: thumbprints.e256, key: 1 }]]);
  eq(await call(C.encrypt, [pem.enc256], SAMPLE, W + 'none.enc', 'DER', '', false), [null, 1]);
  eq(await call(C.getDecryptCerts, W + 'none.enc', 'DER'), [null, []]);
  failureAnswer(await call(C.getDecryptCerts, W + 'r.enc', 'PEM'), 0, 'format');
  failureAnswer(await call(C.decrypt, W + 'none.enc', 'DER', H + 'none.bin', PIN), 0, 'no recipient here');
});
