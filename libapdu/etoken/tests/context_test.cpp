// The carrier context over the token personalities in process: the applet probe and the two
// roles, login with right, wrong and blocked PINs, and logout.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "libapdu/etoken/context.h"

namespace {

using etokentest::Bound;
using vcard::Bytes;

TEST(Context, ProbeAndRoles) {
  struct Case {
    const char* model;
    const char* profile;
    bool crypt;
    uint32_t applet;
    uint32_t status;
    const char* unique;  // the name the selected applet gives
  } cases[] = {
      // DataStore before GOST-2; GOST-2 only as crypto applet when the setting allows it.
      {"jacarta", "jacarta,media", false, 0, 0, "JACARTA_5152535455565758"},
      {"jacarta", "jacarta,media", false, 1, 2, nullptr},
      {"jacarta", "jacarta,media", true, 1, 0, "JACARTA_Crypt_6162636465666768"},
      {"jacarta", "jacarta,media", true, 0, 0, "JACARTA_5152535455565758"},
      // FKN and GOST-2: GOST-2 stores, FKN is the crypto applet.
      {"jacarta_nfc", "jacarta-nfc,media", true, 0, 0, "JACARTA_NFC_F0F1F2F3F4F5F6F7"},
      {"jacarta_nfc", "jacarta-nfc,media", false, 1, 0, "JACARTA_NFC_fkc_B1B2B3B4B5B6B7B8"},
      {"jacarta_emv", "jacarta-emv,media", false, 0, 0, "JACARTA_EMV_E0E1E2E3E4E5E6E7"},
      // A lone Java applet of card manager version 9 is refused; a token without applets too.
      {"etoken_java_10", "java-refused,media", false, 0, 2, nullptr},
      {"jacarta", "empty", false, 0, 2, nullptr},
      {"jacarta", "jacarta,media", false, 2, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " applet " + std::to_string(c.applet) + (c.crypt ? " crypt" : ""));
    Bound b(c.model, c.profile, c.crypt);
    EXPECT_EQ(b.select(c.applet), c.status);
    if (c.unique != nullptr) {
      EXPECT_EQ(b.unique(), c.unique);
    }
  }
}

TEST(Context, LoginRightWrongAndBlocked) {
  for (const char* profile : {"jacarta,media", "jacarta-emv,media", "jacarta-nfc,media"}) {
    SCOPED_TRACE(profile);
    const std::string p = profile;
    Bound b(p == "jacarta,media" ? "jacarta" : p == "jacarta-emv,media" ? "jacarta_emv" : "jacarta_nfc", profile);
    ASSERT_EQ(b.select(0), 0u);
    uint64_t min = 0, max = 0;
    uint32_t kind = 0;
    ASSERT_EQ(rdr_get_password_info(b.ctx, 0x20, &min, &max, &kind, nullptr), 0u);
    EXPECT_EQ(kind, 3u) << "the tries left";
    uint32_t tries = 99;
    EXPECT_EQ(b.login("19283746", &tries), 0u);
    EXPECT_EQ(tries, 3u);
    EXPECT_EQ(rdr_logout(b.ctx), 0u);
    EXPECT_EQ(b.login("11112222", &tries), 0x8010006Bu);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(b.login("11112222", &tries), 0x8010006Bu);
    EXPECT_EQ(b.login("11112222", &tries), 0x8010006Cu);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(b.login("19283746", &tries), 0x8010006Cu);
    EXPECT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0x252D1220u) << "nothing is created without a login";
  }
}

TEST(Context, LogoutEndsTheLoginOnTheCard) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  ASSERT_EQ(b.login("19283746"), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0u);
  ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, Bytes(80, 0x11)), 0u);
  EXPECT_EQ(rdr_logout(b.ctx), 0u);
  Bytes out;
  EXPECT_EQ(b.read_file(RDR_FILE_PRIMARY, out, 80), 0x252D1220u);
  TReaderInfoChangePin change{0x20, 8, "24682468", 0x20, 0, nullptr};
  EXPECT_EQ(b.call(READER_FUN_CHANGE_PIN, &change), 0x252D1220u) << "no PIN is kept after a logout";
}

