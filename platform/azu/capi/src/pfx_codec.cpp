// The PKCS #12 codec: bags, safes and the MAC through OpenSSL's PKCS #12 functions; the PBES2
// parameters and the PrivateKeyInfo written here, so nothing depends on the engine's encoder
// settings.
// OpenSSL's headers come first: capi.h names some of its types as macros.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "pfx_codec.h"

#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/crypto/gost89.h"
#include "azu/crypto/random.h"
#include "internal.h"

namespace azu::capi::pfx {

namespace {

constexpr const char* kOidPbes2 = "1.2.840.113549.1.5.13";
constexpr const char* kOidPbkdf2 = "1.2.840.113549.1.5.12";
constexpr const char* kOidHmacStreebog512 = "1.2.643.7.1.1.4.2";
constexpr const char* kOidGost89 = "1.2.643.2.2.21";
constexpr size_t kSaltLen = 16;
constexpr int kMacSaltLen = 8;

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using P12 = std::unique_ptr<PKCS12, Free<PKCS12, PKCS12_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using AlgPtr = std::unique_ptr<X509_ALGOR, Free<X509_ALGOR, X509_ALGOR_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using P7Ptr = std::unique_ptr<PKCS7, Free<PKCS7, PKCS7_free>>;

void free_bags(STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void free_safes(STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Free<STACK_OF(PKCS12_SAFEBAG), free_bags>>;
using Safes = std::unique_ptr<STACK_OF(PKCS7), Free<STACK_OF(PKCS7), free_safes>>;

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (crypto::system_random(b.data(), n)) throw std::runtime_error("random");
  return b;
}

// PBES2 { PBKDF2 { salt, 2048, HMAC-Streebog-512 }, GOST 28147-89 { iv, Z } }, with fresh salt and IV.
Bytes pbes2_algorithm() {
  Bytes prf = tlv(0x30, cat(oid_tlv(kOidHmacStreebog512), Bytes{0x05, 0x00}));
  Bytes kdf = tlv(0x30, cat(oid_tlv(kOidPbkdf2),
                            tlv(0x30, cat(tlv(0x04, random_bytes(kSaltLen)), Bytes{0x02, 0x02, 0x08, 0x00}, prf))));
  Bytes cipher = tlv(0x30, cat(oid_tlv(kOidGost89),
                               tlv(0x30, cat(tlv(0x04, random_bytes(8)), oid_tlv(crypto::gost89_sbox::tc26_z)))));
  return tlv(0x30, cat(oid_tlv(kOidPbes2), tlv(0x30, cat(kdf, cipher))));
}

AlgPtr algor_of(const Bytes& der) {
  const unsigned char* q = der.data();
  return AlgPtr(d2i_X509_ALGOR(nullptr, &q, static_cast<long>(der.size())));
}

// PrivateKeyInfo { 0, algorithm, OCTET STRING (the little-endian scalar) }.
azu::SecureBytes private_key_info(const ExportItem& item) {
  azu::SecureBytes out;
  Bytes head = cat(Bytes{0x02, 0x01, 0x00}, item.key_alg);
  Bytes octet_head;
  octet_head.push_back(0x04);
  put_len(octet_head, item.scalar.size());
  Bytes seq_head;
  seq_head.push_back(0x30);
  put_len(seq_head, head.size() + octet_head.size() + item.scalar.size());
  out.insert(out.end(), seq_head.begin(), seq_head.end());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), octet_head.begin(), octet_head.end());
  out.insert(out.end(), item.scalar.begin(), item.scalar.end());
  return out;
}

const char* pass_of(const azu::SecureBytes& pw) {
  return pw.empty() ? "" : reinterpret_cast<const char*>(pw.data());
}
int pass_len(const azu::SecureBytes& pw) { return static_cast<int>(pw.empty() ? 0 : pw.size() - 1); }

// An EncryptedData safe of the bags under our PBES2 parameters.
PKCS7* encrypted_safe(STACK_OF(PKCS12_SAFEBAG)* bags, const azu::SecureBytes& pw) {
  AlgPtr alg = algor_of(pbes2_algorithm());
  P7Ptr p7(PKCS7_new());
  if (!alg || !p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_encrypted)) return nullptr;
  if (!ASN1_INTEGER_set(p7->d.encrypted->version, 0)) return nullptr;
  PKCS7_ENC_CONTENT* ec = p7->d.encrypted->enc_data;
  ASN1_OCTET_STRING* data =
      PKCS12_item_i2d_encrypt(alg.get(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass_of(pw), pass_len(pw), bags, 1);
  if (!data) return nullptr;
  ASN1_OCTET_STRING_free(ec->enc_data);
  ec->enc_data = data;
  X509_ALGOR_free(ec->algorithm);
  ec->algorithm = alg.release();
  return p7.release();
}

// A shrouded key bag of the item's key.
PKCS12_SAFEBAG* shrouded_key_bag(const ExportItem& item, const azu::SecureBytes& pw) {
  azu::SecureBytes der = private_key_info(item);
  const unsigned char* q = der.data();
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size())));
  AlgPtr alg = algor_of(pbes2_algorithm());
  if (!p8 || !alg) return nullptr;
  X509_SIG* sig = PKCS8_set0_pbe(pass_of(pw), pass_len(pw), p8.get(), alg.get());
  if (!sig) return nullptr;
  alg.release();  // the signature holds it now
  PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create0_pkcs8(sig);
  if (!bag) X509_SIG_free(sig);
  return bag;
}

