// The card's keys against the openssl CLI: on-card RSA and NIST-curve keys and imported ones
// sign what openssl verifies, decipher what it enciphered and agree with its peer. With
// ZIR_INTEROP_OUT set the results stay in that folder.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

#include "test_support.h"
#include "zir_fixture.h"
#include "zir_openssl.h"

using namespace zirtest;
namespace at = azu::test;

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The folder the results go to: ZIR_INTEROP_OUT, else a temporary one.
struct Out {
  // An empty variable counts as unset. The members are built before this body runs, so temp.path()
  // is ready here, and temp exists even when the variable names another folder.
  Out() {
    const char* e = std::getenv("ZIR_INTEROP_OUT");
    dir = e != nullptr && *e != '\0' ? e : temp.path();
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  at::TempDir temp{"zir-interop"};
  std::string dir;
};

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes fileBytes(const std::string& path) { return text(at::read_file(path)); }

// A failed run is reported with its output, but the test goes on and the caller still gets that
// output.
std::string openssl(const std::vector<std::string>& args) {
  const at::ProcessResult r = at::run_openssl(args);
  EXPECT_TRUE(r.ok()) << r.output();
  return r.output();
}

std::string pemOf(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  // p points into the buffer owned by the BIO, so the text is copied before BIO_free.
  std::string pem(p, size_t(n));
  BIO_free(bio);
  return pem;
}

// Takes over bld and frees it together with the parameters and the context. The caller owns the
// returned key through Pkey and must not free bld again.
Pkey fromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(k, EVP_PKEY_free);
}

