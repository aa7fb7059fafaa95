// Csp: whether the GOST providers can be opened, and the provider's version, build numbers and
// security class. Each query works on a provider handle of its own call.
#include <cstring>
#include <string>
#include <vector>

#include "common/excep.h"
#include "common/log.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/include/wrapper/src/utils/csp";

namespace {

const char kClass[] = "Csp";

// A verify-only context of the type, released when the query ends.
class VerifyContext {
 public:
  explicit VerifyContext(DWORD type) {
    if (!CryptAcquireContextA(&prov_, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) {
      prov_ = 0;
      KORVANE_THROW(kClass, "CryptAcquireContext. Error: 0x%08x", CSP_GetLastError());
    }
  }
  ~VerifyContext() {
    if (prov_ != 0) CryptReleaseContext(prov_, 0);
  }
  VerifyContext(const VerifyContext&) = delete;
  VerifyContext& operator=(const VerifyContext&) = delete;
  HCRYPTPROV get() const { return prov_; }
  void release() {
    HCRYPTPROV p = prov_;
    prov_ = 0;
    if (!CryptReleaseContext(p, 0)) KORVANE_THROW(kClass, "CryptReleaseContext. Error: 0x%08x", CSP_GetLastError());
  }

 private:
  HCRYPTPROV prov_ = 0;
};

bool available(DWORD type) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) return false;
  if (!CryptReleaseContext(prov, 0)) KORVANE_THROW(kClass, "CryptReleaseContext. Error: 0x%08x", CSP_GetLastError());
  return true;
}

DWORD dwordParam(HCRYPTPROV prov, DWORD param) {
  DWORD value = 0, n = sizeof value;
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&value), &n, 0))
    KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", CSP_GetLastError());
  return value;
}

// One of the two build numbers of parameter 138.
KorvaneHandle<std::string> buildNumber(size_t which) {
  VerifyContext prov(PROV_GOST_2001_DH);
  DWORD n = 0;
  if (!CryptGetProvParam(prov.get(), PP_BUILD_NUMBERS, nullptr, &n, 0))
    KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", CSP_GetLastError());
  std::vector<uint32_t> numbers((n + 3) / 4 + 2, 0);
  if (!CryptGetProvParam(prov.get(), PP_BUILD_NUMBERS, reinterpret_cast<BYTE*>(numbers.data()), &n, 0))
    KORVANE_THROW(kClass, "CryptGetProvParam. Error: 0x%08x", CSP_GetLastError());
  KorvaneHandle<std::string> text(new std::string(std::to_string(numbers[which])));
  prov.release();
  return text;
}

}  // namespace

bool Csp::isGost2001CSPAvailable() {
  LOGGER_FN();
  try {
    return available(PROV_GOST_2001_DH);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error check GOST 2001 provaider");
  }
}

bool Csp::isGost2012_256CSPAvailable() {
  LOGGER_FN();
  try {
    return available(PROV_GOST_2012_256);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error check GOST 2001 provaider");
  }
}

bool Csp::isGost2012_512CSPAvailable() {
  LOGGER_FN();
  try {
    return available(PROV_GOST_2012_512);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error check GOST 2001 provaider");
  }
}

KorvaneHandle<std::string> Csp::getRIRURVersion() {
  LOGGER_FN();
  try {
    VerifyContext prov(PROV_GOST_2001_DH);
    const DWORD v = dwordParam(prov.get(), PP_VERSION);
    KorvaneHandle<std::string> text(new std::string(std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF)));
    prov.release();
    return text;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get rirur version");
  }
}

KorvaneHandle<std::string> Csp::getRIRURVersionPKZI() {
  LOGGER_FN();
  try {
    return buildNumber(0);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get rirur version");
  }
}

KorvaneHandle<std::string> Csp::getRIRURVersionSKZI() {
  LOGGER_FN();
  try {
    return buildNumber(1);
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get rirur version");
  }
}

KorvaneHandle<std::string> Csp::getRIRURSecurityLvl() {
  LOGGER_FN();
  static const char* const kClasses[] = {"KC1", "KC2", "KC3", "KB1", "KB2", "KA1"};
  try {
    if (!isGost2001CSPAvailable()) KORVANE_THROW(kClass, "GOST 2001 provaider not available");
    VerifyContext prov(PROV_GOST_2001_DH);
    const DWORD level = dwordParam(prov.get(), PP_SECURITY_LEVEL);
    if (level < 1 || level > 6) KORVANE_THROW(kClass, "Unsupported security level");
    KorvaneHandle<std::string> text(new std::string(kClasses[level - 1]));
    prov.release();
    return text;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error get rirur version");
  }
}
