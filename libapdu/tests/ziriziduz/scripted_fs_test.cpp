// The file system and file creation byte for byte over scripted cards: the state each operation
// leaves, the named tree's look-ups and fallback, the login-type upkeep, listings, pieces and
// the creation templates.
#include <gtest/gtest.h>

#include "libapdu/crypto.h"
#include "zir_fixture.h"

using namespace zirtest;
using apdutest::Script;
using apdutest::to_hex;
using apdutest::repeat;

namespace {

std::string h(const Bytes& b) { return to_hex(b); }

Bytes tlvOf(uint8_t tag, const Bytes& v) {
  Bytes b{tag, uint8_t(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// A select answer: 62 { 87 kind, 80 size, 86 attributes [, 84 name] } 90 00.
std::string fcp(uint8_t kind, uint16_t size, const std::string& attributes, const std::string& name = "-") {
  // The size goes high byte first: 300 becomes 80 02 01 2C. A name of "-" means no 84 object at
  // all, which is different from an 84 of length zero.
  Bytes in = tlvOf(0x87, {kind});
  const Bytes s = tlvOf(0x80, {uint8_t(size >> 8), uint8_t(size)});
  in.insert(in.end(), s.begin(), s.end());
  const Bytes a = tlvOf(0x86, hex(attributes));
  in.insert(in.end(), a.begin(), a.end());
  if (name != "-") {
    const Bytes n = tlvOf(0x84, hex(name));
    in.insert(in.end(), n.begin(), n.end());
  }
  return h(tlvOf(0x62, in)) + "9000";
}
std::string dirFcp(const std::string& name = "-") { return fcp(0x38, 0, "00200020", name); }
std::string nameAnswer(uint16_t id) { return h(hex("62048302") ) + h(Bytes{uint8_t(id >> 8), uint8_t(id)}) + "9000"; }

// Each identifier takes two bytes, so 3F00/1001 is 80A4080C 04 3F001001 00. The one-byte length
// ends at 127 identifiers.
std::string pathSelect(const Path& p) {
  Bytes c{0x80, 0xA4, 0x08, 0x0C, uint8_t(2 * p.size())};
  for (uint16_t id : p) c.insert(c.end(), {uint8_t(id >> 8), uint8_t(id)});
  c.push_back(0x00);
  return h(c);
}
// The length is fixed at 10 hex, since nameOf gives sixteen bytes: up to eight identifiers, low
// byte first, then zeros. E00E/0B00 is 0EE0 000B and twelve zero bytes.
std::string nameSelect(const Path& relative) {
  Bytes c = hex("80A4040C10");
  const Bytes n = CFSZiriziduz::nameOf(relative);
  c.insert(c.end(), n.begin(), n.end());
  c.push_back(0x00);
  return h(c);
}
Path based(Path tail) {
  Path p = ziriziduz::kBasePath;
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}
const Path kBase = ziriziduz::kBasePath;

}  // namespace

// What each operation leaves in currentPath, physicalPath, currentInfo and namePath.
TEST(fsbytes, StateEachOperationLeaves) {
  struct Case {
    const char* what;
    Script script;
    std::function<void(CFSZiriziduz&)> op;
    // current is the path as the caller gave it, physical the same place in the card's own
    // identifiers: E00E below the base directory is 0003 there. named is filled when a directory's
    // name is known and stays empty for a file.
    Path current, physical, named;
    uint8_t kind;
    uint16_t size;
  };
  const Path tokenInfo = ziriziduz::kTokenInfo;
  // In the fallback case the whole path E00E/F001 is unknown as a name (6A82), so the parent E00E
  // is looked up and F001 is selected by identifier below its 0003. selectByName stops at the name
  // answer and sends no select by path; selectByFID leaves all three paths empty.
  std::vector<Case> cases = {
      {"plain path", {{pathSelect(tokenInfo), fcp(0x01, 128, "00000020")}},
       [&](CFSZiriziduz& f) { f.select(tokenInfo); }, tokenInfo, tokenInfo, {}, 1, 128},
      {"base directory", {{pathSelect(kBase), dirFcp()}}, [](CFSZiriziduz& f) { f.select({}); }, kBase, kBase, {}, 2, 0},
      {"named directory",
       {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E}), nameAnswer(0x0003)},
        {pathSelect(based({0x0003})), dirFcp("0EE0")}},
       [](CFSZiriziduz& f) { f.select({0xE00E}); }, based({0xE00E}), based({0x0003}), based({0xE00E}), 2, 0},
      {"named file by the fallback",
       {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E, 0xF001}), "6A82"}, {nameSelect({0xE00E}), nameAnswer(0x0003)},
        {pathSelect(based({0x0003, 0xF001})), fcp(0x01, 300, "00000020")}},
       [](CFSZiriziduz& f) { f.select({0xE00E, 0xF001}); }, based({0xE00E, 0xF001}), based({0x0003, 0xF001}), {}, 1, 300},
      {"selectByName", {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E, 0x0B00}), nameAnswer(0x0007)}},
       [](CFSZiriziduz& f) { f.selectByName({0xE00E, 0x0B00}); }, based({0xE00E, 0x0B00}), based({0x0007}),
       based({0xE00E, 0x0B00}), 2, 0},
      {"selectByFID", {{"80A4000C02F00100", fcp(0x11, 40, "00000020")}}, [](CFSZiriziduz& f) { f.selectByFID(0xF001); },
       {}, {}, {}, 1, 40},
      {"named listing",
       {{pathSelect(kBase), dirFcp()}, {pathSelect(kBase), dirFcp()},
        {"8030380000", h(hex("D2120001")) + "0EE0" + std::string(28, '0') + "9000"}},
       [](CFSZiriziduz& f) {
         f.select({});
         // The listing moves namePath to E00E, the entry it has read, while currentPath and
         // physicalPath stay at the base directory.
         f.list(2);
       },
       kBase, kBase, based({0xE00E}), 2, 0},
  };
  for (Case& k : cases) {
    ZirScript s(k.script);
    EXPECT_EQ(raised([&] { k.op(s.layers.fs()); }), 0u) << k.what;
    const CFSZiriziduz& f = s.layers.fs();
    EXPECT_EQ(s.done(), "") << k.what;
    EXPECT_EQ(f.current(), k.current) << k.what;
    EXPECT_EQ(f.physical(), k.physical) << k.what;
    EXPECT_EQ(f.named(), k.named) << k.what;
    EXPECT_EQ(s.layers.fs().info().type, k.kind) << k.what;
    EXPECT_EQ(s.layers.fs().info().size, k.size) << k.what;
  }
}

