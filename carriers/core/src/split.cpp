// Split containers (protection kind 3): sharing the keys into part containers, the split records
// of the header and the PIN information, and rebuilding the keys from the parts.
#include "kcar/split.h"

#include <cstring>

#include "azu/asn1/der.h"
#include "azu/asn1/rt.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/random.h"
#include "azu/crypto/shamir.h"
#include "azu/status.h"
#include "azu/support/trace.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/container_load.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/names.h"
#include "kcar/random_source.h"
#include "kcar/services.h"
#include "kcar/virtual_split.h"
#include "kcont/asn1.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/load.h"

namespace {

constexpr uint32_t kMaxParts = 255;         // the sharing's limit of indices
constexpr size_t kMaxPartName = 260;
constexpr uint32_t kNoCacheFlag = 0x00400000u;  // an open that leaves the context cache alone

struct Asn1 {
  ASN1CTXT c{};
  bool ok = false;
  Asn1() { ok = rtInitContext(&c) == 0; }
  Asn1(const Asn1&) = delete;
  Asn1& operator=(const Asn1&) = delete;
  ~Asn1() { rtFreeContext(&c); }
};

// A name as another container's record keeps it; empty when the part has none.
std::string part_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* part, uint32_t kind) {
  char* n = auth_get_some_name(ctx, part, kind);
  std::string s = n != nullptr ? n : "";
  rFreeMemory(ctx, n);
  return s;
}

bool is_silent(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const CONTAINER_HANDLE* handle) {
  return kcar_is_silent(prov, cp) || (handle != nullptr && (handle->acquire_flags & PROV_FLAG_SILENT)) ||
         (kstate(cp)->open_flags & PROV_FLAG_SILENT);
}

bool has_key(const KCAR_KEY_INFO& k) { return k.alg != 0 && k.key_spec != 0; }

// A key to be split: the context's own or one staged for writing.
struct SplitKey {
  ALG_ID alg = 0;
  LPCRYPT_PARAMS params = nullptr;
  uint32_t key_flags = 0;
  uint32_t key_spec = 0;
  uint32_t attributes2 = 0;
  const KEY_MATERIAL* priv = nullptr;
};

SplitKey split_key(const KCAR_KEY_INFO& k) { return {k.alg, k.params, k.key_flags, k.key_spec, k.attributes2, k.priv}; }
SplitKey split_key(const KCAR_KEY_RECORD& k) { return {k.alg, k.params, k.key_flags, k.key_spec, k.attributes2, k.priv}; }

// The sharing's parameters of a key: the curve of a curve key, none (bytes) otherwise.
template <class Key>
LPCRYPT_PARAMS sharing_params(const Key& k) {
  return kcar_is_symmetric_alg(k.alg) ? nullptr : k.params;
}

// A working copy of a key as the sharing takes it: mode 48 with the curve's Q for curve keys.
uint32_t sharing_copy(const SplitKey& k, KEY_MATERIAL** out) {
  *out = nullptr;
  KEY_MATERIAL* copy = nullptr;
  LPCRYPT_PARAMS p = sharing_params(k);
  const uint32_t mode = p != nullptr ? KEY_MATERIAL_MASK_MUL : KEY_MATERIAL_MASK_XOR;
  if (DuplicateKeyMaterialAndRemask(k.priv, nullptr, &copy) != 0 ||
      RemaskKeyMaterialAny(copy, mode, p != nullptr ? &p->q32 : nullptr) != 0) {
    DestroyKeyMaterial(copy);
    return AZU_NTE_FAIL;
  }
  if (p != nullptr) {
    KeyMaterialSetParams(copy, p);
    KeyMaterialSetQ32(copy, &p->q32);
  }
  *out = copy;
  return 0;
}

uint32_t key_length(const KEY_MATERIAL* m) {
  KEY_MATERIAL_INFO info{};
  return m != nullptr && KeyMaterialGetInfo(m, &info) == 0 ? info.length : 0;
}

// Cuts one key into the shares of every part (indices 1 to n), seeded afresh.
uint32_t split_parts_key(CARRIER_PART_OF& parts, uint32_t row, const SplitKey& k, const uint8_t seed[32]) {
  if (k.priv == nullptr) return AZU_NTE_BAD_KEY;
  for (KEY_MATERIAL*& s : parts.shares[row]) {
    DestroyKeyMaterial(s);
    s = nullptr;
  }
  parts.shares[row].assign(parts.count, nullptr);
  KEY_MATERIAL* copy = nullptr;
  if (uint32_t r = sharing_copy(k, &copy)) return r;
  const size_t len = key_length(copy);
  uint32_t r = TestSharedSecret_1(parts.count, parts.threshold, sharing_params(k), len);
  azu::crypto::PRSG* gen = r == 0 ? azu::crypto::CreatePRSGenerator() : nullptr;
  if (r == 0 && (gen == nullptr || azu::crypto::DSRFInitRSG(gen, seed, 32) != 0)) r = AZU_NTE_FAIL;
  std::vector<uint32_t> indices(parts.count);
  for (uint32_t i = 0; i < parts.count; ++i) indices[i] = i + 1;
  if (r == 0)
    r = CreateSharedSecret_1(parts.count, parts.threshold, sharing_params(k), copy, indices.data(),
                             parts.shares[row].data(), gen);
  azu::crypto::DestroyPRSGenerator(gen);
  DestroyKeyMaterial(copy);
  return r == 0 ? 0 : AZU_NTE_FAIL;
}

