// Wrap_Crl: adding CRL files, the listing across the stores (a CRL in two stores, a 20-octet CRL
// number), and deletion by hash from a named store.
var M = AppHost.modules;
var R = M.Wrap_Crl;
var pki = TEST_ENV.pki;

function firstLine(a, what) { return failureAnswer(a, 0, what)[0]; }

test('before any listing a deletion answers the null-handle text; no CRL lists empty', async function () {
  eq(await call(R.deleteCrlFromStore, 'ab', 'CA'), ['Pointer is NULL', 0]);
  eq(await call(R.getCrls), [null, []]);
});

test('refused additions', async function () {
  eq(firstLine(await call(R.saveCrlToStore, pki + '/crl/ca.crl', 'der', 'CA')), 'getDataFormat Unsupported data format: "der"');
  ok(/read/i.test(failureAnswer(await call(R.saveCrlToStore, pki + '/ca.crt', 'BASE64', 'CA'), 0).join('\n')), 'a certificate is no CRL');
  eq(firstLine(await call(R.saveCrlToStore, null, 'DER', 'CA')), '-[Wrap_Crl saveCrlToStore::::] Argument path can not be NULL');
  eq(await call(R.getCrls), [null, []], 'nothing added');
});

test('the listing: one record per CRL and store, keys counted across the stores', async function () {
  eq(await call(R.saveCrlToStore, pki + '/crl/ca.crl', 'DER', 'CA'), [null, 1]);
  eq(await call(R.saveCrlToStore, pki + '/crl/ca.crl', 'DER', 'CA'), [null, 1], 'saved again: replaced');
  eq(await call(R.saveCrlToStore, pki + '/crl/ca.crl', 'DER', 'ROOT'), [null, 1]);
  eq(await call(R.saveCrlToStore, pki + '/bignum.crl', 'BASE64', 'CA'), [null, 1]);
  var list = (await call(R.getCrls))[1];
  eq(list.length, 3);
  eq(list.map(function (c) { return c.key; }), [1, 2, 3]);
  eq(list[0].category, 'ROOT', 'stores in listing order');
  list.forEach(function (c) {
    eq(Object.keys(c).length, 13);
    ok(/^[0-9a-f]{40}$/.test(c.hash), c.hash);
    eq(c.thumbprint, c.hash);
    eq(c.version, 2);
  });
  var ca = list.filter(function (c) { return c.number === 4096; });
  eq(ca.map(function (c) { return c.category; }).sort(), ['CA', 'ROOT'], 'ca.crl in both stores');
  eq(ca[0].hash, ca[1].hash);
  eq(ca[0].status, true, 'signed by the CA in ROOT');
  ok(/^[0-9a-f]+$/.test(ca[0].crlAuthorityKeyID), 'authority key id: ' + ca[0].crlAuthorityKeyID);
  var big = list.filter(function (c) { return c.number === -1; });
  eq(big.length, 1, 'a 20-octet CRL number is no exact script number');
  eq(big[0].category, 'CA');
});

test('deletion by exact hash from the named store only', async function () {
  var list = (await call(R.getCrls))[1];
  var ca = list.filter(function (c) { return c.number === 4096; })[0];
  eq(firstLine(await call(R.deleteCrlFromStore, ca.hash.toUpperCase(), 'CA')), '-[CSP_Crl deleteCrlFromStore::] Not find crl!');
  eq(await call(R.deleteCrlFromStore, ca.hash, 'CA'), [null, 1]);
  eq(firstLine(await call(R.deleteCrlFromStore, ca.hash, 'CA')), '-[CSP_Crl deleteCrlFromStore::] Cannot find existing crl.');
  eq(firstLine(await call(R.deleteCrlFromStore, null, 'CA')), '-[Wrap_Crl deleteCrlFromStore:::] Argument hash can not be NULL');
  var after = (await call(R.getCrls))[1];
  eq(after.map(function (c) { return [c.category, c.number]; }), [['ROOT', 4096], ['CA', -1]]);
});
