// Container folders and files: the file applet's folders of container files, the crypt applet's
// named containers and their container-name file, the card's answers read with bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "azu/support/registry.h"
#include "carriers/rutoken/apdu/processor.h"
#include "rig.h"
#include "test_support.h"

namespace rt = carriers::rutoken;

namespace {

// Returns whole commands, not a count, so a test can check offsets and lengths as well as how many
// were sent.
std::vector<std::string> commands_with(const vcard::Transcript& t, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : t.exchanges()) {
    std::string hex = vcard::to_hex(e.command);
    if (hex.rfind(prefix, 0) == 0) out.push_back(hex);
  }
  return out;
}

// The names listed; with open_each each listed container is opened before the next is asked for,
// as the key carrier core does.
std::vector<std::string> enumerate(rttest::Rig& rig, bool open_each = false) {
  // An enumeration that fails to open gives an empty list, the same as a token without containers.
  // The record e carries the enumeration's state, so the same one must go to each call.
  std::vector<std::string> names;
  TReaderInfoFolderEnum e{};
  if (rig.call(READER_FUN_FOLDER_ENUM_OPEN, &e) != 0) return names;
  char buf[262];
  for (;;) {
    // Set again on each turn because the call writes the name's length over the buffer's. Without
    // that, a name longer than the one before it would be refused. The 262 bytes hold 261
    // characters and the zero.
    e.name = buf;
    e.length = 261;
    if (rig.call(READER_FUN_FOLDER_ENUM_NEXT, &e) != 0) break;
    names.push_back(buf);
    if (open_each && rig.folder_open(buf, false) != 0) break;
  }
  rig.call(READER_FUN_FOLDER_ENUM_CLOSE, &e);
  return names;
}

}  // namespace

TEST(FileApplet, FoldersFilesAndTheirLayout) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("RutokenECP", 2), 0u);
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.select(0), 0u);
  // G is no hexadecimal digit, so the name is refused as a bad parameter; "0a00" is well formed
  // and merely missing until it is created.
  EXPECT_EQ(rig.folder_open("0G00", true), 87u);
  EXPECT_EQ(rig.folder_open("0a00", false), 2u);
  ASSERT_EQ(rig.folder_open("0a00", true), 0u);
  EXPECT_EQ(rig.context()->current_folder, 0x0A00);
  EXPECT_NE(rig.card().find({0x1000, 0x1003, 0x0A00}), nullptr);
  EXPECT_EQ(rig.file_open(RDR_FILE_NAME, false), 2u);
  ASSERT_EQ(rig.file_open(RDR_FILE_NAME, true), 0u);
  // A file's identifier is the folder's plus the file's number, here 0A00 + 6. The size of 300 was
  // not asked for by the caller.
  vcard::rutoken::Node* name = rig.card().find({0x1000, 0x1003, 0x0A00, 0x0A06});
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->size, 300u);
  std::string data(600, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // 300 bytes: the file grows (recreated) when asked for more.
  TReaderInfoValue64 grow{700};
  ASSERT_EQ(rig.call(READER_FUN_FILE_CHSIZE, &grow), 0u);
  // A request below the present size changes nothing and reports the 700 bytes the file really
  // has.
  TReaderInfoValue64 shrink{40};
  EXPECT_EQ(rig.call(READER_FUN_FILE_CHSIZE, &shrink), 0u);
  EXPECT_EQ(shrink.value, 700u);
  ASSERT_EQ(rig.write(data, 10), 0u);
  rig.host().transcript().clear();
  std::string back;
  ASSERT_EQ(rig.read(back, 600, 10), 0u);
  EXPECT_EQ(back, data);
  // Offset and length stand in the last three bytes. The 600 bytes from offset 10 are read as 256
  // at 000A, 256 at 010A and 88, hex 58, at 020A; a length byte of 00 means 256.
  EXPECT_EQ(commands_with(rig.host().transcript(), "00B0"),
            (std::vector<std::string>{"00B0000A00", "00B0010A00", "00B0020A58"}));
  TReaderInfoValue64 len{};
  EXPECT_EQ(rig.call(READER_FUN_FILE_LENGTH, &len), 0u);
  EXPECT_EQ(len.value, 700u);
  // One more than 16 bits can hold, so no file can be given this size.
  TReaderInfoValue64 big{0x10000};
  EXPECT_EQ(rig.call(READER_FUN_FILE_CHSIZE, &big), 0x80090023u);
  // FF00 and 200 add up to 10100, beyond the 16-bit range of offsets, so the read is refused.
  TReaderInfoRead past{0xFF00, 0x200, &back[0]};
  EXPECT_EQ(rig.call(READER_FUN_FILE_READ, &past), 87u);
  // Unlink, then clear the folder.
  TReaderInfoUnlink unlink{0, nullptr, RDR_FILE_NAME};
  EXPECT_EQ(rig.call(READER_FUN_FILE_UNLINK, &unlink), 0u);
  EXPECT_EQ(rig.card().find({0x1000, 0x1003, 0x0A00, 0x0A06}), nullptr);
  EXPECT_EQ(rig.call(READER_FUN_FOLDER_CLEAR, nullptr), 0u);
  EXPECT_EQ(rig.card().find({0x1000, 0x1003, 0x0A00}), nullptr);
  // Clearing removes the folder itself, so the context goes back to having none open.
  EXPECT_EQ(rig.context()->current_folder, 0x3F00);
}