bool add_key_id(PKCS12_SAFEBAG* bag, const Bytes& cert) {
  unsigned char id[SHA_DIGEST_LENGTH];
  SHA1(cert.data(), cert.size(), id);
  return PKCS12_add_localkeyid(bag, id, sizeof id) == 1;
}

// Digests of the MAC and ciphers of PBES2 the kit reads.
bool mac_accepted(int nid) {
  switch (nid) {
    case NID_id_GostR3411_2012_256:
    case NID_id_GostR3411_2012_512:
    case NID_id_GostR3411_94:
    case NID_sha1:
    case NID_sha256:
      return true;
    default:
      return false;
  }
}

bool pbes2_cipher_accepted(int nid) {
  switch (nid) {
    case NID_id_Gost28147_89:
    case NID_aes_256_cbc:
      return true;
    default: {
      // The 2015 ciphers in CTR-ACPKM mode (by OID: the engine names them).
      return nid == OBJ_txt2nid("1.2.643.7.1.1.5.1.1") || nid == OBJ_txt2nid("1.2.643.7.1.1.5.2.1");
    }
  }
}

// GOST 28147-89 parameters as the engine takes them: SEQUENCE { iv OCTET STRING (8), a parameter
// set it knows }. The engine reads them unchecked (a set that is not an OID crashes it).
bool gost89_parameters_accepted(const ASN1_TYPE* param) {
  if (param == nullptr || param->type != V_ASN1_SEQUENCE) return false;
  const unsigned char* q = ASN1_STRING_get0_data(param->value.sequence);
  const long len = ASN1_STRING_length(param->value.sequence);
  const unsigned char* start = q;
  STACK_OF(ASN1_TYPE)* items = d2i_ASN1_SEQUENCE_ANY(nullptr, &q, len);
  if (items == nullptr) return false;
  bool ok = q == start + len && sk_ASN1_TYPE_num(items) == 2;
  if (ok) {
    const ASN1_TYPE* iv = sk_ASN1_TYPE_value(items, 0);
    const ASN1_TYPE* set = sk_ASN1_TYPE_value(items, 1);
    ok = iv->type == V_ASN1_OCTET_STRING && ASN1_STRING_length(iv->value.octet_string) == 8 &&
         set->type == V_ASN1_OBJECT;
    if (ok) {
      char text[64] = {0};
      ok = OBJ_obj2txt(text, sizeof text, set->value.object, 1) > 0;
      static const char* const kSets[] = {"1.2.643.2.2.31.0", "1.2.643.2.2.31.1", "1.2.643.2.2.31.2",
                                          "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1"};
      ok = ok && std::any_of(std::begin(kSets), std::end(kSets), [&](const char* s) { return std::strcmp(s, text) == 0; });
    }
  }
  sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
  return ok;
}

