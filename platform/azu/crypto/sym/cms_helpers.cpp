#include "azu/crypto/cms_helpers.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/crypto/kdf.h"
#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

namespace {

// A minimal DER walker for the parts of EnvelopedData that OpenSSL does not hand out.
struct Tlv {
  uint8_t tag = 0;
  ByteView content;
  ByteView whole;
};

bool next_tlv(ByteView& in, Tlv& t) {
  if (in.size() < 2) return false;
  size_t pos = 0;
  t.tag = in[pos++];
  if ((t.tag & 0x1f) == 0x1f) return false;  // high tag numbers do not occur here
  size_t len = in[pos++];
  if (len & 0x80) {
    size_t nb = len & 0x7f;
    if (nb == 0 || nb > 4 || in.size() - pos < nb) return false;  // indefinite or too long
    len = 0;
    for (size_t i = 0; i < nb; ++i) len = len << 8 | in[pos++];
  }
  if (in.size() - pos < len) return false;
  t.content = in.subspan(pos, len);
  t.whole = in.subspan(0, pos + len);
  in = in.subspan(pos + len);
  return true;
}

std::string oid_text(const Tlv& t) {
  if (t.tag != 0x06) return {};
  const unsigned char* p = t.whole.data();
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, long(t.whole.size()));
  if (o == nullptr) return {};
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  ASN1_OBJECT_free(o);
  return n > 0 && size_t(n) < sizeof buf ? std::string(buf) : std::string();
}

struct Enveloped {
  std::vector<Bytes> encrypted_keys;  // per RecipientInfo (empty for other kinds)
  std::string cipher_oid;
  ByteView cipher_params;             // contents of the parameters TLV
  uint8_t cipher_params_tag = 0;
  Bytes content;
  Bytes mac;                          // the MAC attribute of the -omac ciphers
};

constexpr const char* kEnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kMacAttr = "1.2.643.7.1.0.6.1.1";
constexpr const char* kGost89 = "1.2.643.2.2.21";
constexpr const char* kMagmaCtrAcpkm = "1.2.643.7.1.1.5.1.1";
constexpr const char* kMagmaCtrAcpkmOmac = "1.2.643.7.1.1.5.1.2";
constexpr const char* kKuznyechikCtrAcpkm = "1.2.643.7.1.1.5.2.1";
constexpr const char* kKuznyechikCtrAcpkmOmac = "1.2.643.7.1.1.5.2.2";

bool parse_enveloped(ByteView der, Enveloped& e) {
  Tlv ci, t;
  if (!next_tlv(der, ci) || ci.tag != 0x30 || !der.empty()) return false;
  ByteView in = ci.content;
  if (!next_tlv(in, t) || oid_text(t) != kEnvelopedData) return false;
  if (!next_tlv(in, t) || t.tag != 0xA0) return false;
  in = t.content;
  Tlv ed;
  if (!next_tlv(in, ed) || ed.tag != 0x30) return false;
  in = ed.content;
  if (!next_tlv(in, t) || t.tag != 0x02) return false;          // version
  if (!next_tlv(in, t)) return false;
  if (t.tag == 0xA0 && !next_tlv(in, t)) return false;         // originatorInfo
  if (t.tag != 0x31) return false;                             // recipientInfos
  for (ByteView ris = t.content; !ris.empty();) {
    Tlv ri;
    if (!next_tlv(ris, ri)) return false;
    Bytes ek;
    if (ri.tag == 0x30) {  // KeyTransRecipientInfo
      ByteView f = ri.content;
      Tlv v, rid, alg, key;
      if (!next_tlv(f, v) || !next_tlv(f, rid) || !next_tlv(f, alg) || !next_tlv(f, key) || key.tag != 0x04)
        return false;
      ek.assign(key.content.begin(), key.content.end());
    }
    e.encrypted_keys.push_back(std::move(ek));
  }
  Tlv eci;
  if (!next_tlv(in, eci) || eci.tag != 0x30) return false;
  ByteView f = eci.content;
  Tlv ctype, calg, body;
  if (!next_tlv(f, ctype) || ctype.tag != 0x06 || !next_tlv(f, calg) || calg.tag != 0x30) return false;
  ByteView a = calg.content;
  Tlv aoid, aparams;
  if (!next_tlv(a, aoid)) return false;
  e.cipher_oid = oid_text(aoid);
  if (!a.empty()) {
    if (!next_tlv(a, aparams)) return false;
    e.cipher_params = aparams.content;
    e.cipher_params_tag = aparams.tag;
  }
  if (!f.empty()) {
    if (!next_tlv(f, body)) return false;
    if (body.tag == 0x80) {
      e.content.assign(body.content.begin(), body.content.end());
    } else if (body.tag == 0xA0) {  // constructed: a series of OCTET STRINGs
      for (ByteView parts = body.content; !parts.empty();) {
        Tlv part;
        if (!next_tlv(parts, part) || part.tag != 0x04) return false;
        e.content.insert(e.content.end(), part.content.begin(), part.content.end());
      }
    } else {
      return false;
    }
  }
  if (!in.empty()) {
    Tlv attrs;
    if (!next_tlv(in, attrs)) return false;
    if (attrs.tag == 0xA1) {
      for (ByteView as = attrs.content; !as.empty();) {
        Tlv attr;
        if (!next_tlv(as, attr) || attr.tag != 0x30) return false;
        ByteView g = attr.content;
        Tlv type, values, value;
        if (!next_tlv(g, type) || !next_tlv(g, values) || values.tag != 0x31) return false;
        if (oid_text(type) == kMacAttr) {
          ByteView vs = values.content;
          if (!next_tlv(vs, value) || value.tag != 0x04) return false;
          e.mac.assign(value.content.begin(), value.content.end());
        }
      }
    }
  }
  return true;
}

