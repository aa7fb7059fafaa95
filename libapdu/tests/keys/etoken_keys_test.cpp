// The RSA key objects and finders of the Java, Zivud and PRO families against the kit's token
// personalities with containers of the test PKI put on them: discovery and pairing, decryption
// of openssl-made cryptograms, signatures checked with OpenSSL, the mended faults and the
// freed-secret scans.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "libapdu/keys_etoken.h"
#include "personality_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

const std::string kJavaPin = "1234567890", kProPin = "12345678";
// Paths run from the master file 3F00 down to the key. They are both what list() must report and
// what select() is given.
const Path kPkcs11Key{0x3F00, 0x6666, 0x5000, 0x0220, 0x3001};
const Path kCapiKey{0x3F00, 0x6666, 0x6000, 0x1001, 0x0000};

// Builds the import option of a personality: key file, certificate file and, if where is not
// empty, a third field that names the place on the token.
std::string import(const std::string& name, const std::string& where = "") {
  return "import=" + azu::test::pki_file(name + ".key") + ":" + azu::test::pki_file(name + ".crt") +
         (where.empty() ? "" : ":" + where);
}

// The caller owns the result and frees it with EVP_PKEY_free. A file that can't be opened or
// parsed gives null.
EVP_PKEY* privateKey(const std::string& name) {
  FILE* f = std::fopen(azu::test::pki_file(name + ".key").c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return k;
}

// With v null, OpenSSL allocates the number and the caller must free it; it is cleared too,
// because prime factors pass through here. BN_bn2bin writes no leading zeros, so the result is as
// long as the value and not padded to a fixed width.
Bytes bn(EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  EVP_PKEY_get_bn_param(k, name, &v);
  Bytes b(size_t(BN_num_bytes(v)));
  BN_bn2bin(v, b.data());
  BN_clear_free(v);
  return b;
}

// x^e mod n: the raw public-key operation, at the modulus's width.
Bytes publicOp(const Bytes& n, const Bytes& e, const Bytes& x) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bn_ = BN_bin2bn(n.data(), int(n.size()), nullptr), *be = BN_bin2bn(e.data(), int(e.size()), nullptr),
         *bx = BN_bin2bn(x.data(), int(x.size()), nullptr), *r = BN_new();
  BN_mod_exp(r, bx, be, bn_, ctx);
  // The result is padded to the modulus's length. A block from message() starts with a zero byte,
  // which an unpadded conversion would drop, and the comparisons in the tests would then fail on
  // length.
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), int(out.size()));
  for (BIGNUM* v : {bn_, be, bx, r}) BN_free(v);
  BN_CTX_free(ctx);
  return out;
}

// A message below the modulus: a zero first byte, then a pattern.
Bytes message(size_t n) {
  // The loop starts at 1 so that byte 0 keeps its zero, which holds the number below a modulus of
  // the same length. Byte 1 becomes 0x5A ^ 0x0D = 0x57.
  Bytes m(n);
  for (size_t i = 1; i < n; ++i) m[i] = uint8_t(0x5A ^ (i * 13));
  return m;
}

struct KeyOf {
  Bytes n, e;
};
KeyOf keyOf(const std::string& name) {
  EVP_PKEY* k = privateKey(name);
  KeyOf r{bn(k, OSSL_PKEY_PARAM_RSA_N), bn(k, OSSL_PKEY_PARAM_RSA_E)};
  EVP_PKEY_free(k);
  return r;
}

// Fills the record that create() takes with the public numbers and the five CRT values; the
// private exponent itself is not set. keyLength counts bytes, so a 2048-bit key gives 256.
CCryptoInfo importRecord(const std::string& name) {
  EVP_PKEY* k = privateKey(name);
  CCryptoInfo i;
  i.algorithm = 0x1001;
  i.modulus = bn(k, OSSL_PKEY_PARAM_RSA_N);
  i.publicExponent = bn(k, OSSL_PKEY_PARAM_RSA_E);
  i.prime1 = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1);
  i.prime2 = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
  i.exponent1 = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  i.exponent2 = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  i.coefficient = bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  i.keyLength = uint16_t(i.modulus.size());
  EVP_PKEY_free(k);
  return i;
}

