// azukit: the provider kit's primitives from the command line, for developers and interop checks.
//
//   azukit digest --alg streebog256|streebog512|gost94 [--in FILE | FILE]   hex digest on stdout
//   azukit sign --key PEM --in FILE --out SIG       GOST R 34.10 signature (s || r big-endian)
//   azukit verify --cert PEM --in FILE --sig SIG    exit 0 when the signature holds, 1 when not
//   azukit cms-decrypt --key PEM --cert PEM --in CMS --out FILE
//   azukit der-print [--in FILE | FILE]             the DER tree as our reader sees it
//   azukit cert-fields FILE | crl-fields FILE       the fields of a DER certificate or CRL as the
//                                                   kit's object model reads them (below)
//
// The hash of sign and verify follows the key: GOST R 34.11-94 for 2001 keys, Streebog-256 or
// Streebog-512 for the 2012 keys. Errors go to stderr; the exit status is then 2.
//
// cert-fields and crl-fields print one "key value" line per field, in the terms openssl's -text
// prints (algorithms and extensions by their long names, the dotted identifier when openssl has
// none): version, serial (the INTEGER's contents in hex), sigalg, keyalg, one issuer and subject
// line per RDN ("<oid>=<value>", " + " between the values of one RDN, "#" and DER hex for
// values that are not strings, control characters as "\XX"), notbefore and notafter (or thisupdate and nextupdate) as Unix
// time, ext "<name> <critical 0|1>" in order, keyusage (openssl's names), basic ("CA:TRUE" or
// "CA:FALSE", then ", pathlen:N"; of a CRL's extensions too), and per revoked entry "revoked <serial> <date> <reason>"
// (reason -1 when absent). Bytes the kit refuses exit 1 with "refused".
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "azu/asn1/der.h"
#include "azu/capi/capi.h"
#include "azu/crypto/cms_helpers.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/random.h"
#include "azu/status.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Failure {
  std::string text;
};
[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

// ": " and the OpenSSL error queue, or "" when it is empty.
std::string openssl_errors() {
  const std::string queue = azu::crypto::openssl_error_queue();
  return queue.empty() ? queue : ": " + queue;
}

std::string hex_status(uint32_t st) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", st);
  return buf;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path + ": " + std::strerror(errno));
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path);
  return data;
}

void write_file(const std::string& path, const uint8_t* p, size_t n) {
  // A temporary beside the target, renamed into place: a failed write leaves the old file.
  std::string tmp = path + ".azukit-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create " + tmp + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      fail("cannot write " + path);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    fail("cannot replace " + path + ": " + std::strerror(errno));
  }
}

struct Args {
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  std::string need(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end() || it->second.empty()) fail("missing --" + name);
    return it->second;
  }
  // --in, or else the one positional argument.
  std::string input() const {
    auto it = opts.find("in");
    if (it != opts.end()) return it->second;
    if (rest.size() == 1) return rest[0];
    fail("missing --in");
  }
};

Args parse(int argc, char** argv, const std::vector<std::string>& allowed) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      std::string name = s.substr(2);
      bool known = false;
      for (const auto& n : allowed) known |= n == name;
      if (!known) fail("unknown option " + s);
      if (i + 1 >= argc) fail("option " + s + " needs a value");
      a.opts[name] = argv[++i];
    } else {
      a.rest.push_back(s);
    }
  }
  if (a.rest.size() > 1) fail("too many arguments");
  return a;
}

uint32_t hash_alg_of_name(const std::string& name) {
  if (name == "streebog256") return azu::crypto::hash_alg::streebog256;
  if (name == "streebog512") return azu::crypto::hash_alg::streebog512;
  if (name == "gost94") return azu::crypto::hash_alg::gostr3411_94;
  fail("unknown --alg " + name + " (streebog256, streebog512 or gost94)");
}

Bytes hash_of(uint32_t alg, const Bytes& data) {
  Bytes out;
  uint32_t st = azu::crypto::hash_data(alg, azu::crypto::ByteView(data.data(), data.size()), out);
  if (st != AZU_OK) fail("hash failed: " + hex_status(st));
  return out;
}

