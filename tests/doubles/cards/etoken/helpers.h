// Small pieces the personalities share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cards/card.h"

namespace vcard::etoken {

// n random bytes from OpenSSL.
Bytes random_bytes(std::size_t n);
// A peer's inner command as one APDU: the header, the data and Le = ne when ne is not 0.
Bytes inner_command(const Bytes& header, const Bytes& data, uint32_t ne);
// An answer cut to at most n data bytes, its status word kept (what one protected answer holds).
Bytes at_most(Bytes answer, std::size_t n);

}  // namespace vcard::etoken
