// The bundled tour: lists the providers, makes a password-protected GOST container with a
// self-signed certificate, and shows what the provider then sees. Opened with the tour URL of
// scripts/tour (velmoragost://tour?dir=...&pki=...&tsa=...&ocsp=...), it then walks the
// certificate and message road with the test PKI: a PFX import, the test CA and its CRL, signing
// (CMS, CAdES-T, CAdES-X Long Type 1), verification and reports, co-signing, the content written
// back, encryption for two recipients, a PFX export, the CRL deleted and the provider's version.
// Ends with "tour: done", or with the error text, "tour: failed" and status 1.
var M = AppHost.modules.Wrap_Main;
var R = AppHost.modules.Wrap_CertRequest;
var Cert = AppHost.modules.Wrap_Cert;
var Crl = AppHost.modules.Wrap_Crl;
var Pkcs12 = AppHost.modules.Wrap_Pkcs12;
var Signer = AppHost.modules.Wrap_Signer;
var Cipher = AppHost.modules.Wrap_Cipher;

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

// The parameters of the tour URL, or null when the tour was not opened with one.
async function tourParameters() {
  var url = await AppHost.initialURL();
  if (!url || url.indexOf('velmoragost://tour?') !== 0) return null;
  var p = {};
  url.substring(url.indexOf('?') + 1).split('&').forEach(function (pair) {
    var at = pair.indexOf('=');
    if (at > 0) p[decodeURIComponent(pair.substring(0, at))] = decodeURIComponent(pair.substring(at + 1));
  });
  return p.dir && p.pki ? p : null;
}

async function tour() {
  var id = Date.now().toString(36);
  var container = 'tour-' + id;
  var subject = 'Velmoragost tour ' + id;

  console.log('providers:');
  (await ask(M.getProviders)).forEach(function (p) { console.log('  ' + p.type + ' ' + p.name); });

  console.log('new container ' + container + ' with a self-signed certificate for "' + subject + '"');
  // digitalSignature, keyEncipherment and keyAgreement: it signs, co-signs and decrypts below.
  await ask(R.genSelfSignedCertWithoutRequest, 'GOST R 34.10-2012 256-bit', container, 0,
            [false, true, false, true], false, '2.5.4.3=' + subject, randomSerial(), true, null, null, null);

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

  var p = await tourParameters();
  if (!p) {
    console.log('tour: opened without the tour URL, the certificate road is skipped');
    return;
  }
  await road(p, subject);
}

function listCertificates(certificates) {
  console.log('certificates (' + certificates.length + '):');
  certificates.forEach(function (c) { console.log('  ' + c.category + ' "' + c.subjectFriendlyName + '"'); });
}

function summary(name, report) {
  return '  ' + name + ': ' + report.map(function (s) {
    return s.certificate.subjectFriendlyName + ' (' + s.type + ', stamps ' +
      JSON.stringify(s.timestamp.map(function (t) { return t.type; })) + ', certificate ' +
      (s.signStatus.statusCert ? 'valid' : 'not valid') + ('ocsp' in s ? ', OCSP response' : '') + ')';
  }).join('; ');
}