bool pbe_accepted(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  int nid = OBJ_obj2nid(obj);
  if (nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC) return true;
  if (nid != NID_pbes2 || ptype != V_ASN1_SEQUENCE) return false;
  const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* q = ASN1_STRING_get0_data(seq);
  PBE2PARAM* p = d2i_PBE2PARAM(nullptr, &q, ASN1_STRING_length(seq));
  if (!p) return false;
  const int cipher = OBJ_obj2nid(p->encryption->algorithm);
  bool ok = OBJ_obj2nid(p->keyfunc->algorithm) == NID_id_pbkdf2 && pbes2_cipher_accepted(cipher) &&
            (cipher != NID_id_Gost28147_89 || gost89_parameters_accepted(p->encryption->parameter));
  PBE2PARAM_free(p);
  return ok;
}

// The key-derivation bounds: a count above either is refused before any derivation starts.
uint64_t per_derivation_bound = kMaxIterations;
uint64_t per_file_bound = kMaxFileIterations;

// An INTEGER iteration count, 0 when it is absent, negative or does not fit.
uint64_t count_of(const ASN1_INTEGER* n) {
  if (n == nullptr) return 1;  // an absent MAC count is 1
  uint64_t v = 0;
  if (ASN1_INTEGER_get_uint64(&v, n) != 1) return UINT64_MAX;
  return v;
}

// The iterations a PBE algorithm accepted by pbe_accepted costs: the PKCS #12 scheme derives its
// key and its IV, PBES2 runs PBKDF2 once. UINT64_MAX when the parameters do not read.
uint64_t pbe_iterations(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE) return UINT64_MAX;
  const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* q = ASN1_STRING_get0_data(seq);
  uint64_t count = UINT64_MAX;
  if (OBJ_obj2nid(obj) == NID_pbe_WithSHA1And3_Key_TripleDES_CBC) {
    PBEPARAM* p = d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(seq));
    if (!p) return UINT64_MAX;
    count = count_of(p->iter);
    PBEPARAM_free(p);
    return count > per_derivation_bound ? UINT64_MAX : 2 * count;
  }
  PBE2PARAM* p = d2i_PBE2PARAM(nullptr, &q, ASN1_STRING_length(seq));
  if (!p) return UINT64_MAX;
  const ASN1_TYPE* kp = p->keyfunc->parameter;
  if (kp && kp->type == V_ASN1_SEQUENCE) {
    const unsigned char* k = kp->value.sequence->data;
    PBKDF2PARAM* kdf = d2i_PBKDF2PARAM(nullptr, &k, kp->value.sequence->length);
    if (kdf) count = count_of(kdf->iter);
    PBKDF2PARAM_free(kdf);
  }
  PBE2PARAM_free(p);
  return count > per_derivation_bound ? UINT64_MAX : count;
}

DWORD prov_type_of(int pkey_id) {
  switch (pkey_id) {
    case NID_id_GostR3410_2001: return 75;
    case NID_id_GostR3410_2012_256: return 80;
    case NID_id_GostR3410_2012_512: return 81;
    default: return 0;
  }
}

// The parameter-set and digest OIDs of a GOST key's AlgorithmIdentifier parameters.
DWORD key_sets(const PKCS8_PRIV_KEY_INFO* p8, ImportedKey& k) {
  const X509_ALGOR* alg = nullptr;
  if (!PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, p8)) return AZU_NTE_BAD_DATA;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE) return AZU_NTE_BAD_DATA;
  const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
  Input in(ASN1_STRING_get0_data(seq), static_cast<size_t>(ASN1_STRING_length(seq)));
  asn1::Reader body;
  if (in.r.enter(ASN1_TAG_SEQUENCE, body)) return AZU_NTE_BAD_DATA;
  if (get_oid_text(body, k.param_set)) return AZU_NTE_BAD_DATA;
  if (!body.at_end() && get_oid_text(body, k.digest_set)) k.digest_set.clear();
  return 0;
}

