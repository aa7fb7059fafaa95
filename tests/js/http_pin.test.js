// A client certificate whose PIN window is cancelled (no answers: every window is cancelled)
// fails the handshake without hanging, with libcurl's text for the local certificate.
var M = AppHost.modules.Wrap_Main;
var E = TEST_ENV;

test('a cancelled PIN window gives the local certificate problem', async function () {
  var list = (await call(M.getCertificates))[1];
  var e256 = list.filter(function (c) { return c.category === 'MY' && c.subjectName.indexOf('e256') >= 0; });
  ok(e256.length >= 1, 'e256 listed');
  var thumbprint = null;
  Object.keys(e256[0]).forEach(function (k) { if (/^[0-9a-f]{40}$/.test(String(e256[0][k]))) thumbprint = e256[0][k]; });
  ok(thumbprint, 'a thumbprint in the listing');
  var started = Date.now();
  var a = await call(M.getRequestWithCert, 'https://127.0.0.1:' + E.MTLS_PORT + '/', 'GET', thumbprint, '');
  eq(a, [null, { requestCode: -1, body: 'Problem with the local SSL certificate' }]);
  ok(Date.now() - started < 20000, 'no hang');
});
