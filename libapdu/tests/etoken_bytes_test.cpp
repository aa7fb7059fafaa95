// The Java, Zivud, PRO and PRO 4 file systems, PIN queries and key commands byte for byte over
// scripted cards.
#include <gtest/gtest.h>

#include "libapdu/applets.h"
#include "libapdu/keys_etoken.h"
#include "libapdu/pin_etoken.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {

// The members are built in the order they are declared: the token, the sender taken from it, then
// the applet, which gets only a plain pointer to that sender. Destruction runs the other way, so
// the sender outlives the applet. Keep this order when adding members.
template <class Applet>
struct On {
  explicit On(Script s, Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01})
      : t(std::move(s), std::move(atr)), sender(t.sender()), applet(sender.get()) {}
  IAppFS& fs() { return *applet.fs(); }
  std::string done() { return t.card.done(); }
  ScriptedToken t;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Applet applet;
};

Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The Java information layer's first FIPS question: file 000A and its first two bytes.
Script javaFips(bool fips) {
  // The reply to SELECT gives a size of 0002, so the read that follows asks for two bytes at
  // offset 0. The second of them carries the answer, 01 for FIPS and 00 for not.
  return {{"00A40804066666500000 0A00", "010102 03020002 04050000000000 9000"},
          {"80180000040E02000002", std::string("00") + (fips ? "01" : "00") + "9000"}};
}
const std::string kPkcs11Select = "00A40804 06 6666 5000 0220 00";
const std::string kDirReply = "010101 03020000 0405 0000FF00FF 9000";
// The length 12 (18 bytes) covers 1010 and sixteen more bytes, which the star leaves open. Java
// sends this after a successful create or remove; Zivud sends 801D in its place.
const std::string kMarker = "801B0000121010*";

// Both helpers fill type, size, read access and write access in that order. A plain file sends its
// read byte once and its write byte four times: file(0x456, 0x11, 0x22) goes out as 1122222222.
CFileInfo dir(uint8_t access = 0x11) { return CFileInfo{2, 0, 0, access, 3}; }
CFileInfo file(uint16_t size, uint8_t read = 0, uint8_t access = 0x11) { return CFileInfo{1, size, read, access, 3}; }

}  // namespace

TEST(fs, JavaAndZivudSelectNormalisationAndReplies) {
  // The script is answered in order, which is why the last two entries can hold the same SELECT
  // with different replies.
  On<CAppletJava> j(Script{{"00A40804046666500000", "0101010302000004051122334455 9000"},
                           {"00A4000400", "9000"},
                           {"00A40804066666500000 0F00", "010102 03020014 04051122334455 9000"},
                           {"00A40804026666 00", "010102 040111 9000"},
                           {"00A40804026666 00", "030200FF 040111 9000"}});
  // A path that does not start with 3F00 is put under 3F00 6666 5000, so an empty path selects
  // 6666 5000. The leading 3F00 is kept in currentPath() but is not sent, unless it is the whole
  // path.
  j.fs().select({});
  // Type 01 in the reply is a directory and becomes type 2. Its read access is 0 and the first
  // access byte, 11, is taken as write access. For a file, type 02 in the reply, the first byte is
  // read access and the second is write access.
  EXPECT_EQ(j.fs().info().type, 2);
  EXPECT_EQ(j.fs().info().readAccess, 0);
  EXPECT_EQ(j.fs().info().writeAccess, 0x11);
  EXPECT_EQ(dynamic_cast<CFSJava&>(j.fs()).currentPath(), (Path{0x3F00, 0x6666, 0x5000}));
  j.fs().select({0x3F00});
  EXPECT_EQ(dynamic_cast<CFSJava&>(j.fs()).currentPath(), Path{0x3F00});
  j.fs().select({0x000F});
  EXPECT_EQ(j.fs().info().type, 1);
  EXPECT_EQ(j.fs().info().size, 20);
  EXPECT_EQ(j.fs().info().readAccess, 0x11);
  EXPECT_EQ(j.fs().info().writeAccess, 0x22);
  j.fs().select({0x3F00, 0x6666});
  EXPECT_EQ(j.fs().info().readAccess, 0x11);
  // The access record held one byte, 11, which went to read access; write access stays at FF.
  EXPECT_EQ(j.fs().info().writeAccess, 0xFF);
  j.fs().select({0x3F00, 0x6666});  // no type: the access bytes are not read, and no listing
  EXPECT_EQ(j.fs().info().type, 0);
  EXPECT_EQ(j.fs().info().readAccess, 0xFF);
  EXPECT_EQ(raised([&] { j.fs().list(1); }), 0x6283u);
  EXPECT_EQ(j.done(), "");
  On<CAppletZivud> z(Script{{"8003000400", "9000"}});
  z.fs().select({0x3F00});
  // The script holds nothing after the SELECT, so the refusal has to come before a command is
  // sent.
  EXPECT_EQ(raised([&] { z.fs().resize(20); }), 0xFACEu);
  EXPECT_EQ(z.done(), "");
}

