/*
 * Builds a CertificationRequest from the script's choices and has the object model make a key
 * container from it. Two routes share their first half: the key usage extension, then the chosen
 * extensions, then describeRequest. After that the self-signed route generates the key, signs a
 * certificate with it and installs that certificate, while the request route leaves key and file
 * to one write call. A third route describes a fixed dummy request whose key is removed again. No
 * step here catches an exception, so a failure ends the route where it stands.
 */
#include "ios/CSP/CSP_CertRequest.h"

#include <ctime>

#include "ios/CSP/CSP_Csp.h"
#include "pki/cert.h"
#include "pki/cert_request.h"
#include "pki/exts.h"
#include "utils/cert_context_ref.h"
#include "utils/csp.h"
#include "utils/tools.h"

namespace {

using Text = KorvaneHandle<std::string>;

// Encoded version numbers are one below the spoken ones: 2 is X.509 v3, the version that may carry
// extensions, and 0 is the version of a PKCS #10 request.
const long kSelfSignedVersion = 2;
const long kRequestVersion = 0;
const long kSelfSignedLifetime = 31536000;  // 365 days
const int kContainerCertificateProvType = 75;
const char kThrowAwaySubject[] = "2.5.4.3=testName";
const char kThrowAwayAlgorithm[] = "GOST R 34.10-2012 256-bit";

Text text(const std::string& s) { return Text(new std::string(s)); }

enum class KeyUsageChoice { Signing, Encryption, Both };

// Any value but 1 and 2, such as 0 or 3, falls to Both, so an unknown choice widens the usage
// instead of failing.
KeyUsageChoice keyUsageChoice(long keyUsage) {
  if (keyUsage == 2) return KeyUsageChoice::Signing;
  if (keyUsage == 1) return KeyUsageChoice::Encryption;
  return KeyUsageChoice::Both;
}

// The chosen identifiers joined by ",", starting with "," when the first flag is off and another
// is on; empty when none is chosen.
std::string extendedKeyUsageValue(const extKeyUsageStructure& usage) {
  // With serverAuth and emailProtection on, the result is "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.4".
  std::string value = usage.serverAuth ? "1.3.6.1.5.5.7.3.1" : "";
  if (usage.clientAuth) value += ",1.3.6.1.5.5.7.3.2";
  if (usage.codeSigning) value += ",1.3.6.1.5.5.7.3.3";
  if (usage.emailProtection) value += ",1.3.6.1.5.5.7.3.4";
  return value;
}

// "critical" and the usage names of the choice (2 signing, 1 encryption, any other both), for a
// self-signed certificate and for a request.
std::string selfSignedKeyUsageValue(long keyUsage, bool keyAgreement) {
  // Encryption (1) with keyAgreement gives
  // "critical,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign". The last name is added
  // for every choice, because the key signs a certificate: its own.
  std::string value = "critical";
  switch (keyUsageChoice(keyUsage)) {
    case KeyUsageChoice::Signing: value += ",digitalSignature,nonRepudiation"; break;
    case KeyUsageChoice::Encryption: value += ",keyEncipherment,dataEncipherment"; break;
    case KeyUsageChoice::Both: value += ",digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"; break;
  }
  if (keyAgreement) value += ",keyAgreement";
  return value + ",keyCertSign";
}

// Key agreement is no separate choice here: it comes with encryption and with Both, and a signing
// request goes without it. Both leaves the switch for the last return.
std::string requestKeyUsageValue(long keyUsage) {
  switch (keyUsageChoice(keyUsage)) {
    case KeyUsageChoice::Signing: return "critical,digitalSignature,nonRepudiation";
    case KeyUsageChoice::Encryption: return "critical,keyEncipherment,keyAgreement,dataEncipherment";
    case KeyUsageChoice::Both: break;
  }
  return "critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement,dataEncipherment";
}

void pushExtension(ExtensionCollection& list, const char* name, const std::string& value) {
  list.push(KorvaneHandle<Extension>(new Extension(KorvaneHandle<OID>(new OID(name)), text(value))));
}

// The extensions after the key usage, common to certificates and requests: the extended key
// usage when one is chosen, then each optional text the script passed (an empty one included).
void pushChosenExtensions(ExtensionCollection& list, const extKeyUsageStructure& extKeyUsage,
                          const Text& identificationKind, const Text& subjectSignTool,
                          const Text& certificatePolicies) {
  const std::string usages = extendedKeyUsageValue(extKeyUsage);
  if (!usages.empty()) pushExtension(list, "extendedKeyUsage", usages);
  if (!identificationKind.isEmpty()) pushExtension(list, "identificationKind", *identificationKind);
  if (!subjectSignTool.isEmpty()) pushExtension(list, "subjectSignTool", *subjectSignTool);
  if (!certificatePolicies.isEmpty()) pushExtension(list, "certificatePolicies", *certificatePolicies);
}

// The request as both operations fill it, up to the key generation.
void describeRequest(CertificationRequest& request, KorvaneHandle<ExtensionCollection> extensions, const Text& subject,
                     long version, const Text& containerName, bool exportable, const Text& algorithm) {
  // Only fills in fields. The container name, exportable flag and algorithm must be in place
  // before the caller starts the key generation. The algorithm handle is dereferenced untested, so
  // it must hold a text.
  request.setExtensions(extensions);
  request.setSubject(subject);
  request.setVersion(version);
  request.setContainerName(containerName);
  request.setExportableFlag(exportable);
  request.setPubKeyAlgorithm(text(getAlg(*algorithm)));
}

}  // namespace

