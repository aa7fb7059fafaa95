// Label layers: the command labels byte for byte, the file labels over the in-memory file system.
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "libapdu/applets.h"
#include "libapdu/label.h"
#include "libapdu/layer_factory.h"
#include "libapdu/token_type.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// Copies the literal's bytes unchanged, so Cyrillic text arrives as UTF-8: "Привет" becomes 12
// bytes, which the padding counts in the PRO tests rely on.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Borrowed pointer to the file system made last by shared_fake; it owns nothing and dangles once
// the holder of that file system is destroyed. The tests build the applet first and use g_fs only
// while it lives.
FakeFs* g_fs = nullptr;
// The raw pointer is noted before ownership moves to the caller, which lets a test fill the same
// file system the label layer works on and read its log.
std::unique_ptr<IAppFS> shared_fake(IApplet&) {
  auto fs = std::make_unique<FakeFs>();
  g_fs = fs.get();
  return fs;
}

// A card that answers 90 00 to everything; the host's transcript keeps what was sent.
struct OkCard : vcard::Card {
  vcard::Bytes atr() const override { return atr_; }
  vcard::Bytes transmit(const vcard::Bytes&) override { return {0x90, 0x00}; }
  vcard::Bytes atr_{0x3B, 0x80, 0x80, 0x01, 0x01};
};

// A type without a case of its own gets the PRO applet and no error, so a new applet type needs a
// case here before a test can use it.
std::unique_ptr<IApplet> applet_of(uint16_t type, ISender* sender) {
  switch (type) {
    case applet_type::dataStore: return std::make_unique<CAppletDataStore>(sender);
    case applet_type::fkn: return std::make_unique<CAppletFKN>(sender);
    case applet_type::gost: return std::make_unique<CAppletGost>(sender);
    case applet_type::gost2: return std::make_unique<CAppletGost2>(sender);
    case applet_type::java: return std::make_unique<CAppletJava>(sender);
    case applet_type::zivud: return std::make_unique<CAppletZivud>(sender);
    case applet_type::ziriziduz: return std::make_unique<CAppletZiriziduz>(sender);
    default: return std::make_unique<CAppletPro>(sender);
  }
}

}  // namespace

TEST(CommandLabels, ReadWriteAndLimits) {
  // 255 bytes is the most a one-byte length can state (FF in the gost2 row); the rows that append
  // one more "41" step just over that limit.
  const std::string label255 = repeat("41", 255);
  // Labels and wanted values are hex text, and code 0 means that nothing was raised. In the first
  // gost read the leading 07 is dropped, although nine bytes follow it, and the closing spaces are
  // trimmed, leaving 4A61436172; dataStore, fkn and gost2 answers have no such byte to drop. On
  // writing, dataStore and gost put 02 after the label while gost2 ends with the label itself.
  struct Case { uint16_t type; bool write; std::string label; Script script; uint32_t code; std::string want; } cases[] = {
      {applet_type::dataStore, false, "", {{"8030100000", "4A61436172746120202020" "9000"}}, 0, "4A614361727461"},
      {applet_type::dataStore, false, "", {{"8030100000", "20202020" "9000"}}, 0, ""},
      {applet_type::gost, false, "", {{"801710000101", "07" "4A6143617220202020" "9000"}}, 0, "4A61436172"},
      {applet_type::gost, false, "", {{"801710000101", "9000"}}, 0, ""},  // an empty answer: an empty label
      {applet_type::gost, false, "", {{"801710000101", "07" "9000"}}, 0, ""},
      {applet_type::fkn, false, "", {{"8038200100", "464B4E20" "9000"}}, 0, "464B4E"},
      {applet_type::gost2, false, "", {{"8038200100", "474F535432" "9000"}}, 0, "474F535432"},
      {applet_type::dataStore, true, "CCE5F2EAE0", {{"8030200005CCE5F2EAE002", "9000"}}, 0, ""},
      {applet_type::gost, true, "4142", {{"80172000024142" "02", "9000"}}, 0, ""},
      {applet_type::gost2, true, "4142", {{"80383001024142", "9000"}}, 0, ""},
      {applet_type::gost2, true, label255, {{"80383001FF" + label255, "9000"}}, 0, ""},
      {applet_type::dataStore, true, label255 + "41", {}, 0x6B00, ""},  // over 255 bytes: nothing sent
      {applet_type::gost, true, label255 + "41", {}, 0x6B00, ""},
      {applet_type::gost2, true, label255 + "41", {}, 0x6B00, ""},
      {applet_type::fkn, true, "41", {}, 0xFACE, ""},
      {applet_type::dataStore, true, "41", {{"80302000014102", "6A82"}}, 0x6A82, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.write ? " write " : " read ") + c.label.substr(0, 16));
    ScriptedToken t(c.script);
    auto sender = t.sender();
    auto applet = applet_of(c.type, sender.get());
    Bytes got;
    // The read stores its result from inside the lambda, so got stays empty when the call raises
    // an error.
    EXPECT_EQ(raised([&] {
                if (c.write)
                  applet->label()->write(hex(c.label));
                else
                  got = applet->label()->read();
              }),
              c.code);
    if (c.code == 0 && !c.write) {
      EXPECT_EQ(to_hex(got), c.want);
    }
    EXPECT_EQ(applet->label()->encoding(), 2u);
    EXPECT_EQ(t.card.done(), "");
  }
}