// 32 seed bytes from the random source: the Streebog-256 digest of 43 gathered bytes, which are
// zeroed.
uint32_t seed_from_source(uint8_t seed[32]) {
  uint8_t gathered[43];
  uint32_t r = kcar_random_from_source(gathered, sizeof gathered);
  if (r == 0) {
    azu::crypto::Bytes digest;
    r = azu::crypto::hash_data(azu::crypto::hash_alg::streebog256, azu::crypto::ByteView(gathered, sizeof gathered), digest);
    if (r == 0 && digest.size() == 32) std::memcpy(seed, digest.data(), 32);
    else r = AZU_NTE_FAIL;
    azu::crypto::wipe(digest.data(), digest.size());
  }
  azu::crypto::wipe(gathered, sizeof gathered);
  return r;
}

// 32 seed bytes for a split: from the system generator, or from the configured random source when
// the setting asks for it.
uint32_t split_seed(uint8_t seed[32]) {
  int32_t from_source = 0;
  if (car_config_get_long("\\config\\Parameters\\SeedFromRandomSource", &from_source) == 0 && from_source == 1)
    return seed_from_source(seed);
  return azu::crypto::system_random(seed, 32) == 0 ? 0 : AZU_NTE_FAIL;
}

// The algorithm a share of a symmetric key is kept under in its part.
ALG_ID share_alg(ALG_ID alg) {
  return (alg == 0x661Eu || alg == 0x6630u || alg == 0x6631u || alg == 0x6616u) ? 0x6616u : 0x6615u;
}

// Writes the share of one key into the part: as the key itself for curve keys and a threshold of 1,
// else as secret bytes of 0x6616 or 0x6615.
uint32_t sync_one_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const SplitKey& k, KEY_MATERIAL* share,
                      KCAR_CURRENT_PARAMS* part, bool whole) {
  CONTAINER_HANDLE h = kcar_handle_for(prov, part, kstate(part)->open_flags);
  const uint64_t word = static_cast<uint64_t>(k.attributes2) << 32;
  if (whole || !kcar_is_symmetric_alg(k.alg)) {
    if (!kcar_set_material_set_protection(ctx, &h, part, share, k.key_flags, k.params, k.alg, k.key_spec, nullptr, 1,
                                          nullptr, word))
      return rGetLastError(ctx);
    return 0;
  }
  KEY_MATERIAL* copy = nullptr;
  if (DuplicateKeyMaterialAndRemask(share, nullptr, &copy) != 0 || RemaskKeyMaterialAny(copy, KEY_MATERIAL_MASK_XOR, nullptr)) {
    DestroyKeyMaterial(copy);
    return AZU_NTE_BAD_KEYSET;
  }
  const int ok = kcar_set_material_set_protection(ctx, &h, part, copy, k.key_flags, nullptr, share_alg(k.alg),
                                                  k.key_spec, nullptr, 1, nullptr, word);
  DestroyKeyMaterial(copy);
  return ok ? 0 : rGetLastError(ctx);
}

// Copies the signature key and then the exchange key (keys[row]; a row without material is
// skipped) into part i.
uint32_t carrier_sync(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const SplitKey keys[2], CARRIER_PART_OF& parts,
                      uint32_t i) {
  for (uint32_t spec : {2u, 1u}) {
    for (uint32_t row = 0; row < 2; ++row) {
      const SplitKey& k = keys[row];
      if (k.key_spec != spec || k.priv == nullptr) continue;
      if (parts.shares[row].size() <= i || parts.shares[row][i] == nullptr) return AZU_NTE_BAD_KEYSET;
      if (uint32_t r = sync_one_key(ctx, prov, k, parts.shares[row][i], parts.parts[i], parts.threshold == 1)) {
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot write the share of part %u, err: 0x%x", i + 1, r);
        return r;
      }
    }
  }
  return 0;
}

// The share of one key that a part keeps, as the sharing takes it.
uint32_t load_part_key_material(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* part,
                                const KCAR_KEY_INFO& k, uint32_t flags, KEY_MATERIAL** out) {
  *out = nullptr;
  CONTAINER_HANDLE h = kcar_handle_for(prov, part, flags);
  KEY_MATERIAL* share = nullptr;
  if (!car_get_material_with_public_and_basic_check(ctx, &h, part, &share, nullptr, k.key_spec, 2))
    return rGetLastError(ctx);
  LPCRYPT_PARAMS p = sharing_params(k);
  if (p != nullptr) {
    KeyMaterialSetParams(share, p);
    KeyMaterialSetQ32(share, &p->q32);
  }
  *out = share;
  return 0;
}

// The rebuilt key checked against what the header keeps of it: the public key's fingerprint, or
// the check value of a symmetric key (compared in constant time).
uint32_t check_rebuilt_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const KCAR_KEY_INFO& k, KEY_MATERIAL* key,
                           KEY_MATERIAL** pub) {
  *pub = nullptr;
  uint8_t value[8] = {};
  if (kcar_is_symmetric_alg(k.alg)) {
    if (hash_sym_key(ctx, prov, key, k.alg, k.params, value) != 0) return AZU_NTE_BAD_KEY;
  } else {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    if (kcont::get_public_material_from_private(k.alg, key, pub) != 0 || KeyMaterialPublicBytes(*pub, &bytes, &len) != 0 ||
        kcont::get_fp_from_pubkey(k.alg, bytes, len, value, sizeof value) != 0) {
      DestroyKeyMaterial(*pub);
      *pub = nullptr;
      return AZU_NTE_BAD_KEY;
    }
  }
  const bool same = k.fingerprint_len >= 8 &&
                    azu::crypto::equal_ct(azu::crypto::ByteView(value, 8), azu::crypto::ByteView(k.fingerprint, 8));
  azu::crypto::wipe(value, sizeof value);
  if (!same) {
    DestroyKeyMaterial(*pub);
    *pub = nullptr;
    return AZU_NTE_BAD_KEY;
  }
  return 0;
}