void set_error(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// The content-encryption key from the recipient's key-transport record, through the engine.
uint32_t decrypt_cek(ByteView der, const Enveloped& e, EVP_PKEY* key, X509* cert, SecureBytes& cek,
                     std::string* error) {
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
  if (cms == nullptr) {
    set_error(error, "not a CMS message: " + openssl_error_queue());
    return AZU_NTE_BAD_DATA;
  }
  uint32_t st = AZU_NTE_BAD_KEY_STATE;
  STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms);
  int count = ris ? sk_CMS_RecipientInfo_num(ris) : 0;
  if (size_t(count) != e.encrypted_keys.size()) {
    CMS_ContentInfo_free(cms);
    set_error(error, "recipient list does not parse");
    return AZU_NTE_BAD_DATA;
  }
  set_error(error, "no recipient matches the certificate");
  for (int i = 0; i < count; ++i) {
    CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
    if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS || e.encrypted_keys[size_t(i)].empty()) continue;
    if (cert != nullptr && CMS_RecipientInfo_ktri_cert_cmp(ri, cert) != 0) continue;
    const Bytes& ek = e.encrypted_keys[size_t(i)];
    X509_ALGOR* kalg = nullptr;
    CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &kalg);
    int knid = kalg ? OBJ_obj2nid(kalg->algorithm) : NID_undef;
    int kexp_cipher_nid = knid == NID_kuznyechik_kexp15 ? NID_kuznyechik_ctr : knid == NID_magma_kexp15 ? NID_magma_ctr : NID_undef;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    SecureBytes buf;
    bool ok = pctx != nullptr && EVP_PKEY_decrypt_init(pctx) == 1;
    // The engine learns the recipient record, and for KExp15 the cipher of the export.
    ok = ok && EVP_PKEY_CTX_ctrl(pctx, -1, EVP_PKEY_OP_DECRYPT, EVP_PKEY_CTRL_CMS_DECRYPT, 0, ri) > 0;
    ok = ok && (kexp_cipher_nid == NID_undef ||
                EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_CIPHER, kexp_cipher_nid, nullptr) > 0);
    ok = ok && EVP_PKEY_decrypt(pctx, nullptr, &len, ek.data(), ek.size()) == 1 && len > 0 && len <= 4096;
    if (ok) {
      buf.resize(len);
      ok = EVP_PKEY_decrypt(pctx, buf.data(), &len, ek.data(), ek.size()) == 1;
      buf.resize(len);
    }
    EVP_PKEY_CTX_free(pctx);
    if (!ok) {
      st = AZU_NTE_BAD_DATA;
      set_error(error, "key transport does not decrypt: " + openssl_error_queue());
      if (cert != nullptr) break;
      continue;
    }
    cek = std::move(buf);
    st = AZU_OK;
    break;
  }
  CMS_ContentInfo_free(cms);
  return st;
}

