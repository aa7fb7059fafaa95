// The secure-messaging session cache. A session made by a SESPAKE login is kept with a PBKDF2
// check value of its password, so that it is reused only for a caller that knows that password:
// in the carrier context, or, when the position's saving policy is the process store (3), in the
// manager's tree shared by every context of the same user, reader and container.
//
// Elements are shared: a lookup pins the element it answers to the calling context until the
// context's operation mutex is released or it looks up again, so that a session replaced by
// another context meanwhile stays whole for the one using it. The keys die with the last holder.
#pragma once

#include <cstdint>
#include <memory>

#include "kcar/context.h"
#include "kcar/records.h"

struct KCAR_SM_ELEMENT {
  KCAR_SM_SESSION session;  // the encryption key and MAC object with the MAC length and counter
  uint32_t code = 0;        // the position the session was made for (0x10 to 0x50)
  uint8_t check[32] = {};   // PBKDF2-HMAC-Streebog-256 of the password
  uint8_t salt[16] = {};
  uint32_t prehash = 0;     // the password is hashed with Streebog-256 before PBKDF2
  uint32_t type_is_1 = 0;
  KCAR_SM_ELEMENT() = default;
  KCAR_SM_ELEMENT(const KCAR_SM_ELEMENT&) = delete;
  KCAR_SM_ELEMENT& operator=(const KCAR_SM_ELEMENT&) = delete;
  ~KCAR_SM_ELEMENT();  // wipes every field; the key objects wipe their own bytes
};

using KcarSmRef = std::shared_ptr<KCAR_SM_ELEMENT>;

// The manager's tree and its lock: made empty, emptied (nothing when the lock cannot be taken),
// ended.
uint32_t init_sm_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
void clear_sm_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
void done_sm_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);

// Keeps the session of the position (its keys move in) with the check value of the password.
// 0x8009000E memory, 0x80090020 no salt, 170 the tree's lock; a failure keeps nothing.
uint32_t add_sm_to_cache(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                         const char* password, uint32_t prehash, uint32_t type, KCAR_SM_SESSION&& session);
// The element of the position, pinned to the context, or null. With a password (which needs a
// provider context) only an element whose check value it matches; with lock the tree's read side
// is taken for the lookup.
KCAR_SM_ELEMENT* get_sm_from_cache_ex(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                                      const char* password, bool lock);
int is_exist_sm_context(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                        const char* password);
// Forgets the context's current session (its code becomes 0): 0, 170 or the key string's failure.
uint32_t delete_sm_context_from_cache(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// Ends the context's secure messaging: its session leaves the cache and, with a reader attached,
// the carrier switches secure messaging off. The status of the switch.
uint32_t drop_sm(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// Drops the element pinned to the context (at the release of its operation mutex).
void sm_unpin(KCAR_CURRENT_PARAMS* cp);
