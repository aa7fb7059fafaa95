// The random-source list of the configuration, asked for one gathering.
#include "kcar/random_source.h"

#include "azu/status.h"
#include "azu/support/trace.h"
#include "carriers/supsys.h"

namespace {

// Non-zero when the source gathers from the user (kind bit 0 clear).
bool gathers_from_user(TSupSysContext_* source) {
  TRndmInfoType kind{};
  return supsys_call(source, RNDM_FUN_TYPE, &kind) == 0 && (kind.type & 1u) == 0;
}

uint32_t ask_first_source(TSupSysList_* list, uint8_t* buffer, uint64_t length) {
  TSupSysFind_* search = nullptr;
  if (uint32_t r = supsys_find_open(list, &search)) return r;
  uint32_t answer = AZU_NTE_FAIL;
  bool found = false;
  TSupSysContext_* source = nullptr;
  while (!found && supsys_find_next(search, &source) == 0) {
    if (gathers_from_user(source)) {
      found = true;
      TRndmInfoRandom request{length, buffer};
      answer = supsys_call(source, RNDM_FUN_RANDOM, &request);
    }
    supsys_context_free(source);
    source = nullptr;
  }
  supsys_find_close(search);
  if (!found) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "no random source gathering from the user is registered");
  return answer;
}

}  // namespace

uint32_t kcar_random_from_source(uint8_t* buffer, uint64_t length) {
  TSupSysList_* list = nullptr;
  if (uint32_t r = rndm_register_start(&list)) return r;
  uint32_t answer = supsys_register_all(list);
  if (answer == 0) answer = ask_first_source(list, buffer, length);
  supsys_unregister_all(list, 1);
  return answer;
}
