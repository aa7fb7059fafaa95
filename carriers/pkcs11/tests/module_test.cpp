// The module through the real framework: complete sorted tables, an absent code, names, unique
// names and free space.
#include "rig.h"

extern "C" const TSupSysFunctionTable_* cryptoki_reader_get_table(void);
extern "C" const TSupSysFunctionTable_* cryptoki_reader_get_group_table(void);

using namespace p11test;

namespace {

TEST(Module, TablesAreCompleteAndSorted) {
  const struct {
    const TSupSysFunctionTable_* t;
    uint64_t count;
  } rows[] = {{cryptoki_reader_get_table(), 55}, {cryptoki_reader_get_group_table(), 11}};
  for (const auto& r : rows) {
    ASSERT_NE(r.t, nullptr);
    EXPECT_EQ(r.t->count, r.count);
    for (uint64_t i = 0; i < r.t->count; ++i) {
      EXPECT_NE(r.t->entries[i].handler, nullptr);
      EXPECT_EQ(r.t->entries[i].code >> 32, 0u);
      if (i > 0) {
        EXPECT_LT(r.t->entries[i - 1].code, r.t->entries[i].code);
      }
    }
  }
}

TEST(Module, AbsentCodeAnswersNotSupported) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(supsys_call(c, 0x7FFE, nullptr), 50u);
}

// Names and unique names (the model and serial), and free space: the token's figure, or 50 when
// the token has CK_UNAVAILABLE_INFORMATION (fault 11).
TEST(Module, UniqueNameAndFreeSpace) {
  Rig rig(std::string(kGostSlot) + "free_memory = 4096\n");
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  char buf[256] = {};
  size_t len = sizeof buf;
  ASSERT_EQ(rdr_unique_get(c, &len, buf), 0u);
  EXPECT_EQ(std::string(buf), "pkcs11_vt1_0a1b2c3d");
  uint64_t size = 0;
  EXPECT_EQ(rdr_get_free_space(c, &size), 0u);
  EXPECT_EQ(size, 4096u);
}

TEST(Module, FreeSpaceUnavailable) {
  Rig rig(std::string(kGostSlot) + "free_memory = unavailable\n");
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(rdr_get_free_space(c, &size), 50u);
}

// Folders are the key pairs' names; a PIN-less listing shows the public keys.
TEST(Module, FoldersAreTheKeyNames) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  unsigned char point[128];
  for (const char* n : {"one", "two"}) {
    ASSERT_EQ(make_key(c, n, 0x2E49, "1.2.643.7.1.2.1.1.1", point), 0u);
    ASSERT_EQ(rdr_folder_close(c), 0u);
  }
  std::vector<std::string> names = folder_names(c);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

}  // namespace

namespace {

// A GOST key pair made by another program (a session of the test's own) with the label's bytes.
void foreign_key(Rig& rig, const std::string& label, const Bytes& id) {
  CK_FUNCTION_LIST* f = rig.functions();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  f->C_Login(s, CKU_USER, (CK_UTF8CHAR*)"12345678", 8);
  unsigned char params[] = {0x06, 0x09, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
  unsigned char digest[] = {0x06, 0x08, 0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                        {CKA_LABEL, (void*)label.data(), label.size()},
                        {CKA_ID, (void*)id.data(), id.size()},
                        {CKA_GOSTR3410_PARAMS, params, sizeof params},
                        {CKA_GOSTR3411_PARAMS, digest, sizeof digest}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &yes, 1},
                         {CKA_LABEL, (void*)label.data(), label.size()},
                         {CKA_ID, (void*)id.data(), id.size()}};
  CK_MECHANISM m = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a = 0, b = 0;
  EXPECT_EQ(f->C_GenerateKeyPair(s, &m, pub, 5, priv, 4, &a, &b), CKR_OK) << label;
  f->C_CloseSession(s);
}

}  // namespace

