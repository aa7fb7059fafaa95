// Carrier calls on keys held by the carrier: each one reader-layer operation inside the restore
// pattern, with the applet selected and the container's folder opened first where the operation
// needs them. Values the provider keeps little-endian are reversed here exactly once.
#include "kcar/fkc.h"

#include <cstring>

#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/carrier.h"
#include "kcar/context.h"
#include "kcar/curves.h"
#include "kcar/keyset.h"

namespace {

// Generates, loads, queries and uses keys on the carrier, along with its hash and random
// generator. Apart from car_weak_signature_simple, the carrier calls wrap an rdr_ call in a lambda
// and give it to key_operation with these flags, which say what must be open and how exhausted
// attempts are reported. A lambda can run several times, so lengths and buffers may have to be set
// again inside it. A hash from car_hash_init is fed, read or passed to a signature, and ends in
// car_hash_destroy. The weak signature has its own loop because its two steps share one
// transaction identifier.
enum Needs : uint32_t { kApplet = 1, kFolder = 2, kTrace = 4 };

// Turns little-endian into big-endian and back: 01 02 03 becomes 03 02 01. The buffers must not
// overlap, as bytes of in would be overwritten before they are read.
void reverse_into(const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// The container's folder, when the carrier keeps containers in folders and it is not open.
uint32_t folder_first(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st->names != nullptr && (st->names->name_flags & KCAR_NAME_NO_CONTAINER)) return AZU_SCARD_E_NO_CONTAINER;
  // Looked at in each attempt, because a recovery may have closed the folder; when it is still
  // open, this costs no carrier call.
  if (!(cp->universal_flags & KCAR_CARRIER_FOLDERS) || (st->reader_state & KCAR_RSTATE_FOLDER)) return 0;
  uint32_t r = car_my_folder_open(ctx, prov, cp);
  // cp->state remembers whether the folder exists: cleared when the carrier says it is absent, set
  // when it opens, and left alone on other failures, which prove neither.
  if (r == AZU_ERROR_FILE_NOT_FOUND) cp->state &= ~KCAR_STATE_FOLDER;
  if (r == 0) cp->state |= KCAR_STATE_FOLDER;
  return r;
}

// The pattern: the applet first (when asked and not selected), then up to 20 attempts of capture,
// folder first (when asked) and the call. After the attempts: the trace and 0x80090020, or the
// last carrier status.
template <typename Call>
uint32_t key_operation(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t needs, Call call) {
  // A failed capture or folder open is returned at once. Only the status of call itself goes to
  // RdrHandler, whose 0 means another attempt. The applet is selected once, ahead of the loop.
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  if ((needs & kApplet) && !(st->reader_state & KCAR_RSTATE_APPLET) &&
      (r = crdr_select_applet(ctx, prov, cp, st->current_applet)) != 0)
    return r;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    if ((needs & kFolder) && (r = folder_first(ctx, prov, cp)) != 0) return r;
    r = call();
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  // Without kTrace the caller gets the reader's last status and can tell reasons apart; with it
  // they all become AZU_NTE_FAIL.
  if (!(needs & kTrace)) return r;
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

}  // namespace

// Maps an algorithm to the kind number that the reader's key calls take, two identifiers to a
// kind. Key generation and loading refuse 0. The numbers are tested by value further down: 5
// selects the RSA calls, and 4 is the kind whose digest and signature halves are not reversed.
uint32_t kcar_card_key_kind(ALG_ID alg) {
  switch (alg) {
    case 0x2E23u: case 0xAA24u: return 1;
    case 0x2E49u: case 0xAA46u: return 2;
    case 0x2E3Du: case 0xAA42u: return 3;
    case 0x2203u: case 0xAA05u: return 4;
    case 0x2400u: case 0xA400u: return 5;
    default: return 0;
  }
}

bool kcar_keys_on_card(const KCAR_CURRENT_PARAMS* cp) {
  return cp != nullptr && (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) != 0;
}

uint32_t car_get_container_level(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* level) {
  if (level == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = key_operation(ctx, prov, cp, kApplet | kFolder | kTrace, [&] {
    uint32_t s = rdr_get_container_level(cp->reader, level);
    // A missing feature becomes level 1 inside the lambda, so key_operation sees success and
    // RdrHandler is not asked to recover from it.
    if (s == AZU_NTE_NOT_SUPPORTED || s == AZU_ERROR_NOT_SUPPORTED) {
      *level = 1;
      return 0u;
    }
    return s;
  });
  return r;
}

uint32_t car_userkey_elliptic_curve_id_list(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                            uint32_t* list, size_t* count) {
  if (count == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kTrace, [&] {
    uint32_t s = rdr_get_userkey_algids(cp->reader, list, count);
    return s == AZU_ERROR_NOT_SUPPORTED ? AZU_ERROR_NOT_SUPPORTED : s;
  });
}

uint32_t car_userkey_oids_list(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* record) {
  return key_operation(ctx, prov, cp, kTrace, [&] { return rdr_get_oids(cp->reader, record); });
}

uint32_t car_set_container_param(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t type,
                                 const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kFolder | kTrace,
                       [&] { return rdr_set_container_param(cp->reader, type, data, length); });
}

uint32_t car_get_hardware_store_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags) {
  if (flags == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kTrace, [&] {
    // A new zeroed record for each attempt, copied out on success alone, so a failure leaves the
    // caller's flags as they were.
    TReaderInfoValue32 rec{0};
    uint32_t s = rdr_get_hardware_store_flags(cp->reader, &rec);
    if (s == 0) *flags = rec.value;
    return s;
  });
}