// Content decryption of the GOST R 34.13-2015 CMS ciphers: ukm = IV (half a block) || 8-byte seed;
// CTR-ACPKM with the sections of the encrypting side (256 KiB Kuznyechik, 8 KiB Magma; the engine's
// own decryption assumes 4 KiB / 1 KiB and corrupts everything past them). The -omac ciphers take
// K_enc || K_mac = KDF_TREE(CEK, "kdf tree", seed, R = 1, 512 bits); their MAC attribute is the
// OMAC (K_mac) of the plaintext, encrypted by the key stream that follows the content.
struct Cipher2015 {
  BlockAlg alg;
  bool omac;
  size_t section;
};

uint32_t decrypt_2015(const Cipher2015& c, const Enveloped& e, ByteView cek, SecureBytes& out, std::string* error) {
  const size_t n = block_size(c.alg);
  Tlv ukm;
  ByteView params = e.cipher_params;
  if (e.cipher_params_tag != 0x30 || !next_tlv(params, ukm) || ukm.tag != 0x04 || ukm.content.size() != n / 2 + 8 ||
      cek.size() != 32) {
    set_error(error, "bad GOST R 34.13-2015 content parameters");
    return AZU_NTE_BAD_DATA;
  }
  ByteView iv = ukm.content.subspan(0, n / 2), seed = ukm.content.subspan(n / 2, 8);
  SecureBytes keys(64);
  std::memcpy(keys.data(), cek.data(), 32);
  uint32_t st;
  if (c.omac) {
    static const uint8_t kLabel[] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e'};
    if ((st = kdf_tree_gostr3411_2012_256(cek, ByteView(kLabel, sizeof kLabel), seed, 1,
                                          MutableBytes(keys.data(), 64))) != AZU_OK)
      return st;
  }
  if (c.omac && (e.mac.empty() || e.mac.size() > n)) {
    set_error(error, "the MAC attribute is missing");
    return AZU_NTE_BAD_DATA;
  }
  BlockCipher ctr;
  SecureBytes plain(e.content.size());
  uint8_t tag[16];
  if ((st = BlockCipher::create(c.alg, BlockMode::ctr_acpkm, false, ByteView(keys.data(), 32), iv, ctr, c.section)) !=
          AZU_OK ||
      (st = ctr.update(e.content, MutableBytes(plain.data(), plain.size()))) != AZU_OK)
    return st;
  if (c.omac) {
    uint8_t mac[16];
    Omac m;
    if ((st = ctr.update(e.mac, MutableBytes(tag, e.mac.size()))) != AZU_OK ||
        (st = Omac::create(c.alg, ByteView(keys.data() + 32, 32), m)) != AZU_OK ||
        (st = m.update(ByteView(plain.data(), plain.size()))) != AZU_OK ||
        (st = m.final(MutableBytes(mac, e.mac.size()))) != AZU_OK)
      return st;
    bool same = equal_ct(ByteView(mac, e.mac.size()), ByteView(tag, e.mac.size()));
    wipe(mac, sizeof mac);
    wipe(tag, sizeof tag);
    if (!same) {
      set_error(error, "the content MAC does not match");
      return AZU_NTE_BAD_DATA;
    }
  }
  out = std::move(plain);
  return AZU_OK;
}

uint32_t decrypt_gost89(const Enveloped& e, ByteView cek, SecureBytes& out, std::string* error) {
  ByteView params = e.cipher_params;
  Tlv iv, set;
  if (e.cipher_params_tag != 0x30 || !next_tlv(params, iv) || iv.tag != 0x04 || iv.content.size() != 8 ||
      !next_tlv(params, set) || cek.size() != 32) {
    set_error(error, "bad GOST 28147-89 content parameters");
    return AZU_NTE_BAD_DATA;
  }
  std::string sbox = oid_text(set);
  if (!gost89_sbox_known(sbox.c_str())) {
    set_error(error, "unknown GOST 28147-89 parameter set " + sbox);
    return AZU_NTE_BAD_DATA;
  }
  // The 1.2.643.2.2.31.1–4 sets and Z ask for key meshing; the test set does not.
  bool mesh = sbox != gost89_sbox::test;
  SecureBytes plain(e.content.size());
  uint32_t st = gost89_crypt(Gost89Mode::cfb, false, cek, iv.content, sbox.c_str(), mesh, e.content,
                             MutableBytes(plain.data(), plain.size()));
  if (st != AZU_OK) return st;
  out = std::move(plain);
  return AZU_OK;
}

}  // namespace

