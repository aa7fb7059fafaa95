// Saved passwords: 200-byte entries kept per position by its saving policy, in the carrier
// context (policy 2) or in the process store (policy 3), whose values are encrypted under a
// session key that exists only in memory.
#include <cstring>
#include <mutex>
#include <string>

#include "azu/crypto/random.h"
#include "azu/crypto/session_key.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"

namespace {

// Finds, saves and drops passwords for the five authentication positions of a context.
// CreateNewPassword builds an entry, SetMyPassword files it where the position's policy says,
// GetMyPasswordEntry hands back a private plain copy, and the delete calls remove it. Store
// entries sit in the manager's tree under passwords_lock with their text encrypted, found by the
// key that getUniqueUserString builds; context entries sit as plain text in the kept array.
// InitPassStack must set up the tree before the store is used. Entries handed out belong to the
// caller and go back through DeletePasswordEntry.
constexpr uint32_t kLockFailed = 170;
constexpr char kStoreSbox[] = "1.2.643.7.1.2.5.1.1";

azu::crypto::SessionKey* session_key(KCAR_CONTEXT* mgr) {
  // The key pointer is kept in the manager as an integer, where 0 means no key yet, so the cast
  // gives null before the first store save.
  return reinterpret_cast<azu::crypto::SessionKey*>(static_cast<uintptr_t>(mgr->saved_password_key));
}

void destroy_session_key(uint64_t key) {
  delete reinterpret_cast<azu::crypto::SessionKey*>(static_cast<uintptr_t>(key));
}

// The manager's session key, made on the first saved password.
uint32_t make_session_key(KCAR_CONTEXT* mgr) {
  auto* key = new azu::crypto::SessionKey;
  // The pointer is published only after the key is complete, so a failed setup leaves
  // saved_password_key at 0 and the next save tries again.
  uint32_t r = kcar_make_store_key(*key);
  if (r != 0) {
    delete key;
    return r;
  }
  mgr->saved_password_key = reinterpret_cast<uintptr_t>(key);
  mgr->key_destroy = destroy_session_key;
  return 0;
}

KCAR_PASSWORD_ENTRY* new_entry(RZ_CALL_CTX_* ctx) {
  // Secret memory: the locked pool, wiped when freed, never a call's arena (entries outlive calls).
  auto* e = static_cast<KCAR_PASSWORD_ENTRY*>(rAllocMemory(ctx, sizeof(KCAR_PASSWORD_ENTRY), RZ_MEM_KEY));
  if (e != nullptr) std::memset(e, 0, sizeof(*e));
  return e;
}

KCAR_PASSWORD_ENTRY* copy_entry(RZ_CALL_CTX_* ctx, const KCAR_PASSWORD_ENTRY* from) {
  KCAR_PASSWORD_ENTRY* e = new_entry(ctx);
  if (e != nullptr) std::memcpy(e, from, sizeof(*e));
  return e;
}

void password_terminator(RZ_CALL_CTX_* ctx, void* p) { DeletePasswordEntry(ctx, static_cast<KCAR_PASSWORD_ENTRY*>(p)); }

// The store is consulted for policy 3 and, whatever its policy, for the main position.
bool uses_store(KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  return password_policy_of(cp, code) == 3 || (code & 0xF0u) == (auth_main_code(cp) & 0xF0u);
}

KCAR_PASSWORD_ENTRY*& slot_of(KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  // The reference is to the pointer itself, so callers can fill or clear the slot. Position 1 maps
  // to kept[0] and position 5 to kept[4]; code must already be known to name one of them, because
  // position 0 would wrap the unsigned index.
  return kstate(cp)->kept[kcar_position_of(code) - 1];
}

void free_slot(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  KCAR_PASSWORD_ENTRY*& s = slot_of(cp, code);
  DeletePasswordEntry(ctx, s);
  s = nullptr;
}

bool valid_position(uint32_t code) {
  uint32_t p = kcar_position_of(code);
  return p >= 1 && p <= 5;
}

}  // namespace

