// Keys on functional key carriers: generation and import on the card, signatures the card makes
// (verified before they leave), key agreement, the public key of a card key, the carrier's
// capability answers and the statistical test of its random generator.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "azu/crypto/key_material.h"
#include "azu/crypto/rsa.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/context.h"
#include "kcar/curves.h"
#include "kcar/fkc.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcont/header.h"
#include "kcont/keys.h"

namespace {

constexpr uint32_t kNotOffered = 0x80100022u;

KCAR_CURRENT_PARAMS* carrier_of(CONTAINER_HANDLE* handle) {
  return handle != nullptr && kstate(handle->carrier) != nullptr ? handle->carrier : nullptr;
}

uint32_t options(const KCAR_CURRENT_PARAMS* cp) { return kstate(cp)->fkc_options; }

bool is_new(const KCAR_CURRENT_PARAMS* cp) {
  return (kstate(cp)->container_state & KCAR_CSTATE_NEW) || (cp->state & KCAR_STATE_NEW);
}

// The entry points' frame: the operation mutex, the preparation, the releases on every way out.
template <typename Work>
uint32_t with_card(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, int mode, Work work) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  kcar_op_lock(cp);
  uint32_t r = mode < 0 ? 0 : prepare_for_container_operation(ctx, handle, cp, static_cast<uint32_t>(mode));
  if (r == 0) r = work(cp);
  kcar_release_context(cp);
  return r;
}

// The slot of the key of the given kind that exists on the card, or -1.
int card_slot(const KCAR_CURRENT_PARAMS* cp, uint32_t key_spec) {
  for (int i = 0; i < 2; ++i)
    if (cp->keys[i].alg != 0 && cp->keys[i].key_spec == key_spec) return i;
  return -1;
}

void reverse_into(const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// The hash algorithm a GOST key signs, or 0 for keys that take any hash.
ALG_ID bound_hash(ALG_ID alg) {
  switch (alg) {
    case 0x2E23u: case 0xAA24u: return 0x801Eu;
    case 0x2E49u: case 0xAA46u: return 0x8021u;
    case 0x2E3Du: case 0xAA42u: return 0x8022u;
    default: return 0;
  }
}

uint32_t agreement_class(ALG_ID alg) {
  switch (alg) {
    case 0x2E23u: case 0xAA24u: return 1;
    case 0x2E3Du: case 0x2E49u: case 0xAA42u: case 0xAA46u: return 2;
    case 0x2203u: case 0xAA05u: return 4;
    default: return 0;
  }
}

uint32_t class_of_type(uint32_t type) {
  switch (type) {
    case 75: return 1;
    case 80: case 81: return 2;
    case 16: return 4;
    default: return 0;
  }
}

// The public material of a point the card answered (big-endian, X at 0 and Y at 64).
uint32_t public_of_point(const uint8_t* point, LPCRYPT_PARAMS params, ALG_ID alg, KEY_MATERIAL** pub) {
  if (params == nullptr || params->curve == nullptr) return AZU_NTE_FAIL;
  const size_t len = params->curve->coord_len;
  uint8_t xy[2 * KCAR_MAX_COORD];
  reverse_into(point, len, xy);
  reverse_into(point + KCAR_MAX_COORD, len, xy + len);
  uint32_t r = CreateKeyMaterial(xy, 2 * len, KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_MUL, params, pub);
  if (r == 0) KeyMaterialSetAlgorithm(*pub, alg);
  return r == 0 ? 0 : AZU_NTE_FAIL;
}

uint32_t fingerprint_of(KCAR_KEY_RECORD& k) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (KeyMaterialPublicBytes(k.pub, &p, &n) != 0 || kcont::get_fp_from_pubkey(k.alg, p, n, k.fingerprint, 8) != 0)
    return AZU_NTE_NO_MEMORY;
  k.fingerprint_len = 8;
  return 0;
}