TEST(fsbytes, NamedTreeLookUps) {
  // select tries the whole path as a name, then the parent's name with the last identifier below
  // it, and gives 6A82 when the parent is missing too. A single identifier has no named parent to
  // fall back on. A name holds eight identifiers, so of nine the first eight go by name at once
  // and the ninth by identifier.
  struct Case {
    const char* what;
    Path path;
    Script script;
    uint32_t code;
  } cases[] = {
      {"E00E/0B00", {0xE00E, 0x0B00},
       {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E, 0x0B00}), nameAnswer(0x0007)},
        {pathSelect(based({0x0007})), dirFcp()}}, 0},
      {"the parent by its name", {0xE00E, 0x0B00, 0xCC01, 0xF001},
       {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E, 0x0B00, 0xCC01, 0xF001}), "6A82"},
        {nameSelect({0xE00E, 0x0B00, 0xCC01}), nameAnswer(0x0009)},
        {pathSelect(based({0x0009, 0xF001})), fcp(0x01, 10, "00000000")}}, 0},
      {"one identifier no directory carries", {0x1234}, {{pathSelect(kBase), dirFcp()}, {nameSelect({0x1234}), "6A82"}},
       0x6A82},
      {"nine identifiers: the first eight by name", {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{pathSelect(kBase), dirFcp()}, {nameSelect({1, 2, 3, 4, 5, 6, 7, 8}), nameAnswer(0x0005)},
        {pathSelect(based({0x0005, 9})), fcp(0x01, 10, "00000000")}}, 0},
      {"a parent that is missing too", {0xE00E, 0xF001},
       {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E, 0xF001}), "6A82"}, {nameSelect({0xE00E}), "6A82"}}, 0x6A82},
      {"a name answer without 83", {0xE00E},
       {{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E}), "62028001" "9000"}}, 0x6A82},
  };
  for (const Case& k : cases) {
    ZirScript s(k.script);
    EXPECT_EQ(raised([&] { s.layers.fs().select(k.path); }), k.code) << k.what;
    EXPECT_EQ(s.done(), "") << k.what;
  }
  // The same answer without 83 is 6281 from selectByName but 6A82 from select, which treats it as
  // not found. Nine identifiers do not fit into the sixteen bytes of a name.
  ZirScript s({{pathSelect(kBase), dirFcp()}, {nameSelect({0xE00E}), "62028001" "9000"}});
  EXPECT_EQ(raised([&] { s.layers.fs().selectByName({0xE00E}); }), 0x6281u);
  EXPECT_EQ(raised([&] { s.layers.fs().selectByName({1, 2, 3, 4, 5, 6, 7, 8, 9}); }), 0x6A82u);
}

