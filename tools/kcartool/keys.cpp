// The kcartool commands of keys in containers: a new container with a new key, its public key, a
// signature of a digest on the provider's road, a password change and the key's certificate.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/capi/capi.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/crypto/random.h"
#include "azu/crypto/rsa.h"
#include "kcar/auth.h"
#include "kcar/fkc.h"
#include "kcar/keyset.h"
#include "kcar/services.h"
#include "kcar/signature.h"
#include "kcar/split.h"
#include "tool.h"

namespace kcartool {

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

uint32_t read_certificate(const char* path, std::vector<uint8_t>& der) {
  std::vector<uint8_t> bytes;
  if (!read_bytes(path, bytes)) return AZU_ERROR_FILE_NOT_FOUND;
  der = bytes;
  if (bytes.size() <= 10 || std::string(bytes.begin(), bytes.begin() + 10) != "-----BEGIN") return 0;
  BIO* b = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return AZU_NTE_BAD_DATA;
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  X509_free(x);
  if (n <= 0) return AZU_NTE_BAD_DATA;
  der.assign(p, p + n);
  OPENSSL_free(p);
  return 0;
}

namespace {

constexpr uint32_t kSignatureKey = 2;
constexpr uint32_t kExchangeKey = 1;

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

bool on_card(const Open& o) { return kcar_keys_on_card(o.cp); }

// The key spec of the card key: the signature key, else the exchange key.
uint32_t card_key(Open& o, KEY_MATERIAL** pub, LPCRYPT_PARAMS* params, uint32_t* spec) {
  for (uint32_t s : {kSignatureKey, kExchangeKey}) {
    if (kcar_get_public_key(o.t.c, o.h, s, pub, params)) {
      *spec = s;
      return 0;
    }
    uint32_t r = rGetLastError(o.t.c);
    if (r != AZU_NTE_NO_KEY) return r;
  }
  return AZU_NTE_NO_KEY;
}

// An RSA public key from its DER RSAPublicKey (RFC 8017), as the card keys' material holds it.
EVP_PKEY* rsa_pubkey(const KEY_MATERIAL* pub) {
  const uint8_t* der = nullptr;
  size_t len = 0;
  if (pub == nullptr || KeyMaterialPublicBytes(pub, &der, &len) != 0) return nullptr;
  return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &der, static_cast<long>(len));
}

// Writes the public key as PEM.
uint32_t write_public(const char* file, LPCRYPT_PARAMS params, ALG_ID alg, const KEY_MATERIAL* pub) {
  const uint8_t* xy = nullptr;
  size_t len = 0;
  EVP_PKEY* pk = nullptr;
  if (kcar_is_rsa_alg(alg) || params == nullptr) {  // a key without curve parameters is an RSA key
    pk = rsa_pubkey(pub);
  } else {
    if (pub == nullptr || KeyMaterialPublicBytes(pub, &xy, &len) != 0 || params == nullptr || params->curve == nullptr)
      return AZU_NTE_BAD_KEY;
    azu::crypto::ensure_gost_engine();
    const size_t coord = len / 2;
    pk = make_engine_pubkey(params, xy, xy + coord, coord, alg);
  }
  if (pk == nullptr) return AZU_NTE_BAD_KEY;
  FILE* f = std::fopen(file, "w");
  const bool written = f != nullptr && PEM_write_PUBKEY(f, pk) == 1;
  if (f != nullptr) std::fclose(f);
  EVP_PKEY_free(pk);
  return written ? 0 : AZU_ERROR_WRITE_FAULT;
}

bool parse_hex(const char* text, std::vector<uint8_t>& out) {
  const std::string s = text;
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = s.substr(i, 2);
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (end == nullptr || *end != 0) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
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

// The digest a card key signs: its hash algorithm and the openssl digest name (SHA-256 for P-256).
bool digest_of_key(ALG_ID key_alg, ALG_ID* hash_alg, const char** md_name) {
  switch (key_alg) {
    case 0x2E23: case 0xAA24: *hash_alg = 0x801E; *md_name = "md_gost94"; return true;
    case 0x2E49: case 0xAA46: *hash_alg = CALG_GR3411_2012_256; *md_name = "md_gost12_256"; return true;
    case 0x2E3D: case 0xAA42: *hash_alg = CALG_GR3411_2012_512; *md_name = "md_gost12_512"; return true;
    case 0x2203: *hash_alg = 0x800C; *md_name = "SHA256"; return true;
    default: return false;
  }
}

}  // namespace

int cmd_create_key(const char* name, const char* alg_text, const char* paramset,
                   const std::vector<const char*>& split_parts, uint32_t split_k, bool virtual_split) {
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
  SplitParts parts(t);
  if (!split_parts.empty()) {
    if (uint32_t r = parts.open_all(split_parts)) return failed(r);
    if (!kcar_set_pin_nk(t.c, o.h, parts.contexts.data(), static_cast<uint32_t>(parts.contexts.size()), split_k,
                         virtual_split ? KCAR_SPLIT_VIRTUAL : KCAR_SPLIT_PARTS))
      return failed(rGetLastError(t.c));
  }
  if (on_card(o)) {
    // The card makes the key; a carrier with a weak generator gets seed bytes of ours.
    uint32_t weak = 0;
    if (uint32_t r = kcar_is_bad_rng(t.c, o.h, &weak)) return failed(r);
    std::vector<uint8_t> seed(weak ? 32 : 0);
    if (weak && azu::crypto::system_random(seed.data(), seed.size()) != 0) return failed(AZU_NTE_FAIL);
    KEY_MATERIAL* pub = nullptr;
    const uint32_t r = kcar_fkc_create_user_key(t.c, o.h, nullptr, 0, params, alg, spec, nullptr,
                                                seed.empty() ? nullptr : seed.data(), static_cast<uint32_t>(seed.size()), &pub);
    DestroyKeyMaterial(pub);
    return r == 0 ? 0 : failed(r);
  }
  KEY_MATERIAL* key = nullptr;
  if (uint32_t r = GenerateEllipticKeyMaterial(params, alg, &key)) return failed(r);
  const int ok = kcar_set_material(t.c, o.h, o.cp, key, 0, params, alg, spec, nullptr, nullptr, 0);
  DestroyKeyMaterial(key);
  if (!ok) return failed(rGetLastError(t.c));
  // A virtual split container's parts get their shares and its header one by one.
  for (size_t i = 0; virtual_split && i < parts.contexts.size(); ++i) {
    const uint32_t flags = kVirtualIndexFlag | (static_cast<uint32_t>(i) << 16);
    if (!kcar_nk_sync(t.c, o.h, parts.contexts[i], flags) || rGetLastError(t.c) != 0) return failed(rGetLastError(t.c));
  }
  return 0;
}

int cmd_create_rsa_key(const char* name, const char* alg_text, const char* bits_text) {
  char* end = nullptr;
  const ALG_ID alg = static_cast<ALG_ID>(std::strtoul(alg_text, &end, 0));
  if (end == alg_text || *end != 0 || !kcar_is_rsa_alg(alg)) return failed(AZU_NTE_BAD_ALGID);
  const unsigned long bits = std::strtoul(bits_text, &end, 0);
  if (end == bits_text || *end != 0 || bits == 0 || bits > 0xFFFF) return failed(AZU_NTE_BAD_FLAGS);
  const uint32_t spec = alg == CALG_RSA_KEYX ? kExchangeKey : kSignatureKey;
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, PROV_FLAG_NEWKEYSET)) return failed(r);
  if (!on_card(o)) return failed(AZU_NTE_BAD_TYPE);  // RSA keys are made here only on the card
  KEY_MATERIAL* pub = nullptr;
  const uint32_t r = kcar_fkc_create_user_key(t.c, o.h, nullptr, static_cast<uint32_t>(bits) << 16, nullptr, alg, spec,
                                              nullptr, nullptr, 0, &pub);
  DestroyKeyMaterial(pub);
  return r == 0 ? 0 : failed(r);
}

