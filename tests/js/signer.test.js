// The signing module over the enrolled containers, with the local time-stamp and OCSP peers. No
// window is answered (every PIN window is cancelled), so a call that succeeds opened none: the
// PINs come from setSilentPassword and "nfcPassword".
var S = AppHost.modules.Wrap_Signer, M = AppHost.modules.Wrap_Main;
var E = TEST_ENV, W = E.work + '/', K = E.pki + '/';
var TSA = 'http://127.0.0.1:' + E.TSA_PORT + '/', OCSP = 'http://127.0.0.1:' + E.OCSP_PORT + '/';
var SAMPLE = K + 'sample900.bin';
var PIN = '11111111';
var serials = {};

// The sign parameters for a listed "MY" certificate, DER in and out, the peers' addresses (no
// proxy key at all: a missing one sets no proxy).
function params(who, extra) {
  var p = { serialNumber: serials[who], category: 'MY', encoding: 'DER', signEncoding: 'DER',
            addressOfTsp: TSA, addressOfOcsp: OCSP };
  Object.keys(extra || {}).forEach(function (k) { p[k] = extra[k]; });
  return p;
}
async function signed(what, input, output, p) { eq(await call(S.sign, input, output, p), [null, 1], what); }
async function report(sig, content) {
  var a = await call(S.getSignInfo, content || null, sig, 'DER');
  eq(a[0], null, 'report of ' + sig);
  return a[1];
}
function kinds(r) { return r.timestamp.map(function (t) { return t.type; }); }
function firstLine(a) { return a[0].split('\n')[0]; }

test('the listing names the enrolled users and the imported revoked one', async function () {
  var a = await call(M.getCertificates);
  eq(a[0], null);
  a[1].forEach(function (c) { if (c.category === 'MY') serials[c.subjectFriendlyName] = c.serialNumber; });
  ['e256', 'e256b', 'e512', 'e2001', 'revoked'].forEach(function (n) { ok(serials[n], n + ' listed'); });
});

test('setSilentPassword, then sign opens no PIN window', async function () {
  eq(await call(S.setSilentPassword, serials.e256, 'MY', PIN), [null, 1]);
  await signed('attached', SAMPLE, W + 'a.sig', params('e256', { signStandart: 'CMS' }));
  eq(await call(S.verify, null, W + 'a.sig', 'DER'), [null, 1]);
  eq(await call(S.isDetachedSignMessage, W + 'a.sig', 'DER'), [null, 0]);
  var lines = failureAnswer(await call(S.setSilentPassword, 'FFFF', 'MY', PIN), 0, 'unknown serial');
  eq(lines[0], 'findCertInCSPStore_returnCert Not find certificate!');
});

test('a cancelled PIN window fails coSign and leaves the signature as it was', async function () {
  var lines = failureAnswer(await call(S.coSign, SAMPLE, W + 'a.sig', params('e256b')), 0, 'cancelled');
  ok(lines.indexOf('cosign Error cosign') >= 0, lines.join(' / '));
  eq((await report(W + 'a.sig')).length, 1);
  eq(await call(S.verify, null, W + 'a.sig', 'DER'), [null, 1]);
});

test('"nfcPassword" presents the PIN; a wrong one fails', async function () {
  await signed('nfcPassword', SAMPLE, W + 'n.sig', params('e512', { nfcPassword: PIN, isDetached: true }));
  eq(await call(S.isDetachedSignMessage, W + 'n.sig', 'DER'), [null, 1]);
  eq(await call(S.verify, SAMPLE, W + 'n.sig', 'DER'), [null, 1]);
  failureAnswer(await call(S.sign, SAMPLE, W + 'w.sig', params('e2001', { nfcPassword: '00000000' })), 0, 'wrong PIN');
  eq((await call(S.isDetachedSignMessage, W + 'w.sig', 'DER'))[1], null, 'no output');
});

test('the dictionary picks the stamps and the standard, as the report shows', async function () {
  // A CMS signature with a signature time stamp has the form of CAdES-T, and the report names the
  // form the signer has.
  var cases = [
    [{ signStandart: 'CMS', signTimestamp: true }, 'CAdES-T', [2]],
    [{ signStandart: 'CMS', signTimestampData: 1 }, 'CMS', [1]],
    [{ signStandart: 'CMS', signTimestamp: true, signTimestampData: true, isDetached: true }, 'CAdES-T', [1, 2]],
    [{ signTimestamp: true, signTimestampData: true }, 'CMS', []],
    [{ signStandart: 'cms', signTimestamp: true, signTimestampData: true }, 'CMS', []],
    [{ signStandart: 'CMS', signTimestamp: 'true' }, 'CMS', []],
    [{ signStandart: 'CAdES-T', signTimestamp: false, signTimestampData: true }, 'CAdES-T', [2]],
    [{ signStandart: 'CAdES-X Long Type 1', signTimestampData: true }, 'CAdES-X Long Type 1', [2, 4]],
  ];
  for (var i = 0; i < cases.length; i++) {
    var what = JSON.stringify(cases[i][0]);
    var sig = W + 'k' + i + '.sig';
    await signed(what, SAMPLE, sig, params('e256', cases[i][0]));
    var r = await report(sig, cases[i][0].isDetached ? SAMPLE : null);
    eq(r.length, 1, what);
    eq(r[0].type, cases[i][1], what);
    eq(kinds(r[0]), cases[i][2], what);
    eq(r[0].isDetached, !!cases[i][0].isDetached, what);
    eq(r[0].signStatus.statusSign, true, what);
    eq(r[0].signStatus.statusCert, true, what);
    eq(r[0].certificate.serialNumber, serials.e256, what);
    eq(r[0].certificate.category, 'MY', what);
    ok(r[0].certificateChain.length === 2 && r[0].certificateChain[1].category === 'chain', what + ': chain');
    ok(/^[0-9]+$/.test(r[0].verifyTime), what + ': verifyTime is decimal text');
    r[0].timestamp.forEach(function (t) {
      eq(t.verifyTime, r[0].verifyTime, what + ': one verification time');
      ok(typeof t.type === 'number' && /^[0-9]+$/.test(t.accuracy) && t.status === true, what + ': stamp');
      eq(t.certificate.subjectFriendlyName, 'tsa', what);
    });
    eq('ocsp' in r[0], cases[i][1] === 'CAdES-X Long Type 1', what + ': ocsp only for X-L1');
    if (r[0].ocsp) {
      eq(r[0].ocsp.respStatus, false, 'a successful response');
      eq(r[0].ocsp.status, true);
      eq(r[0].ocsp.verifyTime, r[0].verifyTime);
      eq(r[0].ocsp.certificate.subjectFriendlyName, 'ocsp');
    }
    eq(await call(S.verify, cases[i][0].isDetached ? SAMPLE : null, sig, 'DER'), [null, 1], what);
  }
});

