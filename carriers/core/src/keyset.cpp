// Key sets: the staging record of a change to a container, new and replaced keys, the files of a
// software container and the provider's copy of a key.
#include "kcar/keyset.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/choice.h"
#include "kcar/container_load.h"
#include "kcar/context.h"
#include "kcar/extensions.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/services.h"
#include "kcar/split.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/load.h"
#include "kcont/names.h"
#include "kcont/password.h"

// The five class predicates do not overlap, so the order in which callers test them matters only
// where a caller also names single values. A value in none of them is refused by
// car_get_material_with_public_and_basic_check with AZU_NTE_BAD_ALGID.
bool kcar_is_gost_signature_alg(ALG_ID a) { return a == 0x2E23u || a == 0x2E49u || a == 0x2E3Du; }
bool kcar_is_gost_agreement_alg(ALG_ID a) { return a == 0xAA24u || a == 0xAA46u || a == 0xAA42u; }
bool kcar_is_rsa_alg(ALG_ID a) { return a == CALG_RSA_SIGN || a == CALG_RSA_KEYX; }
bool kcar_is_other_elliptic_alg(ALG_ID a) { return a == CALG_ECDSA || a == 0x2220u || a == CALG_ECDH; }
bool kcar_is_symmetric_alg(ALG_ID a) {
  switch (a) {
    case 0x6601u: case 0x6602u: case 0x6603u: case 0x6609u: case 0x660Eu: case 0x660Fu: case 0x6610u:
    case 0x6615u: case 0x6616u: case 0x6617u: case 0x661Eu: case 0x6630u: case 0x6631u: case 0x6801u:
      return true;
    default:
      return false;
  }
}
// These four values are also in the symmetric list above and must stay there: stage_key_material
// asks for a variable length only inside its symmetric branch, and key_buffer_hint relies on the
// key_len recorded there.
bool kcar_is_variable_length_alg(ALG_ID a) { return a == 0x6602u || a == 0x6615u || a == 0x6616u || a == 0x6801u; }

uint32_t kcar_protection_kind(const KCAR_CURRENT_PARAMS* cp) {
  // A zero kind in the context counts as password protection. Staged records hold the resolved
  // kind while cp->protection_kind may still be zero, so compare the two only after resolving.
  return cp->protection_kind != 0 ? cp->protection_kind : KCAR_PROTECTION_PASSWORD;
}

namespace {

bool support_flag(const KCAR_CURRENT_PARAMS* cp, uint32_t bit) {
  // A null context, a missing reader and a failed query all answer false, so "not supported" and
  // "could not be asked" look the same to the callers.
  int v = 0;
  return cp != nullptr && cp->reader != nullptr && rdr_get_support_flag(cp->reader, bit, &v) == 0 && v != 0;
}

// The carrier keeps the keys (its capability bit 3): no private material is ever loaded.
bool is_fkc(const KCAR_CURRENT_PARAMS* cp) { return (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) != 0; }
// A key of the slot: loaded material, or a key the card holds.
bool holds_key(const KCAR_CURRENT_PARAMS* cp, const KCAR_KEY_INFO& k) {
  // On a carrier that keeps its keys priv stays null, so the algorithm together with the public
  // part is what shows that the slot is in use.
  return k.priv != nullptr || (is_fkc(cp) && k.alg != 0 && k.pub != nullptr);
}
// Looking at slot 0 is enough because prepare_new_set_key puts a key there whenever none is
// loaded, and slot 1 is taken only after that.
bool keys_loaded(const KCAR_CURRENT_PARAMS* cp) { return holds_key(cp, cp->keys[0]); }
bool is_new_container(const KCAR_CURRENT_PARAMS* cp) {
  // Either mark makes the container new. The state is dereferenced without a test, so callers
  // check kstate(cp) for null first.
  return (kstate(cp)->container_state & KCAR_CSTATE_NEW) || (cp->state & KCAR_STATE_NEW);
}

uint32_t random_bytes(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint8_t* out, size_t len) {
  // Without a provider the wrapper is called with a null generator. The system source is the
  // fallback, so the call fails only when both sources fail, and out must not be used then.
  auto* gen = prov != nullptr ? static_cast<azu::crypto::PRSG*>(prov->random.gen) : nullptr;
  if (azu::crypto::make_random_wrap(ctx, gen, out, len) == 0) return 0;
  return azu::crypto::system_random(out, len) == 0 ? 0 : AZU_NTE_FAIL;
}

bool same_params(LPCRYPT_PARAMS a, LPCRYPT_PARAMS b) {
  // Equal pointers match, which includes two nulls. Otherwise both sides need an object identifier
  // and the identifiers are compared by value, so one null against a real set counts as different.
  if (a == b) return true;
  return a != nullptr && b != nullptr && a->oid != nullptr && b->oid != nullptr && *a->oid == *b->oid;
}

bool same_protection(const KCAR_PROTECTION_PARAMS& a, const KCAR_PROTECTION_PARAMS& b) {
  // An unset algorithm matches only another unset one, and check_len is then not looked at.
  if (a.algorithm == nullptr || b.algorithm == nullptr) return a.algorithm == b.algorithm;
  return *a.algorithm == *b.algorithm && a.check_len == b.check_len;
}

// The container cipher set of a GOST key given none: the algorithm's default, but the TC26 set Z
// for a key whose AlgorithmIdentifier names no encryptionParamSet (the 512-bit curves and
// tc26-256-A), as that is the set the header reader takes for such a key.
LPCRYPT_PARAMS default_container_cipher(PROV_CONTEXT* prov, ALG_ID alg, LPCRYPT_PARAMS params) {
  const bool named = params == nullptr || params->oid == nullptr ||
                     !(params->kind == CRYPT_PARAMS_CURVE_2012_512 ||
                       *params->oid == id_tc26_gost_3410_2012_256_paramSetA);
  // Missing parameters count as named, so they lead to the algorithm's default. So does a key
  // outside the GOST classes, whatever its curve. The TC26 set is reached only by a GOST key with
  // known parameters of one of the two unnamed kinds.
  if (named || !(kcar_is_gost_signature_alg(alg) || kcar_is_gost_agreement_alg(alg)))
    return get_def_cipher_params_by_algid(prov, alg);
  return crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &id_tc26_gost_28147_paramSetISO);
}

// The key the header describes for a container written without keys.
void placeholder_key(KCAR_SET_INFO& set, const KCAR_CURRENT_PARAMS* cp) {
  // An empty slot is described as a CALG_GR3410_12_256 key with key_spec 1, while a slot that
  // knows its algorithm is described as it is. The fingerprint must already be in the context,
  // because take_password_salt may read it from this record. Cipher and hash sets are filled in
  // only where the container brought none.
  KCAR_KEY_RECORD& r = set.keys[0];
  const KCAR_KEY_INFO& k = cp->keys[0];
  r.alg = k.alg != 0 ? k.alg : CALG_GR3410_12_256;
  r.key_spec = k.alg != 0 ? k.key_spec : 1;
  r.key_flags = k.key_flags;
  r.params = k.params != nullptr ? k.params : get_def_curve_params_by_algid(nullptr, r.alg);
  std::memcpy(r.fingerprint, k.fingerprint, sizeof r.fingerprint);
  r.fingerprint_len = k.fingerprint_len;
  if (set.cipher_params == nullptr) set.cipher_params = default_container_cipher(nullptr, r.alg, r.params);
  if (set.hash_params == nullptr) set.hash_params = get_def_hash_params_by_algid(nullptr, r.alg);
}

