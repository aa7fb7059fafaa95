// A driver of the container code over the stand-in core's folder mode, for checks from the shell:
//   create --store DIR --name N --header 2|4 --alg gost2012-256|gost2012-512|ecdsa-p256|ed25519|rsa-2048
//          [--paramset OID]
//          [--password-file F]
//   check  --store DIR --name N [--password-file F]
//   sign   --store DIR --name N [--password-file F] --in DATA --out SIG
//   pubkey --store DIR --name N --out PEM [--password-file F] (version 1/2 headers need the password)
//   info   --store DIR --name N
//   header-tbs --store DIR --name N --tbs F --sig S (the signature in the openssl form)
// Every command takes --support-flags LIST (for example "0" or "0,2"): the reader support flags the
// carrier reports (with flag 0 a version 4 ECDSA container gets the foreign key format).
// ECDSA signatures are written as the DER ECDSA-Sig-Value and public keys as an X9.62 point, as
// the openssl CLI reads them.
// Passwords come only from files. Failures print "error 0xXXXXXXXX" and exit 1.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "azu/asn1/der.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/eddsa.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "kcar/services.h"
#include "kcar_fake.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/load.h"

namespace {

using Bytes = std::vector<uint8_t>;

int fail(uint32_t st) {
  std::printf("error 0x%08X\n", st);
  return 1;
}

int usage(const char* why) {
  std::fprintf(stderr, "containertool: %s\n", why);
  return 2;
}

bool read_file(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool write_file(const std::string& path, const uint8_t* p, size_t n) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
  return static_cast<bool>(o);
}

// The first line of the password file.
bool read_password(const std::string& path, std::string& out) {
  Bytes b;
  if (!read_file(path, b)) return false;
  out.assign(b.begin(), b.end());
  azu::crypto::wipe(b.data(), b.size());
  size_t nl = out.find_first_of("\r\n");
  if (nl != std::string::npos) out.resize(nl);
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

bool is_ecdsa(ALG_ID a) { return a == CALG_ECDSA || a == CALG_ECDH; }

// The DER of an INTEGER of a big-endian magnitude.
int put_unsigned(azu::asn1::Writer& w, const uint8_t* be, size_t n) {
  while (n > 1 && *be == 0) ++be, --n;
  Bytes v;
  if (*be & 0x80) v.push_back(0);
  v.insert(v.end(), be, be + n);
  return azu::asn1::put_bigint(w, ASN1BigInt{static_cast<uint32_t>(v.size()), v.data()});
}

// ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } of r || s big-endian.
Bytes ecdsa_sig_der(const uint8_t* sig, size_t len) {
  size_t half = len / 2;
  return azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) {
    return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
      AZU_ASN1_TRY(put_unsigned(w, sig + half, half));
      return put_unsigned(w, sig, half);
    });
  });
}

// The SubjectPublicKeyInfo of an ECDSA key (RFC 5480): the named curve and 04 || X || Y big-endian.
Bytes ecdsa_spki(LPCRYPT_PARAMS curve, const uint8_t* xy_le, size_t len) {
  size_t half = len / 2;
  Bytes point{0x04};
  point.insert(point.end(), std::make_reverse_iterator(xy_le + half), std::make_reverse_iterator(xy_le));
  point.insert(point.end(), std::make_reverse_iterator(xy_le + len), std::make_reverse_iterator(xy_le + half));
  return azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) {
    return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
      AZU_ASN1_TRY(azu::asn1::put_bits(w, static_cast<uint32_t>(point.size() * 8), point.data()));
      return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
        AZU_ASN1_TRY(azu::asn1::put_oid(w, *curve->oid));
        return azu::asn1::put_oid(w, id_ecPublicKey);
      });
    });
  });
}