TEST(fs, JavaListPagesUpToOffset65400AndBoundsBeforeSending) {
  Script s{{kPkcs11Select, kDirReply}};
  // Offsets 0 to 65400 in steps of 100 make 655 pages, and one identifier in each gives the 655
  // expected below. The last reply ends in 0B0101 like the others, so list() has to stop by itself
  // at 65400.
  for (unsigned offset = 0; offset <= 65400; offset += 100) {
    char c[64];
    // CD is 205 bytes: a 0A record with 100 two-byte identifiers takes 202, and the 0B record
    // takes 3.
    std::snprintf(c, sizeof c, "80010100 04 0902%04X CD", offset);
    s.push_back({c, "0A02ABCD 0B0101 9000"});
  }
  On<CAppletJava> j(s);
  j.fs().select({0x0220});
  EXPECT_EQ(j.fs().list(2).size(), 655u);
  EXPECT_EQ(j.done(), "");
  On<CAppletJava> b(Script{{"00A40804066666500000 0F00", "010102 03020014 9000"},
                           {"80180000040E02000014", repeat("11", 20) + "9000"}});
  b.fs().select({0x000F});
  Bytes whole(20);
  b.fs().read(whole, 0);
  Bytes over(1);
  // The file has 0014, or 20 bytes, so offset 20 is the first one past its end. Neither command is
  // in the script: the bounds are checked against the size from the last SELECT, with separate
  // codes for reading and writing.
  EXPECT_EQ(raised([&] { b.fs().read(over, 20); }), 0x6282u);
  EXPECT_EQ(raised([&] { b.fs().write(over, 20); }), 0x6A84u);
  EXPECT_EQ(b.done(), "");
}

// A file is deleted from its parent directory, so remove() selects the parent first, sends the
// last identifier of the path, and then the marker. When the card refuses with 6707 the script
// ends there: a failed delete must not send the marker.
TEST(fs, JavaRemoveSelectsTheParentAndMarksTheChange) {
  On<CAppletJava> j(Script{{"00A40804 08 6666 5000 0220 3001 00", kDirReply},
                           {kPkcs11Select, kDirReply},
                           {"00E4000002 3001", "9000"},
                           {kMarker, "9000"},
                           {"00A40804 08 6666 5000 0220 3002 00", kDirReply},
                           {kPkcs11Select, kDirReply},
                           {"00E4000002 3002", "6707"}});
  j.fs().select({0x0220, 0x3001});
  j.fs().remove();
  EXPECT_EQ(dynamic_cast<CFSJava&>(j.fs()).currentPath(), (Path{0x3F00, 0x6666, 0x5000, 0x0220}));
  j.fs().select({0x0220, 0x3002});
  EXPECT_EQ(raised([&] { j.fs().remove(); }), 0x6900u);
  EXPECT_EQ(j.done(), "");
}

