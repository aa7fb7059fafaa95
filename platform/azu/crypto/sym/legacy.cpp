#include "azu/crypto/legacy.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

namespace {

bool engine_ready() { return ensure_gost_engine() == AZU_OK; }

// The three DES keys K1|K2|K3 of a key of 8, 16 or 24 bytes (empty for any other length).
SecretVector three_key_form(ByteView key) {
  SecretVector k;
  if (key.size() != 8 && key.size() != 16 && key.size() != 24) return k;
  k.assign(key.begin(), key.end());
  if (key.size() == 8) k.insert(k.end(), key.begin(), key.end());
  if (key.size() <= 16) k.insert(k.end(), key.begin(), key.begin() + 8);
  return k;
}

uint32_t des3_run(const EVP_CIPHER* cipher, bool encrypt, ByteView key, const uint8_t* iv, ByteView in,
                  MutableBytes out) {
  SecretVector k = three_key_form(key);
  if (k.empty()) return AZU_ERROR_INVALID_PARAMETER;
  if (in.size() % 8 != 0) return AZU_NTE_BAD_LEN;
  if (out.size() < in.size()) return AZU_ERROR_MORE_DATA;
  if (in.empty()) return AZU_OK;
  if (!engine_ready()) return AZU_NTE_FAIL;
  CipherCtx c;
  if (c.p == nullptr) return AZU_NTE_NO_MEMORY;
  if (EVP_CipherInit_ex(c.p, cipher, nullptr, k.data(), iv, encrypt ? 1 : 0) != 1) return AZU_NTE_FAIL;
  EVP_CIPHER_CTX_set_padding(c.p, 0);
  int l = 0;
  if (EVP_CipherUpdate(c.p, out.data(), &l, in.data(), int(in.size())) != 1 || size_t(l) != in.size())
    return AZU_NTE_FAIL;
  return AZU_OK;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using SecretBn = std::unique_ptr<BIGNUM, BnFree>;

SecretBn bn_from(ByteView v) { return SecretBn(BN_bin2bn(v.data(), int(v.size()), nullptr)); }

}  // namespace

uint32_t des3_ecb(bool encrypt, ByteView key, ByteView in, MutableBytes out) {
  return des3_run(EVP_des_ede3_ecb(), encrypt, key, nullptr, in, out);
}

uint32_t des3_cbc(bool encrypt, ByteView key, ByteView iv, ByteView in, MutableBytes out) {
  if (iv.size() != 8) return AZU_ERROR_INVALID_PARAMETER;
  return des3_run(EVP_des_ede3_cbc(), encrypt, key, iv.data(), in, out);
}

uint32_t md5(ByteView data, MutableBytes out) {
  if (out.size() < 16) return AZU_ERROR_MORE_DATA;
  if (!engine_ready()) return AZU_NTE_FAIL;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16)
    return AZU_NTE_FAIL;
  return AZU_OK;
}

uint32_t pkcs12_kdf_sha1(ByteView bmp_password, ByteView salt, uint8_t id, uint32_t iterations,
                         MutableBytes out) {
  if (iterations == 0 || out.empty() || iterations > 0x7FFFFFFFu) return AZU_ERROR_INVALID_PARAMETER;
  if (!engine_ready()) return AZU_NTE_FAIL;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PKCS12KDF", nullptr);
  if (kdf == nullptr) return AZU_NTE_FAIL;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return AZU_NTE_NO_MEMORY;
  int iter = int(iterations), diversifier = id;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t*>(bmp_password.data()),
                                        bmp_password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &diversifier),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    wipe(out.data(), out.size());
    return AZU_NTE_FAIL;
  }
  return AZU_OK;
}

uint32_t mod_exp_ct(ByteView base, ByteView exponent, ByteView modulus, SecureBytes& out) {
  out.clear();
  SecretBn b = bn_from(base), e = bn_from(exponent), m = bn_from(modulus), r(BN_new());
  if (!b || !e || !m || !r) return AZU_NTE_NO_MEMORY;
  if (!BN_is_odd(m.get()) || BN_is_one(m.get())) return AZU_ERROR_INVALID_PARAMETER;
  BN_CTX* ctx = BN_CTX_secure_new();
  if (ctx == nullptr) return AZU_NTE_NO_MEMORY;
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  int ok = BN_mod(b.get(), b.get(), m.get(), ctx) == 1 &&
           BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), m.get(), ctx, nullptr) == 1;
  BN_CTX_free(ctx);
  if (!ok) return AZU_NTE_FAIL;
  SecureBytes res(modulus.size());
  if (BN_bn2binpad(r.get(), res.data(), int(res.size())) < 0) return AZU_NTE_FAIL;
  out = std::move(res);
  return AZU_OK;
}

}  // namespace azu::crypto