TEST(Context, PinChangeKeepsTheNewPin) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  ASSERT_EQ(b.login("19283746"), 0u);
  TReaderInfoChangePin change{0x20, 8, "24682468", 0x20, 0, nullptr};
  ASSERT_EQ(b.call(READER_FUN_CHANGE_PIN, &change), 0u);
  EXPECT_EQ(rdr_logout(b.ctx), 0u);
  EXPECT_EQ(b.login("19283746"), 0x8010006Bu);
  EXPECT_EQ(b.login("24682468"), 0u);
}

TEST(Context, CopyKeepsModeCandidatesAndLoginState) {
  Bound b("jacarta", "jacarta,media", true);
  ASSERT_EQ(b.select(1), 0u);
  TSupSysInfoContextDup dup{};
  ASSERT_EQ(supsys_call(b.ctx, SUPSYS_FUN_CONTEXT_DUP, &dup), 0u);
  auto* copy = static_cast<etoken::TETokenContext*>(dup.new_module_ctx);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->candidates().size(), 36u);
  EXPECT_EQ(copy->selected(), 0x2206);
  EXPECT_TRUE(copy->isNzkMode()) << "a copy of a crypto context stays one";
  EXPECT_FALSE(copy->pinSaved());
  delete copy;
}

TEST(Context, RebindingStartsAfresh) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  ASSERT_EQ(b.login("19283746"), 0u);
  ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0u);
  ASSERT_EQ(b.connect(), 0u);
  ASSERT_EQ(b.select(0), 0u);
  EXPECT_EQ(b.folders(), std::vector<std::string>{"cc00"}) << "each container once after a reconnect";
}

}  // namespace

namespace {

// The FKN applet as crypto applet: its password kinds and flags, the default-password state, and
// the counters, which are only reported: spent counters never reset the token.
TEST(Context, FknCountersAreReportedAndNothingIsReset) {
  Bound b("jacarta_nfc", "jacarta-nfc,media,sespake-spent");
  ASSERT_EQ(b.select(1), 0u);
  uint32_t kind = 0x10;
  EXPECT_EQ(rdr_password_type(b.ctx, 0x10, &kind), 0u);
  EXPECT_EQ(kind, 19u);
  TReaderInfoGetParam flags{};
  flags.type = RDR_PARAM_PASSWORD_FLAGS;
  ASSERT_EQ(b.call(READER_FUN_GET_PARAM, &flags), 0u);
  EXPECT_EQ(flags.u.value, 0xA3u + 0x20000u) << "record 0E = 00 01: the administrator's default password";
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "cc10"), 0x252D1410u);
  for (uint32_t role : {0x20u, 0x10u}) {
    TReaderInfoGetParam rec{};
    rec.type = RDR_PARAM_SESPAKE_COUNTERS;
    rec.u.counters.role = role;
    ASSERT_EQ(b.call(READER_FUN_GET_PARAM, &rec), 0u);
    const auto* c = reinterpret_cast<const uint8_t*>(rec.u.counters.counters);
    // Bytes 2 to 5 of the value first, then bytes 0 and 1, each big-endian.
    // (The user's value shares its last bytes with the PIN state of the information record.)
    const Bytes want = role == 0x20 ? Bytes{0x33, 0x00, 0x0A, 0x00, 0, 0, 0, 0x00, 0, 0, 0, 0x32}
                                    : Bytes{0x39, 0x3A, 0x3B, 0x3C, 0, 0, 0, 0x00, 0, 0, 0, 0x38};
    EXPECT_EQ(Bytes(c, c + 12), want);
  }
  for (const auto& e : b.host->transcript().exchanges())
    EXPECT_FALSE(e.command.size() >= 2 && e.command[0] == 0x80 && e.command[1] == 0x72) << "no factory reset";
}

}  // namespace