uint32_t car_set_hardware_store_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t flags) {
  return key_operation(ctx, prov, cp, kApplet | kTrace, [&] { return rdr_set_hardware_store_flags(cp->reader, flags); });
}

uint32_t car_simple_key_gen(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec, ALG_ID alg,
                            uint32_t permissions, uint32_t curve_id, const char* oid_text, uint32_t rsa_bytes,
                            const uint8_t* seed, uint32_t seed_len, uint32_t key_flags, uint32_t* slot,
                            uint8_t* pubkey) {
  if (kstate(cp) == nullptr || pubkey == nullptr || slot == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t kind = kcar_card_key_kind(alg);
  if (kind == 0) return AZU_NTE_BAD_ALGID;
  return key_operation(ctx, prov, cp, kTrace, [&] {
    // RSA is described by its length and the public exponent 65537, so curve_id and oid_text are
    // ignored; for the other kinds rsa_bytes is ignored.
    if (kind == 5)
      return rdr_crypt_simple_rsa_key_gen(cp->reader, rsa_bytes, 65537,
                                          key_spec, permissions, alg, const_cast<uint8_t*>(seed), seed_len, key_flags,
                                          slot, pubkey);
    return rdr_crypt_simple_key_gen(cp->reader, curve_id, oid_text, kind, key_spec, permissions, alg,
                                    const_cast<uint8_t*>(seed), seed_len, key_flags, slot, pubkey);
  });
}

// Loads an existing key in two parts: step 1 carries value and step 2 carries mask, each with the
// public point. pub_le holds two coordinates of len bytes, one after the other. RSA is refused, as
// it has no such point.
uint32_t car_simple_key_set(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec, ALG_ID alg,
                            uint32_t permissions, const uint8_t* value, const uint8_t* mask, size_t len,
                            const uint8_t* pub_le, uint32_t curve_id, const char* oid_text, uint32_t key_flags,
                            uint32_t* slot) {
  if (kstate(cp) == nullptr || value == nullptr || mask == nullptr || pub_le == nullptr || slot == nullptr || len == 0 ||
      len > KCAR_MAX_COORD)
    return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t kind = kcar_card_key_kind(alg);
  if (kind == 0 || kind == 5) return AZU_NTE_BAD_ALGID;
  uint8_t pub[2 * KCAR_MAX_COORD] = {};
  reverse_into(pub_le, len, pub);
  // The second coordinate starts at the fixed offset KCAR_MAX_COORD, not at len. With len 32, the
  // first fills bytes 0 to 31 and anything from there up to KCAR_MAX_COORD stays zero.
  reverse_into(pub_le + len, len, pub + KCAR_MAX_COORD);
  // The key parts travel reversed in key-material memory, wiped on every path.
  azu::SecureBytes part(len);
  uint32_t r = key_operation(ctx, prov, cp, kTrace, [&] {
    reverse_into(value, len, part.data());
    uint32_t s = rdr_crypt_simple_key_set_step1(cp->reader, part.data(), static_cast<uint32_t>(len), pub, curve_id,
                                                const_cast<char*>(oid_text), kind, key_spec, alg, permissions,
                                                key_flags, *slot);
    // The used buffer moves into the temporary and is destroyed with it, so the first part does
    // not outlive step 1 even if that failed. This is why the lambda fills part again on each
    // attempt.
    azu::SecureBytes(len).swap(part);
    return s;
  });
  // Step 2 is called once, outside key_operation, so its failure goes straight to the caller and a
  // new call begins with step 1 again. It takes slot by pointer, where step 1 took the value.
  if (r == 0) {
    reverse_into(mask, len, part.data());
    r = rdr_crypt_simple_key_set_step2(cp->reader, part.data(), static_cast<uint32_t>(len), pub, curve_id,
                                       const_cast<char*>(oid_text), kind, key_spec, alg, permissions, key_flags, slot);
  }
  support_secure_wipe(pub, sizeof pub);
  return r;
}

// Asked without kTrace, so after the last attempt the caller gets the reader's own status. point
// comes without a length, so the caller must make it large enough for the key.
uint32_t car_get_public_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                            uint8_t* point) {
  if (point == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kFolder,
                       [&] { return rdr_crypt_get_public_key(cp->reader, key_spec, point); });
}

