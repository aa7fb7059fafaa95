// Wrap_Pkcs12: PFX import with its refusals (wrong password, cancelled window, bad bytes),
// export with and without the key, and the QR-delivered PFX.
var M = AppHost.modules;
var P = M.Wrap_Pkcs12;
var pki = TEST_ENV.pki;

// The containers' unique names, once each (a container shows under every provider that reads it).
async function containerNames() {
  var names = (await call(M.Wrap_Main.getContainers, 0, null))[1].map(function (c) { return c.unique; });
  return names.filter(function (n, i) { return names.indexOf(n) === i; }).sort();
}
async function containerCount() { return (await containerNames()).length; }

async function listedSerial(subjectPart, category) {
  var list = (await call(M.Wrap_Main.getCertificates))[1];
  var hit = list.filter(function (c) { return c.category === category && c.subjectName.indexOf(subjectPart) >= 0; });
  return hit.length ? hit[0].serialNumber : null;
}

test('refused imports name their cause and make no container', async function () {
  var before = await containerCount();
  var cases = [
    [[pki + '/user256.pfx', 'wrong'], '-[CSP_Certs importPFX::] Incorrect password!', 'ios/CSP/CSP_Certs'],
    // bytes the provider refuses as PKCS #12 read like a wrong password
    [[pki + '/user256.crt', 'test'], '-[CSP_Certs importPFX::] Incorrect password!', 'ios/CSP/CSP_Certs'],
    // the new-container window is cancelled
    [[pki + '/user256.pfx', 'test'], '-[CSP_Certs importPFX::] Action canceled by user!', 'ios/CSP/CSP_Certs'],
    [[null, 'test'], '-[Wrap_Pkcs12 importPFX:::] Argument filename can not be NULL', 'ios/src/Wrap_Pkcs12'],
    [[pki + '/user256.pfx', null], '-[Wrap_Pkcs12 importPFX:::] Argument passwordForPFX can not be NULL', 'ios/src/Wrap_Pkcs12'],
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var lines = failureAnswer(await call.apply(null, [P.importPFX].concat(c[0])), 0, 'case ' + i);
    eq(lines[0], c[1], 'case ' + i);
    ok(new RegExp('^' + c[2] + ':\\d+$').test(lines[1]), 'unit line: ' + lines[1]);
    eq(lines.length, 3, 'no inner layer: case ' + i);
  }
  var missing = failureAnswer(await call(P.importPFX, TEST_ENV.work + '/none.pfx', 'test'), 0);
  ok(missing[0].indexOf('Incorrect password!') < 0, 'a missing file is no password failure: ' + missing[0]);
  eq(await containerCount(), before, 'no container made');
});

test('an imported PFX lands in "MY" with its key and exports with and without it', async function () {
  eq(await call(P.importPFX, pki + '/user256.pfx', 'test'), [null, 1]);
  var serial = await listedSerial('user256', 'MY');
  ok(serial !== null, 'user256 listed in MY');
  var withKey = TEST_ENV.work + '/user256-key.pfx', without = TEST_ENV.work + '/user256-nokey.pfx';
  eq(await call(P.exportPFX, serial, 'MY', true, 'export pass', withKey), [null, 1]);
  eq(await call(P.exportPFX, serial, 'MY', false, 'export pass', without), [null, 1]);
  var lines = failureAnswer(await call(P.exportPFX, 'FFFF', 'MY', true, 'x', TEST_ENV.work + '/none.pfx'), 0);
  eq(lines[0], 'findCertInCSPStore_returnCert Not find certificate!');
  lines = failureAnswer(await call(P.exportPFX, serial, 'MY', true, null, TEST_ENV.work + '/none.pfx'), 0);
  eq(lines[0], '-[Wrap_Pkcs12 exportPFX::::::] Argument password can not be NULL');
});

test('QR chunks are stored in order only; sets of other totals stay apart', async function () {
  var wrote = await call(P.writeToPFXFileFromQRCode, 'MZXW6', 9, 1);
  var lines = failureAnswer(wrote, 0);
  eq(lines[0], '-[Wrap_Pkcs12 writeToPFXFileFromQRCode::::] Complex QR-codes need to be loaded sequentially.');
  ok(/^ios\/src\/Wrap_Pkcs12:\d+$/.test(lines[1]), lines[1]);
  // nothing was stored: installing chunk 0 alone finds no chunk
  eq(failureAnswer(await call(P.installPFXFromQRCode, 9, 0, 'test'), 0)[0],
     '-[Wrap_Pkcs12 installPFXFromQRCode::::] Complex QR-codes need to be loaded sequentially.');
  // chunk 0 written twice keeps the second text: a decodable but empty one is no PFX
  eq(await call(P.writeToPFXFileFromQRCode, '!!', 9, 0), [null, 1]);
  eq(await call(P.writeToPFXFileFromQRCode, '', 9, 0), [null, 1]);
  eq(failureAnswer(await call(P.installPFXFromQRCode, 9, 0, 'test'), 0)[0],
     '-[Wrap_Pkcs12 installPFXFromQRCode::::] Error read PKCS12');
  eq(await call(P.writeToPFXFileFromQRCode, 'MZ1W6', 8, 0), [null, 1]);
  eq(failureAnswer(await call(P.installPFXFromQRCode, 8, 0, 'test'), 0)[0],
     '-[Wrap_Pkcs12 installPFXFromQRCode::::] Invalid Base32 text at position 2');
});

test('a PFX delivered in QR chunks: split in mid-group, one chunk in lower case, wrong password first', async function () {
  var text = TEST_ENV.USER512_PFX_BASE32;
  ok(text && text.length > 100, 'the Base32 text of user512.pfx');
  var cut = [0, 13, Math.floor(text.length / 2) + 3, text.length];  // no cut on an 8-character group
  var parts = [];
  for (var i = 0; i + 1 < cut.length; i++) parts.push(text.substring(cut[i], cut[i + 1]));
  parts[1] = parts[1].toLowerCase();
  var before = await containerNames();
  for (i = 0; i < parts.length; i++) {
    eq(await call(P.writeToPFXFileFromQRCode, parts[i], 3, i), [null, 1], 'chunk ' + i);
    // a set of 4 written between the chunks of the set of 3
    eq(await call(P.writeToPFXFileFromQRCode, 'AAAAAAAA', 4, i), [null, 1]);
  }
  eq(failureAnswer(await call(P.installPFXFromQRCode, 3, 3, 'test'), 0)[0],
     '-[Wrap_Pkcs12 installPFXFromQRCode::::] Complex QR-codes need to be loaded sequentially.');
  eq(failureAnswer(await call(P.installPFXFromQRCode, 3, 2, 'wrong'), 0)[0], '-[CSP_Certs importPFX::] Incorrect password!');
  eq(await containerNames(), before, 'a refused PFX makes no container');
  eq(await call(P.installPFXFromQRCode, 3, 2, 'test'), [null, 1], 'the chunks stayed for a second try');
  eq((await containerNames()).length, before.length + 1);
  ok((await listedSerial('user512', 'MY')) !== null, 'user512 in MY');
  // the installed chunks are gone, the other set stays
  eq(failureAnswer(await call(P.installPFXFromQRCode, 3, 0, 'test'), 0)[0],
     '-[Wrap_Pkcs12 installPFXFromQRCode::::] Complex QR-codes need to be loaded sequentially.');
  eq(failureAnswer(await call(P.installPFXFromQRCode, 4, 2, 'test'), 0)[0], '-[CSP_Certs importPFX::] Incorrect password!');
});
