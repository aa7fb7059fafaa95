#include "harness.h"

#include "azu/crypto/random.h"
#include "kcar/manager.h"

namespace kcar::harness {

namespace {
uint32_t generate(RZ_CALL_CTX_*, void* gen, unsigned char* buf, uint32_t len, uint32_t, void*, void*, void*) {
  return azu::crypto::prsg_generate(gen, buf, len);
}
}  // namespace

Provider::Provider(uint32_t protection_level, uint32_t flags) {
  RZC_RWLOCK_INIT(nullptr, &prov_.reader_lock, 0);
  prov_.protection_level = protection_level;
  prov_.flags = flags;
  prov_.info = PROV_INFO{"Harness Provider", 80};
  auto* g = azu::crypto::CreatePRSGenerator();
  if (g != nullptr) {
    unsigned char seed[32];
    azu::crypto::system_random(seed, sizeof(seed));
    azu::crypto::DSRFInitRSG(g, seed, sizeof(seed));
  }
  prsg_ = g;
  prov_.random = PROV_RANDOM_GENERATOR{generate, prsg_};
  rInitCallCtx(&call_, &prov_, nullptr, 0);
  call_.rng = prsg_;
}

Provider::~Provider() {
  kcar_done(&call_, prov_.manager);
  prov_.manager = nullptr;
  rDoneCallCtx(&call_);
  RZC_RWLOCK_DESTROY(nullptr, &prov_.reader_lock);
  azu::crypto::DestroyPRSGenerator(static_cast<azu::crypto::PRSG*>(prsg_));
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
