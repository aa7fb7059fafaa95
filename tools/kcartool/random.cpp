// kcartool random: bytes gathered by the touch random source, in hex.
#include <cstdio>
#include <vector>

#include "azu/crypto/hash.h"
#include "kcar/bio.h"
#include "tool.h"

namespace kcartool {

namespace {

uint32_t call(const TSupSysFunctionTable_* t, uint64_t code, void* ctx, void* info) {
  for (uint64_t i = 0; i < t->count; ++i)
    if (t->entries[i].code == code) return t->entries[i].handler(ctx, info);
  return SUPSYS_ERR_NOT_SUPPORTED;
}

}  // namespace

int cmd_random(uint64_t length) {
  const TSupSysFunctionTable_* t = bio_gui_rndm_get_table();
  TSupSysInfoRegister reg{};
  if (uint32_t r = call(t, SUPSYS_FUN_REGISTER, nullptr, &reg)) return failed(r);
  std::vector<uint8_t> bytes(length);
  TRndmInfoRandom info{length, bytes.data()};
  const uint32_t r = call(t, RNDM_FUN_RANDOM, reg.module_ctx, &info);
  call(t, SUPSYS_FUN_UNREGISTER, reg.module_ctx, nullptr);
  if (r == 0) {
    for (uint8_t b : bytes) std::printf("%02x", b);
    std::printf("\n");
  }
  azu::crypto::wipe(bytes.data(), bytes.size());
  return r == 0 ? 0 : failed(r);
}

}  // namespace kcartool
