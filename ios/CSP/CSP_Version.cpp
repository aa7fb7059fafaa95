/*
 * Sends the provider queries through one wrapper, which returns a successful answer untouched.
 * When a query throws, the wrapper follows the inner Exceptions to the last one, takes the first
 * line of its description and raises that text again for the method that was called. The security
 * level method checks for its provider before it enters the wrapper.
 */
#include "ios/CSP/CSP_Version.h"

#include <functional>

#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Helper.h"
#include "utils/csp.h"

static const char* const kUnitPath = "ios/CSP/CSP_Version";
static const char* const kClassName = "CSP_Version";

namespace {

using Text = KorvaneHandle<std::string>;

// The message of the innermost cause: its first line without its function name.
std::string causeMessage(KorvaneHandle<Exception> e) {
  while (!e->inner().isEmpty()) e = e->inner();
  std::string line = e->description().substr(0, e->description().find('\n'));
  // Cuts off the cause's own function name: with the name "f", the line "f failed" becomes
  // "failed".
  const std::string prefix = e->functionName() + " ";
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

Text query(const char* function, const std::function<Text()>& ask) {
  try {
    return ask();
  } catch (KorvaneHandle<Exception>& e) {
    // An empty handle has no cause to walk through, so it is passed on as caught.
    if (e.isEmpty()) throw;
    BRIDGE_THROW(function, "%s", causeMessage(e).c_str());
  }
}

}  // namespace

Text CSP_Version::getRIRURVersion() { return query("-[CSP_Version getRIRURVersion]", Csp::getRIRURVersion); }

Text CSP_Version::getRIRURVersionPKZI() {
  return query("-[CSP_Version getRIRURVersionPKZI]", Csp::getRIRURVersionPKZI);
}

Text CSP_Version::getRIRURVersionSKZI() {
  return query("-[CSP_Version getRIRURVersionSKZI]", Csp::getRIRURVersionSKZI);
}

Text CSP_Version::getRIRURSecurityLvl() {
  static const char* const kFunction = "-[CSP_Version getRIRURSecurityLvl]";
  if (!isGost2001CSPAvailable()) BRIDGE_THROW(kFunction, "GOST 2001 provaider not available");
  return query(kFunction, Csp::getRIRURSecurityLvl);
}
