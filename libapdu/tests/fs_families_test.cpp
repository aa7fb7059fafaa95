// The DataStore, GOST-2, FKN and GOST file systems byte for byte over scripted cards.
#include <gtest/gtest.h>

#include <cstdio>

#include "libapdu/applets.h"
#include "libapdu/file_ops.h"
#include "libapdu/fs_families.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// Masking to the low byte lets callers pass a whole value or a shifted one: slot and tagLE split
// numbers into bytes this way. h4 does the same with the low 16 bits, which attr uses to cut a tag
// in two.
std::string h2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}
std::string h4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}
// A DataStore record command and its answer data with 90 00.
std::string ds(const std::string& p1, const std::string& data) {
  // The length byte is half the number of hex digits, so ds("60", "0000") gives 80 20 60 00 02 00
  // 00 00. The data must have an even number of digits and stay below 256 bytes, as h2 would cut a
  // larger length.
  return "8020" + p1 + "00" + h2(unsigned(data.size() / 2)) + data + "00";
}
std::string ok(const std::string& data = "") { return data + "9000"; }
// A 7-byte directory record.
std::string rec(unsigned number, unsigned parent, unsigned id, unsigned protect, unsigned size) {
  return h4(number) + h2(parent) + h2(id) + h2(protect) + h4(size);
}
// The free-memory query of the DataStore information layer on a card without the JaCarta-3
// manager: the status record's 16-bit field.
Script dsMemory(unsigned free) {
  // The free field follows five bytes and is followed by 23, which makes a status record of 30
  // bytes.
  return {{"00A4040008A000000448FF0000", "6A82"},
          {"8030300000", "0000000000" + h4(free) + repeat("00", 23) + "9000"}};
}
Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A token over the script with the applet of the family.
template <class Applet>
struct On {
  // The members are built in the order of their declaration, token, sender, applet, because each
  // needs the one before it. They are destroyed in reverse, so the applet's plain pointer to the
  // sender stays valid for the applet's whole life.
  explicit On(Script s) : t(std::move(s)), sender(t.sender()), applet(sender.get()) {}
  IAppFS& fs() { return *applet.fs(); }
  CAdapter adapter() { return AppletToAdapter(applet); }
  ScriptedToken t;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Applet applet;
};

CFileInfo dir() { return CFileInfo{2, 0, 0, 1, 3}; }
// user goes into writeAccess. The defaults describe a file that is free to read but needs
// reference 1 to write.
CFileInfo file(uint16_t size, uint8_t read = 0, uint8_t user = 1) { return CFileInfo{1, size, read, user, 3}; }

}  // namespace

// ---- DataStore -------------------------------------------------------------------------------

TEST(fs, DataStoreFirstCreateBindsTheRootThenTheRecordUnderIt) {
  // A bind carries 01, the protect byte, the parent's record number and the one-byte id. With an
  // empty listing the root has no record yet, so it is bound first as 3F under 3F. The card
  // numbers it 0005, and that 05 becomes the parent byte in the bind of E00E.
  On<CAppletDataStore> c(Script{{ds("60", "0000"), ok()},
                          {ds("10", "0000"), ok()},
                          {ds("50", "01003F3F"), ok("0005")},
                          {ds("10", "0000"), ok()},
                          {ds("50", "010005EE"), ok("0006")}});
  c.fs().select({});
  EXPECT_EQ(c.fs().info().type, 2);
  c.fs().create(0xE00E, dir(), Bytes{});
  // The script is used up at this point, so the selects and the listing below have to be answered
  // from the tree in memory.
  EXPECT_EQ(c.t.card.done(), "");
  c.fs().select({0xE00E});
  EXPECT_EQ(c.fs().info().type, 2);
  c.fs().select({0x3F00});
  EXPECT_EQ(c.fs().list(2), std::vector<uint16_t>{0xE00E});
}