uint32_t car_userkey_rsa_len_range(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t range[3]) {
  if (range == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kTrace, [&] { return rdr_get_available_rsa_length(cp->reader, range); });
}

uint32_t car_get_rsa_public_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                uint8_t* record) {
  if (record == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kFolder,
                       [&] { return rdr_crypt_get_rsa_public_key(cp->reader, key_spec, record); });
}

// len is the size of both in and out. The container's folder is opened if needed, but the applet
// is not asked for here.
uint32_t car_rsa_exptmod(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot, ALG_ID alg,
                         void* hash, uint32_t value, const uint8_t* in, uint8_t* out, size_t len) {
  if (prov == nullptr || kstate(cp) == nullptr || in == nullptr || out == nullptr || len == 0)
    return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kFolder | kTrace, [&] {
    return rdr_crypt_rsa_exptmod(cp->reader, slot, alg, static_cast<TRdrHash*>(hash), len, value,
                                 const_cast<uint8_t*>(in), out, len);
  });
}

uint32_t car_get_key_algid(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                           ALG_ID* alg) {
  if (alg == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t v = 0;
  uint32_t r = key_operation(ctx, prov, cp, kApplet | kFolder, [&] { return rdr_crypt_get_key_algid(cp->reader, key_spec, &v); });
  if (r == 0) *alg = v;
  return r;
}

uint32_t car_get_public_key_param(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                  uint32_t* alg, uint32_t* paramset) {
  if (alg == nullptr || paramset == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kFolder,
                       [&] { return rdr_crypt_get_public_key_param(cp->reader, key_spec, alg, paramset); });
}

uint32_t car_get_able_dh(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                         uint32_t* able) {
  if (able == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kFolder, [&] { return rdr_crypt_get_able_dh(cp->reader, key_spec, able); });
}

uint32_t car_get_public_key_oid(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                const ASN1OBJID** oid) {
  if (oid == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  char text[40] = {};
  uint32_t r = key_operation(ctx, prov, cp, kApplet | kFolder, [&] {
    // Cleared on each attempt, so the remains of a failed one cannot show behind a shorter text.
    // The last of the 40 bytes is forced to zero later, so ec_str_to_oid gets a terminated string.
    std::memset(text, 0, sizeof text);
    return rdr_crypt_get_public_key_oid(cp->reader, key_spec, text);
  });
  if (r != 0) return r;
  text[sizeof text - 1] = 0;
  return ec_str_to_oid(text, oid);
}

uint32_t car_get_key_permissions(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                                 uint32_t* permissions) {
  if (permissions == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kFolder,
                       [&] { return rdr_crypt_get_key_permissions(cp->reader, key_spec, permissions); });
}

uint32_t car_set_2001(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  return key_operation(ctx, prov, cp, kApplet | kFolder, [&] { return rdr_crypt_set_gost_2001(cp->reader); });
}

uint32_t car_get_random(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len, uint8_t* buf) {
  if (len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // Kept because the reader can change *len: without setting it again, an attempt after a partial
  // answer might ask for fewer bytes.
  const size_t wanted = *len;
  uint32_t r = key_operation(ctx, prov, cp, kTrace, [&] {
    *len = wanted;
    return rdr_get_random(cp->reader, len, buf);
  });
  // Success with no bytes would leave buf without random data, so it is reported as an unsupported
  // feature.
  if (r == 0 && *len == 0) return AZU_ERROR_NOT_SUPPORTED;
  return r;
}

// ---- The carrier's hash ----

uint32_t car_hash_init(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, ALG_ID alg, void** hash) {
  if (hash == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *hash = nullptr;
  // Handed out as void*, so the other hash calls must get this same pointer back. On failure the
  // caller holds null, which car_hash_destroy accepts.
  TRdrHash* h = nullptr;
  uint32_t r = key_operation(ctx, prov, cp, kApplet | kTrace, [&] { return rdr_crypt_hash_init(cp->reader, alg, &h); });
  if (r == 0) *hash = h;
  return r;
}

uint32_t car_hash_data(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* hash, const uint8_t* data,
                       size_t len, size_t* taken) {
  if (hash == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  size_t n = 0;
  uint32_t r = key_operation(ctx, prov, cp, kApplet | kTrace,
                             [&] { return rdr_crypt_hash_data(cp->reader, static_cast<TRdrHash*>(hash), data, len, &n); });
  // The reader's count lets the caller see whether all of len was taken; a failure reports 0.
  if (taken != nullptr) *taken = r == 0 ? n : 0;
  return r;
}

uint32_t car_hash_getval(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* hash, uint8_t* buf,
                         size_t* len) {
  if (hash == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return key_operation(ctx, prov, cp, kApplet | kTrace,
                       [&] { return rdr_crypt_hash_getval(cp->reader, static_cast<TRdrHash*>(hash), buf, len); });
}

void car_hash_destroy(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* hash) {
  if (hash == nullptr) return;
  // The function returns nothing, so a failed destroy is dropped here after the usual attempts.
  key_operation(ctx, prov, cp, kApplet | kTrace,
                [&] { return rdr_crypt_hash_destroy(cp->reader, static_cast<TRdrHash*>(hash)); });
}

// ---- Signatures and agreement ----

uint32_t car_signature_simple(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                              uint32_t key_spec, ALG_ID alg, void* hash, const uint8_t* value, size_t value_len,
                              uint8_t* sig, size_t sig_len) {
  // value and each half must fit the 64-byte buffers below, hence the limits of 64 and 128. An odd
  // sig_len cannot be split into two equal halves.
  if (prov == nullptr || kstate(cp) == nullptr || value == nullptr || value_len == 0 || value_len > 64 || sig == nullptr ||
      sig_len == 0 || sig_len > 128 || (sig_len & 1))
    return AZU_ERROR_INVALID_PARAMETER;
  // GOST values cross big-endian; the ECDSA digest and halves are big-endian numbers already.
  const bool gost = kcar_card_key_kind(alg) != 4;
  uint8_t hash_be[64] = {}, first[64] = {}, second[64] = {};
  uint64_t first_len = 0, second_len = 0;
  auto wipe = [&] {
    support_secure_wipe(hash_be, sizeof hash_be);
    support_secure_wipe(first, sizeof first);
    support_secure_wipe(second, sizeof second);
  };
  uint32_t r = key_operation(ctx, prov, cp, kFolder | kTrace, [&] {
    if (gost)
      reverse_into(value, value_len, hash_be);
    else
      std::memcpy(hash_be, value, value_len);
    first_len = second_len = 0;
    return rdr_crypt_signature(cp->reader, slot, key_spec, static_cast<TRdrHash*>(hash), hash_be, value_len, first,
                               &first_len, second, &second_len);
  });
  const size_t half = sig_len / 2;
  // Both halves must have exactly the planned size: with sig_len 128 each has to report 64. A
  // shorter half would put leftover zeros from its buffer into the signature.
  if (r == 0 && (first_len != half || second_len != half)) r = AZU_ERROR_INVALID_PARAMETER;
  if (r == 0) {
    if (gost) {
      // Each half is reversed by itself, so their order in sig stays first, then second.
      reverse_into(first, half, sig);
      reverse_into(second, half, sig + half);
    } else {
      std::memcpy(sig, first, half);
      std::memcpy(sig + half, second, half);
    }
  }
  wipe();
  return r;
}

uint32_t car_agreement_simple(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t slot,
                              const uint8_t* point, size_t coord_len, const uint8_t* ukm, size_t ukm_len,
                              const uint8_t* mask, uint8_t* out, size_t* out_len) {
  if (prov == nullptr || kstate(cp) == nullptr || point == nullptr || out == nullptr || out_len == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  const uint64_t capacity = *out_len;
  uint64_t produced = 0;
  uint32_t r = key_operation(ctx, prov, cp, kFolder | kTrace, [&] {
    produced = capacity;
    // Slots 0 and 1 use the algorithm of their own entry and a higher slot uses entry 0, while the
    // slot itself is passed unchanged. produced starts from the full room on each attempt, and a
    // null mask goes with length 0.
    return rdr_crypt_agreement(cp->reader, slot, cp->keys[slot < 2 ? slot : 0].alg, point, coord_len, ukm, ukm_len, mask,
                               mask != nullptr ? capacity : 0, out, &produced);
  });
  if (r == 0) *out_len = static_cast<size_t>(produced);
  return r;
}

// Signs in two steps with key data from both sides. Step 1 sends the digest and a transaction
// identifier and yields a, b and c; step 2 sends a fresh value and yields d. The signature is a
// and b. The record in key_data holds the fresh value in parts[0], d in parts[1] and c in
// parts[2], and belongs to the caller on success. On failure sig is not written.
uint32_t car_weak_signature_simple(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, LPCRYPT_PARAMS params,
                                   uint32_t slot, uint32_t key_spec, ALG_ID alg, void* hash, const uint8_t* value,
                                   size_t value_len, uint8_t* sig, size_t sig_len, KCAR_KEY_DATA** key_data) {
  if (prov == nullptr || kstate(cp) == nullptr || key_data == nullptr || params == nullptr || params->curve == nullptr ||
      value == nullptr || value_len == 0 || value_len > 64 || sig == nullptr || sig_len == 0 || sig_len > 128 ||
      (sig_len & 1))
    return AZU_ERROR_INVALID_PARAMETER;
  *key_data = nullptr;
  auto* record = static_cast<KCAR_KEY_DATA*>(rAllocMemory(ctx, sizeof(KCAR_KEY_DATA), RZ_MEM_KEY));
  if (record == nullptr) return AZU_NTE_NO_MEMORY;
  std::memset(record, 0, sizeof *record);
  const bool gost = kcar_card_key_kind(alg) != 4;
  const size_t half = sig_len / 2;
  uint8_t hash_be[64] = {}, a[64] = {}, b[64] = {}, c[64] = {}, d[64] = {}, part_be[64] = {};
  uint64_t a_len = 0, b_len = 0, c_len = 0, d_len = 0;
  // Each return after the allocation goes through here. It wipes the work buffers, then either
  // wipes and frees the record or hands it over, so the record has one owner on every path.
  auto finish = [&](uint32_t r) {
    for (uint8_t* p : {hash_be, a, b, c, d, part_be}) support_secure_wipe(p, 64);
    if (r != 0) {
      support_secure_wipe(record, sizeof *record);
      rFreeMemory(ctx, record);
    } else {
      *key_data = record;
    }
    return r;
  };
  uint8_t q[64] = {};
  // Spreads the 32-bit words of q into bytes, lowest first: 0x11223344 becomes 44 33 22 11. It
  // stops at half bytes, and missing words leave zeros at the high end.
  for (uint32_t i = 0; i < params->q32.count && 4 * i < half; ++i)
    for (int k = 0; k < 4 && 4 * i + k < half; ++k) q[4 * i + k] = static_cast<uint8_t>(params->q32.words[i] >> (8 * k));
  uint32_t r = 0;
  bool signed_once = false;
  // An attempt covers both steps, so a failure in step 2 goes back to step 1 with a new identifier
  // and new key data.
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS && !signed_once; ++attempt) {
    if (gost)
      reverse_into(value, value_len, hash_be);
    else
      std::memcpy(hash_be, value, value_len);
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return finish(r);
    if ((r = folder_first(ctx, prov, cp)) != 0) return finish(r);
    // A fresh transaction identifier from the provider's generator.
    uint32_t trid = 0;
    if (prov->random.generate == nullptr ||
        prov->random.generate(ctx, prov->random.gen, reinterpret_cast<unsigned char*>(&trid), sizeof trid, 0, nullptr,
                              nullptr, nullptr) != 0)
      return finish(AZU_NTE_FAIL);
    r = rdr_crypt_weak_signature_1(cp->reader, slot, trid, key_spec, static_cast<TRdrHash*>(hash), hash_be, value_len, a,
                                   &a_len, b, &b_len, c, &c_len);
    if (r != 0) {
      // With a limit of 20, ten failed first steps use up the loop: each adds one here and one in
      // the loop header.
      ++attempt;  // a failed first step counts twice
      if (uint32_t h = RdrHandler(ctx, prov, cp, r)) return finish(h);
      continue;
    }
    // The key data of the signature: a fresh value below q.
    if ((r = azu::crypto::CreateUserKeyData(static_cast<azu::crypto::PRSG*>(prov->random.gen), q, half, record->parts[0])) != 0)
      return finish(r);
    // The carrier gets no more bytes than the digest has: with value_len 32 and half 64, it is the
    // first 32 bytes of parts[0], reversed.
    reverse_into(record->parts[0], value_len < half ? value_len : half, part_be);
    r = rdr_crypt_weak_signature_2(cp->reader, slot, part_be, value_len < half ? value_len : half, trid, d, &d_len);
    if (r != 0) {
      if (uint32_t h = RdrHandler(ctx, prov, cp, r)) return finish(h);
      continue;
    }
    signed_once = true;
  }
  if (!signed_once) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
    return finish(AZU_NTE_FAIL);
  }
  const size_t part = value_len < half ? value_len : half;
  // With sig_len 128 and value_len 32, a, b and c must be 64 bytes each and d 32. The test comes
  // before the copies, which rely on these sizes.
  if (2 * a_len != sig_len || b_len != a_len || c_len != a_len || d_len != part) return finish(AZU_ERROR_INVALID_PARAMETER);
  if (gost) {
    reverse_into(a, half, sig);
    reverse_into(b, half, sig + half);
  } else {
    std::memcpy(sig, a, half);
    std::memcpy(sig + half, b, half);
  }
  // Reversed for every algorithm, unlike the digest and the signature halves.
  reverse_into(d, d_len, record->parts[1]);
  reverse_into(c, c_len, record->parts[2]);
  return finish(0);
}
