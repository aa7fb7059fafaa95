// Wrap_Pkcs12: PFX import with its refusals (wrong password, cancelled window, bad bytes),
// export with and without the key, and the QR-delivered PFX.
var M = AppHost.modules;
var P = M.Wrap_Pkcs12;
var pki = TEST_ENV.pki;

async function containerCount() { return (await call(M.Wrap_Main.getContainers, 0, null))[1].length; }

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