TEST(fs, DataStoreIdentifierTableAndTree) {
  // Root 0001, E00E 0002 with files AF (0001) and 30 (not in the table); 0B under a parent that
  // does not exist (09) hangs outside the root.
  const std::string page = rec(1, 0x3F, 0x3F, 0, 0) + rec(2, 0x01, 0xEE, 0, 0) + rec(3, 0x02, 0xAF, 1, 10) +
                           rec(4, 0x02, 0x30, 0, 10) + rec(5, 0x09, 0x0B, 0, 0);
  // The page holds records 1 to 5, so the next listing starts at 0006, and its empty answer ends
  // the loop. The four commands after it belong to the two creates further down that succeed.
  On<CAppletDataStore> c(Script{{ds("60", "0000"), ok(page)},
                          {ds("60", "0006"), ok()},
                          {ds("10", "0000"), ok()},
                          {ds("50", "010001A9"), ok("0007")},  // 0001 is written as A9
                          {ds("10", "0000"), ok()},
                          {ds("50", "010001F7"), ok("0008")}});
  c.fs().select({0xE00E});
  // Record 4 is a file in the same directory, but its id 30 stands for no FID, so it is left out
  // of the listing.
  EXPECT_EQ(c.fs().list(1), std::vector<uint16_t>{0x0001});
  c.fs().select({0xE00E, 0x0001});
  EXPECT_EQ(c.fs().info().readAccess, 1);
  EXPECT_EQ(c.fs().info().writeAccess, 1);
  EXPECT_EQ(c.fs().info().size, 10);
  EXPECT_EQ(raised([&] { c.fs().select({0x0B00}); }), 0x6A82u);  // its path is 0B00 alone
  c.fs().select({});
  // F008 has no one-byte id and cannot be stored, while F007 below is written as F7.
  EXPECT_EQ(raised([&] { c.fs().create(0xF008, dir(), Bytes{}); }), 0x6B00u);  // nothing sent
  EXPECT_EQ(raised([&] { c.fs().create(0x3FFF, dir(), Bytes{}); }), 0x6900u);
  EXPECT_EQ(raised([&] { c.fs().create(0xE00E, dir(), Bytes{}); }), 0x6A89u);
  c.fs().select({});
  // 0x4001 is 16385 bytes. The script holds no memory query, so the size is refused before the
  // card is asked for its free space.
  EXPECT_EQ(raised([&] { c.fs().create(0xF001, file(0x4001), Bytes{}); }), 0x6400u);
  c.fs().create(0x0001, dir(), Bytes{});
  c.fs().select({});
  c.fs().create(0xF007, file(0), Bytes{});  // size 0: no memory query, kept as a directory
  EXPECT_EQ(c.t.card.done(), "");
  c.fs().select({0xF007});
  EXPECT_EQ(c.fs().info().size, 0);
  c.fs().select({0xE00E});
  EXPECT_EQ(raised([&] { c.fs().remove(); }), 0x6900u);  // still holds a file; nothing sent
  c.fs().select({});
  EXPECT_EQ(raised([&] { c.fs().remove(); }), 0x6900u);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, DataStoreListingAndBindAnswersAreChecked) {
  // An expected code of 0 means the select must succeed. Thirteen bytes are one whole 7-byte
  // record and six bytes over, which is refused rather than cut down. The status 6701 from the
  // card reaches the caller as 6A82.
  struct Case { const char* name; Script script; uint32_t code; } cases[] = {
      {"13 bytes", {{ds("60", "0000"), ok(repeat("00", 13))}}, 0x6281},
      // The card answers the same records again: the second page starts below its start.
      {"repeated page", {{ds("60", "0000"), ok(rec(0, 0x3F, 0x3F, 0, 0))}, {ds("60", "0001"), ok(rec(0, 0x3F, 0x3F, 0, 0))}}, 0x6281},
      // A last record numbered FFFF ends the listing (the next start would wrap to 0).
      {"FFFF ends", {{ds("60", "0000"), ok(rec(0xFFFF, 0x3F, 0x3F, 0, 0))}}, 0},
      {"card refuses", {{ds("60", "0000"), "6701"}}, 0x6A82},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    On<CAppletDataStore> c(k.script);
    EXPECT_EQ(raised([&] { c.fs().select({}); }), k.code);
    EXPECT_EQ(c.t.card.done(), "");
  }
  // A bind answer without two data bytes.
  for (const char* answer : {"", "05"}) {
    // The answer to a bind is the new record's number in two bytes. It is needed as the parent
    // byte of the next bind, so an empty or one-byte answer stops the create before the child's
    // commands.
    On<CAppletDataStore> c(Script{{ds("60", "0000"), ok()}, {ds("10", "0000"), ok()}, {ds("50", "01003F3F"), ok(answer)}});
    c.fs().select({});
    EXPECT_EQ(raised([&] { c.fs().create(0xE00E, dir(), Bytes{}); }), 0x6281u);
    EXPECT_EQ(c.t.card.done(), "");
  }
}

TEST(fs, DataStoreParentsNumberedFrom256AreRefusedBeforeAnythingIsSent) {
  // A root numbered 0100 would give its children the parent byte 00.
  On<CAppletDataStore> c(Script{{ds("60", "0000"), ok(rec(0x100, 0x3F, 0x3F, 0, 0))}, {ds("60", "0101"), ok()}});
  // The listing continues at 0101, so a record number above one byte is accepted when read; the
  // refusal comes when that record is to become a parent.
  c.fs().select({});
  EXPECT_EQ(raised([&] { c.fs().create(0xE00E, dir(), Bytes{}); }), 0x6400u);
  EXPECT_EQ(c.t.card.done(), "");
  // A root the card numbers 0200 when it is first bound: the child is refused before its commands.
  On<CAppletDataStore> d(Script{{ds("60", "0000"), ok()}, {ds("10", "0000"), ok()}, {ds("50", "01003F3F"), ok("0200")}});
  d.fs().select({});
  EXPECT_EQ(raised([&] { d.fs().create(0xE00E, dir(), Bytes{}); }), 0x6400u);
  EXPECT_EQ(d.t.card.done(), "");
}

namespace {
// Root 0001, E00E 0002, F001 0003 (300 bytes) in it.
std::string tree300() { return rec(1, 0x3F, 0x3F, 0, 0) + rec(2, 0x01, 0xEE, 0, 0) + rec(3, 0x02, 0xF1, 0, 300); }
Script loaded300() { return {{ds("60", "0000"), ok(tree300())}, {ds("60", "0004"), ok()}}; }
Script readAll300(const std::string& a, const std::string& b) {
  // Each read names the record, the offset and the length: record 0003 from 0 for C8 (200) bytes,
  // then from 00C8 for 64 (100) bytes, together the 300 bytes of the file.
  return {{ds("30", "0003000000C8"), ok(a)}, {ds("30", "000300C80064"), ok(b)}};
}
}  // namespace

TEST(fs, DataStoreWriteRewritesTheWholeFile) {
  const std::string a = repeat("11", 200), b = repeat("22", 100);
  const std::string a2 = repeat("11", 198) + "AAAA", b2 = repeat("AA", 8) + repeat("22", 92);
  // Ten bytes at offset 198 cross the 200-byte chunk border: two land at the end of the first
  // chunk and eight at the start of the second. The old content is read first, a new 300-byte
  // (012C) copy is written beside it, and the final bind 00 0003 puts the copy in place of record
  // 3. Until that bind the old record is untouched.
  On<CAppletDataStore> c(loaded300() + readAll300(a, b) +
                         Script{{ds("10", "012C"), ok()},
                                {ds("40", "000000C8" + a2), ok()},
                                {ds("40", "00C80064" + b2), ok()},
                                {ds("50", "000003"), ok()}});
  c.fs().select({0xE00E, 0xF001});
  c.fs().write(hex(repeat("AA", 10)), 198);
  EXPECT_EQ(c.t.card.done(), "");
  // Offset 300 is already the end of the file, and a write does not extend it. The read below
  // covers 299 to 301 and is refused with a different code; neither sends a command.
  EXPECT_EQ(raised([&] { c.fs().write(hex("00"), 300); }), 0x6A84u);
  Bytes past(2);
  EXPECT_EQ(raised([&] { c.fs().read(past, 299); }), 0x6282u);
}

