// The configured folder list and hashing inside SafeTouch readers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <list>

#include "azu/support/registry.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "rig.h"
#include "tests/doubles/framework/fake_module.h"

using namespace pcsctest;
using carriers::fakes::FakeModule;
using carriers::fakes::register_getter;

namespace {

// The card that start inserts keeps the double's own ATR, so the ATR here has to equal that one
// under the full mask, or connecting binds no module.
const char kConfig[] =
    "[CONFIG\\KeyDevices\\PCSC]\nDLL = string:\"librdrpcsc.so\"\nGroup = long:1\n"
    "[CONFIG\\KeyDevices\\PCSC\\PNP PCSC\\Default]\n"
    "[CONFIG\\KeyCarriers\\testmedia]\nDLL = string:\"libtest.so\"\n[CONFIG\\KeyCarriers\\testmedia\\Default]\n"
    "ATR = hex:3B80800101\nMask = hex:FFFFFFFFFF\n";

struct Carrier : ::testing::Test {
  ScriptedRig rig;
  // A list rather than a vector: media below is a reference into it, and list elements never move.
  std::list<FakeModule> modules;
  TSupSysList_* list = nullptr;
  TSupSysContext_* ctx = nullptr;
  // Its initializer adds to modules, so it has to stay declared after it.
  FakeModule& media = modules.emplace_back("testmedia");

