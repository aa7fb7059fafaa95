// The context: routing before a selection, applet selection, parameters, unique and user-defined
// names, copies, and the PIN codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "azu/support/registry.h"
#include "rig.h"
#include "test_support.h"

namespace rt = carriers::rutoken;

namespace {

// Switches on both native modes. The tests here that select applet 1 or 2 call it after creating
// the temporary home and before building a rig.
void enable_native() {
  support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
  support_registry_put_long("\\config\\parameters\\EnableNativeTokenPkcsMode", 1);
}

// Counts the commands sent whose hex text starts with prefix. rfind with position 0 can match only
// at the start, so the same bytes inside a command's data are not counted.
size_t count_of(const vcard::Transcript& t, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : t.exchanges())
    if (vcard::to_hex(e.command).rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

TEST(Context, EveryRoutedCodeBeforeASelectionAnswersNoApplet) {
  azu::test::TempHome home;
  rttest::Rig rig("ecp");
  const uint32_t codes[] = {READER_FUN_LOCK, READER_FUN_UNLOCK, READER_FUN_GET_PARAM, READER_FUN_GET_AUTH_INFO,
                            READER_FUN_PASSWORD_TYPE, READER_FUN_ALGID_INFO, READER_FUN_UNIQUE,
                            READER_FUN_USER_DEFINED_NAME, READER_FUN_FOLDER_ENUM_OPEN, READER_FUN_FOLDER_ENUM_NEXT,
                            READER_FUN_FOLDER_ENUM_CLOSE, READER_FUN_FOLDER_OPEN, READER_FUN_FOLDER_CLOSE,
                            READER_FUN_LOGOUT, READER_FUN_AUTH_CHALLENGE, READER_FUN_RESTORE_DEFAULT_PIN,
                            READER_FUN_LOGIN_EX, READER_FUN_FOLDER_CLEAR, READER_FUN_FILE_OPEN, READER_FUN_FILE_CLOSE,
                            READER_FUN_FILE_UNLINK, READER_FUN_CHANGE_PIN, READER_FUN_FILE_READ, READER_FUN_FILE_WRITE,
                            READER_FUN_FILE_CHSIZE, READER_FUN_FILE_LENGTH, READER_FUN_NEW_KEY, READER_FUN_KEY_SET,
                            READER_FUN_SIGNATURE, READER_FUN_FREE_SPACE, READER_FUN_AGREEMENT,
                            READER_FUN_PUBKEY_PARAMS, READER_FUN_SET_GOST_2001};
  // One zeroed buffer serves as the record for each code, because the answer is expected before
  // the record's own type matters.
  uint8_t info[512] = {};
  for (uint32_t code : codes) EXPECT_EQ(rig.call(code, info), 0x80090005u) << std::hex << code;
  // The refusal has to come from the context alone: not one command may have reached the card.
  EXPECT_EQ(rig.host().transcript().count(), 0u);
}

TEST(Context, AppletSelection) {
  azu::test::TempHome home;
  enable_native();
  {
    // Both native modes are enabled here, so the refusal of applets 1 and 3 comes from the model
    // and not from the settings.
    rttest::Rig lite("lite", rutokenlite_media_get_table());
    EXPECT_EQ(lite.select(1), 2u);
    EXPECT_EQ(lite.select(3), 2u);
    EXPECT_EQ(lite.select(0), 0u);
  }
  {
    rttest::Rig ecp("ecp,properties=0200000020");  // the token reports its crypt applet unusable
    EXPECT_EQ(ecp.select(1), 2u);
    EXPECT_EQ(ecp.select(0), 0u);
  }
  {
    // A token whose applet was deselected: the select by name is sent once and the selection
    // made again.
    rttest::Rig ecp("ecp");
    // Selects a two-byte application name directly on the card, past the context, which therefore
    // still takes its applet as selected. The transcript is cleared next so that only the commands
    // of the new selection are counted.
    vcard::Bytes other = vcard::from_hex("00A4040002A0A0");
    ecp.card().transmit(other);
    ecp.host().transcript().clear();
    EXPECT_EQ(ecp.select(0), 0u);
    EXPECT_EQ(count_of(ecp.host().transcript(), "00A4040C0CF0000000001000000000100"), 0u);
    EXPECT_EQ(count_of(ecp.host().transcript(), "00A404000CF00000000010000000000100"), 1u);
  }
}

// Each row is one card, model table and applet with the flags expected for it. The password flags
// are written as sums to show which groups a row has: 0x8023, 0x200 and 0xD00 together make
// 0x8F23, and the Rutoken S row lacks the 0xD00 group.
TEST(Context, ParametersByTypeAppletAndModel) {
  azu::test::TempHome home;
  enable_native();
  struct Case {
    const char* card;
    const TSupSysFunctionTable_* table;
    uint32_t applet;
    uint32_t fkc_status, fkc;
    uint32_t password_flags;
    uint32_t universal;
  } cases[] = {
      {"ecp", rutokenecp_media_get_table(), 0, 0x80090029u, 0, 0x8023 | 0x200 | 0xD00, 0x05},
      {"ecp", rutokenecp_media_get_table(), 1, 0, 0x622, 0x8023 | 0x200 | 0xD00, 0x0F},
      {"ecp", rutokenecp_media_get_table(), 2, 0, 0x720, 0x8023 | 0x200 | 0xD00, 0x0F},
      // A policy that keeps the administrator from setting the user PIN offers no unblocking.
      {"ecp,user-pin=12345678,policy=0", rutokenecp_media_get_table(), 1, 0, 0x622, 0x8023 | 0x10000, 0x0F},
      {"ecp,properties=none,version=18", rutokenecp_media_get_table(), 1, 0, 0x222, 0x8023 | 0x200 | 0xD00, 0x0F},
      {"lite", rutokenlite_media_get_table(), 0, 0x80090029u, 0, 0x8023 | 0x200 | 0xD00, 0x05},
      {"s", rutoken_media_get_table(), 0, 0x80090029u, 0, 0x8023 | 0x200, 0x05},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.card) + " applet " + std::to_string(k.applet));
    rttest::Rig rig(k.card, k.table);
    ASSERT_EQ(rig.select(k.applet), 0u);
    TReaderInfoGetParam p{};
    p.type = RDR_PARAM_FKC_FLAGS;
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), k.fkc_status);
    // The value is compared only on success; the file applet rows expect a refusal and say nothing
    // about what the record then holds.
    if (k.fkc_status == 0) {
      EXPECT_EQ(p.u.value, k.fkc);
    }
    p = {};
    p.type = RDR_PARAM_PASSWORD_FLAGS;
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), 0u);
    EXPECT_EQ(p.u.value, k.password_flags);
    p = {};
    p.type = RDR_PARAM_UNIVERSAL_FLAGS;
    // The universal flags are added to what the caller passes in. Starting from 0xE0, a row with
    // 0x05 must give 0xE5; a handler that overwrote the value would give 0x05.
    p.u.value = 0xE0;
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), 0u);
    EXPECT_EQ(p.u.value, 0xE0 | k.universal);
    p = {};
    // A parameter type the context does not know gets the same status as the flags that the file
    // applet does not support.
    p.type = 42;
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), 0x80090029u);
  }
}

