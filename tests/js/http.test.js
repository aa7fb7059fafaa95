// Wrap_Main's HTTP methods against the local peers of tests/peers/run-peers --with http,mtls:
// what the peer received (read back through /log and /echo), the refusals that send nothing, the
// redirect rules, the replies made text and installed, the enrolment and the client certificate
// it brings, downloads and the server chain check.
var M = AppHost.modules.Wrap_Main;
var E = TEST_ENV;
var HTTPS = 'https://127.0.0.1:' + E.HTTPS_PORT;
var HTTPS_B = 'https://127.0.0.1:' + E.HTTPS_B_PORT;
var HTTP = 'http://127.0.0.1:' + E.HTTP_PORT;
var MISSING = 'поля не должны быть пустыми';

// Base64 of ASCII texts (the host has no atob or btoa).
var B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function btoa(s) {
  var out = '';
  for (var i = 0; i < s.length; i += 3) {
    var n = (s.charCodeAt(i) << 16) | ((s.charCodeAt(i + 1) || 0) << 8) | (s.charCodeAt(i + 2) || 0);
    out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63] + (i + 1 < s.length ? B64[(n >> 6) & 63] : '=') +
           (i + 2 < s.length ? B64[n & 63] : '=');
  }
  return out;
}
function atob(s) {
  var out = '', bits = 0, n = 0;
  for (var i = 0; i < s.length && s[i] !== '='; i++) {
    n = (n << 6) | B64.indexOf(s[i]);
    bits += 6;
    if (bits >= 8) { bits -= 8; out += String.fromCharCode((n >> bits) & 255); }
  }
  return out;
}

function result(answer, what) {
  eq(answer[0], null, what + ': ' + JSON.stringify(answer));
  return answer[1];
}

function refused(answer, text, what) { eq(answer, [text, 0], what); }

// What the listener of a base address received so far.
async function log(base) { return JSON.parse(result(await call(M.requestOnCert, base + '/log', 'GET', '', [], false), 'log').body); }
async function last(base) { var l = await log(base); return l[l.length - 1]; }

function header(record, name) {
  var h = record.headers.filter(function (l) { return l.toLowerCase().indexOf(name.toLowerCase() + ':') === 0; });
  return h.length ? h[0].slice(name.length + 1).trim() : null;
}

test('getRequest sends the Basic value, GET without a body and anything else as POST', async function () {
  var r = result(await call(M.getRequest, HTTPS + '/echo', 'GET', 'user', '', '{"ignored": 1}'), 'GET');
  eq(r.requestCode, 200);
  eq(r.requestHeader, ['HTTP/1.1', '200', 'OK']);
  var echo = JSON.parse(r.body);
  eq(echo.method, 'GET');
  eq(echo.body, '');
  eq(header(echo, 'Content-Type'), null, 'no Content-Type');
  eq(header(echo, 'Authorization'), 'Basic dXNlcjo=', 'empty password');
  eq(echo.tls, 'TLSv1.2');
  ok(/^GOST2012-/.test(echo.suite), echo.suite);
  var long = new Array(60).join('x');
  var put = JSON.parse(result(await call(M.getRequest, HTTPS + '/echo', 'PUT', long, 'pw', '{"a": 1}'), 'PUT').body);
  eq(put.method, 'POST', 'PUT goes as POST');
  eq(atob(put.body), '{"a": 1}');
  eq(header(put, 'Content-Type'), 'application/json');
  eq(header(put, 'Content-Length'), '8');
  eq(header(put, 'Authorization'), 'Basic ' + btoa(long + ':pw'), 'one line beyond 48 bytes');
});

test('replies become text: JSON as it is, a 403 and bytes as Base64', async function () {
  var forbidden = result(await call(M.getRequest, HTTPS + '/status/403?hex=00ff10', 'GET', 'u', 'p', null), '403');
  eq([forbidden.requestCode, forbidden.body], [403, 'AP8Q']);
  var text = result(await call(M.getRequest, HTTPS + '/status/201?hex=' + '7b2261223a317d', 'GET', 'u', 'p', null), 'json');
  eq([text.requestCode, text.body], [201, '{"a":1}']);
  var bytes = result(await call(M.getRequest, HTTPS + '/status/500?hex=00ff10', 'GET', 'u', 'p', null), '500');
  eq([bytes.requestCode, bytes.body], [500, 'AP8Q']);
  var binary = result(await call(M.requestOnCert, HTTPS + '/status/200?hex=00ff10', 'GET', '', [], false), 'binary');
  eq(binary.body, 'AP8Q');
});

