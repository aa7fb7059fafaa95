// Software elliptic-curve signatures: GOST R 34.10 and ECDSA over the kit's curve functions.
#include <algorithm>
#include <cstring>

#include "azu/crypto/ec.h"
#include "azu/crypto/ecdsa.h"
#include "azu/crypto/random.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "kcar/services.h"
#include "kcar/signature.h"

namespace {

bool is_ecdsa(LPCRYPT_PARAMS p) { return p->kind == CRYPT_PARAMS_CURVE_OTHER; }

// The group order as little-endian bytes of the coordinate length.
void order_le(LPCRYPT_PARAMS p, size_t len, uint8_t* out) {
  std::memset(out, 0, len);
  for (uint32_t i = 0; i < p->q32.count && 4 * i < len; ++i)
    for (int b = 0; b < 4 && 4 * i + b < len; ++b) out[4 * i + b] = static_cast<uint8_t>(p->q32.words[i] >> (8 * b));
}

}  // namespace

uint32_t create_signature_internal(RZ_CALL_CTX_* ctx, LPCRYPT_PARAMS params, void* key_ctx, const uint8_t* digest,
                                   size_t digest_len, const KEY_MATERIAL* priv, uint8_t* sig, size_t* sig_len,
                                   bool gost) {
  (void)ctx;
  if (params == nullptr || params->curve == nullptr || digest == nullptr || digest_len == 0 ||
      digest_len > 4 * ELLIPTIC_HASH_WORDS || priv == nullptr || sig == nullptr || sig_len == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  const size_t len = params->curve->coord_len;
  if (*sig_len < 2 * len) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(digest, digest_len, words);
  uint8_t q[64];
  order_le(params, len, q);
  azu::SecureBytes k(len), first(len), second(len);
  auto* gen = static_cast<azu::crypto::PRSG*>(key_ctx);
  uint32_t st = AZU_NTE_FAIL;
  for (int attempt = 0; attempt < 7; ++attempt) {
    if (uint32_t r = azu::crypto::CreateUserKeyData(gen, q, len, k.data()); r != 0) {
      st = r;
      break;
    }
    st = gost ? EllipticSignatureEx(params, params->curve->variant, words, priv, k.data(), len, first.data(), second.data())
              : EllipticSignECDSA(params, words, digest_len, priv, k.data(), len, first.data(), second.data());
    if (st != AZU_NTE_FAIL) break;
  }
  if (st == 0) {
    std::memcpy(sig, second.data(), len);
    std::memcpy(sig + len, first.data(), len);
    *sig_len = 2 * len;
  }
  support_secure_wipe(words, sizeof(words));
  return st;  // k and both halves are wiped by their buffers
}

uint32_t check_signature_internal_ex(RZ_CALL_CTX_* ctx, LPCRYPT_PARAMS params, const uint8_t* hash, size_t hash_len,
                                     const uint8_t* pub, size_t pub_len, const uint8_t* sig, size_t sig_len,
                                     bool key_check, bool reversed_hash_retry) {
  (void)ctx;
  if (params == nullptr || params->curve == nullptr) return AZU_NTE_FAIL;
  const size_t len = params->curve->coord_len;
  if (sig == nullptr || sig_len != 2 * len) return AZU_NTE_BAD_KEY;
  if (pub == nullptr || pub_len != 2 * len || hash == nullptr || hash_len == 0 || hash_len > 4 * ELLIPTIC_HASH_WORDS)
    return AZU_NTE_BAD_KEY;
  ELLIPTIC_POINT* point = nullptr;
  uint32_t st = CreateEllipticPoint_32(params, pub, len, pub + len, len, &point);
  if (st != 0) return AZU_NTE_NO_MEMORY;
  uint32_t form = params->curve->representation;
  if ((form != ELLIPTIC_FORM_WEIERSTRASS && ChangeEllipticPointType(point, form) != 0) || !IsEllipticPoint_Common(point)) {
    DestroyEllipticPoint(point);
    return AZU_NTE_BAD_KEY;
  }
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(hash, hash_len, words);
  const uint8_t* second = sig;
  const uint8_t* first = sig + len;
  if (is_ecdsa(params)) {
    st = EllipticVerifyECDSA(params, words, hash_len, point, first, second);
    if (st != 0 && reversed_hash_retry) {
      uint8_t rev[72] = {};
      size_t n = std::min(hash_len, len);
      for (size_t i = 0; i < n; ++i) rev[i] = hash[n - 1 - i];
      EllipticHashToWords(rev, hash_len, words);
      st = EllipticVerifyECDSA(params, words, hash_len, point, first, second);
    }
  } else {
    st = EllipticVerifySignatureEx(params, params->curve->variant, words, point, first, second, key_check ? 1 : 0);
  }
  DestroyEllipticPoint(point);
  return st == 0 ? 0 : AZU_NTE_BAD_KEY;
}

uint32_t check_signature_internal(RZ_CALL_CTX_* ctx, LPCRYPT_PARAMS params, const uint8_t* hash, size_t hash_len,
                                  const uint8_t* pub, size_t pub_len, const uint8_t* sig, size_t sig_len,
                                  bool gost_order) {
  // The hash is taken in the one encoding the caller gives; the reversed retry is only for the
  // on-card signature check, which asks for it through the _ex form.
  return check_signature_internal_ex(ctx, params, hash, hash_len, pub, pub_len, sig, sig_len, gost_order, false);
}
