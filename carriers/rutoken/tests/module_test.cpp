// The models, their tables, registration and the configuration the module reads and installs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "carriers/supsys.h"
#include "rig.h"
#include "test_support.h"

namespace rt = carriers::rutoken;

namespace {

// Any non-zero status becomes "<absent>", so a missing value fails a comparison with readable text
// instead of an empty string.
std::string registry_text(const std::string& path) {
  char buf[1100] = {};
  size_t len = sizeof(buf);
  if (support_registry_get_string(path.c_str(), buf, &len) != 0) return "<absent>";
  return buf;
}

// The length goes in as the buffer's capacity and comes back as the number of bytes read, which
// sets how much is turned into hex.
std::string registry_hex(const std::string& path) {
  unsigned char buf[64] = {};
  size_t len = sizeof(buf);
  if (support_registry_get_hex(path.c_str(), buf, &len) != 0) return "<absent>";
  return vcard::to_hex(buf, len);
}

// Finds the handler by a linear search for its code and runs the first match. A code the table
// lacks gives 50, so callers can treat it like any other status.
uint32_t call(const TSupSysFunctionTable_* t, uint32_t code, void* ctx, void* info) {
  for (uint64_t i = 0; i < t->count; ++i)
    if (t->entries[i].code == code) return t->entries[i].handler(ctx, info);
  return 50;
}

}  // namespace

TEST(Module, GettersAreFoundByTheirModelKeysAndTablesHaveTheirCodes) {
  // The PIN-pad row is the exception: three more entries than the others and no lock function.
  struct Row {
    const char* getter;
    uint64_t count;
    bool lock;
  } rows[] = {{"rutoken_media_get_table", 46, true},        {"rutokenecp_media_get_table", 46, true},
              {"rutokenlite_media_get_table", 46, true},    {"rutokenecpsc_media_get_table", 46, true},
              {"rutokenlitesc2_media_get_table", 46, true}, {"rutokenpinpad_media_get_table", 49, false},
              {"rutokenfkcold_media_get_table", 46, true},  {"rutokennfc_media_get_table", 46, true},
              {"rutokenecpm_media_get_table", 46, true},    {"rutokenecpmsc_media_get_table", 46, true}};
  void* lib = support_load_library_registry("librdrrutoken.so", 0);
  ASSERT_NE(lib, nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.getter);
    auto getter = reinterpret_cast<TSupSysGetTable>(support_load_library_getaddr(lib, r.getter));
    ASSERT_NE(getter, nullptr);
    const TSupSysFunctionTable_* t = getter();
    EXPECT_EQ(t->count, r.count);
    bool has_lock = false, has_nickname = false;
    // The flags gather over the whole table, so the position of an entry does not matter. A
    // nickname or call entry must be absent from every model.
    for (uint64_t i = 0; i < t->count; ++i) {
      has_lock |= t->entries[i].code == READER_FUN_LOCK;
      has_nickname |= t->entries[i].code == SUPSYS_FUN_NICKNAME || t->entries[i].code == SUPSYS_FUN_CALL;
    }
    EXPECT_EQ(has_lock, r.lock);
    EXPECT_FALSE(has_nickname);
  }
}