// The key goes to the card as its mask-mode-0 parts; the working copy is destroyed at once.
uint32_t import_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, KCAR_KEY_RECORD& staged,
                    const KEY_MATERIAL* priv, uint32_t permissions, uint32_t curve_id, const char* oid, uint32_t* slot) {
  KEY_MATERIAL* copy = nullptr;
  if (DuplicateKeyMaterialAndRemask(priv, nullptr, &copy) != 0) return AZU_NTE_FAIL;
  uint32_t r = kcont::get_public_material_from_private(staged.alg, copy, &staged.pub) == 0 ? 0 : AZU_NTE_FAIL;
  azu::SecureBytes value, mask;
  if (r == 0 && (RemaskKeyMaterialAny(copy, 0, nullptr) != 0 || GetKeyMaterialMasked(copy, value, mask) != 0))
    r = AZU_NTE_FAIL;
  DestroyKeyMaterial(copy);
  if (r != 0) return r;
  const uint8_t* pub = nullptr;
  size_t n = 0;
  if (KeyMaterialPublicBytes(staged.pub, &pub, &n) != 0 || n != 2 * value.size() || mask.size() != value.size())
    return AZU_NTE_FAIL;
  return car_simple_key_set(ctx, prov, cp, staged.key_spec, staged.alg, permissions, value.data(), mask.data(),
                            value.size(), pub, curve_id, oid, staged.key_flags, slot);
}

// The user role logs in before a key operation that needs it, so that the card is asked once.
uint32_t login_user_first(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (!(kstate(cp)->auth_roles & 0x02u)) return 0;
  const uint32_t s = car_get_auth_state(ctx, prov, cp, 0x20u);
  if (!is_auth_code(s)) return 0;
  return PerformAuth(ctx, prov, cp, 0x20u);
}

}  // namespace

uint32_t car_userkey_offered(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                             std::vector<std::string>& texts, std::vector<uint32_t>& ids) {
  texts.clear();
  ids.clear();
  // The OID list: its length first, then the texts one after another, each with its NUL.
  TReaderInfoBuffer rec{0, nullptr};
  uint32_t r = car_userkey_oids_list(ctx, prov, cp, &rec);
  if (r == 0) {
    std::vector<unsigned char> list(rec.length + 1, 0);
    rec = TReaderInfoBuffer{list.size() - 1, list.data()};
    if ((r = car_userkey_oids_list(ctx, prov, cp, &rec)) != 0) return r;
    for (size_t at = 0; at < list.size() && list[at] != 0;) {
      const char* t = reinterpret_cast<const char*>(list.data() + at);
      texts.emplace_back(t);
      at += std::strlen(t) + 1;
    }
    return 0;
  }
  if (r != AZU_ERROR_NOT_SUPPORTED) return r;
  uint32_t list[50] = {};
  size_t count = 50;
  if ((r = car_userkey_elliptic_curve_id_list(ctx, prov, cp, list, &count)) != 0) return r;
  ids.assign(list, list + std::min<size_t>(count, 50));
  return 0;
}

uint32_t car_userkey_oid_satisfies(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const ASN1OBJID* oid,
                                   uint32_t* ok) {
  if (ok == nullptr || oid == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *ok = 0;
  char text[64] = {};
  uint32_t id = 0;
  if (ec_oid_to_str(oid, text) != 0 || ec_oid_to_rdr_id(oid, &id) != 0) return AZU_NTE_BAD_DATA;
  std::vector<std::string> texts;
  std::vector<uint32_t> ids;
  if (uint32_t r = car_userkey_offered(ctx, prov, cp, texts, ids)) return r;
  *ok = (std::find(texts.begin(), texts.end(), text) != texts.end() || std::find(ids.begin(), ids.end(), id) != ids.end())
            ? 1
            : 0;
  return 0;
}

uint32_t kcar_is_able_set_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flag) {
  if (flag == nullptr || carrier_of(handle) == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Invalid param ptrs");
    return AZU_ERROR_INVALID_PARAMETER;
  }
  return with_card(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* cp) {
    *flag = (options(cp) & KCAR_FKC_OPTION_IMPORT) ? 1 : 0;
    return 0u;
  });
}