// Files 8 to 10 (the certificates and the extensions) take their sizes from "\size_8" to
// "\size_10", which installation leaves out: without them the open fails and nothing is made.
TEST(FileApplet, FilesEightToTenNeedTheirConfiguredSizes) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("RutokenECP", 1), 0u);
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.select(0), 0u);
  ASSERT_EQ(rig.folder_open("0A00", true), 0u);
  for (uint32_t n : {RDR_FILE_CERTIFICATE_KX, RDR_FILE_CERTIFICATE_SIG, RDR_FILE_EXTENSIONS}) {
    SCOPED_TRACE(n);
    TReaderInfoOpen open{8, RDR_OPEN_READ | RDR_OPEN_WRITE | RDR_OPEN_CREATE, 0, nullptr, n};
    // The open asks for creation, yet without a configured size it must fail and leave no file
    // behind, which the next line checks on the card.
    EXPECT_EQ(rig.call(READER_FUN_FILE_OPEN, &open), SUPSYS_ERR_NOT_FOUND);
    EXPECT_EQ(rig.card().find({0x1000, 0x1003, 0x0A00, static_cast<uint16_t>(0x0A00 + n)}), nullptr);
    ASSERT_EQ(support_registry_put_long(("\\config\\KeyCarriers\\RutokenECP\\Default\\size_" + std::to_string(n)).c_str(),
                                        512),
              0u);
    // The same record succeeds once the size is set, so the setting is read at each open and not
    // kept from the first attempt.
    ASSERT_EQ(rig.call(READER_FUN_FILE_OPEN, &open), 0u);
    vcard::rutoken::Node* made = rig.card().find({0x1000, 0x1003, 0x0A00, static_cast<uint16_t>(0x0A00 + n)});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->size, 512u);
    // Each file gets a letter of its own, i, j and k for 8, 9 and 10, so reading back the wrong
    // file would show.
    const std::string data(400, static_cast<char>('a' + n));
    ASSERT_EQ(rig.write(data), 0u);
    std::string back;
    ASSERT_EQ(rig.read(back, data.size()), 0u);
    EXPECT_EQ(back, data);
  }
}

TEST(FileApplet, ProtectedFilesNeedTheUser) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("RutokenECP", 1), 0u);
  rttest::Rig rig("ecp,user-pin=12345678");
  ASSERT_EQ(rig.select(0), 0u);
  ASSERT_EQ(rig.folder_open("0A00", true), 0u);
  // The protection flag takes effect on access, not on creation: the file is made without a login,
  // but writing to it asks for the user.
  TReaderInfoOpen open{8, RDR_OPEN_READ | RDR_OPEN_WRITE | RDR_OPEN_CREATE | RDR_OPEN_P, 0, nullptr, RDR_FILE_PRIMARY};
  ASSERT_EQ(rig.call(READER_FUN_FILE_OPEN, &open), 0u);
  EXPECT_EQ(rig.write("secret"), 0x252D1220u);
  ASSERT_EQ(rig.login("12345678"), 0u);
  EXPECT_EQ(rig.write("secret"), 0u);
}