  // Returns with ctx locked but no carrier connected; TearDown undoes the lock. Further module
  // answers must be scripted before this call, because registration takes the module's table. A
  // failed ASSERT leaves only this helper, not the calling test.
  void start(const std::string& reader, std::function<Bytes(const Bytes&)> card) {
    register_getter("testmedia_media_get_table", media);
    media.answer(READER_FUN_MEDIA_CONNECT, 0);
    media.answer(READER_FUN_SELECT_APPLET, 0);
    media.answer(READER_FUN_DISCONNECT_CARRIER, 0);
    rig.backend.add_reader(reader);
    pcsc_double::ScriptedCard c;
    c.apdu = std::move(card);
    rig.backend.insert(reader, c);
    azu::test::write_config(kConfig);
    ASSERT_EQ(rdr_register_start(&list), 0u);
    ASSERT_EQ(rdr_register_all(list), 0u);
    ASSERT_EQ(supsys_parse_internal_name(list, reader.c_str(), &ctx), 0u);
    ASSERT_EQ(rdr_lock(ctx, nullptr), 0u);
  }
  // Separate from start so that a test can look at the state before an applet is selected, and
  // because the hashing tests need no carrier at all.
  void select() {
    uint32_t applets = 0;
    ASSERT_EQ(rdr_connect_carrier(ctx, &applets), 0u);
    ASSERT_EQ(rdr_select_applet(ctx, 0), 0u);
  }
  // Undoes start in reverse: carrier, lock, context, then the list the context came from. The
  // first two results go unchecked, since the hashing tests arrive here without having connected a
  // carrier. The fakes and the rig are members and so outlive these calls.
  void TearDown() override {
    if (ctx != nullptr) {
      rdr_disconnect_carrier(ctx);
      rdr_unlock(ctx);
      supsys_context_free(ctx);
    }
    if (list != nullptr) supsys_unregister_all(list, 1);
  }
  // Every name, then the closing status.
  std::pair<std::vector<std::string>, uint32_t> folders(size_t* longest_out = nullptr, uint32_t mode = 0) {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    uint32_t st = rdr_folder_enum_open(ctx, &e, &longest, mode ? "x" : nullptr, mode);
    // An empty list has two meanings that only the status separates: a refused open, or an
    // enumeration that opened and ended at once with 2.
    if (st != 0) return {{}, st};
    if (longest_out != nullptr) *longest_out = longest;
    std::vector<std::string> names;
    // The open reports the longest name without its terminator: for A, BB and CCC it gives 3, so
    // the buffer has 4 bytes.
    std::string buf(longest + 1, '\0');
    while ((st = rdr_folder_enum_next(e, buf.data())) == 0) names.emplace_back(buf.c_str());
    EXPECT_EQ(rdr_folder_enum_close(e), 0u);
    return {names, st};
  }
};

TEST_F(Carrier, ConfiguredFolders) {
  start("R", [](const Bytes&) { return hx("90 00"); });
  EXPECT_EQ(folders().second, 0x252D1302u);  // no applet selected
  select();
  auto none = folders();
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(none.second, 2u);
  // Written after registration and after the applet was selected, yet the next open lists it: the
  // folder list is read at enumeration time, not kept from the start.
  ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyCarriers\\testmedia\\Default\\Folders", "A\\BB\\CCC"), 0u);
  size_t longest = 0;
  auto listed = folders(&longest);
  EXPECT_EQ(listed.first, (std::vector<std::string>{"A", "BB", "CCC"}));
  EXPECT_EQ(listed.second, 2u);
  EXPECT_EQ(longest, 3u);
  // Asking for a new name already fails at the open, so no enumeration is left to close.
  EXPECT_EQ(folders(nullptr, RDR_ENUM_NEW_NAME).second, 0x80090023u);
}

TEST_F(Carrier, AModuleWithItsOwnFolderListIsAsked) {
  int opened = 0;
  media.on(READER_FUN_FOLDER_ENUM_OPEN, [&](FakeModule&, void*, void* info) {
    auto* r = static_cast<TReaderInfoFolderEnum*>(info);
    // module_a counts the names handed out and module_b is a mark; both must come back unchanged
    // in the record passed to each later call.
    r->module_a = 0;
    r->module_b = 77;
    r->length = 8;
    ++opened;
    return 0u;
  });
  media.on(READER_FUN_FOLDER_ENUM_NEXT, [](FakeModule&, void*, void* info) -> uint32_t {
    auto* r = static_cast<TReaderInfoFolderEnum*>(info);
    EXPECT_EQ(r->module_b, 77u);  // the module sees its own state again
    // The old value is compared: calls one and two see 0 and 1 and give a name, the third sees 2
    // and ends the list. That makes two names.
    if (r->module_a++ == 2) return 2;
    strcpy(r->name, "own");
    r->length = 3;
    return 0;
  });
  media.answer(READER_FUN_FOLDER_ENUM_CLOSE, 0);
  start("R", [](const Bytes&) { return hx("90 00"); });
  select();
  auto listed = folders();
  EXPECT_EQ(listed.first, (std::vector<std::string>{"own", "own"}));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(media.count(READER_FUN_FOLDER_ENUM_CLOSE), 1u);
}

// A SafeTouch reader: F0 01 <alg> 01|02|03 commands; the value is the SHA-1 or Streebog the test
// side computes with OpenSSL over what the commands carried.
struct SafeTouch {
  // Message bytes gathered since the last init command; the value command hashes them but does not
  // clear them, so it can be repeated.
  Bytes data;
  std::vector<Bytes> commands;
  uint16_t init_sw = 0x9000;
  bool bare_init = false;
  size_t value_cut = 0;  // bytes taken off the value
  Bytes operator()(const Bytes& c) {
    // Recorded before any check, so the command counts in the tests include refused commands too.
    commands.push_back(c);
    if (c.size() < 4 || c[0] != 0xF0 || c[1] != 0x01) return hx("6D 00");
    Bytes sw = {static_cast<uint8_t>(init_sw >> 8), static_cast<uint8_t>(init_sw)};
    switch (c[3]) {
      case 1:
        data.clear();
        if (init_sw != 0x9000) return sw;
        // The normal answer carries one byte, the handle 07, ahead of the status word; the later
        // commands must repeat it.
        return bare_init ? hx("90 00") : hx("07 90 00");
      case 2:
        // Six bytes come before the data: four of header, the length, and the handle, which the
        // length counts as well.
        data.insert(data.end(), c.begin() + 6, c.end());
        return hx("90 00");
      case 3: {
        const EVP_MD* md = c[2] == 2 ? EVP_sha1() : EVP_sha256();
        Bytes v(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), v.data(), &n, md, nullptr);
        // The digest is written into a buffer of the largest size and then cut to its real length;
        // value_cut shortens it further, so SHA-1 with a cut of 1 gives 19 bytes.
        v.resize(n - value_cut);
        v.insert(v.end(), {0x90, 0x00});
        return v;
      }
    }
    return hx("6A 80");
  }
};