// Rebuilds the key of one row from the first k shares at hand; 0x80090003 with fewer.
uint32_t merge_parts_key(const CARRIER_PART_OF& parts, uint32_t row, const KCAR_KEY_INFO& k, KEY_MATERIAL** out) {
  *out = nullptr;
  std::vector<KEY_MATERIAL*> copies;
  std::vector<uint32_t> indices;
  auto done = [&](uint32_t r) {
    for (KEY_MATERIAL* c : copies) DestroyKeyMaterial(c);
    return r;
  };
  for (uint32_t i = 0; i < parts.shares[row].size() && copies.size() < parts.threshold; ++i) {
    KEY_MATERIAL* s = parts.shares[row][i];
    if (s == nullptr) continue;
    KEY_MATERIAL* c = nullptr;
    if (DuplicateKeyMaterialAndRemask(s, nullptr, &c) != 0) return done(AZU_NTE_FAIL);
    copies.push_back(c);
    indices.push_back(i + 1);
  }
  if (copies.size() < parts.threshold) return done(AZU_NTE_BAD_KEY);
  const uint32_t len = key_length(copies[0]);
  if (len == 0 || TestSharedSecret_1(parts.count, parts.threshold, sharing_params(k), len) != 0)
    return done(AZU_NTE_BAD_KEY);
  KEY_MATERIAL* key = nullptr;
  if (PrepareSecretShared_1(parts.count, parts.threshold, sharing_params(k), indices.data(), copies.data(), &key) != 0)
    return done(AZU_NTE_BAD_KEY);
  KeyMaterialSetAlgorithm(key, k.alg);
  if (kcar_is_symmetric_alg(k.alg)) KeyMaterialSetLengths(key, len, len);
  *out = key;
  return done(0);
}

// Rebuilds every key of the container and makes it the context's key of its row.
uint32_t merge_parts(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const CARRIER_PART_OF& parts) {
  for (uint32_t row = 0; row < 2; ++row) {
    KCAR_KEY_INFO& k = cp->keys[row];
    if (!has_key(k)) continue;
    KEY_MATERIAL* key = nullptr;
    if (uint32_t r = merge_parts_key(parts, row, k, &key)) return r;
    KEY_MATERIAL* pub = nullptr;
    if (uint32_t r = check_rebuilt_key(ctx, prov, k, key, &pub)) {
      DestroyKeyMaterial(key);
      return r;
    }
    DestroyKeyMaterial(k.priv);
    DestroyKeyMaterial(k.pub);
    k.priv = key;
    k.pub = pub;
    k.loaded_copy = true;
  }
  return 0;
}

// Opens the named parts one by one (each with its own windows) and takes their shares until k
// parts have given theirs; parts that cannot be opened or loaded are passed over.
// Takes the share of every key of the container from one part; false when one cannot be had.
bool take_shares(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, KCAR_CURRENT_PARAMS* part,
                 uint32_t flags, CARRIER_PART_OF& parts, uint32_t i) {
  if (!kcar_load_container(ctx, prov, part)) return false;
  for (uint32_t row = 0; row < 2; ++row) {
    if (!has_key(cp->keys[row])) continue;
    KEY_MATERIAL* share = nullptr;
    if (load_part_key_material(ctx, prov, part, cp->keys[row], flags, &share) != 0) return false;
    DestroyKeyMaterial(parts.shares[row][i]);
    parts.shares[row][i] = share;
  }
  return true;
}

uint32_t load_parts_containers_k(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                 const NK_AUTH_PARAMS& names, CARRIER_PART_OF& parts) {
  const uint32_t flags = (kstate(cp)->open_flags & ~(PROV_FLAG_NEWKEYSET | PROV_FLAG_DELETEKEYSET)) | kNoCacheFlag;
  const CARRIER_PART_OF* given = kstate(cp)->part_of;
  uint32_t present = 0;
  for (uint32_t i = 0; i < names.n && present < parts.threshold; ++i) {
    KCAR_CURRENT_PARAMS* held = given != nullptr && i < given->parts.size() ? given->parts[i] : nullptr;
    const std::string& name = names.names[i];
    bool all = false;
    if (held != nullptr) {
      all = take_shares(ctx, prov, cp, held, kstate(held)->open_flags, parts, i);
    } else {
      if (name.empty() || name.size() > kMaxPartName) continue;
      CONTAINER_HANDLE h = kcar_handle_for(prov, nullptr, flags);
      KCAR_CURRENT_PARAMS* part = nullptr;
      if (!kcar_open(ctx, &h, name.c_str(), flags, &part) || part == nullptr) continue;
      h.carrier = part;
      all = take_shares(ctx, prov, cp, part, flags, parts, i);
      kcar_close(ctx, &h, part);
    }
    if (!all) {
      for (auto& row : parts.shares) {
        DestroyKeyMaterial(row[i]);
        row[i] = nullptr;
      }
      continue;
    }
    ++present;
  }
  return present < parts.threshold ? KCAR_WRONG_PIN : 0;
}

// The parts of a conversion: present, not the container itself, each once.
uint32_t check_given_parts(KCAR_CURRENT_PARAMS* cp, KCAR_CURRENT_PARAMS* const* parts, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (kstate(parts[i]) == nullptr) return AZU_NTE_BAD_FLAGS;
    if (parts[i] == cp) return AZU_SCARD_E_INVALID_CHV;
    for (uint32_t j = 0; j < i; ++j)
      if (parts[j] == parts[i]) return KCAR_WRONG_PIN;
  }
  return 0;
}

uint32_t check_split_size(uint32_t n, uint32_t k) {
  return (n == 0 || k == 0 || k > n || n > kMaxParts) ? KCAR_WRONG_PIN : 0;
}