namespace {

// A GOST-2 PIN that must be changed: the login is taken (state 3), containers wait for the change,
// and a logout ends the login on the card in that state too.
TEST(Context, AGostTwoPinToBeChangedIsAskedForFirst) {
  Bound b("jacarta", "jacarta,media,must-change", true);
  ASSERT_EQ(b.select(1), 0u);
  ASSERT_EQ(b.login("19283746"), 0u);
  TReaderInfoGetParam state{};
  state.type = RDR_PARAM_AUTH_STATE;
  state.u.value = 0x20;
  EXPECT_EQ(b.call(READER_FUN_GET_PARAM, &state), 0x252D1220u) << "state 3 is not a usable login";
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "cc10"), 0x252D1420u);
  const size_t before = b.host->transcript().count();
  EXPECT_EQ(rdr_logout(b.ctx), 0u);
  EXPECT_GT(b.host->transcript().count(), before) << "the card is told";
  TReaderInfoChangePin change{0x20, 8, "24682468", 0x20, 0, nullptr};
  EXPECT_EQ(b.call(READER_FUN_CHANGE_PIN, &change), 0x252D1220u) << "the PIN is forgotten";
}

}  // namespace

namespace {

// The card's half of SESPAKE on the FKN applet, byte for byte at the card: the point record's
// halves, the role codes, the card's answers split back into the record, and the salt reversed
// both ways.
TEST(Context, SespakePiecesCrossByteForByte) {
  Bound b("jacarta_nfc", "jacarta-nfc,media");
  ASSERT_EQ(b.select(1), 0u);
  uint8_t in[128], out[128] = {};
  for (int i = 0; i < 128; ++i) in[i] = uint8_t(i);
  TReaderInfoAuthChallenge first{0x20, 0, 1, out, in};
  ASSERT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &first), 0u);
  const vcard::Exchange& sent = b.host->transcript().exchanges().back();
  Bytes point(in, in + 32);
  point.insert(point.end(), in + 64, in + 96);
  ASSERT_GE(sent.command.size(), 5u + 66u);
  EXPECT_EQ(sent.command[5], 0x02) << "the user's role code";
  EXPECT_EQ(Bytes(sent.command.begin() + 7, sent.command.begin() + 71), point);
  EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0x5A));
  EXPECT_EQ(Bytes(out + 64, out + 96), Bytes(32, 0x5A));
  uint8_t confirmation[32] = {};
  TReaderInfoAuthChallenge second{0x20, 0, 2, confirmation, in};
  ASSERT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &second), 0u);
  EXPECT_EQ(Bytes(confirmation, confirmation + 32), Bytes(32, 0xC3));
  TReaderInfoAuthChallenge third{0x20, 0, 3, confirmation, in};
  EXPECT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &third), 160u);
  TReaderInfoAuthChallenge other{0x30, 0, 1, out, in};
  EXPECT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &other), 87u);
  // The user's record 0C holds index 01 and the salt 01 ... 10: the caller gets it reversed.
  uint8_t salt[16] = {};
  TReaderInfoAuthInfo info{};
  info.role = 0x20;
  info.request = 3;
  info.a.buf16 = salt;
  ASSERT_EQ(b.call(READER_FUN_GET_AUTH_INFO, &info), 0u);
  EXPECT_EQ(info.paramset, 2u);
  EXPECT_EQ(info.b.byte, 1u);
  Bytes reversed;
  for (int i = 16; i >= 1; --i) reversed.push_back(uint8_t(i));
  EXPECT_EQ(Bytes(salt, salt + 16), reversed);
  // New password data: the salt goes back in the card's order, the point as x || y.
  TReaderInfoAuthInfo set{};
  set.role = 0x10;
  set.request = 7;
  set.paramset = 2;
  set.a.buf16 = salt;
  set.b.byte = 2;
  set.c.new_data = in;
  ASSERT_EQ(b.call(READER_FUN_SET_AUTH_INFO, &set), 0u);
  const vcard::Exchange& stored = b.host->transcript().exchanges().back();
  Bytes want{4, 0, 0, 0, 0, 2};
  for (int i = 1; i <= 16; ++i) want.push_back(uint8_t(i));
  want.insert(want.end(), point.begin(), point.end());
  const Bytes body(stored.command.begin() + 5, stored.command.end());
  EXPECT_NE(std::search(body.begin(), body.end(), want.begin(), want.end()), body.end());
  set.request = 3;
  EXPECT_EQ(b.call(READER_FUN_SET_AUTH_INFO, &set), 87u);
}

}  // namespace
