#include "harness.h"

#include "kcar/manager.h"
#include "kcar/prov_context.h"

namespace kcar::harness {

Provider::Provider(uint32_t protection_level, uint32_t flags) {
  prsg_ = kcar_prov_context_init(&prov_, "Harness Provider", 80, protection_level, flags,
                                 kcar_provider_functions());
  rInitCallCtx(&call_, &prov_, nullptr, 0);
  call_.rng = prsg_;
}

Provider::Provider(const char* name, uint32_t type) {
  prsg_ = kcar_prov_context_init(&prov_, name, type, 1, 0, kcar_provider_functions());
  rInitCallCtx(&call_, &prov_, nullptr, 0);
  call_.rng = prsg_;
}

Provider::~Provider() {
  kcar_prov_context_done(&call_, &prov_, static_cast<azu::crypto::PRSG*>(prsg_));
  rDoneCallCtx(&call_);
}

RZ_CALL_CTX_* Provider::call() {
  call_.last_error = 0;
  call_.last_error_set = 0;
  return &call_;
}

CONTAINER_HANDLE* Provider::handle(uint32_t acquire_flags) {
  CONTAINER_HANDLE* h = &handles_[used_++ % 16];
  *h = CONTAINER_HANDLE{};
  h->acquire_flags = acquire_flags;
  h->prov = &prov_;
  h->random = prov_.random;
  return h;
}

}  // namespace kcar::harness