TEST(fs, JavaCreateRuleTable) {
  const std::string dir3001 = "80160100 12 010101 02023001 03020000 0405 0000FF00FF";
  // These 14 bytes raise the length of the create command from 12 to 20, that is from 18 to 32.
  const std::string fipsBlock = "050C 00000000000000 1315121315";
  struct Case {
    const char* name;
    Script script;
    Path where;
    uint16_t id;
    // A directory's size is not passed on: the FIPS case gives 5 and the command still carries
    // 0000.
    CFileInfo info;
    // The content follows the 18 bytes of file data as a record 10 with its length. 236 bytes
    // would make 18 + 2 + 236 = 256, one more than a one-byte length can hold, so that case is
    // refused with 6B00 before anything is sent.
    Bytes content;
    uint32_t code;
  };
  const std::string cert = "00A40804 08 6666 5000 0220 1001 00";
  const std::string b000 = "00A40804 06 6666 5000 B000 00";
  // Asking the FIPS question selects file 000A, so the target directory has to be selected again
  // before the create command; without that the object would land in the wrong place. Only the
  // 3001 directory and certificate file 0002 ask it here. Certificate file 0002 also gets fixed
  // access bytes, 00001111FF, in place of those derived from the given read and write access. The
  // refused cases stop after the first SELECT.
  const Case cases[] = {
      {"key directory", Script{{kPkcs11Select, kDirReply}} + javaFips(false) +
                            Script{{kPkcs11Select, kDirReply}, {dir3001, "9000"}, {kMarker, "9000"}},
       {0x0220}, 0x3001, dir(), {}, 0},
      {"key directory, FIPS", Script{{kPkcs11Select, kDirReply}} + javaFips(true) +
                                  Script{{kPkcs11Select, kDirReply},
                                         {"80160100 20 010101 02023001 03020000 0405 0000FF00FF" + fipsBlock, "9000"},
                                         {kMarker, "9000"}},
       {0x0220}, 0x3001, CFileInfo{2, 5, 0, 0x11, 3}, {}, 0},
      {"certificate file 0002", Script{{cert, kDirReply}} + javaFips(false) +
                                    Script{{cert, kDirReply},
                                           {"80160100 12 010102 02020002 03020123 0405 00001111FF", "9000"},
                                           {kMarker, "9000"}},
       {0x0220, 0x1001}, 0x0002, file(0x123), {}, 0},
      {"certificate file 0003", Script{{cert, kDirReply}}, {0x0220, 0x1001}, 0x0003, file(10), {}, 0x6900},
      {"B000 file 0006", Script{{b000, kDirReply}}, {0xB000}, 0x0006, file(10), {}, 0x6900},
      {"content", Script{{kPkcs11Select, kDirReply}, {"80160100 17 010102 02021234 03020010 0405 0011111111 1003C1C2C3", "9000"},
                         {kMarker, "9000"}},
       {0x0220}, 0x1234, file(16, 0, 0x11), Bytes{0xC1, 0xC2, 0xC3}, 0},
      {"content too long", Script{{kPkcs11Select, kDirReply}}, {0x0220}, 0x1234, file(300), Bytes(236, 1), 0x6B00},
      {"reserved identifier", Script{{kPkcs11Select, kDirReply}}, {0x0220}, 0x3FFF, file(3), {}, 0x6900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    On<CAppletJava> j(c.script);
    j.fs().select(c.where);
    EXPECT_EQ(raised([&] { j.fs().create(c.id, c.info, c.content); }), c.code);
    EXPECT_EQ(j.done(), "");
  }
  // Zivud asks no FIPS question, and its create command holds only the 18 bytes of type,
  // identifier, size and access: the content byte C1 does not appear in it.
  On<CAppletZivud> z(Script{{"8003080404666650 0000", kDirReply},
                            {"80090100 12 010102 02021234 03020456 0405 1122222222", "9000"},
                            {"801D0000121010*", "9000"}});
  z.fs().select({});
  z.fs().create(0x1234, file(0x456, 0x11, 0x22), Bytes{0xC1});
  EXPECT_EQ(z.done(), "");
}

TEST(fs, ProSelectSizeTagsAndTemplates) {
  const Bytes pro16 = atr_of(TTokenType::TAladdinPro16), pro42 = atr_of(TTokenType::TAladdinPro42);
  const std::string notFips = "00A4080006 6666 5000 0002 00";
  // The two replies differ in one tag: the size 0064 stands under 81 here and under 80 in the next
  // one.
  const std::string efFci = "6F0F 820101 83020001 8102 0064 860200 07";
  const std::string ef4Fci = "6F0F 820101 83020001 8002 0064 860200 07";
  const std::string volatileFile = "00A4080004 6666 0001 00";
  On<CAppletPro> p(Script{{"00A4000000", "6F07 820138 86020505 9000"},
                          {notFips, "6A82"},
                          {volatileFile, efFci + "9000"},
                          {volatileFile, ef4Fci + "9000"},
                          {"00A4080002 6666 00", "6F05 820138 8600 9000"},
                          {"00E00000 1D 6F1B 820301 0000 850300 0000 83021001 81020100 8607 00070707070707", "9000"},
                          {volatileFile, "6F0F 820101 83020001 8102 0010 860200 00 9000"},
                          {"00D6000010*", "9000"}},
                   pro16);
  p.fs().select({0x3F00});
  EXPECT_EQ(p.fs().info().type, 2);
  EXPECT_EQ(p.fs().info().readAccess, 0);
  EXPECT_EQ(p.fs().info().writeAccess, 5);
  p.fs().select({0x0001});
  EXPECT_EQ(p.fs().info().size, 100);
  // The access record 86 holds 00 07, read access first and write access second.
  EXPECT_EQ(p.fs().info().writeAccess, 0x07);
  p.fs().select({0x0001});
  EXPECT_EQ(p.fs().info().size, 0);  // PRO reads its size under 81 only
  p.fs().select({});
  EXPECT_EQ(p.fs().info().writeAccess, 0xFF);  // an empty 86 keeps the reset bytes
  // After creating the file, the layer marks the change by selecting 6666 0001 and writing 16
  // bytes there, the size 0010 given by its reply.
  p.fs().create(0x1001, file(0x100, 0, 7), {});
  EXPECT_EQ(p.done(), "");
  // This token takes another template: 62 in place of 6F, one-byte values under 82 and 85, and the
  // file size under 80. A file's access record has the read byte and six write bytes, while a
  // directory's has the write byte eight times. The refused create, 6A80, is followed by no
  // marker.
  On<CAppletPro> q(Script{{"00A4000000", "6F07 820138 86020505 9000"},
                          {"00E00000 19 6217 820101 850100 83021001 80020100 8607 00070707070707", "6A80"},
                          {"00E00000 1A 6218 820138 850100 83021002 81020000 8608 0707070707070707", "9000"},
                          {volatileFile, "6F0F 820101 83020001 8002 0010 860200 00 9000"},
                          {"00D6000010*", "9000"}},
                   pro42);
  q.fs().select({0x3F00});
  EXPECT_EQ(raised([&] { q.fs().create(0x1001, file(0x100, 0, 7), {}); }), 0x6A89u);
  q.fs().create(0x1002, dir(7), {});
  EXPECT_EQ(q.done(), "");
}

TEST(pin, JavaQueryRepliesAreRead) {
  // The data is a record 10 listing the three tags wanted, 23, 06 and 20. The replies below bring
  // tries left, the maximum and the verified state under those tags.
  const std::string query = "80070011051003230620 00";
  const Script probe = javaFips(false) + Script{{"00A40804046666500000", kDirReply}};
  // A value may have more than one byte: 0105 gives 5 tries. A maximum of 30 has a zero low nibble
  // and reads as 127. A length of FF means that the real length follows in two bytes, as in 23 FF
  // 0001 03. A missing tag, or a length that runs past the data, raises 6281.
  struct Case {
    const char* name;
    std::string reply;
    uint32_t code;
    // These are compared only when code is 0; the failing rows do not check them.
    uint8_t left, max, verified;
  } cases[] = {
      {"plain", "230105 06010A 200101 9000", 0, 5, 10, 255},
      {"two-byte tries, zero nibble", "23020105 060130 20020000 9000", 0, 5, 0x7F, 0},
      {"FF length form", "23FF000103 06010A 200100 9000", 0, 3, 10, 0},
      {"no verified tag", "230105 06010A 9000", 0x6281, 255, 255, 16},
      {"a value past the data", "230105 06050A 9000", 0x6281, 255, 255, 16},
      {"no data", "9000", 0x6281, 255, 255, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    On<CAppletJava> j(probe + Script{{query, c.reply}});
    IAppPin& p = *j.applet.pin();
    EXPECT_EQ(raised([&] { p.select(p.pathUser()); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(p.info().triesLeft, c.left);
      EXPECT_EQ(p.info().triesMax, c.max);
      EXPECT_EQ(p.info().verified, c.verified);
    }
    EXPECT_EQ(j.done(), "");
  }
  On<CAppletJava> g(javaFips(false));
  IAppPin& p = *g.applet.pin();
  p.select(p.pathGlobal());  // no query for the global PIN
  EXPECT_EQ(p.info().minLength, 4);
  // With no query sent, 255 and 16 are the values held before a card has answered.
  EXPECT_EQ(p.info().triesLeft, 255);
  EXPECT_EQ(p.info().verified, 16);
  EXPECT_EQ(raised([&] { p.select(Path{}); }), 0x6B00u);
  EXPECT_TRUE(dynamic_cast<CPinJava&>(p).pathUser2().empty());
  EXPECT_EQ(g.done(), "");
}

TEST(keys, JavaAttributeAndPrivateOperationLengthForms) {
  // The sizes sit around the change of length form. A record of 128 bytes has the one-byte length
  // 80, and with its tag makes 130, which fits a short command. FF introduces the longer form, so
  // 255 bytes already need FF 00FF; tag, length and data then make 259, or 0103, and the command
  // has to be extended.
  const std::string v128 = repeat("5A", 128), v255 = repeat("5A", 255), v256 = repeat("5A", 256);
  On<CAppletJava> j(javaFips(false) + Script{{"800F0031 82 2880" + v128 + "00", "9000"},
                                             {"800F0031 000103 2AFF00FF" + v255 + "00", "9000"},
                                             {"800F0031 000104 2BFF0100" + v256 + "00", "9000"},
                                             {"800C0331 82 1080" + v128 + "00", "1002AABB 9000"},
                                             {"800C0331 000103 10FF00FF" + v255 + "0000", "1001CC 9000"},
                                             {"800C0331 000104 10FF0100" + v256 + "0000", "9000"}});
  auto& k = dynamic_cast<CCryJava&>(*j.applet.crypto());
  k.setObjData(0x31, 0x28, hex(v128));
  k.setObjData(0x31, 0x2A, hex(v255));
  k.setObjData(0x31, 0x2B, hex(v256));
  // The answer comes in a record 10, and decrypt() returns only its value: 1002AABB gives AABB.
  EXPECT_EQ(k.decrypt(hex(v128)), hex("AABB"));
  EXPECT_EQ(k.decrypt(hex(v255)), hex("CC"));
  EXPECT_EQ(raised([&] { k.decrypt(hex(v256)); }), 0x6281u);  // an answer without its record
  // FFFC bytes and the four bytes of tag and length make 65536, one more than an extended length
  // can express, so nothing is sent.
  EXPECT_EQ(raised([&] { k.decrypt(Bytes(0xFFFC, 1)); }), 0x6B00u);
  EXPECT_EQ(raised([&] { k.encrypt(hex(v128)); }), 0xFACEu);
  EXPECT_EQ(raised([&] { k.provider(0x1007); }), 0xFACEu);
  EXPECT_EQ(k.provider(0x1001).keySizes, (std::vector<uint16_t>{128, 256}));
  EXPECT_EQ(j.done(), "");
}
