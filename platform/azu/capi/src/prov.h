// Provider contexts behind HCRYPTPROV. Verify-only contexts hash; the provider core adds key
// containers to this same record and this same CryptAcquireContextA.
#pragma once

#include <atomic>

#include "internal.h"

namespace azu::capi {

struct Provider {
  static constexpr uint32_t kMagic = 0x50524F56u;  // "PROV"
  uint32_t magic = kMagic;
  DWORD type = 0;
  DWORD flags = 0;
  std::atomic<int32_t> refs{1};  // the caller's reference plus one per open hash
};

// The provider of a handle, or null (last error E_INVALIDARG).
Provider* provider_of(HCRYPTPROV h);
void provider_ref(Provider* p);
void provider_unref(Provider* p);

}  // namespace azu::capi