uint32_t entry_code(const KCAR_PASSWORD_ENTRY* e) { return e ? e->code : 0; }

uint32_t CreateNewPassword(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code, const char* text,
                           KCAR_PASSWORD_ENTRY** out) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, code);
  KCAR_PASSWORD_ENTRY* e = new_entry(ctx);
  if (e == nullptr) return AZU_NTE_NO_MEMORY;
  // A descriptor with a nonzero code overrides the caller's code, so the entry may carry another
  // code than the one asked for.
  e->code = d && d->code ? d->code : code;
  const uint32_t kind = e->code & 0xFu;
  // Just kinds 0, 2 and 3 carry a text. For another kind the text argument is ignored and the
  // entry returns with an empty text and no length check.
  if (kind == 0 || kind == 2 || kind == 3) {
    const size_t n = text ? std::strlen(text) : 0;
    // The descriptor's limits count only when its code is nonzero; the 160-byte cap holds in
    // either case. With limits 6 to 8, the text 12345 has n = 5 and gives KCAR_BAD_PIN_LENGTH. A
    // null text counts as length 0.
    const bool bounded = d == nullptr || d->code == 0 || (n >= d->min_length && n <= d->max_length);
    if (n > 160 || !bounded) {
      DeletePasswordEntry(ctx, e);
      return KCAR_BAD_PIN_LENGTH;
    }
    if (n) std::memcpy(e->text, text, n);
  }
  *out = e;
  return 0;
}

void DeletePasswordEntry(RZ_CALL_CTX_* ctx, KCAR_PASSWORD_ENTRY* entry) {
  if (entry == nullptr) return;
  support_secure_wipe(entry, sizeof(*entry));
  rFreeMemory(ctx, entry);
}

uint32_t password_policy_of(KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return 0;
  // One word packs a two-bit policy per position. With w = 0x1B4, positions 1 to 5 get 3, 1, 0, 2
  // and 1. With KCAR_AUTH_POS2_UNBLOCKS set, position 2 takes position 1's bits, here 3. Without a
  // state or a known position the result is 0, which SetMyPasswordEx rejects.
  const uint32_t w = st->auth_positions[1];
  switch (kcar_position_of(code)) {
    case 1: return (w >> 4) & 3u;
    case 2: return (st->auth_flags & KCAR_AUTH_POS2_UNBLOCKS) ? (w >> 4) & 3u : (w >> 2) & 3u;
    case 3: return w & 3u;
    case 4: return (w >> 6) & 3u;
    case 5: return (w >> 8) & 3u;
    default: return 0;
  }
}

// Builds the store's lookup key: a position letter, then name, unique string, media type, reader
// name and user scope, split by slashes. Save, find and delete must build it the same way, or an
// entry can't be found again. Position 3 with name k1, unique string U7 and user bob gives
// C/k1/U7///Ubob; position 1 with no unique string, media type M and reader R gives P///M/R/Ubob.
uint32_t getUniqueUserString(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code, std::string& key) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  static const char kLetters[] = "SPRC12";
  const uint32_t p = kcar_position_of(code);
  if (p > 5) return AZU_NTE_FAIL;
  key.assign(1, kLetters[p]);
  key += '/';
  if (p == 3) {
    if (st->names == nullptr || st->names->name == nullptr) return KCAR_NAMELESS_KEY;
    key += st->names->name;
  }
  key += '/';
  const char* unique = st->names ? st->names->unique : nullptr;
  unique = get_unique_for_password_string(unique, (st->auth_flags & KCAR_AUTH_UNIQUE_TAIL) ? 1 : 0);
  const bool have_unique = unique != nullptr && unique[0] != 0;
  if (have_unique) key += unique;
  key += '/';
  if (!have_unique && st->names) key += st->names->media_type;
  key += '/';
  if (!have_unique) key += get_current_reader_name(cp);
  key += '/';
  if (st->open_flags & PROV_FLAG_MACHINE_KEYSET) {
    key += 'M';
  } else {
    key += 'U';
    if (st->user_identity) key += st->user_identity;
  }
  return 0;
}

