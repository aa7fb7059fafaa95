// Key objects: the GOST-2 and FKN command table byte for byte, the finder's pairing and the
// certificate helpers against certificates of the test PKI read with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

#include "libapdu/applets.h"
#include "libapdu/keys.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// Puts one applet directly on a scripted card, with no token layer above it, so a script lists key
// commands alone. Members are built in the order they are declared: applet holds a plain pointer
// to sender, so sender must come before it and be destroyed after it.
template <class Applet>
struct On {
  explicit On(Script s) : t(std::move(s)), sender(t.sender()), applet(sender.get()) {}
  IAppCrypto& cry() { return *applet.crypto(); }
  ScriptedToken t;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Applet applet;
};

// Hex text for a 64-byte public key, a 32-byte hash and 8 bytes of key agreement input. Scripts
// join them as they are, and calls convert them with hex().
const std::string k64 = repeat("A5", 64), h32 = repeat("11", 32), ukm = "0102030405060708";

// Owns a certificate of the test PKI. x stays null if the file can't be opened or parsed, so a
// test asserts on it before calling the other methods; the destructor accepts null.
struct X509Holder {
  explicit X509Holder(const std::string& name) {
    FILE* f = std::fopen(azu::test::pki_file(name).c_str(), "r");
    if (f != nullptr) {
      x = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
  }
  ~X509Holder() { X509_free(x); }
  Bytes der() const {
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    Bytes b(p, p + n);
    OPENSSL_free(p);
    return b;
  }
  Bytes modulus() const {
    BIGNUM* n = nullptr;
    // The key is borrowed from the certificate and must not be freed, while the number is a new
    // copy that must be.
    EVP_PKEY_get_bn_param(X509_get0_pubkey(x), "n", &n);
    Bytes b(size_t(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    BN_free(n);
    return b;
  }
  Bytes keyBits() const {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    // data starts after the count of unused bits, so this is the key as it is encoded, without
    // that byte.
    return Bytes(bits->data, bits->data + bits->length);
  }
  X509* x = nullptr;
};

}  // namespace

TEST(keys, ArgumentsAreCheckedBeforeAnythingIsSent) {
  // The script is empty in each case, so 0x6B00 has to come from the argument check and not from a
  // card. The allowed kinds differ by family: FKN refuses public key kind 1, which GOST-2 takes in
  // the next test.
  struct Case { const char* name; bool fkn; std::function<void(IAppCrypto&)> call; } cases[] = {
      {"gen kind 0", false, [](IAppCrypto& c) { uint8_t k = 0; c.genKeyPair(k, false); }},
      {"gen kind 3", true, [](IAppCrypto& c) { uint8_t k = 3; c.genKeyPair(k, false); }},
      {"remove key 0", false, [](IAppCrypto& c) { uint8_t n = 0; c.removeKeyPair(n, 3); }},
      {"remove kind 4 fkn", true, [](IAppCrypto& c) { uint8_t n = 1; c.removeKeyPair(n, 4); }},
      {"remove kind 2", false, [](IAppCrypto& c) { uint8_t n = 1; c.removeKeyPair(n, 2); }},
      {"pub kind 1 fkn", true, [](IAppCrypto& c) { uint8_t k = 1, n = 1; c.getPublicKey(k, n); }},
      {"pub key 0 fkn", true, [](IAppCrypto& c) { uint8_t k = 3, n = 0; c.getPublicKey(k, n); }},
      {"pub kind 2", false, [](IAppCrypto& c) { uint8_t k = 2, n = 1; c.getPublicKey(k, n); }},
      {"list kind 5", false, [](IAppCrypto& c) { uint8_t k = 5, n = 1; c.getListCryptObjects(k, n); }},
      {"list key 0", false, [](IAppCrypto& c) { uint8_t k = 3, n = 0; c.getListCryptObjects(k, n); }},
      {"list kind 1 fkn", true, [](IAppCrypto& c) { uint8_t k = 1, n = 1; c.getListCryptObjects(k, n); }},
      {"hash 4", false, [](IAppCrypto& c) { uint8_t a = 4; c.startHash(a); }},
      {"hash 0", false, [](IAppCrypto& c) { uint8_t a = 0; c.startHash(a); }},
      {"continue 256", false, [](IAppCrypto& c) { c.continueHash(Bytes(256)); }},
      {"continue none", false, [](IAppCrypto& c) { c.continueHash(Bytes{}); }},
      {"sign key 0", false, [](IAppCrypto& c) { uint8_t n = 0; c.signUseHashData(n, {}, hex(h32), false); }},
      {"sign hash 31", true, [](IAppCrypto& c) { uint8_t n = 1; c.signUseHashData(n, {}, Bytes(31), false); }},
      {"sign extra 5", false, [](IAppCrypto& c) { uint8_t n = 1; c.signUseHashData(n, Bytes(5), hex(h32), false); }},
      {"sign extra 33", false, [](IAppCrypto& c) { uint8_t n = 1; c.signUseHashData(n, Bytes(33), hex(h32), false); }},
      {"agree peer 63", false, [](IAppCrypto& c) { uint8_t n = 1, k = 1; c.genAgreementKey(Bytes(63), hex(ukm), n, k); }},
      {"agree ukm 7", true, [](IAppCrypto& c) { uint8_t n = 1, k = 1; c.genAgreementKey(hex(k64), Bytes(7), n, k); }},
      {"agree kind 3", true, [](IAppCrypto& c) { uint8_t n = 1, k = 3; c.genAgreementKey(hex(k64), hex(ukm), n, k); }},
      {"agree key 0", false, [](IAppCrypto& c) { uint8_t n = 0, k = 1; c.genAgreementKey(hex(k64), hex(ukm), n, k); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.fkn) {
      On<CAppletFKN> c(Script{});
      EXPECT_EQ(raised([&] { k.call(c.cry()); }), 0x6B00u);
    } else {
      On<CAppletGost2> c(Script{});
      EXPECT_EQ(raised([&] { k.call(c.cry()); }), 0x6B00u);
    }
  }
  // What neither family offers, and FKN's missing hashing.
  On<CAppletFKN> f(Script{});
  uint8_t a = 1;
  // 0xFACE means that the family has no such operation, as opposed to 0x6B00 for a bad argument.
  EXPECT_EQ(raised([&] { f.cry().startHash(a); }), 0xFACEu);
  EXPECT_EQ(raised([&] { f.cry().finishHash(); }), 0xFACEu);
  EXPECT_EQ(raised([&] { f.cry().list(0); }), 0xFACEu);
  EXPECT_EQ(raised([&] { f.cry().encrypt(Bytes{}); }), 0xFACEu);
  On<CAppletGost2> g(Script{});
  EXPECT_EQ(raised([&] { g.cry().select({}); }), 0xFACEu);
  EXPECT_EQ(raised([&] { g.cry().provider(0x1001); }), 0xFACEu);
}

TEST(keys, Gost2Commands) {
  // Fifteen exchanges, in the order of the fifteen calls below.
  On<CAppletGost2> c(Script{{"801C500003020101" "00", "07" "9000"},
                            {"801C500003010100" "00", "0708" "9000"},  // two bytes: malformed
                            {"801C70000201" "07" "00", k64 + "9000"},   // kind 1 taken, 64 bytes demanded
                            {"801C70000203" "07" "00", repeat("A5", 63) + "9000"},
                            {"801C10000201" "07" "00", "010203" "9000"},
                            {"801C10000203" "07" "00", "070200" "9000"},
                            {"801C10000202" "07" "00", "0102030405" "9000"},  // kind 2: length not checked
                            {"803E1001" "28" "07" "06" "AABBCCDDEEFF" + h32 + "00", repeat("5A", 64) + "9000"},
                            {"803E1001" "22" "07" "00" + h32 + "00", repeat("5A", 64) + "9000"},
                            {"803E3002", "9000"},
                            {"803E4000" "03" "616263", "9000"},
                            {"803E500000", repeat("CC", 32) + "9000"},
                            {"803E500000", repeat("CC", 33) + "9000"},
                            {"801C60000204" "07", "9000"},
                            {"801C60000203" "07", "6A82"}});
  uint8_t kind = 2, n = 7, k1 = 1, k3 = 3, k2 = 2;
  // The three data bytes 02 01 01 start with the kind and end with the flag; the second call sends
  // 01 01 00. The answer must be one byte, the number of the new key.
  EXPECT_EQ(c.cry().genKeyPair(kind, true), 7);
  kind = 1;
  EXPECT_EQ(raised([&] { c.cry().genKeyPair(kind, false); }), 0x6281u);
  // Kind and key number travel as data, 01 07. The 64-byte length is demanded of kind 3 as well,
  // so 63 bytes raise 6281.
  EXPECT_EQ(to_hex(c.cry().getPublicKey(k1, n)), k64);
  EXPECT_EQ(raised([&] { c.cry().getPublicKey(k3, n); }), 0x6281u);
  EXPECT_EQ(to_hex(c.cry().getListCryptObjects(k1, n)), "010203");
  // Three bytes are enough for kind 1 but malformed for kind 3.
  EXPECT_EQ(raised([&] { c.cry().getListCryptObjects(k3, n); }), 0x6281u);
  EXPECT_EQ(c.cry().getListCryptObjects(k2, n).size(), 5u);
  // Length 0x28 is 40: key number, length of the extra data, 6 bytes of it and the 32-byte hash.
  // Without extra data its length byte stays as 00, which gives 34, or 0x22. The last argument
  // leaves no mark on the command.
  EXPECT_EQ(c.cry().signUseHashData(n, hex("AABBCCDDEEFF"), hex(h32), false).size(), 64u);
  EXPECT_EQ(c.cry().signUseHashData(n, {}, hex(h32), true).size(), 64u);
  uint8_t alg = 2;
  // The algorithm goes out as the last header byte, 803E3002.
  c.cry().startHash(alg);
  c.cry().continueHash(hex("616263"));
  EXPECT_EQ(to_hex(c.cry().finishHash()), repeat("CC", 32));
  // The command is sent again although no new hash was started. An answer of 33 bytes is refused,
  // as a digest must have 32.
  EXPECT_EQ(raised([&] { c.cry().finishHash(); }), 0x6281u);
  c.cry().removeKeyPair(n, 4);
  // The card's own status reaches the caller unchanged.
  EXPECT_EQ(raised([&] { c.cry().removeKeyPair(n, 3); }), 0x6A82u);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(keys, FknCommandsAndAgreementKinds) {
  // Length 0x4B is 75: three leading bytes, the 64-byte peer key and the 8 bytes of ukm.
  const std::string agree = "805C10044B";
  On<CAppletFKN> c(Script{{"801C5000020201" "00", "05" "9000"},
                          {"801C70000203" "05" "00", k64 + "9000"},
                          {"803E1001" "22" "05" "00" + h32 + "00", repeat("5A", 64) + "9000"},  // extra ignored
                          {"801C10000203" "05" "00", "05020000" "9000"},
                          {agree + "05" "02" "01" + k64 + ukm, repeat("77", 32) + repeat("88", 32) + "9000"},
                          {agree + "05" "01" "01" + k64 + ukm, repeat("77", 32) + "9000"},  // 32 bytes only
                          {"801C10000203" "05" "00", "06020000" "9000"},  // not the asked key
                          {"801C10000203" "05" "00", "9000"},              // nothing listed
                          {"801C10000203" "05" "00", "050200" "9000"}});   // 3 bytes
  uint8_t kind = 2, n = 5, zero = 0, one = 1;
  EXPECT_EQ(c.cry().genKeyPair(kind, true), 5);
  uint8_t k3 = 3;
  EXPECT_EQ(c.cry().getPublicKey(k3, n).size(), 64u);
  EXPECT_EQ(c.cry().signUseHashData(n, hex("AABBCCDDEEFF"), hex(h32), false).size(), 64u);
  // Kind 0 first reads the key's record. Its second byte, 02, is also the kind sent in the
  // agreement command that follows. The card answers 64 bytes and the first 32 are returned.
  EXPECT_EQ(to_hex(c.cry().genAgreementKey(hex(k64), hex(ukm), n, zero)), repeat("77", 32));
  // An explicit kind skips that lookup. Its answer of 32 bytes is half of what is required and is
  // refused.
  EXPECT_EQ(raised([&] { c.cry().genAgreementKey(hex(k64), hex(ukm), n, one); }), 0x6281u);
  // In the last three calls the lookup fails, so no agreement command goes out. A record of key 6
  // when 5 was asked, or no record at all, gives 6B00; a record of 3 bytes instead of 4 gives
  // 6281.
  EXPECT_EQ(raised([&] { c.cry().genAgreementKey(hex(k64), hex(ukm), n, zero); }), 0x6B00u);
  EXPECT_EQ(raised([&] { c.cry().genAgreementKey(hex(k64), hex(ukm), n, zero); }), 0x6B00u);
  EXPECT_EQ(raised([&] { c.cry().genAgreementKey(hex(k64), hex(ukm), n, zero); }), 0x6281u);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(keys, PublicKeysOfCertificates) {
  X509Holder rsa("rsa_sha256.crt"), rsa2047("rsa2047.crt"), gost("enc256.crt"), p256("p256.crt");
  ASSERT_TRUE(rsa.x && rsa2047.x && gost.x && p256.x);
  const Bytes m = extractPublicKeyFromCert(rsa.der());
  // The DER integer has a zero sign byte before these 256 bytes when the top bit is set, and the
  // result must come without it.
  EXPECT_EQ(m.size(), 256u);
  EXPECT_EQ(to_hex(m), to_hex(rsa.modulus()));
  // A 2047-bit modulus has no sign byte: every byte of it stays.
  const Bytes m2 = extractPublicKeyFromCert(rsa2047.der());
  EXPECT_EQ(m2.size(), 256u);
  // The top bit is clear, so DER adds no sign byte. Dropping the first byte regardless would leave
  // 255.
  EXPECT_LT(m2[0], 0x80);
  EXPECT_EQ(to_hex(m2), to_hex(rsa2047.modulus()));
  // A GOST key: the BIT STRING's contents, the OCTET STRING 04 40 and the key.
  const Bytes g = extractPublicKeyFromCert(gost.der());
  // Two header bytes and a key of 0x40 = 64 bytes.
  EXPECT_EQ(g.size(), 66u);
  EXPECT_EQ(g[0], 0x04);
  EXPECT_EQ(g[1], 0x40);
  EXPECT_EQ(to_hex(g), to_hex(gost.keyBits()));
  EXPECT_EQ(to_hex(extractPublicKeyFromCert(p256.der())), to_hex(p256.keyBits()));
  // Malformed: nothing, no SEQUENCE, a cut certificate, a length past the end.
  Bytes cut = rsa.der();
  cut.resize(cut.size() / 2);
  Bytes longer = gost.der();
  // 0x84 announces four length bytes. The two after the real length are then read as part of it,
  // which gives a size far past the end.
  longer[1] = 0x84;
  for (const Bytes& bad : {Bytes{}, hex("0403010203"), cut, longer, hex("3000"), hex("30023000")})
    EXPECT_EQ(raised([&] { extractPublicKeyFromCert(bad); }), 0x6281u) << to_hex(bad);
}

TEST(keys, IsValidDataForRsa) {
  // Data is valid if it has the reference's length and is the smaller number: 00FF is below 0100,
  // while an equal value, a shorter one and an empty reference are refused.
  struct Case { const char* ref; const char* data; bool want; } cases[] = {
      {"", "", false}, {"0100", "00", false}, {"0100", "0100", false}, {"0100", "00FF", true}, {"FF", "FE", true},
      {"80", "81", false},
  };
  for (auto& k : cases) EXPECT_EQ(isValidDataForRSA(hex(k.ref), hex(k.data)), k.want) << k.ref << " " << k.data;
}

TEST(keys, AttributeFileValue) {
  const std::string header = "00112233445566";
  // After seven header bytes, a record is a two-byte tag, 00, a two-byte length and the value. In
  // the first case tag 0001 with AAAA is passed over and tag 0011 yields 010203. A missing or cut
  // record gives an empty result, not an error.
  struct Case { std::string file; std::string want; } cases[] = {
      {header + "0001" "00" "0002" "AAAA" "FFFF" "0011" "00" "0003" "010203", "010203"},
      {header + "0011" "00" "0000", ""},
      {header, ""},
      {header + "0011" "00" "0005" "0102", ""},        // the value runs past the data
      {header + "0001" "00" "0000" "0011", ""},        // a header cut short after a record
      {header + "00", ""},
  };
  for (auto& k : cases) EXPECT_EQ(to_hex(GetValueFromAtributeFile(hex(k.file))), k.want) << k.file;
}

namespace {
// The empty overrides keep the finder off the card, so a test fills keys and certs itself and runs
// the pairing alone.
struct Finder : CCryFinder {
  Finder() : CCryFinder(CAdapter{}) {}
  void getcerts() override {}
  void getkeys() override {}
};
CCryptoInfo key(const std::string& id, uint16_t length, Path path) {
  CCryptoInfo k;
  k.id = hex(id);
  k.keyLength = length;
  k.pinReference = 2;
  k.path = std::move(path);
  k.algorithm = 0x1001;
  k.keySpec = 1;
  return k;
}
// Sets no PIN reference and no key length, so what a container shows for these has to come from a
// key or from unite().
CCryptoInfo cert(const std::string& id, const Bytes& der, Path path) {
  CCryptoInfo c;
  c.id = hex(id);
  c.certificate = der;
  c.path = std::move(path);
  c.algorithm = 0x1001;
  c.keySpec = 3;
  return c;
}
}  // namespace

TEST(keys, UnitePairsByIdsButNeverEmptyOnes) {
  X509Holder rsa("rsa_sha256.crt"), gost("enc256.crt");
  ASSERT_TRUE(rsa.x && gost.x);
  Finder f;
  // Identifier 01 belongs to one key and two certificates. The empty one occurs on both sides, and
  // equal empty identifiers must not count as a match.
  f.keys = {key("01", 256, {1}), key("", 0, {2}), key("03", 128, {3})};
  f.certs = {cert("01", rsa.der(), {11}), cert("", gost.der(), {12}), cert("01", gost.der(), {13})};
  f.unite();
  const auto list = f.containers();
  ASSERT_EQ(list.size(), 5u);
  // Two pairs for key 01, then the lone keys (id-less and 03), then the id-less certificate.
  EXPECT_EQ(list[0].path, Path{1});
  // The key entry had no public key, so these bytes were taken from the certificate. The private
  // key's size follows the entry's keyLength of 256, and the path is the key's, not the
  // certificate's.
  EXPECT_EQ(list[0].publicKey.size(), 256u);
  EXPECT_EQ(list[0].privateKey.size(), 256u);
  EXPECT_EQ(list[1].path, Path{1});
  EXPECT_EQ(list[1].certificate, gost.der());
  EXPECT_EQ(list[2].path, Path{2});
  EXPECT_TRUE(list[2].certificate.empty());
  // A keyLength of 0 leaves the private key empty.
  EXPECT_TRUE(list[2].privateKey.empty());
  EXPECT_EQ(list[3].path, Path{3});
  EXPECT_EQ(list[4].path, Path{12});
  EXPECT_EQ(list[4].pinReference, 0);
  // With no key to supply it, the length is that of the certificate's public key, the 66 bytes of
  // the GOST encoding.
  EXPECT_EQ(list[4].keyLength, 66);
  EXPECT_TRUE(list[4].privateKey.empty());
  Finder bad;
  // A certificate that can't be parsed makes unite() raise; it is not skipped.
  bad.certs = {cert("01", hex("0403010203"), {})};
  EXPECT_EQ(raised([&] { bad.unite(); }), 0x6281u);
}
