// The SmartPark module byte for byte on scripted cards: its slot scans, the files behind their
// length prefix, the SESPAKE data of the role records, the keys with their byte order at the card
// and the key import's point check, the default-password setting, and the faults it mends (the
// prefix never read, unbounded offsets, fixed offsets of short answers, unknown roles sent).
#include <algorithm>
#include <cstring>

#include "azu/crypto/ec.h"
#include "azu/crypto/sespake.h"
#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "carriers/cards/fkc/common.h"
#include "carriers/cards/fkcemu/state.h"
#include "harness.h"

using namespace fkctest;
using namespace carriers::fkc;

extern "C" const TSupSysFunctionTable_* smartparkfkc_media_get_table(void);

namespace {

const std::string kSelect = "00A4040C 0D 534D4152545041524B5F464B43";
const std::string kAfterSelect = "8018F000 00";
// A secure answer always carries bytes of its own; bare, it would say the channel was lost.
const std::string kSecureOk = "00 9000";

std::string hex(const std::string& text) { return azu::test::to_hex(text.data(), text.size(), true); }
std::string slot(uint32_t id) {
  char b[32];
  snprintf(b, sizeof b, "80A4000C 02 %04X 00", id);
  return b;
}
// A role record: parameter code, point index, the salt, byte 18 (set), kind.
std::string record(const std::string& code, const std::string& set, const std::string& kind) {
  return code + "01" + kSalt + set + kind + "9000";
}

struct Sp : Bound {
  explicit Sp(Script s, const std::string& rest = "") : Bound("smartparkfkc", std::move(s), rest) {}
  std::vector<std::string> folders() {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    std::vector<std::string> names;
    if (rdr_folder_enum_open(ctx, &e, &longest, nullptr, 0) != 0) return names;
    std::vector<char> name(longest + 1);
    while (rdr_folder_enum_next(e, name.data()) == 0) names.emplace_back(name.data());
    rdr_folder_enum_close(e);
    return names;
  }
};

// ---- folders ----

TEST(SmartPark, SlotScansSkipFreeSlotsAndStopAtTheCardsEnd) {
  Sp b(Script{{kSelect, "9000"}, {kAfterSelect, "9000"},
              {slot(0xF300), hex("KEY0") + "9000"}, {slot(0xF301), "6A88"}, {slot(0xF302), hex("KEY2") + "9000"},
              {slot(0xF303), "6A82"},
              // open KEY2: the free slot is passed over
              {slot(0xF300), hex("KEY0") + "9000"}, {slot(0xF301), "6A88"}, {slot(0xF302), hex("KEY2") + "9000"},
              // the card's end at the first slot: the applet is not selected
              {slot(0xF300), "6A82"},
              // five other folders, then the end: no such folder
              {slot(0xF300), hex("A") + "9000"}, {slot(0xF301), hex("B") + "9000"}, {slot(0xF302), hex("C") + "9000"},
              {slot(0xF303), hex("D") + "9000"}, {slot(0xF304), hex("E") + "9000"}, {slot(0xF305), "6A82"}});
  EXPECT_EQ(b.folders(), (std::vector<std::string>{"KEY0", "KEY2"}));
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "KEY2"), 0u);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "KEY5"), 0x252D1302u);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "KEY5"), kNotFound);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, std::string(98, 'n').c_str()), kTooLong);
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, ANewFolderTakesTheFirstFreeSlotAndAFullCardWritesNothing) {
  Script s{{slot(0xF300), hex("KEY0") + "9000"}, {slot(0xF301), "6A88"}, {"80DA0086 04 4B455931 00", kSecureOk}};
  for (uint32_t id = 0xF300; id <= 0xF3FE; ++id) s.push_back({slot(id), hex("K") + "9000"});
  Sp b(std::move(s));
  // Without a session nothing is sent: the core is told to set both passwords first.
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "KEY1"), kChangeAll);
  b.user_session();
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "KEY1"), 0u);
  EXPECT_TRUE(b.host->transcript().exchanges().back().secure);
  EXPECT_EQ(rdr_folder_open(b.ctx, 1, "KEY9"), kNoRoom);
  EXPECT_EQ(b.done(), "");
}