// Names the core could not use are passed over and the listing goes on: a label that is not
// UTF-8, one with a backslash or a control character, one too long for the token's answer. A
// label listed before names the later key by its identifier form, which opens that key.
TEST(Module, UnusableNamesArePassedOverAndALabelUsedTwiceNamesTheLaterKeyById) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  foreign_key(rig, "first", {0x01});
  foreign_key(rig, std::string("\xff\xfe", 2), {0x02});
  foreign_key(rig, "back\\slash", {0x03});
  foreign_key(rig, "tab\there", {0x04});
  foreign_key(rig, std::string(600, 'L'), {0x05});
  foreign_key(rig, "twice", {0x06});
  foreign_key(rig, "twice", {0x07, 0xAB});
  foreign_key(rig, "last", {0x08});
  EXPECT_EQ(folder_names(c), (std::vector<std::string>{"first", "twice", "ID_07ab", "last"}));
  unsigned char a[128], b[128];
  ASSERT_EQ(rdr_folder_open(c, 0, "twice"), 0u);
  ASSERT_EQ(rdr_crypt_get_public_key(c, 1, a), 0u);
  ASSERT_EQ(rdr_folder_close(c), 0u);
  ASSERT_EQ(rdr_folder_open(c, 0, "ID_07ab"), 0u);
  ASSERT_EQ(rdr_crypt_get_public_key(c, 1, b), 0u);
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

namespace {

std::string oids_of(TSupSysContext_* c, uint32_t* status) {
  TReaderInfoBuffer rec{};
  *status = rdr_get_oids(c, &rec);
  if (*status != 0) return {};
  std::string buf(rec.length + 1, '\0');
  rec.buf = reinterpret_cast<uint8_t*>(buf.data());
  *status = rdr_get_oids(c, &rec);
  buf.resize(rec.length);
  // Each text with its terminator: the terminators become spaces, the last one goes.
  for (char& ch : buf)
    if (ch == '\0') ch = ' ';
  if (!buf.empty()) buf.pop_back();
  return buf;
}

}  // namespace

// The functional-carrier flags and the key-generation parameter sets by the token's mechanisms:
// GOST tokens; the PIN-pad word in the reader's name with and without a hash on the token; a token
// that signs with ECDSA alone (selected and offering P-256); one with RSA alone and RSA not allowed.
TEST(Module, CarrierFlagsAndParameterSetsByMechanism) {
  Rig rig(slot_conf(1, "VelmoTest GOST") + slot_conf(2, "VelmoTest SafeTouch") +
          slot_conf(3, "VelmoTest safetouch bare", "mechanisms = gost-gen,gost-sign\n") +
          slot_conf(4, "VelmoTest ECDSA", "mechanisms = ecdsa,ec-gen\n") +
          slot_conf(5, "VelmoTest RSA", "mechanisms = rsa-x509,rsa-gen\n"));
  ASSERT_EQ(rig.start(), 0u);
  const std::string gost256 =
      "1.2.643.2.2.36.0 1.2.643.2.2.36.1 1.2.643.2.2.35.1 1.2.643.2.2.35.2 1.2.643.2.2.35.3 1.2.643.7.1.2.1.1.1 "
      "1.2.643.7.1.2.1.1.2 1.2.643.7.1.2.1.1.3 1.2.643.7.1.2.1.1.4 ";
  const struct {
    const char* reader;
    uint32_t status;
    bool pinpad;
    std::string oids;
  } cases[] = {
      {"VelmoTest GOST", 0, false, gost256 + "1.2.643.7.1.2.1.2.1 1.2.643.7.1.2.1.2.2 1.2.643.7.1.2.1.2.3"},
      {"VelmoTest SafeTouch", 0, true, gost256 + "1.2.643.7.1.2.1.2.1 1.2.643.7.1.2.1.2.2 1.2.643.7.1.2.1.2.3"},
      {"VelmoTest safetouch bare", 0, false, gost256.substr(0, gost256.size() - 1)},
      {"VelmoTest ECDSA", 0, false, "1.2.840.10045.3.1.7"},
      {"VelmoTest RSA", 0x80100022u, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reader);
    TSupSysContext_* c = rig.open(k.reader);
    ASSERT_NE(c, nullptr);
    uint32_t flags = 0;
    EXPECT_EQ(rdr_get_fkc_flags(c, &flags), k.status);
    uint32_t st = 0;
    const std::string oids = oids_of(c, &st);
    if (k.status != 0) {
      EXPECT_NE(st, 0u);
      continue;
    }
    EXPECT_EQ(flags & 0x100u, 0x100u);
    EXPECT_EQ(flags & 0x02u, 0x02u) << "key generation";
    EXPECT_EQ((flags & 0x10u) != 0, k.pinpad);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(oids, k.oids);
  }
}