// One token personality with its applet, PIN, the path its single container must have, and the
// name of the PKI key the expected numbers are read from.
struct Case {
  std::string spec;
  uint16_t type;
  std::string pin;
  Path path;
  std::string key;
};

}  // namespace

TEST(keys, ContainersFoundPairedAndDecryptingOnEveryFinder) {
  const Case cases[] = {
      {"java," + import("rsa"), applet_type::java, kJavaPin, kPkcs11Key, "rsa"},
      {"java,fips," + import("rsa1024"), applet_type::java, kJavaPin, kPkcs11Key, "rsa1024"},
      {"zivud," + import("rsa"), applet_type::zivud, kJavaPin, kPkcs11Key, "rsa"},
      {"pro42," + import("rsa", "capi"), applet_type::pro, kProPin, kCapiKey, "rsa"},
      {"pro16," + import("rsa1024", "capi"), applet_type::pro, kProPin, kCapiKey, "rsa1024"},
      {"pro42," + import("rsa1024", "0201"), applet_type::pro, kProPin, {0x3F00, 0x6666, 0x5000, 0x0201, 0x0501, 0x0000}, "rsa1024"},
      {"pro42,fips," + import("rsa1024", "fips"), applet_type::pro, kProPin, kPkcs11Key, "rsa1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    On t(c.spec, c.type);
    IAppCrypto& k = t.token->crypto();
    // Asked before login, so discovery has to work without the PIN. One entry for the imported key
    // and certificate shows that they were paired. The test stops here on a mismatch, since the
    // path is selected next.
    ASSERT_EQ(k.list(0), std::vector<Path>{c.path});
    t.login(c.pin);
    k.select(c.path);
    const CCryptoInfo info = k.info();
    const KeyOf key = keyOf(c.key);
    EXPECT_EQ(info.keyLength, key.n.size());
    EXPECT_FALSE(info.certificate.empty());
    EXPECT_EQ(info.publicKey, key.n);
    EXPECT_EQ(info.privateKey.size(), key.n.size());
    const Bytes m = message(key.n.size());
    // The cryptogram is made without padding, so decrypt must return the whole block with its
    // leading zero and strip nothing.
    EXPECT_EQ(k.decrypt(publicOp(key.n, key.e, m)), m);
  }
}

TEST(keys, JavaImportAndGenerationSignOnTheCard) {
  On t("java", applet_type::java);
  t.login(kJavaPin);
  IAppCrypto& k = t.token->crypto();
  // create() is given the last path element alone, so the parent directory has to be selected
  // first.
  t.fs().select({0x3F00, 0x6666, 0x5000, 0x0220});
  k.create(0x3001, importRecord("rsa"));
  // A new layer sees the new key; the card's block is the raw private-key operation.
  t.open();
  t.login(kJavaPin);
  // k was obtained from the token held before open(), so the object is fetched again.
  IAppCrypto& again = t.token->crypto();
  again.select(kPkcs11Key);
  const KeyOf imported = keyOf("rsa");
  EXPECT_EQ(again.info().modulus, imported.n);
  Bytes block = message(256);
  // Turns the pattern's 0x57 into 01, so the block starts with 00 01.
  block[1] = 0x01;
  uint8_t key = 0x31;
  const Bytes sig = again.signUseHashData(key, {}, block, false);
  // The public operation on the signature gives the block back unchanged, so neither side added
  // padding or a hash. A block of 130 bytes, which does not fill the 256-byte modulus, is refused
  // below.
  EXPECT_EQ(publicOp(imported.n, imported.e, sig), block);
  EXPECT_EQ(raised([&] { again.signUseHashData(key, {}, Bytes(130, 1), false); }), 0x6900u);
  // Generation of a 2048-bit key, read through the extended form.
  FileCreatePath(t.a(), {0x0220, 0x3002}, FileMakeDirInfo(t.a()));
  // Generation works on the selected directory, so the one just made is selected before the call.
  t.fs().select({0x0220, 0x3002});
  uint8_t code = 7, reference = 0x31, unused = 0;
  EXPECT_EQ(again.genKeyPair(code, false), 0);
  // getPublicKey hands back nothing here; the new modulus and exponent come from info().
  EXPECT_TRUE(again.getPublicKey(reference, unused).empty());
  const CCryptoInfo generated = again.info();
  ASSERT_EQ(generated.modulus.size(), 256u);
  EXPECT_EQ(publicOp(generated.modulus, generated.publicExponent, again.signUseHashData(key, {}, block, false)), block);
  // The size code follows the record's length in bytes.
  CCryptoInfo odd = importRecord("rsa");
  // Read as bytes, 1024 would be an 8192-bit key, although the modulus in the record still has 256
  // bytes.
  odd.keyLength = 1024;
  const size_t before = t.card.count;
  t.fs().select({0x3F00, 0x6666, 0x5000, 0x0220});
  const size_t selected = t.card.count;
  EXPECT_EQ(raised([&] { again.create(0x3003, odd); }), 0x6B00u);
  EXPECT_EQ(t.card.count, selected);
  // The select did move the counter, which proves that it counts, so the equality above means the
  // refused create() sent nothing.
  EXPECT_GT(selected, before);
}

TEST(keys, FaultsMendedInDiscoveryDecryptionAndImport) {
  // A search that fails is tried again by the next call.
  On f("pro42,fault=801601@1:sw=6F00," + import("rsa", "capi"), applet_type::pro);
  // The first matching command answers 6F00. The next call must search again and must not return
  // an empty list kept from the failure.
  EXPECT_EQ(raised([&] { f.token->crypto().list(0); }), 0x6F00u);
  EXPECT_EQ(f.token->crypto().list(0), std::vector<Path>{kCapiKey});
  // A token without the name map: its 5000/0201 key and the certificates are found.
  On m("pro42," + import("rsa", "0201"), applet_type::pro);
  const auto found = m.token->crypto().list(0);
  ASSERT_EQ(found.size(), 1u);
  m.token->crypto().select(found[0]);
  EXPECT_FALSE(m.token->crypto().info().certificate.empty());
  // A bare 90 00 to a decryption is no empty plaintext.
  On b("pro42,fault=002A@1:sw=9000," + import("rsa", "capi"), applet_type::pro);
  b.login(kProPin);
  b.token->crypto().select(kCapiKey);
  const KeyOf key = keyOf("rsa");
  EXPECT_EQ(raised([&] { b.token->crypto().decrypt(publicOp(key.n, key.e, message(256))); }), 0x6281u);
  // An import whose fourth attribute write is refused leaves no key directory behind.
  On j("java,fault=800F@4:sw=6982", applet_type::java);
  j.login(kJavaPin);
  j.fs().select({0x3F00, 0x6666, 0x5000, 0x0220});
  // The card's 6982 reaches the caller as 0x6900.
  EXPECT_EQ(raised([&] { j.token->crypto().create(0x3003, importRecord("rsa")); }), 0x6900u);
  // The parent is selected again because create() may have left another directory current; its
  // listing must then show no trace of 3003.
  j.fs().select({0x3F00, 0x6666, 0x5000, 0x0220});
  EXPECT_TRUE(j.fs().list(2).empty());
}

TEST(keys, NoFreedBlockHoldsAnImportedKeyOrAPlaintext) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const CCryptoInfo record = importRecord("rsa");
  const Bytes plaintext = message(256);
  const KeyOf key = keyOf("rsa");
  // The cryptogram and the searched pieces are made before the scan starts, so the test's own
  // temporary copies are not counted.
  const Bytes cryptogram = publicOp(key.n, key.e, plaintext);
  azu::test::FreedSecretScan scan({std::string(record.prime1.begin(), record.prime1.begin() + 24),
                                   std::string(record.exponent2.begin(), record.exponent2.begin() + 24),
                                   std::string(plaintext.begin() + 8, plaintext.begin() + 40)});
  On t("java", applet_type::java);
  t.login(kJavaPin);
  g_scan = &scan;
  scan.start();
  t.fs().select({0x3F00, 0x6666, 0x5000, 0x0220});
  t.token->crypto().create(0x3001, record);
  t.open();
  t.login(kJavaPin);
  t.token->crypto().select(kPkcs11Key);
  { const Bytes back = t.token->crypto().decrypt(cryptogram); EXPECT_EQ(back, plaintext); }
  // The braces above end the life of the returned plaintext before the scan stops, so its block is
  // freed while the scan still runs.
  scan.stop();
  // The global points at a local object and is reset before that object goes out of scope.
  g_scan = nullptr;
  EXPECT_EQ(scan.hits(), 0);
}

