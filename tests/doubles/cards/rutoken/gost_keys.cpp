/*
 * Makes, signs with, verifies with and converts GOST keys through OpenSSL and its "gost" engine.
 * Both with_private() and with_public() start from fresh(), which yields a key object with the
 * right type and curve, and then replace its numbers; the public functions build on these two.
 * Scalars, points, hashes and signatures are held big-endian, and the byte and half swaps that the
 * engine needs happen inside sign(), verify() and agree(). Most OpenSSL failures become
 * std::runtime_error through check(). The engine is loaded once, on the first call of engine(),
 * and stays loaded.
 */
#include "cards/rutoken/gost_keys.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vcard::rutoken {

namespace {

ENGINE* engine() {
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g == nullptr) return static_cast<ENGINE*>(nullptr);
    if (ENGINE_init(g) != 1) {
      ENGINE_free(g);
      return static_cast<ENGINE*>(nullptr);
    }
    // ENGINE_by_id gave a structural reference and ENGINE_init a functional one. Only the first is
    // released here; the second is kept, so g stays valid for the rest of the process.
    ENGINE_free(g);
    // The key types of the engine, so that OpenSSL can make and encode its keys.
    ENGINE_register_pkey_asn1_meths(g);
    ENGINE_register_pkey_meths(g);
    return g;
  }();
  // The static is set once, so a failed load is remembered too: each later call throws again
  // without a new attempt.
  if (e == nullptr) throw std::runtime_error("the GOST engine is not available");
  return e;
}

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("card model: OpenSSL failed at ") + what);
}

// old matters only for the 32-byte letters; a 64-byte letter gives the 2012 512-bit type either
// way.
int nid_of(char letter, bool old) {
  if (key_size(letter) == 64) return NID_id_GostR3410_2012_512;
  return old ? NID_id_GostR3410_2001 : NID_id_GostR3410_2012_256;
}

// The engine's names repeat across key sizes: 'A' and 'F' both give "A", and nid_of() decides
// which size that means. Change the two functions together.
const char* paramset_of(char letter) {
  switch (letter) {
    case 'A': case 'F': return "A";
    case 'B': case 'G': return "B";
    case 'C': case 'H': return "C";
    case 'E': return "TCA";
    default: return nullptr;
  }
}

// A random key pair on the letter's curve. An unknown letter is refused before nid_of(), which
// would otherwise treat its size of 0 as a 256-bit type.
Pkey fresh(char letter, bool old) {
  const char* ps = paramset_of(letter);
  if (ps == nullptr) throw std::runtime_error("card model: no curve for the letter");
  Ctx ctx(EVP_PKEY_CTX_new_id(nid_of(letter, old), engine()));
  check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  check(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", ps) > 0, "paramset");
  EVP_PKEY* k = nullptr;
  check(EVP_PKEY_keygen(ctx.get(), &k) == 1, "keygen");
  return Pkey(k);
}

// The returned pointer is borrowed from k, so the Pkey must outlive it.
EC_KEY* ec_of(EVP_PKEY* k) {
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(k));
  check(ec != nullptr, "EC key");
  return ec;
}

Bytes bn_bytes(const BIGNUM* n, std::size_t size) {
  Bytes out(size, 0);
  // BN_bn2binpad fills the front with zeros, so a short number keeps its full width: 0x1234 with
  // size 32 becomes thirty zero bytes, then 12 34. A number too large for size gives -1 and
  // throws.
  check(BN_bn2binpad(n, out.data(), static_cast<int>(size)) == static_cast<int>(size), "number size");
  return out;
}

Bytes point_of(EC_KEY* ec, std::size_t size) {
  Bn x(BN_new()), y(BN_new());
  check(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(), y.get(),
                                        nullptr) == 1,
        "point");
  Bytes out = bn_bytes(x.get(), size);
  Bytes yb = bn_bytes(y.get(), size);
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

