// Failures of the bridge workers and helpers: logged at ERROR under the function name the error
// texts carry ("-[CSP_Csp unloadCertsFromStore]", "findCertInCSPStore"), then thrown as a
// KorvaneHandle<Exception> of the unit's kUnitPath.
#pragma once

#include "common/excep.h"

#define BRIDGE_THROW_IN(function, inner, ...)                                                  \
  do {                                                                                         \
    Logger::GetLogger()->error((function), __VA_ARGS__);                                       \
    throw KorvaneHandle<Exception>(                                                            \
        new Exception(kUnitPath, __LINE__, 0, kClassName, (function), (inner), __VA_ARGS__));  \
  } while (0)

// A failure detected here, and a layer over a caught one.
#define BRIDGE_THROW(function, ...) BRIDGE_THROW_IN(function, KorvaneHandle<Exception>(), __VA_ARGS__)
#define BRIDGE_WRAP(function, inner, ...) BRIDGE_THROW_IN(function, inner, __VA_ARGS__)