// A virtual part's index travels in four bits of the part synchronisation: more parts than that
// could never all be written.
constexpr uint32_t kMaxVirtualParts = 16;
constexpr uint32_t kSyncIndexFlag = 0x100000u;

// The checks of a set-PIN or change-PIN split call before the container is locked.
uint32_t check_split_call(CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* const* parts, uint32_t n, uint32_t k,
                          uint32_t type) {
  if (handle == nullptr || handle->prov == nullptr || kstate(handle->carrier) == nullptr ||
      (parts == nullptr && type != KCAR_SPLIT_VIRTUAL))
    return AZU_NTE_BAD_KEY_STATE;
  if (type != KCAR_SPLIT_PARTS && type != KCAR_SPLIT_VIRTUAL_NAMED && type != KCAR_SPLIT_VIRTUAL)
    return AZU_NTE_NOT_SUPPORTED;
  if (type == KCAR_SPLIT_VIRTUAL && n > kMaxVirtualParts) return KCAR_WRONG_PIN;
  return check_split_size(n, k);
}

// The container a split call is about (locked): one that exists, not a functional key carrier.
uint32_t check_split_target(KCAR_CURRENT_PARAMS* cp) {
  const KCAR_CTX_STATE* st = kstate(cp);
  if (st->names == nullptr || (st->names->name_flags & KCAR_NAME_NO_CONTAINER)) return AZU_SCARD_E_NO_CONTAINER;
  if (cp->carrier_flags & KCAR_CARRIER_FKC) return AZU_NTE_BAD_KEY_STATE;
  return 0;
}


// A secret key longer than its share algorithm holds.
bool too_long_to_split(const SplitKey& k) {
  const uint32_t len = key_length(k.priv);
  return (k.alg == 0x6615u && len > 480) || (k.alg == 0x6616u && len > 384);
}

// The keys a conversion may take: no RSA key, no secret key too long to split.
uint32_t check_splittable(const KCAR_CURRENT_PARAMS* cp) {
  for (const KCAR_KEY_INFO& k : cp->keys) {
    if (!has_key(k)) continue;
    if (kcar_is_rsa_alg(k.alg)) return AZU_NTE_BAD_KEYSET;
    if (too_long_to_split(split_key(k))) return AZU_NTE_BAD_TYPE;
  }
  return 0;
}

// Splits every key with material into the parts and writes each part in order, stopping at the
// first failure.
uint32_t split_and_write_parts(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const SplitKey keys[2],
                               CARRIER_PART_OF& parts) {
  uint8_t seed[32];
  for (uint32_t row = 0; row < 2; ++row) {
    if (keys[row].priv == nullptr) continue;
    uint32_t r = split_seed(seed);
    if (r == 0) r = split_parts_key(parts, row, keys[row], seed);
    azu::crypto::wipe(seed, sizeof seed);
    if (r != 0) return r;
  }
  // Every part holds its share before the main container is written.
  car_release_container_mutex(cp);
  for (uint32_t i = 0; i < parts.count; ++i)
    if (uint32_t r = carrier_sync(ctx, prov, keys, parts, i)) return r;
  return 0;
}

// Takes over the split protection after the main container was written.
void take_split_protection(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const std::vector<uint8_t>& part_info,
                           uint32_t kind = KCAR_PROTECTION_SPLIT) {
  cp->protection_kind = kind;
  cp->part_info = part_info;
  cp->container_flags &= ~KCAR_CONTAINER_PASSWORD;
  azu::crypto::wipe(cp->password_mac, sizeof cp->password_mac);
  cp->password_mac_len = 0;
  DeleteMyPassword(ctx, cp, KCAR_POSITION_CONTAINER);
}

// The conversion of a container with keys: shares into every part, then the main container.
uint32_t convert_to_split(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                          KCAR_CURRENT_PARAMS* const* given, uint32_t n, uint32_t k) {
  PROV_CONTEXT* prov = handle->prov;
  if (uint32_t r = kcont::synchronize_container_info(ctx, prov, cp)) return r;
  for (const KCAR_KEY_INFO& key : cp->keys)
    if (has_key(key) && kcar_is_rsa_alg(key.alg)) return AZU_NTE_BAD_KEYSET;
  bool backup = false;
  if (uint32_t r = kcont::load_exportable_container(ctx, prov, cp, backup)) return r;
  if (cp->keys[0].priv == nullptr) return AZU_NTE_BAD_KEY_STATE;
  if (uint32_t r = check_given_parts(cp, given, n)) return r;
  if (uint32_t r = check_splittable(cp)) return r;
  CARRIER_PART_OF* parts = carrier_part_of_new(n, k, true);
  if (parts == nullptr) return AZU_NTE_NO_MEMORY;
  for (uint32_t i = 0; i < n; ++i) parts->parts[i] = given[i];
  auto done = [&](uint32_t r) {
    carrier_part_of_free(parts);
    DeleteSetInfo(ctx, cp);
    return r;
  };
  if (uint32_t r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, false)) return done(r);
  KCAR_SET_INFO& set = *cp->set_info;
  set.protection_kind = KCAR_PROTECTION_SPLIT;
  set.flags |= KCAR_SET_REBUILD_PARTS;
  set.flags &= ~KCAR_SET_PASSWORD;
  set.write_flags |= KCAR_WRITE_HEADER | KCAR_WRITE_BOTH_COPIES;
  const SplitKey keys[2] = {split_key(cp->keys[0]), split_key(cp->keys[1])};
  // The main container gives up its old protection only once every part holds its share; the
  // names are taken then, a new part's folder being chosen by its first write.
  if (uint32_t r = split_and_write_parts(ctx, prov, cp, keys, *parts)) return done(r);
  std::vector<uint8_t> part_info;
  if (uint32_t r = pack_part_of_with_names(ctx, given, n, k, false, true, part_info)) return done(r);
  set.part_info = part_info;
  if (uint32_t r = ChangeContainer(ctx, handle, cp, nullptr)) return done(r);
  take_split_protection(ctx, cp, part_info);
  return done(0);
}