void destroy_set(RZ_CALL_CTX_* ctx, KCAR_SET_INFO* s) {
  // Keys go first, and only material marked as owned is destroyed, so what was borrowed from the
  // context survives. The record was built by placement new in rAllocMemory storage, hence the
  // explicit destructor call before rFreeMemory. The generator is not released here: DeleteSetInfo
  // decides that, as it can compare it with the context's.
  for (KCAR_KEY_RECORD& k : s->keys) free_key_carrier_key(&k);
  if (s->new_password != nullptr) DeletePassword(ctx, s->new_password);
  azu::crypto::wipe(s->password_salt, sizeof s->password_salt);
  azu::crypto::wipe(s->password_mac, sizeof s->password_mac);
  s->~KCAR_SET_INFO();
  rFreeMemory(ctx, s);
}

// The security-level rule: a container level below the provider's is refused, a higher one only
// with the user's consent (the level then becomes the provider's).
uint32_t apply_security_level(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, KCAR_SET_INFO& set) {
  // With no provider the level is taken as 1 and the call as silent, so no dialog can appear. For
  // example, a container at level 2 under a provider at level 1 asks the user and becomes level 1
  // on consent, while a container at level 1 under a provider at level 2 is refused without
  // asking.
  const uint32_t provider_level = prov != nullptr ? prov->protection_level : 1;
  const bool silent = prov == nullptr || (prov->flags & PROV_FLAG_SILENT);
  // A container that does not exist yet takes the provider's level.
  if (is_new_container(cp)) set.container_level = provider_level;
  if (set.container_level == provider_level) return 0;
  if (set.container_level > provider_level && !silent && downgrade_secure_level_wnd(ctx, prov) == 0) {
    set.container_level = provider_level;
    return 0;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Wrong container security level: too high or too low for the provider");
  return AZU_NTE_BAD_KEYSET;
}

}  // namespace

uint32_t take_password_salt(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_SET_INFO& set) {
  // The salt's source depends on the header version, so the version must be final before this
  // call, and for versions 1 and 2 the first key must be staged too. Version 4 draws 8 fresh
  // random bytes.
  if (set.header_version == 4) {
    if (random_bytes(ctx, prov, set.password_salt, 8) != 0) return AZU_NTE_BAD_KEY_STATE;
    set.password_salt_len = 8;
    return 0;
  }
  if (set.header_version != 1 && set.header_version != 2) return AZU_NTE_BAD_KEYSET;
  const KCAR_KEY_RECORD& k0 = set.keys[0];
  if (k0.fingerprint_len == 0) return AZU_NTE_BAD_KEY_STATE;
  // Versions 1 and 2 reuse the start of the first key's fingerprint, at most 8 bytes: a
  // fingerprint of 4 bytes gives a salt of 4, one of 16 gives a salt of 8. An empty fingerprint
  // has been refused just above.
  set.password_salt_len = k0.fingerprint_len < 8 ? k0.fingerprint_len : 8;
  std::memcpy(set.password_salt, k0.fingerprint, set.password_salt_len);
  return 0;
}

// Because support_flag answers false on failure, a reader that cannot be asked is treated as
// fixed.
bool kcar_is_fixed_carrier(const KCAR_CURRENT_PARAMS* cp) { return !support_flag(cp, 0); }

KCAR_KEY_INFO* kcar_key_by_spec(KCAR_CURRENT_PARAMS* cp, uint32_t key_spec) {
  // Zero is refused as a key spec, and the loop also demands an algorithm, so an empty slot is not
  // returned. If both slots had the same spec, the first would win.
  if (cp == nullptr || key_spec == 0) return nullptr;
  for (KCAR_KEY_INFO& k : cp->keys)
    if (k.key_spec == key_spec && k.alg != 0) return &k;
  return nullptr;
}

void free_key_carrier_key(KCAR_KEY_RECORD* key) {
  if (key == nullptr) return;
  // Key material and certificate have separate ownership marks. Whatever is not owned is merely
  // forgotten when the record is reset, and the reset also clears the marks, so freeing the same
  // record again releases nothing twice.
  if (key->owned) {
    DestroyKeyMaterial(key->priv);
    DestroyKeyMaterial(key->pub);
  }
  if (key->cert_owned && key->cert != nullptr) {
    azu::crypto::wipe(key->cert, key->cert_len);
    delete[] key->cert;
  }
  azu::crypto::wipe(key->fingerprint, sizeof key->fingerprint);
  *key = KCAR_KEY_RECORD{};
}

void move_carrier_key(KCAR_KEY_INFO* dst, KCAR_KEY_RECORD* src) {
  if (dst == nullptr || src == nullptr) return;
  if (src->owned) {
    // The old material is destroyed only when it differs from the incoming pointer. Otherwise the
    // destination would be left holding what had just been destroyed.
    if (dst->priv != src->priv) DestroyKeyMaterial(dst->priv);
    if (dst->pub != src->pub) DestroyKeyMaterial(dst->pub);
    dst->priv = src->priv;
    dst->pub = src->pub;
    dst->loaded_copy = false;
  }
  // The certificate has three cases: an owned one replaces the destination's copy, none at all
  // clears it, and a borrowed one leaves the destination as it is. Old bytes are wiped before the
  // vector is changed.
  if (src->cert_owned) {
    azu::crypto::wipe(dst->cert.data(), dst->cert.size());
    dst->cert.assign(src->cert, src->cert + src->cert_len);
  } else if (src->cert == nullptr) {
    azu::crypto::wipe(dst->cert.data(), dst->cert.size());
    dst->cert.clear();
  }
  dst->key_flags = src->key_flags;
  dst->key_spec = src->key_spec;
  dst->alg = src->alg;
  dst->params = src->params;
  std::memcpy(dst->fingerprint, src->fingerprint, sizeof dst->fingerprint);
  dst->fingerprint_len = src->fingerprint_len;
  dst->key_len = src->key_len;
  dst->attributes2 = src->attributes2;
  // The source gives up what it owned.
  if (src->owned) src->priv = src->pub = nullptr;
  // The pointers and the mark must be cleared before the record is freed, or the call below would
  // destroy the material the destination has just taken. The certificate mark stays set on purpose
  // of the copy: the destination has its own bytes, so the source's buffer is still to be wiped
  // and deleted.
  src->owned = false;
  free_key_carrier_key(src);
}