uint32_t kcar_is_bad_rng(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flag) {
  if (flag == nullptr || carrier_of(handle) == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Invalid param ptrs");
    return AZU_ERROR_INVALID_PARAMETER;
  }
  return with_card(ctx, handle, -1, [&](KCAR_CURRENT_PARAMS* cp) {
    *flag = (options(cp) & KCAR_FKC_OPTION_WEAK_RNG) ? 1 : 0;
    return 0u;
  });
}

int kcar_is_able_dh(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, uint32_t* mode) {
  if (mode == nullptr || handle == nullptr || carrier_of(handle) == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Invalid param ptrs");
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  }
  return kcar_answer(ctx, with_card(ctx, handle, 0, [&](KCAR_CURRENT_PARAMS* cp) {
    if (!kcar_keys_on_card(cp)) {
      *mode = 1;
      return 0u;
    }
    const int slot = card_slot(cp, key_spec);
    uint32_t cls = 0;
    if (slot < 0) {
      cls = class_of_type(handle->prov->info.type);
    } else {
      const KCAR_KEY_INFO& k = cp->keys[slot];
      const bool agreeing = k.key_spec == 1 || k.alg == 0x2E23u || (k.key_flags & 0x2000u);
      cls = agreeing ? agreement_class(k.alg) : 0;
    }
    const uint32_t opt = options(cp);
    const uint32_t m = (opt >> 5) & 3u;
    const bool listed = (cls == 1 && (opt & KCAR_FKC_OPTION_AGREE_2001)) || (cls == 2 && (opt & KCAR_FKC_OPTION_AGREE_2012)) ||
                        (cls == 4 && (opt & KCAR_FKC_OPTION_AGREE_OTHER));
    *mode = listed && (m == 1 || m == 2) ? m : 0;
    return 0u;
  }));
}

