#include "azu/crypto/engine.h"

#include <mutex>

#include <openssl/engine.h>
#include <openssl/err.h>

#include "azu/status.h"
#include "azu/support/trace.h"

namespace azu::crypto {

std::string openssl_error_queue() {
  std::string text;
  unsigned long code;
  char buf[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

namespace {

struct EngineState {
  ENGINE* engine = nullptr;
  uint32_t status = AZU_NTE_FAIL;
  std::string error;
};

EngineState& state() {
  static EngineState s;
  return s;
}

void fail(EngineState& s, const char* what) {
  s.status = AZU_NTE_FAIL;
  s.error = std::string("GOST engine not found (package libengine-gost-openssl; run scripts/install-deps)");
  std::string queue = openssl_error_queue();
  if (!queue.empty()) s.error += ": " + std::string(what) + ": " + queue;
  dbtrace_print(SUPPORT_TRACE_ERROR, __func__, __LINE__, "%s", s.error.c_str());
}

void load_engine() {
  EngineState& s = state();
  ENGINE_load_builtin_engines();
  ENGINE* e = ENGINE_by_id("gost");
  if (e == nullptr) return fail(s, "ENGINE_by_id");
  if (ENGINE_init(e) != 1) {
    ENGINE_free(e);
    return fail(s, "ENGINE_init");
  }
  // ENGINE_init alone registers no key methods: the engine must also be the default.
  if (ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
    ENGINE_finish(e);
    ENGINE_free(e);
    return fail(s, "ENGINE_set_default");
  }
  // The structural reference from ENGINE_by_id goes; the functional one from ENGINE_init is kept
  // for the life of the process.
  ENGINE_free(e);
  s.engine = e;
  s.status = AZU_OK;
  s.error.clear();
  ERR_clear_error();
}

}  // namespace

uint32_t ensure_gost_engine() {
  static std::once_flag once;
  std::call_once(once, load_engine);
  return state().status;
}

const std::string& gost_engine_error() {
  ensure_gost_engine();
  return state().error;
}

}  // namespace azu::crypto

extern "C" uint32_t azu_engine_status(void) { return azu::crypto::ensure_gost_engine(); }