test('refusals send nothing', async function () {
  var before = (await log(HTTPS)).length;
  refused(await call(M.getRequest, HTTPS + '/echo', 'GET', 'u', null, ''), MISSING, 'no password');
  refused(await call(M.getRequest, null, 'GET', 'u', 'p', ''), MISSING, 'no URL');
  refused(await call(M.getRequestWithCert, HTTPS + '/echo', 'GET', null, ''), MISSING, 'no thumbprint');
  refused(await call(M.getRequestWithCert, HTTPS + '/echo', 'GET', 'abc', ''), 'Argument nsThumbprint is not a SHA-1 thumbprint');
  refused(await call(M.getRequest, HTTP + '/echo', 'GET', 'u', 'p', ''), 'Credentials are sent only over HTTPS: ' + HTTP + '/echo');
  refused(await call(M.getRequestWithCert, HTTP + '/echo', 'GET', new Array(41).join('a'), ''),
          'Credentials are sent only over HTTPS: ' + HTTP + '/echo');
  refused(await call(M.requestOnCert, HTTPS + '/echo', 'GET', '', ['X-A: b\r\nX-Injected: c'], false),
          'Argument headerFields element 0 holds a line break');
  refused(await call(M.requestOnCert, HTTPS + '/echo', 'GET /x', '', [], false), 'Argument nsMetod is not an HTTP method');
  refused(await call(M.requestOnCert, HTTPS + '/echo', 'PUT', '***', [], true), 'Argument nsPostFields is not Base64');
  var lines = failureAnswer(await call(M.requestOnCert, null, 'GET', '', [], false), 0, 'null URL');
  ok(lines[0].indexOf('Argument nsUrl can not be NULL') >= 0, lines[0]);
  eq((await log(HTTPS)).length, before, 'nothing reached the peer');
  var file = result(await call(M.requestOnCert, 'file:///etc/hostname', 'GET', '', [], false), 'file URL');
  eq(file, { requestCode: -1, body: 'Unsupported protocol' });
});

test('requestOnCert: uploads with their length, methods without a body, header lines in order', async function () {
  var up = JSON.parse(result(await call(M.requestOnCert, HTTPS + '/echo', 'PUT', btoa('upload bytes'),
                                        ['X-First: 1', 'X-Second: 2'], true), 'upload').body);
  eq(up.method, 'PUT');
  eq(atob(up.body), 'upload bytes');
  eq(header(up, 'Content-Length'), '12');
  eq(header(up, 'Transfer-Encoding'), null, 'not chunked');
  var names = up.headers.map(function (l) { return l.split(':')[0]; });
  ok(names.indexOf('X-First') >= 0 && names.indexOf('X-First') < names.indexOf('X-Second'), names.join(','));
  var del = JSON.parse(result(await call(M.requestOnCert, HTTPS + '/echo', 'DELETE', 'ignored', [], false), 'DELETE').body);
  eq([del.method, del.body], ['DELETE', '']);
  var post = JSON.parse(result(await call(M.requestOnCert, HTTPS + '/echo', 'POST', 'a=1', [], false), 'POST').body);
  eq([post.method, atob(post.body)], ['POST', 'a=1']);
});

