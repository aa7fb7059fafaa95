// OpenSSL first: the kit's header names some of its identifiers as macros.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "signer_keys.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "azu/crypto/engine.h"

namespace azu::testdoubles {

namespace {
// Signs digests with private keys read from PEM files, in place of the installed signer key
// operation. The constructor installs sign and keeps the earlier operation; add maps a fresh
// context handle to a key, and sign looks the handle up, passing unknown ones to the earlier
// operation. g_mu guards g_current, through which the static hook finds its object.
std::mutex g_mu;
SignerKeys* g_current = nullptr;
}  // namespace

SignerKeys::SignerKeys() {
  std::lock_guard<std::mutex> g(g_mu);
  g_current = this;
  previous_ = azu::capi::set_signer_key_operation(&SignerKeys::sign);
}

SignerKeys::~SignerKeys() {
  std::lock_guard<std::mutex> g(g_mu);
  azu::capi::set_signer_key_operation(previous_);
  g_current = nullptr;
  for (auto& [h, k] : keys_) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(k));
    CryptReleaseContext(h, 0);
  }
}

HCRYPTPROV SignerKeys::add(const std::string& pem_path) {
  if (azu::crypto::ensure_gost_engine()) throw std::runtime_error("no GOST engine");
  FILE* f = std::fopen(pem_path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + pem_path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) throw std::runtime_error("cannot read " + pem_path);
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    EVP_PKEY_free(pkey);
    throw std::runtime_error("no verify context");
  }
  // Locked because sign may search keys_ from another thread.
  std::lock_guard<std::mutex> g(g_mu);
  keys_[h] = pkey;
  return h;
}

DWORD SignerKeys::sign(HCRYPTPROV prov, DWORD spec, ALG_ID hash_alg, const uint8_t* digest, size_t n,
                       std::vector<uint8_t>& sig) {
  std::unique_lock<std::mutex> g(g_mu);
  if (!g_current) return AZU_NTE_NO_KEY;
  ++g_current->calls_;
  // Recorded before any refusal, so a call answered with a set status still counts and still
  // updates the largest digest.
  if (n > g_current->largest_) g_current->largest_ = n;
  // Comes before the lookup, so a set status also answers for handles that would be passed on.
  if (g_current->answer_) return g_current->answer_;
  auto it = g_current->keys_.find(prov);
  if (it == g_current->keys_.end()) {
    // A handle of the provider core: its own operation signs (a PIN window may open there).
    azu::capi::SignerKeySignFn previous = g_current->previous_;
    g.unlock();
    return previous ? previous(prov, spec, hash_alg, digest, n, sig) : AZU_NTE_NO_KEY;
  }
  if (spec != 1 && spec != 2) return AZU_NTE_NO_KEY;
  // What the GOST engine signs in CMS: the digest as the hash gives it.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(it->second), nullptr);
  size_t len = 0;
  // The null buffer asks only for the largest signature size; the second call writes the signature
  // and sets len to its true length, hence the second resize.
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, nullptr, &len, digest, n) > 0;
  if (ok) {
    sig.resize(len);
    ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest, n) > 0;
    sig.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok ? 0 : AZU_NTE_FAIL;
}

}  // namespace azu::testdoubles