uint32_t cms_decrypt_content(ByteView cms_der, EVP_PKEY* key, X509* cert, SecureBytes& out, std::string* error) {
  out.clear();
  if (key == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (ensure_gost_engine() != AZU_OK) {
    set_error(error, gost_engine_error());
    return AZU_NTE_FAIL;
  }
  Enveloped e;
  if (!parse_enveloped(cms_der, e)) {
    set_error(error, "not a DER EnvelopedData");
    return AZU_NTE_BAD_DATA;
  }
  SecureBytes cek;
  uint32_t st = decrypt_cek(cms_der, e, key, cert, cek, error);
  if (st != AZU_OK) return st;
  set_error(error, "");
  ByteView k(cek.data(), cek.size());
  if (e.cipher_oid == kGost89) return decrypt_gost89(e, k, out, error);
  static const struct { const char* oid; Cipher2015 c; } kTable[] = {
      {kKuznyechikCtrAcpkm, {BlockAlg::kuznyechik, false, 256 * 1024}},
      {kKuznyechikCtrAcpkmOmac, {BlockAlg::kuznyechik, true, 256 * 1024}},
      {kMagmaCtrAcpkm, {BlockAlg::magma, false, 8 * 1024}},
      {kMagmaCtrAcpkmOmac, {BlockAlg::magma, true, 8 * 1024}},
  };
  for (const auto& row : kTable)
    if (e.cipher_oid == row.oid) return decrypt_2015(row.c, e, k, out, error);
  set_error(error, "unsupported content cipher " + e.cipher_oid);
  return AZU_NTE_BAD_DATA;
}

namespace {

bool read_file(const std::string& path, Bytes& data) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

}  // namespace

uint32_t cms_decrypt_file(const std::string& cms_path, const std::string& key_pem_path,
                          const std::string& cert_pem_path, const std::string& out_path, std::string* error) {
  if (ensure_gost_engine() != AZU_OK) {
    set_error(error, gost_engine_error());
    return AZU_NTE_FAIL;
  }
  Bytes msg;
  if (!read_file(cms_path, msg)) {
    set_error(error, "cannot read " + cms_path);
    return AZU_ERROR_FILE_NOT_FOUND;
  }
  // PEM input ("CMS" or "PKCS7") becomes DER.
  if (msg.size() > 10 && std::memcmp(msg.data(), "-----BEGIN", 10) == 0) {
    BIO* b = BIO_new_mem_buf(msg.data(), int(msg.size()));
    CMS_ContentInfo* cms = b ? PEM_read_bio_CMS(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    unsigned char* der = nullptr;
    int len = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
    CMS_ContentInfo_free(cms);
    if (len <= 0) {
      set_error(error, "not a PEM CMS message: " + cms_path);
      return AZU_NTE_BAD_DATA;
    }
    msg.assign(der, der + len);
    OPENSSL_free(der);
  }
  FILE* kf = std::fopen(key_pem_path.c_str(), "rb");
  EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
  if (kf) std::fclose(kf);
  if (key == nullptr) {
    set_error(error, "cannot read the private key " + key_pem_path + ": " + openssl_error_queue());
    return AZU_NTE_BAD_KEY;
  }
  X509* cert = nullptr;
  if (!cert_pem_path.empty()) {
    FILE* cf = std::fopen(cert_pem_path.c_str(), "rb");
    cert = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
    if (cf) std::fclose(cf);
    if (cert == nullptr) {
      EVP_PKEY_free(key);
      set_error(error, "cannot read the certificate " + cert_pem_path);
      return AZU_ERROR_FILE_NOT_FOUND;
    }
  }
  SecureBytes plain;
  uint32_t st = cms_decrypt_content(msg, key, cert, plain, error);
  EVP_PKEY_free(key);
  X509_free(cert);
  if (st != AZU_OK) return st;
  std::string tmp = out_path + ".tmp";
  FILE* of = std::fopen(tmp.c_str(), "wb");
  bool ok = of != nullptr && (plain.empty() || std::fwrite(plain.data(), 1, plain.size(), of) == plain.size());
  if (of != nullptr) ok = std::fclose(of) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), out_path.c_str()) != 0) {
    std::remove(tmp.c_str());
    set_error(error, "cannot write " + out_path);
    return AZU_NTE_FAIL;
  }
  return AZU_OK;
}