uint32_t kcar_make_store_key(azu::crypto::SessionKey& out) {
  azu::SecureBytes raw(32);
  if (azu::crypto::system_random(raw.data(), raw.size())) return AZU_NTE_FAIL;
  uint32_t r = azu::crypto::SessionKey::create(azu::crypto::key_alg::gost28147, azu::crypto::ByteView(raw.data(), raw.size()), out);
  if (r == 0) r = out.set_mode(azu::crypto::key_mode::cnt);
  if (r == 0) r = out.set_sbox(kStoreSbox);
  if (r != 0) out = azu::crypto::SessionKey();
  return r;
}

uint32_t kcar_store_crypt(const azu::crypto::SessionKey& key, const uint8_t iv[8], uint8_t* value, size_t len,
                          bool encrypt) {
  if (!key.valid() || iv == nullptr) return AZU_NTE_FAIL;
  // Work on a duplicate, since setting the IV and running the cipher change a key's state; the
  // shared session key stays as it was for the next caller.
  azu::crypto::SessionKey copy = key.duplicate();
  uint32_t r = copy.set_iv(azu::crypto::ByteView(iv, 8));
  if (r != 0) return r;
  azu::crypto::MutableBytes data(value, len);
  return encrypt ? copy.encrypt(data, true) : copy.decrypt(data, true);
}

uint32_t encrypt_one_protected_store_value(KCAR_CONTEXT* mgr, uint8_t iv[8], uint8_t* value, size_t len) {
  if (mgr == nullptr || iv == nullptr || session_key(mgr) == nullptr) return AZU_NTE_FAIL;
  // A counter mode repeats its gamma for the same key and IV, so each encryption draws a new IV
  // and writes it back for the entry to keep. Two texts encrypted under one IV would expose their
  // XOR.
  if (azu::crypto::system_random(iv, 8)) return AZU_NTE_FAIL;
  return kcar_store_crypt(*session_key(mgr), iv, value, len, true);
}

uint32_t decrypt_one_protected_store_value(KCAR_CONTEXT* mgr, const uint8_t iv[8], uint8_t* value, size_t len) {
  if (mgr == nullptr || session_key(mgr) == nullptr) return AZU_NTE_FAIL;
  return kcar_store_crypt(*session_key(mgr), iv, value, len, false);
}

bool kcar_has_password_key(KCAR_CONTEXT* mgr) { return mgr != nullptr && mgr->saved_password_key != 0; }

uint32_t InitPassStack(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  if (mgr == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  (void)ctx;
  car_tree_init(tchar_string_comparator, mp_work_terminator, password_terminator, &mgr->passwords_tree);
  return 0;
}

uint32_t clear_password_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) {
  if (mgr == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->passwords_lock)) return kLockFailed;
  // Entries go but the session key stays, so later saves encrypt under the same key.
  car_tree_clear(ctx, &mgr->passwords_tree);
  RZC_RWLOCK_UNLOCK(ctx, &mgr->passwords_lock);
  return 0;
}