// ---- files ----

TEST(SmartPark, OpenTakesTheLengthFromThePrefixWithinTheAllocation) {
  const std::string header = "00A40000 02 F20B 00", prefix = "00B00000 02";
  Sp b(Script{{header, "9000"},                                   // no file control data
              {header, "6206 8002 0100 8201 01 9000"}, {prefix, "0010 9000"},
              {header, "6206 8002 0100 8201 01 9000"}, {prefix, "00FF 9000"},   // past 0x100 - 2
              {header, "6203 8201 11 9000"}, {prefix, "001E 9000"},              // 32 bytes: 30 fit
              {header, "6203 8201 11 9000"}, {prefix, "001F 9000"},
              {header, "6204 8002 0040 9000"}, {prefix, "0000 9000"},            // emptied, to read
              {header, "6204 8002 0040 9000"}, {prefix, "0000 9000"},            // emptied, to write
              {"00A40000 02 F103 00", "6204 8002 0040 9000"}, {prefix, "0005 9000"}});
  uint64_t size = 0;
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), kInternal);
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), 0u);
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), kInternal);
  ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), 0u);
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 30u);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), kInternal);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_HEADER), kNotFound);
  EXPECT_EQ(rdr_file_open(b.ctx, "r+", RDR_FILE_HEADER), 0u);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_DEF), 0u);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_CERTIFICATE_KX), kBadParameter);  // no such file on this card
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, ContentGoesAfterThePrefixInChunksOf200BelowTheFileIdentifierBit) {
  Bytes data(450, 0x5A);
  Sp b(Script{{"00B00002 C8", repeat("01", 200) + "9000"},
              {"00B000CA 64", repeat("02", 100) + "9000"},
              {"00D60002 C8" + repeat("5A", 200) + "00", kSecureOk},
              {"00D600CA C8" + repeat("5A", 200) + "00", kSecureOk},
              {"00D60192 32" + repeat("5A", 50) + "00", kSecureOk},
              {"00D60000 02 01C2 00", kSecureOk},
              {"00B07F02 10", repeat("03", 16) + "9000"}});
  uint8_t buf[300];
  size_t n = 0;
  ASSERT_EQ(rdr_file_read(b.ctx, 0, 300, buf, &n), 0u);
  ASSERT_EQ(n, 200u);
  ASSERT_EQ(rdr_file_read(b.ctx, 200, 100, buf + 200, &n), 0u);
  EXPECT_EQ(buf[299], 0x02);
  b.user_session();
  for (int64_t at = 0; at < 450; at += static_cast<int64_t>(n))
    ASSERT_EQ(rdr_file_write(b.ctx, at, 450 - at, data.data() + at, &n), 0u);
  uint64_t size = 450;
  ASSERT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 450u);
  EXPECT_EQ(rdr_file_read(b.ctx, 0x7F00, 16, buf, &n), 0u);            // ends at 0x7F12
  EXPECT_EQ(rdr_file_read(b.ctx, 0x7FF0, 14, buf, &n), kBadParameter);  // 0x7FF2 + 14 passes 0x7FFF
  EXPECT_EQ(rdr_file_write(b.ctx, 0x7FE0, 30, buf, &n), kBadParameter);
  EXPECT_EQ(rdr_file_read(b.ctx, -1, 4, buf, &n), kBadParameter);
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, RemovingAFileEmptiesItsPrefixUnderTheSession) {
  Sp b(Script{{"00A40000 02 F20B 00", "6204 8002 0100 9000"}, {"00D60000 02 0000 00", kSecureOk}});
  EXPECT_EQ(rdr_file_unlink(b.ctx, RDR_FILE_HEADER), kChangeAll);  // nothing sent without a session
  b.user_session();
  EXPECT_EQ(rdr_file_unlink(b.ctx, RDR_FILE_HEADER), 0u);
  uint64_t size = 1;
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(b.done(), "");
}

// ---- parameters and SESPAKE data ----