TEST_F(Carrier, SafeTouchHashesInChunksAndKeepsItsValue) {
  SafeTouch st;
  // The lambda refers to st instead of copying it, so the test can read its commands and change
  // its answers after the card is inserted.
  start("Desk SafeTech SafeTouch 00 00", [&](const Bytes& c) { return st(c); });
  Bytes msg(1000);
  // The pattern repeats only every 256 bytes and the chunks are 224 long, so all five chunks start
  // with a different byte and a swapped or repeated chunk would change the digest.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  TRdrHash* h = nullptr;
  ASSERT_EQ(rdr_crypt_hash_init(ctx, 0x8004, &h), 0u);
  size_t count = 0;
  ASSERT_EQ(rdr_crypt_hash_data(ctx, h, msg.data(), msg.size(), &count), 0u);
  EXPECT_EQ(count, 1000u);
  unsigned char value[64];
  size_t len = sizeof(value);
  ASSERT_EQ(rdr_crypt_hash_getval(ctx, h, value, &len), 0u);
  // One init, five data commands and one value command.
  ASSERT_EQ(st.commands.size(), 7u);
  EXPECT_EQ(hexs(st.commands[0]), "F001020100");
  std::vector<size_t> chunks;
  for (size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(hexs(Bytes(st.commands[i].begin(), st.commands[i].begin() + 4)), "F0010202");
    EXPECT_EQ(st.commands[i][5], 0x07);
    // The length byte counts the handle too: 225 stands for 224 bytes of message and the last 105
    // for 104, which gives 4 * 224 + 104 = 1000.
    chunks.push_back(st.commands[i][4] - 1u);
  }
  EXPECT_EQ(chunks, (std::vector<size_t>{224, 224, 224, 224, 104}));
  EXPECT_EQ(hexs(st.commands[6]), "F00102030107" "00");
  unsigned char want[20];
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), want, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(hexs(Bytes(value, value + len)), hexs(Bytes(want, want + 20)));
  // The value is kept: a second fetch and the destroy send nothing.
  len = sizeof(value);
  ASSERT_EQ(rdr_crypt_hash_getval(ctx, h, value, &len), 0u);
  EXPECT_EQ(rdr_crypt_hash_destroy(ctx, h), 0u);
  EXPECT_EQ(st.commands.size(), 7u);
}

TEST_F(Carrier, SafeTouchAnswersAndUncheckedValues) {
  SafeTouch st;
  // The maker's part of the name is in capitals here and the reader is still recognised.
  start("Desk SAFETECH SafeTouch 00 00", [&](const Bytes& c) { return st(c); });
  struct Case {
    uint16_t sw;
    uint32_t status;
  } cases[] = {{0x6B00, 50}, {0x6600, 0x8010006Eu}, {0x6A80, 87}};
  // Each status word of the init command has its own error code; no hash comes out of these
  // rounds, so nothing is destroyed.
  for (const Case& c : cases) {
    st.init_sw = c.sw;
    TRdrHash* h = nullptr;
    EXPECT_EQ(rdr_crypt_hash_init(ctx, 0x8004, &h), c.status) << std::hex << c.sw;
  }
  st.init_sw = 0x9000;
  // A bare 9000 names no reader handle.
  st.bare_init = true;
  TRdrHash* h = nullptr;
  EXPECT_EQ(rdr_crypt_hash_init(ctx, 0x8004, &h), 87u);
  st.bare_init = false;
  // An unknown algorithm is not the reader's.
  EXPECT_EQ(rdr_crypt_hash_init(ctx, 0x800C, &h), 50u);
  // A value of another length than the algorithm's is refused and the hash stays open.
  ASSERT_EQ(rdr_crypt_hash_init(ctx, 0x8004, &h), 0u);
  st.value_cut = 1;
  unsigned char value[64];
  size_t len = sizeof(value);
  EXPECT_EQ(rdr_crypt_hash_getval(ctx, h, value, &len), 87u);
  // The double still holds its data, so the same open hash can fetch the full 20 bytes now. No
  // data was sent, so this is the digest of an empty message.
  st.value_cut = 0;
  len = sizeof(value);
  EXPECT_EQ(rdr_crypt_hash_getval(ctx, h, value, &len), 0u);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(rdr_crypt_hash_destroy(ctx, h), 0u);
}

TEST_F(Carrier, OtherReadersDoNotHash) {
  // This card answers 9000 to everything, so the 50 comes from the reader's name and not from a
  // refusal by the card; a SafeTouch with that bare answer would give 87.
  start("Plain 00 00", [](const Bytes&) { return hx("90 00"); });
  TRdrHash* h = nullptr;
  EXPECT_EQ(rdr_crypt_hash_init(ctx, 0x8004, &h), 50u);
}

}  // namespace