// The shares of a virtual split container's parts handed over by handle: each part's header must
// carry the container's identifier (all 8 bytes compared) and an index below n; its shares fill
// the slot of its index, replacing any taken before.
uint32_t take_virtual_parts(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                            KCAR_CURRENT_PARAMS* const* given, uint32_t n, CARRIER_PART_OF& parts) {
  for (uint32_t i = 0; i < n; ++i) {
    KCAR_CURRENT_PARAMS* part = given[i];
    if (part == nullptr) continue;  // a slot the caller leaves empty
    if (kstate(part) == nullptr) return AZU_NTE_BAD_FLAGS;
    if (part == cp) return KCAR_WRONG_PIN;
    uint8_t id[8] = {};
    uint32_t index = 0;
    const uint32_t r =
        vnk_get_nk2_identifier_and_index_from_part(ctx, prov, part, kstate(part)->open_flags, cp, id, &index);
    if (r == AZU_ERROR_INVALID_PARAMETER || r == AZU_NTE_NO_MEMORY) return r;
    if (r != 0) return AZU_NTE_BAD_FLAGS;
    const bool same = cp->has_split_id &&
                      azu::crypto::equal_ct(azu::crypto::ByteView(id, 8), azu::crypto::ByteView(cp->split_id, 8));
    if (index >= parts.count || !same) return KCAR_WRONG_PIN;
    if (!take_shares(ctx, prov, cp, part, kstate(part)->open_flags, parts, index))
      return rGetLastError(ctx) ? rGetLastError(ctx) : KCAR_WRONG_PIN;
  }
  return 0;
}

// Set-PIN type 9 on a reader with virtual split containers: a new container becomes a virtual
// split container of n and k (its parts are written one by one by the part synchronisation); an
// existing one takes the shares of the parts given.
uint32_t set_virtual_parts(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                           KCAR_CURRENT_PARAMS* const* given, uint32_t n, uint32_t k) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (!kcar_keeps_virtual_split(cp)) return AZU_NTE_BAD_KEYSET;
  if (st->container_state & KCAR_CSTATE_NEW) {
    std::vector<uint8_t> part_info;
    if (uint32_t r = pack_part_of_with_names(ctx, nullptr, n, k, false, false, part_info)) return r;
    CARRIER_PART_OF* fresh = carrier_part_of_new(n, k, true);
    if (fresh == nullptr) return AZU_NTE_NO_MEMORY;
    take_split_protection(ctx, cp, part_info, KCAR_PROTECTION_OTHER);
    carrier_part_of_free(st->part_of);
    st->part_of = fresh;
    return 0;
  }
  if (uint32_t r = kcont::synchronize_container_info(ctx, handle->prov, cp)) return r;
  if (cp->protection_kind != KCAR_PROTECTION_OTHER) return KCAR_WRONG_PIN;
  NK_AUTH_PARAMS names;
  if (uint32_t r = decode_auth_params_nk(cp->part_info, names)) return r;
  if (st->part_of == nullptr || st->part_of->count != names.n) {
    carrier_part_of_free(st->part_of);
    if ((st->part_of = carrier_part_of_new(names.n, names.k, true)) == nullptr) return AZU_NTE_NO_MEMORY;
  }
  if (given == nullptr) return 0;
  // The parts are containers of their own: nothing of this one is held while they load.
  car_release_container_mutex(cp);
  return take_virtual_parts(ctx, handle->prov, cp, given, n, *st->part_of);
}

// A new split of a virtual split container's keys (rebuilt from the parts handed over): a new
// identifier and new shares, kept for the part synchronisation, and the new header in the virtual
// store. The parts keep the old split until each is synchronised.
uint32_t resplit_virtual(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t n, uint32_t k) {
  PROV_CONTEXT* prov = handle->prov;
  if (!kcar_keeps_virtual_split(cp)) return AZU_NTE_BAD_KEYSET;
  if (uint32_t r = kcont::synchronize_container_info(ctx, prov, cp)) return r;
  if (cp->protection_kind != KCAR_PROTECTION_OTHER) return KCAR_WRONG_PIN;
  if (uint32_t r = check_splittable(cp)) return r;
  bool backup = false;
  if (uint32_t r = kcont::load_exportable_container(ctx, prov, cp, backup)) return r;
  if (cp->keys[0].priv == nullptr) return AZU_NTE_BAD_KEY_STATE;
  std::vector<uint8_t> part_info;
  if (uint32_t r = pack_part_of_with_names(ctx, nullptr, n, k, false, false, part_info)) return r;
  CARRIER_PART_OF* parts = carrier_part_of_new(n, k, true);
  if (parts == nullptr) return AZU_NTE_NO_MEMORY;
  uint8_t seed[32];
  for (uint32_t row = 0; row < 2; ++row) {
    const SplitKey key = split_key(cp->keys[row]);
    if (key.priv == nullptr) continue;
    uint32_t r = split_seed(seed);
    if (r == 0) r = split_parts_key(*parts, row, key, seed);
    azu::crypto::wipe(seed, sizeof seed);
    if (r != 0) {
      carrier_part_of_free(parts);
      return r;
    }
  }
  uint8_t id[8];
  if (azu::crypto::system_random(id, sizeof id) != 0) {
    carrier_part_of_free(parts);
    return AZU_NTE_FAIL;
  }
  std::memcpy(cp->split_id, id, sizeof id);
  cp->has_split_id = true;
  cp->part_info = part_info;
  carrier_part_of_free(kstate(cp)->part_of);
  kstate(cp)->part_of = parts;
  return vnk_synchronize_parts(ctx, handle, cp);
}

}  // namespace