// Looks in the store first, then in the context slot for policy 2. A result of 0 with a null *out
// means nothing is saved, so callers must test both.
uint32_t GetMyPasswordEntry(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                            KCAR_PASSWORD_ENTRY** out) {
  (void)prov;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (!valid_position(code)) return 0;
  if (uses_store(cp, code)) {
    KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
    if (mgr == nullptr) return AZU_NTE_FAIL;
    std::string key;
    // A key that can't be built counts as nothing saved here, and the search goes on to the
    // context slot.
    if (st->names != nullptr && getUniqueUserString(ctx, cp, code, key) == 0) {
      if (!RZC_RWLOCK_RDLOCK_impl(ctx, &mgr->passwords_lock)) return kLockFailed;
      void* found = nullptr;
      KCAR_PASSWORD_ENTRY* copy = nullptr;
      // The copy is made under the read lock, because a writer may free the tree's entry as soon
      // as the lock is gone.
      if (car_tree_find_val(&mgr->passwords_tree, key.c_str(), &found)) copy = copy_entry(ctx, static_cast<KCAR_PASSWORD_ENTRY*>(found));
      RZC_RWLOCK_UNLOCK(ctx, &mgr->passwords_lock);
      if (found != nullptr && copy == nullptr) return AZU_NTE_NO_MEMORY;
      if (copy != nullptr) {
        uint32_t r = decrypt_one_protected_store_value(mgr, copy->iv, reinterpret_cast<uint8_t*>(copy->text), sizeof(copy->text));
        if (r != 0) {
          DeletePasswordEntry(ctx, copy);
          return r;
        }
        *out = copy;
        return 0;
      }
    }
  }
  if (password_policy_of(cp, code) == 2 && slot_of(cp, code) != nullptr) {
    *out = copy_entry(ctx, slot_of(cp, code));
    if (*out == nullptr) return AZU_NTE_NO_MEMORY;
  }
  return 0;
}

uint32_t SetMyPasswordEx(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* e,
                         uint32_t policy) {
  (void)prov;
  if (kstate(cp) == nullptr || e == nullptr || !valid_position(e->code)) return AZU_ERROR_INVALID_PARAMETER;
  switch (policy) {
    case 1:
      return 0;
    case 2: {
      KCAR_PASSWORD_ENTRY*& s = slot_of(cp, e->code);
      // An existing slot is reused and overwritten whole, so no byte of the earlier password
      // remains in it.
      if (s == nullptr && (s = new_entry(ctx)) == nullptr) return AZU_NTE_NO_MEMORY;
      std::memcpy(s, e, sizeof(*s));
      return 0;
    }
    case 3:
      break;
    default:
      return AZU_NTE_BAD_KEY_STATE;
  }
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (mgr == nullptr) return AZU_NTE_FAIL;
  std::string key;
  if (uint32_t r = getUniqueUserString(ctx, cp, e->code, key)) return r;
  // The record and its key text are allocated before the write lock is taken, which keeps the
  // locked part short. Until car_tree_add succeeds both belong to this function, and each failure
  // path frees them.
  KCAR_PASSWORD_ENTRY* rec = copy_entry(ctx, e);
  if (rec == nullptr) return AZU_NTE_NO_MEMORY;
  auto* key_text = static_cast<char*>(rAllocMemory(nullptr, key.size() + 1, RZ_MEM_GENERAL));  // outlives the call
  if (key_text == nullptr) {
    DeletePasswordEntry(ctx, rec);
    return AZU_NTE_NO_MEMORY;
  }
  std::memcpy(key_text, key.c_str(), key.size() + 1);
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->passwords_lock)) {
    DeletePasswordEntry(ctx, rec);
    rFreeMemory(ctx, key_text);
    return kLockFailed;
  }
  // The session key is made once, under the write lock: a second first save finds it made.
  uint32_t r = mgr->saved_password_key == 0 ? make_session_key(mgr) : 0;
  // The whole field is encrypted, padding included, so the stored form doesn't show the password's
  // length. This comes before the record enters the tree, so no reader finds plain text there.
  if (r == 0) r = encrypt_one_protected_store_value(mgr, rec->iv, reinterpret_cast<uint8_t*>(rec->text), sizeof(rec->text));
  void* old = nullptr;
  // The tree outlives the call: its nodes never go into a call's arena.
  if (r == 0) r = car_tree_add(nullptr, &mgr->passwords_tree, key_text, rec, &old);
  RZC_RWLOCK_UNLOCK(ctx, &mgr->passwords_lock);
  if (r != 0) {
    DeletePasswordEntry(ctx, rec);
    rFreeMemory(ctx, key_text);
    return r;
  }
  if (old != nullptr) {
    DeletePasswordEntry(ctx, static_cast<KCAR_PASSWORD_ENTRY*>(old));
    rFreeMemory(ctx, key_text);  // the tree keeps its own key for a replaced entry
  }
  return 0;
}