TEST(fs, DataStoreReRegistersWhenTheCardCannotHoldASecondCopy) {
  const std::string a = repeat("11", 200), b = repeat("22", 100);
  // The card refuses room for a second copy with 6F00, so the old record is deleted first and the
  // request repeated. The content is then bound as a new file, F1 under parent 02, and gets the
  // new number 0009. No read comes first, because the write covers all 300 bytes and nothing old
  // has to be kept.
  On<CAppletDataStore> c(loaded300() + Script{{ds("10", "012C"), "6F00"},
                                              {ds("20", "0003"), ok()},
                                              {ds("10", "012C"), ok()},
                                              {ds("40", "000000C8" + a), ok()},
                                              {ds("40", "00C80064" + b), ok()},
                                              {ds("50", "010002F1"), ok("0009")},
                                              {ds("30", "000900000001"), ok("11")}});
  c.fs().select({0xE00E, 0xF001});
  c.fs().write(hex(a + b), 0);
  c.fs().select({0xE00E, 0xF001});
  Bytes one(1);
  c.fs().read(one, 0);  // through record 0009
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, DataStoreAFailureAfterTheDeleteMakesTheNextSelectReadTheCard) {
  const std::string a = repeat("11", 200), b = repeat("22", 100);
  // Here the old record is already deleted when writing the new one fails, so the tree in memory
  // no longer matches the card. The next select therefore lists from 0000 again and finds just the
  // root and E00E.
  On<CAppletDataStore> c(loaded300() + Script{{ds("10", "012C"), "6F00"},
                                              {ds("20", "0003"), ok()},
                                              {ds("10", "012C"), ok()},
                                              {ds("40", "000000C8" + a), "6702"},
                                              {ds("60", "0000"), ok(rec(1, 0x3F, 0x3F, 0, 0) + rec(2, 0x01, 0xEE, 0, 0))},
                                              {ds("60", "0003"), ok()}});
  c.fs().select({0xE00E, 0xF001});
  EXPECT_EQ(raised([&] { c.fs().write(hex(a + b), 0); }), 0x6400u);
  EXPECT_EQ(raised([&] { c.fs().select({0xE00E, 0xF001}); }), 0x6A82u);  // lost, and said so
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, DataStoreRemoveKeepsTheRemovedFileCurrent) {
  On<CAppletDataStore> c(loaded300() + Script{{ds("20", "0003"), ok()}});
  // The script still starts with the listing commands, so this refusal must come without reading
  // the card; the first select is what loads the tree.
  EXPECT_EQ(raised([&] { c.fs().list(1); }), 0x6283u);  // before the first select
  c.fs().select({0xE00E, 0xF001});
  c.fs().remove();
  // The description of the removed file is still at hand although its path can no longer be
  // selected.
  EXPECT_EQ(c.fs().info().size, 300);
  EXPECT_EQ(raised([&] { c.fs().select({0xE00E, 0xF001}); }), 0x6A82u);
  c.fs().select({0xE00E});
  EXPECT_TRUE(c.fs().list(1).empty());
  EXPECT_EQ(raised([&] { c.fs().list(3); }), 0xFACEu);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, DataStoreFileOfASizeAsksForTheFreeMemory) {
  // The file needs 80 bytes (0050). With 79 free it is refused before a record is requested; with
  // exactly 80 it goes through. The memory is asked for again on the second create, so an earlier
  // answer is not reused. Read access 1 becomes the protect byte in 01 01 01 F2.
  On<CAppletDataStore> c(Script{{ds("60", "0000"), ok(rec(1, 0x3F, 0x3F, 0, 0))}, {ds("60", "0002"), ok()}} +
                         dsMemory(79) + dsMemory(80) +
                         Script{{ds("10", "0050"), ok()}, {ds("50", "010101F2"), ok("0002")}});
  c.fs().select({});
  EXPECT_EQ(raised([&] { c.fs().create(0xF002, file(80, 1), Bytes{}); }), 0x6400u);
  c.fs().create(0xF002, file(80, 1), Bytes{});
  EXPECT_EQ(c.t.card.done(), "");
}

// ---- DataStore, second format ------------------------------------------------------------------