CARRIER_PART_OF* carrier_part_of_new(uint32_t n, uint32_t k, bool with_parts) {
  auto* p = new (std::nothrow) CARRIER_PART_OF();
  if (p == nullptr) return nullptr;
  p->count = n;
  p->threshold = k;
  if (with_parts) p->parts.assign(n, nullptr);
  p->shares[0].assign(n, nullptr);
  p->shares[1].assign(n, nullptr);
  return p;
}

void carrier_part_of_free(CARRIER_PART_OF* p) {
  if (p == nullptr) return;
  for (auto& row : p->shares)
    for (KEY_MATERIAL* s : row) DestroyKeyMaterial(s);
  delete p;
}

uint32_t decode_auth_params_nk(const std::vector<uint8_t>& der, NK_AUTH_PARAMS& out) {
  out = NK_AUTH_PARAMS{};
  if (der.empty()) return KCAR_WRONG_PIN;
  Asn1 a;
  if (!a.ok) return AZU_NTE_NO_MEMORY;
  ASN1GostKeyPartInfo p{};
  xd_setp(&a.c, der.data(), der.size());
  if (asn1D_GostKeyPartInfo(&a.c, &p, ASN1_EXPLICIT, 0) != 0 || p.totalParts <= 0 || p.totalParts >= 65536 ||
      p.requiredParts <= 0 || p.requiredParts > p.totalParts)
    return KCAR_WRONG_PIN;
  out.n = static_cast<uint32_t>(p.totalParts);
  out.k = static_cast<uint32_t>(p.requiredParts);
  out.has_names = p.n != 0;
  out.names.assign(out.n, std::string());
  for (uint32_t i = 0; i < p.n && i < out.n; ++i)
    if (p.containers[i] != nullptr) out.names[i] = p.containers[i];
  return 0;
}

uint32_t pack_part_of_with_names(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* const* parts, uint32_t n, uint32_t k,
                                 bool unique, bool with_names, std::vector<uint8_t>& der) {
  der.clear();
  std::vector<std::string> names;
  if (with_names) {
    for (uint32_t i = 0; i < n; ++i) {
      names.push_back(parts != nullptr && parts[i] != nullptr ? part_name(ctx, parts[i], unique ? 2 : 0) : "");
      if (parts != nullptr && parts[i] != nullptr && names.back().empty()) return rGetLastError(ctx) ? rGetLastError(ctx) : AZU_NTE_FAIL;
    }
  }
  std::vector<const char*> texts;
  for (const std::string& s : names) texts.push_back(s.c_str());
  ASN1GostKeyPartInfo p{};
  p.totalParts = n;
  p.requiredParts = k;
  p.n = static_cast<uint32_t>(texts.size());
  p.containers = texts.empty() ? nullptr : texts.data();
  int st = 0;
  der = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return azu::asn1::enc_GostKeyPartInfo(w, p); }, &st);
  return st < 0 || der.empty() ? AZU_NTE_FAIL : 0;
}

int found_part(RZ_CALL_CTX_* ctx, const NK_AUTH_PARAMS& names, bool unique_only, KCAR_CURRENT_PARAMS* part) {
  const std::string unique = part_name(ctx, part, 2);
  const std::string plain = unique_only ? std::string() : part_name(ctx, part, 1);
  for (uint32_t i = 0; i < names.names.size(); ++i) {
    const std::string& s = names.names[i];
    if (s.empty()) continue;
    if (s == unique || (!plain.empty() && s == plain)) return static_cast<int>(i);
  }
  return -1;
}

uint32_t nk_info(const NK_AUTH_PARAMS* names, const uint8_t* identifier, uint32_t* len, uint8_t* buf) {
  if (names == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t need = 15 + (identifier != nullptr ? 8 : 0);
  if (names->has_names)
    for (const std::string& s : names->names) need += static_cast<uint32_t>(s.size() + 1);
  if (buf == nullptr) {
    *len = need;
    return 0;
  }
  if (*len < need) {
    *len = need;
    return AZU_ERROR_MORE_DATA;
  }
  std::memset(buf, 0, need);
  buf[0] = identifier == nullptr ? KCAR_SPLIT_PARTS : names->has_names ? KCAR_SPLIT_VIRTUAL_NAMED : KCAR_SPLIT_VIRTUAL;
  buf[4] = static_cast<uint8_t>(names->n);
  buf[5] = static_cast<uint8_t>(names->n >> 8);
  buf[6] = static_cast<uint8_t>(names->k);
  buf[7] = static_cast<uint8_t>(names->k >> 8);
  uint32_t at = 8;
  if (names->has_names && names->n >= 1) {
    for (const std::string& s : names->names) {
      std::memcpy(buf + at, s.data(), s.size());
      at += static_cast<uint32_t>(s.size() + 1);
    }
  }
  if (identifier != nullptr) std::memcpy(buf + at, identifier, 8);
  *len = need;
  return 0;
}

uint32_t verify_nk_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (cp->protection_kind == KCAR_PROTECTION_OTHER) {
    // The shares of the parts handed over rebuild the keys.
    const CARRIER_PART_OF* given = kstate(cp)->part_of;
    if (given == nullptr) return KCAR_WRONG_PIN;
    car_release_container_mutex(cp);
    return merge_parts(ctx, prov, cp, *given);
  }
  if (cp->protection_kind != KCAR_PROTECTION_SPLIT) return AZU_NTE_NOT_SUPPORTED;
  NK_AUTH_PARAMS names;
  if (uint32_t r = decode_auth_params_nk(cp->part_info, names)) return r;
  if (is_silent(prov, cp, nullptr)) return KCAR_WRONG_PIN;
  CARRIER_PART_OF* parts = carrier_part_of_new(names.n, names.k, true);
  if (parts == nullptr) return AZU_NTE_NO_MEMORY;
  // The parts are containers of their own: nothing of this one is held while they are opened.
  car_release_container_mutex(cp);
  uint32_t r = load_parts_containers_k(ctx, prov, cp, names, *parts);
  if (r == 0) r = merge_parts(ctx, prov, cp, *parts);
  carrier_part_of_free(parts);
  // Parts handed over serve this rebuild only: they are the caller's.
  carrier_part_of_free(kstate(cp)->part_of);
  kstate(cp)->part_of = nullptr;
  return r;
}