uint32_t kcar_fkc_create_user_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KEY_MATERIAL* priv,
                                  uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec,
                                  LPCRYPT_PARAMS cipher_params, const uint8_t* seed, uint32_t seed_len,
                                  KEY_MATERIAL** pub) {
  KCAR_CURRENT_PARAMS* cp = carrier_of(handle);
  if (cp == nullptr || pub == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *pub = nullptr;
  PROV_CONTEXT* prov = handle->prov;
  kcar_op_lock(cp);
  bool created = false;
  auto done = [&](uint32_t r) {
    if (r != 0 && created) car_folder_clear(ctx, prov, cp);
    DeleteSetInfo(ctx, cp);
    kcar_release_context(cp);
    return r;
  };
  uint32_t r = prepare_for_container_operation(ctx, handle, cp, is_new(cp) ? 0u : 3u);
  if (r != 0) return done(r);
  if (key_spec != 1 && key_spec != 2) return done(AZU_NTE_BAD_ALGID);
  const uint32_t kind = kcar_card_key_kind(alg);
  if (kind == 0) return done(AZU_NTE_BAD_ALGID);
  if (priv != nullptr && !(options(cp) & KCAR_FKC_OPTION_IMPORT)) return done(kNotOffered);
  uint32_t slot = 0;
  bool replacing = false;
  if ((r = prepare_new_set_key(ctx, handle, cp, key_flags, params, alg, key_spec, cipher_params, nullptr, 0, 0, &slot,
                               &replacing)) != 0)
    return done(r);
  KCAR_SET_INFO& set = *cp->set_info;
  KCAR_KEY_RECORD& staged = set.keys[slot];
  const uint32_t permissions =
      (options(cp) & KCAR_FKC_OPTION_AGREE_MODE) && (key_spec == 1 || alg == 0x2E23u || (key_flags & 0x2000u)) ? 1 : 0;
  uint32_t curve_id = 0;
  char oid_text[64] = {};
  const uint32_t rsa_bits = key_flags >> 16;
  if (kind == 5) {
    // RSA keys: a length the carrier offers (its range and step); the card makes them itself.
    uint32_t range[3] = {};
    if ((r = car_userkey_rsa_len_range(ctx, prov, cp, range)) != 0) return done(r);
    if (priv != nullptr || rsa_bits < range[0] || rsa_bits > range[1] ||
        (range[2] != 0 && (rsa_bits - range[0]) % range[2] != 0))
      return done(kNotOffered);
  } else {
    if (params == nullptr || params->oid == nullptr || ec_oid_to_rdr_id(params->oid, &curve_id) != 0 ||
        ec_oid_to_str(params->oid, oid_text) != 0)
      return done(kNotOffered);
    uint32_t offered = 0;
    if ((r = car_userkey_oid_satisfies(ctx, prov, cp, params->oid, &offered)) != 0) return done(r);
    if (!offered) return done(kNotOffered);
  }
  // The login selects the applet, so the carrier's flags are known before the folder is made (a
  // new container's context has not read them yet).
  if ((r = login_user_first(ctx, prov, cp)) != 0) return done(r);
  if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(kstate(cp)->container_state & KCAR_CSTATE_EXISTS)) {
    if ((r = create_container_folder(ctx, handle, cp)) != 0) return done(r);
    created = true;
  }
  uint32_t card_slot_number = slot;
  if (priv != nullptr) {
    r = import_key(ctx, prov, cp, staged, priv, permissions, curve_id, oid_text, &card_slot_number);
  } else if (kind == 5) {
    uint8_t record[KCAR_RSA_RECORD] = {};
    r = car_simple_key_gen(ctx, prov, cp, key_spec, alg, permissions, 0, oid_text, rsa_bits >> 3, seed, seed_len,
                           key_flags, &card_slot_number, record);
    if (r == 0) r = rsa_public_of_record(ctx, record, alg, &staged.pub);
  } else {
    uint8_t point[2 * KCAR_MAX_COORD] = {};
    r = car_simple_key_gen(ctx, prov, cp, key_spec, alg, permissions, curve_id, oid_text, 0, seed, seed_len, key_flags,
                           &card_slot_number, point);
    if (r == 0) r = public_of_point(point, params, alg, &staged.pub);
  }
  if (r == 0 && card_slot_number != slot) r = AZU_NTE_BAD_KEY;
  if (r == 0) {
    staged.owned = true;
    r = fingerprint_of(staged);
  }
  if (r != 0) return done(r);
  set.write_flags |= KCAR_WRITE_HEADER;
  if ((r = SetContainer(ctx, prov, cp)) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Can not set container");
    return done(r);
  }
  created = false;
  if (DuplicateKeyMaterialAndRemask(staged.pub, nullptr, pub) != 0) return done(AZU_NTE_NO_MEMORY);
  done_new_set_key(cp, &staged, slot, replacing);
  cp->state |= KCAR_STATE_HAS_KEYS;
  const CARRIER_NAMES* n = kstate(cp)->names;
  const char* reader = get_current_reader_name(cp);
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING,
                "A new key was created. AlgId: 0x%X, KeySpec: 0x%X, Container: \"%s\", Reader: \"%s\", "
                "Media unique name: \"%s\", Folder: \"%s\".",
                alg, key_spec, n && n->name ? n->name : "", reader ? reader : "", n && n->unique ? n->unique : "n/a",
                n && n->folder ? n->folder : (n && n->name ? n->name : ""));
  return done(0);
}

int kcar_get_public_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, KEY_MATERIAL** pub,
                        LPCRYPT_PARAMS* params) {
  if (pub == nullptr || carrier_of(handle) == nullptr) return kcar_answer(ctx, AZU_NTE_FAIL);
  *pub = nullptr;
  return kcar_answer(ctx, with_card(ctx, handle, 1, [&](KCAR_CURRENT_PARAMS* cp) {
    if (cp->keys[0].alg != 0 && kcar_is_symmetric_alg(cp->keys[0].alg)) return AZU_NTE_BAD_ALGID;
    const int slot = card_slot(cp, key_spec);
    if (slot < 0 || cp->keys[slot].pub == nullptr) return AZU_NTE_NO_KEY;
    if (DuplicateKeyMaterialAndRemask(cp->keys[slot].pub, nullptr, pub) != 0) return AZU_NTE_NO_MEMORY;
    if (params != nullptr) *params = cp->keys[slot].params;
    return 0u;
  }));
}