uint32_t MakeSameSetInfo(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t header_version,
                         bool replacing) {
  // The record mirrors the context and is hung on cp->set_info only at the very end, so a failure
  // leaves no staged change behind. Only one change can be staged at a time, and a second attempt
  // gets KCAR_STATUS_SET_BUSY. Public parts and a check value derived on the way are stored in the
  // context itself and stay there.
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (cp->set_info != nullptr) return KCAR_STATUS_SET_BUSY;
  auto* prov = static_cast<PROV_CONTEXT*>(hprov);
  void* mem = rAllocMemory(ctx, sizeof(KCAR_SET_INFO), RZ_MEM_GENERAL);
  if (mem == nullptr) return AZU_NTE_NO_MEMORY;
  auto* set = new (mem) KCAR_SET_INFO();
  // From here on a failing step must leave through this lambda, which destroys the unpublished
  // record. It need not release a generator, as the record holds only the context's.
  auto fail = [&](uint32_t r) {
    destroy_set(ctx, set);
    return r;
  };
  const bool fresh = is_new_container(cp);
  const bool loaded = keys_loaded(cp);
  set->header_version = header_version;
  if (fresh && is_fkc(cp)) set->header_version = 4;
  set->cipher_params = cp->cipher_params;
  set->hash_params = cp->hash_params;
  set->extensions = cp->extensions;
  set->part_info = cp->part_info;
  set->prsg = cp->prsg;
  set->container_level = cp->container_level;
  set->protection_kind = kcar_protection_kind(cp);
  // A new software-password container is to get its password.
  if ((cp->container_flags & KCAR_CONTAINER_PASSWORD) || (fresh && is_software_password_container(cp)))
    set->flags |= KCAR_SET_PASSWORD;
  // A new container gets the second copy of its key files; an existing one keeps whichever layout
  // it has. save_exportable_container reads this flag to decide on the second pair.
  if (fresh || (cp->container_flags & KCAR_CONTAINER_BACKUP)) set->flags |= KCAR_SET_BACKUP;
  if (!loaded) set->flags |= KCAR_SET_NO_KEYS;
  const bool soft = is_software_password_container(cp);
  const bool fixed = kcar_is_fixed_carrier(cp);
  const uint32_t kind = set->protection_kind;
  // The version asked for is kept unless the key type or the carrier calls for version 4. This is
  // settled before the public parts, the salt and the protection parameters below, since each of
  // them depends on the version.
  if (!is_fkc(cp)) {
    if (loaded && (kcar_is_rsa_alg(cp->keys[0].alg) || kcar_is_other_elliptic_alg(cp->keys[0].alg)))
      set->header_version = 4;
    if (soft && fixed && (kind == KCAR_PROTECTION_PASSWORD || kind == KCAR_PROTECTION_CONTAINER) && support_flag(cp, 2))
      set->header_version = 4;
  }
  if (loaded && set->header_version == 4) {
    for (KCAR_KEY_INFO& k : cp->keys) {
      // Skipped are slots without private material, slots that already have a public part, and RSA
      // and symmetric keys. The result goes into the context's slot, so it must be there before
      // the slots are lent to the record.
      if (k.priv == nullptr || k.pub != nullptr || kcar_is_rsa_alg(k.alg) || kcar_is_symmetric_alg(k.alg)) continue;
      if (kcont::get_public_material_from_private(k.alg, k.priv, &k.pub) != 0) return fail(AZU_NTE_BAD_KEY_STATE);
    }
  }
  if (!loaded && cp->keys[0].fingerprint_len == 0) {
    // The check value a keyless container's header carries (the version 2 salt).
    if (random_bytes(ctx, prov, cp->keys[0].fingerprint, 8) != 0) return fail(AZU_NTE_BAD_KEY_STATE);
    // The value is stored in the context and not just in the record, so placeholder_key can copy
    // it and a later call finds a length of 8 and does not draw another one.
    cp->keys[0].fingerprint_len = 8;
  }
  if (loaded) {
    borrow_key(set->keys[0], cp->keys[0]);
    if (holds_key(cp, cp->keys[1]) && cp->keys[1].alg != 0) {
      borrow_key(set->keys[1], cp->keys[1]);
      set->flags |= KCAR_SET_SECOND_KEY;
    }
  } else {
    placeholder_key(*set, cp);
  }
  if (kind == KCAR_PROTECTION_CONTAINER) {
    set->encryption_carrier = cp->encryption_carrier;
    set->encryption_counter = cp->encryption_counter;
    std::memcpy(set->encryption_seed, cp->encryption_seed, sizeof set->encryption_seed);
  }
  set->secondary_encryption_carrier = cp->secondary_encryption_carrier;
  // The secondary counter and seed travel only with support bit 2. change_software_auth_info
  // copies them back under the same test, and the two must stay in step.
  if (support_flag(cp, 2)) {
    set->secondary_encryption_counter = cp->secondary_encryption_counter;
    std::memcpy(set->secondary_encryption_seed, cp->secondary_encryption_seed, sizeof set->secondary_encryption_seed);
  }
  if (kind == KCAR_PROTECTION_PASSWORD) {
    // An existing salt is kept only for a version 4 container that has keys and is not getting one
    // replaced. In the other cases it is taken anew; for versions 1 and 2 that means the
    // fingerprint of the key staged in slot 0, which is why the keys are filled in first.
    if (set->header_version == 4 && !replacing && !(set->flags & KCAR_SET_NO_KEYS) && cp->password_salt_len != 0) {
      std::memcpy(set->password_salt, cp->password_salt, sizeof set->password_salt);
      set->password_salt_len = cp->password_salt_len;
    } else if (uint32_t r = take_password_salt(ctx, prov, *set)) {
      return fail(r);
    }
  }
  std::memcpy(set->password_mac, cp->password_mac, sizeof set->password_mac);
  set->password_mac_len = cp->password_mac_len;
  // An existing container keeps its protection parameters. New ones are chosen for a new container
  // or where none are recorded, and the choice needs the final header version, the key's
  // parameters and the cipher and hash sets from above.
  if (cp->protection.algorithm != nullptr && !fresh) {
    set->protection = cp->protection;
  } else {
    kcont::choose_protection_params(set->header_version, kind, soft, !fixed, set->keys[0].alg, set->keys[0].params,
                                    set->cipher_params, set->hash_params, set->protection);
  }
  if (!same_protection(set->protection, cp->protection)) set->write_flags |= KCAR_WRITE_HEADER;
  if (uint32_t r = apply_security_level(ctx, prov, cp, *set); r != 0) return fail(r);
  // Any difference from what the context records must reach the header. For example, a context at
  // version 2 whose loaded key is RSA has been staged as version 4, so its header is marked for
  // rewriting here.
  if (set->container_level != cp->container_level ||
      set->secondary_encryption_carrier != cp->secondary_encryption_carrier ||
      set->header_version != cp->header_version)
    set->write_flags |= KCAR_WRITE_HEADER;
  cp->set_info = set;
  return 0;
}

void DeleteSetInfo(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  if (cp == nullptr || cp->set_info == nullptr) return;
  KCAR_SET_INFO* s = cp->set_info;
  // A generator made for the set alone goes with it.
  if (s->prsg != nullptr && s->prsg != cp->prsg) azu::crypto::DestroyPRSGenerator(s->prsg);
  s->prsg = nullptr;
  cp->set_info = nullptr;
  destroy_set(ctx, s);
}