struct Walk {
  const azu::SecureBytes* pw = nullptr;
  const char* pass = nullptr;  // null: no password
  int passlen = 0;
  Imported* out = nullptr;
  std::vector<Bytes> cert_ids;
  std::vector<Bytes> key_ids;
  std::vector<PkeyPtr> pkeys;
  uint64_t iterations_left = 0;  // what the file may still spend on key derivation

  // Takes the cost of one derivation from the budget: false when it is over a bound.
  bool spend(uint64_t iterations) {
    if (iterations > per_derivation_bound * 2 || iterations > iterations_left) return false;
    iterations_left -= iterations;
    return true;
  }
};

Bytes local_key_id(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (!t || t->type != V_ASN1_OCTET_STRING) return {};
  const unsigned char* d = ASN1_STRING_get0_data(t->value.octet_string);
  return Bytes(d, d + ASN1_STRING_length(t->value.octet_string));
}

DWORD take_key(Walk& w, const PKCS8_PRIV_KEY_INFO* p8, const PKCS12_SAFEBAG* bag) {
  const ASN1_OBJECT* obj = nullptr;
  if (!PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, p8)) return AZU_NTE_BAD_DATA;
  int nid = OBJ_obj2nid(obj);
  if (prov_type_of(nid) == 0) return AZU_NTE_BAD_ALGID;
  PkeyPtr pkey(EVP_PKCS82PKEY(p8));
  if (!pkey) return AZU_NTE_BAD_DATA;
  ImportedKey k;
  k.prov_type = prov_type_of(EVP_PKEY_base_id(pkey.get()));
  if (k.prov_type == 0) return AZU_NTE_BAD_ALGID;
  if (DWORD st = key_sets(p8, k)) return st;
  if (uint32_t st = engine_pkey_to_material(pkey.get(), &k.key)) return st == AZU_NTE_BAD_ALGID ? st : AZU_NTE_BAD_DATA;
  w.out->keys.push_back(k);
  w.key_ids.push_back(local_key_id(bag));
  w.pkeys.push_back(std::move(pkey));
  return 0;
}

DWORD walk_bags(Walk& w, const STACK_OF(PKCS12_SAFEBAG)* bags, int depth) {
  if (depth > 8) return AZU_NTE_BAD_DATA;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        int len = x ? i2d_X509(x.get(), &der) : -1;
        if (len <= 0) return AZU_NTE_BAD_DATA;
        w.out->certs.emplace_back(der, der + len);
        OPENSSL_free(der);
        w.cert_ids.push_back(local_key_id(bag));
        break;
      }
      case NID_keyBag: {
        if (DWORD st = take_key(w, PKCS12_SAFEBAG_get0_p8inf(bag), bag)) return st;
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (!alg || !pbe_accepted(alg)) return AZU_NTE_BAD_ALGID;
        if (!w.spend(pbe_iterations(alg))) return AZU_NTE_BAD_DATA;
        P8Ptr p8(PKCS12_decrypt_skey(bag, w.pass, w.passlen));
        if (!p8) return kWrongPassword;
        if (DWORD st = take_key(w, p8.get(), bag)) return st;
        break;
      }
      case NID_safeContentsBag:
        if (DWORD st = walk_bags(w, PKCS12_SAFEBAG_get0_safes(bag), depth + 1)) return st;
        break;
      default:
        break;  // CRL and secret bags are not kept
    }
  }
  return 0;
}