TEST(Module, NamesFlagsAndVersion) {
  const TSupSysFunctionTable_* t = rutoken_media_get_table();
  char buf[32] = {};
  // The length going in counts characters without the terminator: "Rutoken S" has 9, so 9 is
  // enough. The buffer is zeroed beforehand, which keeps the text terminated for the comparison.
  TSupSysInfoText nine{9, buf};
  EXPECT_EQ(call(t, SUPSYS_FUN_NAME, nullptr, &nine), 0u);
  EXPECT_STREQ(buf, "Rutoken S");
  EXPECT_EQ(nine.length, 9u);
  // One character too few gives 234, and the length then holds the 9 that are needed, so a caller
  // can retry with the right size.
  TSupSysInfoText eight{8, buf};
  EXPECT_EQ(call(t, SUPSYS_FUN_NAME, nullptr, &eight), 234u);
  EXPECT_EQ(eight.length, 9u);
  // Starting from all ones shows that the handler really cleared the byte; a zeroed start would
  // pass even if nothing were written.
  unsigned char bits[1] = {0xFF};
  TSupSysInfoFlags system{SUPSYS_FLAGS_SYSTEM, 8, bits};
  EXPECT_EQ(call(t, SUPSYS_FUN_FLAGS, nullptr, &system), 0u);
  EXPECT_EQ(system.bits, 6u);
  EXPECT_EQ(bits[0], 0u);
  TSupSysInfoFlags reader{SUPSYS_FLAGS_READER, 8, bits};
  EXPECT_EQ(call(t, SUPSYS_FUN_FLAGS, nullptr, &reader), 50u);
  TSupSysInfoVersion v{};
  EXPECT_EQ(call(t, SUPSYS_FUN_VERSIONSUPPORT, nullptr, &v), 0u);
  EXPECT_EQ(v.version, SUPSYS_INTERFACE_VERSION);
}

