// The one way the carrier's operations answer failures: a library error through the status
// mapping, anything else as 87. A library error leaves the card's selection unknown.
#pragma once

#include "libapdu/etoken/context.h"
#include "libapdu/exception.h"

namespace etoken {

template <class F>
uint32_t TETokenContext::guarded(F&& f) {
  try {
    return f();
  } catch (const libapdu::CAException& e) {
    selectionKnown = false;  // a failed command may have left anything selected
    return ETOKERR_TO_SUPERR(e.code);
  } catch (...) {
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

}  // namespace etoken