namespace {
// The eleven writes of a table image, then its bind.
Script tableWrite(const std::string& image, const std::string& bind, const std::string& answer) {
  // Room for the whole table, 0800 or 2048 bytes, is requested before the first chunk.
  Script s{{ds("10", "0800"), ok()}};
  for (unsigned p = 0; p < 2048; p += 200) {
    // Ten chunks of 200 reach offset 2000, and the eleventh carries the last 48 bytes. Positions
    // in the image are doubled because it is held as hex text.
    const unsigned n = p + 200 <= 2048 ? 200 : 2048 - p;
    s.push_back({ds("40", h4(p) + h4(n) + image.substr(2 * p, 2 * n)), ok()});
  }
  s.push_back({ds("50", bind), ok(answer)});
  return s;
}
// Both numbers go low byte first, so slot(0, 0xE00E) is 00 00 0E E0. The parent is the record
// number of the directory above, except for the root, which names 3F00 as its own parent.
std::string slot(unsigned parent, unsigned fid) { return h2(parent) + h2(parent >> 8) + h2(fid) + h2(fid >> 8); }
std::string image(std::vector<std::pair<unsigned, std::string>> slots) {
  std::string img = repeat("00", 2048);
  // A slot is four bytes, eight hex digits, and its index is the record number. The 2048 bytes
  // hold 512 slots, so numbers 0 to 511 fit.
  for (auto& [i, s] : slots) img.replace(8 * i, 8, s);
  return img;
}
// Mirrors the chunks of tableWrite, but each read also names the record that holds the table.
Script tableRead(unsigned number, const std::string& img) {
  Script s;
  for (unsigned p = 0; p < 2048; p += 200) {
    const unsigned n = p + 200 <= 2048 ? 200 : 2048 - p;
    s.push_back({ds("30", h4(number) + h4(p) + h4(n)), ok(img.substr(2 * p, 2 * n))});
  }
  return s;
}
// Runs fn on an applet already switched to the second format, then checks that the script was used
// up, so the tests built on it need no such check of their own.
template <class Fn>
void onV2(Script s, Fn fn) {
  On<CAppletDataStore> c(std::move(s));
  c.applet.switchToFileSystem(2);
  fn(c);
  EXPECT_EQ(c.t.card.done(), "");
}
}  // namespace

TEST(fs, DataStoreV2FirstCreateWritesTheTableTwice) {
  // In this format records are bound with the fixed ids 44 44, and the real parent and FID stand
  // in the table, whose own record is 33 33. The root gets number 0 and so slot 0; the table takes
  // number 1, and E00E gets 2 and so slot 2. The second table write ends with the bind 00 0001,
  // which replaces record 1 instead of adding another table.
  const std::string one = image({{0, slot(0x3F00, 0x3F00)}});
  const std::string two = image({{0, slot(0x3F00, 0x3F00)}, {2, slot(0, 0xE00E)}});
  onV2(Script{{ds("60", "0000"), ok()}} + Script{{ds("10", "0000"), ok()}, {ds("50", "01004444"), ok("0000")}} +
           tableWrite(one, "01003333", "0001") + Script{{ds("10", "0000"), ok()}, {ds("50", "01004444"), ok("0002")}} +
           tableWrite(two, "000001", ""),
       [](auto& c) {
         c.fs().select({});
         c.fs().create(0xE00E, dir(), Bytes{});
         c.fs().select({0xE00E});
       });
  // Records without a table show an empty root; a fresh table would orphan them.
  onV2(Script{{ds("60", "0000"), ok(rec(7, 0x44, 0x44, 0, 10))}, {ds("60", "0008"), ok()}}, [](auto& c) {
    c.fs().select({});
    EXPECT_TRUE(c.fs().list(1).empty());
    EXPECT_EQ(raised([&] { c.fs().create(0xE00E, dir(), Bytes{}); }), 0x6281u);
  });
}

TEST(fs, DataStoreV2TableWalk) {
  // Root 0, E00E 2 under it, F001 3 under E00E; 4 under a file (dropped); 5 and 6 parents of each
  // other (a cycling table: dropped); slot 8 without a record (skipped).
  const std::string img = image({{0, slot(0x3F00, 0x3F00)}, {2, slot(0, 0xE00E)}, {3, slot(2, 0xF001)},
                                 {4, slot(3, 0xF002)}, {5, slot(6, 0xAAAA)}, {6, slot(5, 0xBBBB)}, {8, slot(0, 0xCCCC)}});
  // Type, protection and size still come from the records, while the table gives the tree. Record
  // 3 has protect 1, which is why F001 reports readAccess 1 below, and record 1 with ids 33 33 is
  // the table that tableRead(1, img) serves.
  const std::string page = rec(0, 0x44, 0x44, 0, 0) + rec(1, 0x33, 0x33, 0, 2048) + rec(2, 0x44, 0x44, 0, 0) +
                           rec(3, 0x44, 0x44, 1, 50) + rec(4, 0x44, 0x44, 0, 5) + rec(5, 0x44, 0x44, 0, 0) +
                           rec(6, 0x44, 0x44, 0, 0);
  onV2(Script{{ds("60", "0000"), ok(page)}, {ds("60", "0007"), ok()}} + tableRead(1, img), [](auto& c) {
    c.fs().select({});
    EXPECT_EQ(c.fs().list(2), std::vector<uint16_t>{0xE00E});
    c.fs().select({0xE00E});
    EXPECT_EQ(c.fs().list(1), std::vector<uint16_t>{0xF001});
    c.fs().select({0xE00E, 0xF001});
    EXPECT_EQ(c.fs().info().readAccess, 1);
    EXPECT_EQ(raised([&] { c.fs().select({0xE00E, 0xF001, 0xF002}); }), 0x6A82u);
    EXPECT_EQ(raised([&] { c.fs().select({0xAAAA}); }), 0x6A82u);
  });
  // A table of the wrong size, and a short table read.
  onV2(Script{{ds("60", "0000"), ok(rec(1, 0x33, 0x33, 0, 2047))}, {ds("60", "0002"), ok()}},
       [](auto& c) { EXPECT_EQ(raised([&] { c.fs().select({}); }), 0x6281u); });
  // The table's size is right here, but the first chunk brings 199 bytes of the 200 asked for. A
  // short chunk is refused instead of being filled up, as the slots after it would shift.
  onV2(Script{{ds("60", "0000"), ok(rec(1, 0x33, 0x33, 0, 2048))}, {ds("60", "0002"), ok()},
              {ds("30", "0001000000C8"), ok(repeat("00", 199))}},
       [](auto& c) { EXPECT_EQ(raised([&] { c.fs().select({}); }), 0x6281u); });
}