// Keys to certificates: the same localKeyId, else the same public key.
void match_keys(Walk& w) {
  Imported& out = *w.out;
  std::vector<bool> taken(out.certs.size(), false);
  for (size_t k = 0; k < out.keys.size(); k++) {
    for (size_t c = 0; c < out.certs.size() && out.keys[k].cert < 0; c++)
      if (!taken[c] && !w.key_ids[k].empty() && w.key_ids[k] == w.cert_ids[c]) out.keys[k].cert = static_cast<int>(c);
    for (size_t c = 0; c < out.certs.size() && out.keys[k].cert < 0; c++) {
      if (taken[c]) continue;
      const unsigned char* q = out.certs[c].data();
      X509Ptr x(d2i_X509(nullptr, &q, static_cast<long>(out.certs[c].size())));
      EVP_PKEY* pub = x ? X509_get0_pubkey(x.get()) : nullptr;
      if (pub && EVP_PKEY_eq(pub, w.pkeys[k].get()) == 1) out.keys[k].cert = static_cast<int>(c);
    }
    if (out.keys[k].cert >= 0) taken[static_cast<size_t>(out.keys[k].cert)] = true;
  }
}

// The MAC with the password; an empty password is tried as "" and as none. Sets the password the
// bags are then decrypted with.
DWORD check_mac(PKCS12* p12, Walk& w) {
  if (!PKCS12_mac_present(p12)) return 0;
  const X509_ALGOR* md = nullptr;
  PKCS12_get0_mac(nullptr, &md, nullptr, nullptr, p12);
  const ASN1_OBJECT* obj = nullptr;
  if (md) X509_ALGOR_get0(&obj, nullptr, nullptr, md);
  if (!obj || !mac_accepted(OBJ_obj2nid(obj))) return AZU_NTE_BAD_ALGID;
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  const uint64_t count = count_of(iter);
  if (count > per_derivation_bound || !w.spend(count)) return AZU_NTE_BAD_DATA;
  if (PKCS12_verify_mac(p12, w.pass, w.passlen) == 1) return 0;
  if (w.passlen == 0 && w.spend(count) && PKCS12_verify_mac(p12, nullptr, 0) == 1) {
    w.pass = nullptr;
    return 0;
  }
  return kWrongPassword;
}

}  // namespace

Imported::~Imported() {
  for (ImportedKey& k : keys) DestroyKeyMaterial(k.key);
}

namespace testing {
void set_iteration_bounds(uint64_t per_derivation, uint64_t per_file) {
  per_derivation_bound = per_derivation;
  per_file_bound = per_file;
}
}  // namespace testing

size_t key_length_of(const std::string& oid) {
  if (oid == "1.2.643.2.2.19" || oid == "1.2.643.7.1.1.1.1") return 32;
  if (oid == "1.2.643.7.1.1.1.2") return 64;
  return 0;
}

DWORD encode(const std::vector<ExportItem>& items, const azu::SecureBytes& pw, Bytes& out) {
  if (crypto::ensure_gost_engine()) return AZU_NTE_FAIL;
  try {
    Bags cert_bags(sk_PKCS12_SAFEBAG_new_null());
    Bags key_bags(sk_PKCS12_SAFEBAG_new_null());
    if (!cert_bags || !key_bags) return AZU_NTE_NO_MEMORY;
    for (const ExportItem& item : items) {
      const unsigned char* q = item.cert.data();
      X509Ptr x(d2i_X509(nullptr, &q, static_cast<long>(item.cert.size())));
      if (!x) return AZU_NTE_BAD_DATA;
      PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(x.get());
      if (!bag || !sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag)) {
        PKCS12_SAFEBAG_free(bag);
        return AZU_NTE_FAIL;
      }
      if (item.key_alg.empty()) continue;
      PKCS12_SAFEBAG* kbag = shrouded_key_bag(item, pw);
      if (!kbag || !sk_PKCS12_SAFEBAG_push(key_bags.get(), kbag)) {
        PKCS12_SAFEBAG_free(kbag);
        return AZU_NTE_FAIL;
      }
      if (!add_key_id(bag, item.cert) || !add_key_id(kbag, item.cert)) return AZU_NTE_FAIL;
    }
    Safes safes(sk_PKCS7_new_null());
    if (!safes) return AZU_NTE_NO_MEMORY;
    PKCS7* certs = encrypted_safe(cert_bags.get(), pw);
    if (!certs || !sk_PKCS7_push(safes.get(), certs)) {
      PKCS7_free(certs);
      return AZU_NTE_FAIL;
    }
    if (sk_PKCS12_SAFEBAG_num(key_bags.get()) > 0) {
      PKCS7* keys = PKCS12_pack_p7data(key_bags.get());
      if (!keys || !sk_PKCS7_push(safes.get(), keys)) {
        PKCS7_free(keys);
        return AZU_NTE_FAIL;
      }
    }
    P12 p12(PKCS12_add_safes(safes.get(), 0));
    const EVP_MD* md = EVP_get_digestbyname("md_gost12_512");
    if (!p12 || !md) return AZU_NTE_FAIL;
    Bytes salt = random_bytes(kMacSaltLen);
    if (PKCS12_set_mac(p12.get(), pass_of(pw), pass_len(pw), salt.data(), kMacSaltLen, kIterations, md) != 1)
      return AZU_NTE_FAIL;
    unsigned char* der = nullptr;
    int len = i2d_PKCS12(p12.get(), &der);
    if (len <= 0) return AZU_NTE_FAIL;
    out.assign(der, der + len);
    OPENSSL_free(der);
    return 0;
  } catch (const std::bad_alloc&) {
    return AZU_NTE_NO_MEMORY;
  } catch (const std::exception&) {
    return AZU_NTE_FAIL;
  }
}