TEST(Module, RegistrationEnablesTheNativeAppletsBySwitches) {
  // The last three numbers are the expected enabled marks of the file, crypt and pkcs applets. The
  // switches only have an effect where the model supports the applet: with both set, nfc still
  // gets no crypt applet and lite gets neither.
  struct Case {
    const char* name;
    const TSupSysFunctionTable_* table;
    bool switches;
    uint8_t file, crypt, pkcs;
  } cases[] = {
      {"ecp without switches", rutokenecp_media_get_table(), false, 1, 0, 0},
      {"ecp with both switches", rutokenecp_media_get_table(), true, 1, 1, 1},
      {"nfc never has a crypt applet", rutokennfc_media_get_table(), true, 1, 0, 1},
      {"pinpad without switches has nothing", rutokenpinpad_media_get_table(), false, 0, 0, 0},
      {"lite has its file applet only", rutokenlite_media_get_table(), true, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new home for each case keeps the switches of one from reaching the next; the PIN-pad case
    // without switches comes after cases that set them.
    azu::test::TempHome home;
    if (k.switches) {
      support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
      support_registry_put_long("\\config\\parameters\\EnableNativeTokenPkcsMode", 1);
    }
    // The switches must be in the registry before the rig is built, since registration decides
    // which applets are enabled. The simulated card is "ecp" in every case, so the differences
    // come from the function table alone.
    rttest::Rig rig("ecp", k.table);
    ASSERT_EQ(rig.status(), 0u);
    EXPECT_EQ(rig.context()->file_enabled, k.file);
    EXPECT_EQ(rig.context()->crypt_enabled, k.crypt);
    EXPECT_EQ(rig.context()->pkcs_enabled, k.pkcs);
    EXPECT_EQ(rig.applets(), 3u);  // the media connection answers three applets for every model
  }
  // A zeroed registration request is refused with 87.
  TSupSysInfoRegister none{};
  EXPECT_EQ(call(rutokenecp_media_get_table(), SUPSYS_FUN_REGISTER, nullptr, &none), 87u);
}

TEST(Module, ContainerLimitFollowsTheFolderList) {
  azu::test::TempHome home;
  const std::string path = rt::config_path_of(rt::kRutokenEcp);
  // With no folder list configured the limit is one container, not zero.
  EXPECT_EQ(rt::ContsAmountFromConfig(path), 1u);
  support_registry_put_string((path + "\\folders").c_str(), "0A00\\0B00\\0C00");
  EXPECT_EQ(rt::ContsAmountFromConfig(path), 3u);
  // The list holds 31 generated names and two more, 33 in all, and the count stops at 31.
  support_registry_put_string((path + "\\folders").c_str(), rt::folder_list(31).append("\\1234\\5678").c_str());
  EXPECT_EQ(rt::ContsAmountFromConfig(path), 31u);
  EXPECT_EQ(rt::folder_list(2), "0A00\\0B00");
  // Zero asks for the default of 15 folders. Names count up in hex from 0A00, so the fifteenth is
  // 0x0A + 14 = 0x18, or "1800". A negative count gives an empty list.
  EXPECT_EQ(rt::folder_list(0), rt::folder_list(15));
  EXPECT_EQ(rt::folder_list(15).substr(rt::folder_list(15).size() - 4), "1800");
  EXPECT_EQ(rt::folder_list(-1), "");
}

TEST(Module, InstallWritesWhatTheFrameworkAndTheReaderReadBack) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("RutokenECP", 3), 0u);
  const std::string p = "\\config\\KeyCarriers\\RutokenECP\\Default";
  EXPECT_EQ(registry_hex(p + "\\ATR"), "3B8B015275746F6B656E20445320C1");
  // The mask is as long as the ATR, 15 bytes, and all ones, so each bit of the ATR counts in a
  // match.
  EXPECT_EQ(registry_hex(p + "\\Mask"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(registry_text(p + "\\Folders"), "0A00\\0B00\\0C00");
  // Zeroed first, so a size that cannot be read stays 0 and fails the comparison below. The
  // registry names run from size_1 to size_7, hence the i + 1.
  int32_t sizes[7] = {};
  for (int i = 0; i < 7; ++i)
    support_registry_get_long((p + "\\size_" + std::to_string(i + 1)).c_str(), &sizes[i]);
  EXPECT_EQ(std::vector<int32_t>(sizes, sizes + 7), (std::vector<int32_t>{60, 70, 3072, 60, 70, 300, 8}));
  EXPECT_EQ(registry_text("\\config\\KeyCarriers\\RutokenECP\\DLL"), "librdrrutoken.so");
  ASSERT_EQ(rt::install_model("RutokenNFC", 1), 0u);
  // Unlike the full mask above, this one clears the lowest bit of the third and of the last byte,
  // leaving those two bits out of the match.
  EXPECT_EQ(registry_hex("\\config\\KeyCarriers\\RutokenNFC\\Default\\Mask"), "FFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE");
  ASSERT_EQ(rt::install_model("RutokenECPM", 1), 0u);
  EXPECT_EQ(registry_hex("\\config\\KeyCarriers\\RutokenECPM\\Default\\ATR"), "3B18967275746F6B656E6D");
  ASSERT_EQ(rt::install_model("RutokenECPMSC", 2), 0u);
  EXPECT_EQ(registry_hex("\\config\\KeyCarriers\\RutokenECPMSC\\Default\\ATR"), "3B1A967275746F6B656E6D7363");
  EXPECT_EQ(registry_text("\\config\\KeyCarriers\\RutokenECPMSC\\Default\\Folders"), "0A00\\0B00");
  // An unknown model name is refused with 87.
  EXPECT_EQ(rt::install_model("Nonsense", 1), 87u);
}

TEST(Module, FactoryPinSettingDefault) {
  // The empty home matters here: with no setting stored, the built-in value is returned.
  azu::test::TempHome home;
  EXPECT_EQ(rt::DEFAULT_USER_PIN(), "40719385");
}

TEST(Module, FactoryPinSettingConfigured) {
  azu::test::TempHome home;
  support_registry_put_string("\\config\\parameters\\RutokenFactoryUserPin", "12345678");
  EXPECT_EQ(rt::DEFAULT_USER_PIN(), "12345678");
}

TEST(Module, FactoryPinSettingRefused) {
  azu::test::TempHome home;
  // Three characters are not accepted as a PIN; the setting is ignored and the built-in value
  // returned, with no error to the caller.
  support_registry_put_string("\\config\\parameters\\RutokenFactoryUserPin", "abc");
  EXPECT_EQ(rt::DEFAULT_USER_PIN(), "40719385");
}