TEST(fs, DataStoreV2RecordNumbersTheTableCannotHoldAreDeletedAgain) {
  // 0200 is 512, one past the last slot of the table. The number is known just after the bind, so
  // the record already exists and has to be deleted, or it would stay on the card without a place
  // in the table.
  onV2(Script{{ds("60", "0000"), ok()}, {ds("10", "0000"), ok()}, {ds("50", "01004444"), ok("0200")},
              {ds("20", "0200"), ok()}},
       [](auto& c) {
         c.fs().select({});
         EXPECT_EQ(raised([&] { c.fs().create(0xE00E, dir(), Bytes{}); }), 0x6400u);
       });
}

// ---- GOST-2 and FKN ---------------------------------------------------------------------------

namespace {
// A directory entry is seven bytes: FID, type, a zero byte, the access byte and the size. Select
// answers and listing pages share this layout.
std::string entry(unsigned fid, unsigned type, unsigned access, unsigned size) {
  return h4(fid) + h2(type) + "00" + h2(access) + h4(size);
}
}  // namespace

TEST(fs, Gost2SelectForms) {
  // An empty path and 3F00 alone give the same command without data. In longer paths one leading
  // 3F00 is dropped, so 3F00 3F00 E00E still sends one. An answer must be exactly seven bytes,
  // otherwise the entry is blank with access FF. In a file's access byte, bit 0 means free reading
  // and bit 3 free writing: 07 gives read 0 and write 2, 08 gives read 2 and write 0.
  struct Case { Path path; const char* command; const char* answer; CFileInfo want; } cases[] = {
      {{}, "804C800100", "9000", {0, 0, 0xFF, 0xFF, 3}},
      {{0x3F00}, "804C800100", "9000", {0, 0, 0xFF, 0xFF, 3}},
      {{0x3F00, 0xE00E}, "804C8002" "02E00E00", "E00E02000000009000", {2, 0, 0, 2, 3}},
      {{0x3F00, 0x3F00, 0xE00E}, "804C8002" "043F00E00E00", "E00E02000000009000", {2, 0, 0, 2, 3}},
      {{0xE00E, 0xF001}, "804C8002" "04E00EF00100", "F0010100070050" "9000", {1, 0x50, 0, 2, 3}},
      {{0xF001}, "804C8002" "02F00100", "F0010100080050" "9000", {1, 0x50, 2, 0, 3}},
      {{0xF001}, "804C8002" "02F00100", "F00101000900" "9000", {0, 0, 0xFF, 0xFF, 3}},    // 6 bytes
      {{0xF001}, "804C8002" "02F00100", "F001010009005000" "9000", {0, 0, 0xFF, 0xFF, 3}},  // 8 bytes
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.command);
    On<CAppletGost2> c(Script{{k.command, k.answer}});
    c.fs().select(k.path);
    const CFileInfo i = c.fs().info();
    EXPECT_EQ(std::vector<int>({i.type, i.size, i.readAccess, i.writeAccess, i.extra}),
              std::vector<int>({k.want.type, k.want.size, k.want.readAccess, k.want.writeAccess, k.want.extra}));
    EXPECT_EQ(c.t.card.done(), "");
  }
  // After a select answer of 8 bytes the entry is nothing: no listing, no reading.
  On<CAppletGost2> c(Script{{"804C800202F00100", "F001010009005000" "9000"}});
  c.fs().select({0xF001});
  // Neither the listing nor the read has a command in the script, so the blank entry is refused
  // before the card is asked.
  EXPECT_EQ(raised([&] { c.fs().list(1); }), 0x6283u);
  Bytes one(1);
  EXPECT_EQ(raised([&] { c.fs().read(one, 0); }), 0x6282u);
}

TEST(fs, Gost2AndFknCreateWithTheirAccessWords) {
  // The low digit of the access word follows the same bits: bit 0 is set when readAccess is 0 and
  // bit 3 when writeAccess is 0. Both protected gives B6, both free BF, free reading alone B7,
  // free writing alone BE; FKN uses 24, 2D and 25 for the first three. Files take two 10 commands,
  // with 0000 and then the size, before the create, while directories go straight to theirs. Size
  // 7FEB and type 3 are refused with nothing sent.
  struct Case { bool fkn; CFileInfo info; Script script; uint32_t code; } cases[] = {
      {false, {1, 0x50, 2, 2, 3}, {{"804C1000020000", "9000"}, {"804C1000020050", "9000"}, {"804C300104F0020DB6", "9000"}}, 0},
      {false, {1, 0x7FEA, 0, 0, 3}, {{"804C1000020000", "9000"}, {"804C1000027FEA", "9000"}, {"804C300104F0020DBF", "9000"}}, 0},
      {false, {1, 1, 0, 2, 3}, {{"804C1000020000", "9000"}, {"804C1000020001", "9000"}, {"804C300104F0020DB7", "9000"}}, 0},
      {false, {1, 1, 2, 0, 3}, {{"804C1000020000", "9000"}, {"804C1000020001", "9000"}, {"804C300104F0020DBE", "9000"}}, 0},
      {true, {1, 0x50, 2, 2, 3}, {{"804C1000020000", "9000"}, {"804C1000020050", "9000"}, {"804C300104F0020924", "9000"}}, 0},
      {true, {1, 0x50, 0, 0, 3}, {{"804C1000020000", "9000"}, {"804C1000020050", "9000"}, {"804C300104F002092D", "9000"}}, 0},
      {false, {2, 0, 0, 2, 3}, {{"804C400004F0020DB7", "9000"}}, 0},
      {true, {2, 0, 0, 2, 3}, {{"804C400004F0020925", "9000"}}, 0},
      {false, {1, 0x7FEB, 0, 0, 3}, {}, 0x6400},
      {false, {3, 0, 0, 0, 3}, {}, 0xFACE},
      {false, {1, 1, 0, 0, 3}, {{"804C1000020000", "9000"}, {"804C1000020001", "6A84"}}, 0x6A84},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.info.size) + (k.fkn ? " fkn" : " gost2"));
    if (k.fkn) {
      On<CAppletFKN> c(k.script);
      EXPECT_EQ(raised([&] { c.fs().create(0xF002, k.info, Bytes{}); }), k.code);
      EXPECT_EQ(c.t.card.done(), "");
    } else {
      On<CAppletGost2> c(k.script);
      EXPECT_EQ(raised([&] { c.fs().create(0xF002, k.info, Bytes{}); }), k.code);
      EXPECT_EQ(c.t.card.done(), "");
    }
  }
}