// The state query takes the role in the value and answers through its status: 0 when that role is
// logged in, otherwise a code naming the login needed. The codes 0x252D1220 and 0x252D1210 end in
// the role they ask for, 0x20 for the user and 0x10 for the administrator.
TEST(Context, AuthenticationStateAndDefaultPassword) {
  azu::test::TempHome home;
  struct Case {
    const char* card;
    uint32_t role;
    const char* login;  // presented first, or null
    int wrong;          // wrong PINs presented first
    uint32_t state;
  } cases[] = {
      {"ecp", 0x20, nullptr, 0, 0x252D1220u},
      {"ecp", 0x10, nullptr, 0, 0x252D1210u},
      {"ecp", 0x20, "40719385", 0, 0},
      {"ecp,tries=2", 0x20, nullptr, 2, 0x252D1210u},           // blocked, the administrator may unblock
      {"ecp,tries=2,policy=0", 0x20, nullptr, 2, 0x8010006Cu},  // blocked for good
      {"ecp", 0x30, nullptr, 0, 50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.card) + " role " + std::to_string(k.role));
    rttest::Rig rig(k.card);
    ASSERT_EQ(rig.select(0), 0u);
    // The wrong logins are expected to fail, so their results are ignored. Two of them use up a
    // card made with tries=2 and block the user PIN before the state is asked.
    for (int i = 0; i < k.wrong; ++i) rig.login("00000000");
    if (k.login != nullptr) {
      ASSERT_EQ(rig.login(k.login), 0u);
    }
    TReaderInfoGetParam p{};
    p.type = RDR_PARAM_AUTH_STATE;
    p.u.value = k.role;
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), k.state);
  }
  for (const char* card : {"ecp", "ecp,personal"}) {
    SCOPED_TRACE(card);
    rttest::Rig rig(card);
    ASSERT_EQ(rig.select(0), 0u);
    char buf[16] = {};
    TReaderInfoGetParam p{};
    p.type = RDR_PARAM_DEFAULT_PASSWORD;
    // The length leaves out the terminating zero: 8 is just enough for the factory PIN, and the 7
    // tried further down answers 234, more data.
    p.u.password = TReaderParamPassword{buf, 8, 0x20};
    bool factory = std::string(card) == "ecp";
    // A personalised card no longer has the factory PIN, so the query fails with 87 whatever the
    // buffer's length.
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), factory ? 0u : 87u);
    if (factory) {
      EXPECT_STREQ(buf, "40719385");
    }
    p.u.password = TReaderParamPassword{buf, 7, 0x20};
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), factory ? 234u : 87u);
    // The default password is offered for the user only; the administrator's role is refused on
    // both cards.
    p.u.password = TReaderParamPassword{buf, 8, 0x10};
    EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), 87u);
  }
}

