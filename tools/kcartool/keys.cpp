// The kcartool commands of keys in containers: a new container with a new key, its public key, a
// signature of a digest on the provider's road, a password change and the key's certificate.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/crypto/random.h"
#include "kcar/auth.h"
#include "kcar/fkc.h"
#include "kcar/keyset.h"
#include "kcar/services.h"
#include "kcar/signature.h"
#include "tool.h"

namespace kcartool {

namespace {

constexpr uint32_t kSignatureKey = 2;
constexpr uint32_t kExchangeKey = 1;

bool read_bytes(const char* path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool write_bytes(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// An open container, closed at the end of the command.
struct Open {
  Tool& t;
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  explicit Open(Tool& tool) : t(tool) {}
  uint32_t open(const char* name, uint32_t flags) {
    uint32_t r = t.open(name, flags, &h, &cp);
    if (r == 0) h->carrier = cp;
    return r;
  }
  ~Open() {
    if (cp != nullptr) kcar_close(t.c, h, cp);
  }
};

// The signature key, else the exchange key: its private and public material.
uint32_t container_key(Open& o, KEY_MATERIAL** priv, KEY_MATERIAL** pub) {
  for (uint32_t spec : {kSignatureKey, kExchangeKey}) {
    if (kcar_get_material_with_public(o.t.c, o.h, o.cp, priv, pub, spec)) return 0;
    uint32_t r = rGetLastError(o.t.c);
    if (r != AZU_NTE_NO_KEY) return r;
  }
  return AZU_NTE_NO_KEY;
}

// The card key of a carrier that keeps its keys (signature key first): its public material and set.
uint32_t card_key(Open& o, KEY_MATERIAL** pub, LPCRYPT_PARAMS* params, uint32_t* spec) {
  for (uint32_t k : {kSignatureKey, kExchangeKey}) {
    if (kcar_get_public_key(o.t.c, o.h, k, pub, params)) {
      *spec = k;
      return 0;
    }
    uint32_t r = rGetLastError(o.t.c);
    if (r != AZU_NTE_NO_KEY) return r;
  }
  return AZU_NTE_NO_KEY;
}

// The public key of material (x || y little-endian): an engine key for GOST sets, an EC key else.
EVP_PKEY* public_pkey(const KEY_MATERIAL* pub, LPCRYPT_PARAMS params, ALG_ID alg) {
  const uint8_t* xy = nullptr;
  size_t len = 0;
  if (pub == nullptr || params == nullptr || KeyMaterialPublicBytes(pub, &xy, &len) != 0) return nullptr;
  azu::crypto::ensure_gost_engine();
  const size_t coord = len / 2;
  return make_engine_pubkey(params, xy, xy + coord, coord, alg);
}

// A signature as openssl reads it: GOST s || r big-endian (the kit's r || s little-endian reversed),
// ECDSA (r || s big-endian) as DER.
bool signature_for_openssl(bool ecdsa, const std::vector<uint8_t>& sig, std::vector<uint8_t>& out) {
  if (!ecdsa) {
    out.assign(sig.rbegin(), sig.rend());
    return true;
  }
  const size_t half = sig.size() / 2;
  ECDSA_SIG* e = ECDSA_SIG_new();
  if (e == nullptr) return false;
  ECDSA_SIG_set0(e, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
  unsigned char* p = nullptr;
  int n = i2d_ECDSA_SIG(e, &p);
  ECDSA_SIG_free(e);
  if (n <= 0) return false;
  out.assign(p, p + n);
  OPENSSL_free(p);
  return true;
}

struct Materials {
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  ~Materials() {
    DestroyKeyMaterial(priv);
    DestroyKeyMaterial(pub);
  }
};

}  // namespace

int cmd_create_key(const char* name, const char* alg_text, const char* paramset) {
  char* end = nullptr;
  const ALG_ID alg = static_cast<ALG_ID>(std::strtoul(alg_text, &end, 0));
  if (end == alg_text || *end != 0) return failed(AZU_NTE_BAD_ALGID);
  LPCRYPT_PARAMS params = nullptr;
  if (paramset != nullptr) {
    ASN1OBJID oid = azu::asn1::oid(paramset);
    params = crypt_params_curve_by_oid(&oid);
  } else {
    params = get_def_curve_params_by_algid(nullptr, alg);
  }
  if (params == nullptr) return failed(AZU_NTE_BAD_TYPE);
  const uint32_t spec = kcar_is_gost_agreement_alg(alg) || alg == CALG_ECDH ? kExchangeKey : kSignatureKey;
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, PROV_FLAG_NEWKEYSET)) return failed(r);
  if (kcar_keys_on_card(o.cp)) {
    // The carrier makes the key; only its public material comes back.
    KEY_MATERIAL* pub = nullptr;
    uint32_t r = kcar_fkc_create_user_key(t.c, o.h, nullptr, 0, params, alg, spec, nullptr, nullptr, 0, &pub);
    DestroyKeyMaterial(pub);
    return r == 0 ? 0 : failed(r);
  }
  KEY_MATERIAL* key = nullptr;
  if (uint32_t r = GenerateEllipticKeyMaterial(params, alg, &key)) return failed(r);
  const int ok = kcar_set_material(t.c, o.h, o.cp, key, 0, params, alg, spec, nullptr, nullptr, 0);
  DestroyKeyMaterial(key);
  return ok ? 0 : failed(rGetLastError(t.c));
}

int cmd_pubkey(const char* name, const char* file) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  if (kcar_keys_on_card(o.cp)) {
    Materials c;
    LPCRYPT_PARAMS params = nullptr;
    uint32_t spec = 0;
    if (uint32_t r = card_key(o, &c.pub, &params, &spec)) return failed(r);
    KEY_MATERIAL_INFO info{};
    KeyMaterialGetInfo(c.pub, &info);
    EVP_PKEY* pk = public_pkey(c.pub, params, info.algorithm);
    if (pk == nullptr) return failed(AZU_NTE_BAD_KEY);
    FILE* f = std::fopen(file, "w");
    const bool written = f != nullptr && PEM_write_PUBKEY(f, pk) == 1;
    if (f != nullptr) std::fclose(f);
    EVP_PKEY_free(pk);
    return written ? 0 : failed(AZU_ERROR_WRITE_FAULT);
  }
  Materials m;
  if (uint32_t r = container_key(o, &m.priv, &m.pub)) return failed(r);
  KEY_MATERIAL_INFO info{};
  const uint8_t* xy = nullptr;
  size_t len = 0;
  if (KeyMaterialGetInfo(m.priv, &info) != 0 || m.pub == nullptr || KeyMaterialPublicBytes(m.pub, &xy, &len) != 0 ||
      info.params == nullptr || info.params->curve == nullptr)
    return failed(AZU_NTE_BAD_KEY);
  azu::crypto::ensure_gost_engine();
  const size_t coord = len / 2;
  EVP_PKEY* pk = make_engine_pubkey(info.params, xy, xy + coord, coord, info.algorithm);
  if (pk == nullptr) return failed(AZU_NTE_BAD_KEY);
  FILE* f = std::fopen(file, "w");
  const bool written = f != nullptr && PEM_write_PUBKEY(f, pk) == 1;
  if (f != nullptr) std::fclose(f);
  EVP_PKEY_free(pk);
  return written ? 0 : failed(AZU_ERROR_WRITE_FAULT);
}

// A signature by the card key of the digest (as the hash function produced it), written as openssl
// reads it.
int card_sign(Open& o, const std::vector<uint8_t>& digest, ALG_ID hash_alg, const char* sig_file) {
  Materials c;
  LPCRYPT_PARAMS params = nullptr;
  uint32_t spec = 0;
  if (uint32_t r = card_key(o, &c.pub, &params, &spec)) return failed(r);
  KEY_MATERIAL_INFO info{};
  KeyMaterialGetInfo(c.pub, &info);
  const bool ecdsa = kcar_card_key_kind(info.algorithm) == 4;
  // The kit keeps a GOST digest little-endian (the hash function's bytes); an ECDSA digest is a
  // big-endian number, the hash function's bytes as they are.
  std::vector<uint8_t> value = digest;
  size_t sig_len = 0;
  if (!kcar_create_full_fkc_signature(o.t.c, o.h, value.data(), value.size(), hash_alg, nullptr, spec, nullptr, &sig_len))
    return failed(rGetLastError(o.t.c));
  std::vector<uint8_t> sig(sig_len);
  if (!kcar_create_full_fkc_signature(o.t.c, o.h, value.data(), value.size(), hash_alg, nullptr, spec, sig.data(), &sig_len))
    return failed(rGetLastError(o.t.c));
  sig.resize(sig_len);
  std::vector<uint8_t> out;
  if (!signature_for_openssl(ecdsa, sig, out)) return failed(AZU_NTE_FAIL);
  return write_bytes(sig_file, out) ? 0 : failed(AZU_ERROR_WRITE_FAULT);
}

int cmd_sign_file(const char* name, const char* data_file, const char* sig_file) {
  std::vector<uint8_t> data;
  if (!read_bytes(data_file, data)) return failed(AZU_ERROR_FILE_NOT_FOUND);
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  if (!kcar_keys_on_card(o.cp)) return failed(AZU_NTE_NOT_SUPPORTED);
  Materials c;
  LPCRYPT_PARAMS params = nullptr;
  uint32_t spec = 0;
  if (uint32_t r = card_key(o, &c.pub, &params, &spec)) return failed(r);
  KEY_MATERIAL_INFO info{};
  KeyMaterialGetInfo(c.pub, &info);
  // The key's digest: GOST R 34.11-94, Streebog-256 or -512, SHA-256 for P-256.
  ALG_ID hash_alg = 0;
  const EVP_MD* md = nullptr;
  azu::crypto::ensure_gost_engine();
  switch (info.algorithm) {
    case 0x2E23: case 0xAA24: hash_alg = 0x801E; md = EVP_get_digestbyname("md_gost94"); break;
    case 0x2E49: case 0xAA46: hash_alg = CALG_GR3411_2012_256; md = EVP_get_digestbyname("md_gost12_256"); break;
    case 0x2E3D: case 0xAA42: hash_alg = CALG_GR3411_2012_512; md = EVP_get_digestbyname("md_gost12_512"); break;
    case 0x2203: hash_alg = 0x800C; md = EVP_sha256(); break;
    default: return failed(AZU_NTE_BAD_ALGID);
  }
  if (md == nullptr) return failed(AZU_NTE_BAD_ALGID);
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &n, md, nullptr) != 1) return failed(AZU_NTE_FAIL);
  digest.resize(n);
  if (uint32_t r = kcar_confirm_signature(t.c, o.h, nullptr, hash_alg, digest.data(), static_cast<uint32_t>(digest.size())))
    return failed(r);
  return card_sign(o, digest, hash_alg, sig_file);
}

