// The module: the eleven registrations and their tables, the parameters, the password kinds, the
// status mapping and the text protocol of the unique name and the token name.
#include <gtest/gtest.h>

#include <cstring>

#include "azu/support/protect.h"
#include "harness.h"
#include "libapdu/etoken/context.h"

namespace {

using etokentest::Bound;

// Checks the module's answers at its call boundary: the status it returns and what it writes back
// into the caller's record. Apart from the status mapping, which is a plain function call, each
// test builds a Bound, which writes the shipped configuration and connects a simulated token, then
// sends records through it. Tests that depend on an applet select number 0 first; the table and
// the default passwords are checked without a selection. The records carry both input and output,
// so tests seed them with values that the right answer has to change.
const char* const kNames[] = {"etoken_pro16", "etoken_pro32", "etoken_pro_m420", "etoken_pro_m420b",
                              "etoken_java_10b", "etoken_java_10", "vuraro_ziriziduz", "jacarta",
                              "jacarta_lt", "jacarta_emv", "jacarta_nfc"};

TEST(Module, EveryRegistrationIsFoundByNameWithFortyTwoCodes) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    Bound b(name, "empty");
    ASSERT_NE(b.ctx, nullptr);
    EXPECT_EQ(b.ctx->table->count, 42u);
    EXPECT_EQ(b.call(READER_FUN_LOGIN, nullptr), SUPSYS_ERR_NOT_SUPPORTED);
    EXPECT_EQ(std::string(name).find("fkc"), std::string::npos);
  }
}

TEST(Module, StatusMapping) {
  // Card status words are judged by their low 16 bits, so 0x12346A82 gives 2 just as 0x6A82 does.
  // Codes such as 0x252D1420 and 0x8010002F must come through whole, so they have to be recognised
  // before the upper half is dropped. Words without a meaning of their own, such as 0xFACE, end as
  // 0x8009001D.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x6200, 0x8009001D}, {0x6286, 0x8009001D}, {0x6B00, 0x8009001D}, {0x6F00, 0x8009001D},
      {0x6281, 1392},       {0x6282, 1392},       {0x6283, 1392},       {0x6900, 0x252D1220},
      {0x6300, 0x8010006B}, {0x6400, 0x80090023}, {0x6A84, 0x80090023}, {0x6983, 0x8010006C},
      {0x6A82, 2},          {0x12346A82, 2},      {0x6A89, 0x8009000F}, {0xFFFF, 0x80100065},
      {0x252D1420, 0x252D1420}, {0x252D1305, 0x252D1305}, {0x12340001, 0x8009001D}, {0xFACE, 0x8009001D},
      // A removed or unreachable card reaches the core as the reader said it.
      {0x8010002F, 0x8010002F}, {0x80100069, 0x80100069}, {0x80100016, 0x80100016}};
  for (const auto& [in, out] : cases) EXPECT_EQ(etoken::ETOKERR_TO_SUPERR(in), out) << std::hex << in;
}

uint32_t get_param(Bound& b, TReaderInfoGetParam& rec) { return b.call(READER_FUN_GET_PARAM, &rec); }

TEST(Module, Parameters) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_FKC_FLAGS;
  // The value is read as well as written: starting from sixteen set bits makes the cleared ones
  // visible, while bits 7, 8 and 11 to 15 come back set.
  rec.u.value = 0xFFFF;
  EXPECT_EQ(get_param(b, rec), 0u);
  EXPECT_EQ(rec.u.value, 0xF982u);  // bit 1 set; 0, 2-6, 9, 10 clear without SESPAKE and agreement
  rec = {};
  rec.type = RDR_PARAM_PASSWORD_FLAGS;
  EXPECT_EQ(get_param(b, rec), 0u);
  EXPECT_EQ(rec.u.value, 0x22u);
  rec = {};
  rec.type = RDR_PARAM_UNIVERSAL_FLAGS;
  // 0x0A has bits 1 and 3 set and the answer 0x05 has bits 0 and 2, so this fails if the input is
  // left alone or merely added to.
  rec.u.value = 0x0A;
  EXPECT_EQ(get_param(b, rec), 0u);
  EXPECT_EQ(rec.u.value, 0x05u);
  rec = {};
  rec.type = RDR_PARAM_AUTH_STATE;
  // Here the value carries the role in. The same record is sent again after the login, so the
  // refused call must leave its type and role usable.
  rec.u.value = 0x20;
  EXPECT_EQ(get_param(b, rec), 0x252D1220u);
  ASSERT_EQ(b.login("19283746"), 0u);
  EXPECT_EQ(get_param(b, rec), 0u);
  rec = {};
  rec.type = RDR_PARAM_SM;
  rec.u.sm.fifth = 7;
  EXPECT_EQ(get_param(b, rec), 0u);
  EXPECT_EQ(rec.u.sm.fifth, 0u);
  EXPECT_EQ(rec.u.sm.mode, 0u);
  rec = {};
  rec.type = 8;
  EXPECT_EQ(get_param(b, rec), 0x80090029u);
}