uint32_t prepare_new_set_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t key_flags,
                             LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec, LPCRYPT_PARAMS cipher_params,
                             const void* extensions, uint32_t extension_count, uint32_t attributes2, uint32_t* slot,
                             bool* replacing) {
  if (handle == nullptr || kstate(cp) == nullptr || slot == nullptr || replacing == nullptr ||
      (extensions == nullptr && extension_count != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = handle->prov;
  *replacing = false;
  *slot = 0;
  // With nothing loaded the key goes to slot 0. Otherwise slot 1 is assumed until a key with the
  // same spec is found: if slot 0 holds spec 1, a new key of spec 2 goes to slot 1, while one of
  // spec 1 goes to slot 0 as a replacement.
  if (keys_loaded(cp)) {
    *slot = 1;
    for (uint32_t i = 0; i < 2; ++i)
      if (holds_key(cp, cp->keys[i]) && cp->keys[i].key_spec == key_spec) {
        *slot = i;
        *replacing = true;
      }
  }
  // On success the staged record stays in cp->set_info and the caller has to remove it with
  // DeleteSetInfo. Each failure after this point removes it here.
  if (uint32_t r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, *replacing); r != 0) return r;
  KCAR_SET_INFO& set = *cp->set_info;
  auto fail = [&](uint32_t r) {
    DeleteSetInfo(ctx, cp);
    return r;
  };
  // A replacement must keep the algorithm, and a key held by the card cannot be replaced this way
  // at all.
  if (*replacing && (cp->keys[*slot].alg != alg || is_fkc(cp))) return fail(AZU_NTE_BAD_ALGID);
  // The key's extension items join the container's extensions.
  if (extension_count != 0) {
    if (uint32_t r = kcar_apply_extension_items(set.extensions, static_cast<const KCAR_EXTENSION_ITEM*>(extensions),
                                                extension_count, no_update_extensions_callback, nullptr))
      return fail(r);
  }
  if (!is_fkc(cp)) {
    // A generator made here belongs to the staged record alone, as cp->prsg is still null, and
    // DeleteSetInfo releases it on that ground.
    if (set.prsg == nullptr) {
      set.prsg = azu::crypto::CreatePRSGenerator();
      if (set.prsg == nullptr) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "CreatePRSGenerator failed");
        return fail(AZU_NTE_FAIL);
      }
    }
    // The handle's own generator is preferred to the provider's. If neither exists the mixing is
    // skipped, but a mixing that fails stops the operation.
    auto* provider_gen = static_cast<azu::crypto::PRSG*>(handle->random.gen ? handle->random.gen : prov->random.gen);
    if (provider_gen != nullptr && azu::crypto::MixPRSG(provider_gen, set.prsg) != 0) return fail(AZU_NTE_FAIL);
  }
  const uint32_t other = 1 - *slot;
  const KCAR_KEY_INFO& other_key = cp->keys[other];
  // Two keys share one container only if they can live under one header. A symmetric key tolerates
  // no neighbour, and GOST keys must agree on the cipher set. Where the caller names none, the set
  // implied by the new key's parameters is compared.
  if (keys_loaded(cp) && holds_key(cp, other_key) && other_key.alg != 0) {
    if (kcar_is_symmetric_alg(alg) || kcar_is_symmetric_alg(other_key.alg) ||
        !kcont::check_keys_non_hybrid(other_key.alg, alg))
      return fail(AZU_NTE_BAD_ALGID);
    if (kcar_is_gost_signature_alg(alg) || kcar_is_gost_agreement_alg(alg)) {
      LPCRYPT_PARAMS mine = cipher_params != nullptr ? cipher_params : default_container_cipher(prov, alg, params);
      LPCRYPT_PARAMS theirs =
          set.cipher_params != nullptr ? set.cipher_params : default_container_cipher(prov, alg, other_key.params);
      if (!same_params(mine, theirs)) return fail(AZU_NTE_BAD_ALGID);
    }
  }
  // Only the key in slot 0 sets the container-wide cipher, hash and protection. A key for slot 1
  // has to accept what is there, which the checks above have tested.
  if (*slot == 0) {
    if (kcar_is_rsa_alg(alg) || kcar_is_other_elliptic_alg(alg)) {
      set.cipher_params = nullptr;
      set.hash_params = nullptr;
    } else if (kcar_is_symmetric_alg(alg)) {
      // A symmetric key's own parameters serve as the container's cipher set. A hash set is looked
      // up only for the four algorithms listed, and the others leave it null.
      set.cipher_params = params;
      set.hash_params = nullptr;
      if (alg == 0x6616u || alg == 0x661Eu || alg == 0x6630u || alg == 0x6631u) {
        static const ASN1OBJID streebog256 = azu::asn1::oid("1.2.643.7.1.1.2.2");
        set.hash_params = connect_container_lpcrypt_params(prov, 48, &streebog256);
        if (set.hash_params == nullptr) return fail(AZU_NTE_BAD_TYPE);
      }
    } else {
      set.cipher_params = cipher_params != nullptr ? cipher_params : default_container_cipher(prov, alg, params);
      set.hash_params = get_def_hash_params_by_algid(prov, alg);
      if (set.cipher_params == nullptr || set.hash_params == nullptr) return fail(AZU_NTE_BAD_TYPE);
    }
    // The version has to be raised before choose_protection_params, which takes it as its first
    // input.
    if (kcar_is_symmetric_alg(alg) || kcar_is_rsa_alg(alg) || kcar_is_other_elliptic_alg(alg)) set.header_version = 4;
    kcont::choose_protection_params(set.header_version, set.protection_kind, is_software_password_container(cp),
                                    !kcar_is_fixed_carrier(cp), alg, params, set.cipher_params, set.hash_params,
                                    set.protection);
  }
  KCAR_KEY_RECORD& r = set.keys[*slot];
  // The slot is staged afresh; what it borrowed stays the context's.
  free_key_carrier_key(&r);
  r.alg = alg;
  r.key_flags = key_flags;
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (mgr != nullptr && (mgr->cache_passwords_disabled & 0x2u)) r.key_flags |= 0x8002u;
  r.attributes2 = attributes2;
  r.params = params;
  r.key_spec = key_spec;
  // A record staged from an empty container carries the no-keys mark. Left in place, it would make
  // save_exportable_container skip the key files for the new key.
  set.flags &= ~KCAR_SET_NO_KEYS;
  if (*slot == 1) set.flags |= KCAR_SET_SECOND_KEY;
  return 0;
}

void done_new_set_key(KCAR_CURRENT_PARAMS* cp, KCAR_KEY_RECORD* staged, uint32_t slot, bool replacing) {
  // This belongs after a successful write: until then the context still holds the old key, so a
  // failed write does not disturb it. The staged record comes out empty but stays inside the set,
  // where a later DeleteSetInfo finds nothing more to destroy in it.
  if (cp == nullptr || staged == nullptr || slot > 1) return;
  KCAR_KEY_INFO& dst = cp->keys[slot];
  if (replacing) {
    azu::crypto::wipe(dst.fingerprint, sizeof dst.fingerprint);
    dst.fingerprint_len = 0;
  }
  move_carrier_key(&dst, staged);
}

uint32_t hash_sym_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const KEY_MATERIAL* key, ALG_ID alg,
                      LPCRYPT_PARAMS params, uint8_t out[8]) {
  (void)alg;
  (void)params;
  // The check value is the first 8 bytes of the provider's hash of the key. A provider without
  // that function is refused, as is a hash shorter than 8 bytes.
  if (prov == nullptr || prov->functions == nullptr || prov->functions->symmetric_key_hash == nullptr || key == nullptr)
    return AZU_NTE_BAD_ALGID;
  uint8_t value[64];
  size_t len = sizeof value;
  uint32_t r = prov->functions->symmetric_key_hash(ctx, prov, const_cast<KEY_MATERIAL*>(key), value, &len);
  if (r == 0 && len < 8) r = AZU_NTE_BAD_ALGID;
  if (r == 0) std::memcpy(out, value, 8);
  // The full hash is wiped on success and failure alike. On failure out has not been touched.
  azu::crypto::wipe(value, sizeof value);
  return r;
}

