// The carrier-context cache: per-user records of in-use and idle carrier contexts.
#include "azu/support/callctx.h"

extern "C" void kcar_cache_user_free(RZ_CALL_CTX_* ctx, void* record) { rFreeMemory(ctx, record); }