std::vector<std::string> split_parts_to_delete(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (handle == nullptr || kstate(cp) == nullptr || (cp->carrier_flags & KCAR_CARRIER_FKC) ||
      is_silent(handle->prov, cp, handle) || !is_software_password_container(cp) || (mgr != nullptr && mgr->short_names))
    return {};
  // The header tells whether this is a split container; one that cannot be read has no parts.
  if (!(cp->state & KCAR_STATE_SYNCHRONISED) && kcont::synchronize_container_info(ctx, handle->prov, cp) != 0) return {};
  NK_AUTH_PARAMS names;
  if (cp->protection_kind != KCAR_PROTECTION_SPLIT || decode_auth_params_nk(cp->part_info, names) != 0) return {};
  if (!carrier_delete_parts(ctx, handle->prov)) return {};
  std::vector<std::string> out;
  for (const std::string& n : names.names)
    if (!n.empty() && n.size() <= kMaxPartName) out.push_back(n);
  return out;
}

void delete_split_parts(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                        const std::vector<std::string>& names) {
  if (names.empty()) return;
  car_release_container_mutex(cp);
  const uint32_t flags = (kstate(cp)->open_flags & PROV_FLAG_MACHINE_KEYSET) | PROV_FLAG_DELETEKEYSET | kNoCacheFlag;
  for (const std::string& name : names) {
    CONTAINER_HANDLE h = kcar_handle_for(handle->prov, nullptr, flags);
    KCAR_CURRENT_PARAMS* part = nullptr;
    if (!kcar_open(ctx, &h, name.c_str(), flags, &part))
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot delete the part \"%s\", err: 0x%x", name.c_str(), rGetLastError(ctx));
  }
}

namespace {

// The staged key of a virtual split container cut into the shares of its parts, kept with the
// context for the part synchronisation; a container without keys gets its identifier.
uint32_t split_virtual_key(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t slot) {
  (void)ctx;
  CARRIER_PART_OF* parts = kstate(cp)->part_of;
  if (parts == nullptr || !kcar_keeps_virtual_split(cp)) return KCAR_WRONG_PIN;
  KCAR_SET_INFO& set = *cp->set_info;
  if (!(cp->state & KCAR_STATE_HAS_KEYS) || !cp->has_split_id) {
    if (azu::crypto::system_random(cp->split_id, sizeof cp->split_id) != 0) return AZU_NTE_FAIL;
    cp->has_split_id = true;
  }
  set.protection_kind = KCAR_PROTECTION_OTHER;
  set.flags &= ~KCAR_SET_PASSWORD;
  set.part_info = cp->part_info;
  uint8_t seed[32];
  uint32_t r = split_seed(seed);
  if (r == 0) r = split_parts_key(*parts, slot, split_key(set.keys[slot]), seed);
  azu::crypto::wipe(seed, sizeof seed);
  return r;
}

}  // namespace

uint32_t split_new_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t slot) {
  if (handle == nullptr || kstate(cp) == nullptr || cp->set_info == nullptr || slot > 1) return AZU_ERROR_INVALID_PARAMETER;
  KCAR_SET_INFO& set = *cp->set_info;
  const SplitKey staged = split_key(set.keys[slot]);
  if (kcar_is_rsa_alg(staged.alg)) return AZU_NTE_BAD_ALGID;
  if (too_long_to_split(staged)) return AZU_NTE_BAD_LEN;
  CARRIER_PART_OF* parts = kstate(cp)->part_of;
  if (cp->protection_kind == KCAR_PROTECTION_OTHER) return split_virtual_key(ctx, cp, slot);
  if (parts == nullptr || parts->parts.size() != parts->count) return KCAR_WRONG_PIN;
  for (KCAR_CURRENT_PARAMS* p : parts->parts)
    if (kstate(p) == nullptr) return KCAR_WRONG_PIN;
  set.protection_kind = KCAR_PROTECTION_SPLIT;
  set.flags &= ~KCAR_SET_PASSWORD;
  set.flags |= KCAR_SET_REBUILD_PARTS;
  SplitKey keys[2];
  keys[slot] = staged;
  uint32_t r = split_and_write_parts(ctx, handle->prov, cp, keys, *parts);
  // A new part's folder, and with it its name, is chosen by its first write: the names go into
  // the header now.
  if (r == 0 && (r = pack_part_of_with_names(ctx, parts->parts.data(), parts->count, parts->threshold, false, true,
                                             set.part_info)) == 0)
    cp->part_info = set.part_info;
  // The parts are the caller's: the context keeps no pointer to them past this write.
  carrier_part_of_free(parts);
  kstate(cp)->part_of = nullptr;
  return r;
}