TEST(SmartPark, CountersNeedNineBytesAndAKnownRole) {
  Sp b(Script{{"80800201 00", repeat("00", 8) + "9000"},
              {"80800202 00", "03 00000009 0000000A 9000"}});
  uint32_t counters[3] = {}, present = 0;
  EXPECT_EQ(rdr_get_sespake_counters(b.ctx, 0x20, counters, &present), kBadAnswer);
  EXPECT_EQ(rdr_get_sespake_counters(b.ctx, 0x30, counters, &present), kNotSupported);  // nothing sent
  ASSERT_EQ(rdr_get_sespake_counters(b.ctx, 0x10, counters, &present), 0u);
  EXPECT_EQ(present, 1u);
  EXPECT_EQ(counters[0], 10u);
  EXPECT_EQ(counters[1], 9u);
  EXPECT_EQ(counters[2], 3u);
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, PasswordFlagsComeFromTheStateAndBothRecords) {
  Sp b(Script{{"80B00015 0D", repeat("00", 12) + "9000"},
              {"80B00015 0D", "03" + repeat("00", 12) + "9000"},
              {"80B20001 00", record("01", "01", "15")},
              {"80B20002 00", record("01", "00", "15")}});
  uint32_t flags = 0;
  EXPECT_EQ(rdr_all_password_flags(b.ctx, &flags), kBadAnswer);
  ASSERT_EQ(rdr_all_password_flags(b.ctx, &flags), 0u);
  EXPECT_EQ(flags, 0x323u | 0x40u | 0x20000u);  // user set, administrator not
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, SespakeDataComesFromTheRolesRecordAndSizesThePoints) {
  const std::string x = repeat("11", 32), y = repeat("22", 32);
  Sp b(Script{{kSelect, "9000"}, {kAfterSelect, "9000"}, {"80B20001 00", record("01", "01", "15")},
              {"80840101 44 04030201" + x + y + "00", x + repeat("33", 31) + "9000"},
              {"80840101 44 04030201" + x + y + "00", x + y + "9000"},
              {"80840201 24 04030201" + repeat("44", 32) + "00", repeat("55", 32) + "9000"},
              {kSelect, "9000"}, {kAfterSelect, "9000"}, {"80B20002 00", record("04", "01", "20")},
              {kSelect, "9000"}, {kAfterSelect, "9000"}, {"80B20002 00", record("04", "01", "1F")}});
  uint32_t set = 0, va = 0, vb = 0;
  uint8_t salt[16] = {}, index = 0;
  ASSERT_EQ(rdr_get_sespake_full(b.ctx, 0x20, &set, salt, &index, &va, &vb), 0u);
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(salt[15], 0x0F);
  uint8_t host[128] = {}, card[128] = {};
  memset(host, 0x11, 32);
  memset(host + 64, 0x22, 32);
  EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, host, card), kBadAnswer);  // 63 of 64 bytes
  ASSERT_EQ(rdr_sespake_first_step(b.ctx, 0x20, 0x01020304, host, card), 0u);
  EXPECT_EQ(card[31], 0x11);
  EXPECT_EQ(card[64], 0x22);
  uint8_t mac[32], back[32] = {};
  memset(mac, 0x44, 32);
  ASSERT_EQ(rdr_sespake_second_step(b.ctx, 0x20, 0x01020304, mac, back), 0u);
  EXPECT_EQ(back[0], 0x55);
  // Roles the module does not know, and a role whose data was never read, send nothing.
  EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x30, 1, host, card), kBadParameter);
  EXPECT_EQ(rdr_sespake_second_step(b.ctx, 0x30, 1, mac, back), kBadParameter);
  EXPECT_EQ(rdr_sespake_first_step(b.ctx, 0x10, 1, host, card), kBadParameter);
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x30, &set, salt, &index, &va, &vb), kBadParamType);
  // Code 4 means set 4 on a 256-bit kind and nothing on a 512-bit one.
  EXPECT_EQ(rdr_get_sespake_full(b.ctx, 0x10, &set, salt, &index, &va, &vb), kNoPassword);
  ASSERT_EQ(rdr_get_sespake_full(b.ctx, 0x10, &set, salt, &index, &va, &vb), 0u);
  EXPECT_EQ(set, 4u);
  TReaderInfoAuthChallenge bad{0x20, 1, 3, back, mac};
  EXPECT_EQ(b.call(READER_FUN_AUTH_CHALLENGE, &bad), kBadStep);
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, APasswordIsSetUnderTheSessionWithTheNewPoint) {
  uint8_t salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
  uint8_t point[128] = {};
  memset(point, 0x0A, 32);
  memset(point + 64, 0x0B, 32);
  Sp b(Script{{"80860002 52 01 01" + kSalt + repeat("0A", 32) + repeat("0B", 32) + "00", "00 6982"},
              {"80860001 52 01 01" + kSalt + repeat("0A", 32) + repeat("0B", 32) + "00", kSecureOk}});
  TReaderInfoAuthInfo rec{};
  rec.role = 0x10;
  rec.paramset = 1;
  rec.a.buf16 = salt;
  rec.b.byte = 1;
  rec.c.new_data = point;
  auto set = [&](uint32_t role) {
    rec.role = role;
    return b.call(READER_FUN_SET_AUTH_INFO, &rec);
  };
  EXPECT_EQ(set(0x10), kChangeAll);  // no session, no password on the card
  fkc_of(b.ctx->module_ctx)->password_state = 0x03;
  EXPECT_EQ(set(0x10), kLoginAdmin);
  EXPECT_EQ(set(0x20), kLoginUser);
  EXPECT_EQ(set(0x30), kBadParameter);
  b.user_session();
  EXPECT_EQ(set(0x10), kLoginAdmin);  // the card's "log in" is the administrator's here
  fkc_of(b.ctx->module_ctx)->password_state = 0;
  EXPECT_EQ(set(0x20), 0u);
  EXPECT_EQ(fkc_of(b.ctx->module_ctx)->password_state, 0x02);
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, UniqueNameAndAlgorithmIdsCheckTheirAnswers) {
  Sp b(Script{{"80FE0600 00", "01020304050607 9000"},
              {"80FE0600 00", "0102030405060708 FF 9000"},
              {"80B00014 01", "80 9000"},
              {"80B00014 01", "80 9000"}});
  char name[64];
  size_t len = 29;
  EXPECT_EQ(rdr_unique_get(b.ctx, &len, name), kMoreData);  // nothing sent
  EXPECT_EQ(len, 30u);
  EXPECT_EQ(rdr_unique_get(b.ctx, &len, name), kBadAnswer);
  ASSERT_EQ(rdr_unique_get(b.ctx, &len, name), 0u);
  EXPECT_STREQ(name, "smartpark_fkc_0102030405060708");
  uint32_t ids[50];
  size_t count = 50;
  ASSERT_EQ(rdr_get_userkey_algids(b.ctx, ids, &count), 0u);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(ids[5], 10u);
  count = 50;
  ASSERT_EQ(rdr_get_sespake_algids(b.ctx, 0, ids, &count), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(b.done(), "");
}

// ---- keys ----

TEST(SmartPark, KeysCrossTheCardLeastSignificantByteFirstButPointsAsTheyAre) {
  const std::string x = repeat("0A", 32), y = repeat("0B", 32);
  std::string digest_le, r_le, s_le, ukm_le;
  uint8_t digest[32], ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i);
  for (int i = 31; i >= 0; --i) digest_le += azu::test::to_hex(&digest[i], 1, true);
  for (int i = 0; i < 32; ++i) {
    char b[8];
    snprintf(b, sizeof b, "%02X", 0x40 + i);
    r_le += b;
    snprintf(b, sizeof b, "%02X", 0x80 + i);
    s_le += b;
  }
  Sp b(Script{{"80460002 00", x + y + "05 9000"},
              {"80460002 00", x + y + "9000"},
              {"802A0500 20" + digest_le + "00", r_le + s_le + "9000"},
              {"80820500 48 0807060504030201" + repeat("11", 32) + repeat("22", 32) + "20", repeat("77", 32) + "9000"},
              {"80820500 48 0807060504030201" + repeat("11", 32) + repeat("22", 32) + "20", repeat("77", 31) + "9000"}});
  b.user_session();
  uint8_t point[128] = {};
  uint32_t number = 0;
  ASSERT_EQ(rdr_crypt_simple_key_gen(b.ctx, 2, "1.2.643.2.2.35.1", 2, 2, 0, 0x2E49, nullptr, 0, 0, &number, point), 0u);
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(point[0], 0x0A);
  EXPECT_EQ(point[64], 0x0B);
  EXPECT_EQ(rdr_crypt_simple_key_gen(b.ctx, 2, "1.2.643.2.2.35.1", 2, 2, 0, 0x2E49, nullptr, 0, 0, &number, point),
            kInternal);  // no key number
  uint8_t s1[64], s2[64];
  uint64_t l1 = 0, l2 = 0;
  ASSERT_EQ(rdr_crypt_signature(b.ctx, 5, 2, nullptr, digest, 32, s1, &l1, s2, &l2), 0u);
  EXPECT_EQ(l1, 32u);
  EXPECT_EQ(s1[0], 0x40 + 31);  // each half turned back
  EXPECT_EQ(s2[31], 0x80);
  uint8_t peer[128] = {};
  memset(peer, 0x11, 32);
  memset(peer + 64, 0x22, 32);
  uint8_t out[64];
  uint64_t out_len = 16;
  EXPECT_EQ(rdr_crypt_agreement(b.ctx, 5, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), kMoreData);  // nothing sent
  out_len = sizeof out;
  ASSERT_EQ(rdr_crypt_agreement(b.ctx, 5, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), 0u);
  EXPECT_EQ(out_len, 32u);
  EXPECT_EQ(rdr_crypt_agreement(b.ctx, 5, 0, peer, 32, ukm, 8, nullptr, 0, out, &out_len), kBadAnswer);
  EXPECT_EQ(b.done(), "");
}

