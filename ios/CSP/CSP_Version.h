// The provider's version queries (no state, no instance): version, PKZI and SKZI build numbers
// and the security class name, each from the object model's query, its failure raised again
// under this unit's own function name ("-[CSP_Version getRIRURVersion]") with the cause's message.
#pragma once

#include <string>

#include "common/smartbuffer.h"

class CSP_Version {
 public:
  static KorvaneHandle<std::string> getRIRURVersion();
  static KorvaneHandle<std::string> getRIRURVersionPKZI();
  static KorvaneHandle<std::string> getRIRURVersionSKZI();
  // "GOST 2001 provaider not available" before any query when that provider cannot be had.
  static KorvaneHandle<std::string> getRIRURSecurityLvl();
};
