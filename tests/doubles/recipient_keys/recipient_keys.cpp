// OpenSSL first: the kit's header names some of its identifiers as macros.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "recipient_keys.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "azu/asn1/objid.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"

namespace azu::testdoubles {

namespace {
// Answers key agreements from GOST private keys read out of PEM files. Constructing an object
// installs agree as the key agreement hook and makes that object current; add files each key under
// a fresh context handle, and agree finds the key by that handle and runs the VKO function asked
// for. The hook is a static function, so it reaches its object through g_current, which holds one
// object at a time and is guarded by g_mu.
std::mutex g_mu;
RecipientKeys* g_current = nullptr;
}  // namespace

struct RecipientKeys::Key {
  KEY_MATERIAL* material = nullptr;
  LPCRYPT_PARAMS params = nullptr;
  ~Key() { DestroyKeyMaterial(material); }
};

RecipientKeys::RecipientKeys() {
  std::lock_guard<std::mutex> g(g_mu);
  g_current = this;
  previous_ = azu::capi::set_recipient_key_agreement(&RecipientKeys::agree);
}

// Takes g_mu first, so an agreement still running ends before its key is deleted. A call that
// comes later finds g_current null and gets AZU_NTE_NO_KEY.
RecipientKeys::~RecipientKeys() {
  std::lock_guard<std::mutex> g(g_mu);
  azu::capi::set_recipient_key_agreement(previous_);
  g_current = nullptr;
  for (auto& [h, k] : keys_) {
    delete k;
    CryptReleaseContext(h, 0);
  }
}

HCRYPTPROV RecipientKeys::add_empty() {
  HCRYPTPROV h = 0;
  if (!CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    throw std::runtime_error("no verify context");
  // A null entry marks a known handle without a key: agree answers AZU_NTE_NO_KEY for it, but
  // AZU_NTE_BAD_KEY for a handle missing from the map.
  keys_[h] = nullptr;
  return h;
}

HCRYPTPROV RecipientKeys::add(const std::string& pem_path) {
  if (azu::crypto::ensure_gost_engine()) throw std::runtime_error("no GOST engine");
  FILE* f = std::fopen(pem_path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + pem_path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) throw std::runtime_error("cannot read " + pem_path);
  // ec and d are borrowed from pkey, so pkey must live until the scalar has been copied out.
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
  const BIGNUM* d = ec ? EC_KEY_get0_private_key(ec) : nullptr;
  char oid[80] = {0};
  if (!d || OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))), 1) <= 0) {
    EVP_PKEY_free(pkey);
    throw std::runtime_error("not a GOST key: " + pem_path);
  }
  auto text = azu::asn1::oid_from_text(oid);
  auto* key = new Key;
  key->params = text ? crypt_params_curve_by_oid(&*text) : nullptr;
  // Whole bytes of the curve degree: 256 bits give (256 + 7) / 8 = 32. An unknown curve gives 0,
  // which the check below turns into a failure.
  int len = key->params ? static_cast<int>((EC_GROUP_get_degree(EC_KEY_get0_group(ec)) + 7) / 8) : 0;
  azu::SecureBytes le(static_cast<size_t>(len));
  bool ok = len > 0 && BN_bn2lebinpad(d, le.data(), len) == len &&
            CreateKeyMaterial(le.data(), le.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, key->params,
                              &key->material) == 0;
  EVP_PKEY_free(pkey);
  if (!ok) {
    delete key;
    throw std::runtime_error("cannot take the key of " + pem_path);
  }
  HCRYPTPROV h = add_empty();
  keys_[h] = key;
  return h;
}

DWORD RecipientKeys::agree(HCRYPTPROV prov, DWORD spec, const ELLIPTIC_POINT* peer, const uint8_t* ukm, size_t n,
                           azu::capi::RecipientAgreement kind, azu::SecureBytes& out) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_current) return AZU_NTE_NO_KEY;
  // Counted before the checks, so refused calls show in calls() too.
  ++g_current->calls_;
  auto it = g_current->keys_.find(prov);
  if (it == g_current->keys_.end()) return AZU_NTE_BAD_KEY;
  if (!it->second || spec != 1) return AZU_NTE_NO_KEY;
  const Key& k = *it->second;
  // Compares parameter set pointers, not their contents.
  if (EllipticPointParams(peer) != k.params) return AZU_NTE_BAD_DATA;
  switch (kind) {
    case azu::capi::RecipientAgreement::vko2001:
      return vko_gost3410_2001(k.material, peer, ukm, n, out);
    case azu::capi::RecipientAgreement::vko2012_256:
      return vko_gost3410_2012(k.material, peer, ukm, n, CALG_GR3411_2012_256, out);
    case azu::capi::RecipientAgreement::vko2012_512:
      return vko_gost3410_2012(k.material, peer, ukm, n, CALG_GR3411_2012_512, out);
  }
  return AZU_NTE_BAD_KEY;
}

}  // namespace azu::testdoubles