TEST(FileApplet, ReadBinarySplitsFiftyTwoModuloSixtyFour) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("RutokenECP", 1), 0u);
  for (uint16_t n : {51, 52, 53, 64, 116, 244}) {
    SCOPED_TRACE(n);
    rttest::Rig rig("ecp");
    ASSERT_EQ(rig.select(0), 0u);
    ASSERT_EQ(rig.folder_open("0A00", true), 0u);
    ASSERT_EQ(rig.file_open(RDR_FILE_HEADER, true), 0u);
    rig.host().transcript().clear();
    std::string back;
    ASSERT_EQ(rig.read(back, n), 0u);
    // Of the lengths tried, 52, 116 and 244 leave 52 when divided by 64 (116 is 64 + 52, 244 is
    // 192 + 52) and must be sent as two reads. 51 and 53 check both neighbours, and 64 a whole
    // multiple.
    size_t expected = (n % 64 == 52) ? 2 : 1;
    EXPECT_EQ(commands_with(rig.host().transcript(), "00B0").size(), expected);
  }
}

TEST(FileApplet, RutokenSDialect) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("Rutoken", 1), 0u);
  rttest::Rig rig("s,serial=0a0b0c0d", rutoken_media_get_table());
  ASSERT_EQ(rig.select(0), 0u);
  ASSERT_EQ(rig.folder_open("0A00", true), 0u);
  ASSERT_EQ(rig.file_open(RDR_FILE_NAME, true), 0u);
  EXPECT_NE(rig.card().find({0x0000, 0x0000, 0x0002, 0x0A00, 0x0A06}), nullptr);
  ASSERT_EQ(rig.write("hello"), 0u);
  std::string back;
  ASSERT_EQ(rig.read(back, 5), 0u);
  EXPECT_EQ(back, "hello");
  // Identifiers travel low byte first, files are made with the 56-byte template.
  auto creates = commands_with(rig.host().transcript(), "00E0000038");
  EXPECT_EQ(creates.size(), 2u);
  // The length 0A covers five identifiers, which read 0000, 0000, 0002, 0A00 and 0A06 once their
  // bytes are swapped.
  auto path = commands_with(rig.host().transcript(), "00A408040A000000000200000A060A");
  EXPECT_FALSE(path.empty()) << rig.host().transcript().print();
  TReaderInfoValue64 free{};
  EXPECT_EQ(rig.call(READER_FUN_FREE_SPACE, &free), 0u);
  // Only a plausible range is checked, not an exact figure.
  EXPECT_GT(free.value, 1000u);
  EXPECT_LT(free.value, 65536u);
}

TEST(CryptApplet, NameFileLayoutLimitAndNames) {
  azu::test::TempHome home;
  support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("40719385"), 0u);
  EXPECT_EQ(enumerate(rig), std::vector<std::string>{});
  ASSERT_EQ(rig.folder_open("A", true), 0u);
  vcard::rutoken::Node* name = rig.card().find({0x1000, 0x1004, 0x0002, 0x0001});
  ASSERT_NE(name, nullptr);
  // The file holds 00, the name's length as 01 00 with the low byte first, the letter A and five
  // zero bytes.
  EXPECT_EQ(vcard::to_hex(name->data), "000100410000000000");
  // The container already exists and the limit is reached as well; the existing name is what gets
  // reported. A new name then meets the limit.
  EXPECT_EQ(rig.folder_open("A", true), 0x8009000Fu);
  EXPECT_EQ(rig.folder_open("B", true), 0x80090023u);  // the default limit of one container
  EXPECT_EQ(enumerate(rig), std::vector<std::string>{"A"});
  // The one-byte length form is read too; a 0C file of its own length is skipped.
  name->data = vcard::from_hex("01410000000000");
  name->size = 7;
  EXPECT_EQ(enumerate(rig), std::vector<std::string>{"A"});
  name->data = vcard::from_hex("0C050000000000");
  EXPECT_EQ(enumerate(rig), std::vector<std::string>{});
  // A length running past the file's end makes no container.
  name->data = vcard::from_hex("00FF00410000000000");
  name->size = 9;
  EXPECT_EQ(enumerate(rig), std::vector<std::string>{});
}

