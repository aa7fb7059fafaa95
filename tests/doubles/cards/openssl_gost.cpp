#include "cards/openssl_gost.h"

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/hmac.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace vcard::ossl {

namespace {

// Controls of the engine's MAC digests.
constexpr int kMacSetKey = EVP_MD_CTRL_ALG_CTRL + 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("vcard: OpenSSL: " + what); }

ENGINE* engine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (!g) return static_cast<ENGINE*>(nullptr);
    if (ENGINE_init(g) != 1) {
      ENGINE_free(g);
      return static_cast<ENGINE*>(nullptr);
    }
    ENGINE_free(g);  // the functional reference of ENGINE_init stays
    // The key types of the engine, so that OpenSSL can make its keys and curve parameters.
    ENGINE_register_pkey_asn1_meths(g);
    ENGINE_register_pkey_meths(g);
    return g;
  }();
  if (!e) fail("the GOST engine cannot be loaded");
  return e;
}

int nid_of(const std::string& name) {
  int nid = OBJ_sn2nid(name.c_str());
  if (nid == NID_undef) nid = OBJ_ln2nid(name.c_str());
  if (nid == NID_undef) {
    engine();  // the engine adds its names when it loads
    nid = OBJ_sn2nid(name.c_str());
  }
  if (nid == NID_undef) fail("unknown algorithm " + name);
  return nid;
}

// The algorithm from OpenSSL itself when it has it, else from the engine.
const EVP_MD* md_of(const std::string& name, ENGINE** from) {
  *from = nullptr;
  if (const EVP_MD* md = EVP_get_digestbyname(name.c_str()); md && name == "sha1") return md;
  ENGINE* e = engine();
  const EVP_MD* md = ENGINE_get_digest(e, nid_of(name));
  if (!md) fail("the engine has no digest " + name);
  *from = e;
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

struct Digest::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Digest::Digest(const std::string& name) : impl_(new Impl) {
  ENGINE* e;
  const EVP_MD* md = md_of(name, &e);
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), md, e) != 1) {
    delete impl_;
    fail("digest init " + name);
  }
}

Digest::~Digest() { delete impl_; }

void Digest::update(const uint8_t* data, std::size_t size) {
  if (size && EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1) fail("digest update");
}

Bytes Digest::final() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &n) != 1) fail("digest final");
  out.resize(n);
  return out;
}

Bytes digest(const std::string& name, const uint8_t* data, std::size_t size) {
  Digest d(name);
  d.update(data, size);
  return d.final();
}

Bytes stream_crypt(const std::string& cipher, const uint8_t* key, std::size_t key_size, const uint8_t* iv,
                   std::size_t iv_size, const Bytes& in) {
  ENGINE* e = engine();
  const EVP_CIPHER* c = ENGINE_get_cipher(e, nid_of(cipher));
  if (!c) fail("the engine has no cipher " + cipher);
  if (static_cast<std::size_t>(EVP_CIPHER_key_length(c)) != key_size ||
      static_cast<std::size_t>(EVP_CIPHER_iv_length(c)) != iv_size)
    fail("key or IV length for " + cipher);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, e, key, iv, 1) != 1 ||
      (!in.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    fail("cipher " + cipher);
  out.resize(static_cast<std::size_t>(n1 + n2));
  if (out.size() != in.size()) fail("cipher " + cipher + " changed the length");
  return out;
}

Bytes engine_mac(const std::string& mac, const uint8_t* key, std::size_t key_size, const Bytes& data,
                 std::size_t out_size) {
  ENGINE* e;
  const EVP_MD* md = md_of(mac, &e);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, e) != 1 ||
      EVP_MD_CTX_ctrl(ctx.get(), kMacSetKey, static_cast<int>(key_size), const_cast<uint8_t*>(key)) <= 0 ||
      (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1))
    fail("mac " + mac);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n < out_size) fail("mac final " + mac);
  out.resize(out_size);
  return out;
}

Bytes hmac(const std::string& name, const uint8_t* key, std::size_t key_size, const Bytes& data) {
  ENGINE* e;
  const EVP_MD* md = md_of(name, &e);
  std::unique_ptr<HMAC_CTX, decltype(&HMAC_CTX_free)> ctx(HMAC_CTX_new(), &HMAC_CTX_free);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (!ctx || HMAC_Init_ex(ctx.get(), key, static_cast<int>(key_size), md, e) != 1 ||
      HMAC_Update(ctx.get(), data.data(), data.size()) != 1 || HMAC_Final(ctx.get(), out.data(), &n) != 1)
    fail("hmac " + name);
  out.resize(n);
  return out;
}

Bytes pbkdf2(const std::string& name, const uint8_t* password, std::size_t password_size, const Bytes& salt,
             unsigned iterations, std::size_t out_size) {
  // F(P, S, c, i) = U1 ^ ... ^ Uc with U1 = HMAC(P, S || INT(i)), Uj = HMAC(P, Uj-1) (RFC 8018).
  Bytes out;
  for (uint32_t block = 1; out.size() < out_size; ++block) {
    Bytes u = salt;
    for (int k = 3; k >= 0; --k) u.push_back(static_cast<uint8_t>(block >> (8 * k)));
    u = hmac(name, password, password_size, u);
    Bytes t = u;
    for (unsigned j = 1; j < iterations; ++j) {
      u = hmac(name, password, password_size, u);
      for (std::size_t b = 0; b < t.size(); ++b) t[b] ^= u[b];
    }
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(out_size);
  return out;
}

EC_GROUP* gost_curve_group(const std::string& algorithm, const std::string& paramset) {
  ENGINE* e = engine();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(nid_of(algorithm), e),
                                                                 &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset.c_str()) <= 0 ||
      EVP_PKEY_paramgen(ctx.get(), &key) != 1)
    fail("curve " + algorithm + " " + paramset);
  const auto* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
  EC_GROUP* g = ec != nullptr && EC_KEY_get0_group(ec) != nullptr ? EC_GROUP_dup(EC_KEY_get0_group(ec)) : nullptr;
  EVP_PKEY_free(key);
  if (g == nullptr) fail("curve group " + algorithm + " " + paramset);
  return g;
}

}  // namespace vcard::ossl
