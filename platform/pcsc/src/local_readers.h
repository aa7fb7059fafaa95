// The composite backend that puts the local readers beside the backend in use.
#pragma once

#include "pcsc/rtpcsc.h"

namespace rtpcsc::detail {
// inner itself while no local reader provider is registered, else the composite over inner.
Backend& with_local_readers(Backend& inner);
// Drops the local connections and contexts (with the framework's handles).
void forget_local_connections();
}  // namespace rtpcsc::detail