test('signing a ".sig" input co-signs it', async function () {
  await signed('.sig input', W + 'a.sig', W + 'b.sig', params('e512', { nfcPassword: PIN, signEncoding: 'BASE64' }));
  var a = await call(S.getSignInfo, null, W + 'b.sig', 'BASE64');
  eq(a[0], null);
  eq(a[1].map(function (s) { return s.certificate.subjectFriendlyName; }), ['e256', 'e512']);
  eq(await call(S.verify, null, W + 'b.sig', 'BASE64'), [null, 1]);
});

test('a detached 512-bit signature co-signed with a 256-bit key fails and stays', async function () {
  await signed('detached 512', SAMPLE, W + 'd.sig', params('e512', { isDetached: true, nfcPassword: PIN }));
  var lines = failureAnswer(await call(S.coSign, SAMPLE, W + 'd.sig', params('e256')), 0, 'different digest');
  ok(lines.indexOf('cosign Error: Different alg hash in detached sign') >= 0, lines.join(' / '));
  eq((await report(W + 'd.sig', SAMPLE)).length, 1);
  eq(await call(S.coSign, SAMPLE, W + 'd.sig', params('e512')), [null, 1], 'the same digest');
  eq((await report(W + 'd.sig', SAMPLE)).length, 2);
});

test('unSign: attached, detached, an output that cannot be made', async function () {
  eq(await call(S.unSign, W + 'a.sig', 'DER', W + 'a.txt'), [null, 1]);
  await signed('the content back', W + 'a.txt', W + 'again.sig', params('e256'));
  eq(await call(S.verify, null, W + 'again.sig', 'DER'), [null, 1]);
  eq(await call(S.unSign, W + 'd.sig', 'DER', W + 'd.txt'), ['Error. The input file is a detached signature.', 0]);
  var lines = failureAnswer(await call(S.unSign, W + 'a.sig', 'DER', W + 'no/such/dir/out.txt'), 0, 'no folder');
  ok(lines[0].indexOf('writeContent fopen. Error: 0x') === 0, lines[0]);
});

test('CAdES-X Long Type 1 signing by a revoked certificate fails', async function () {
  failureAnswer(await call(S.sign, SAMPLE, W + 'r.sig',
                           params('revoked', { signStandart: 'CAdES-X Long Type 1', nfcPassword: PIN })), 0, 'revoked');
  eq((await call(S.isDetachedSignMessage, W + 'r.sig', 'DER'))[1], null, 'no output');
});

test('a broken second signature: both signers report statusSign false', async function () {
  var r = await report(E.home + '/fixtures/flipped.sig');
  eq(r.length, 2);
  eq(r.map(function (s) { return s.signStatus.statusSign; }), [false, false]);
  eq(r.map(function (s) { return s.type; }), ['CMS', 'CMS']);
  eq(await call(S.verify, null, E.home + '/fixtures/flipped.sig', 'DER'), [null, 0]);
});

test('bad arguments answer in each method\'s shape', async function () {
  var a = await call(S.sign, null, W + 'x.sig', params('e256'));
  eq(failureAnswer(a, 0)[0], '-[Wrap_Signer sign::::] Argument infilename can not be NULL');
  eq(failureAnswer(await call(S.verify, null, null, 'DER'), null)[0],
     '-[Wrap_Signer verify::::] Argument checkfilename can not be NULL');
  ok(failureAnswer(await call(S.getSignInfo, null, W + 'd.sig', 'DER'), null)[0]
       .indexOf('Argument inputfilename can not be NULL') > 0, 'a detached signature needs its content');
  failureAnswer(await call(S.isDetachedSignMessage, W + 'a.sig', 'der'), null, 'format');
  failureAnswer(await call(S.sign, SAMPLE, W + 'e.sig', params('e256', { signEncoding: 'der' })), 0, 'encoding');
  eq((await call(S.isDetachedSignMessage, W + 'e.sig', 'DER'))[1], null, 'no output file');
  eq(failureAnswer(await call(S.setSilentPassword, serials.e256, null, PIN), 0)[0],
     '-[Wrap_Signer setSilentPassword::::] Argument category can not be NULL');
  eq(await call(S.setSilentPassword, serials.e256, 'MY', null), [null, 1], 'a null password counts as empty');
});