// The hash of a GOST key's algorithm.
uint32_t hash_alg_of_key(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case NID_id_GostR3410_2001:
      return azu::crypto::hash_alg::gostr3411_94;
    case NID_id_GostR3410_2012_256:
      return azu::crypto::hash_alg::streebog256;
    case NID_id_GostR3410_2012_512:
      return azu::crypto::hash_alg::streebog512;
    default:
      fail("not a GOST R 34.10 key");
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey load_key(const std::string& path) {
  Bytes pem = read_file(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (k == nullptr) fail("cannot read the private key " + path + openssl_errors());
  return Pkey(k);
}

X509* load_cert(const std::string& path) {
  Bytes pem = read_file(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (c == nullptr) fail("cannot read the certificate " + path + openssl_errors());
  return c;
}

void reverse_into(const uint8_t* src, size_t n, uint8_t* dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

int cmd_digest(int argc, char** argv) {
  Args a = parse(argc, argv, {"alg", "in"});
  Bytes h = hash_of(hash_alg_of_name(a.need("alg")), read_file(a.input()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) out += digits[b >> 4], out += digits[b & 15];
  std::cout << out << "\n";
  return 0;
}

int cmd_sign(int argc, char** argv) {
  Args a = parse(argc, argv, {"key", "in", "out"});
  const std::string out_path = a.need("out");
  Pkey pkey = load_key(a.need("key"));
  const uint32_t alg = hash_alg_of_key(pkey.get());
  KEY_MATERIAL* key = nullptr;
  uint32_t st = engine_pkey_to_material(pkey.get(), &key);
  pkey.reset();
  if (st != AZU_OK) fail("cannot take the key into masked material: " + hex_status(st));
  std::unique_ptr<KEY_MATERIAL, void (*)(KEY_MATERIAL*)> guard(key, DestroyKeyMaterial);
  KEY_MATERIAL_INFO info{};
  if (KeyMaterialGetInfo(key, &info) != AZU_OK || info.params == nullptr || info.params->curve == nullptr)
    fail("the key has no curve");
  LPCRYPT_PARAMS params = info.params;
  const size_t len = params->curve->coord_len;

  Bytes h = hash_of(alg, read_file(a.input()));
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(h.data(), h.size(), words);
  Bytes qle(len);
  const Q32* q32 = getQ32ByCRYPT_PARAMS(params);
  for (size_t i = 0; i < len; ++i) qle[i] = static_cast<uint8_t>(q32->words[i / 4] >> (8 * (i % 4)));

  azu::SecureBytes k(len);
  Bytes first(len), second(len);
  st = AZU_NTE_FAIL;
  for (int attempt = 0; attempt < 7 && st != AZU_OK; ++attempt) {
    uint32_t drawn = azu::crypto::CreateUserKeyData(nullptr, qle.data(), len, k.data());
    if (drawn != AZU_OK) fail("no random value: " + hex_status(drawn));
    st = EllipticSignatureEx(params, 1, words, key, k.data(), k.size(), first.data(), second.data());
  }
  if (st != AZU_OK) fail("signing failed: " + hex_status(st));
  // first = s, second = r, little-endian: the file holds s || r big-endian.
  Bytes sig(2 * len);
  reverse_into(first.data(), len, sig.data());
  reverse_into(second.data(), len, sig.data() + len);
  write_file(out_path, sig.data(), sig.size());
  return 0;
}

int cmd_verify(int argc, char** argv) {
  Args a = parse(argc, argv, {"cert", "in", "sig"});
  std::unique_ptr<X509, void (*)(X509*)> cert(load_cert(a.need("cert")), X509_free);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub == nullptr) fail("the certificate has no usable public key" + openssl_errors());
  const uint32_t alg = hash_alg_of_key(pub);
  LPCRYPT_PARAMS params = engine_pkey_params(pub);
  if (params == nullptr || params->curve == nullptr) fail("unknown curve of the certificate's key");
  Bytes xy;
  uint32_t st = engine_pkey_public(pub, xy);
  const size_t len = params->curve->coord_len;
  if (st != AZU_OK || xy.size() != 2 * len) fail("cannot read the certificate's public key");
  Bytes sig = read_file(a.need("sig"));
  Bytes h = hash_of(alg, read_file(a.input()));
  if (sig.size() != 2 * len) {
    std::cerr << "azukit: signature of " << sig.size() << " bytes, " << 2 * len << " expected\n";
    return 1;
  }
  ELLIPTIC_POINT* q = nullptr;
  st = CreateEllipticPoint_32(params, xy.data(), len, xy.data() + len, len, &q);
  if (st != AZU_OK) fail("bad public key: " + hex_status(st));
  std::unique_ptr<ELLIPTIC_POINT, void (*)(ELLIPTIC_POINT*)> qg(q, DestroyEllipticPoint);
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(h.data(), h.size(), words);
  Bytes first(len), second(len);
  reverse_into(sig.data(), len, first.data());         // s
  reverse_into(sig.data() + len, len, second.data());  // r
  st = EllipticVerifySignatureEx(params, 1, words, q, first.data(), second.data(), 1);
  if (st == AZU_OK) {
    std::cout << "Verified OK\n";
    return 0;
  }
  std::cout << "Verification failure\n";
  return 1;
}

int cmd_cms_decrypt(int argc, char** argv) {
  Args a = parse(argc, argv, {"key", "cert", "in", "out"});
  const std::string out_path = a.need("out");
  Pkey pkey = load_key(a.need("key"));
  std::unique_ptr<X509, void (*)(X509*)> cert(load_cert(a.need("cert")), X509_free);
  Bytes der = read_file(a.input());
  azu::SecureBytes plain;
  std::string why;
  uint32_t st = azu::crypto::cms_decrypt_content(azu::crypto::ByteView(der.data(), der.size()), pkey.get(),
                                                 cert.get(), plain, &why);
  if (st != AZU_OK) fail("decryption failed: " + hex_status(st) + (why.empty() ? "" : ": " + why));
  write_file(out_path, plain.data(), plain.size());
  return 0;
}

int cmd_der_print(int argc, char** argv) {
  Args a = parse(argc, argv, {"in"});
  Bytes der = read_file(a.input());
  std::string text;
  int rc = azu::asn1::print_tree(der.data(), der.size(), text);
  std::cout << text;
  if (!text.empty() && text.back() != '\n') std::cout << "\n";
  if (rc != 0) {
    std::cerr << "azukit: the DER ends in error " << rc << "\n";
    return 2;
  }
  return 0;
}

// The long name openssl gives the identifier, else the identifier itself.
std::string long_name(const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return oid;
  char buf[256];
  OBJ_obj2txt(buf, sizeof buf, obj, 0);
  ASN1_OBJECT_free(obj);
  return buf;
}

std::string hex_of(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// An INTEGER blob of the object model (least significant octet first) in hex, most significant first.
std::string serial_of(const CRYPT_INTEGER_BLOB& b) {
  Bytes be(b.pbData, b.pbData + b.cbData);
  return hex_of(Bytes(be.rbegin(), be.rend()).data(), be.size());
}

long long unix_of(const FILETIME& ft) {
  const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<long long>(t) - 116444736000000000LL) / 10000000LL;
}

// Control characters as openssl's esc_ctrl gives them ("\0A"), so that every field stays one line,
// and a backslash doubled, as openssl doubles it, so that a value's own "\0A" is not read as one.
std::string escaped_controls(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += '\\';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One line per RDN, in the kit's name text: each RDN is given to CertNameToStrA as a name of its
// own, so that a value holding a line break cannot pass for the break between two RDNs.
void print_name(const char* key, CERT_NAME_BLOB name) {
  azu::asn1::Arena arena;
  azu::asn1::Diag diag;
  azu::asn1::DecodeEnv env{&arena, &diag, false};
  azu::asn1::Reader whole(name.pbData, name.cbData, &env), rdns;
  if (whole.enter(ASN1_TAG_SEQUENCE, rdns) != 0) return;
  while (!rdns.at_end()) {
    const uint8_t* rdn = nullptr;
    size_t len = 0;
    if (rdns.raw(rdn, len) != 0) return;
    azu::asn1::Writer one;
    one.put(rdn, len);
    one.put_header(ASN1_TAG_SEQUENCE, len);
    Bytes der = one.bytes();
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    const DWORD type = CERT_OID_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG;
    const DWORD n = CertNameToStrA(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    std::string text(n, '\0');
    CertNameToStrA(X509_ASN_ENCODING, &blob, type, text.data(), n);
    text.resize(std::strlen(text.c_str()));
    std::cout << key << " " << escaped_controls(text) << "\n";
  }
}

void print_extensions(DWORD count, const CERT_EXTENSION* ext) {
  for (DWORD i = 0; i < count; ++i)
    std::cout << "ext " << long_name(ext[i].pszObjId) << " " << (ext[i].fCritical ? 1 : 0) << "\n";
}

// The key usage and basic constraints among the extensions, when the kit decodes them.
void print_usage_and_constraints(DWORD count, const CERT_EXTENSION* extensions) {
  static const struct {
    unsigned bit;
    const char* name;
  } kUsages[] = {{0x80, "Digital Signature"}, {0x40, "Non Repudiation"}, {0x20, "Key Encipherment"},
                 {0x10, "Data Encipherment"}, {0x08, "Key Agreement"},   {0x04, "Certificate Sign"},
                 {0x02, "CRL Sign"},          {0x01, "Encipher Only"},   {0x8000, "Decipher Only"}};
  for (DWORD i = 0; i < count; ++i) {
    const CERT_EXTENSION& e = extensions[i];
    DWORD size = 0;
    if (std::strcmp(e.pszObjId, szOID_KEY_USAGE) == 0 &&
        CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, e.Value.pbData, e.Value.cbData, 0, nullptr, nullptr,
                            &size)) {
      std::vector<uint8_t> buf(size);
      auto* bits = reinterpret_cast<CRYPT_BIT_BLOB*>(buf.data());
      if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_KEY_USAGE, e.Value.pbData, e.Value.cbData, 0, nullptr, bits,
                               &size))
        continue;
      const unsigned v = (bits->cbData > 0 ? bits->pbData[0] : 0) | (bits->cbData > 1 ? bits->pbData[1] << 8 : 0);
      std::string names;
      for (const auto& u : kUsages)
        if (v & u.bit) names += (names.empty() ? "" : ", ") + std::string(u.name);
      std::cout << "keyusage " << names << "\n";
    }
    if (std::strcmp(e.pszObjId, szOID_BASIC_CONSTRAINTS2) == 0) {
      CERT_BASIC_CONSTRAINTS2_INFO bc{};
      size = sizeof bc;
      if (!CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_BASIC_CONSTRAINTS2, e.Value.pbData, e.Value.cbData, 0,
                               nullptr, &bc, &size))
        continue;
      std::cout << "basic CA:" << (bc.fCA ? "TRUE" : "FALSE");
      if (bc.fPathLenConstraint) std::cout << ", pathlen:" << bc.dwPathLenConstraint;
      std::cout << "\n";
    }
  }
}

int cmd_cert_fields(int argc, char** argv) {
  if (argc != 3) fail("cert-fields takes one DER file");
  const Bytes der = read_file(argv[2]);
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (c == nullptr) {
    std::cout << "refused\n";
    return 1;
  }
  const CERT_INFO& info = *c->pCertInfo;
  std::cout << "version " << info.dwVersion + 1 << "\n";
  std::cout << "serial " << serial_of(info.SerialNumber) << "\n";
  std::cout << "sigalg " << long_name(info.SignatureAlgorithm.pszObjId) << "\n";
  print_name("issuer", info.Issuer);
  std::cout << "notbefore " << unix_of(info.NotBefore) << "\nnotafter " << unix_of(info.NotAfter) << "\n";
  print_name("subject", info.Subject);
  std::cout << "keyalg " << long_name(info.SubjectPublicKeyInfo.Algorithm.pszObjId) << "\n";
  print_extensions(info.cExtension, info.rgExtension);
  print_usage_and_constraints(info.cExtension, info.rgExtension);
  CertFreeCertificateContext(c);
  return 0;
}

// The CRL reason of an entry: the last of its reason extensions that is one DER ENUMERATED, not
// negative and of at most four octets (-1 when there is none).
int reason_of(const CRL_ENTRY& e) {
  int reason = -1;
  for (DWORD i = 0; i < e.cExtension; ++i) {
    const CRYPT_OBJID_BLOB& v = e.rgExtension[i].Value;
    if (std::strcmp(e.rgExtension[i].pszObjId, "2.5.29.21") != 0 || v.cbData < 3 || v.cbData > 6 ||
        v.pbData[0] != 0x0A || v.pbData[1] != v.cbData - 2)
      continue;
    const uint8_t* p = v.pbData + 2;
    const size_t n = v.cbData - 2;
    if ((p[0] & 0x80) || (n > 1 && p[0] == 0 && !(p[1] & 0x80))) continue;  // negative, or not minimal
    int code = 0;
    for (size_t k = 0; k < n; ++k) code = code << 8 | p[k];
    reason = code;
  }
  return reason;
}

int cmd_crl_fields(int argc, char** argv) {
  if (argc != 3) fail("crl-fields takes one DER file");
  const Bytes der = read_file(argv[2]);
  PCCRL_CONTEXT c = CertCreateCRLContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (c == nullptr) {
    std::cout << "refused\n";
    return 1;
  }
  const CRL_INFO& info = *c->pCrlInfo;
  std::cout << "version " << info.dwVersion + 1 << "\n";
  std::cout << "sigalg " << long_name(info.SignatureAlgorithm.pszObjId) << "\n";
  print_name("issuer", info.Issuer);
  std::cout << "thisupdate " << unix_of(info.ThisUpdate) << "\n";
  if (info.NextUpdate.dwLowDateTime != 0 || info.NextUpdate.dwHighDateTime != 0)
    std::cout << "nextupdate " << unix_of(info.NextUpdate) << "\n";
  print_extensions(info.cExtension, info.rgExtension);
  print_usage_and_constraints(info.cExtension, info.rgExtension);
  for (DWORD i = 0; i < info.cCRLEntry; ++i) {
    const CRL_ENTRY& e = info.rgCRLEntry[i];
    std::cout << "revoked " << serial_of(e.SerialNumber) << " " << unix_of(e.RevocationDate) << " " << reason_of(e)
              << "\n";
  }
  CertFreeCRLContext(c);
  return 0;
}

void usage(std::ostream& out) {
  out << "usage: azukit digest --alg streebog256|streebog512|gost94 [--in] FILE\n"
         "       azukit sign --key PEM --in FILE --out SIG\n"
         "       azukit verify --cert PEM --in FILE --sig SIG\n"
         "       azukit cms-decrypt --key PEM --cert PEM --in CMS --out FILE\n"
         "       azukit der-print [--in] FILE\n"
         "       azukit cert-fields FILE | crl-fields FILE\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(std::cerr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage(std::cout);
    return 0;
  }
  try {
    if (azu::crypto::ensure_gost_engine() != AZU_OK) fail(azu::crypto::gost_engine_error());
    if (cmd == "digest") return cmd_digest(argc, argv);
    if (cmd == "sign") return cmd_sign(argc, argv);
    if (cmd == "verify") return cmd_verify(argc, argv);
    if (cmd == "cms-decrypt") return cmd_cms_decrypt(argc, argv);
    if (cmd == "der-print") return cmd_der_print(argc, argv);
    if (cmd == "cert-fields") return cmd_cert_fields(argc, argv);
    if (cmd == "crl-fields") return cmd_crl_fields(argc, argv);
    usage(std::cerr);
    return 2;
  } catch (const Failure& f) {
    std::cerr << "azukit: " << f.text << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "azukit: " << e.what() << "\n";
    return 2;
  }
}