// The card's signature of a digest: in two steps on carriers that sign so (the key data of the
// second step is not kept), else in one.
static uint32_t card_signature(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, LPCRYPT_PARAMS params,
                        uint32_t slot, uint32_t key_spec, ALG_ID alg, void* carrier_hash, const uint8_t* hash, size_t take,
                        uint8_t* made, size_t made_len) {
  if (!(kstate(cp)->fkc_options & KCAR_FKC_OPTION_TWO_STEP))
    return car_signature_simple(ctx, prov, cp, slot, key_spec, alg, carrier_hash, hash, take, made, made_len);
  KCAR_KEY_DATA* key_data = nullptr;
  const uint32_t r = car_weak_signature_simple(ctx, prov, cp, params, slot, key_spec, alg, carrier_hash, hash, take, made,
                                               made_len, &key_data);
  if (key_data != nullptr) {
    support_secure_wipe(key_data, sizeof *key_data);
    rFreeMemory(ctx, key_data);
  }
  return r;
}

uint32_t generate_elliptic_signature(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                                     LPCRYPT_PARAMS params, bool exact, const KEY_MATERIAL* pub, void* carrier_hash,
                                     const uint8_t* hash, size_t hash_len, uint8_t* sig, size_t* sig_len) {
  if (params == nullptr || params->curve == nullptr) return AZU_NTE_FAIL;
  if (sig_len == nullptr || hash == nullptr || slot > 1 || kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const size_t half = params->curve->coord_len;
  const size_t curve_hash = half;
  if (curve_hash > 64) return AZU_NTE_NOT_SUPPORTED;
  if (exact && hash_len != curve_hash) return AZU_NTE_BAD_ALGID;
  const size_t take = hash_len < curve_hash ? hash_len : curve_hash;
  if (sig == nullptr) {
    *sig_len = 2 * half;
    return 0;
  }
  if (*sig_len < 2 * half) {
    *sig_len = 2 * half;
    return AZU_ERROR_MORE_DATA;
  }
  uint32_t r = 0;
  if ((cp->universal_flags & KCAR_CARRIER_FOLDERS) && !(kstate(cp)->reader_state & KCAR_RSTATE_FOLDER) &&
      (r = car_my_folder_open(ctx, prov, cp)) != 0)
    return r;
  const KCAR_KEY_INFO& key = cp->keys[slot];
  uint8_t made[128] = {};
  r = card_signature(ctx, prov, cp, params, slot, key.key_spec, key.alg, carrier_hash, hash, take, made, 2 * half);
  const uint8_t* xy = nullptr;
  size_t n = 0;
  if (r == 0 && (pub == nullptr || KeyMaterialPublicBytes(pub, &xy, &n) != 0)) r = AZU_NTE_FAIL;
  // Only a signature that verifies with the key's public key leaves.
  if (r == 0) r = check_signature_internal(ctx, params, hash, take, xy, n, made, 2 * half, kcar_card_key_kind(key.alg) != 4);
  if (r == 0) {
    std::memcpy(sig, made, 2 * half);
    *sig_len = 2 * half;
  }
  support_secure_wipe(made, sizeof made);
  return r;
}

uint32_t sign_rsa_header_on_card(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                                 const uint8_t* digest, size_t digest_len, std::vector<uint8_t>& sig) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || st->writing_prov == nullptr || digest == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = st->writing_prov;
  const KCAR_KEY_RECORD& k0 = set.keys[0];
  const uint8_t* der = nullptr;
  size_t der_len = 0;
  azu::crypto::RsaPublicKey pk;
  if (k0.pub == nullptr || KeyMaterialPublicBytes(k0.pub, &der, &der_len) != 0 ||
      kcont::rsa_public_of(azu::crypto::ByteView(der, der_len), pk) != 0)
    return AZU_NTE_BAD_KEY;
  const size_t len = azu::crypto::RsaModulusLength(pk.n);
  std::vector<uint8_t> em;
  if (uint32_t r = azu::crypto::RsaEmsaPkcs1v15(azu::crypto::hash_alg::sha256, digest, digest_len, len, em)) return r;
  if (uint32_t r = login_user_first(ctx, prov, cp)) return r;
  sig.assign(len, 0);
  uint32_t r = car_rsa_exptmod(ctx, prov, cp, 0, k0.alg, nullptr, 0, em.data(), sig.data(), len);
  // Only a signature that verifies with the key's public key leaves.
  if (r == 0) r = azu::crypto::RsaVerifyPkcs1v15(pk, azu::crypto::hash_alg::sha256, digest, digest_len, sig.data(), sig.size());
  if (r != 0) sig.clear();
  return r;
}

