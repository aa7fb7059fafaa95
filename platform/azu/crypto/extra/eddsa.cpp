#include "azu/crypto/eddsa.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "azu/status.h"

namespace azu::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

EVP_PKEY* private_key(const uint8_t* seed) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, ED25519_SEED_LEN);
}

}  // namespace

uint32_t EllipticEdDSAPrivateParams(const uint8_t* seed, size_t seed_len, EdDSAPrivateParams& out) {
  if (seed == nullptr || seed_len != ED25519_SEED_LEN) return AZU_ERROR_INVALID_PARAMETER;
  azu::SecureBytes h(SHA512_DIGEST_LENGTH);
  if (SHA512(seed, seed_len, h.data()) == nullptr) return AZU_NTE_FAIL;
  h[0] &= 0xF8;
  h[31] &= 0x7F;
  h[31] |= 0x40;
  out.scalar.assign(h.begin(), h.begin() + 32);
  out.prefix.assign(h.begin() + 32, h.end());
  return AZU_OK;
}

uint32_t EllipticEdDSAPublicKey(const uint8_t* seed, size_t seed_len, uint8_t pub[ED25519_PUBLIC_LEN]) {
  if (seed == nullptr || pub == nullptr || seed_len != ED25519_SEED_LEN) return AZU_ERROR_INVALID_PARAMETER;
  EVP_PKEY* key = private_key(seed);
  if (key == nullptr) return AZU_NTE_FAIL;
  size_t len = ED25519_PUBLIC_LEN;
  int ok = EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  return ok == 1 && len == ED25519_PUBLIC_LEN ? AZU_OK : AZU_NTE_FAIL;
}

uint32_t EllipticSignEdDSA(const uint8_t* seed, size_t seed_len, const void* msg, size_t msg_len,
                           uint8_t sig[ED25519_SIGNATURE_LEN]) {
  if (seed == nullptr || sig == nullptr || seed_len != ED25519_SEED_LEN || (msg == nullptr && msg_len))
    return AZU_ERROR_INVALID_PARAMETER;
  EVP_PKEY* key = private_key(seed);
  if (key == nullptr) return AZU_NTE_FAIL;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = ED25519_SIGNATURE_LEN;
  static const unsigned char empty = 0;
  bool ok = ctx != nullptr && EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(ctx, sig, &len, msg_len ? static_cast<const unsigned char*>(msg) : &empty, msg_len) == 1 &&
            len == ED25519_SIGNATURE_LEN;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) OPENSSL_cleanse(sig, ED25519_SIGNATURE_LEN);
  return ok ? AZU_OK : AZU_NTE_FAIL;
}

uint32_t EllipticVerifyEdDSA(const uint8_t* pub, size_t pub_len, const void* msg, size_t msg_len,
                             const uint8_t* sig, size_t sig_len) {
  if (pub == nullptr || sig == nullptr || (msg == nullptr && msg_len)) return AZU_ERROR_INVALID_PARAMETER;
  if (pub_len != ED25519_PUBLIC_LEN || sig_len != ED25519_SIGNATURE_LEN) return AZU_ERROR_INVALID_PARAMETER;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, pub_len);
  if (key == nullptr) return AZU_NTE_BAD_SIGNATURE;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static const unsigned char empty = 0;
  bool ok = ctx != nullptr && EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx, sig, sig_len, msg_len ? static_cast<const unsigned char*>(msg) : &empty, msg_len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? AZU_OK : AZU_NTE_BAD_SIGNATURE;
}

}  // namespace azu::crypto