TEST(SmartPark, KeyImportChecksTheResultingPointAndWipesTheReversedKey) {
  uint8_t value[32], mask[32], want[128] = {};
  for (int i = 0; i < 32; ++i) {
    value[i] = static_cast<uint8_t>(0xA0 + i);
    mask[i] = static_cast<uint8_t>(0x10 + i);
  }
  memset(want, 0x0A, 32);
  memset(want + 64, 0x0B, 32);
  std::string value_le, mask_le;
  for (int i = 31; i >= 0; --i) {
    value_le += azu::test::to_hex(&value[i], 1, true);
    mask_le += azu::test::to_hex(&mask[i], 1, true);
  }
  const std::string x = repeat("0A", 32), y = repeat("0B", 32);
  const std::string f203 = "00A40000 02 F203 00", one = "808E0102 20" + value_le + "00",
                    two = "808E0202 20" + mask_le + "00";
  Sp b(Script{{f203, "6204 8002 0040 9000"}, {one, kSecureOk}, {two, x + y + "07 9000"},
              {f203, "6204 8002 0040 9000"}, {one, kSecureOk}, {two, x + repeat("0B", 31) + "0C 07 9000"},
              {f203, "6204 8002 0040 9000"}, {one, kSecureOk}, {two, "03 9000"}, {"80460100 00", x + y + "9000"}});
  static std::vector<Bytes>* sink = nullptr;
  std::vector<Bytes> wiped;
  sink = &wiped;
  carriers::testing::set_fkc_wipe_hook(
      [](const void* p, size_t n) { sink->emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); });
  auto import = [&](uint32_t& number) {
    uint32_t st = rdr_crypt_simple_key_set_step1(b.ctx, value, 32, want, 2, const_cast<char*>("1.2.643.2.2.35.1"), 2, 2,
                                                 0x2E49, 0, 0, 0);
    if (st != 0) return st;
    return rdr_crypt_simple_key_set_step2(b.ctx, mask, 32, want, 2, const_cast<char*>("1.2.643.2.2.35.1"), 2, 2, 0x2E49,
                                          0, 0, &number);
  };
  uint32_t number = 0;
  EXPECT_EQ(import(number), kChangeAll);  // no session: nothing sent
  b.user_session();
  ASSERT_EQ(import(number), 0u);
  EXPECT_EQ(number, 7u);
  number = 0;
  EXPECT_EQ(import(number), kBadParameter);  // one byte of Y differs
  EXPECT_EQ(number, 0u);
  ASSERT_EQ(import(number), 0u);  // the point asked for after the key number alone
  EXPECT_EQ(number, 3u);
  carriers::testing::set_fkc_wipe_hook(nullptr);
  // Each reversed part (6 sent) was wiped: 32 zero bytes each.
  const auto zero32 = std::count_if(wiped.begin(), wiped.end(), [](const Bytes& w) {
    return w.size() == 32 && std::all_of(w.begin(), w.end(), [](uint8_t v) { return v == 0; });
  });
  EXPECT_GE(zero32, 6);
  EXPECT_EQ(b.done(), "");
}

