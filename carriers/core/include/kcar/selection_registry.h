// The registry of live selection-window data: the reader selection window registers its data
// under a 64-bit handle value while the dialog is shown, and window callbacks borrow it by that
// value. Data stays alive until the last borrower gives it back, even when it was removed first.
#pragma once

#include <cstdint>

#include "azu/support/callctx.h"
#include "kcar/manager.h"

// Orders key cells by their 64-bit value; a null cell first.
extern "C" int fcd_key_comparator(const void* a, const void* b);

void init_fcd_cache(KCAR_CONTEXT* mgr);
void done_fcd_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
// Stores data (memory of rAllocMemory, owned by the registry from now on) under the handle value,
// replacing an idle older entry. 0; 0x8009000E; 0x80090020 when the lock cannot be taken; 170 when
// the older entry is still borrowed (data is then not taken).
uint32_t add_elem_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle, void* data);
// The data with one more borrower, or null (none, or removal pending).
void* acquire_pointer_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle);
// One borrower fewer (never below 0); the last one frees data whose removal is pending.
void release_pointer_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle);
// Removes the entry: 0 when it was idle; 170 when it is still borrowed after 20 waits of 250 ms
// (it goes at its last release); 0x80090020 when there is none or the lock cannot be taken.
uint32_t free_elem_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle);