// The certificate and message road over the test PKI (p.pki) in the tour folder (p.dir).
async function road(p, subject) {
  var dir = p.dir + '/', pki = p.pki + '/';
  var sample = dir + 'sample.txt';

  await ask(Pkcs12.importPFX, pki + 'user256.pfx', 'test');
  console.log('tour: imported user256.pfx');

  await ask(Cert.saveCertToStore, pki + 'ca.crt', 'BASE64', 'CA');
  await ask(Crl.saveCrlToStore, pki + 'crl/ca.crl', 'DER', 'CA');
  console.log('tour: test CA trusted, CRL added');

  var certificates = await ask(M.getCertificates);
  listCertificates(certificates);
  var mine = function (name) {
    var c = certificates.filter(function (e) { return e.category === 'MY' && e.subjectFriendlyName === name; })[0];
    if (!c) throw new Error('no "' + name + '" in MY');
    return c;
  };
  var user = mine('user256'), own = mine(subject);
  var crls = await ask(Crl.getCrls);
  console.log('CRLs (' + crls.length + '):');
  crls.forEach(function (c) { console.log('  ' + c.category + ' ' + c.issuerName + ' number ' + c.number + ' valid ' + c.status); });

  await ask(Cert.exportCert, own.serialNumber, dir + 'tour.crt', 'BASE64', 'MY');

  var params = function (who, extra) {
    var o = { serialNumber: who.serialNumber, category: 'MY', encoding: 'DER', signEncoding: 'DER',
              addressOfTsp: p.tsa || '', addressOfOcsp: p.ocsp || '' };
    Object.keys(extra).forEach(function (k) { o[k] = extra[k]; });
    return o;
  };
  var signatures = [['sample.txt.cms', null, 'BASE64', { signStandart: 'CMS', signEncoding: 'BASE64' }]];
  if (p.skip) {
    console.log('tour: CAdES steps skipped: ' + p.skip);
  } else {
    signatures.push(['sample.txt.t.sig', sample, 'DER', { signStandart: 'CAdES-T', isDetached: true }]);
    signatures.push(['sample.txt.xl1.sig', null, 'DER', { signStandart: 'CAdES-X Long Type 1' }]);
  }
  for (var i = 0; i < signatures.length; i++)
    await ask(Signer.sign, sample, dir + signatures[i][0], params(user, signatures[i][3]));
  console.log('tour: signed ' + signatures.map(function (s) { return s[3].signStandart; }).join(', '));

  var verified = [];
  for (i = 0; i < signatures.length; i++) {
    verified.push(await ask(Signer.verify, signatures[i][1], dir + signatures[i][0], signatures[i][2]));
    console.log(summary(signatures[i][0], await ask(Signer.getSignInfo, signatures[i][1], dir + signatures[i][0],
                                                       signatures[i][2])));
  }
  console.log('tour: verified ' + verified.join(' '));

  var cosigned = dir + 'sample.txt.cosigned.cms';
  await ask(M.copyFile, dir + 'sample.txt.cms', cosigned);
  await ask(Signer.coSign, sample, cosigned, params(own, { encoding: 'BASE64', signEncoding: 'BASE64' }));
  var signers = (await ask(Signer.getSignInfo, null, cosigned, 'BASE64')).length;
  console.log('tour: co-signed, ' + signers + ' signers, verified ' + (await ask(Signer.verify, null, cosigned, 'BASE64')));

  await ask(Signer.unSign, dir + 'sample.txt.cms', 'BASE64', dir + 'sample.txt.unsigned');
  console.log('tour: content written back');

  var recipients = [user.x509, own.x509];
  await ask(Cipher.encrypt, recipients, sample, dir + 'sample.txt.enc', 'DER', 'ГОСТ Р 34.12-2015 Куз.', false);
  var decryptors = await ask(Cipher.getDecryptCerts, dir + 'sample.txt.enc', 'DER');
  console.log('  recipients with a key here: ' + decryptors.length);
  await ask(Cipher.decrypt, dir + 'sample.txt.enc', 'DER', dir + 'sample.txt.dec', '');
  console.log('tour: encrypted for ' + recipients.length + ' recipients, decrypted');

  await ask(Pkcs12.exportPFX, user.serialNumber, 'MY', true, p.password || '', dir + 'user256-export.pfx');
  console.log('tour: exported user256 with its key');

  var added = (await ask(Crl.getCrls)).filter(function (c) { return c.category === 'CA'; })[0];
  await ask(Crl.deleteCrlFromStore, added.hash, 'CA');
  console.log('  CRLs left: ' + (await ask(Crl.getCrls)).length);
  console.log('tour: CRL deleted');

  console.log('  provider ' + (await ask(M.getCSPVersion)));
  console.log('tour: version ' + (await ask(M.getCSPCoreVersion)));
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