namespace {

// The staged key's own copy under a fresh mask, its public material and its check value.
uint32_t stage_key_material(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_SET_INFO& set, uint32_t slot,
                            const KEY_MATERIAL* priv) {
  KCAR_KEY_RECORD& r = set.keys[slot];
  // The record gets its own copy, so the caller keeps ownership of priv and may destroy it after
  // the call.
  if (DuplicateKeyMaterialAndRemask(priv, nullptr, &r.priv) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Can not create same key");
    return AZU_NTE_FAIL;
  }
  // The mark is set as soon as the copy exists. Any later failure in this function then leaves a
  // record that DeleteSetInfo can clean up.
  r.owned = true;
  if (kcar_is_symmetric_alg(r.alg)) {
    KEY_MATERIAL_INFO info{};
    KeyMaterialGetInfo(r.priv, &info);
    if (kcar_is_variable_length_alg(r.alg)) r.key_len = info.length;
    if (uint32_t s = hash_sym_key(ctx, prov, r.priv, r.alg, r.params, r.fingerprint); s != 0) return s;
    r.fingerprint_len = 8;
    return 0;
  }
  // For an asymmetric key the public part is derived from the private one, and the fingerprint
  // from that public part, so the stored check value follows from the key itself and not from
  // caller input.
  if (kcont::get_public_material_from_private(r.alg, r.priv, &r.pub) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Can not create same key");
    return AZU_NTE_FAIL;
  }
  const uint8_t* pub = nullptr;
  size_t pub_len = 0;
  if (KeyMaterialPublicBytes(r.pub, &pub, &pub_len) != 0 ||
      kcont::get_fp_from_pubkey(r.alg, pub, pub_len, r.fingerprint, 8) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Can not allocate memory");
    return AZU_NTE_NO_MEMORY;
  }
  r.fingerprint_len = 8;
  // MakeSameSetInfo took the salt from the key that was in slot 0 before. In versions 1 and 2 the
  // salt is that key's fingerprint, so it has to follow the new key, or the header and the salt in
  // use would disagree.
  if (slot == 0 && (set.header_version == 1 || set.header_version == 2) &&
      set.protection_kind == KCAR_PROTECTION_PASSWORD) {
    std::memcpy(set.password_salt, r.fingerprint, 8);
    set.password_salt_len = 8;
  }
  return 0;
}

// The replacement rule: identical keys for a synchronised write and for symmetric keys, the same
// length and algorithm for a symmetric key marked 0x20000, anything for asymmetric keys.
bool replacement_allowed(const KCAR_KEY_INFO& old, const KCAR_KEY_RECORD& staged, bool synchronise) {
  const bool symmetric = kcar_is_symmetric_alg(staged.alg);
  // Asymmetric keys leave here unless the write is synchronised. What remains needs both private
  // parts, so a missing old key or a failed query refuses the replacement.
  if (!synchronise && !symmetric) return true;
  KEY_MATERIAL_INFO a{}, b{};
  if (old.priv == nullptr || KeyMaterialGetInfo(old.priv, &a) != 0 || KeyMaterialGetInfo(staged.priv, &b) != 0)
    return false;
  const bool same_shape = a.length == b.length && old.alg == staged.alg;
  // With this mark a symmetric key of length 32 may give way to a different one of length 32 and
  // the same algorithm. A synchronised write ignores the mark and goes on to compare fingerprints,
  // which are equal only for the same key.
  if (symmetric && !synchronise && (old.key_flags & KCAR_KEY_REPLACE_SAME_LENGTH)) return same_shape;
  return same_shape && old.fingerprint_len == staged.fingerprint_len &&
         azu::crypto::equal_ct(azu::crypto::ByteView(old.fingerprint, old.fingerprint_len),
                               azu::crypto::ByteView(staged.fingerprint, staged.fingerprint_len));
}


void log_create_key_info(KCAR_CURRENT_PARAMS* cp, ALG_ID alg, uint32_t key_spec) {
  const CARRIER_NAMES* n = kstate(cp)->names;
  const char* name = n && n->name ? n->name : "";
  const char* reader = get_current_reader_name(cp);
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING,
                "A new key was created. AlgId: 0x%X, KeySpec: 0x%X, Container: \"%s\", Reader: \"%s\", "
                "Media unique name: \"%s\", Folder: \"%s\".",
                alg, key_spec, name, reader ? reader : "", n && n->unique ? n->unique : "n/a",
                n && n->folder ? n->folder : name);
}

}  // namespace