int kcar_set_pin_nk(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* const* parts, uint32_t n,
                    uint32_t k, uint32_t type) {
  if (uint32_t r = check_split_call(handle, parts, n, k, type)) return kcar_answer(ctx, r);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  KCAR_CTX_STATE* st = kstate(cp);
  if (uint32_t r = check_split_target(cp)) return done(r);
  if (type == KCAR_SPLIT_VIRTUAL) return done(set_virtual_parts(ctx, handle, cp, parts, n, k));
  for (uint32_t i = 0; i < n; ++i)
    if (kstate(parts[i]) == nullptr) return done(AZU_NTE_BAD_FLAGS);
  CARRIER_PART_OF* fresh = nullptr;
  if (st->container_state & KCAR_CSTATE_NEW) {
    // A container without keys yet: its keys will be split into these parts.
    if (uint32_t r = check_given_parts(cp, parts, n)) return done(r);
    std::vector<uint8_t> part_info;
    if (uint32_t r = pack_part_of_with_names(ctx, parts, n, k, false, true, part_info)) return done(r);
    if ((fresh = carrier_part_of_new(n, k, true)) == nullptr) return done(AZU_NTE_NO_MEMORY);
    for (uint32_t i = 0; i < n; ++i) fresh->parts[i] = parts[i];
    take_split_protection(ctx, cp, part_info);
  } else {
    // A split container's keys: the given parts serve in the slots of their names.
    if (uint32_t r = kcont::synchronize_container_info(ctx, handle->prov, cp)) return done(r);
    if (cp->protection_kind != KCAR_PROTECTION_SPLIT) return done(KCAR_WRONG_PIN);
    NK_AUTH_PARAMS names;
    if (uint32_t r = decode_auth_params_nk(cp->part_info, names)) return done(r);
    if (n < names.k) return done(KCAR_WRONG_PIN);
    if ((fresh = carrier_part_of_new(names.n, names.k, true)) == nullptr) return done(AZU_NTE_NO_MEMORY);
    for (uint32_t i = 0; i < n; ++i) {
      const int slot = parts[i] == cp ? -1 : found_part(ctx, names, kcar_keeps_virtual_split(cp), parts[i]);
      if (slot < 0) {
        carrier_part_of_free(fresh);
        return done(KCAR_WRONG_PIN);
      }
      fresh->parts[static_cast<uint32_t>(slot)] = parts[i];
    }
  }
  carrier_part_of_free(st->part_of);
  st->part_of = fresh;
  return done(0);
}

int kcar_change_pin_nk(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* const* parts, uint32_t n,
                       uint32_t k, uint32_t type) {
  if (uint32_t r = check_split_call(handle, parts, n, k, type)) return kcar_answer(ctx, r);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  KCAR_CTX_STATE* st = kstate(cp);
  if (uint32_t r = check_split_target(cp)) return done(r);
  // A silent handle could not give the parts their windows: nothing is written.
  if (is_silent(handle->prov, cp, handle) && !kcar_keeps_virtual_split(cp)) return done(AZU_NTE_SILENT_CONTEXT);
  if (st->container_state & KCAR_CSTATE_NEW) {
    kcar_release_context(cp);
    return kcar_set_pin_nk(ctx, handle, parts, n, k, type);
  }
  if (type == KCAR_SPLIT_VIRTUAL) return done(resplit_virtual(ctx, handle, cp, n, k));
  return done(convert_to_split(ctx, handle, cp, parts, n, k));
}

int kcar_nk_sync(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* part, uint32_t flags) {
  if (handle == nullptr || handle->prov == nullptr || kstate(handle->carrier) == nullptr || kstate(part) == nullptr)
    return kcar_answer(ctx, AZU_NTE_BAD_KEY_STATE);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  KCAR_CTX_STATE* st = kstate(cp);
  if (uint32_t r = check_split_target(cp)) return done(r);
  const uint32_t kind = cp->protection_kind;
  if (kind != KCAR_PROTECTION_SPLIT && kind != KCAR_PROTECTION_OTHER) return done(AZU_NTE_BAD_KEY_STATE);
  if (part == cp) return done(KCAR_WRONG_PIN);
  CARRIER_PART_OF* parts = st->part_of;
  if (parts == nullptr) return done(AZU_NTE_BAD_KEY_STATE);
  uint32_t slot = 0;
  if (kind == KCAR_PROTECTION_OTHER) {
    slot = (flags >> 16) & 0xFu;
    if (!(flags & kSyncIndexFlag) || slot >= parts->count) return done(AZU_NTE_BAD_FLAGS);
  } else {
    NK_AUTH_PARAMS names;
    if (uint32_t r = decode_auth_params_nk(cp->part_info, names)) return done(r);
    const int found = found_part(ctx, names, kcar_keeps_virtual_split(cp), part);
    if (found < 0) return done(KCAR_WRONG_PIN);
    slot = static_cast<uint32_t>(found);
  }
  const SplitKey keys[2] = {split_key(cp->keys[0]), split_key(cp->keys[1])};
  if (parts->parts.size() < parts->count) parts->parts.resize(parts->count, nullptr);
  KCAR_CURRENT_PARAMS* held = parts->parts[slot];
  parts->parts[slot] = part;
  car_release_container_mutex(cp);
  const uint32_t r = carrier_sync(ctx, handle->prov, keys, *parts, slot);
  parts->parts[slot] = held;
  if (r != 0) return done(r);
  // The part's copy of the split-container header, and the virtual store's; their failures are
  // told in the last error, the share being written.
  uint32_t w = 0;
  if (kcar_keeps_virtual_split(cp)) {
    w = write_nk2_extension(ctx, handle, cp, part, slot);
    if (w == 0) w = vnk_synchronize_parts(ctx, handle, cp);
    if (w != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot write the split header of part %u, err: 0x%x", slot, w);
  }
  kcar_release_context(cp);
  rSetLastError(ctx, w);
  return 1;
}