// A PKCS #1 v1.5 signature of a SHA-256 digest by the card's RSA key, through the card's private
// operation; big-endian, of the modulus length.
uint32_t sign_rsa_on_card(Open& o, uint32_t spec, const KEY_MATERIAL* pub, const std::vector<uint8_t>& digest,
                          std::vector<uint8_t>& sig) {
  EVP_PKEY* pk = rsa_pubkey(pub);
  if (pk == nullptr) return AZU_NTE_BAD_KEY;
  const size_t len = static_cast<size_t>(EVP_PKEY_get_size(pk));
  EVP_PKEY_free(pk);
  std::vector<uint8_t> em;
  if (uint32_t r = azu::crypto::RsaEmsaPkcs1v15(CALG_SHA_256, digest.data(), digest.size(), len, em)) return r;
  sig.assign(len, 0);
  return kcar_fkc_rsa_exptmod(o.t.c, o.h, spec, nullptr, 0, em.data(), sig.data(), len) ? 0 : rGetLastError(o.t.c);
}

int cmd_pubkey(const char* name, const char* file, const std::vector<const char*>& part_names) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  SplitParts parts(t);
  if (uint32_t r = hand_over_virtual_parts(t, o.h, parts, part_names)) return failed(r);
  if (on_card(o)) {
    Materials m;
    LPCRYPT_PARAMS params = nullptr;
    uint32_t spec = 0;
    if (uint32_t r = card_key(o, &m.pub, &params, &spec)) return failed(r);
    KEY_MATERIAL_INFO info{};
    KeyMaterialGetInfo(m.pub, &info);
    const uint32_t r = write_public(file, params, info.algorithm, m.pub);
    return r == 0 ? 0 : failed(r);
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

// What sign-file and sign-data begin with: the data read, the container opened on its card, the
// card key and the digest that key signs.
struct CardSigning {
  std::vector<uint8_t> data;
  Tool t;
  Open o{t};
  Materials m;
  LPCRYPT_PARAMS params = nullptr;
  uint32_t spec = 0;
  KEY_MATERIAL_INFO info{};
  ALG_ID hash_alg = 0;
  const char* md_name = nullptr;

  uint32_t begin(const char* name, const char* data_file) {
    if (!read_bytes(data_file, data)) return AZU_ERROR_FILE_NOT_FOUND;
    if (uint32_t r = t.start()) return r;
    if (uint32_t r = o.open(name, 0)) return r;
    if (!on_card(o)) return AZU_NTE_NOT_SUPPORTED;
    if (uint32_t r = card_key(o, &m.pub, &params, &spec)) return r;
    KeyMaterialGetInfo(m.pub, &info);
    return digest_of_key(info.algorithm, &hash_alg, &md_name) ? 0 : AZU_NTE_BAD_ALGID;
  }
};

// sign-file: FILE hashed with the card key's digest (GOST R 34.11-94, Streebog-256 or -512, SHA-256
// for P-256), signed through the core's road, and written as openssl dgst -verify reads it (GOST
// s || r big-endian, ECDSA DER).
int cmd_sign_file(const char* name, const char* data_file, const char* sig_file) {
  CardSigning cs;
  if (uint32_t r = cs.begin(name, data_file)) return failed(r);
  Tool& t = cs.t;
  Open& o = cs.o;
  const std::vector<uint8_t>& data = cs.data;
  const KEY_MATERIAL_INFO& info = cs.info;
  const uint32_t spec = cs.spec;
  const ALG_ID hash_alg = cs.hash_alg;
  const char* md_name = cs.md_name;
  azu::crypto::ensure_gost_engine();
  const EVP_MD* md = EVP_get_digestbyname(md_name);
  if (md == nullptr) return failed(AZU_NTE_BAD_ALGID);
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &n, md, nullptr) != 1) return failed(AZU_NTE_FAIL);
  digest.resize(n);
  o.h->check_carrier = static_cast<uint32_t>(kcar_should_check_carrier(t.c, o.cp));
  if (!kcar_check_carrier(t.c, o.h)) return failed(rGetLastError(t.c));
  if (uint32_t r = kcar_confirm_signature(t.c, o.h, nullptr, hash_alg, digest.data(), static_cast<uint32_t>(digest.size())))
    return failed(r);
  // The kit keeps a GOST digest as the hash function produced it; an ECDSA digest is a big-endian
  // number, the same bytes.
  std::vector<uint8_t> sig(128);
  size_t sig_len = sig.size();
  if (!kcar_create_full_fkc_signature(t.c, o.h, digest.data(), digest.size(), hash_alg, nullptr, spec, sig.data(), &sig_len))
    return failed(rGetLastError(t.c));
  sig.resize(sig_len);
  std::vector<uint8_t> out;
  if (kcar_card_key_kind(info.algorithm) != 4) {
    out.assign(sig.rbegin(), sig.rend());  // r || s little-endian -> s || r big-endian
  } else {
    const size_t half = sig.size() / 2;
    ECDSA_SIG* e = ECDSA_SIG_new();
    if (e == nullptr) return failed(AZU_NTE_NO_MEMORY);
    ECDSA_SIG_set0(e, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
    unsigned char* p = nullptr;
    const int len = i2d_ECDSA_SIG(e, &p);
    ECDSA_SIG_free(e);
    if (len <= 0) return failed(AZU_NTE_FAIL);
    out.assign(p, p + len);
    OPENSSL_free(p);
  }
  return write_bytes(sig_file, out) ? 0 : failed(AZU_ERROR_WRITE_FAULT);
}

