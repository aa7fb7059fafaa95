// The PKCS applet: key pairs of PKCS #11 objects listed and opened as read-only containers, their
// certificate file, their key's parameters and signatures, and what the applet refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "rig.h"
#include "test_support.h"

using vcard::Bytes;

namespace {

std::string seeded_card() {
  return "ecp,user-pin=12345678,pkcs-key=" + azu::test::pki_file("user256.key") +
         ",pkcs-cert=" + azu::test::pki_file("user256.crt");
}

// A copy of a node of the card's tree under another identifier, in the same folder.
void copy_object(vcard::rutoken::RutokenCard& card, const std::vector<uint16_t>& folder, uint16_t from, uint16_t to) {
  vcard::rutoken::Node* dir = card.find(folder);
  ASSERT_NE(dir, nullptr);
  vcard::rutoken::Node* src = dir->child(from);
  ASSERT_NE(src, nullptr);
  auto n = std::make_unique<vcard::rutoken::Node>(vcard::rutoken::Node{});
  n->id = to;
  n->descriptor = src->descriptor;
  n->attributes = src->attributes;
  n->data = src->data;
  n->size = src->size;
  n->parent = dir;
  dir->children.push_back(std::move(n));
}

class PkcsApplet : public ::testing::Test {
 protected:
  void SetUp() override { support_registry_put_long("\\config\\parameters\\EnableNativeTokenPkcsMode", 1); }
  azu::test::TempHome home_;
};

struct Enum {
  TReaderInfoFolderEnum e{};
  char buf[64] = {};
  uint32_t next(rttest::Rig& rig) {
    e.name = buf;
    e.length = sizeof(buf) - 1;
    return rig.call(READER_FUN_FOLDER_ENUM_NEXT, &e);
  }
};

}  // namespace

TEST_F(PkcsApplet, KeyPairObjectsAreListedAndOpenedByTheirNames) {
  rttest::Rig rig(seeded_card());
  copy_object(rig.card(), {0x1000, 0x1001}, 0x0201, 0x0205);
  copy_object(rig.card(), {0x1000, 0x1001}, 0x0201, 0x0300);  // not a key-pair identifier
  ASSERT_EQ(rig.select(2), 0u);
  Enum en;
  ASSERT_EQ(rig.call(READER_FUN_FOLDER_ENUM_OPEN, &en.e), 0u);
  EXPECT_EQ(en.e.length, 13u);
  std::vector<std::string> names;
  while (en.next(rig) == 0) names.push_back(en.buf);
  EXPECT_EQ(names, (std::vector<std::string>{"pkcs_key_0201", "pkcs_key_0205"}));
  // While the list is held, a name must be in it.
  EXPECT_EQ(rig.folder_open("pkcs_key_0206", false), 2u);
  EXPECT_EQ(rig.folder_open("pkcs_key_0205", false), 0u);
  ASSERT_EQ(rig.call(READER_FUN_FOLDER_ENUM_CLOSE, &en.e), 0u);
  // Without a list the object is looked for on the token.
  struct Case {
    const char* name;
    bool create;
    uint32_t status;
  } cases[] = {
      {"pkcs_key_0205", false, 0},          {"xxxxxxxxx0201", false, 0},  {"pkcs_key_0206", false, 2},
      {"pkcs_key_201", false, 2},           {"pkcs_key_0000", false, 87}, {"pkcs_key_02g1", false, 87},
      {"pkcs_key_0207", true, 0x80090023u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rig.folder_open(k.name, k.create), k.status);
  }
}

