// Giving carrier contexts back: closing through the cache, the same-container test, and the
// physical deletion's state rules.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/context.h"

#define KCAR_CONTEXT_STAYS 32u

// The common close under the close rules; 32 when the context stays (idle or held elsewhere).
uint32_t close_carrier_internal(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                                const KCAR_CLOSE_RULES* rules);
// Release: 0 destroyed, 32 stays, 87 no context; the provider ignores the result.
uint32_t kcar_close(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
// Gives back a context another context holds (32 mapped to 0).
uint32_t close_carrier_with_cache(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// The cached context serving the same carrier with one more holder, or null (87 for null).
KCAR_CURRENT_PARAMS* kcar_get_same_params(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// State rules of the deletion: 0 already deleted, 2 a new key set never written. Removing the
// files themselves comes with the container format's file deletion (0x80090029 until then).
uint32_t delete_physical_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags);