TEST(fsbytes, MissingBaseDirectoryIsCreatedWithTheUserReference) {
  // Creation happens in the selected directory, so the private directory is selected before
  // 00E03800 makes 5000 in it. The user reference 20 fills all six pairs of 86, and the base
  // directory is then selected again.
  ZirScript s({{pathSelect(kBase), "6A82"},
               {pathSelect(ziriziduz::kPrivateDir), kPrivateFcp},
               {kNames, kPrivateFcp},
               {"00E038001C6281198A0104830250008002000086 0C002000200020002000200020", "9000"},
               {pathSelect(kBase), dirFcp()}});
  s.layers.fs().select({});
  EXPECT_EQ(s.done(), "");
}

TEST(fsbytes, AccessConditionsFollowTheLoginType) {
  // With login type 24 the pairs ending in 20 and 23 are rewritten to 24 and 11 is kept: 0020 0020
  // 0011 0023 becomes 0024 0024 0011 0024.
  const std::string file = fcp(0x01, 8, "0020002000110023");
  {
    ZirScript s({{pathSelect({0x3F00, 0x1001}), file}, {"80E800000C620A86080024002400110024", "6A80"}});
    s.layers.fs().setLoginType(0x24);
    // The card refuses the rewrite with 6A80 and the select still succeeds; attributes and
    // writeAccess keep what the card had answered.
    s.layers.fs().select({0x3F00, 0x1001});
    EXPECT_EQ(s.done(), "");
    EXPECT_EQ(s.layers.fs().attributes(), hex("0020002000110023"));  // the card's bytes
    EXPECT_EQ(s.layers.fs().info().writeAccess, 0x20);
  }
  {
    ZirScript s({{pathSelect({0x3F00, 0x1001}), file}});  // login type 0: nothing rewritten
    s.layers.fs().select({0x3F00, 0x1001});
    EXPECT_EQ(s.done(), "");
  }
  {
    ZirScript s({{pathSelect({0x3F00, 0x1001}), fcp(0x11, 8, "0020")}});  // kind 11: no attributes
    s.layers.fs().setLoginType(0x24);
    s.layers.fs().select({0x3F00, 0x1001});
    EXPECT_EQ(s.done(), "");
    EXPECT_EQ(s.layers.fs().info().type, 0);
    EXPECT_TRUE(s.layers.fs().attributes().empty());
  }
}

TEST(fsbytes, NamesAreCutOrFilledToSixteenBytes) {
  ZirScript s({{pathSelect({0x3F00, 0x0001}), dirFcp("0EE0000B" + std::string(24, '0') + "FFFF")},
               {pathSelect({0x3F00, 0x0002}), h(hex("620D87013880020000860200208400")) + "9000"}});
  // The name is 18 bytes long: 0EE0 000B, twelve zero bytes and FFFF. The last two are cut off and
  // the zeros dropped, which leaves E00E/0B00.
  s.layers.fs().select({0x3F00, 0x0001});
  EXPECT_EQ(s.layers.fs().named(), based({0xE00E, 0x0B00}));
  // An 84 of length zero is filled up with zeros and so names the base directory itself.
  s.layers.fs().select({0x3F00, 0x0002});
  EXPECT_EQ(s.layers.fs().named(), kBase);
}

