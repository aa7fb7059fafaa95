// A provider context and container handles filled from the kit's crypto for the carrier core's
// tests and tools, until the provider core fills them itself.
#pragma once

#include <cstdint>
#include <string>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"

namespace kcar::harness {

class Provider {
 public:
  explicit Provider(uint32_t protection_level = 1, uint32_t flags = 0);
  // A provider of that registered name and type (tools run as the provider they stand for).
  Provider(const char* name, uint32_t type);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  PROV_CONTEXT* prov() { return &prov_; }
  // A fresh call context of this provider (the caller keeps it for one call).
  RZ_CALL_CTX_* call();
  // A container handle with the acquire flags (owned by the provider).
  CONTAINER_HANDLE* handle(uint32_t acquire_flags);

 private:
  PROV_CONTEXT prov_{};
  RZ_CALL_CTX_ call_{};
  void* prsg_ = nullptr;
  CONTAINER_HANDLE handles_[16]{};
  int used_ = 0;
};

}  // namespace kcar::harness
