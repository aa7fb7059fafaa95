#include "ios/velmoragost_mobile/startup.h"

#include <mutex>

#include "ios/CSP/StoreLists.h"
#include "ios/CSP/Workers.h"
#include "ios/rutokenNFC/NFCReader.h"

namespace startup {

void staticInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    csp_CertRequest = new CSP_CertRequest();
    csp_Store = new CSP_Csp();
    registerNFCReader();
    StoreLists::create();
  });
}

}  // namespace startup
