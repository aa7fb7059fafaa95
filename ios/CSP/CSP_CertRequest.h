// The request worker (csp_CertRequest): new key containers with a self-signed certificate or
// with a PKCS #10 request written to a file, and a throw-away key made and deleted at once.
// No state. Failures are the object model's and the provider's Exceptions, passed on as they
// stand; what was made before a failure stays.
#pragma once

#include <string>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"

// The script's extended-key-usage choices, in the order of its array.
struct extKeyUsageStructure {
  bool serverAuth = false;       // 1.3.6.1.5.5.7.3.1
  bool clientAuth = false;       // 1.3.6.1.5.5.7.3.2
  bool codeSigning = false;      // 1.3.6.1.5.5.7.3.3
  bool emailProtection = false;  // 1.3.6.1.5.5.7.3.4
};

// The object model's key algorithm name of the script's algorithm text: "gost2012-512" for
// "GOST R 34.10-2012 512-bit", "gost2012-256" for any other text.
std::string getAlg(const std::string& algorithm);

// The current time plus the given number of days, in 100-nanosecond units since 1601-01-01 UTC.
FILETIME getfiletime(int days);

class CSP_CertRequest {
 public:
  // Optional texts (identification kind, signing tool, policies, template) are left out when
  // their handle is empty; the template also when it is empty. Each answers true.
  bool createSelfSignedCertificateCSP(KorvaneHandle<std::string> algorithm, KorvaneHandle<std::string> containerName,
                                      long keyUsage, const extKeyUsageStructure& extKeyUsage, bool exportable,
                                      KorvaneHandle<std::string> subject, KorvaneHandle<std::string> serialNumber,
                                      bool keyAgreement, KorvaneHandle<std::string> identificationKind,
                                      KorvaneHandle<std::string> subjectSignTool,
                                      KorvaneHandle<std::string> certificatePolicies);
  bool createRequestCSP(KorvaneHandle<std::string> algorithm, KorvaneHandle<std::string> containerName, long keyUsage,
                        const extKeyUsageStructure& extKeyUsage, bool exportable, KorvaneHandle<std::string> subject,
                        KorvaneHandle<std::string> requestPath, KorvaneHandle<std::string> identificationKind,
                        KorvaneHandle<std::string> subjectSignTool, KorvaneHandle<std::string> certificatePolicies,
                        KorvaneHandle<std::string> certificateTemplate);
  // Makes the named container with a key-exchange key under a random PIN, then deletes it.
  bool generateLongTimeKeyAndRemove(KorvaneHandle<std::string> containerName);
};