// The comparison is exact, case and spaces included: a 512-bit name spelled any other way silently
// selects the 256-bit key.
std::string getAlg(const std::string& algorithm) {
  return algorithm == "GOST R 34.10-2012 512-bit" ? "gost2012-512" : "gost2012-256";
}

// The cast comes before the multiplication because the product can outgrow a 32-bit int: 24856
// days are 2147558400 seconds, above 2147483647. A negative count gives a time in the past.
FILETIME getfiletime(int days) {
  FILETIME t{};
  Tools::TimetToFileTime(std::time(nullptr) + static_cast<time_t>(days) * 86400, &t);
  return t;
}

bool CSP_CertRequest::createSelfSignedCertificateCSP(Text algorithm, Text containerName, long keyUsage,
                                                     const extKeyUsageStructure& extKeyUsage, bool exportable,
                                                     Text subject, Text serialNumber, bool keyAgreement,
                                                     Text identificationKind, Text subjectSignTool,
                                                     Text certificatePolicies) {
  KorvaneHandle<CertificationRequest> request(new CertificationRequest());
  KorvaneHandle<ExtensionCollection> extensions(new ExtensionCollection());
  pushExtension(*extensions, "keyUsage", selfSignedKeyUsageValue(keyUsage, keyAgreement));
  pushChosenExtensions(*extensions, extKeyUsage, identificationKind, subjectSignTool, certificatePolicies);
  describeRequest(*request, extensions, subject, kSelfSignedVersion, containerName, exportable, algorithm);
  request->generateRequest();  // the new container and its key pair

  // The certificate points into the request's extensions: the request outlives it here.
  KorvaneHandle<Certificate> certificate(new Certificate(request));
  // Serial number and validity are part of what the signature covers, so both must be set before
  // sign().
  certificate->setSerialNumber(serialNumber);
  certificate->setNotAfter(kSelfSignedLifetime);
  certificate->sign();  // with the new container's key
  // Locals are destroyed in reverse order, so this reference goes before the certificate, and the
  // certificate handle before the request handle.
  const CertContextRef signedReference(*certificate);

  // Needs the signed certificate and the container generateRequest made. The next line then
  // installs from that same container, so the two cannot change places.
  Csp::installCertificateToContainer(certificate, containerName, kContainerCertificateProvType, text(""));
  const CertContextRef installedReference(*CSP_Csp().installCertificateFromContainer(containerName));
  return true;
}

bool CSP_CertRequest::createRequestCSP(Text algorithm, Text containerName, long keyUsage,
                                       const extKeyUsageStructure& extKeyUsage, bool exportable, Text subject,
                                       Text requestPath, Text identificationKind, Text subjectSignTool,
                                       Text certificatePolicies, Text certificateTemplate) {
  // A plain local is enough here, since no Certificate is built that has to share the request, as
  // in the self-signed route.
  CertificationRequest request;
  KorvaneHandle<ExtensionCollection> extensions(new ExtensionCollection());
  pushExtension(*extensions, "keyUsage", requestKeyUsageValue(keyUsage));
  pushChosenExtensions(*extensions, extKeyUsage, identificationKind, subjectSignTool, certificatePolicies);
  // The handle is tested before the text it holds, so a template that was not passed is never
  // dereferenced.
  if (!certificateTemplate.isEmpty() && !certificateTemplate->empty())
    pushExtension(*extensions, "certificateTemplate", *certificateTemplate);
  describeRequest(request, extensions, subject, kRequestVersion, containerName, exportable, algorithm);
  // The encoding is fixed to BASE64, whatever the script asks for. Everything must be described by
  // now, as this one call also creates the key.
  request.write(requestPath, DataFormat::BASE64);  // makes the container, the key pair and the request
  return true;
}

bool CSP_CertRequest::generateLongTimeKeyAndRemove(Text containerName) {
  CertificationRequest request;
  request.setExtensions(KorvaneHandle<ExtensionCollection>(new ExtensionCollection()));
  request.setSubject(text(kThrowAwaySubject));
  request.setVersion(kRequestVersion);
  request.setContainerName(containerName);
  // This name is not the 512-bit text, so getAlg answers "gost2012-256".
  request.setPubKeyAlgorithm(text(getAlg(kThrowAwayAlgorithm)));
  request.generateLongTimeKeyAndRemove();
  return true;
}
