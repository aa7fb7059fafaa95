// Wrap_Cert: the current certificate's three states, files, categories, stores, fields, chain
// and properties, over the test PKI.
var M = AppHost.modules;
var C = M.Wrap_Cert;
var pki = TEST_ENV.pki, work = TEST_ENV.work;

function firstLine(a, what) { return failureAnswer(a, 0, what)[0]; }

async function listing() { return (await call(M.Wrap_Main.getCertificates))[1]; }
async function listed(cn, category) {
  var hits = (await listing()).filter(function (c) {
    return c.category === category && c.subjectName.indexOf('CN=' + cn) >= 0;
  });
  return hits.length ? hits[0] : null;
}

var FIELDS = ['getVersion', 'getSerialNumber', 'getNotBefore', 'getNotAfter', 'getIssuerFriendlyName', 'getIssuerName',
  'getSubjectFriendlyName', 'getSubjectName', 'getThumbprint', 'getPublicKeyAlgorithm', 'getSignatureAlgorithm',
  'getSignatureDigestAlgorithm', 'getOrganizationName', 'getKeyUsage', 'getSelfSigned', 'isCA'];

test('before any load or listing: no certificate object, and the list holds no collection', async function () {
  for (var i = 0; i < FIELDS.length; i++)
    eq(firstLine(await call(C[FIELDS[i]])), '-[CSP_Cert ' + FIELDS[i] + '] Certificate not loaded!', FIELDS[i]);
  eq(firstLine(await call(C.save, work + '/x.crt', 'DER')), '-[CSP_Cert save:::] Certificate not loaded.');
  eq(await call(C.load, '01'), ['Pointer is NULL', 0]);
  eq(await call(C.getChainCerts, '01', 'MY'), ['Pointer is NULL', 0]);
});

test('a failed file read leaves an empty certificate; a bad format leaves the current one', async function () {
  ok(/Error read certificate/.test(failureAnswer(await call(C.loadFromFile, work + '/none.crt', 'DER'), 0).join('\n')));
  ok(/Certificate is empty/.test(failureAnswer(await call(C.save, work + '/x.crt', 'DER'), 0).join('\n')), 'save');
  ok(/Certificate is empty/.test(failureAnswer(await call(C.getVersion), 0).join('\n')), 'field');
  var loaded = await call(C.loadFromFile, pki + '/user256.crt', 'BASE64');
  eq(loaded[0], null);
  eq(Object.keys(loaded[1]).length, 31);
  eq(loaded[1].category, 'ADDRESSBOOK', 'no container holds its key here');
  var serial = (await call(C.getSerialNumber))[1];
  eq(firstLine(await call(C.loadFromFile, pki + '/ca.crt', 'PEM')), 'getDataFormat Unsupported data format: "PEM"');
  eq(await call(C.getSerialNumber), [null, serial], 'still user256');
  eq(await call(C.getThumbprint), [null, loaded[1].thumbprint]);
  ok(/^[0-9a-f]{40}$/.test(loaded[1].thumbprint), loaded[1].thumbprint);
  eq(await call(C.getVersion), [null, 3]);
  eq(await call(C.save, work + '/saved.crt', 'DER'), [null, 1]);
  eq(firstLine(await call(C.loadFromFile, null, 'DER')), '-[Wrap_Cert loadFromFile:::] Argument pathCert can not be NULL');
});

test('field queries over the fixtures', async function () {
  var rows = [
    ['noku.crt', 'getKeyUsage', 0],
    ['ca.crt', 'getSelfSigned', 1],
    ['ca.crt', 'isCA', 1],
    ['user256.crt', 'isCA', 0],
    ['user256.crt', 'getSelfSigned', 0],
    // basicConstraints cA without keyCertSign: the object model's rule, which follows the constraints
    ['cacert_noku.crt', 'isCA', 1],
    ['v1.crt', 'getVersion', 1],
    ['user256.crt', 'getPublicKeyAlgorithm', '1.2.643.7.1.1.1.1'],
    ['user512.crt', 'getPublicKeyAlgorithm', '1.2.643.7.1.1.1.2'],
  ];
  for (var i = 0; i < rows.length; i++) {
    eq((await call(C.loadFromFile, pki + '/' + rows[i][0], 'BASE64'))[0], null, rows[i][0]);
    eq(await call(C[rows[i][1]]), [null, rows[i][2]], rows[i][0] + ' ' + rows[i][1]);
  }
});

test('categories of certificate files', async function () {
  var category = [['ca.crt', 'ROOT'], ['cacert_noku.crt', 'CA'], ['rsa_sha256.crt', 'ADDRESSBOOK'], ['user256.crt', 'ADDRESSBOOK']];
  for (var i = 0; i < category.length; i++)
    eq(await call(C.getCertCategory, pki + '/' + category[i][0], 'BASE64'), [null, category[i][1]], category[i][0]);
  // rsa_sha256: self-signed, its key usage without keyCertSign
  var fits = [['rsa_sha256.crt', 'ROOT', 1], ['rsa_sha256.crt', 'CA', 0], ['rsa_sha256.crt', 'TRUST', 0],
    ['rsa_sha256.crt', 'ADDRESSBOOK', 1], ['user256.crt', 'my', 0], ['user256.crt', 'MY', 0], ['ca.crt', 'CA', 1]];
  for (i = 0; i < fits.length; i++)
    eq(await call(C.checkCertCategory, pki + '/' + fits[i][0], 'BASE64', fits[i][1]), [null, fits[i][2]], fits[i].join(' '));
  ok(/Error read certificate/.test(failureAnswer(await call(C.getCertCategory, pki + '/ca.crl', 'DER'), 0).join('\n')));
});

