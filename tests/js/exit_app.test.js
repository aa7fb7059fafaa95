// exitApp ends the process at once with status 0: a pending timer, a call another module's queue
// is still blocked in (a held carrier window) and a call queued behind it never answer.
var M = AppHost.modules;

test('exitApp ends the process', async function () {
  setTimeout(function () { console.log('callback: the timer fired'); }, 1000);
  M.Wrap_Pkcs12.importPFX(TEST_ENV.pki + '/user256.pfx', 'test', function (a) { console.log('callback: ' + JSON.stringify(a)); });
  M.Wrap_Pkcs12.importPFX(TEST_ENV.pki + '/user256.pfx', 'test', function (a) { console.log('callback: ' + JSON.stringify(a)); });
  await sleep(300);  // the import is in its window by now
  console.log('exitApp called at ' + Date.now());
  M.Wrap_Main.exitApp();
  await sleep(5000);
  console.log('callback: still running after exitApp');
});