TEST(Module, FactoryDefaultPasswords) {
  Bound b("jacarta", "jacarta,media");
  char buf[16];
  struct Case {
    uint32_t role;
    uint64_t capacity;
    uint32_t status;
    const char* value;
  } cases[] = {{0x20, 11, 0, "7402958136"}, {0x10, 11, 0, "3860419275"}, {0x20, 10, 234, nullptr},
               {0x30, 11, 87, nullptr}};
  // The capacity counts the terminator: ten digits need 11, and 10 is refused with 234. Refilling
  // the buffer with 'x' keeps a zero left by an earlier case from hiding a missing terminator.
  for (const Case& c : cases) {
    TReaderInfoGetParam rec{};
    rec.type = RDR_PARAM_DEFAULT_PASSWORD;
    memset(buf, 'x', sizeof(buf));
    rec.u.password = {buf, c.capacity, c.role};
    EXPECT_EQ(get_param(b, rec), c.status) << std::hex << c.role;
    if (c.value != nullptr) EXPECT_STREQ(buf, c.value);
  }
  // A stored value is a protected one; it replaces the factory value.
  char sealed[256];
  size_t len = sizeof(sealed);
  ASSERT_EQ(support_protect_data("1111122222", 10, sealed, &len), 0u);
  // The value sits under the shared etoken key, not under the bound model. The same binding
  // returned the factory value a moment ago, so the setting is read at each request and not kept
  // from the connection.
  ASSERT_EQ(support_registry_put_string("\\config\\KeyCarriers\\etoken\\FactoryUserPin", sealed), 0u);
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_DEFAULT_PASSWORD;
  rec.u.password = {buf, sizeof(buf), 0x20};
  EXPECT_EQ(get_param(b, rec), 0u);
  EXPECT_STREQ(buf, "1111122222");
}

TEST(Module, PasswordKindsAndAlgorithms) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  uint32_t kind = 0;
  EXPECT_EQ(rdr_password_type(b.ctx, 0x20, &kind), 0u);
  EXPECT_EQ(kind, 34u);
  // Applet 0 of this token has no administrator password kind, whereas the FKN crypto applet
  // answers 19 for the same role.
  EXPECT_EQ(rdr_password_type(b.ctx, 0x10, &kind), 87u);
  EXPECT_EQ(rdr_password_type(b.ctx, 0x30, &kind), 87u);
  uint32_t ids[2] = {0, 0};
  // The count goes in as the room offered and comes back as the number of entries: room for one is
  // refused, room for two is accepted, and one is reported.
  TReaderInfoAlgids rec{1, 0, 0, ids};
  EXPECT_EQ(b.call(READER_FUN_ALGID_INFO, &rec), 234u);
  rec.count = 2;
  EXPECT_EQ(b.call(READER_FUN_ALGID_INFO, &rec), 0u);
  EXPECT_EQ(rec.count, 1u);
  EXPECT_EQ(ids[0], 2u);
  // Keys are made on the token: an import is refused, not pretended.
  TReaderInfoKeySet set{};
  EXPECT_EQ(b.call(READER_FUN_KEY_SET, &set), 0x80090029u);
  EXPECT_EQ(b.call(READER_FUN_SELF_CHANGE, &set), 0x80090029u);
}

TEST(Module, TextProtocolOfUniqueNameAndTokenName) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  const std::string name = "JACARTA_5152535455565758";
  for (uint32_t code : {READER_FUN_UNIQUE, READER_FUN_USER_DEFINED_NAME}) {
    const std::string want = code == READER_FUN_UNIQUE ? name : "JaCarta";
    SCOPED_TRACE(want);
    // Without a buffer the call only reports the length, terminator excluded: 24 for the unique
    // name. Offering 23 then gives 234 and the needed length again.
    TSupSysInfoText q{0, nullptr};
    ASSERT_EQ(b.call(code, &q), 0u);
    EXPECT_EQ(q.length, want.size());
    char buf[64];
    TSupSysInfoText shortRec{want.size() - 1, buf};
    EXPECT_EQ(b.call(code, &shortRec), 234u);
    EXPECT_EQ(shortRec.length, want.size());
    // The offered length leaves one byte of the buffer for the terminator, which the string
    // comparison below relies on.
    TSupSysInfoText full{sizeof(buf) - 1, buf};
    ASSERT_EQ(b.call(code, &full), 0u);
    EXPECT_EQ(std::string(buf), want);
  }
}

TEST(Module, FileArgumentsAreCheckedBeforeTheToken) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  // Counted after the selection, which talks to the token itself; an equal count at the end shows
  // that none of these calls sent a command, not even the empty read that succeeds.
  const size_t before = b.host->transcript().count();
  char buf[4];
  TReaderInfoRead empty{0, 0, buf};
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &empty), 0u);
  TReaderInfoRead tooLong{0, 0xFFFF, buf};
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &tooLong), 87u);
  // The file layers take 16-bit offsets: a transfer past them is refused, never cut short.
  TReaderInfoRead pastOffsets{0xFFF0, 0x20, buf};
  // 0xFFF0 + 0x20 is 0x10010, past the last 16-bit offset although the start still fits.
  EXPECT_EQ(b.call(READER_FUN_FILE_READ, &pastOffsets), 87u);
  TReaderInfoWrite pastWrite{0x10000, 1, buf};
  EXPECT_EQ(b.call(READER_FUN_FILE_WRITE, &pastWrite), 87u);
  TReaderInfoOpen small{4, RDR_OPEN_READ, 0, nullptr, 1};
  EXPECT_EQ(b.call(READER_FUN_FILE_OPEN, &small), 87u);
  TReaderInfoUnlink eleven{0, nullptr, 11};
  EXPECT_EQ(b.call(READER_FUN_FILE_UNLINK, &eleven), 87u);
  EXPECT_EQ(b.host->transcript().count(), before);
}

}  // namespace