// A key of the letter with the given private scalar (and its public point).
Pkey with_private(char letter, const Bytes& priv, bool old) {
  // The random key serves as a carrier of type and curve; both its scalar and its point are
  // overwritten below.
  Pkey k = fresh(letter, old);
  EC_KEY* ec = ec_of(k.get());
  Bn d(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  const EC_GROUP* g = EC_KEY_get0_group(ec);
  std::unique_ptr<EC_POINT, Free> q(EC_POINT_new(g));
  // With a scalar in the third argument and no other point, this computes d times the curve's
  // generator, which is the public point of d.
  check(EC_POINT_mul(g, q.get(), d.get(), nullptr, nullptr, nullptr) == 1, "public point");
  check(EC_KEY_set_private_key(ec, d.get()) == 1 && EC_KEY_set_public_key(ec, q.get()) == 1, "set key");
  return k;
}

Pkey with_public(char letter, const Bytes& pub, bool old) {
  std::size_t size = key_size(letter);
  // Both halves are read from pub at fixed offsets, so the length must be exact: 64 bytes for 'A',
  // 128 for 'F'.
  check(pub.size() == 2 * size, "point length");
  Pkey k = fresh(letter, old);
  EC_KEY* ec = ec_of(k.get());
  Bn x(BN_bin2bn(pub.data(), static_cast<int>(size), nullptr));
  Bn y(BN_bin2bn(pub.data() + size, static_cast<int>(size), nullptr));
  EC_KEY_set_private_key(ec, nullptr);  // a public key only: the fresh private part goes
  // This call checks the point against the curve, and against the private scalar if one is set.
  // The fresh scalar must therefore be gone first, or a foreign point would be rejected as not
  // matching it.
  check(EC_KEY_set_public_key_affine_coordinates(ec, x.get(), y.get()) == 1, "peer point");
  return k;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// The card's curve letters by the parameter set's object identifier.
struct CurveLetter {
  const char* oid;
  char letter;
};
// Several identifiers may share a letter, as with 'A' and 'C', so the table reads only from
// identifier to letter.
const CurveLetter kCurveLetters[] = {
    {"1.2.643.2.2.35.1", 'A'},    {"1.2.643.2.2.36.0", 'A'},    {"1.2.643.2.2.35.2", 'B'},
    {"1.2.643.2.2.35.3", 'C'},    {"1.2.643.2.2.36.1", 'C'},    {"1.2.643.7.1.2.1.1.1", 'E'},
    {"1.2.643.7.1.2.1.2.1", 'F'}, {"1.2.643.7.1.2.1.2.2", 'G'}, {"1.2.643.7.1.2.1.2.3", 'H'},
};

}  // namespace

std::size_t key_size(char letter) {
  switch (letter) {
    case 'A': case 'B': case 'C': case 'E': return 32;
    case 'F': case 'G': case 'H': return 64;
    default: return 0;
  }
}

GostKey generate(char letter) {
  Pkey k = fresh(letter, false);
  EC_KEY* ec = ec_of(k.get());
  std::size_t size = key_size(letter);
  return GostKey{letter, bn_bytes(EC_KEY_get0_private_key(ec), size), point_of(ec, size)};
}

GostKey read_private_pem(const std::string& path) {
  std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) throw std::runtime_error("card model: cannot read the key file " + path);
  // Loading the engine registers its key types; without this the PEM reader could not decode a
  // GOST key.
  engine();
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (k == nullptr) throw std::runtime_error("card model: no private key in " + path);
  EC_KEY* ec = ec_of(k.get());
  const bool big = EVP_PKEY_base_id(k.get()) == NID_id_GostR3410_2012_512;
  char letter = 0;
  char oid[64] = {0};
  // The last argument asks for the dotted number instead of a name, which is the form
  // kCurveLetters holds.
  OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec))), 1);
  for (const CurveLetter& c : kCurveLetters)
    if (std::strcmp(c.oid, oid) == 0) letter = c.letter;
  // The key type and the letter must agree on the size: a 512-bit key type whose curve maps to 'A'
  // (32 bytes) is refused as well.
  if (letter == 0 || big != (key_size(letter) == 64))
    throw std::runtime_error("card model: the key in " + path + " is on a curve the card has no letter for");
  std::size_t size = key_size(letter);
  return GostKey{letter, bn_bytes(EC_KEY_get0_private_key(ec), size), point_of(ec, size)};
}