uint32_t sign_header_on_card(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, const uint8_t* tbs,
                             size_t tbs_len, const uint8_t* digest, size_t digest_len, uint8_t* sig, size_t* sig_len) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || st->writing_prov == nullptr || sig == nullptr || sig_len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  PROV_CONTEXT* prov = st->writing_prov;
  const KCAR_KEY_RECORD& k0 = set.keys[0];
  if (k0.pub == nullptr || k0.params == nullptr || k0.params->curve == nullptr) return AZU_NTE_BAD_KEY;
  if (uint32_t r = login_user_first(ctx, prov, cp)) return r;
  // A carrier that hashes itself hashes the whole tbsHeader; its value must be the provider's.
  if (st->fkc_options & KCAR_FKC_OPTION_CARRIER_HASH) {
    void* h = nullptr;
    uint32_t r = car_hash_init(ctx, prov, cp, bound_hash(k0.alg), &h);
    if (r == 0) {
      size_t taken = 0;
      uint8_t value[64] = {};
      size_t len = sizeof value;
      r = car_hash_data(ctx, prov, cp, h, tbs, tbs_len, &taken);
      if (r == 0) r = car_hash_getval(ctx, prov, cp, h, value, &len);
      car_hash_destroy(ctx, prov, cp, h);
      if (r == 0 && (len != digest_len || std::memcmp(value, digest, len) != 0)) r = AZU_NTE_BAD_HASH;
      if (r != 0) return r;
    } else if (r != AZU_ERROR_NOT_SUPPORTED && r != AZU_NTE_NOT_SUPPORTED) {
      return r;
    }
  }
  const size_t half = k0.params->curve->coord_len;
  if (*sig_len < 2 * half) return AZU_ERROR_MORE_DATA;
  uint8_t made[128] = {};
  // The header is signed as every digest is: in two steps on carriers that sign so.
  uint32_t r = card_signature(ctx, prov, cp, k0.params, 0, k0.key_spec, k0.alg, nullptr, digest, std::min(digest_len, half),
                              made, 2 * half);
  const uint8_t* xy = nullptr;
  size_t n = 0;
  if (r == 0 && KeyMaterialPublicBytes(k0.pub, &xy, &n) != 0) r = AZU_NTE_FAIL;
  if (r == 0)
    r = check_signature_internal(ctx, k0.params, digest, std::min(digest_len, half), xy, n, made, 2 * half,
                                 kcar_card_key_kind(k0.alg) != 4);
  if (r == 0) {
    std::memcpy(sig, made, 2 * half);
    *sig_len = 2 * half;
  }
  support_secure_wipe(made, sizeof made);
  return r;
}

int kcar_create_full_fkc_signature(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const uint8_t* hash, size_t hash_len,
                                   ALG_ID hash_alg, void* carrier_hash, uint32_t key_spec, uint8_t* sig,
                                   size_t* sig_len) {
  if (hash == nullptr || sig_len == nullptr || carrier_of(handle) == nullptr)
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return kcar_answer(ctx, with_card(ctx, handle, 3, [&](KCAR_CURRENT_PARAMS* cp) {
    const int slot = (key_spec == 1 || key_spec == 2) ? card_slot(cp, key_spec) : -1;
    if (slot < 0) return AZU_NTE_FAIL;
    const KCAR_KEY_INFO& k = cp->keys[slot];
    const ALG_ID bound = bound_hash(k.alg);
    if (bound != 0 && bound != hash_alg) return AZU_NTE_BAD_ALGID;
    if (uint32_t r = login_user_first(ctx, handle->prov, cp)) return r;
    std::vector<uint8_t> copy(hash, hash + hash_len);
    const bool exact = k.alg != 0x2203u && k.alg != 0xAA05u;
    return generate_elliptic_signature(ctx, handle->prov, cp, static_cast<uint32_t>(slot), k.params, exact, k.pub,
                                       carrier_hash, copy.data(), copy.size(), sig, sig_len);
  }));
}