TEST_F(PkcsApplet, TheKeyPairGivesItsCertificateAndSigns) {
  rttest::Rig rig(seeded_card());
  const vcard::rutoken::GostKey key = vcard::rutoken::read_private_pem(azu::test::pki_file("user256.key"));
  const Bytes cert = vcard::rutoken::read_certificate_der(azu::test::pki_file("user256.crt"));
  ASSERT_EQ(rig.select(2), 0u);
  ASSERT_EQ(rig.login("12345678"), 0u);
  for (int round = 0; round < 2; ++round) {  // closing and reopening loads the pair again
    SCOPED_TRACE(round);
    ASSERT_EQ(rig.folder_open("pkcs_key_0201", false), 0u);
    // Its key allows agreement: it is the exchange key, with its point and parameters.
    uint8_t point[128] = {};
    char oid[48] = {};
    TReaderInfoPubkeyParams p{1, RDR_PUBKEY_POINT | 4u | 2u | RDR_PUBKEY_OID | RDR_PUBKEY_DH, point, 0, 0, oid, 0, 0};
    ASSERT_EQ(rig.call(READER_FUN_PUBKEY_PARAMS, &p), 0u);
    EXPECT_EQ(Bytes(point, point + 32), Bytes(key.pub.begin(), key.pub.begin() + 32));
    EXPECT_EQ(Bytes(point + 64, point + 96), Bytes(key.pub.begin() + 32, key.pub.end()));
    EXPECT_EQ(p.algid, 0xAA46u);
    EXPECT_EQ(p.paramset, 2u);
    EXPECT_EQ(p.able_dh, 1u);
    TReaderInfoPubkeyParams none{2, 4u, nullptr, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(rig.call(READER_FUN_PUBKEY_PARAMS, &none), 0x8009000Du);
    // Only the exchange key's certificate file is offered, and it holds the pair's certificate.
    EXPECT_EQ(rig.file_open(0, false, "certificate_sig.key"), 2u);
    EXPECT_EQ(rig.file_open(0, true, "certificate_kx.key"), 50u);
    ASSERT_EQ(rig.file_open(0, false, "certificate_kx.key"), 0u);
    TReaderInfoValue64 len{};
    ASSERT_EQ(rig.call(READER_FUN_FILE_LENGTH, &len), 0u);
    EXPECT_EQ(len.value, cert.size());
    std::string read;
    ASSERT_EQ(rig.read(read, cert.size()), 0u);
    EXPECT_EQ(Bytes(read.begin(), read.end()), cert);
    std::string past(8, 0);
    TReaderInfoRead beyond{static_cast<int64_t>(cert.size()) - 4, 8, &past[0]};
    EXPECT_EQ(rig.call(READER_FUN_FILE_READ, &beyond), 0x80090020u);
    EXPECT_EQ(rig.write("x"), 50u);
    EXPECT_EQ(rig.call(READER_FUN_FILE_CLOSE, nullptr), 0u);
    // The key signs on the token; the key slot is chosen by the key's kind (signature or exchange).
    Bytes hash(32, 0x3C);
    hash[0] = 0x01;
    uint8_t r[64] = {}, s[64] = {};
    TReaderFkcSignInfo info{0, hash.data(), hash.size(), r, 0, s, 0, nullptr, 1};
    ASSERT_EQ(rig.call(READER_FUN_SIGNATURE, &info), 0u);
    Bytes rs(r, r + info.sig1_len);
    rs.insert(rs.end(), s, s + info.sig2_len);
    EXPECT_TRUE(vcard::rutoken::verify(key.letter, key.pub, hash, rs));
    // Nothing is changed through the applet.
    EXPECT_EQ(rig.call(READER_FUN_FOLDER_CLEAR, nullptr), 0x80090029u);
    TReaderFkcKeyGen g{};
    EXPECT_EQ(rig.call(READER_FUN_NEW_KEY, &g), 50u);
    EXPECT_EQ(rig.call(READER_FUN_FOLDER_CLOSE, nullptr), 0u);
  }
}

TEST_F(PkcsApplet, Marking2001KeysRefusesA512BitKey) {
  rttest::Rig rig(seeded_card());
  ASSERT_EQ(rig.select(2), 0u);
  EXPECT_EQ(rig.call(READER_FUN_SET_GOST_2001, nullptr), 2u);  // no container open
  ASSERT_EQ(rig.folder_open("pkcs_key_0201", false), 0u);
  EXPECT_EQ(rig.call(READER_FUN_SET_GOST_2001, nullptr), 0u);
  TReaderInfoPubkeyParams p{1, 4u, nullptr, 0, 0, nullptr, 0, 0};
  ASSERT_EQ(rig.call(READER_FUN_PUBKEY_PARAMS, &p), 0u);
  EXPECT_EQ(p.algid, 0xAA24u);
  rig.context()->slots[0].curve = 9;  // as a 512-bit pair would load
  EXPECT_EQ(rig.call(READER_FUN_SET_GOST_2001, nullptr), 0x80090016u);
}

TEST_F(PkcsApplet, CraftedObjectsAreRefusedWithinBounds) {
  struct Case {
    const char* name;
    Bytes object;
    uint32_t status;
  } cases[] = {
      {"shorter than ten bytes", Bytes(9, 0), 87},
      {"no identifier record", {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}, 87},
      {"a record past the end", {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0x00, 0x02, 0x00, 0xFF, 0x00, 0x01}, 87},
      {"an unknown key object", {0, 0, 0, 0, 0, 0, 0, 0, 0x33, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01}, 87},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rttest::Rig rig(seeded_card());
    vcard::rutoken::Node* obj = rig.card().find({0x1000, 0x1001, 0x0201});
    ASSERT_NE(obj, nullptr);
    obj->data = k.object;
    obj->size = static_cast<uint16_t>(k.object.size());
    ASSERT_EQ(rig.select(2), 0u);
    ASSERT_EQ(rig.folder_open("pkcs_key_0201", false), 0u);
    TReaderInfoPubkeyParams p{1, 4u, nullptr, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(rig.call(READER_FUN_PUBKEY_PARAMS, &p), k.status);
  }
}
