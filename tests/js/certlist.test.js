// The certificate list over seeded stores (certlist.seed.sh): one dictionary per certificate and
// store, local values, cloud-signature records, keys.
var W = AppHost.modules.Wrap_Main;

function entry(list, cn, category) {
  var found = list.filter(function (d) { return d.category === category && d.subjectName.indexOf('CN=' + cn) >= 0; });
  eq(found.length, 1, cn + ' in ' + category);
  return found[0];
}

var first = null;

test('the listing answers null and a dictionary per certificate and store', async function () {
  var a = await call(W.getCertificates);
  eq(a.length, 2);
  eq(a[0], null);
  first = a[1];
  eq(first.length, 8);
  eq(first.map(function (d) { return d.category; }), ['MY', 'MY', 'MY', 'ADDRESSBOOK', 'ROOT', 'ROOT', 'TRUST', 'CA'],
     'stores in listing order');
  eq(await call(W.getCountsOfCertsInCryptoStore), [8]);
  first.forEach(function (d) {
    eq(Object.keys(d).length, d.dssUserID === undefined && d.storage !== 'LOCAL' ? 30 : 31, d.subjectName);
    eq(d.provider, 'ZUDAVEROZ');
    eq(d.type, 'CERTIFICATE');
    ok(/^[0-9a-f]{40}$/.test(d.thumbprint), d.thumbprint);
    ok(d.chainBuilding === 0 || d.chainBuilding === 1, 'chainBuilding is 1 or 0');
    eq(typeof d.key, 'number');
  });
});

test('one certificate in MY and ROOT: two entries, different keys, the key only in MY', async function () {
  var my = entry(first, 'user256', 'MY'), root = entry(first, 'user256', 'ROOT');
  ok(my.key !== root.key, 'different keys');
  eq([my.hasPrivateKey, my.keyLocation], [true, 0]);
  eq([root.hasPrivateKey, root.keyLocation], [false, -1]);
  eq([my.storage, my.dssCertID, my.dssUserID, my.dssClientUserID, my.hasPin, my.certFromNFC], ['LOCAL', 0, 0, 0, false, false]);
  eq(my.version, 3);
  eq(my.ocspUrl, 'http://127.0.0.1:8888/ocsp');
  eq(my.keyUsage, 'digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement');
  eq([my.selfSigned, my.isCA], [false, false]);
  ok(my.x509.indexOf('-----BEGIN CERTIFICATE-----') === 0, 'x509 armoured');
});

test('a key-bound certificate in ADDRESSBOOK has no private key', async function () {
  var book = entry(first, 'user512', 'ADDRESSBOOK');
  eq([book.hasPrivateKey, book.keyLocation], [false, -1]);
});

test('a record fills the MY entry; 64-bit values and flags come through', async function () {
  var dss = entry(first, 'aia2', 'MY');
  eq(dss.storage, 'DSS');
  eq(dss.dssCertID, 1099511627781);  // 2^40 + 5
  eq(dss.dssUserID, undefined, 'an absent record text leaves its entry out');
  eq(dss.dssClientUserID, 'client-7');
  eq([dss.hasPin, dss.hasPrivateKey, dss.keyLocation, dss.certFromNFC], [true, true, 3, true]);
  eq(dss.ocspUrl, 'http://127.0.0.1:8888/ocsp', 'the first OCSP address');
});

test('records match exactly, and only in MY', async function () {
  eq(entry(first, 'user2001', 'MY').storage, 'LOCAL', 'an upper-case thumbprint never matches');
  var ca = entry(first, 'Azu Test CA', 'ROOT');
  eq(ca.storage, 'LOCAL', 'a record of a ROOT certificate is not used');
  eq([ca.selfSigned, ca.isCA, ca.ocspUrl], [true, true, '']);
});

test('no key usage and version 1 show as such', async function () {
  eq(entry(first, 'noku', 'CA').keyUsage, '');
  eq(entry(first, 'v1', 'TRUST').version, 1);
});

test('a second listing gives equal keys and replaces the first', async function () {
  var again = (await call(W.getCertificates))[1];
  eq(again.map(function (d) { return d.key; }), first.map(function (d) { return d.key; }));
  eq(again, first);
  eq(await call(W.getCountsOfCertsInCryptoStore), [8]);
});