int cmd_sign_hash(const char* name, const char* hash_file, const char* sig_file) {
  std::vector<uint8_t> digest;
  if (!read_bytes(hash_file, digest) || (digest.size() != 32 && digest.size() != 64))
    return failed(AZU_NTE_BAD_HASH);
  const ALG_ID hash_alg = digest.size() == 32 ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  o.h->check_carrier = static_cast<uint32_t>(kcar_should_check_carrier(t.c, o.cp));
  if (!kcar_check_carrier(t.c, o.h)) return failed(rGetLastError(t.c));
  if (uint32_t r = kcar_confirm_signature(t.c, o.h, nullptr, hash_alg, digest.data(), static_cast<uint32_t>(digest.size())))
    return failed(r);
  if (kcar_keys_on_card(o.cp)) return card_sign(o, digest, hash_alg, sig_file);
  Materials m;
  if (uint32_t r = container_key(o, &m.priv, &m.pub)) return failed(r);
  KEY_MATERIAL_INFO info{};
  if (KeyMaterialGetInfo(m.priv, &info) != 0 || info.params == nullptr || info.params->curve == nullptr)
    return failed(AZU_NTE_BAD_KEY);
  const size_t coord = info.params->curve->coord_len;
  std::vector<uint8_t> sig(2 * coord);
  size_t sig_len = sig.size();
  if (uint32_t r = create_signature_internal(t.c, info.params, t.p.prov()->random.gen, digest.data(), digest.size(),
                                             m.priv, sig.data(), &sig_len, true))
    return failed(r);
  // r || s little-endian here; s || r big-endian as openssl reads the signature.
  std::vector<uint8_t> be(sig.rbegin(), sig.rend());
  return write_bytes(sig_file, be) ? 0 : failed(AZU_ERROR_WRITE_FAULT);
}