// SubjectPublicKeyInfo PEM of the card's public key, as openssl pkey -pubout writes it.
std::string spki(const CCryptoInfo& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (key.algorithm == 0x1001) {
    BIGNUM* n = BN_bin2bn(key.modulus.data(), int(key.modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(key.publicExponent.data(), int(key.publicExponent.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    Pkey k = fromData("RSA", bld);
    // The builder keeps pointers to the numbers until fromData has turned it into parameters, so
    // they are freed after that call and not right after the pushes.
    BN_free(n);
    BN_free(e);
    return pemOf(k.get());
  }
  // For curve keys keyLength is the size of a coordinate in bytes. Any size other than 32 or 48 is
  // taken as P-521, whose coordinates have 66 bytes.
  const char* curve = key.keyLength == 32 ? "P-256" : key.keyLength == 48 ? "P-384" : "P-521";
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
  // OpenSSL expects an encoded point with its leading format byte, so key.publicKey must carry it
  // here. The records made by recordOf leave that byte out.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key.publicKey.data(), key.publicKey.size());
  return pemOf(fromData("EC", bld).get());
}

Pkey readKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  Pkey k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  return k;
}

// The key record of an openssl key file.
CCryptoInfo recordOf(const std::string& path) {
  Pkey k = readKey(path);
  CCryptoInfo r;
  // A key that is not RSA is treated as P-256: the length 32 and the point buffer are fixed, so
  // another curve needs changes here.
  if (EVP_PKEY_is_a(k.get(), "RSA")) {
    r = zirtest::rsaRecordOf(k.get());
  } else {
    r.algorithm = 0x1007;
    r.keyLength = 32;
    r.privateKey = zirtest::bnParam(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // One format byte and two coordinates of 32 bytes make 65.
    uint8_t point[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &n);
    // Skips the format byte, which leaves the 64 bytes of the two coordinates.
    r.publicKey = Bytes(point + 1, point + n);
  }
  r.keySpec = 3;
  return r;
}

// DER of an ECDSA signature r || s.
Bytes derOf(const Bytes& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Both numbers have the same width, so the middle is the border: 132 bytes for P-521 split at
  // 66.
  const size_t half = rs.size() / 2;
  // sig takes ownership of both numbers, so ECDSA_SIG_free releases them too and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), int(half), nullptr), BN_bin2bn(rs.data() + half, int(half), nullptr));
  unsigned char* p = nullptr;
  // With p null the encoder allocates the buffer itself, so it is released with OPENSSL_free once
  // copied.
  const int n = i2d_ECDSA_SIG(sig, &p);
  Bytes der(p, p + n);
  OPENSSL_free(p);
  ECDSA_SIG_free(sig);
  return der;
}

const Bytes kSha256Info = hex("3031300d060960864801650304020105000420");

// A logged-in card with the data file written.
struct Interop {
  Interop() {
    c.loginUser();
    at::write_file(out.file("data"), "ZIRiziduz interop: signed by the card, checked by openssl\n");
    // With -binary openssl gives the raw hash bytes, not hex text. They come from the same data
    // file that the verification reads later.
    const std::string d = openssl({"dgst", "-sha256", "-binary", out.file("data")});
    hash = text(d);
  }
  // A key file for reference r in 3002, then a pair generated into it.
  void generate(uint8_t r, uint16_t length) {
    // create takes a file number without a path, so the directory must be current first. Signing
    // moves the selection, hence it is set for each key.
    c.fs().select(ziriziduz::kPrivateDir);
    c.fs().create(CCryZiriziduz::keyFileOfNumber(r), CFileInfo{4, length, 0, 0, 3}, Bytes{});
    c.keys().genKeyPair(r, false);
  }
  void importKey(uint8_t r, const std::string& keyFile) {
    c.fs().select(ziriziduz::kPrivateDir);
    c.keys().create(CCryZiriziduz::keyFileOfNumber(r), recordOf(keyFile));
  }
  // Selects the key, writes K.pub.pem and K.sig (and K.rs), and checks them with openssl.
  CCryptoInfo signAndCheck(uint8_t r, const std::string& name) {
    // The key's number is the low byte of the last path element: r = 6 gives 0x0206.
    c.keys().select({0x3F00, 0x3000, 0x3002, uint16_t(0x0200 | r)});
    const CCryptoInfo key = c.keys().info();
    at::write_file(out.file(name + ".pub.pem"), spki(key));
    Bytes signature;
    if (key.algorithm == 0x1001) {
      // An RSA key signs the hash with kSha256Info in front, 19 + 32 = 51 bytes, which openssl
      // expects to find inside the signature. A curve key gets the bare hash.
      Bytes info = kSha256Info;
      info.insert(info.end(), hash.begin(), hash.end());
      signature = c.keys().signUseHashData(r, {}, info, false);
    } else {
      const Bytes rs = c.keys().signUseHashData(r, {}, hash, false);
      // The card returns two numbers of keyLength bytes each, so P-521 gives 2 * 66 = 132.
      EXPECT_EQ(rs.size(), 2u * key.keyLength) << name;
      at::write_file(out.file(name + ".rs"), str(rs));
      // openssl dgst verifies ECDSA signatures in DER form, so the raw pair has to be converted
      // first.
      signature = derOf(rs);
    }
    at::write_file(out.file(name + ".sig"), str(signature));
    const at::ProcessResult v = at::run_openssl({"dgst", "-sha256", "-verify", out.file(name + ".pub.pem"), "-signature",
                                                 out.file(name + ".sig"), out.file("data")});
    EXPECT_NE(v.output().find("Verified OK"), std::string::npos) << name << ": " << v.output();
    return key;
  }
  Out out;
  ZirCard c;
  Bytes hash;
};

}  // namespace

TEST(interop, GeneratedKeysSignWhatOpensslVerifies) {
  Interop t;
  // Lengths are in bytes: the modulus for RSA, so 128 means 1024 bits, and one coordinate for the
  // curves.
  const struct {
    uint8_t reference;
    uint16_t length;
    const char* name;
  } keys[] = {{5, 128, "gen-rsa1024"}, {6, 256, "gen-rsa2048"}, {7, 32, "gen-p256"}, {8, 48, "gen-p384"},
              {9, 66, "gen-p521"}};
  for (const auto& k : keys) {
    t.generate(k.reference, k.length);
    const CCryptoInfo key = t.signAndCheck(k.reference, k.name);
    EXPECT_EQ(key.keyLength, k.length);
    // The 66 of P-521 lies above the limit of 64 and has to be named on its own. 128 and 256 fall
    // through to RSA.
    EXPECT_EQ(key.algorithm, k.length < 64 || k.length == 66 ? 0x1007 : 0x1001);
  }
}

TEST(interop, ImportedKeysAreTheCardsKeys) {
  Interop t;
  const std::string rsa = t.out.file("imp-rsa2048.key"), ec = t.out.file("imp-p256.key");
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa});
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
  t.importKey(10, rsa);
  t.importKey(11, ec);
  t.signAndCheck(10, "imp-rsa2048");
  t.signAndCheck(11, "imp-p256");
  // The .pub.pem files were written by signAndCheck from what the card reports, so both calls must
  // come first. Equality shows that the card holds the public half of the imported key.
  for (const std::string name : {"imp-rsa2048", "imp-p256"})
    EXPECT_EQ(openssl({"pkey", "-in", t.out.file(name + ".key"), "-pubout"}), at::read_file(t.out.file(name + ".pub.pem")));
}

TEST(interop, RsaKeyDeciphersRightAfterItsSelection) {
  Interop t;
  t.generate(6, 256);
  // Needed for more than the signature: it writes the public key file that the encryption below
  // reads.
  t.signAndCheck(6, "gen-rsa2048");
  Bytes plain(256);
  // Byte 0 stays zero. Without padding the block is taken as a number that must be smaller than
  // the modulus, and a leading zero ensures that for a 2048-bit key.
  for (size_t i = 1; i < plain.size(); ++i) plain[i] = uint8_t(i * 13 + 5);
  at::write_file(t.out.file("plain.bin"), str(plain));
  openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", t.out.file("gen-rsa2048.pub.pem"), "-pkeyopt",
           "rsa_padding_mode:none", "-in", t.out.file("plain.bin"), "-out", t.out.file("rsa2048.enc")});
  t.c.keys().select({0x3F00, 0x3000, 0x3002, 0x0206});  // leaves the certificate object current
  // decrypt gets just the cipher text, so the choice of key rests on the selection made above.
  const Bytes deciphered = t.c.keys().decrypt(fileBytes(t.out.file("rsa2048.enc")));
  at::write_file(t.out.file("gen-rsa2048.plain"), str(deciphered));
  EXPECT_EQ(deciphered, plain);
}

TEST(interop, CurveKeyAgreesWithAnOpensslPeer) {
  Interop t;
  t.generate(7, 32);
  // Writes gen-p256.pub.pem, which openssl needs below as the peer key.
  t.signAndCheck(7, "gen-p256");
  const std::string peer = t.out.file("peer-p256.key");
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", peer});
  const CCryptoInfo peerKey = recordOf(peer);
  uint8_t number = 7, kind = 0;
  // The card combines its private key 7 with the peer's public point. openssl then combines the
  // peer's private key with the card's public point, and both must reach the same secret.
  const Bytes shared = t.c.keys().genAgreementKey(peerKey.publicKey, {}, number, kind);
  at::write_file(t.out.file("gen-p256.shared"), str(shared));
  const at::ProcessResult derived = at::run_openssl({"pkeyutl", "-derive", "-inkey", peer, "-peerkey", t.out.file("gen-p256.pub.pem")});
  EXPECT_EQ(text(derived.out), shared);
}