TEST(fs, Gost2ListingPages) {
  std::string full36, files35;
  // 36 entries of seven bytes make 252 bytes, a full page. The next page is requested by the last
  // FID received, CC00 + 35 = CC23.
  for (unsigned i = 0; i < 36; ++i) full36 += entry(0xCC00 + i, 2, 0, 0);
  for (unsigned i = 0; i < 35; ++i) files35 += entry(0xF000 + i, 1, 9, 8);
  const std::string root = "804C800100", rootAnswer = "3F0002000000009000";
  {  // 36 directories: a second page after the 36th, answered empty
    On<CAppletGost2> c(Script{{root, rootAnswer}, {"804C700100", full36 + "9000"}, {"804C700002CC2300", "9000"}});
    c.fs().select({});
    EXPECT_EQ(c.fs().list(2).size(), 36u);
    EXPECT_EQ(c.t.card.done(), "");
  }
  {  // 35 entries: one page
    On<CAppletGost2> c(Script{{root, rootAnswer}, {"804C700100", files35 + "9000"}});
    c.fs().select({});
    EXPECT_EQ(c.fs().list(1).size(), 35u);
    EXPECT_EQ(c.t.card.done(), "");
  }
  {  // a full page of directories listed for files still moves on to the files after it
    On<CAppletGost2> c(Script{{root, rootAnswer}, {"804C700100", full36 + "9000"},
                        {"804C700002CC2300", entry(0xF001, 1, 9, 8) + "9000"}});
    c.fs().select({});
    EXPECT_EQ(c.fs().list(1), std::vector<uint16_t>{0xF001});
    EXPECT_EQ(c.t.card.done(), "");
  }
  {  // a card that answers the same page again
    On<CAppletGost2> c(Script{{root, rootAnswer}, {"804C700100", full36 + "9000"}, {"804C700002CC2300", full36 + "9000"}});
    c.fs().select({});
    // The second page repeats the FIDs of the first. Accepting it would ask for what follows CC23
    // again and again, so the repeat is an error.
    EXPECT_EQ(raised([&] { c.fs().list(1); }), 0x6281u);
    EXPECT_EQ(c.t.card.done(), "");
  }
  {  // a page whose length is no multiple of 7
    On<CAppletGost2> c(Script{{root, rootAnswer}, {"804C700100", "F0010100" "9000"}});
    c.fs().select({});
    EXPECT_EQ(raised([&] { c.fs().list(1); }), 0x6281u);
  }
}

TEST(fs, Gost2AndFknChunksAndBounds) {
  // FKN under SESPAKE protocol 2: 233, 233, 34; otherwise 237, 237, 26.
  for (bool two : {true, false}) {
    SCOPED_TRACE(two);
    const unsigned n = two ? 233 : 237;
    // The file is 01F4, 500 bytes. The protocol is asked for after the select and ahead of the
    // first chunk, and the answer 05 01 10 or 05 01 08 decides the chunk size.
    Script s{{"804C800202F00100", "F00101000901F4" "9000"}, {"8038200400", std::string(two ? "050110" : "050108") + "9000"}};
    unsigned p = 0;
    // The last chunk is what remains: 500 - 466 = 34 or 500 - 474 = 26.
    for (unsigned len : {n, n, 500 - 2 * n}) {
      s.push_back({"804C600004" + h4(p) + "00" + h2(len), repeat("5A", len) + "9000"});
      p += len;
    }
    On<CAppletFKN> c(s);
    c.fs().select({0xF001});
    Bytes b(500);
    c.fs().read(b, 0);
    EXPECT_EQ(b[499], 0x5A);
    EXPECT_EQ(c.t.card.done(), "");
  }
  // A read answered one byte short or long.
  for (const char* answer : {"5A5A9000", "5A5A5A5A9000"}) {
    On<CAppletGost2> c(Script{{"804C800202F00100", "F0010100090010" "9000"}, {"804C600004000000" "03", answer}});
    c.fs().select({0xF001});
    Bytes b(3);
    // Three bytes were asked for, so answers of two or four are both refused, not padded or cut.
    EXPECT_EQ(raised([&] { c.fs().read(b, 0); }), 0x6282u);
  }
  // Bounds at the file's end and at 0x7FEF.
  On<CAppletGost2> c(Script{{"804C800202F00100", "F001010009" "7FEF" "9000"}, {"804C200206" "7FE80002" "AABB", "9000"}});
  c.fs().select({0xF001});
  Bytes b(8);
  // 7FE7 + 8 is exactly 7FEF. The file is that long, yet a transfer ending there is refused; the
  // same holds for the three bytes written at 7FEC. The write at 7FE8 ends at 7FEA and is sent.
  EXPECT_EQ(raised([&] { c.fs().read(b, 0x7FE7); }), 0x6282u);
  EXPECT_EQ(raised([&] { c.fs().write(hex("AABBCC"), 0x7FEC); }), 0x6A84u);
  c.fs().write(hex("AABB"), 0x7FE8);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, FknFactoryResetCodes) {
  const std::string code32 = repeat("31", 32);
  // The code goes out behind 05 and its length, so 32 bytes make 34 (22) bytes of data, and an
  // empty code is sent as 05 00. Five and 33 bytes are refused with 6B00 before anything is sent.
  // The status 670B comes back to the caller as 6A80.
  struct Case { std::string code; Script script; uint32_t status; } cases[] = {
      {code32, {{"80721000" "22" "0520" + code32, "9000"}}, 0},
      {"", {{"80721000" "02" "0500", "9000"}}, 0},
      {"313233343536", {{"80721000" "08" "0506313233343536", "670B"}}, 0x6A80},
      {repeat("31", 5), {}, 0x6B00},
      {repeat("31", 33), {}, 0x6B00},
  };
  for (auto& k : cases) {
    On<CAppletFKN> c(k.script);
    EXPECT_EQ(raised([&] { c.fs().factoryReset(hex(k.code)); }), k.status);
    EXPECT_EQ(c.t.card.done(), "");
  }
  // The GOST-2 file system has no factory reset and answers with the code of a missing operation,
  // leaving the card alone.
  On<CAppletGost2> g({});
  EXPECT_EQ(raised([&] { g.fs().factoryReset(Bytes{}); }), 0xFACEu);
}