// ---- the default password ----

TEST(SmartPark, TheDefaultPasswordIsItsSettingOpenedWhenProtectedElseTheFactoryValue) {
  const TSupSysFunctionTable_* t = smartparkfkc_media_get_table();
  auto handler = [&](uint64_t code) {
    for (uint64_t i = 0; i < t->count; ++i)
      if (t->entries[i].code == code) return t->entries[i].handler;
    return static_cast<TSupSysHandler>(nullptr);
  };
  azu::test::TempHome home;
  support_load_library();
  azu::test::write_config("");
  char sealed[256];
  size_t sealed_len = sizeof sealed;
  ASSERT_EQ(support_protect_data("246810", 6, sealed, &sealed_len), 0u);
  const char* path = "\\config\\KeyCarriers\\smartparkfkc\\Default\\DefaultPassword";
  struct Case {
    const char* setting;  // null: absent
    const char* want;
  } cases[] = {{nullptr, "123456"}, {"654321", "654321"}, {sealed, "246810"}, {"12345", "123456"},
               {"1234567", "123456"}, {"12a456", "123456"}, {"v1:AAAA", "123456"}};
  for (const Case& c : cases) {
    if (c.setting != nullptr) {
      ASSERT_EQ(support_registry_put_string(path, c.setting), 0u);
    }
    TSupSysInfoRegister reg{};
    ASSERT_EQ(handler(SUPSYS_FUN_REGISTER)(nullptr, &reg), 0u);
    char buf[16] = {};
    TReaderInfoGetParam p{};
    p.type = RDR_PARAM_DEFAULT_PASSWORD;
    p.u.password = TReaderParamPassword{buf, 15, 0x10};
    EXPECT_EQ(handler(READER_FUN_GET_PARAM)(reg.module_ctx, &p), 0u);
    EXPECT_STREQ(buf, c.want) << (c.setting ? c.setting : "(absent)");
    p.u.password = TReaderParamPassword{buf, 5, 0x20};  // 6 bytes cannot hold it with its end
    EXPECT_EQ(handler(READER_FUN_GET_PARAM)(reg.module_ctx, &p), kMoreData);
    handler(SUPSYS_FUN_UNREGISTER)(reg.module_ctx, nullptr);
  }
}