// The list of folders sets how many containers fit: with three entries the third is still created
// and the fourth refused.
TEST(CryptApplet, SeveralContainersUnderAFolderList) {
  azu::test::TempHome home;
  support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
  support_registry_put_string("\\config\\KeyCarriers\\RutokenECP\\Default\\folders", "0A00\\0B00\\0C00");
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.select(1), 0u);
  ASSERT_EQ(rig.login("40719385"), 0u);
  ASSERT_EQ(rig.folder_open("first", true), 0u);
  ASSERT_EQ(rig.folder_open("second", true), 0u);
  EXPECT_EQ(rig.folder_open("first", true), 0x8009000Fu);
  ASSERT_EQ(rig.folder_open("third", true), 0u);
  EXPECT_EQ(rig.folder_open("fourth", true), 0x80090023u);
  EXPECT_EQ(enumerate(rig), (std::vector<std::string>{"first", "second", "third"}));
  // Opening a container selects other files on the card between two steps of the enumeration; the
  // list must come out the same as without the opens.
  EXPECT_EQ(enumerate(rig, true), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(rig.folder_open("second", false), 0u);
  // The number belongs to the container's own folder, which lets the test see that "second" was
  // opened and not another one.
  EXPECT_EQ(rig.context()->current_folder, 3u);
  EXPECT_EQ(rig.folder_open("none", false), 2u);
  std::string long_name(261, 'n');
  EXPECT_EQ(rig.folder_open(long_name, true), 0x80090023u);
}

// Each row cuts the data of the card's answers to matching commands down to keep bytes. The call
// that parses them must report an error instead of using bytes that did not arrive.
TEST(CardAnswers, MalformedAnswersAreRefusedWithinBounds) {
  azu::test::TempHome home;
  ASSERT_EQ(rt::install_model("RutokenECP", 1), 0u);
  struct Case {
    const char* name;
    const char* prefix;
    size_t keep;
    uint32_t code;
    uint32_t status;
  } cases[] = {
      {"short identifier", "00CA0181", 7, READER_FUN_UNIQUE, 0xFFFE0001u},
      {"short free space", "00CA018A", 3, READER_FUN_FREE_SPACE, 0xFFFE0001u},
      {"FCP cut inside its template", "00A40804", 12, READER_FUN_FILE_OPEN, 0xFFFE0001u},
      {"FCP of its header only", "00A40804", 2, READER_FUN_FILE_OPEN, 0xFFFE0001u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rttest::Rig rig("ecp");
    ASSERT_EQ(rig.select(0), 0u);
    ASSERT_EQ(rig.folder_open("0A00", true), 0u);
    // Installed after the folder is open, so the preparation gets whole answers and the cut ones
    // reach only the call under test.
    rig.tap().editor = rttest::keep_data(k.prefix, k.keep);
    char buf[64] = {};
    TSupSysInfoText text{sizeof(buf) - 1, buf};
    TReaderInfoValue64 value{};
    TReaderInfoOpen open{8, 7, 0, nullptr, RDR_FILE_NAME};
    // Each code reads its own record type, so the pointer must match the code.
    void* info = k.code == READER_FUN_UNIQUE ? static_cast<void*>(&text)
                 : k.code == READER_FUN_FREE_SPACE ? static_cast<void*>(&value)
                                                   : static_cast<void*>(&open);
    EXPECT_EQ(rig.call(k.code, info), k.status);
  }
  // The TLV walk never reads past the length it is given.
  const uint8_t fcp[] = {0x62, 0x06, 0x80, 0x02, 0x00, 0x10, 0x83, 0x09};
  EXPECT_EQ(rt::fcp_element(0x83, fcp, sizeof(fcp)), nullptr);
  EXPECT_EQ(rt::fcp_element(0x80, fcp, 4), nullptr);
  EXPECT_NE(rt::fcp_element(0x80, fcp, sizeof(fcp)), nullptr);
}
