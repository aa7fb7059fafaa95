// Providers and key containers from the script: listings, a container's certificate, writing a
// listed certificate into its container and installing it from there with a cloud-signature
// record, self-signed certificates, and deletions. The stores and containers come from
// containers.seed.sh; containers.check.sh reads the bindings made here from the "MY" copies.
var M = AppHost.modules;
var HD = '\\\\.\\HDIMAGE\\';

function byName(list, name) { return list.filter(function (c) { return c.container === name; }); }

function names(list) { return list.map(function (c) { return c.container; }).sort(); }

async function containers(type, provider) {
  var a = await call(M.Wrap_Main.getContainers, type, provider === undefined ? null : provider);
  eq(a[0], null, 'getContainers answer');
  return a[1];
}

async function listed() {
  var a = await call(M.Wrap_Main.getCertificates);
  eq(a[0], null, 'getCertificates answer');
  return a[1];
}

function listedAs(list, category, cn) {
  return list.filter(function (d) {
    return d.category === category && d.subjectName.split('\r\n').indexOf('CN=' + cn) >= 0;
  });
}

// The failure answer's first and third lines: the operation and the cause.
function failure(a) {
  var lines = failureAnswer(a, 0);
  ok(/^ios\/CSP\/CSP_Csp:\d+$/.test(lines[1]), 'unit line ' + lines[1]);
  return [lines[0], lines[2]];
}

var ALL = ['e2001', 'e256', 'e256b', 'e512', 'ekenc', 'ss256', 'ssdel'];

test('the providers: the three GOST types in their order', async function () {
  eq(await call(M.Wrap_Main.getProviders), [null, [
    { type: 75, name: 'RurudaRuz GOST R 34.10-2001 Cryptographic Service Provider' },
    { type: 80, name: 'RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider' },
    { type: 81, name: 'RurudaRuz GOST R 34.10-2012 Strong Cryptographic Service Provider' }]]);
});

test('the containers of one type: names, keys, and a certificate only where one is inside', async function () {
  var list = await containers(80);
  eq(names(list), ALL);
  list.forEach(function (c, i) {
    eq(c.key, i);
    eq(c.fqcnA, HD + c.container);
    eq(c.fqcnW, c.fqcnA);
    ok(/^HDIMAGE\\\\[a-z0-9]+\.000\\[0-9A-F]{4}$/.test(c.unique), 'unique name ' + c.unique);
    eq(c.isHaveCert, c.container.indexOf('ss') === 0 ? 1 : 0, c.container);
  });
  // The name certificates are bound with lists the same containers.
  eq(names(await containers(81, 'RurudaRuz GOST R 34.10-2012 KC1 Strong CSP')), ALL);
});

test('type 0 lists the containers of every provider', async function () {
  var list = await containers(0);
  eq(list.length, 3 * ALL.length);
  eq(byName(list, 'e256').length, 3);
  list.forEach(function (c, i) { eq(c.key, i); });
});

test('a container without a certificate: its certificate info fails under the operation', async function () {
  var f = failure(await call(M.Wrap_Main.getCertInfoFromContainer, 'ekenc'));
  eq(f[0], '-[CSP_Csp getInfoAboutCertFromContainer:] Error install certificate from container');
  ok(/^-\[CSP_Csp getInfoAboutCertFromContainer:\] CryptGetKeyParam\. Error: 0x/.test(f[1]), f[1]);
});