// ---- the module over the card model ----

namespace model {

using namespace carriers::fkcemu;

// One SESPAKE exchange of the host's side (the product's) through the module: the status of the
// second step, and whether the card's MAC_B is the one the host expects.
uint32_t login(TSupSysContext_* ctx, const std::string& password, bool& mac_b_ok) {
  mac_b_ok = false;
  uint32_t set = 0, va = 0, vb = 0;
  uint8_t salt[16] = {}, index = 0;
  if (uint32_t st = rdr_get_sespake_full(ctx, 0x20, &set, salt, &index, &va, &vb)) return st;
  std::reverse(salt, salt + 16);
  LPCRYPT_PARAMS params = curve_params(static_cast<uint8_t>(set), false);
  if (params == nullptr) return 1;
  const uint32_t n = params->curve->coord_len;
  ELLIPTIC_POINT *qpw = nullptr, *u1 = nullptr, *u2 = nullptr;
  KEY_MATERIAL* alpha = nullptr;
  uint8_t u1r[128] = {}, u2r[128] = {}, mac_a[32] = {}, want[32] = {}, mac_b[32] = {};
  azu::SecureBytes K;
  int neutral = 0;
  uint32_t st = create_Qpw(password.data(), password.size(), 0, params, salt, 16, index, &qpw);
  if (st == 0) st = create_alpha(nullptr, params, &alpha);
  if (st == 0) st = create_u1(params, alpha, qpw, &u1);
  if (st == 0) st = convert_point_to_rdr(u1, ELLIPTIC_FORM_WEIERSTRASS, u1r, nullptr);
  if (st == 0) st = rdr_sespake_first_step(ctx, 0x20, 0x0A0B0C0D, u1r, u2r);
  if (st == 0) st = convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, u2r, &u2);
  if (st == 0) st = make_sespake_key(params, 0, qpw, u2, alpha, K, &neutral);
  if (st == 0) st = compute_sespake_hmac(1, K, index, salt, 16, u1, u2, n, mac_a);
  if (st == 0) st = compute_sespake_hmac(2, K, index, salt, 16, u1, u2, n, want);
  if (st == 0) st = rdr_sespake_second_step(ctx, 0x20, 0x0A0B0C0D, mac_a, mac_b);
  mac_b_ok = st == 0 && memcmp(mac_b, want, 32) == 0;
  DestroyEllipticPoint(qpw);
  DestroyEllipticPoint(u1);
  DestroyEllipticPoint(u2);
  DestroyKeyMaterial(alpha);
  return st;
}