TEST(keys, ProTablesAndNameMapCuts) {
  // Each table entry takes two bytes. An entry that gives no size and an index past the end both
  // return 0 and raise nothing.
  EXPECT_EQ(VAda4Finder::keySize(Bytes{0x10, 0x40}, 0), 128);
  EXPECT_EQ(VAda4Finder::keySize(Bytes{0x80, 0x00}, 0), 128);
  EXPECT_EQ(VAda4Finder::keySize(Bytes{0x00, 0x40}, 0), 0);
  EXPECT_EQ(VAda4Finder::keySize(Bytes{0x10, 0x40}, 1), 0);  // beyond the table
  // A name stands between = and the first &, and the identifiers that follow share it. An
  // identifier not in the map gives 6A82; a name that is missing, or has no = before it, gives
  // 6281.
  const std::string map = "=cont&1001&2001";
  const Bytes text(map.begin(), map.end());
  EXPECT_EQ(VAda4Finder::nameOf(text, 0x1001), (Bytes{'c', 'o', 'n', 't'}));
  EXPECT_EQ(VAda4Finder::nameOf(text, 0x2001), (Bytes{'c', 'o', 'n', 't'}));
  EXPECT_EQ(raised([&] { VAda4Finder::nameOf(text, 0x3001); }), 0x6A82u);
  EXPECT_EQ(raised([&] { VAda4Finder::nameOf(Bytes{'&', '1', '0', '0', '1'}, 0x1001); }), 0x6281u);
  EXPECT_EQ(raised([&] { VAda4Finder::nameOf(Bytes{'x', '&', '1', '0', '0', '1'}, 0x1001); }), 0x6281u);
  // The attribute-file fields of both finders.
  Bytes f{0x02, 0xAA, 0xBB, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04};
  // Each call shortens f from the front. The first drops 02 AA BB, the second the lone 00 of an
  // empty field, and get_field drops the length 04 and leaves its four bytes.
  CJavaFinderBase::skip_field(f);
  CJavaFinderBase::skip_field(f);
  CJavaFinderBase::get_field(f);
  EXPECT_EQ(f, (Bytes{0x01, 0x02, 0x03, 0x04}));
  // Length 02 with exactly two bytes left is still valid; 03 with two left is not.
  Bytes edge{0x02, 0xAA, 0xBB};
  EXPECT_EQ(raised([&] { CJavaFinderBase::valid_field(edge); }), 0u);
  edge = {0x03, 0xAA, 0xBB};
  EXPECT_EQ(raised([&] { CJavaFinderBase::valid_field(edge); }), 0x6281u);
  // This finder's fields have a byte before the length: 05, then length 02, with one byte present.
  Bytes tlv{0x05, 0x02, 0xAA};
  EXPECT_EQ(raised([&] { VAda4FipsFinder::get_field(tlv); }), 0x6281u);
}