// The label takes the first 32 bytes of a 34-byte file: 6 of text and 26 of padding. The closing
// AABB stands for content behind the label that a write has to leave alone.
TEST(FileLabels, ZiriziduzFile) {
  // The replacement has to be in place before the applet is built, and being declared first it is
  // also removed last.
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSZiriziduz, shared_fake);
  // No sender is needed, because this label is read and written through the file system alone.
  CAppletZiriziduz applet(nullptr);
  g_fs->add_dir({0x3F00, 0x3000});
  g_fs->add_file({0x3F00, 0x3000, 0xC000}, hex("4C6162656C21" + repeat("00", 26) + "AABB"));
  EXPECT_EQ(to_hex(applet.label()->read()), "4C6162656C21");
  applet.label()->write(text("Label!"));
  // The file is read directly because the label's own read drops the padding; only the raw bytes
  // show that a write fills up with 20 where the file held 00.
  g_fs->select({0x3F00, 0x3000, 0xC000});
  Bytes stored(34);
  g_fs->read(stored, 0);
  EXPECT_EQ(to_hex(stored), "4C6162656C21" + repeat("20", 26) + "AABB");
  EXPECT_EQ(applet.label()->encoding(), 3u);
  applet.label()->write(text(repeat("x", 32)));  // 32 bytes are taken
  // Clearing the log here lets the final check cover just the three refused writes, which must
  // fail before any file is selected.
  g_fs->log.clear();
  EXPECT_EQ(raised([&] { applet.label()->write(text(repeat("x", 33))); }), 0x6B00u);
  // Three bytes are well within the length limit, so this refusal and the next come from the byte
  // values 80 and 00.
  EXPECT_EQ(raised([&] { applet.label()->write(hex("41" "80" "42")); }), 0x6B00u);
  EXPECT_EQ(raised([&] { applet.label()->write(hex("41" "00" "42")); }), 0x6B00u);
  EXPECT_TRUE(g_fs->log.empty());
}