int kcar_set_material_set_protection(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                     const KEY_MATERIAL* priv, uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg,
                                     uint32_t key_spec, LPCRYPT_PARAMS cipher_params, int synchronise,
                                     const void* extensions, uint64_t word64) {
  if (handle == nullptr || kstate(cp) == nullptr || priv == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  // Only RSA and symmetric keys may come without parameters, as the other classes need a curve.
  if (params == nullptr && !kcar_is_rsa_alg(alg) && !kcar_is_symmetric_alg(alg)) return kcar_answer(ctx, AZU_NTE_BAD_TYPE);
  PROV_CONTEXT* prov = handle->prov;
  kcar_op_lock(cp);
  // Once the context is locked, every exit runs through this lambda: the staged set is dropped
  // first, then the context is released. Dropping is harmless when nothing was staged.
  auto done = [&](uint32_t r) {
    DeleteSetInfo(ctx, cp);
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  // A split container's key goes into its parts, which a silent handle could not ask for passwords.
  const bool split = cp->protection_kind == KCAR_PROTECTION_SPLIT || cp->protection_kind == KCAR_PROTECTION_OTHER;
  if (split && (kcar_is_silent(prov, cp) || (handle->acquire_flags & PROV_FLAG_SILENT)) && !support_flag(cp, 3))
    return done(AZU_NTE_SILENT_CONTEXT);
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, 2); r != 0) return done(r);
  // The keys of an existing container must be in memory before a slot is chosen. If they were not,
  // keys_loaded would answer false and the new key would be staged in slot 0 as if the container
  // were empty.
  if (!is_new_container(cp) && !keys_loaded(cp) && !ins_kcar_load_container(ctx, prov, cp)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Can not load key containers");
    return done(rGetLastError(ctx));
  }
  uint32_t slot = 0;
  bool replacing = false;
  uint32_t r = prepare_new_set_key(ctx, handle, cp, key_flags, params, alg, key_spec, cipher_params, extensions,
                                   static_cast<uint32_t>(word64), static_cast<uint32_t>(word64 >> 32), &slot, &replacing);
  if (r != 0) return done(r);
  KCAR_SET_INFO& set = *cp->set_info;
  set.write_flags |= KCAR_WRITE_HEADER | KCAR_WRITE_BOTH_COPIES;
  const KCAR_KEY_INFO* same_spec = kcar_key_by_spec(cp, key_spec);
  auto confirms = [](uint32_t f) { return (f & KCAR_KEY_USER_PROTECTED) && !(f & KCAR_KEY_PROTECTION_FORCED); };
  // The key already stored under this spec counts as well, so replacing a user-protected key asks
  // for confirmation even if the new key would not. A key whose protection was forced does not
  // ask.
  if (confirms(key_flags) || (same_spec != nullptr && confirms(same_spec->key_flags))) set.write_flags |= KCAR_WRITE_CONFIRM;
  if ((r = stage_key_material(ctx, prov, set, slot, priv)) != 0) return done(r);
  // This check must follow the staging, as it compares the fingerprint that stage_key_material has
  // just computed, and must precede the first write.
  if (replacing && !replacement_allowed(cp->keys[slot], set.keys[slot], synchronise != 0)) return done(AZU_NTE_BAD_KEYSET);
  // The parts get their shares first: the main container is written last.
  if (split && (r = split_new_key(ctx, handle, cp, slot)) != 0) return done(r);
  if ((r = ChangeContainer(ctx, handle, cp, nullptr)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Can not set container");
    return done(r);
  }
  // Only now does the context take over the new key. The state bit set next is what
  // car_get_material_with_public_and_basic_check requires before it hands out a key.
  done_new_set_key(cp, &set.keys[slot], slot, replacing);
  cp->state |= KCAR_STATE_HAS_KEYS;
  // A virtual split container's header goes to the virtual store; its parts get it when they are
  // synchronised.
  if (split && support_flag(cp, 3) && (r = vnk_synchronize_parts(ctx, handle, cp)) != 0) return done(r);
  log_create_key_info(cp, alg, key_spec);
  return done(0);
}

int kcar_set_material(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const KEY_MATERIAL* priv,
                      uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec,
                      LPCRYPT_PARAMS cipher_params, const void* extensions, uint64_t word64) {
  // The zero passes synchronise as off, so an asymmetric key may be replaced by a different one of
  // the same algorithm.
  return kcar_set_material_set_protection(ctx, handle, cp, priv, key_flags, params, alg, key_spec, cipher_params, 0,
                                          extensions, word64);
}

namespace {

// One file of a container write: its new bytes and what it held before.
struct FileWrite {
  uint32_t id;
  std::vector<uint8_t> bytes;
  bool existed = false;
  azu::SecureBytes old;
  explicit FileWrite(uint32_t file) : id(file) {}
  FileWrite(FileWrite&&) = default;
  // Sorting and rotating the file list moves elements over one another. The bytes about to be
  // overwritten may be key files, and a plain vector would release them without wiping, so they
  // are wiped here first.
  FileWrite& operator=(FileWrite&& o) noexcept {
    azu::crypto::wipe(bytes.data(), bytes.size());
    id = o.id;
    bytes = std::move(o.bytes);
    existed = o.existed;
    old = std::move(o.old);
    return *this;
  }
  ~FileWrite() { azu::crypto::wipe(bytes.data(), bytes.size()); }
};

uint32_t read_previous(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, FileWrite& f) {
  uint64_t length = 0;
  uint32_t r = car_file_length(ctx, prov, cp, f.id, &length);
  // A missing file is no error: existed stays false, and a restore will then delete the file. A
  // file that exists with length zero is told apart by existed being true with an empty old.
  if (r == AZU_ERROR_FILE_NOT_FOUND) return 0;
  if (r != 0) return r;
  f.existed = true;
  if (length == 0) return 0;
  uint8_t* bytes = nullptr;
  size_t len = 0;
  if ((r = car_read_linear_file(ctx, prov, cp, f.id, RZ_MEM_GENERAL, &bytes, &len)) != 0) return r;
  f.old.assign(bytes, bytes + len);
  // The plain buffer from the reader is wiped before it is freed, since f.old now holds the bytes.
  azu::crypto::wipe(bytes, len);
  rFreeMemory(ctx, bytes);
  return 0;
}

uint32_t write_whole(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t id, const uint8_t* bytes,
                     size_t len, bool exists_ok) {
  uint32_t r = create_file(ctx, prov, cp, id, nullptr, len);
  // With exists_ok a file that is already there is simply written over. Without it AZU_NTE_EXISTS
  // goes back to the caller and nothing is written.
  if (r == AZU_NTE_EXISTS && exists_ok) r = 0;
  if (r == 0) r = car_file_write(ctx, prov, cp, id, bytes, len);
  return r;
}

// A carrier without a header file keeps the extensions in file 10: rewritten when the set changes
// them, removed when none are left.
uint32_t write_extensions_file(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set) {
  if (set.extensions == cp->extensions) return 0;
  std::vector<uint8_t> bytes;
  if (uint32_t r = kcar_extensions_file_bytes(set.extensions, bytes)) return r;
  if (bytes.empty()) {
    const uint32_t r = car_file_unlink(ctx, prov, cp, RDR_FILE_EXTENSIONS);
    // Removing a file that is not there counts as success, since the wanted state is reached.
    return r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
  }
  return write_whole(ctx, prov, cp, RDR_FILE_EXTENSIONS, bytes.data(), bytes.size(), true);
}

// Puts a file back as it was before the write.
void restore_file(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, FileWrite& f) {
  uint32_t r = f.existed ? write_whole(ctx, prov, cp, f.id, f.old.data(), f.old.size(), true)
                         : car_file_unlink(ctx, prov, cp, f.id);
  // A failed restore is only traced, because the caller is about to return the error that caused
  // it.
  if (r != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot restore container file %u, err: 0x%x", f.id, r);
}

// Puts every file already touched back as it was, the newest first.
void restore_files(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, std::vector<FileWrite>& files,
                   size_t touched) {
  // The count includes the file that failed, and the loop stops at zero without wrapping: touched
  // = 3 restores files 2, 1 and 0, and touched = 0 restores none.
  for (size_t i = touched; i-- > 0;) restore_file(ctx, prov, cp, files[i]);
}

// The key-file buffers grow with a long variable-length key outside the new format.
void key_buffer_hint(const KCAR_SET_INFO& set, std::vector<uint8_t>& primary, std::vector<uint8_t>& masks) {
  size_t extra = 0;
  const KCAR_KEY_RECORD& k = set.keys[0];
  // The first 64 units of length are covered by the base sizes: a key_len of 100 adds 36 and
  // reserves 196 and 260, while 64 or less leaves 160 and 224. These are only reservations, so a
  // low estimate costs a reallocation and not a failure.
  if (kcar_is_variable_length_alg(k.alg) && k.key_len > 64) extra = k.key_len - 64;
  primary.reserve(160 + extra);
  masks.reserve(224 + extra);
}

}  // namespace

uint32_t save_exportable_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                   const KCAR_SAVED_PASSWORD* password) {
  if (prov == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (kstate(cp) == nullptr || cp->set_info == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_SET_INFO& set = *cp->set_info;
  // Confirmation comes before anything is formatted or written, so a refusal leaves the carrier as
  // it was. A silent provider cannot ask and is turned down.
  if (set.write_flags & KCAR_WRITE_CONFIRM) {
    if (prov->flags & PROV_FLAG_SILENT) return AZU_NTE_SILENT_CONTEXT;
    if (carrier_wnd_write(ctx, prov, cp) != 0) return AZU_SCARD_W_CANCELLED_BY_USER;
  }
  const bool keys = !(set.flags & KCAR_SET_NO_KEYS);
  // A header without keys over a container whose keys were never loaded would lose them.
  if (!keys && (cp->state & KCAR_STATE_HAS_KEYS) && !is_new_container(cp)) return AZU_NTE_BAD_KEY_STATE;
  std::vector<FileWrite> files;
  // Six is the longest list possible: name, header, and two copies of primary and masks.
  files.reserve(6);
  const bool fresh = is_new_container(cp);
  uint32_t r = 0;
  // The card keeps the keys: no key files. Without a header file the card answers for the
  // container (its certificates and extensions are written by their own writers).
  const bool card = is_fkc(cp);
  const bool headerless = (cp->carrier_flags & KCAR_CARRIER_FKC) != 0;
  if (headerless) return write_extensions_file(ctx, prov, cp, set);
  // A carrier whose folders are the containers' names keeps no name file (its cards may hold no
  // file but the header).
  if ((set.write_flags & KCAR_WRITE_HEADER) && fresh && !(cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME)) {
    files.push_back(FileWrite(RDR_FILE_NAME));
    if ((r = kcont::format_name(cp, files.back().bytes)) != 0) return r;
  }
  if (set.write_flags & KCAR_WRITE_HEADER) {
    files.push_back(FileWrite(RDR_FILE_HEADER));
    // A header signed on the card reaches the carrier through the provider of this write.
    kstate(cp)->writing_prov = prov;
    r = kcont::format_header(ctx, cp, set, files.back().bytes);
    // The provider pointer is valid only for the formatting call and is cleared before the result
    // is tested, so no exit leaves it behind in the state.
    kstate(cp)->writing_prov = nullptr;
    if (r != 0) return r;
  }
  // KCAR_WRITE_KEYS alone rewrites just the first pair of key files. The second pair also needs
  // the backup flag, and is written only when both copies or the header are asked for.
  const bool first = keys && !card && (set.write_flags & (KCAR_WRITE_KEYS | KCAR_WRITE_BOTH_COPIES | KCAR_WRITE_HEADER));
  const bool second = first && (set.flags & KCAR_SET_BACKUP) && (set.write_flags & (KCAR_WRITE_BOTH_COPIES | KCAR_WRITE_HEADER));
  if (first) {
    FileWrite primary(RDR_FILE_PRIMARY), masks(RDR_FILE_MASKS);
    key_buffer_hint(set, primary.bytes, masks.bytes);
    if ((r = kcont::format_master(ctx, cp, set, password, primary.bytes, masks.bytes)) != 0) return r;
    const size_t primary_len = primary.bytes.size(), masks_len = masks.bytes.size();
    files.push_back(std::move(primary));
    files.push_back(std::move(masks));
    if (second) {
      FileWrite primary2(RDR_FILE_PRIMARY2), masks2(RDR_FILE_MASKS2);
      if ((r = kcont::format_master(ctx, cp, set, password, primary2.bytes, masks2.bytes)) != 0) return r;
      // Both copies must come out with the same lengths. A mismatch is caught here, while nothing
      // has been written yet.
      if (primary2.bytes.size() != primary_len || masks2.bytes.size() != masks_len) return AZU_NTE_FAIL;
      files.push_back(std::move(primary2));
      files.push_back(std::move(masks2));
    }
  }
  if (!fresh) {
    // An existing container is rewritten second copy first, then the header, then the first copy:
    // a write that stops anywhere leaves one copy that agrees with the header on disk.
    auto rank = [](uint32_t id) { return id == RDR_FILE_PRIMARY2 || id == RDR_FILE_MASKS2 ? 0 : id == RDR_FILE_HEADER ? 1 : 2; };
    // The sort must be stable so that each primary file stays ahead of its masks. The list header,
    // primary, masks, primary2, masks2 becomes primary2, masks2, header, primary, masks.
    std::stable_sort(files.begin(), files.end(),
                     [&](const FileWrite& a, const FileWrite& b) { return rank(a.id) < rank(b.id); });
  }
  // Everything that will be replaced is read before the first write.
  for (FileWrite& f : files)
    if ((r = read_previous(ctx, prov, cp, f)) != 0) return r;
  // A new container's name file is laid down first as zeros of its length, and gets the name last:
  // until then the folder reads as an unfinished creation, which no lookup takes for a container.
  // Where the carrier's folders are fixed (no universal flag 0x04) a zeroed name file is what a free
  // folder holds, so the name goes first: a creation cut short is listed under its own name and
  // deleted by it.
  const bool marked = fresh && !files.empty() && files.front().id == RDR_FILE_NAME && (cp->universal_flags & 0x04u);
  // The marker's lock is held from the zeroed name file to the written one.
  std::optional<FolderMarkLock> marker;
  if (marked) {
    // The lock lives in a variable outside this block, so it lasts until the function returns and
    // also covers the restores on a failed write.
    marker.emplace(ctx, prov, cp, kstate(cp)->names->folder);
    if ((r = marker->status()) != 0) return r;
    // The rotation turns name, header, primary, masks into header, primary, masks, name. From here
    // on files.back() is the name file, which both the zero marker and the failure path below
    // depend on.
    std::rotate(files.begin(), files.begin() + 1, files.end());
    const std::vector<uint8_t> zeros(files.back().bytes.size(), 0);
    if ((r = write_whole(ctx, prov, cp, RDR_FILE_NAME, zeros.data(), zeros.size(), true)) != 0) {
      restore_file(ctx, prov, cp, files.back());
      return r;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    FileWrite& f = files[i];
    // The name file is the one whose earlier existence is accepted, as the marker step may have
    // created it a moment ago.
    r = write_whole(ctx, prov, cp, f.id, f.bytes.data(), f.bytes.size(), f.id == RDR_FILE_NAME);
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "car_file_write(%u) failed: 0x%x", f.id, r);
      // The count is i + 1 because the failing file may already have been created or partly
      // written.
      restore_files(ctx, prov, cp, files, i + 1);
      // The marker goes too (the name file is the last of the list).
      if (marked && i + 1 < files.size()) restore_file(ctx, prov, cp, files.back());
      return r;
    }
  }
  return 0;
}

uint32_t save_detached_certificate(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t file,
                                   const uint8_t* certificate, uint32_t length, std::vector<uint8_t>* cached) {
  if (cached == nullptr) return AZU_NTE_FAIL;
  if (kstate(cp) == nullptr || certificate == nullptr || length == 0) return AZU_ERROR_INVALID_PARAMETER;
  // The bytes are copied first because certificate may point into *cached, which is assigned at
  // the end. The cache changes only after a successful write, so on failure it still holds the
  // former certificate.
  const std::vector<uint8_t> copy(certificate, certificate + length);
  uint32_t r = write_whole(ctx, prov, cp, file, copy.data(), copy.size(), false);
  if (r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot write certificate file %u: 0x%x", file, r);
    // A previous certificate, if one is cached, is written back. The result of that attempt is not
    // looked at, and the caller gets the error of the first write.
    if (!cached->empty()) write_whole(ctx, prov, cp, file, cached->data(), cached->size(), false);
    return r;
  }
  *cached = copy;
  return 0;
}

uint32_t change_software_auth_info(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp) {
  (void)ctx;
  if (cp == nullptr || cp->set_info == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_SET_INFO& set = *cp->set_info;
  const uint32_t kind = set.protection_kind;
  // With the same encryption carrier only the counter and the seed move on. This branch has to
  // stand before the general container branch, which also replaces the carrier and its name.
  if (kind == KCAR_PROTECTION_CONTAINER && cp->protection_kind == kind && set.encryption_carrier == cp->encryption_carrier) {
    cp->encryption_counter = set.encryption_counter;
    std::memcpy(cp->encryption_seed, set.encryption_seed, sizeof cp->encryption_seed);
  } else if (kind == KCAR_PROTECTION_PASSWORD) {
    cp->protection_kind = kind;
    if (set.flags & KCAR_SET_PASSWORD) cp->container_flags |= KCAR_CONTAINER_PASSWORD;
    else cp->container_flags &= ~KCAR_CONTAINER_PASSWORD;
    KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
    const uint32_t tries = mgr != nullptr ? mgr->password_tries : 5;
    // The remaining tries are only ever lowered to the limit: with a limit of 5, a count of 10
    // becomes 5 and a count of 3 stays 3.
    if (kstate(cp)->password_tries > tries) kstate(cp)->password_tries = tries;
    std::memcpy(cp->password_mac, set.password_mac, sizeof cp->password_mac);
    cp->password_mac_len = set.password_mac_len;
    std::memcpy(cp->password_salt, set.password_salt, sizeof cp->password_salt);
    cp->password_salt_len = set.password_salt_len;
  } else if (kind == KCAR_PROTECTION_CONTAINER) {
    cp->protection_kind = kind;
    cp->encryption_carrier = set.encryption_carrier;
    cp->encryption_container_name =
        set.encryption_carrier && set.encryption_carrier->container_name ? set.encryption_carrier->container_name : "";
    cp->encryption_counter = set.encryption_counter;
    std::memcpy(cp->encryption_seed, set.encryption_seed, sizeof cp->encryption_seed);
  } else if (kind != KCAR_PROTECTION_SPLIT && kind != KCAR_PROTECTION_OTHER) {
    return AZU_NTE_FAIL;
  }
  if (support_flag(cp, 2)) {
    cp->secondary_encryption_counter = set.secondary_encryption_counter;
    std::memcpy(cp->secondary_encryption_seed, set.secondary_encryption_seed, sizeof cp->secondary_encryption_seed);
  }
  return 0;
}

int car_get_material_with_public_and_basic_check(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle,
                                                 KCAR_CURRENT_PARAMS* cp, KEY_MATERIAL** priv, KEY_MATERIAL** pub,
                                                 uint32_t key_spec, uint32_t prepare_flags) {
  if (handle == nullptr || kstate(cp) == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  // The private output is required and the public one optional. Both are written only after all
  // checks, so on failure the caller's pointers are unchanged; on success the caller owns separate
  // copies and the context keeps its own.
  if (priv == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  PROV_CONTEXT* prov = handle->prov;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, prepare_flags); r != 0) return done(r);
  if (uint32_t r = kcont::car_load_remask_keys(ctx, prov, cp); r != 0) return done(r);
  // The container's generator is mixed with the provider's when support bit 3 is absent. The
  // provider's is then marked only if it does not already count as set up from a carrier.
  if (!support_flag(cp, 3) && cp->prsg != nullptr) {
    auto* provider_gen = static_cast<azu::crypto::PRSG*>(prov->random.gen);
    if (provider_gen != nullptr) {
      if (azu::crypto::MixPRSG(cp->prsg, provider_gen) != 0) return done(AZU_NTE_FAIL);
      if (!azu::crypto::IsInitedByCarrierPRSG(provider_gen)) azu::crypto::SetPRSGInitFlags(provider_gen, 4);
    }
  }
  KCAR_KEY_INFO* k = kcar_key_by_spec(cp, key_spec);
  // Private material is required, so a key that exists only on the card ends here with
  // AZU_NTE_NO_KEY.
  if (k == nullptr || k->priv == nullptr || !(cp->state & KCAR_STATE_HAS_KEYS)) return done(AZU_NTE_NO_KEY);
  uint32_t mode = 0;
  bool with_public = false;
  const ALG_ID a = k->alg;
  // The class of the key fixes the mask form the caller receives. The single values tested below
  // must come before the general symmetric test, since 0x661E and 0x6630 are symmetric too and
  // would otherwise get the XOR form.
  if (a == CALG_ECDSA || a == CALG_ECDH || kcar_is_gost_signature_alg(a) || kcar_is_gost_agreement_alg(a)) {
    mode = KEY_MATERIAL_MASK_MUL;
    with_public = true;
  } else if (a == 0x2220u) {
    mode = KEY_MATERIAL_MASK_XOR;
    with_public = true;
  } else if (a == 0x661Eu) {
    mode = KEY_MATERIAL_MASK_ADD32;
  } else if (a == 0x6630u) {
    mode = KEY_MATERIAL_MASK_ADD8;
  } else if (kcar_is_rsa_alg(a) || kcar_is_symmetric_alg(a)) {
    mode = KEY_MATERIAL_MASK_XOR;
  } else {
    return done(AZU_NTE_BAD_ALGID);
  }
  KEY_MATERIAL* copy = nullptr;
  const Q32* q32 = k->params != nullptr ? &k->params->q32 : nullptr;
  // The remasking works on a duplicate, so the context's key keeps its own mask. Only the
  // multiplicative form is given the curve's q32.
  if (DuplicateKeyMaterialAndRemask(k->priv, nullptr, &copy) != 0 ||
      RemaskKeyMaterialAny(copy, mode, mode == KEY_MATERIAL_MASK_MUL ? q32 : nullptr) != 0) {
    DestroyKeyMaterial(copy);
    return done(AZU_NTE_FAIL);
  }
  KEY_MATERIAL* pub_copy = nullptr;
  if (with_public) {
    if (q32 != nullptr) KeyMaterialSetQ32(copy, q32);
    if (pub != nullptr) {
      // A public part derived here is kept in the context's slot, so the next request for this key
      // finds it ready.
      if (k->pub == nullptr && kcont::get_public_material_from_private(a, k->priv, &k->pub) != 0) {
        DestroyKeyMaterial(copy);
        return done(AZU_NTE_FAIL);
      }
      const uint8_t* bytes = nullptr;
      size_t len = 0;
      // The public part is built anew from its bytes, so the caller can destroy it without
      // touching the context's.
      if (KeyMaterialPublicBytes(k->pub, &bytes, &len) != 0 ||
          CreateKeyMaterial(bytes, len, KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_XOR, k->params, &pub_copy) != 0) {
        DestroyKeyMaterial(copy);
        return done(AZU_NTE_FAIL);
      }
    }
  }
  // Both copies are checked before either is handed over, and a failed check destroys both.
  if (CheckKeyMaterial(copy) != 0 || (pub_copy != nullptr && CheckKeyMaterial(pub_copy) != 0)) {
    DestroyKeyMaterial(copy);
    DestroyKeyMaterial(pub_copy);
    return done(AZU_NTE_FAIL);
  }
  *priv = copy;
  if (pub != nullptr) *pub = pub_copy;
  return done(0);
}

int kcar_get_material_with_public(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                  KEY_MATERIAL** priv, KEY_MATERIAL** pub, uint32_t key_spec) {
  return car_get_material_with_public_and_basic_check(ctx, handle, cp, priv, pub, key_spec, 2);
}
