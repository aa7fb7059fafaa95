// Provider contexts behind HCRYPTPROV. Verify-only contexts without a container hash; the
// provider core (platform/azu/capi/prov) installs itself at start and then serves every acquire
// through this same CryptAcquireContextA, hanging its container side on the record.
#pragma once

#include <atomic>

#include "internal.h"

namespace azu::capi {

struct Provider {
  static constexpr uint32_t kMagic = 0x50524F56u;  // "PROV"
  uint32_t magic = kMagic;
  DWORD type = 0;
  DWORD flags = 0;
  std::atomic<int32_t> refs{1};  // the caller's reference plus one per open hash or key
  // The provider core's side of the handle and its end (run once, when the last reference goes).
  void* core = nullptr;
  void (*end_core)(Provider*) = nullptr;
};

// The provider of a handle, or null (last error E_INVALIDARG).
Provider* provider_of(HCRYPTPROV h);
void provider_ref(Provider* p);
void provider_unref(Provider* p);
// A new verify-only record of the type (null when memory runs out).
Provider* provider_new(DWORD type, DWORD flags);

// The acquire of the provider core: every form, with the same arguments and answers as
// CryptAcquireContextA. Installing answers the one it replaces.
using ProviderCoreAcquire = BOOL (*)(HCRYPTPROV* ph, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags);
ProviderCoreAcquire set_provider_core_acquire(ProviderCoreAcquire fn);

}  // namespace azu::capi