ALG_ID signature_alg_of(ALG_ID a) {
  if (a == AZU_ALG_DH_GR3410_12_256) return CALG_GR3410_12_256;
  if (a == AZU_ALG_DH_GR3410_12_512) return CALG_GR3410_12_512;
  if (a == AZU_ALG_DH_GR3410EL) return CALG_GR3410EL;
  return a;
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  kcar_fake::reset();
  return rc;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  std::string cmd = argv[1];
  static const std::set<std::string> known = {"store", "name", "header", "alg", "paramset", "password-file",
                                               "in", "out", "tbs", "sig", "support-flags"};
  std::map<std::string, std::string> opt;
  if (argc % 2 != 0) return usage("options are --name value pairs");
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return usage("options are --name value pairs");
    if (!known.count(argv[i] + 2)) return usage((std::string("unknown option ") + argv[i]).c_str());
    opt[argv[i] + 2] = argv[i + 1];
  }
  if (!opt.count("store") || !opt.count("name")) return usage("--store and --name are required");
  if (azu::crypto::ensure_gost_engine()) return fail(0x80090020u);
  kcar_fake::use_folder(opt["store"]);
  for (char c : opt["support-flags"])
    if (c >= '0' && c <= '3') kcar_fake::set_support_flag(static_cast<uint32_t>(c - '0'), true);
  std::optional<std::string> password;
  if (opt.count("password-file")) {
    std::string pw;
    if (!read_password(opt["password-file"], pw)) return usage("cannot read the password file");
    password = pw;
  }
  kcar_fake::set_password(password);
  const std::string name = opt["name"];
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(name);
  cp->carrier_flags = KCAR_CARRIER_FOLDERS;

  if (cmd == "create") {
    uint32_t version = opt["header"] == "2" ? 2 : opt["header"] == "4" ? 4 : 0;
    if (!version) return usage("--header 2 or 4");
    const std::string& a = opt["alg"];
    ALG_ID alg = a == "gost2012-256" ? CALG_GR3410_12_256
                 : a == "gost2012-512" ? CALG_GR3410_12_512
                 : a == "ecdsa-p256" ? CALG_ECDSA
                 : a == "ed25519" ? AZU_ALG_EDDSA
                 : a == "rsa-2048" ? CALG_RSA_SIGN : 0;
    if (!alg) return usage("--alg gost2012-256, gost2012-512, ecdsa-p256, ed25519 or rsa-2048");
    LPCRYPT_PARAMS curve = nullptr;
    if (opt.count("paramset")) {
      auto o = azu::asn1::oid_from_text(opt["paramset"]);
      if (!o || !(curve = crypt_params_curve_by_oid(&*o))) return usage("unknown --paramset");
    }
    if (kcar_fake::file(name, RDR_FILE_HEADER)) return fail(0x8009000Fu);
    kcar_fake::set_new_key(alg, version, curve);
    cp->state = KCAR_STATE_NEW;
    if (uint32_t st = MakeSameSetInfo(nullptr, nullptr, cp, version, true)) return fail(st);
    uint32_t st = SetContainer(nullptr, nullptr, cp);
    DeleteSetInfo(nullptr, cp);
    if (st) return fail(st);
    std::printf("ok\n");
    return 0;
  }

  cp->state = KCAR_STATE_FOLDER;
  if (cmd == "check") {
    if (uint32_t st = kcont::car_load_remask_keys(nullptr, nullptr, cp)) return fail(st);
    std::printf("ok\n");
    return 0;
  }
  if (cmd == "sign") {
    Bytes data;
    if (!opt.count("in") || !opt.count("out") || !read_file(opt["in"], data)) return usage("--in and --out");
    bool backup = false;
    if (uint32_t st = kcont::load_exportable_container(nullptr, nullptr, cp, backup)) return fail(st);
    const KCAR_KEY_INFO& k = cp->keys[0];
    if (!k.priv) return fail(kcont::kErrSilent);
    if (k.alg == AZU_ALG_EDDSA) {
      // Ed25519 signs the data itself (PureEdDSA).
      azu::SecureBytes seed;
      uint8_t sig[azu::crypto::ED25519_SIGNATURE_LEN];
      uint32_t st = UnmaskKeyMaterial(k.priv, seed) ? kcont::kErrRefused
                                                    : azu::crypto::EllipticSignEdDSA(seed.data(), seed.size(), data.data(),
                                                                                     data.size(), sig);
      kcont::clear_unmasked_keys_info(cp);
      if (st) return fail(st);
      if (!write_file(opt["out"], sig, sizeof sig)) return usage("cannot write --out");
      std::printf("ok\n");
      return 0;
    }
    if (k.alg == CALG_RSA_KEYX || k.alg == CALG_RSA_SIGN) {
      // PKCS #1 v1.5 over SHA-256, big-endian as the openssl CLI reads it.
      azu::crypto::Bytes digest;
      azu::crypto::RsaPrivateKey key;
      std::vector<uint8_t> sig;
      uint32_t st = azu::crypto::hash_data(azu::crypto::hash_alg::sha256, data, digest);
      if (!st) st = kcont::rsa_private_of(k.priv, key);
      if (!st) st = azu::crypto::RsaSignPkcs1v15(key, azu::crypto::hash_alg::sha256, digest.data(), digest.size(), sig);
      kcont::clear_unmasked_keys_info(cp);
      if (st) return fail(st);
      if (!write_file(opt["out"], sig.data(), sig.size())) return usage("cannot write --out");
      std::printf("ok\n");
      return 0;
    }
    const bool ecdsa = is_ecdsa(k.alg);
    uint32_t h = ecdsa ? azu::crypto::hash_alg::sha256
                 : k.params->curve->coord_len == 64 ? azu::crypto::hash_alg::streebog512 : azu::crypto::hash_alg::streebog256;
    azu::crypto::Bytes digest;
    if (uint32_t st = azu::crypto::hash_data(h, data, digest)) return fail(st);
    Bytes sig(2 * k.params->curve->coord_len);
    size_t len = sig.size();
    uint32_t st = create_signature_internal(nullptr, k.params, nullptr, digest.data(), digest.size(), k.priv, sig.data(),
                                            &len, !ecdsa);
    kcont::clear_unmasked_keys_info(cp);
    if (st) return fail(st);
    if (ecdsa) {
      sig = ecdsa_sig_der(sig.data(), len);
      len = sig.size();
    } else {
      std::reverse(sig.begin(), sig.begin() + len);  // r||s little-endian to s||r big-endian
    }
    if (!write_file(opt["out"], sig.data(), len)) return usage("cannot write --out");
    std::printf("ok\n");
    return 0;
  }
  if (uint32_t st = kcont::synchronize_container_info(nullptr, nullptr, cp)) return fail(st);
  if (cmd == "pubkey") {
    KCAR_KEY_INFO& k = cp->keys[0];
    if (!k.pub) {
      // A version 1/2 header keeps only the fingerprint: the public key comes from the private one.
      bool backup = false;
      if (uint32_t st = kcont::load_exportable_container(nullptr, nullptr, cp, backup)) return fail(st);
      if (!k.priv || kcont::get_public_material_from_private(k.alg, k.priv, &k.pub)) return fail(kcont::kErrBadContainer);
      kcont::clear_unmasked_keys_info(cp);
    }
    const uint8_t* pub = nullptr;
    size_t pub_len = 0;
    if (KeyMaterialPublicBytes(k.pub, &pub, &pub_len)) return fail(kcont::kErrBadContainer);
    std::vector<uint8_t> algid;
    const bool rsa = k.alg == CALG_RSA_KEYX || k.alg == CALG_RSA_SIGN;
    if (k.alg == AZU_ALG_EDDSA || rsa)
      algid = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) {
        return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
          if (rsa) AZU_ASN1_TRY(azu::asn1::put_null(w));
          return azu::asn1::put_oid(w, rsa ? id_rsaEncryption : id_Ed25519);
        });
      });
    else if (!is_ecdsa(k.alg))
      if (uint32_t st = b_2_AlgorithmIdentifier(nullptr, signature_alg_of(k.alg), k.params, cp->hash_params, nullptr, 0, algid))
        return fail(st);
    Bytes spki = is_ecdsa(k.alg) ? ecdsa_spki(k.params, pub, pub_len) : azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) {
      return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
        // GOST keys carry the point in an OCTET STRING (RFC 4491); Ed25519 keys the point itself,
        // RSA keys the DER RSA public key they hold.
        Bytes inner = k.alg == AZU_ALG_EDDSA || rsa ? Bytes(pub, pub + pub_len)
                                             : azu::asn1::encode_to_vector([&](azu::asn1::Writer& x) {
                                                 return azu::asn1::put_octets(x, pub, pub_len);
                                               });
        AZU_ASN1_TRY(azu::asn1::put_bits(w, static_cast<uint32_t>(inner.size() * 8), inner.data()));
        return w.put(algid.data(), algid.size());
      });
    });
    std::string b64(4 * ((spki.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), spki.data(), static_cast<int>(spki.size()));
    b64.resize(static_cast<size_t>(n));
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END PUBLIC KEY-----\n";
    if (!opt.count("out") || !write_file(opt["out"], reinterpret_cast<const uint8_t*>(pem.data()), pem.size()))
      return usage("cannot write --out");
    return 0;
  }
  if (cmd == "info") {
    auto key = kcar_fake::file(name, RDR_FILE_PRIMARY);
    const char* format = "none";
    if (key && !key->empty()) {
      ASN1CTXT c{};
      rtInitContext(&c);
      ASN1VAdaPrivateKeys v{};
      ASN1ContentInfo ci{};
      xd_setp(&c, key->data(), key->size());
      if (cp->header_version == 4 && asn1D_VAdaPrivateKeys(&c, &v, ASN1_EXPLICIT, 0) == 0) {
        format = "new";
      } else {
        xd_setp(&c, key->data(), key->size());
        format = asn1D_ContentInfo(&c, &ci, ASN1_EXPLICIT, 0) == 0 && ci.contentType == id_ct_authData ? "foreign" : "gost";
      }
      rtFreeContext(&c);
    }
    std::printf("header=%u\nformat=%s\nprotection=%s\nsalt=%s\ncheck=%s\n", cp->header_version, format,
                cp->protection.algorithm ? azu::asn1::oid_to_text(*cp->protection.algorithm).c_str() : "",
                hex(cp->password_salt, cp->password_salt_len).c_str(), hex(cp->password_mac, cp->password_mac_len).c_str());
    return 0;
  }
  if (cmd == "header-tbs") {
    auto h = kcar_fake::file(name, RDR_FILE_HEADER);
    if (!h || cp->header_version != 4) return fail(kcont::kErrRefused);
    size_t off = 0, len = 0;
    if (uint32_t st = kcont::parse_header_universal(false, h->data(), h->size(), nullptr, &off, &len)) return fail(st);
    ASN1CTXT c{};
    rtInitContext(&c);
    ASN1VAdaKeyHeader v{};
    xd_setp(&c, h->data(), h->size());
    if (asn1D_VAdaKeyHeader(&c, &v, ASN1_EXPLICIT, 0) != 0) {
      rtFreeContext(&c);
      return fail(kcont::kErrBadContainer);
    }
    Bytes sig(v.headerSignature.data, v.headerSignature.data + v.headerSignature.numbits / 8);
    rtFreeContext(&c);
    if (is_ecdsa(cp->keys[0].alg)) sig = ecdsa_sig_der(sig.data(), sig.size());
    else if (cp->keys[0].alg != AZU_ALG_EDDSA) std::reverse(sig.begin(), sig.end());
    if (!opt.count("tbs") || !opt.count("sig") || !write_file(opt["tbs"], h->data() + off, len) ||
        !write_file(opt["sig"], sig.data(), sig.size()))
      return usage("--tbs and --sig");
    return 0;
  }
  return usage("unknown command");
}
