/*
 * Moves certificates and their keys between the provider and PFX files. Export looks the
 * certificate up, has it packed and writes the result; import reads the file and hands it to
 * importPkcs12, which alone turns a provider refusal into a text for the user.
 */
#include "ios/CSP/CSP_Certs.h"

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Helper.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/CSP/CSP_Certs";
static const char* const kClassName = "CSP_Certs";

namespace {

constexpr DWORD kCancelledByUser = 0x8010006E;
const char* const kImportFunction = "-[CSP_Certs importPFX::]";

// Recognises a refusal by the wording of the exception, so that text must stay in step with the
// code that throws it; otherwise the raw exception reaches the caller.
bool providerRefused(const KorvaneHandle<Exception>& e) {
  return !e.isEmpty() && e->description().find("PFXImportCertStore failed. Code") != std::string::npos;
}

}  // namespace

int CSP_Certs::exportPFX(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category,
                         bool exportKey, KorvaneHandle<std::string> password, KorvaneHandle<std::string> fileName) {
  KorvaneHandle<Certificate> certificate = findCertInCSPStore_returnCert(serialNumber, category);
  KorvaneHandle<PKCS12> pfx = Csp::certToPkcs12(certificate, exportKey, password);
  pfx->write(fileName);
  return 1;
}

int CSP_Certs::importPFX(KorvaneHandle<std::string> fileName, KorvaneHandle<std::string> password) {
  KorvaneHandle<PKCS12> pfx(new PKCS12());
  pfx->read(fileName);
  importPkcs12(pfx, password);
  return 1;
}

void CSP_Certs::importPkcs12(KorvaneHandle<PKCS12> pfx, KorvaneHandle<std::string> password) {
  // A code an earlier call left on this thread must not be read as this import's.
  CSP_SetLastError(0);
  try {
    Csp::importPkcs12(pfx, password);
  } catch (KorvaneHandle<Exception>& e) {
    if (!providerRefused(e)) throw;
    // Read first thing, before another provider call can overwrite the code.
    const char* message = CSP_GetLastError() == kCancelledByUser ? "Action canceled by user!" : "Incorrect password!";
    BRIDGE_THROW(kImportFunction, "%s", message);
  }
}