TEST(FileLabels, JavaAndZivudResizeThenRenewTheVolatileValue) {
  // In the resize command the bytes 0005 are the length of "Metka", so another label text needs
  // another expected command. The two applets differ in the instruction byte: 1A and 1B for Java,
  // 17 and 1D for Zivud.
  struct Case { uint16_t type; FsClass fs; const char* resize; const char* volatile_prefix; } cases[] = {
      {applet_type::java, FsClass::CFSJava, "801A00000403020005" "00", "801B0000121010"},
      {applet_type::zivud, FsClass::CFSZivud, "80170000040302000500", "801D0000121010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resize);
    libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(c.fs, shared_fake);
    OkCard card;
    HostedCard hosted(card);
    auto sender = hosted.sender();
    auto applet = applet_of(c.type, sender.get());
    g_fs->add_file({0x0002}, text("old label"));
    EXPECT_EQ(to_hex(applet->label()->read()), to_hex(text("old label")));
    // The read above leaves its own entries, so both records are emptied to leave only what the
    // write does.
    hosted.host.transcript().clear();
    g_fs->log.clear();
    applet->label()->write(text("Metka"));
    const auto& sent = hosted.host.transcript().exchanges();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(vcard::to_hex(sent[0].command), c.resize);
    const std::string v = vcard::to_hex(sent[1].command);
    EXPECT_EQ(v.substr(0, 14), c.volatile_prefix);
    // 23 bytes are the 5-byte header, the two bytes 10 10 and a 16-byte value; Lc 12 (18) counts
    // the last two parts. The value therefore starts at index 7, and being random it is checked by
    // size and first bit only.
    EXPECT_EQ(sent[1].command.size(), 23u);
    EXPECT_EQ(sent[1].command[7] & 1, 1);  // the first random byte is odd
    EXPECT_EQ(g_fs->log, (std::vector<std::string>{"select 0002", "select 0002", "write 0002"}));
    hosted.host.transcript().clear();
    EXPECT_EQ(raised([&] { applet->label()->write(text(repeat("x", 33))); }), 0x6B00u);
    EXPECT_EQ(hosted.host.transcript().count(), 0u);
    EXPECT_EQ(applet->label()->encoding(), 3u);
  }
}

TEST(FileLabels, ProFilesAndTheWindows1251Copy) {
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSPro4, shared_fake);
  const Bytes atr(TTokenType::TAladdinPro42.atr, TTokenType::TAladdinPro42.atr + TTokenType::TAladdinPro42.atrLength);
  // The script is empty because the label work goes through the file system; a command sent to the
  // card would find no answer prepared.
  ScriptedToken pro(Script{}, atr);
  auto sender = pro.sender();
  CAppletPro applet(sender.get());
  g_fs->add_dir({0x3F00, 0x6666});
  g_fs->add_dir({0x3F00, 0x6666, 0x1000});
  g_fs->add_file({0x3F00, 0x6666, 0x0001}, Bytes(16));
  // Without the UTF-8 file the one-byte copy is read and converted.
  g_fs->add_file({0x3F00, 0x6666, 0x1000, 0x0002}, hex("CF" "F0E8E2E5F2"));
  EXPECT_EQ(to_hex(applet.label()->read()), to_hex(text("Привет")));
  // Once this file exists it is preferred to the one-byte copy, both for the write below and for
  // the next read.
  g_fs->add_file({0x3F00, 0x6666, 0x1000, 0x0005}, Bytes(32));
  g_fs->log.clear();
  applet.label()->write(text("Привет"));
  // The FIPS answer (no 3F00/6666/5000/0002) was read and kept by the first read.
  EXPECT_EQ(g_fs->log, (std::vector<std::string>{"select 3F00 6666 1000 0005",
                                                  "write 3F00 6666 1000 0005", "select 3F00 6666 1000 0002",
                                                  "write 3F00 6666 1000 0002", "select 3F00 6666 0001",
                                                  "write 3F00 6666 0001"}));
  // The whole file comes back: the label padded with 00 to 32 bytes.
  EXPECT_EQ(to_hex(applet.label()->read()), to_hex(text("Привет")) + repeat("00", 20));
  g_fs->select({0x3F00, 0x6666, 0x1000, 0x0002});
  Bytes copy(32);
  g_fs->read(copy, 0);
  EXPECT_EQ(to_hex(copy), "CFF0E8E2E5F2" + repeat("00", 26));
  // A 32-byte copy loses its last byte to the final 00; 33 bytes are refused.
  applet.label()->write(text(repeat("z", 32)));
  g_fs->select({0x3F00, 0x6666, 0x1000, 0x0002});
  g_fs->read(copy, 0);
  EXPECT_EQ(to_hex(copy), repeat("7A", 31) + "00");
  g_fs->log.clear();
  EXPECT_EQ(raised([&] { applet.label()->write(text(repeat("z", 33))); }), 0x6B00u);
  // The limit counts UTF-8 bytes: "Ж" takes two, so the text is 33 bytes long although its
  // one-byte copy would fit in 32.
  EXPECT_EQ(raised([&] { applet.label()->write(text("Ж" + repeat("z", 31))); }), 0x6B00u);  // 33 bytes, copy 32
  EXPECT_EQ(raised([&] { applet.label()->write(text("日本")); }), 0x6281u);  // outside Windows-1251
  // Length and conversion are both checked before the first select, so a refused label cannot
  // leave one file updated and another old.
  EXPECT_TRUE(g_fs->log.empty());
  EXPECT_EQ(pro.card.done(), "");
}

TEST(FileLabels, ProFipsLabelAlone) {
  libapdu::testing::ScopedLayer<FsClass, FsMaker> fs(FsClass::CFSPro4, shared_fake);
  const Bytes atr(TTokenType::TAladdinPro42.atr, TTokenType::TAladdinPro42.atr + TTokenType::TAladdinPro42.atrLength);
  ScriptedToken pro(Script{}, atr);
  auto sender = pro.sender();
  CAppletPro applet(sender.get());
  g_fs->add_dir({0x3F00, 0x6666});
  g_fs->add_dir({0x3F00, 0x6666, 0x5000});
  // This file must exist before the first label call, since the answer to whether it is there is
  // kept afterwards. Its presence sends the label here instead of to 1000/0005.
  g_fs->add_file({0x3F00, 0x6666, 0x5000, 0x0002}, Bytes(32));
  g_fs->add_file({0x3F00, 0x6666, 0x0001}, Bytes(16));
  applet.label()->write(text("FIPS"));
  EXPECT_EQ(to_hex(applet.label()->read()), to_hex(text("FIPS")) + repeat("00", 28));
  // Single entries are counted instead of comparing the whole log, so selects made while looking
  // for the file do not matter.
  EXPECT_EQ(std::count(g_fs->log.begin(), g_fs->log.end(), "write 3F00 6666 5000 0002"), 1);
  EXPECT_EQ(std::count(g_fs->log.begin(), g_fs->log.end(), "write 3F00 6666 1000 0005"), 0);
}