TEST(fs, Gost2RemoveSelectsAgainAndMapsItsWords) {
  for (const char* sw : {"6712", "6713", "6A82"}) {
    // The select is scripted twice because remove repeats it before deleting: 804C5000 names no
    // file and acts on the one the card has selected. 6712 and 6713 both become 6900, while 6A82
    // passes unchanged.
    On<CAppletGost2> c(Script{{"804C800202F00100", "F0010100090010" "9000"}, {"804C800202F00100", "F0010100090010" "9000"},
                        {"804C5000", sw}});
    c.fs().select({0xF001});
    EXPECT_EQ(raised([&] { c.fs().remove(); }), std::string(sw) == "6A82" ? 0x6A82u : 0x6900u);
    EXPECT_EQ(c.t.card.done(), "");
  }
}

// ---- GOST ---------------------------------------------------------------------------------------

namespace {
// Tags in commands go low byte first, so 8000BADA is sent as DA BA 00 80. In answers they come
// high byte first, which is why attr builds them differently.
std::string tagLE(uint32_t t) { return h2(t) + h2(t >> 8) + h2(t >> 16) + h2(t >> 24); }
std::string setAtr(unsigned number, uint32_t tag, const std::string& value) {
  // Eight bytes stand before the value: object number (2), tag (4) and value length (2). A total
  // below 256 takes one length byte; from 256 on it is 00 and two bytes. A value of 247 bytes
  // gives FF, one of 248 gives 00 01 00.
  const unsigned n = unsigned(value.size() / 2), lc = n + 8;
  return "80133000" + (lc < 256 ? h2(lc) : "00" + h4(lc)) + h4(number) + tagLE(tag) + h4(n) + value + "00";
}
std::string attr(uint32_t tag, const std::string& value) {
  return h4(tag >> 16) + h4(tag) + h4(unsigned(value.size() / 2)) + value;
}
std::string gostStatus(unsigned free) { return repeat("00", 9) + h4(free) + repeat("00", 13) + "9000"; }
const char* kListFile = "801210000101";
}  // namespace