Bytes read_certificate_der(const std::string& path) {
  std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) throw std::runtime_error("card model: cannot read the certificate file " + path);
  engine();
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (x == nullptr) {
    // The PEM attempt has consumed the input, so the file is rewound before it is read as DER.
    BIO_reset(bio.get());
    x = d2i_X509_bio(bio.get(), nullptr);
  }
  if (x == nullptr) throw std::runtime_error("card model: no certificate in " + path);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  // Freed before the check, so that a throw there does not leak the certificate.
  X509_free(x);
  check(n > 0, "certificate encoding");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes public_of(char letter, const Bytes& priv) {
  Pkey k = with_private(letter, priv, false);
  return point_of(ec_of(k.get()), key_size(letter));
}

// The engine takes the digest as a little-endian number and answers s || r.
Bytes sign(const GostKey& key, const Bytes& hash) {
  Pkey k = with_private(key.letter, key.priv, false);
  Ctx ctx(EVP_PKEY_CTX_new(k.get(), engine()));
  check(ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1, "sign init");
  Bytes digest = reversed(hash);
  std::size_t len = 0;
  // The first call, without a buffer, only asks for the size; the second one signs and sets len to
  // the bytes written.
  check(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) == 1, "sign size");
  Bytes sr(len);
  check(EVP_PKEY_sign(ctx.get(), sr.data(), &len, digest.data(), digest.size()) == 1, "sign");
  sr.resize(len);
  std::size_t half = len / 2;
  // Puts the second half first: with len 64, bytes 32 to 63 (r) come before bytes 0 to 31 (s).
  Bytes rs(sr.begin() + static_cast<long>(half), sr.end());
  rs.insert(rs.end(), sr.begin(), sr.begin() + static_cast<long>(half));
  return rs;
}

bool verify(char letter, const Bytes& pub, const Bytes& hash, const Bytes& rs) {
  Pkey k = with_public(letter, pub, false);
  Ctx ctx(EVP_PKEY_CTX_new(k.get(), engine()));
  // Failures from here on count as a false result, but with_public() above still throws for a
  // point of the wrong length or off the curve.
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  std::size_t half = rs.size() / 2;
  Bytes sr(rs.begin() + static_cast<long>(half), rs.end());
  sr.insert(sr.end(), rs.begin(), rs.begin() + static_cast<long>(half));
  Bytes digest = reversed(hash);
  return EVP_PKEY_verify(ctx.get(), sr.data(), sr.size(), digest.data(), digest.size()) == 1;
}

Bytes agree(const GostKey& key, const Bytes& peer, const Bytes& ukm, bool old) {
  Pkey k = with_private(key.letter, key.priv, old);
  // Built with the same letter and old as the own key, because OpenSSL refuses a peer of another
  // key type or other parameters.
  Pkey p = with_public(key.letter, peer, old);
  Ctx ctx(EVP_PKEY_CTX_new(k.get(), engine()));
  check(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1, "derive init");
  check(EVP_PKEY_derive_set_peer(ctx.get(), p.get()) == 1, "derive peer");
  // The UKM comes big-endian, as the card takes every number; the engine keeps it least
  // significant byte first.
  Bytes iv(ukm.rbegin(), ukm.rend());
  // The two -1 values leave key type and operation unrestricted. This comes after derive init,
  // which sets up the operation that the UKM belongs to.
  check(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(iv.size()), iv.data()) > 0, "ukm");
  std::size_t len = 0;
  check(EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1, "derive size");
  Bytes out(len);
  check(EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1, "derive");
  out.resize(len);
  return out;
}

std::string public_pem(char letter, const Bytes& pub, bool old) {
  Pkey k = with_public(letter, pub, old);
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PUBKEY(bio.get(), k.get()) == 1, "public PEM");
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string private_pem(const GostKey& key, bool old) {
  Pkey k = with_private(key.letter, key.priv, old);
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the PEM text holds the key unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "private PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace vcard::rutoken
