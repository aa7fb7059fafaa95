// Credentials and caller headers through a cross-origin redirect with the whole trace on: its
// runner looks for the marked values in the output and the trace file, where none may show.
var M = AppHost.modules.Wrap_Main;
var E = TEST_ENV;
var HTTPS = 'https://127.0.0.1:' + E.HTTPS_PORT;
var HTTPS_B = 'https://127.0.0.1:' + E.HTTPS_B_PORT;
var AWAY = encodeURIComponent(HTTPS_B + '/echo?k=SECRET-query');
var MARK = 'SECRET-';

test('credentials, headers and uploads leave no trace', async function () {
  var basic = await call(M.getRequest, HTTPS + '/redirect?code=307&to=' + AWAY + '&q=SECRET-q', 'POST', MARK + 'login',
                         MARK + 'password', '{"v": "' + MARK + 'body"}');
  ok(basic[0] === null && basic[1].requestCode === 200, 'Basic through the redirect');
  var headers = await call(M.requestOnCert, HTTPS + '/redirect?code=308&to=' + AWAY, 'PUT', 'U0VDUkVULXVwbG9hZA==',
                           ['X-Token: ' + MARK + 'token', 'Cookie: c=' + MARK + 'cookie'], true);
  ok(headers[0] === null && headers[1].requestCode === 200, 'headers through the redirect');
  var refused = await call(M.getRequest, HTTPS + '/redirect?code=302&to=' + encodeURIComponent('http://127.0.0.1:' + E.HTTP_PORT + '/?' + MARK),
                           'GET', MARK + 'login', MARK + 'password', '');
  ok(refused[0] === null && refused[1].requestCode === -1, 'a refused downgrade');
});
