// The kcartool commands of keys in containers: a new container with a new key, its public key, a
// signature of a digest on the provider's road, a password change and the key's certificate.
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

int cmd_card_pin(const char* name, uint32_t role, uint32_t by) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  // Through the windows: the authenticating PIN in a one-field window, then the new one twice.
  KCAR_CHANGE_AUTH_RECORD change{};
  change.operation = 241;
  change.target = static_cast<uint8_t>(kcar_position_of(role));
  change.authenticating = static_cast<uint8_t>(kcar_position_of(by));
  return kcar_change_auth(t.c, o.h, &change, 0) ? 0 : failed(rGetLastError(t.c));
}

}  // namespace kcartool