test('redirects: no downgrade, the caller headers and credentials only to the same origin', async function () {
  var down = result(await call(M.getRequest, HTTPS + '/redirect?code=302&to=' + encodeURIComponent(HTTP + '/echo'),
                               'GET', 'u', 'p', ''), 'downgrade');
  eq(down, { requestCode: -1, body: 'Redirect to a non-HTTPS address refused: ' + HTTP + '/echo' });
  var same = result(await call(M.requestOnCert, HTTPS + '/redirect?code=307&to=/echo', 'GET', '', ['X-Token: t1'], false), 'same');
  eq(same.requestCode, 200);
  eq(header(JSON.parse(same.body), 'X-Token'), 't1');
  var beforeB = (await log(HTTPS_B)).length;
  var other = result(await call(M.getRequest, HTTPS + '/redirect?code=302&to=' + encodeURIComponent(HTTPS_B + '/echo'),
                                'GET', 'u', 'p', ''), 'other origin');
  eq(other.requestCode, 200);
  eq(header(JSON.parse(other.body), 'Authorization'), null, 'no Authorization at origin B');
  var tokens = result(await call(M.requestOnCert, HTTPS + '/redirect?code=308&to=' + encodeURIComponent(HTTPS_B + '/echo'),
                                 'GET', '', ['X-Token: t2'], false), 'other origin');
  eq(header(JSON.parse(tokens.body), 'X-Token'), null, 'no X-Token at origin B');
  eq((await log(HTTPS_B)).length, beforeB + 2);
  var loop = result(await call(M.requestOnCert, HTTPS + '/redirect?code=302&to=/redirect%3Fcode%3D302%26to%3D%2Fecho', 'GET',
                               '', [], false), 'two hops');
  eq(loop.requestCode, 200);
});

test('issued certificates: installed by status and kind, never into ROOT', async function () {
  async function count(category) {
    return result(await call(M.getCertificates), 'list').filter(function (c) { return c.category === category; }).length;
  }
  var root = await count('ROOT'), book = await count('ADDRESSBOOK'), ca = await count('CA');
  var user = result(await call(M.getRequest, HTTPS + '/der?name=user512.crt', 'GET', 'u', 'p', null), 'user512');
  ok(/^[0-9a-f]{40}$/.test(user.body), user.body);
  var sub = result(await call(M.getRequest, HTTPS + '/der?name=subca.crt', 'GET', 'u', 'p', null), 'subca');
  ok(/^[0-9a-f]{40}$/.test(sub.body), sub.body);
  var self = result(await call(M.getRequest, HTTPS + '/der?name=ca.crt', 'GET', 'u', 'p', null), 'ca');
  ok(/^MII/.test(self.body), 'a self-signed certificate comes back as Base64: ' + self.body.slice(0, 10));
  eq(await count('ROOT'), root, 'ROOT unchanged');
  eq(await count('ADDRESSBOOK'), book + 1, 'the end entity in ADDRESSBOOK');
  eq(await count('CA'), ca + 1, 'the CA in CA');
});

test('enrolment: the issued certificate lands in MY with its key and serves as client certificate', async function () {
  var csr = E.HTTP_FILES + '/enrol.csr';
  eq(await call(AppHost.modules.Wrap_CertRequest.getRequest, 'GOST R 34.10-2012 256-bit', 'httpenrol', 2,
                [false, false, false, false], false, '2.5.4.3=http enrol', csr, null, null, null, ''), [null, 1], 'request');
  var issued = result(await call(M.getRequest, HTTPS + '/enroll', 'POST', 'enroll', 'enroll-password',
                                 '{"csr": "enrol.csr"}'), 'enroll');
  eq(issued.requestCode, 200);
  var T = issued.body;
  ok(/^[0-9a-f]{40}$/.test(T), T);
  console.log('enrolled thumbprint ' + T);
  var mine = result(await call(M.getCertificates), 'list').filter(function (c) {
    return c.category === 'MY' && JSON.stringify(c).indexOf(T) >= 0;
  });
  eq(mine.length, 1, 'listed in MY');
  eq(mine[0].hasPrivateKey, true);

  var echo = JSON.parse(result(await call(M.getRequestWithCert, HTTPS + '/echo', 'GET', T.toUpperCase(), ''), 'echo').body);
  eq(echo.clientCert, T);
  ok(/^GOST2012-/.test(echo.suite), echo.suite);
  var gost = result(await call(M.getRequestWithCert, 'https://127.0.0.1:' + E.MTLS_PORT + '/', 'GET', T, ''), 'mtls');
  eq(gost.requestCode, 200);
  ok(gost.body.indexOf('Cipher is GOST2012-') >= 0 && gost.body.indexOf('Client certificate') >= 0, gost.body.slice(0, 300));
  console.log('mtls: ' + /Cipher is \S+/.exec(gost.body)[0]);
  var rsa = result(await call(M.getRequestWithCert, 'https://127.0.0.1:' + E.MTLS_RSA_PORT + '/', 'GET', T, ''), 'mtls rsa');
  eq(rsa.requestCode, 200);
  ok(rsa.body.indexOf('TLSv1.2') >= 0 && rsa.body.indexOf('Cipher is ECDHE-RSA-') >= 0, rsa.body.slice(0, 300));
  console.log('mtls rsa: ' + /Cipher is \S+/.exec(rsa.body)[0]);
  // Origin B gets no client certificate after a redirect.
  var moved = result(await call(M.getRequestWithCert, HTTPS + '/redirect?code=302&to=' + encodeURIComponent(HTTPS_B + '/echo'),
                                'GET', T, ''), 'moved');
  eq(JSON.parse(moved.body).clientCert, null);
  var unknown = result(await call(M.getRequestWithCert, HTTPS + '/echo', 'GET', new Array(41).join('0'), ''), 'unknown');
  eq(unknown, { requestCode: -1, body: 'Problem with the local SSL certificate' });
});

