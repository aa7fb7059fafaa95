/*
 * Creates the global workers, the NFC reader registration and the store lists in a single guarded
 * step.
 */
#include "ios/velmoragost_mobile/startup.h"

#include <mutex>

#include "ios/CSP/StoreLists.h"
#include "ios/CSP/Workers.h"
#include "ios/curl/CurlWrapper.h"
#include "ios/rutokenNFC/NFCReader.h"

namespace startup {

void staticInit() {
  static std::once_flag once;
  // A caller arriving while the first is still at work waits for it, so it returns with the
  // workers in place.
  std::call_once(once, [] {
    csp_Cert = new CSP_Cert();
    csp_Crl = new CSP_Crl();
    csp_Certs = new CSP_Certs();
    csp_Cipher = new CSP_Cipher();
    csp_Signer = new CSP_Signer();
    csp_CertRequest = new CSP_CertRequest();
    csp_Store = new CSP_Csp();
    curlWrapper = new CurlWrapper();
    registerNFCReader();
    StoreLists::create();
  });
}

}  // namespace startup