uint32_t kcar_perform_dh(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, const uint8_t* ukm,
                         size_t ukm_len, const uint8_t* blob, uint32_t blob_len, size_t result_len, const uint8_t* mask,
                         uint8_t* out) {
  if (ctx == nullptr || carrier_of(handle) == nullptr || blob == nullptr || mask == nullptr || out == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  // A UKM longer than the 16 bytes carriers take is refused before anything reaches the card.
  if (ukm_len > 16 || (ukm == nullptr && ukm_len != 0)) return AZU_ERROR_INVALID_PARAMETER;
  return with_card(ctx, handle, 3, [&](KCAR_CURRENT_PARAMS* cp) {
    const int slot = (key_spec == 1 || key_spec == 2) ? card_slot(cp, key_spec) : -1;
    if (slot < 0) return AZU_NTE_NO_KEY;
    uint8_t point[KCAR_POINT_SIZE] = {};
    uint32_t coord_len = 0;
    if (MakePointFromBlob(point, blob_len, blob, &coord_len) == nullptr) return AZU_NTE_BAD_DATA;
    uint8_t ukm_be[16] = {};
    reverse_into(ukm, ukm_len, ukm_be);
    size_t produced = result_len;
    uint32_t r = login_user_first(ctx, handle->prov, cp);
    if (r == 0)
      r = car_agreement_simple(ctx, handle->prov, cp, static_cast<uint32_t>(slot), point, coord_len, ukm_be, ukm_len,
                               mask, out, &produced);
    if (r == 0 && produced != 32 && produced != 64 && produced != coord_len) r = AZU_NTE_FAIL;
    support_secure_wipe(point, sizeof point);
    return r;
  });
}

int isGoodRandom(const uint8_t* buf, size_t len) {
  if (buf == nullptr || len == 0 || len > 2048 || len % 128 != 0) return 0;
  const double n = static_cast<double>(len);
  uint32_t counts[256] = {};
  for (size_t i = 0; i < len; ++i) ++counts[buf[i]];
  double s = 0;
  for (uint32_t c : counts) {
    const double d = c / n - 1.0 / 256;
    s += d * d;
  }
  if (n * 256 * s > 310.45738822) return 0;
  // The nibble streams: per 128-byte block, the first 128 nibbles to A, the last 128 to B.
  uint32_t a[16] = {}, b[16] = {}, joint[16][16] = {};
  for (size_t block = 0; block < len; block += 128) {
    uint8_t nib[256];
    for (size_t i = 0; i < 128; ++i) {
      nib[2 * i] = buf[block + i] >> 4;
      nib[2 * i + 1] = buf[block + i] & 0x0F;
    }
    for (size_t k = 0; k < 128; ++k) {
      ++a[nib[k]];
      ++b[nib[128 + k]];
      ++joint[nib[k]][nib[128 + k]];
    }
  }
  double t = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const double ai = a[i] / n, bj = b[j] / n;
      if (ai == 0 || bj == 0) continue;
      const double d = joint[i][j] / n - ai * bj;
      t += d * d / (ai * bj);
    }
  return n * t <= 277.268909 ? 1 : 0;
}