// A unique name joins a prefix chosen by model and applet with the serial number in hex, so one
// token has a different name under each of its applets.
TEST(Context, UniqueNamesAndCurveList) {
  azu::test::TempHome home;
  enable_native();
  struct Case {
    const char* card;
    const TSupSysFunctionTable_* table;
    uint32_t applet;
    const char* name;
  } cases[] = {
      {"ecp,serial=12ab007f", rutokenecp_media_get_table(), 1, "rutoken_crypt_12ab007f"},
      {"ecp,serial=12ab007f", rutokenecp_media_get_table(), 0, "rutoken_ecp_12ab007f"},
      {"ecp,serial=0badcafe", rutokenecp_media_get_table(), 2, "rutoken_pkcs_0badcafe"},
      {"s,serial=01020304", rutoken_media_get_table(), 0, "rutoken_01020304"},
      {"nfc,serial=01020304", rutokennfc_media_get_table(), 0, "rutoken_nfc_ecp_01020304"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rttest::Rig rig(k.card, k.table);
    ASSERT_EQ(rig.select(k.applet), 0u);
    // Length 0 with no buffer asks for the size and succeeds. The answer excludes the terminating
    // zero, so a buffer one character shorter than it must give 234.
    TSupSysInfoText q{0, nullptr};
    EXPECT_EQ(rig.call(READER_FUN_UNIQUE, &q), 0u);
    EXPECT_EQ(q.length, strlen(k.name));
    char buf[64] = {};
    TSupSysInfoText shorter{q.length - 1, buf};
    EXPECT_EQ(rig.call(READER_FUN_UNIQUE, &shorter), 234u);
    TSupSysInfoText rec{sizeof(buf) - 1, buf};
    EXPECT_EQ(rig.call(READER_FUN_UNIQUE, &rec), 0u);
    EXPECT_STREQ(buf, k.name);
  }
  rttest::Rig rig("ecp,version=24,properties=0200000010");
  ASSERT_EQ(rig.select(1), 0u);
  uint32_t list[8] = {};
  // The third number is the room in list, and count returns how many curves there are. The vectors
  // are compared whole, so the order of the curves is checked too.
  TReaderInfoAlgids a{1, 0, 8, list};
  EXPECT_EQ(rig.call(READER_FUN_ALGID_INFO, &a), 0u);
  EXPECT_EQ(std::vector<uint32_t>(list, list + a.count), (std::vector<uint32_t>{2, 3, 1, 9, 10, 11, 4}));
  // With room for two the call fails but still reports all seven, which lets a caller allocate and
  // ask again.
  TReaderInfoAlgids few{1, 0, 2, list};
  EXPECT_EQ(rig.call(READER_FUN_ALGID_INFO, &few), 234u);
  EXPECT_EQ(few.count, 7u);
  TReaderInfoAlgids sespake{0, 0, 8, list};
  EXPECT_EQ(rig.call(READER_FUN_ALGID_INFO, &sespake), 50u);
}

// A label file starts with 54 4E, the letters TN, and a two-byte version, low byte first. Version
// 1 goes on with a one-byte length and the name; version 2 has two more bytes and then a two-byte
// length. Both first rows carry length 5 and the bytes of "Token". In the failing rows the length
// passes the end or the text is not valid UTF-8: C3 needs a continuation byte and 28 is none, and
// D0 stands alone.
TEST(Context, LabelFiles) {
  struct Case {
    const char* name;
    vcard::Bytes file;
    bool s;
    uint32_t status;
    const char* label;
  } cases[] = {
      {"version 1", vcard::from_hex("544E0100 05 546F6B656E"), false, 0, "Token"},
      {"version 2", vcard::from_hex("544E0200 0000 0500 546F6B656E"), false, 0, "Token"},
      {"S reads every file as version 1", vcard::from_hex("544E0300 05 546F6B656E"), true, 0, "Token"},
      {"no TN", vcard::from_hex("58580100 05 546F6B656E"), false, 0x80090005u, ""},
      {"version 7", vcard::from_hex("544E0700 05 546F6B656E"), false, 0x80090005u, ""},
      {"length past the end", vcard::from_hex("544E0100 40 546F6B656E"), false, 0x80090005u, ""},
      {"version 2 length past the end", vcard::from_hex("544E0200 0000 FFFF 41"), false, 0x80090005u, ""},
      {"name starting with zero", vcard::from_hex("544E0100 02 0041"), false, 0, ""},
      {"bad UTF-8", vcard::from_hex("544E0100 02 C328"), false, 0x80090005u, ""},
      {"cut UTF-8", vcard::from_hex("544E0100 01 D0"), false, 0x80090005u, ""},
      {"name offset at the end", vcard::from_hex("544E0100 05"), false, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh string for each row, so the empty label expected from the failing rows also shows
    // that no part of a bad name is left in it.
    std::string label;
    EXPECT_EQ(rt::parse_label(k.file, k.s, label), k.status);
    EXPECT_EQ(label, k.label);
  }
  azu::test::TempHome home;
  rttest::Rig rig("ecp,label=Мой токен");
  ASSERT_EQ(rig.select(0), 0u);
  char buf[64] = {};
  TSupSysInfoText q{0, nullptr};
  EXPECT_EQ(rig.call(READER_FUN_USER_DEFINED_NAME, &q), 0u);
  // Lengths count UTF-8 bytes, not characters: eight Cyrillic letters of two bytes and one space
  // make 17.
  EXPECT_EQ(q.length, strlen("Мой токен"));
  TSupSysInfoText rec{sizeof(buf) - 1, buf};
  EXPECT_EQ(rig.call(READER_FUN_USER_DEFINED_NAME, &rec), 0u);
  EXPECT_STREQ(buf, "Мой токен");
  rttest::Rig none("ecp");
  ASSERT_EQ(none.select(0), 0u);
  // A token without a label answers that the name is not supported, not an empty name.
  EXPECT_EQ(none.call(READER_FUN_USER_DEFINED_NAME, &q), 50u);
}

// What describes the token goes over to the copy: the applet, the information read and the PIN
// policy. What belongs to one session does not: the reader, the open file and the key slots start
// empty.
TEST(Context, ACopyKeepsTheCachesAndSendsNoGetData) {
  azu::test::TempHome home;
  enable_native();
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("40719385"), 0u);
  ASSERT_EQ(rig.folder_open("c1", true), 0u);
  TSupSysInfoContextDup dup{};
  ASSERT_EQ(rig.call(SUPSYS_FUN_CONTEXT_DUP, &dup), 0u);
  auto* copy = static_cast<rt::TRuTokenContext_*>(dup.new_module_ctx);
  EXPECT_EQ(copy->applet, 1u);
  EXPECT_TRUE(copy->info_read);
  EXPECT_EQ(copy->reader, nullptr);
  EXPECT_EQ(copy->open_file, 0u);
  EXPECT_EQ(copy->slots[0].id, 0u);
  EXPECT_EQ(copy->admin_may_change_user_pin, 1u);
  // Connected, the copy opens the container again without asking for the token information,
  // the properties or the crypto-folder paths.
  TSCardInfoConnectCarrier rec = rig.host().connect_record();
  rig.call(READER_FUN_MEDIA_CONNECT, &rec, copy);
  // Cleared after the connection, so that only the commands of the folder open are examined.
  rig.host().transcript().clear();
  TReaderInfoFolderOpen open{2, "c1", 8, 3};
  EXPECT_EQ(rig.call(READER_FUN_FOLDER_OPEN, &open, copy), 0u);
  // Shows that the open really talked to the card; without it the zero count below would also hold
  // for an open that did nothing.
  EXPECT_GT(rig.host().transcript().count(), 0u);
  EXPECT_EQ(count_of(rig.host().transcript(), "00CA01"), 0u) << rig.host().transcript().print();
  // The copy is a context of its own and is released through its own call.
  rig.call(SUPSYS_FUN_CONTEXT_FREE, nullptr, copy);
}

// Follows one counter of three tries through the whole test. A wrong PIN leaves 2, the right one
// restores 3, and three more wrong ones leave 2, then 1, then a blocked PIN. The steps depend on
// one another, so their order matters.
TEST(Pin, LoginWrongPinsAndBlocking) {
  azu::test::TempHome home;
  rttest::Rig rig("ecp,user-pin=12345678,tries=3");
  ASSERT_EQ(rig.select(0), 0u);
  uint32_t tries = 99;
  // PINs of 161 and 33 characters are refused before they are sent, so they cost no try; the
  // longest length reported for a PIN is 32.
  EXPECT_EQ(rig.login(std::string(161, '1'), 0x20, &tries), 0x8010002Au);
  EXPECT_EQ(rig.login(std::string(33, '1'), 0x20, &tries), 0x8010002Au);
  EXPECT_EQ(rig.host().transcript().count(), 4u);  // the PIN template and the information, no VERIFY
  EXPECT_EQ(rig.login("11111111", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(rig.context()->tries_left, 2u);
  EXPECT_EQ(rig.login("12345678", 0x20, &tries), 0u);  // the right PIN restores the tries
  EXPECT_EQ(rig.login("11111111", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(rig.login("11111111", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 1u);
  EXPECT_EQ(rig.login("11111111", 0x20, &tries), 0x8010006Cu);  // 63C0: blocked as it comes
  // Once the PIN is blocked even the right one is answered as blocked.
  EXPECT_EQ(rig.login("12345678", 0x20, &tries), 0x8010006Cu);
  EXPECT_EQ(rig.login("12345678", 0x30, &tries), 50u);
  EXPECT_EQ(rig.call(READER_FUN_LOGIN_EX, nullptr), 87u);
}

TEST(Pin, BareWrongPinStatusLeavesTheTriesUnknown) {
  azu::test::TempHome home;
  rttest::Rig rig("ecp,user-pin=12345678,tries=3");
  ASSERT_EQ(rig.select(0), 0u);
  // Makes a VERIFY answer 6300. The 63Cx form carries the remaining tries in its last digit, 63C2
  // for two, but 6300 carries no count.
  rig.host().faults().add("0020000208@1:sw=6300");
  uint32_t tries = 77;
  EXPECT_EQ(rig.login("12345678", 0x20, &tries), 0x8010006Bu);
  EXPECT_EQ(tries, 77u);  // the caller's value is kept: the count is unknown, not zero
  // The fault applied to one command, so the same login now goes through.
  EXPECT_EQ(rig.login("12345678", 0x20, &tries), 0u);
}

TEST(Pin, ChangeAndRestore) {
  azu::test::TempHome home;
  {
    rttest::Rig rig("ecp,user-pin=12345678");
    ASSERT_EQ(rig.select(0), 0u);
    // The user's PIN cannot authorise a change of the administrator's; the status names the
    // administrator's role as the one needed.
    TReaderInfoChangePin admin_by_user{0x10, 8, "87654322", 0x20, 8, "12345678"};
    EXPECT_EQ(rig.call(READER_FUN_CHANGE_PIN, &admin_by_user), 0x252D1210u);
    TReaderInfoChangePin user{0x20, 8, "22222222", 0x20, 8, "12345678"};
    EXPECT_EQ(rig.call(READER_FUN_CHANGE_PIN, &user), 0u);
    EXPECT_EQ(rig.login("22222222"), 0u);
    TReaderInfoChangePin too_long{0x20, 161, std::string(161, '1').c_str(), 0x20, 8, "22222222"};
    EXPECT_EQ(rig.call(READER_FUN_CHANGE_PIN, &too_long), 0x8010002Au);
  }
  for (const char* card : {"ecp,user-pin=12345678,tries=1", "ecp,user-pin=12345678,tries=1,policy=0"}) {
    SCOPED_TRACE(card);
    rttest::Rig rig(card);
    ASSERT_EQ(rig.select(0), 0u);
    // Both cards allow a single try, so this one wrong login blocks the user PIN.
    rig.login("00000000");
    // No authorising role or PIN is given, so the change rests on what is already logged in. The
    // status depends on the policy: a login as administrator is asked for where it would help,
    // otherwise the PIN is reported as blocked.
    TReaderInfoChangePin user{0x20, 8, "22222222", 0, 0, nullptr};
    bool admin_may = std::string(card).find("policy=0") == std::string::npos;
    EXPECT_EQ(rig.call(READER_FUN_CHANGE_PIN, &user), admin_may ? 0x252D1210u : 0x8010006Cu);
    TReaderInfoValue32 admin_role{0x10};
    // The administrator's own counter cannot be cleared this way; the call is not supported for
    // that role.
    EXPECT_EQ(rig.call(READER_FUN_CLEAR_TRIES, &admin_role), 50u);
    TReaderInfoValue32 user_role{0x20};
    EXPECT_EQ(rig.call(READER_FUN_CLEAR_TRIES, &user_role), 0x252D1210u);
    // With the administrator logged in the counter is cleared and the factory PIN restored.
    ASSERT_EQ(rig.login("87654321", 0x10), 0u);
    EXPECT_EQ(rig.call(READER_FUN_CLEAR_TRIES, &user_role), 0u);
    // The policy separates the two operations: with policy=0 the administrator could still clear
    // the counter above, but restoring the factory PIN is refused even while logged in.
    EXPECT_EQ(rig.call(READER_FUN_RESTORE_DEFAULT_PIN, nullptr), admin_may ? 0u : 0x252D1210u);
    if (admin_may) {
      EXPECT_EQ(rig.login("40719385"), 0u);
    }
  }
}

TEST(Pin, LogoutAndTypes) {
  azu::test::TempHome home;
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.select(0), 0u);
  TReaderInfoValue32 type{0x20};
  EXPECT_EQ(rig.call(READER_FUN_PASSWORD_TYPE, &type), 0u);
  EXPECT_EQ(type.value, 0x22u);
  TReaderInfoValue32 bad{0x30};
  EXPECT_EQ(rig.call(READER_FUN_PASSWORD_TYPE, &bad), 87u);
  TReaderInfoAuthInfo info{};
  // The request is left at 0, and the call itself sets it to 3 to tell the caller what it filled
  // in.
  info.role = 0x20;
  EXPECT_EQ(rig.call(READER_FUN_GET_AUTH_INFO, &info), 0u);
  EXPECT_EQ(info.request, 3u);
  EXPECT_EQ(info.a.max_len, 32u);
  EXPECT_EQ(info.b.min_len, 1u);
  EXPECT_EQ(info.c.utf8, 1u);
  TReaderInfoAuthInfo sespake{};
  sespake.role = 0x20;
  sespake.request = 11;
  EXPECT_EQ(rig.call(READER_FUN_GET_AUTH_INFO, &sespake), 50u);
  ASSERT_EQ(rig.login("40719385"), 0u);
  EXPECT_EQ(rig.call(READER_FUN_LOGOUT, nullptr), 0u);
  TReaderInfoGetParam p{};
  p.type = RDR_PARAM_AUTH_STATE;
  p.u.value = 0x20;
  // The state must ask for the user again, which shows that the logout reached the card's login
  // state and did not just return success.
  EXPECT_EQ(rig.call(READER_FUN_GET_PARAM, &p), 0x252D1220u);
  // The logout command now fails in transport, as when the card has been removed, and the logout
  // still reports success.
  rig.host().faults().add("8040:transport=80100069");
  EXPECT_EQ(rig.call(READER_FUN_LOGOUT, nullptr), 0u);
}