TEST(fsbytes, ListingsOfNamedAndPlainDirectories) {
  const auto d2 = [](uint16_t id, const Path& rel) {
    Bytes v{uint8_t(id >> 8), uint8_t(id)};
    const Bytes n = CFSZiriziduz::nameOf(rel);
    v.insert(v.end(), n.begin(), n.end());
    return h(tlvOf(0xD2, v));
  };
  const std::string listing = d2(1, {0xE00E}) + d2(2, {0xE00E, 0x0B00}) + d2(3, {0xE00E, 0x0C00}) + d2(4, {0x1111}) + "9000";
  // Named directories lie side by side in the base directory, whatever their depth. That is why
  // each list(2) selects the base directory first and then reads the whole listing.
  ZirScript s({{pathSelect(kBase), dirFcp()},
               {pathSelect(kBase), dirFcp()},
               {"8030380000", listing},
               {pathSelect(kBase), dirFcp()},
               {nameSelect({0xE00E}), nameAnswer(1)},
               {pathSelect(based({1})), dirFcp(h(CFSZiriziduz::nameOf({0xE00E})))},
               {pathSelect(kBase), dirFcp()},
               {"8030380000", listing},
               {pathSelect({0x3F00, 0x3000, 0x3002}), kPrivateFcp},
               {"8030010000", "D2020201" "D2010B" "D2020202" "9000"}});
  auto& fs = s.layers.fs();
  fs.select({});
  EXPECT_EQ(raised([&] { fs.list(2); }), 0u) << s.done();
  fs.select({0xE00E});
  // Only direct children count: of the four entries, E00E is the directory itself and 1111 lies
  // outside it.
  EXPECT_EQ(fs.list(2), (std::vector<uint16_t>{0x0B00, 0x0C00}));
  fs.select(ziriziduz::kPrivateDir);
  EXPECT_EQ(fs.list(1), std::vector<uint16_t>{0x0201});  // stops at the one-byte value
  EXPECT_EQ(s.done(), "");
  EXPECT_EQ(raised([&] { fs.list(3); }), 0xFACEu);
}

TEST(fsbytes, PiecesResizeAndBounds) {
  ZirScript s({{pathSelect({0x3F00, 0x1001}), fcp(0x01, 256, "00000000")},
               {"00B000F010", repeat("AB", 16) + "9000"},
               {"00B0010000", "9000"},
               {"8032000104" "7FFE" "0000", "9000"}});
  auto& fs = s.layers.fs();
  fs.select({0x3F00, 0x1001});
  Bytes piece(16);
  // 240 + 16 is exactly the file's size of 256; one byte more is refused with 0x6282 and no
  // command is sent.
  fs.read_bit(piece, 0xF0);
  EXPECT_EQ(piece, hex(repeat("AB", 16)));
  Bytes seventeen(17);
  EXPECT_EQ(raised([&] { fs.read_bit(seventeen, 0xF0); }), 0x6282u);
  Bytes none;
  fs.read_bit(none, 0x100);
  // 65520 + 200 is 65720, which in 16 bits would be 184 and seem to lie inside the 256-byte file,
  // so the sum needs a wider type. The read below, 65535 + 17, would wrap to 16.
  EXPECT_EQ(raised([&] { fs.write_bit(Bytes(200), 0xFFF0); }), 0x6A84u);  // no wrap past 65535
  EXPECT_EQ(raised([&] { fs.read_bit(seventeen, 0xFFFF); }), 0x6282u);
  fs.resize(0x7FFE);
  EXPECT_EQ(fs.info().size, 0x7FFE);
  EXPECT_EQ(raised([&] { fs.resize(0x7FFF); }), 0x6400u);
  // 128 identifiers are 256 bytes, one more than the length byte can hold.
  EXPECT_EQ(raised([&] { fs.select(Path(128, 0x1111)); }), 0x6B00u);
  EXPECT_EQ(s.done(), "");
}