uint32_t check_card_rng(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  size_t block = 0;
  uint32_t r = car_get_random(ctx, prov, cp, &block, nullptr);
  if (r == AZU_ERROR_NOT_SUPPORTED) return 0;
  if (r != 0) return r;
  if (block == 0 || block > 2048) block = 2048;
  azu::SecureBytes sample(2048);
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Exactly 2048 bytes: the last request is shorter when the block does not divide it.
    for (size_t at = 0; at < sample.size();) {
      size_t n = std::min(block, sample.size() - at);
      if ((r = car_get_random(ctx, prov, cp, &n, sample.data() + at)) != 0) return r;
      if (n == 0) return AZU_ERROR_NOT_SUPPORTED;
      at += n;
    }
    if (isGoodRandom(sample.data(), sample.size())) return 0;
  }
  return AZU_NTE_PROVIDER_DLL_FAIL;
}

uint32_t rsa_public_of_record(RZ_CALL_CTX_* ctx, const uint8_t* record, ALG_ID alg, KEY_MATERIAL** pub) {
  if (record == nullptr || pub == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t e = 0, n_len = 0;
  std::memcpy(&e, record, 4);
  std::memcpy(&n_len, record + 4, 4);
  if (n_len == 0 || n_len > KCAR_RSA_RECORD - 8) return AZU_NTE_BAD_KEY;
  uint8_t* der = nullptr;
  size_t der_len = 0;
  if (uint32_t r = kcont::rsa_pubkey_to_asn1_blob(ctx, record + 8, n_len, e, &der_len, &der)) return r;
  const uint32_t r = CreateKeyMaterial(der, der_len, KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_XOR, nullptr, pub);
  rFreeMemory(ctx, der);
  if (r != 0) return AZU_NTE_BAD_KEY;
  KeyMaterialSetAlgorithm(*pub, alg);
  return 0;
}

uint32_t do_rsa_exptmod(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                        const KCAR_KEY_INFO& key, void* carrier_hash, uint32_t value, const uint8_t* in, uint8_t* out,
                        size_t len) {
  if (prov == nullptr || kstate(cp) == nullptr || in == nullptr || out == nullptr || key.pub == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  const uint8_t* der = nullptr;
  size_t der_len = 0;
  azu::crypto::RsaPublicKey pk;
  if (KeyMaterialPublicBytes(key.pub, &der, &der_len) != 0 ||
      kcont::rsa_public_of(azu::crypto::ByteView(der, der_len), pk) != 0 || pk.e.empty() || pk.e.size() > 4)
    return AZU_NTE_FAIL;
  // The completion takes the modulus at the block's length: the card's number, without a sign byte.
  std::vector<uint8_t> n(pk.n.begin() + static_cast<std::ptrdiff_t>(pk.n.size() > len ? pk.n.size() - len : 0), pk.n.end());
  if (n.size() != len) return AZU_NTE_FAIL;
  uint32_t e = 0;
  for (uint8_t b : pk.e) e = e << 8 | b;
  if (uint32_t r = car_rsa_exptmod(ctx, prov, cp, slot, key.alg, carrier_hash, value, in, out, len)) return r;
  if (prov->functions == nullptr || prov->functions->rsa_complete == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (uint32_t r = prov->functions->rsa_complete(ctx, prov, n.data(), e, in, out, len)) {
    support_secure_wipe(out, len);
    return r;
  }
  return 0;
}

int kcar_fkc_rsa_exptmod(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t key_spec, void* carrier_hash,
                         uint32_t value, const uint8_t* in, uint8_t* out, size_t len) {
  if (in == nullptr || out == nullptr || len == 0 || carrier_of(handle) == nullptr)
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  return kcar_answer(ctx, with_card(ctx, handle, 3, [&](KCAR_CURRENT_PARAMS* cp) {
    const int slot = (key_spec == 1 || key_spec == 2) ? card_slot(cp, key_spec) : -1;
    if (slot < 0 || !kcar_is_rsa_alg(cp->keys[slot].alg)) return AZU_NTE_FAIL;
    if (uint32_t r = login_user_first(ctx, handle->prov, cp)) return r;
    return do_rsa_exptmod(ctx, handle->prov, cp, static_cast<uint32_t>(slot), cp->keys[slot], carrier_hash, value, in,
                          out, len);
  }));
}