// The module and the model agree on the records, the counters' byte order and the exchange: the
// right password confirms the card, a wrong one costs the first two counters, and a role whose
// counter is spent is refused before any exchange.
TEST(SmartParkModel, LoginsThroughTheModuleCountWrongPasswords) {
  Bound b("smartparkfkc", vcard::make_card("fkc:smartpark,set=2,counters=2/10/10"));
  ASSERT_EQ(rdr_select_applet(b.ctx, 0), 0u);
  uint32_t flags = 0;
  ASSERT_EQ(rdr_all_password_flags(b.ctx, &flags), 0u);
  EXPECT_EQ(flags & 0x20400u, 0u);  // both passwords set
  bool mac_b_ok = false;
  EXPECT_EQ(login(b.ctx, "Sesame-1", mac_b_ok), 0u);
  EXPECT_TRUE(mac_b_ok);
  uint32_t counters[3] = {}, present = 0;
  EXPECT_EQ(login(b.ctx, "wrong-1", mac_b_ok), kWrongPin);
  ASSERT_EQ(rdr_get_sespake_counters(b.ctx, 0x20, counters, &present), 0u);
  EXPECT_EQ(counters[0], 1u);
  EXPECT_EQ(counters[1], 9u);
  EXPECT_EQ(login(b.ctx, "wrong-2", mac_b_ok), kPinBlocked);
  ASSERT_EQ(rdr_get_sespake_counters(b.ctx, 0x20, counters, &present), 0u);
  EXPECT_EQ(counters[0], 0u);
  const size_t steps = b.host->transcript().count();
  EXPECT_EQ(login(b.ctx, "Sesame-1", mac_b_ok), kPinBlocked);  // the card refuses the first step
  EXPECT_EQ(b.host->transcript().count(), steps + 4);          // selection, its 80 18, the record, step 1
  ASSERT_EQ(rdr_get_sespake_counters(b.ctx, 0x10, counters, &present), 0u);
  EXPECT_EQ(counters[0], 2u);  // the administrator's are untouched
}

// A card without free slots refuses a new folder; listing shows its folders and stops at the card's end.
TEST(SmartParkModel, FolderScansOnTheModel) {
  Bound b("smartparkfkc", vcard::make_card("fkc:smartpark,slots-full"));
  std::vector<std::string> names;
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  ASSERT_EQ(rdr_folder_enum_open(b.ctx, &e, &longest, nullptr, 0), 0u);
  std::vector<char> name(longest + 1);
  while (rdr_folder_enum_next(e, name.data()) == 0) names.emplace_back(name.data());
  rdr_folder_enum_close(e);
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "full-0");
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "full-15"), 0u);
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "none"), kNotFound);
  uint64_t size = 1;
  ASSERT_EQ(rdr_folder_open(b.ctx, 0, nullptr), 0u);
  EXPECT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_DEF), kNotFound);  // the default name is empty
  ASSERT_EQ(rdr_file_open(b.ctx, "r+", RDR_FILE_DEF), 0u);
  EXPECT_EQ(rdr_file_length(b.ctx, &size), 0u);
  EXPECT_EQ(size, 0u);
}


}  // namespace model

}  // namespace