int cmd_set_cert(const char* name, const char* cert_file) {
  std::vector<uint8_t> bytes;
  if (!read_bytes(cert_file, bytes)) return failed(AZU_ERROR_FILE_NOT_FOUND);
  // PEM or DER.
  std::vector<uint8_t> der = bytes;
  if (bytes.size() > 10 && std::string(bytes.begin(), bytes.begin() + 10) == "-----BEGIN") {
    BIO* b = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (x == nullptr) return failed(AZU_NTE_BAD_DATA);
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    X509_free(x);
    if (n <= 0) return failed(AZU_NTE_BAD_DATA);
    der.assign(p, p + n);
    OPENSSL_free(p);
  }
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  for (uint32_t spec : {kSignatureKey, kExchangeKey}) {
    if (kcar_set_certificate(t.c, o.h, nullptr, static_cast<uint32_t>(der.size()), der.data(), spec)) return 0;
    uint32_t r = rGetLastError(t.c);
    if (r != AZU_NTE_NO_KEY) return failed(r);
  }
  return failed(AZU_NTE_NO_KEY);
}

int cmd_passwd(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  // Type 4: the old and the new password through the change window.
  KCAR_PIN_RECORD change{4, nullptr};
  return kcar_change_pin(t.c, o.h, &change) ? 0 : failed(rGetLastError(t.c));
}

}  // namespace kcartool