test('downloads: signed messages in DER and BASE64, plain files, and their failures', async function () {
  var w = E.work;
  var signed = HTTPS + '/file?name=signed.pem';
  eq(await call(M.downloadFile, signed, 'GET', [], w + '/signed.der', 'DER'), [null, 1]);
  eq(await call(M.downloadFile, signed, 'GET', [], w + '/signed.b64', 'BASE64'), [null, 1]);
  refused(await call(M.downloadFile, HTTPS + '/status/404', 'GET', [], w + '/x', 'DER'), 'File not loaded. Error code: 404');
  refused(await call(M.downloadFile, 'https://127.0.0.1:9/', 'GET', [], w + '/x', 'DER'), 'File not loaded. Error code: -1');
  failureAnswer(await call(M.downloadFile, HTTPS + '/status/200?hex=303132', 'GET', [], w + '/x', 'DER'), 0, 'not CMS');
  eq(await call(M.loadFile, HTTPS + '/file?name=ca.crt', 'GET', [], w + '/loaded.crt'), [null, 1]);
  refused(await call(M.loadFile, HTTPS + '/file?name=ca.crt', 'GET', [], w + '/no/such/folder/f'), 'FIle not saved');
  refused(await call(M.loadFile, HTTPS + '/status/404', 'GET', [], w + '/missing'), 'File not loaded. Error code: 404');
  // Past 64 MiB a reply held in memory is refused; a file download streams it (over plain http,
  // which keeps the transfer quick on a loaded machine).
  refused(await call(M.downloadFile, HTTPS + '/big?mib=80', 'GET', [], w + '/big.der', 'DER'), 'File not loaded. Error code: -1');
  eq((await call(M.requestOnCert, HTTPS + '/big?mib=65', 'GET', '', [], false))[1],
     { requestCode: -1, body: 'Reply larger than 64 MiB' });
  eq(await call(M.loadFile, HTTP + '/big?mib=80', 'GET', [], w + '/big.bin'), [null, 1]);
});

test('getServerCert: the server chain checked by the provider', async function () {
  var verdicts = [];
  for (var port of [E.HTTPS_INTER_PORT, E.HTTPS_EXPIRED_PORT, E.HTTPS_SELF_PORT]) {
    var a = await call(M.getServerCert, 'https://127.0.0.1:' + port + '/echo', 'GET');
    eq(a[0], null, JSON.stringify(a));
    verdicts.push(a[1]);
  }
  verdicts.push((await call(M.getServerCert, HTTP + '/echo', 'GET'))[1]);
  console.log('getServerCert ' + verdicts.join(' '));
  eq(verdicts, [0, 1, 1, 2]);
  refused(await call(M.getServerCert, HTTPS + '/status/404', 'GET'), 'Failed to get server certificate. Error code: 404');
});
