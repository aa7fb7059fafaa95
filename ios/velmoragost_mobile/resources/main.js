// The bundled tour: lists the providers, makes a password-protected GOST container with a
// self-signed certificate, and shows what the provider then sees. Ends with "tour: done", or
// with the error text, "tour: failed" and status 1.
var M = AppHost.modules.Wrap_Main;
var R = AppHost.modules.Wrap_CertRequest;

// The answer of a callback method: its result, or a rejection with its error text.
function ask(fn) {
  var args = Array.prototype.slice.call(arguments, 1);
  return new Promise(function (resolve, reject) {
    args.push(function (answer) {
      if (answer.length === 2 && answer[0] !== null) reject(new Error(String(answer[0])));
      else resolve(answer[answer.length - 1]);
    });
    fn.apply(null, args);
  });
}

// A random serial number of 16 hexadecimal digits (the certificate keeps it positive).
function randomSerial() {
  var s = '';
  for (var i = 0; i < 16; i++) s += '0123456789ABCDEF'.charAt(Math.floor(Math.random() * 16));
  return s;
}

function yesNo(v) { return v === true || v === 1 ? 'yes' : 'no'; }

async function tour() {
  var id = Date.now().toString(36);
  var container = 'tour-' + id;
  var subject = 'Velmoragost tour ' + id;

  console.log('providers:');
  (await ask(M.getProviders)).forEach(function (p) { console.log('  ' + p.type + ' ' + p.name); });

  console.log('new container ' + container + ' with a self-signed certificate for "' + subject + '"');
  await ask(R.genSelfSignedCertWithoutRequest, 'GOST R 34.10-2012 256-bit', container, 0,
            [false, true, false, true], false, '2.5.4.3=' + subject, randomSerial(), false, null, null, null);

  var info = (await ask(M.getCertInfoFromContainer, container))[0];
  console.log('its certificate: ' + info.subjectName + ', serial ' + info.serialNumber + ', valid ' +
              info.notBefore + ' to ' + info.notAfter + ', key usage ' + info.keyUsage);

  console.log('containers of type 80:');
  (await ask(M.getContainers, 80, '')).forEach(function (c) {
    console.log('  ' + c.container + ' isHaveCert ' + c.isHaveCert);
  });

  var certificates = await ask(M.getCertificates);
  var count = await ask(M.getCountsOfCertsInCryptoStore);
  console.log('certificates (' + count + '):');
  certificates.forEach(function (c) {
    console.log('  ' + c.category + ' "' + c.subjectFriendlyName + '" serial ' + c.serialNumber + ' notAfter ' +
                c.notAfter + ' private key ' + yesNo(c.hasPrivateKey) + ' chain ' + c.chainBuilding);
  });
}

AppHost.registerRoot('velmoragost_mobile', function () {
  tour().then(function () {
    console.log('tour: done');
  }, function (e) {
    console.log(e && e.message ? e.message : String(e));
    console.log('tour: failed');
    AppHost.setExitStatus(1);
  });
});