TEST(fs, GostEmptyCardHoldsTheRootAndE00E) {
  // The list answer is one byte, a two-byte count and then three bytes per object, so 000000 means
  // no objects. The root and E00E are present even so, and the rest of this test runs on the tree
  // in memory.
  On<CAppletGost> c(Script{{kListFile, "000000" "9000"}});
  c.fs().select({});
  EXPECT_EQ(c.fs().list(2), std::vector<uint16_t>{0xE00E});
  EXPECT_TRUE(c.fs().list(1).empty());
  c.fs().select({0xE00E});
  c.fs().select({0x3F00, 0xE00E});
  // One leading 3F00 is accepted, a second is not. The failed select leaves E00E current, and the
  // create below puts 0B00 under it.
  EXPECT_EQ(raised([&] { c.fs().select({0x3F00, 0x3F00, 0xE00E}); }), 0x6A82u);
  c.fs().create(0x0B00, dir(), Bytes{});  // a directory sends nothing
  EXPECT_EQ(raised([&] { c.fs().create(0x0B00, dir(), Bytes{}); }), 0x6A89u);
  c.fs().select({0xE00E, 0x0B00});
  c.fs().remove();
  EXPECT_EQ(raised([&] { c.fs().create(0x3FFF, dir(), Bytes{}); }), 0x6900u);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, GostFilesInTheirCommandOrder) {
  const std::string path1 = "003F0EE0000B01F0", path2 = "003F0EE0000B02F0";  // FIDs low byte first
  // A file with readAccess 2 takes two objects: 0010 holds the path, the size and the companion's
  // number (tag 8000BADA, value 11 00, low byte first), and 0011 holds the content under tag 11.
  // F002 is free to read and needs just object 0012. Its size is 0, so the memory is not queried,
  // and its content is stored as a single 00 byte with the size kept as 0000. A partial write
  // reads the whole content from 0011, patches it and stores all 100 bytes again.
  On<CAppletGost> c(Script{{kListFile, "000000" "9000"},
                     {"801510000101", gostStatus(0x6000)},
                     {"80122000010400", "0010" "9000"},
                     {"80122000010400", "0011" "9000"},
                     {setAtr(0x10, 0x8000BADA, "1100"), "9000"},
                     {setAtr(0x11, 0x02, "01"), "9000"},
                     {setAtr(0x10, 0x8000F11E, path1), "9000"},
                     {setAtr(0x11, 0x11, repeat("00", 100)), "9000"},
                     {setAtr(0x10, 0x161, "0064"), "9000"},
                     {"80122000010400", "0012" "9000"},
                     {setAtr(0x12, 0x8000F11E, path2), "9000"},
                     {setAtr(0x12, 0x11, "00"), "9000"},
                     {setAtr(0x12, 0x161, "0000"), "9000"},
                     {"801320000600111100000000", repeat("00", 8) + repeat("00", 99) + "AB" "9000"},
                     {"801320000600111100000000", repeat("00", 8) + repeat("00", 100) + "9000"},
                     {setAtr(0x11, 0x11, "CDCD" + repeat("00", 98)), "9000"},
                     {"80123000020011" "00", "9000"},
                     {"80123000020010" "00", "9000"}});
  c.fs().select({0xE00E});
  c.fs().create(0x0B00, dir(), Bytes{});
  c.fs().select({0xE00E, 0x0B00});
  c.fs().create(0xF001, file(100, 2, 2), Bytes{});
  c.fs().create(0xF002, file(0, 0, 2), Bytes{});
  c.fs().select({0xE00E, 0x0B00, 0xF002});
  Bytes none;
  c.fs().read(none, 0);  // nothing to read, nothing sent
  c.fs().select({0xE00E, 0x0B00, 0xF001});
  EXPECT_EQ(c.fs().info().readAccess, 2);
  Bytes all(100);
  c.fs().read(all, 0);
  // The answer starts with eight bytes that are not content, so the AB at its end is byte 99 of
  // the file.
  EXPECT_EQ(all[99], 0xAB);
  c.fs().write(hex("CDCD"), 0);
  // Object 0011 is deleted before 0010, the one that names it. If the second delete failed, the
  // path would still be there to select and remove again.
  c.fs().remove();  // the companion first
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, GostTableFromTheObjectsAttributes) {
  const std::string a1 = attr(0x8000F11E, "003F0EE0000B01CC01F0") + attr(0x161, "0004") + attr(0x8000BADA, "2100");
  const std::string a2 = attr(0x161, "0004");                                  // no path: dropped
  const std::string a3 = attr(0x8000F11E, "003F0EE0000B01CC02F0AA") + attr(0x161, "000003");  // odd path: 5 FIDs
  // The list names four objects, but the one with kind 01 instead of 04 is not asked for its
  // attributes. Directories come from the paths: CC01 has no object of its own and exists because
  // F001 and F002 lie below it. The spare AA byte after the fifth FID is ignored, and the size is
  // read whether it has two bytes or three. The companion number in the first object gives F001
  // its readAccess 2.
  On<CAppletGost> c(Script{{kListFile, "00" "0004" "000104" "000204" "000304" "000901" "9000"},
                     {"80134000020001" "00", a1 + "9000"},
                     {"80134000020002" "00", a2 + "9000"},
                     {"80134000020003" "00", a3 + "9000"}});
  c.fs().select({0xE00E, 0x0B00});
  EXPECT_EQ(c.fs().list(2), std::vector<uint16_t>{0xCC01});
  c.fs().select({0xE00E, 0x0B00, 0xCC01});
  EXPECT_EQ(c.fs().list(1), (std::vector<uint16_t>{0xF001, 0xF002}));
  c.fs().select({0xE00E, 0x0B00, 0xCC01, 0xF001});
  EXPECT_EQ(c.fs().info().size, 4);
  EXPECT_EQ(c.fs().info().readAccess, 2);
  c.fs().select({0xE00E, 0x0B00, 0xCC01, 0xF002});
  EXPECT_EQ(c.fs().info().size, 3);
  EXPECT_EQ(c.t.card.done(), "");
}

TEST(fs, GostAnswersAreCheckedBeforeTheyAreRead) {
  // The list needs at least three bytes and as many records as it counts. An attribute needs its
  // six header bytes and then the whole value it announces, so a length of 5 with one byte left is
  // refused. A companion number must have two bytes.
  struct Case { const char* name; Script script; } cases[] = {
      {"short list", {{kListFile, "0000" "9000"}}},
      {"count beyond the records", {{kListFile, "00" "0002" "000104" "9000"}}},
      {"attribute header cut", {{kListFile, "00" "0001" "000104" "9000"}, {"80134000020001" "00", "80000000" "00" "9000"}}},
      {"attribute value past the end", {{kListFile, "00" "0001" "000104" "9000"}, {"80134000020001" "00", "00000161" "0005" "00" "9000"}}},
      {"one-byte companion", {{kListFile, "00" "0001" "000104" "9000"}, {"80134000020001" "00", attr(0x8000BADA, "21") + "9000"}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    On<CAppletGost> c(k.script);
    EXPECT_EQ(raised([&] { c.fs().select({}); }), 0x6281u);
    EXPECT_EQ(c.t.card.done(), "");
  }
  // A getAtr answer of fewer than 8 bytes.
  CFSGost* fs = nullptr;
  On<CAppletGost> c(Script{{"801320000600011100000000", "00000000000000" "9000"}});
  // getAtr is called on the concrete class, hence the cast. The script begins with the getAtr
  // command, so creating the applet sends no listing; that waits for the first select.
  fs = dynamic_cast<CFSGost*>(&c.fs());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(raised([&] { fs->getAtr(1, 0x11); }), 0x6281u);
}

TEST(fs, GostSetAtrLengthForms) {
  const std::string v247 = repeat("01", 247), v248 = repeat("01", 248);
  On<CAppletGost> c(Script{{"80133000" "FF" "0001" "11000000" "00F7" + v247 + "00", "9000"},
                     {"80133000" "000100" "0001" "11000000" "00F8" + v248 + "00", "9000"},
                     {"80133000" "09" "0001" "11000000" "0001" "00" "00", "9000"}});
  auto* fs = dynamic_cast<CFSGost*>(&c.fs());
  fs->setAtr(1, 0x11, hex(v247));
  fs->setAtr(1, 0x11, hex(v248));
  // An empty value is sent as one 00 byte with length 1, so the total is 9; the zero-length file
  // F002 is stored the same way.
  fs->setAtr(1, 0x11, Bytes{});
  EXPECT_EQ(c.t.card.done(), "");
}
