// The carrier crypto callbacks over the core's secure-messaging sessions.
#include "kcont/callbacks.h"

#include <cstring>

#include "kcar/services.h"
#include "kcont/format.h"
#include "kcont/keys.h"

namespace kcont {

namespace {

constexpr uint32_t kNoSession = RDR_STATUS_SM_LOST;
constexpr uint32_t kCacheLock = 170u;

bool call_ok(const CARRIER_PROVIDER_INFO& c) { return c.call_ctx && c.carrier_ctx && c.provider_ctx; }

// Holds the read side of a process-wide cache for the whole operation.
struct CacheGuard {
  KCAR_CURRENT_PARAMS* cp;
  bool held = false;
  explicit CacheGuard(KCAR_CURRENT_PARAMS* c) : cp(c) {}
  uint32_t take() {
    if (!has_global_sm_cache(cp, cp->sm_session_id)) return 0;
    if (sm_cache_lock_shared(cp)) return kCacheLock;
    held = true;
    return 0;
  }
  ~CacheGuard() {
    if (held) sm_cache_unlock_shared(cp);
  }
};

// The 32-bit prefix word of types 2 and 3: the counter shifted right by one, the direction bit (the
// lowest bit of the most significant byte) for odd counters or decryption.
void counter_word(uint64_t counter, bool direction, uint8_t out[4]) {
  uint32_t w = static_cast<uint32_t>(counter >> 1);
  if (direction) w |= 0x01000000u;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(w >> (8 * i));
}

uint32_t crypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t* out_len,
               bool encrypt) {
  if (!call_ok(call) || !in || in_len == 0 || !out_len) return kErrInvalidParameter;
  if (!out) {
    *out_len = in_len;
    return 0;
  }
  if (*out_len < in_len) {
    *out_len = in_len;
    return kErrMoreData;
  }
  KCAR_CURRENT_PARAMS* cp = call.carrier_ctx;
  if (cp->sm_session_id == 0) return kNoSession;
  CacheGuard guard(cp);
  if (uint32_t st = guard.take()) return st;
  KCAR_SM_SESSION* s = get_sm_from_cache_unlocked(call.call_ctx, cp, cp->sm_session_id);
  if (!s) return kNoSession;
  std::memmove(out, in, in_len);
  azu::crypto::MutableBytes data(out, in_len);
  uint32_t st = 0;
  switch (s->type) {
    case 0:
      st = encrypt ? s->enc_key.encrypt(data, false) : s->enc_key.decrypt(data, false);
      break;
    case 1: {
      azu::crypto::SessionKey copy = s->enc_key.duplicate();
      if (!copy.valid()) return kErrInternal;
      st = encrypt ? copy.encrypt(data, true) : copy.decrypt(data, true);
      break;
    }
    case 2:
    case 3: {
      azu::crypto::Bytes iv = s->enc_key.iv();
      if (iv.size() < 4) return kErrInternal;
      if (s->type == 3) std::fill(iv.begin(), iv.end(), 0);
      counter_word(s->counter, !encrypt, iv.data());
      st = s->enc_key.set_iv(iv);
      if (!st) st = encrypt ? s->enc_key.encrypt(data, true) : s->enc_key.decrypt(data, true);
      break;
    }
    default:
      return 0x80090008u;
  }
  if (st) return st;
  *out_len = in_len;
  return 0;
}

}  // namespace

uint32_t Carrier_Encrypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                         uint64_t* out_len, uint32_t* value) {
  uint32_t st = crypt(call, in, in_len, out, out_len, true);
  if (st == 0 && out && value) *value = 0;
  return st;
}

uint32_t Carrier_Decrypt(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                         uint64_t* out_len) {
  return crypt(call, in, in_len, out, out_len, false);
}

uint32_t Carrier_ComputeMac(CARRIER_PROVIDER_INFO call, const uint8_t* data, uint64_t data_len, uint8_t* mac,
                            uint64_t* mac_len) {
  if (!call_ok(call) || !mac_len) return kErrInvalidParameter;
  if (mac && (!data || data_len == 0 || *mac_len < 4)) return kErrInvalidParameter;
  KCAR_CURRENT_PARAMS* cp = call.carrier_ctx;
  if (cp->sm_session_id == 0) return kNoSession;
  CacheGuard guard(cp);
  if (uint32_t st = guard.take()) return st;
  KCAR_SM_SESSION* s = get_sm_from_cache_unlocked(call.call_ctx, cp, cp->sm_session_id);
  if (!s) return kNoSession;
  const uint32_t want = s->mac_len;
  if (!mac) {
    *mac_len = want;
    return 0;
  }
  if (*mac_len < want) {
    *mac_len = want;
    return kErrMoreData;
  }
  azu::crypto::MacObject& m = s->mac_key;
  uint8_t full[16] = {};
  uint32_t st = 0;
  switch (s->type) {
    case 0:
      if (want != 4) return kErrInvalidParameter;
      m.reset();
      st = m.update(azu::crypto::ByteView(data, data_len));
      if (!st) st = m.final(azu::crypto::MutableBytes(full, 4));
      break;
    case 1: {
      m.reset();
      uint64_t c = s->counter;
      uint8_t be[8];
      for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(c >> (56 - 8 * i));
      if (m.length() < 8 || want > m.length()) return kErrInternal;
      st = m.update(azu::crypto::ByteView(be, 8));
      if (!st) st = m.update(azu::crypto::ByteView(data, data_len));
      if (!st) st = m.final(azu::crypto::MutableBytes(full, want));
      if (!st) s->counter = c + 1;
      break;
    }
    case 2:
    case 3: {
      if (s->type == 2 && m.length() < 8) return kErrInternal;
      if (s->type == 3 && m.length() != 16) return kErrInternal;
      if (want > m.length()) return kErrInternal;
      uint8_t prefix[4];
      counter_word(s->counter, (s->counter & 1) != 0, prefix);
      m.reset();
      st = m.update(azu::crypto::ByteView(prefix, 4));
      if (!st) st = m.update(azu::crypto::ByteView(data, data_len));
      if (!st) st = m.final(azu::crypto::MutableBytes(full, want));
      if (!st) ++s->counter;
      break;
    }
    default:
      return 0x80090029u;
  }
  if (st) return st;
  std::memcpy(mac, full, want);
  *mac_len = want;
  return 0;
}

uint32_t Carrier_DecodeAsn1blob(CARRIER_PROVIDER_INFO call, uint32_t flags, const uint8_t* bytes, size_t len,
                                uint8_t* record, size_t* size) {
  if (flags != 0 || call.call_ctx == nullptr || size == nullptr) return kErrInvalidParameter;
  if (record == nullptr || *size == 0) {
    *size = kRsaPublicRecordSize;
    return 0;
  }
  if (*size < kRsaPublicRecordSize) {
    *size = kRsaPublicRecordSize;
    return kErrMoreData;
  }
  if (bytes == nullptr || len == 0) return kErrInvalidParameter;
  azu::crypto::RsaPublicKey key;
  if (rsa_public_of(azu::crypto::ByteView(bytes, len), key) != 0) return kErrInvalidParameter;
  // The record holds 1024 modulus bytes and a 32-bit exponent; a larger key cannot be described.
  if (!carriers::put_rsa_public_record(key.n.data(), key.n.size(), key.e.data(), key.e.size(), record))
    return kErrInvalidParameter;
  *size = kRsaPublicRecordSize;
  return 0;
}

}  // namespace kcont
