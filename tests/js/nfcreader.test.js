// The token-reader module on the real host, in a PC/SC rig (nfcreader.rig): "Virtual PCD 00 00"
// is an nfc reader with a 3 s session, its card starts removed, and the NFC hook's plan is a tap,
// then nothing. The seed paired one virtual reader with rdrtool.
var N = AppHost.modules.NFCReader;
var PAIRED = { name: 'Phone of the seed', sha1Cert: '0123456789abcdef0123456789abcdef01234567' };

test('the device is no tablet', async function () {
  eq(await N.isIpad(), false);
});

test('the paired list holds the seeded reader until it is unpaired', async function () {
  eq(await N.getPairedVCRList(), [PAIRED]);
  eq(await N.getUnpairVCR(PAIRED.sha1Cert), true);
  eq(await N.getUnpairVCR('AB'), false);
  eq(await N.getPairedVCRList(), []);
});

test('pairing QR texts are fresh', async function () {
  var a = await N.generateQR(), b = await N.generateQR();
  ok(/^VCRPAIR1:[0-9A-F]{32}$/.test(a), a);
  ok(/^VCRPAIR1:[0-9A-F]{32}$/.test(b), b);
  ok(a !== b, 'two texts differ');
});

test('a tapped card starts NFC reading, and it stops', async function () {
  // The reader list reaches the module shortly after its first call.
  await sleep(300);
  eq(await N.startNfc('Приложите карту', 'Идёт чтение'), true);
  eq(await N.stopNfc('Готово'), true);
});

test('a session without a card times out', async function () {
  // The stop's hook removes the card on its own: give pcscd time to see it gone.
  await sleep(1500);
  var e = await rejects(N.startNfc('Приложите карту', 'Идёт чтение'));
  eq(e.code, 'E_StartNFC');
  eq(e.message, 'Истекло время ожидания');
  eq(e.nativeCode, 200);
  eq(e.domain, '');
});