uint32_t SetMyPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* e) {
  if (e == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return SetMyPasswordEx(ctx, prov, cp, e, password_policy_of(cp, e->code));
}

uint32_t DeleteMyPasswordStatus(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  if (kstate(cp) == nullptr || !valid_position(code)) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t status = 0;
  if (uses_store(cp, code)) {
    KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
    std::string key;
    if (mgr == nullptr) {
      status = AZU_NTE_FAIL;
    } else if ((status = getUniqueUserString(ctx, cp, code, key)) == 0) {
      if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->passwords_lock)) {
        status = kLockFailed;
      } else {
        void* value = nullptr;
        void* old_key = nullptr;
        // A missing entry isn't an error: value and old_key stay null and status stays 0.
        if (car_tree_find_val(&mgr->passwords_tree, key.c_str(), nullptr))
          car_tree_erase(ctx, &mgr->passwords_tree, key.c_str(), &value, &old_key);
        RZC_RWLOCK_UNLOCK(ctx, &mgr->passwords_lock);
        // Erasing with output pointers hands both blocks over, so they are freed here, outside the
        // lock.
        rFreeMemory(ctx, old_key);
        DeletePasswordEntry(ctx, static_cast<KCAR_PASSWORD_ENTRY*>(value));
      }
    }
  }
  // The context's copy goes whatever the store said.
  free_slot(ctx, cp, code);
  if (kcar_position_of(code) == 3) kstate(cp)->check_value_known = 0;
  return status;
}

void LetMyPasswordGo(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code) {
  if (kstate(cp) == nullptr || !valid_position(code)) return;
  // Drops just the context's copy; a store entry stays and can be found again.
  free_slot(ctx, cp, code);
}

void DeleteAllMyPasswords(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return;
  if (st->names != nullptr) {
    for (uint32_t p : {3u, 2u, 4u, 5u, 1u})
      if (auth_position_present(cp, p)) DeleteMyPasswordStatus(ctx, cp, p << 4);
  }
  // This sweep also clears the slots of positions reported absent, and all five when names is
  // null.
  for (uint32_t p = 1; p <= 5; ++p) free_slot(ctx, cp, p << 4);
}

// ---- the container format's view ----

uint32_t GetMyPassword(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t position,
                       KCAR_SAVED_PASSWORD** out) {
  if (cp == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KCAR_PASSWORD_ENTRY* e = nullptr;
  uint32_t r = GetMyPasswordEntry(ctx, static_cast<PROV_CONTEXT*>(hprov), cp, position, &e);
  if (r != 0) return r;
  if (e == nullptr) return AZU_ERROR_FILE_NOT_FOUND;
  const size_t n = strnlen(e->text, 160);
  // The record and its text come from new, so they must go back through DeletePassword, not
  // DeletePasswordEntry.
  auto* saved = new KCAR_SAVED_PASSWORD;
  saved->text = new char[n + 1];
  std::memcpy(saved->text, e->text, n);
  saved->text[n] = 0;
  saved->text_form = e->form;
  DeletePasswordEntry(ctx, e);
  *out = saved;
  return 0;
}

void DeletePassword(RZ_CALL_CTX_*, KCAR_SAVED_PASSWORD* record) {
  if (record == nullptr) return;
  if (record->text != nullptr) {
    support_secure_wipe(record->text, std::strlen(record->text));
    delete[] record->text;
  }
  delete record;
}

void DeleteMyPassword(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t position) {
  DeleteMyPasswordStatus(ctx, cp, position);
}