namespace {

// DER pieces for the one EnvelopedData we write.
void put_tlv(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else {
    uint8_t len[4];
    size_t k = 0;
    for (size_t v = n; v != 0; v >>= 8) len[k++] = uint8_t(v);
    out.push_back(uint8_t(0x80 | k));
    while (k > 0) out.push_back(len[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

Bytes tlv(uint8_t tag, ByteView content) {
  Bytes out;
  put_tlv(out, tag, content);
  return out;
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T, class F>
Bytes der_of(const T* obj, F i2d) {
  unsigned char* p = nullptr;
  int len = i2d(obj, &p);
  if (len <= 0) return {};
  Bytes out(p, p + len);
  OPENSSL_free(p);
  return out;
}

}  // namespace

// The content is encrypted here (GOST 28147-89 CFB, S-box Z, key meshing); the content key goes
// to the recipient through the engine's GOST R 34.10 key transport (VKO and the RFC 4357 §6.3 wrap (diversified key)).
uint32_t cms_encrypt_gost(ByteView data, X509* recipient, Bytes& der, std::string* error) {
  der.clear();
  if (recipient == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (ensure_gost_engine() != AZU_OK) {
    set_error(error, gost_engine_error());
    return AZU_NTE_FAIL;
  }
  SecureBytes cek(32);
  uint8_t iv[8];
  if (RAND_bytes(cek.data(), 32) != 1 || RAND_bytes(iv, 8) != 1) return AZU_NTE_FAIL;
  // Key transport record for the recipient.
  EVP_PKEY* pub = X509_get0_pubkey(recipient);
  EVP_PKEY_CTX* pctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
  size_t eklen = 0;
  Bytes ek;
  bool ok = pctx != nullptr && EVP_PKEY_encrypt_init(pctx) == 1 &&
            EVP_PKEY_encrypt(pctx, nullptr, &eklen, cek.data(), cek.size()) == 1 && eklen > 0 && eklen < 4096;
  if (ok) {
    ek.resize(eklen);
    ok = EVP_PKEY_encrypt(pctx, ek.data(), &eklen, cek.data(), cek.size()) == 1;
    ek.resize(eklen);
  }
  EVP_PKEY_CTX_free(pctx);
  if (!ok) {
    set_error(error, "key transport to the recipient failed: " + openssl_error_queue());
    return AZU_NTE_FAIL;
  }
  X509_ALGOR* key_alg = nullptr;
  X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &key_alg, X509_get_X509_PUBKEY(recipient));
  Bytes alg = key_alg ? der_of(key_alg, i2d_X509_ALGOR) : Bytes();
  Bytes issuer = der_of(X509_get_issuer_name(recipient), i2d_X509_NAME);
  Bytes serial = der_of(X509_get0_serialNumber(recipient), i2d_ASN1_INTEGER);
  if (alg.empty() || issuer.empty() || serial.empty()) {
    set_error(error, "the recipient certificate does not encode");
    return AZU_NTE_FAIL;
  }
  // Content.
  Bytes content(data.size());
  uint32_t st = gost89_crypt(Gost89Mode::cfb, true, ByteView(cek.data(), 32), ByteView(iv, 8), gost89_sbox::tc26_z,
                             true, data, MutableBytes(content));
  if (st != AZU_OK) return st;
  static const uint8_t kVersion0[] = {0x02, 0x01, 0x00};
  static const uint8_t kOidData[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
  static const uint8_t kOidEnveloped[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
  static const uint8_t kOidGost89[] = {0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x15};
  static const uint8_t kOidSboxZ[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
  Bytes ktri = tlv(0x30, cat({kVersion0, tlv(0x30, cat({issuer, serial})), alg, tlv(0x04, ek)}));
  Bytes params = tlv(0x30, cat({tlv(0x04, ByteView(iv, 8)), kOidSboxZ}));
  Bytes eci = tlv(0x30, cat({kOidData, tlv(0x30, cat({kOidGost89, params})), tlv(0x80, content)}));
  Bytes ed = tlv(0x30, cat({kVersion0, tlv(0x31, ktri), eci}));
  der = tlv(0x30, cat({kOidEnveloped, tlv(0xA0, ed)}));
  return AZU_OK;
}

}  // namespace azu::crypto
