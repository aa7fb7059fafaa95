/*
 * Builds the library's exception from a status code and throws it on request.
 */
#include "libapdu/exception.h"

#include <cstdio>

namespace libapdu {

CAException::CAException(uint32_t c) : code(c) {
  std::snprintf(text_, sizeof text_, "token library status 0x%08X", unsigned(c));
}

void ExternalRaise(uint16_t code) { throw CAException(code); }

}  // namespace libapdu