DWORD decode(const uint8_t* p, size_t n, const azu::SecureBytes& pw, Imported& out) {
  if (crypto::ensure_gost_engine()) return AZU_NTE_FAIL;
  if (p == nullptr || n == 0 || n > 0x7FFFFFFF) return AZU_NTE_BAD_DATA;
  const unsigned char* q = p;
  P12 p12(d2i_PKCS12(nullptr, &q, static_cast<long>(n)));
  if (!p12 || q != p + n) return AZU_NTE_BAD_DATA;
  Walk w;
  w.pw = &pw;
  w.pass = pass_of(pw);
  w.passlen = pass_len(pw);
  w.out = &out;
  w.iterations_left = per_file_bound;
  Safes safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return AZU_NTE_BAD_DATA;
  // The counts that can be read before any derivation, against the file's budget: the MAC's and
  // the encrypted safes' (the shrouded keys inside are checked as they come).
  {
    uint64_t upfront = 0;
    const ASN1_INTEGER* iter = nullptr;
    if (PKCS12_mac_present(p12.get())) {
      PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
      upfront = count_of(iter);
      if (upfront > per_derivation_bound) return AZU_NTE_BAD_DATA;
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); i++) {
      const PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
      if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted || !p7->d.encrypted) continue;
      const X509_ALGOR* alg = p7->d.encrypted->enc_data->algorithm;
      if (!alg || !pbe_accepted(alg)) continue;  // refused below as before
      const uint64_t c = pbe_iterations(alg);
      if (c == UINT64_MAX) return AZU_NTE_BAD_DATA;
      upfront += c;
    }
    if (upfront > per_file_bound) return AZU_NTE_BAD_DATA;
  }
  if (DWORD st = check_mac(p12.get(), w)) return st;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); i++) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    Bags bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        if (!bags) return AZU_NTE_BAD_DATA;
        break;
      case NID_pkcs7_encrypted: {
        const X509_ALGOR* alg = p7->d.encrypted ? p7->d.encrypted->enc_data->algorithm : nullptr;
        if (!alg || !pbe_accepted(alg)) return AZU_NTE_BAD_ALGID;
        if (!w.spend(pbe_iterations(alg))) return AZU_NTE_BAD_DATA;
        bags.reset(PKCS12_unpack_p7encdata(p7, w.pass, w.passlen));
        if (!bags) return kWrongPassword;
        break;
      }
      default:
        return AZU_NTE_BAD_ALGID;  // enveloped safes are not read
    }
    if (DWORD st = walk_bags(w, bags.get(), 0)) return st;
  }
  match_keys(w);
  return 0;
}

}  // namespace azu::capi::pfx
