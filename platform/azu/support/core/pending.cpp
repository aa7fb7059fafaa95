// Entry points whose bodies are still being written answer the generic failure.
#include "azu/status.h"
#include "azu/support/support.h"
#include "azu/support/testing.h"

#include <string.h>

extern "C" {
uint32_t support_load_library(void) { return AZU_NTE_FAIL; }
const char* support_home_dir(void) { return ""; }
uint32_t support_home_path(char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_get_long(const char*, int32_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_get_bool(const char*, int*) { return AZU_NTE_FAIL; }
uint32_t support_registry_get_string(const char*, char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_get_hex(const char*, unsigned char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_get_multi_string(const char*, char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_put_long(const char*, int32_t) { return AZU_NTE_FAIL; }
uint32_t support_registry_put_string(const char*, const char*) { return AZU_NTE_FAIL; }
uint32_t support_registry_put_hex(const char*, const void*, size_t) { return AZU_NTE_FAIL; }
uint32_t support_registry_put_bool(const char*, int) { return AZU_NTE_FAIL; }
uint32_t support_registry_put_multi_string(const char*, const char*) { return AZU_NTE_FAIL; }
uint32_t support_registry_delete_param(const char*) { return AZU_NTE_FAIL; }
uint32_t support_registry_delete_section(const char*) { return AZU_NTE_FAIL; }
uint32_t support_registry_test_section(const char*) { return AZU_NTE_FAIL; }
uint32_t support_registry_search_open(const char*, int, support_registry_search**, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_get_param(support_registry_search*, char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_registry_search_close(support_registry_search*) { return AZU_NTE_FAIL; }
uint32_t support_registry_check_access(const char*, int) { return AZU_NTE_FAIL; }
uint32_t support_protect_data(const void*, size_t, char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_unprotect_data(const char*, size_t, void*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_path2dir(const char*, char*, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_opendir(const char*, support_dir**, size_t*) { return AZU_NTE_FAIL; }
uint32_t support_nextent(support_dir*, char*, size_t*, int*) { return AZU_NTE_FAIL; }
uint32_t support_closedir(support_dir*) { return AZU_NTE_FAIL; }
uint32_t support_thread_actualize_uids(void) { return 0; }
uint32_t support_thread_deactualize_uids(void) { return 0; }
uint32_t support_user_id(size_t*, char*) { return AZU_NTE_FAIL; }
uint32_t support_user_name(size_t*, char*) { return AZU_NTE_FAIL; }
int support_is_system_user_id(const char*) { return 0; }
void rInitCallCtx(RZ_CALL_CTX_* ctx, void* provider, void* arena, size_t size) {
  memset(ctx, 0, sizeof *ctx);
  ctx->provider = provider;
  ctx->arena = static_cast<unsigned char*>(arena);
  ctx->arena_size = size;
}
void rDoneCallCtx(RZ_CALL_CTX_*) {}
RZ_CALL_CTX_* rCreateCallCtx(void*) { return nullptr; }
void rDestroyCallCtx(RZ_CALL_CTX_*) {}
void* rAllocMemory(RZ_CALL_CTX_*, size_t, int) { return nullptr; }
void rFreeMemory(RZ_CALL_CTX_*, void*) {}
void rSetLastError(RZ_CALL_CTX_* ctx, uint32_t err) { ctx->last_error = err; ctx->last_error_set = 1; }
uint32_t rGetLastError(RZ_CALL_CTX_* ctx) { return ctx->last_error_set ? ctx->last_error : AZU_NTE_FAIL; }
int support_print_is(void*, unsigned) { return 0; }
void dbtrace_print(unsigned, const char*, int, const char*, ...) {}
void support_trace_set_sink(support_trace_sink_fn, void*) {}
void support_secure_wipe(void* p, size_t n) { explicit_bzero(p, n); }
}

namespace support::testing {
void reset() {}
void set_user_id(const char*) {}
std::size_t wiped_bytes() { return 0; }
void add_reset_hook(void (*)()) {}
}  // namespace support::testing