TEST(fsbytes, CreationTemplates) {
  // Access 11 stands in the first pair of 86 and 22 in the other three. The inner length 15 is 21
  // bytes: 3 for 8A, 4 for 83, 4 for 80 and 10 for 86. The three bytes 62 81 15 bring it to 24,
  // the 18 after the header.
  const std::string ef = "00E00100186281158A010483021234800201008608001100220022" "0022";
  // A name in 84 adds its two header bytes and its characters to both lengths: four characters
  // turn 15 into 1B and 18 into 1E. The card's 6A80 comes out as 0x6400 for a directory but 0x6B00
  // for a file.
  struct Case {
    const char* what;
    Path dir;
    uint16_t id;
    CFileInfo info;
    std::string command;
    std::string answer;
    uint32_t code;
  } cases[] = {
      {"elementary file", {0x3F00, 0x1000}, 0x1234, {1, 256, 0x11, 0x22, 3}, ef, "9000", 0},
      {"named key file", ziriziduz::kPrivateDir, 0x0201, {1, 256, 0x11, 0x22, 3},
       "00E001001E62811B8A01048302020180020100860800110022002200228404" "6B787331", "9000", 0},
      {"two digits", ziriziduz::kPrivateDir, 0x021D, {1, 256, 0x11, 0x22, 3},
       "00E001001F62811C8A01048302021D80020100860800110022002200228405" "6B78733164", "9000", 0},
      {"no name past 021D", ziriziduz::kPrivateDir, 0x021E, {1, 256, 0x11, 0x22, 3},
       "00E00100186281158A0104830202 1E80020100860800110022002200 22", "9000", 0},
      {"certificate", ziriziduz::kPublicDir, 0x8421, {1, 256, 0x11, 0x22, 3},
       "00E001001F62811C8A01048302842180020100860800110022002200228405" "6B73633031", "9000", 0},
      {"directory", {0x3F00, 0x1000}, 0x1234, {2, 0, 0, 0x22, 3},
       "00E038001C6281198A01048302123480020000860C002200220022002200220022", "6A80", 0x6400},
      {"file refused", {0x3F00, 0x1000}, 0x1234, {1, 256, 0x11, 0x22, 3}, ef, "6A80", 0x6B00},
  };
  for (const Case& k : cases) {
    ZirScript s({{pathSelect(k.dir), fcp(0x38, 0, "00000000")}, {k.command, k.answer}});
    s.layers.fs().select(k.dir);
    EXPECT_EQ(raised([&] { s.layers.fs().create(k.id, k.info, Bytes{}); }), k.code) << k.what;
    EXPECT_EQ(s.done(), "") << k.what;
  }
  ZirScript s{Script{}};
  for (uint16_t id : {0x0000, 0x3F00, 0x3FFF, 0xFFFF})
    EXPECT_EQ(raised([&] { s.layers.fs().createSimple(id, CFileInfo{1, 1, 0, 0, 3}); }), 0x6900u);
  EXPECT_EQ(raised([&] { s.layers.fs().createSimple(0x1234, CFileInfo{1, 0x8000, 0, 0, 3}); }), 0x6400u);
  EXPECT_EQ(raised([&] { s.layers.fs().createSimple(0x1234, CFileInfo{3, 1, 0, 0, 3}); }), 0xFACEu);
}