test('saving into stores: a self-signed certificate filed as "CA" goes to "ROOT"; no store is made', async function () {
  eq(await call(C.saveCertToStore, pki + '/rsa_sha256.crt', 'BASE64', 'CA'), [null, 1]);
  ok((await listed('rsa_sha256', 'ROOT')) !== null, 'in ROOT');
  ok((await listed('rsa_sha256', 'CA')) === null, 'not in CA');
  eq(await call(C.saveCertToStore, pki + '/noku.crt', 'BASE64', 'ADDRESSBOOK'), [null, 1]);
  ok((await listed('noku', 'ADDRESSBOOK')) !== null, 'noku in ADDRESSBOOK');
  eq(firstLine(await call(C.saveCertToStore, pki + '/noku.crt', 'BASE64', 'Elsewhere')),
     '-[CSP_Cert saveCert::] CertAddCertificateContextToStore failed: Code: -2147024894');
});

test('load, export and delete by serial number and category', async function () {
  var user = await listed('user256', 'MY');
  ok(user !== null, 'user256 listed');
  var topbit = await listed('topbit', 'ADDRESSBOOK');
  eq(topbit.serialNumber, '008BADF00D0102');
  eq(firstLine(await call(C.load, '008badf00d0102')), '-[CSP_Cert load:] Not find certificate!');
  eq(await call(C.load, user.serialNumber), [null, 1]);
  eq(await call(C.getSubjectName), [null, user.subjectName]);
  eq(firstLine(await call(C.exportCert, user.serialNumber, work + '/u.crt', 'der', 'MY')), 'getDataFormat Unsupported data format: "der"');
  eq(await call(C.exportCert, user.serialNumber, work + '/user256.der', 'DER', 'MY'), [null, 1]);
  eq(await call(C.exportCertFromBASE64, user.x509, work + '/user256.b64', 'BASE64'), [null, 1]);
  ok(/Error read certificate/.test(failureAnswer(await call(C.exportCertFromBASE64, 'not base64', work + '/x', 'DER'), 0, 'bad base64').join('\n')));
  eq(await call(C.deleteCertInStore, user.serialNumber, 'MY', false), [null, 1], 'delete');
  // Without a new listing the item is still found, its store copy no longer.
  var lines = failureAnswer(await call(C.exportCert, user.serialNumber, work + '/gone.der', 'DER', 'MY'), 0, 'deleted');
  ok(lines[0].indexOf('findCertInCSPStore') === 0, lines[0]);
  // The loaded certificate outlives the listing that gave it.
  await listing();
  eq(await call(C.getSubjectName), [null, user.subjectName]);
  // Put it back for the tests after this one.
  eq(await call(C.installCertBase64, user.x509, 'MY', null, false), [null, 1]);
});

test('installCertBase64 keeps or replaces the cloud-signature record', async function () {
  var user512 = await listed('user512', 'ADDRESSBOOK');
  eq(await call(C.installCertBase64, user512.x509, 'MY', { storage: 'DSS', dssCertID: 5 }, false), [null, 1]);
  eq((await listed('user512', 'MY')).storage, 'LOCAL', 'no record without isDss');
  eq(await call(C.installCertBase64, user512.x509, 'MY', { storage: 'DSS', dssCertID: 5 }, true), [null, 1]);
  eq(await call(C.installCertBase64, user512.x509, 'MY', { storage: 'DSS', dssCertID: 6 }, true), [null, 1]);
  var rec = await listed('user512', 'MY');
  eq([rec.storage, rec.dssCertID], ['DSS', 6], 'replaced, not added');
  ok(/Error read certificate/.test(failureAnswer(await call(C.installCertBase64, '!!', 'MY', null, false), 0).join('\n')));
});

test('chains: names, error codes and the chain flag per element', async function () {
  var ca = await listed('Azu Test CA', 'ROOT');
  var chain = await call(C.getChainCerts, ca.serialNumber, 'ROOT');
  eq(chain[0], null);
  eq(chain[1].length, 1, 'a root is its own chain');
  var e = chain[1][0];
  eq(Object.keys(e).length, 20);
  eq(e.thumbprint, ca.thumbprint);
  eq(e.version, 3);
  eq(e.signatureAlgorithm, 'GOST R 34.10-2012 with 34.11-2012 256-bit');
  eq(e.signatureDigestAlgorithm, 'GOST R 34.11-2012 256-bit');
  eq(e.publicKeyAlgorithm, 'GOST R 34.10-2012 256-bit');
  eq(typeof e.keyUsage, 'number');
  var leaf = await listed('leafinter', 'ADDRESSBOOK');
  var partial = (await call(C.getChainCerts, leaf.serialNumber, 'ADDRESSBOOK'))[1];
  ok(partial[0].errorCode > 0, 'issuer in no store: ' + partial[0].errorCode);
  eq(partial[0].chainBuilding, 0);
  var rsa = await listed('rsa_sha256', 'ROOT');
  var rsaChain = (await call(C.getChainCerts, rsa.serialNumber, 'ROOT'))[1];
  ok(rsaChain[0].signatureAlgorithm.indexOf('GOST') < 0, 'an identifier text: ' + rsaChain[0].signatureAlgorithm);
  eq(firstLine(await call(C.getChainCerts, leaf.serialNumber, 'MY')), 'findCertInCSPStore Not find certificate!');
});

test('properties of a Base64 certificate keep the category as given', async function () {
  var leaf = await listed('leafinter', 'ADDRESSBOOK');
  var p = await call(C.getCertProperties, leaf.x509, 'ROOT');
  eq(p[0], null);
  eq(p[1].category, 'ROOT');
  eq(p[1].thumbprint, leaf.thumbprint);
  eq(Object.keys(p[1]).length, 31);
});