test('a listed certificate written into its container, then installed from it with its record', async function () {
  var before = await listed();
  var cases = [
    { name: 'e256', info: { storage: 'DSS', dssCertID: 1099511627781, hasPrivateKey: true, certFromNFC: 1 } },
    { name: 'e512', info: {} },
  ];
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    var my = listedAs(before, 'MY', c.name)[0];
    eq(await call(M.Wrap_Main.installCertToCont, my.serialNumber, 'MY', c.name), [null, 1], c.name);
    eq(byName(await containers(80), c.name)[0].isHaveCert, 1, c.name);
    var info = await call(M.Wrap_Main.getCertInfoFromContainer, HD + c.name);
    eq(info[0], null);
    eq(info[1].length, 1);
    var d = info[1][0];
    eq(Object.keys(d).length, 21);
    eq(d.category, 'Container');
    eq(d.hasPrivateKey, 1);
    eq(d.thumbprint, my.thumbprint);
    eq(d.serialNumber, my.serialNumber);
    eq(d.selfSigned, false);
    ok(!('x509' in d) && !('key' in d) && !('ocspUrl' in d), 'no x509, key or ocspUrl');
    eq(await call(M.Wrap_Main.installCertFromContainer, HD + c.name, c.info), [null, 1], c.name);
  }
  var after = await listed();
  var e256 = listedAs(after, 'MY', 'e256')[0];
  eq([e256.storage, e256.dssCertID, e256.hasPrivateKey, e256.certFromNFC], ['DSS', 1099511627781, true, true]);
  var e512 = listedAs(after, 'MY', 'e512')[0];
  eq([e512.storage, e512.dssUserID, e512.dssCertID, e512.hasPrivateKey], ['(null)', '(null)', 0, false]);
  eq(listedAs(after, 'ROOT', 'e256').length, 0, 'not self-signed: no ROOT copy');
});

test('a self-signed container certificate goes into MY and ROOT, and again', async function () {
  for (var round = 0; round < 2; round++) {
    eq(await call(M.Wrap_Main.installCertFromContainer, 'ss256', null), [null, 1]);
    var list = await listed();
    eq(listedAs(list, 'MY', 'ss256').length, 1, 'MY');
    eq(listedAs(list, 'ROOT', 'ss256').length, 1, 'ROOT');
  }
});

test('a provider type beyond every provider type is refused, not cut down to another', async function () {
  var type80 = 4294967296 + 80;
  eq(await call(M.Wrap_Main.getContainers, type80, null),
     ['Wrap_Main.getContainers: argument nsType (Integer): not a provider type', 0]);
  eq(await call(M.Wrap_Main.deleteContainer, 'e256', type80, null, false),
     ['Wrap_Main.deleteContainer: argument nsType (Integer): not a provider type', 0]);
  eq(byName(await containers(80), 'e256').length, 1);
});

test('deleting with provider type 0 fails and deletes nothing', async function () {
  var f = failure(await call(M.Wrap_Main.deleteContainer, 'e256b', 0, null, true));
  eq(f, ['-[CSP_Csp deleteContainer::::] Error install certificate from container',
         '-[CSP_Csp deleteContainer::::] provider type not set']);
  eq(byName(await containers(80), 'e256b').length, 1);
  eq(listedAs(await listed(), 'MY', 'e256b').length, 1);
});

test('deleting a container with its certificate installed in MY removes that copy', async function () {
  var my = listedAs(await listed(), 'MY', 'e256b')[0];
  eq(await call(M.Wrap_Main.installCertToCont, my.serialNumber, 'MY', 'e256b'), [null, 1]);
  eq(await call(M.Wrap_Main.installCertFromContainer, 'e256b', { storage: 'DSS' }), [null, 1]);
  eq(listedAs(await listed(), 'MY', 'e256b')[0].storage, 'DSS');
  eq(await call(M.Wrap_Main.deleteContainer, 'e256b', 80, 'RurudaRuz GOST R 34.10-2012 KC1 CSP', true), [null, 1]);
  eq(listedAs(await listed(), 'MY', 'e256b').length, 0);
  eq(byName(await containers(80), 'e256b').length, 0);
});

test('deleting a container whose certificate is in no store deletes just the container', async function () {
  eq(await call(M.Wrap_Main.deleteContainer, HD + 'ssdel', 80, null, true), [null, 1]);
  eq(names(await containers(80)), ['e2001', 'e256', 'e512', 'ekenc', 'ss256']);
  eq(listedAs(await listed(), 'ROOT', 'ss256').length, 1, 'the other self-signed certificate stays');
});

test('deleting a self-signed container with its certificate: the first store holding it loses it, ROOT keeps it', async function () {
  eq(await call(M.Wrap_Main.deleteContainer, 'ss256', 80, null, true), [null, 1]);
  var list = await listed();
  eq(listedAs(list, 'MY', 'ss256').length, 0, 'MY');
  eq(listedAs(list, 'ROOT', 'ss256').length, 1, 'ROOT');
  eq(names(await containers(80)), ['e2001', 'e256', 'e512', 'ekenc']);
});