TEST(fsbytes, NamedDirectoryTemplateTakesTheFirstFreeNumber) {
  // Numbers 1, 2 and 4 are taken, so the new directory gets 0003.
  const std::string listing = "D20400010000" "D20400020000" "D20400040000" "9000";
  // create looks the name up first and gets 6A82, not found; then it lists the base directory to
  // choose a number. The number goes into 83 and the name into 84.
  ZirScript s({{pathSelect(kBase), dirFcp()},
               {pathSelect(kBase), dirFcp()},
               {nameSelect({0xE00E}), "6A82"},
               {pathSelect(kBase), dirFcp()},
               {"8030380000", listing},
               {"00E038002E62812B8A0104830200038002000084100EE0" + std::string(28, '0') + "860C0020002000200020001100FF",
                "9000"}});
  s.layers.fs().select({});
  s.layers.fs().create(0xE00E, CFileInfo{2, 0, 0x11, 0x20, 3}, Bytes{});
  EXPECT_EQ(s.done(), "");
  ZirScript deep{Script{}};
  // currentPath of eight identifiers below the base directory: nothing is sent.
  Path eight = based({1, 2, 3, 4, 5, 6, 7, 8});
  ZirScript d({{pathSelect(kBase), dirFcp()}, {nameSelect({1, 2, 3, 4, 5, 6, 7, 8}), nameAnswer(9)},
               {pathSelect(based({9})), dirFcp()}});
  d.layers.fs().select(eight);
  // A ninth level would need eighteen bytes in a name of sixteen.
  EXPECT_EQ(raised([&] { d.layers.fs().create(0x0009, CFileInfo{2, 0, 0, 0x20, 3}, Bytes{}); }), 0x6400u);
  EXPECT_EQ(d.done(), "");
}

TEST(fsbytes, KeyFileTemplates) {
  // There is no key data yet: 71 00 is an empty key object, while the curve file below carries its
  // curve parameters in E1. The length 24 is 36 bytes, 34 of attributes and these two.
  ZirScript rsa({{kNames, kPrivateFcp},
                 // the extended command as the chaining sends it: one piece, short Lc, Le 00
                 {"00E008002862820024" "8A0104830200428002008086 0E000000FF00FF0020002000000020" "8505050820 00A3" "7100" "00",
                  "9000"}});
  EXPECT_EQ(raised([&] { rsa.layers.fs().createSimple(0x0042, CFileInfo{4, 128, 0, 0, 1}); }), 0u);
  EXPECT_EQ(rsa.done(), "");
  // P-256 with usage 2: 256 bytes in all, through the chaining of 224-byte pieces.
  Bytes a, b, p, g, hh, n;
  crypto_get_ECC_key_data(32, a, b, p, g, hh, n);
  Bytes curve;
  for (auto [tag, v] : {std::pair<uint8_t, Bytes*>{0x90, &a}, {0x91, &b}, {0x92, &p}}) {
    const Bytes t = tlvOf(tag, *v);
    curve.insert(curve.end(), t.begin(), t.end());
  }
  // g has 65 bytes and is written with 81 before its length, which tlvOf does not do. In all, 34
  // bytes each for a, b, p and n, 68 for g and 3 for hh give 207, the CF in E18200CF.
  curve.insert(curve.end(), {0x93, 0x81, uint8_t(g.size())});
  curve.insert(curve.end(), g.begin(), g.end());
  for (auto [tag, v] : {std::pair<uint8_t, Bytes*>{0x94, &hh}, {0x95, &n}}) {
    const Bytes t = tlvOf(tag, *v);
    curve.insert(curve.end(), t.begin(), t.end());
  }
  const std::string whole = "6282 00F5 8A0104830200488002002086 0E000000FF00FF0020002000000020 8505 03043000A3 E18200CF" + h(curve);
  const Bytes body = hex(whole);
  // Four bytes of 62 82 00F5 and the 245 they announce: 34 of attributes, 4 of E1 header and 207
  // of curve data.
  ASSERT_EQ(body.size(), 249u);
  // The chain sends 224 bytes (E0) under class 10, which says more will follow, and the remaining
  // 25 (19) under class 00. Only the last piece carries Le.
  ZirScript ec({{kNames, kPrivateFcp},
                {"10E00800E0" + h(Bytes(body.begin(), body.begin() + 224)), "9000"},
                {"00E0080019" + h(Bytes(body.begin() + 224, body.end())) + "00", "9000"}});
  ec.layers.fs().createSimple(0x0048, CFileInfo{4, 32, 0, 0, 2});
  EXPECT_EQ(ec.done(), "");
}