int cmd_sign_hash(const char* name, const char* hash_file, const char* sig_file, int repeat,
                  const std::vector<const char*>& part_names) {
  std::vector<uint8_t> digest;
  if (!read_bytes(hash_file, digest) || (digest.size() != 32 && digest.size() != 64))
    return failed(AZU_NTE_BAD_HASH);
  const ALG_ID hash_alg = digest.size() == 32 ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  SplitParts parts(t);
  if (uint32_t r = hand_over_virtual_parts(t, o.h, parts, part_names)) return failed(r);
  o.h->check_carrier = static_cast<uint32_t>(kcar_should_check_carrier(t.c, o.cp));
  if (!kcar_check_carrier(t.c, o.h)) return failed(rGetLastError(t.c));
  if (uint32_t r = kcar_confirm_signature(t.c, o.h, nullptr, hash_alg, digest.data(), static_cast<uint32_t>(digest.size())))
    return failed(r);
  if (on_card(o)) {
    Materials m;
    LPCRYPT_PARAMS params = nullptr;
    uint32_t spec = 0;
    if (uint32_t r = card_key(o, &m.pub, &params, &spec)) return failed(r);
    std::vector<uint8_t> be;
    if (params == nullptr) {  // an RSA key
      for (int round = 0; round < repeat; ++round)
        if (uint32_t r = sign_rsa_on_card(o, spec, m.pub, digest, be)) return failed(r);
      return write_bytes(sig_file, be) ? 0 : failed(AZU_ERROR_WRITE_FAULT);
    }
    for (int round = 0; round < repeat; ++round) {
      std::vector<uint8_t> sig(128);
      size_t sig_len = sig.size();
      if (!kcar_create_full_fkc_signature(t.c, o.h, digest.data(), digest.size(), hash_alg, nullptr, spec, sig.data(),
                                          &sig_len))
        return failed(rGetLastError(t.c));
      sig.resize(sig_len);
      be.assign(sig.rbegin(), sig.rend());
    }
    return write_bytes(sig_file, be) ? 0 : failed(AZU_ERROR_WRITE_FAULT);
  }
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

// sign-data: FILE hashed on the carrier when it hashes (a PIN-pad shows the data and asks the user
// to confirm the signature), else in software, then signed with that hash through the core's road;
// written s || r big-endian as sign-hash writes it. repeat signs that many times, the last kept.
int cmd_sign_data(const char* name, const char* data_file, const char* sig_file, const char* alg_text, int repeat) {
  CardSigning cs;
  if (uint32_t r = cs.begin(name, data_file)) return failed(r);
  Tool& t = cs.t;
  Open& o = cs.o;
  const std::vector<uint8_t>& data = cs.data;
  const uint32_t spec = cs.spec;
  ALG_ID hash_alg = cs.hash_alg;
  const char* md_name = cs.md_name;
  if (alg_text != nullptr) {
    char* end = nullptr;
    hash_alg = static_cast<ALG_ID>(std::strtoul(alg_text, &end, 0));
    if (end == alg_text || *end != 0) return failed(AZU_NTE_BAD_ALGID);
    md_name = hash_alg == 0x801E ? "md_gost94" : hash_alg == CALG_GR3411_2012_256 ? "md_gost12_256"
            : hash_alg == CALG_GR3411_2012_512 ? "md_gost12_512" : nullptr;
    if (md_name == nullptr) return failed(AZU_NTE_BAD_ALGID);
  }
  std::vector<uint8_t> out;
  for (int round = 0; round < repeat; ++round) {
    // The carrier's hash, when it has one.
    void* carrier_hash = nullptr;
    std::vector<uint8_t> digest(64);
    size_t digest_len = digest.size();
    kcar_op_lock(o.cp);
    uint32_t r = car_hash_init(t.c, t.p.prov(), o.cp, hash_alg, &carrier_hash);
    if (r == 0) {
      for (size_t at = 0; r == 0 && at < data.size();) {
        size_t taken = 0;
        r = car_hash_data(t.c, t.p.prov(), o.cp, carrier_hash, data.data() + at, data.size() - at, &taken);
        if (r == 0 && taken == 0) r = AZU_NTE_FAIL;
        at += taken;
      }
      if (r == 0) r = car_hash_getval(t.c, t.p.prov(), o.cp, carrier_hash, digest.data(), &digest_len);
    } else {
      carrier_hash = nullptr;
      azu::crypto::ensure_gost_engine();
      const EVP_MD* md = EVP_get_digestbyname(md_name);
      unsigned int n = 0;
      r = md != nullptr && EVP_Digest(data.data(), data.size(), digest.data(), &n, md, nullptr) == 1 ? 0 : AZU_NTE_FAIL;
      digest_len = n;
    }
    kcar_release_context(o.cp);
    digest.resize(digest_len);
    if (r == 0) {
      o.h->check_carrier = static_cast<uint32_t>(kcar_should_check_carrier(t.c, o.cp));
      if (!kcar_check_carrier(t.c, o.h)) r = rGetLastError(t.c);
    }
    if (r == 0) r = kcar_confirm_signature(t.c, o.h, nullptr, hash_alg, digest.data(), static_cast<uint32_t>(digest.size()));
    std::vector<uint8_t> sig(128);
    size_t sig_len = sig.size();
    if (r == 0 && !kcar_create_full_fkc_signature(t.c, o.h, digest.data(), digest.size(), hash_alg, carrier_hash, spec,
                                                  sig.data(), &sig_len))
      r = rGetLastError(t.c);
    if (carrier_hash != nullptr) {
      kcar_op_lock(o.cp);
      car_hash_destroy(t.c, t.p.prov(), o.cp, carrier_hash);
      kcar_release_context(o.cp);
    }
    if (r != 0) return failed(r);
    sig.resize(sig_len);
    out.assign(sig.rbegin(), sig.rend());  // r || s little-endian -> s || r big-endian
  }
  return write_bytes(sig_file, out) ? 0 : failed(AZU_ERROR_WRITE_FAULT);
}

int cmd_set_cert(const char* name, const char* cert_file) {
  std::vector<uint8_t> der;
  if (uint32_t r = read_certificate(cert_file, der)) return failed(r);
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

int cmd_dh(const char* name, const char* peer_pem, const char* ukm_hex, const char* out_file) {
  std::vector<uint8_t> ukm;
  if (!parse_hex(ukm_hex, ukm) || ukm.empty()) return failed(AZU_ERROR_INVALID_PARAMETER);
  FILE* f = std::fopen(peer_pem, "r");
  if (f == nullptr) return failed(AZU_ERROR_FILE_NOT_FOUND);
  azu::crypto::ensure_gost_engine();
  EVP_PKEY* peer = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::vector<uint8_t> xy;
  const bool read = peer != nullptr && engine_pkey_public(peer, xy) == 0 && !xy.empty();
  EVP_PKEY_free(peer);
  if (!read) return failed(AZU_NTE_BAD_KEY);
  // The peer's public key blob: a 16-byte header whose bit-length field is 16 times the
  // coordinate length, then x || y little-endian.
  std::vector<uint8_t> blob(16, 0);
  const uint32_t bits = static_cast<uint32_t>(xy.size() * 8);
  for (int i = 0; i < 4; ++i) blob[12 + i] = static_cast<uint8_t>(bits >> (8 * i));
  blob.insert(blob.end(), xy.begin(), xy.end());
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  uint32_t mode = 0;
  if (!kcar_is_able_dh(t.c, o.h, kExchangeKey, &mode)) return failed(rGetLastError(t.c));
  if (mode == 0) return failed(AZU_NTE_BAD_KEY);
  const size_t len = xy.size() / 2 == 64 ? 64 : 32;
  azu::SecureBytes mask(len), out(len);
  if (mode == 2 && azu::crypto::system_random(mask.data(), mask.size()) != 0) return failed(AZU_NTE_FAIL);
  if (uint32_t r = kcar_perform_dh(t.c, o.h, kExchangeKey, ukm.data(), ukm.size(), blob.data(),
                                   static_cast<uint32_t>(blob.size()), len, mask.data(), out.data()))
    return failed(r);
  // The agreed value without its mask (32-bit words modulo 2^32).
  std::vector<uint8_t> value(len);
  for (size_t i = 0; i + 4 <= len; i += 4) {
    uint32_t v = 0, m = 0;
    std::memcpy(&v, out.data() + i, 4);
    std::memcpy(&m, mask.data() + i, 4);
    v -= m;
    std::memcpy(value.data() + i, &v, 4);
  }
  const bool ok = write_bytes(out_file, value);
  azu::crypto::wipe(value.data(), value.size());
  return ok ? 0 : failed(AZU_ERROR_WRITE_FAULT);
}

int cmd_rng_check(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  kcar_op_lock(o.cp);
  const uint32_t r = check_card_rng(t.c, t.p.prov(), o.cp);
  kcar_release_context(o.cp);
  if (r != 0) return failed(r);
  std::printf("ok\n");
  return 0;
}

int cmd_login(const char* name) {
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  // A reader name opens the carrier without a container.
  if (uint32_t r = o.open(name, 0x80)) return failed(r);
  kcar_op_lock(o.cp);
  uint32_t r = PerformAuthAndAskSign(t.c, t.p.prov(), o.cp, auth_main_code(o.cp), 0, nullptr, nullptr);
  const uint32_t session = o.cp->sm_session_id;
  const uint32_t type = kstate(o.cp)->sm_mode;
  kcar_release_context(o.cp);
  if (r != 0) return failed(r);
  if (session != 0) std::printf("sm type %u on\n", type);
  return 0;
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

namespace kcartool {

// The carrier's Streebog-256 hash of the file fed in pieces of the given size, in hex.
int cmd_card_hash(const char* name, const char* data_file, size_t piece) {
  std::vector<uint8_t> data;
  if (piece == 0 || !read_bytes(data_file, data)) return failed(AZU_ERROR_FILE_NOT_FOUND);
  Tool t;
  if (uint32_t r = t.start()) return failed(r);
  Open o(t);
  if (uint32_t r = o.open(name, 0)) return failed(r);
  kcar_op_lock(o.cp);
  void* hash = nullptr;
  uint32_t r = car_hash_init(t.c, o.h->prov, o.cp, CALG_GR3411_2012_256, &hash);
  for (size_t at = 0; r == 0 && at < data.size(); at += piece) {
    size_t taken = 0;
    r = car_hash_data(t.c, o.h->prov, o.cp, hash, data.data() + at, std::min(piece, data.size() - at), &taken);
  }
  uint8_t value[64] = {};
  size_t len = sizeof value;
  if (r == 0) r = car_hash_getval(t.c, o.h->prov, o.cp, hash, value, &len);
  if (hash != nullptr) car_hash_destroy(t.c, o.h->prov, o.cp, hash);
  car_release_reader(o.cp);
  kcar_release_context(o.cp);
  if (r != 0) return failed(r);
  for (size_t i = 0; i < len; ++i) std::printf("%02x", value[i]);
  std::printf("\n");
  return 0;
}

}  // namespace kcartool
