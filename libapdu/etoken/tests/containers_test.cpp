// Containers and files over the token personalities in process: names, the folder listing and the
// free-name search, the container files with their sizes and conditions, transfers across pieces,
// resizing, deletion, and the selection the carrier trusts for one capture.
#include <gtest/gtest.h>

#include "harness.h"
#include "libapdu/etoken/context.h"
#include "libapdu/exception.h"

namespace {

using etokentest::Bound;
using vcard::Bytes;

// Repeatable test data: each byte is 7 more than the last, modulo 256, so seed 3 gives 3, 10, 17.
// As 7 is odd, the sequence repeats only after 256 bytes, and a piece shifted by less than that
// shows up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// A model to register and the simulated token it meets; the tests that loop over these pairs run
// the same steps on each of them.
struct Storage {
  const char* model;
  const char* profile;
};
const Storage kStorage[] = {{"jacarta", "jacarta,media"}, {"jacarta_emv", "jacarta-emv,media"},
                            {"jacarta_nfc", "jacarta-nfc,media"}, {"vuraro_ziriziduz", "ziriziduz,media"}};

TEST(Containers, FilesKeepTheirSizesAndContentAcrossPieces) {
  // Indexed by file number minus one. These are the sizes the files have straight after being
  // created, before anything is written.
  const uint64_t sizes[7] = {88, 80, 4096, 88, 80, 296, 8};
  for (const Storage& s : kStorage) {
    SCOPED_TRACE(s.profile);
    Bound b(s.model, s.profile);
    ASSERT_EQ(b.select(0), 0u);
    ASSERT_EQ(b.login("19283746"), 0u);
    // A token without containers offers the first name.
    ASSERT_EQ(b.new_name(), "cc00");
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0u);
    for (TRdrFileNumber n = 1; n <= 7; ++n) {
      SCOPED_TRACE(n);
      ASSERT_EQ(rdr_file_open(b.ctx, "w", n), 0u);
      uint64_t size = 0;
      ASSERT_EQ(rdr_file_length(b.ctx, &size), 0u);
      EXPECT_EQ(size, sizes[n - 1]);
      rdr_file_close(b.ctx);
    }
    // Long enough to need several commands: with short APDUs, which carry at most 255 data bytes,
    // 3000 bytes take at least 12. A wrong offset between pieces would break the comparison below.
    const Bytes header = pattern(3000, 3);
    ASSERT_EQ(rdr_file_open(b.ctx, "w", RDR_FILE_HEADER), 0u);
    ASSERT_EQ(b.write_all(0, header), 0u);
    rdr_file_close(b.ctx);
    Bytes back;
    ASSERT_EQ(b.read_file(RDR_FILE_HEADER, back, header.size()), 0u);
    EXPECT_EQ(back, header);
    // Files 8 to 10 are not kept here: absent when read, refused when made.
    EXPECT_EQ(rdr_file_open(b.ctx, "r", 8), 2u);
    // This is kNotSupported from etoken_fopen, while the 2 on the reading and unlinking lines is
    // its "not found".
    EXPECT_EQ(rdr_file_open(b.ctx, "w", 9), 0x80090029u);
    EXPECT_EQ(rdr_file_unlink(b.ctx, 10), 2u);
    // A private file is read only after a login; a public one by anyone.
    ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, pattern(80, 9)), 0u);
    ASSERT_EQ(rdr_logout(b.ctx), 0u);
    EXPECT_EQ(b.read_file(RDR_FILE_PRIMARY, back, 80), 0x252D1220u);
    // Still logged out, the header reads, which shows that the refusal above belongs to the file
    // and not to the token as a whole.
    EXPECT_EQ(b.read_file(RDR_FILE_HEADER, back, 16), 0u);
    // Listing containers does not need a login either.
    EXPECT_EQ(b.folders(), std::vector<std::string>{"cc00"});
  }
}

TEST(Containers, ListingAndFreeNames) {
  Bound b("jacarta", "jacarta,media");
  ASSERT_EQ(b.select(0), 0u);
  ASSERT_EQ(b.login("19283746"), 0u);
  // The names are the first, one in the middle and the last candidate: cc23 is number 35 counted
  // from 0, so the 36 candidates run from cc00 to cc23.
  for (const char* name : {"cc00", "cc05", "cc23"}) {
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, name), 0u);
    ASSERT_EQ(b.write_file(RDR_FILE_DEF, pattern(8, 1)), 0u);
  }
  EXPECT_EQ(b.folders(), (std::vector<std::string>{"cc23", "cc05", "cc00"})) << "36 candidates, last first";
  // The search for a free name goes upwards, unlike the listing, and takes the first gap after
  // cc00.
  EXPECT_EQ(b.new_name(), "cc01");
  // Names that are not four hexadecimal digits name no folder.
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "cc0"), 2u);
  // The right length with one wrong digit is refused like the short name above.
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "cc0g"), 2u);
  // Upper case names the same folder, since the text is turned into the number 0xCC05.
  EXPECT_EQ(rdr_folder_open(b.ctx, 0, "CC05"), 0u);
}

TEST(Containers, GostTwoStoresInItsFirstTenFolders) {
  Bound b("jacarta_nfc", "jacarta-nfc,media");
  ASSERT_EQ(b.select(0), 0u);
  ASSERT_EQ(b.login("19283746"), 0u);
  // The third name lies just past the listed range: cc09 is the tenth folder and cc0a the
  // eleventh.
  for (const char* name : {"cc00", "cc09", "cc0a"}) {
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, name), 0u);
    ASSERT_EQ(b.write_file(RDR_FILE_DEF, pattern(8, 1)), 0u);
  }
  // cc0a can be opened and written but stays out of the listing, which is again last first.
  EXPECT_EQ(b.folders(), (std::vector<std::string>{"cc09", "cc00"}));
}

TEST(Containers, DeletionRemovesTheFilesThenTheFolder) {
  for (const Storage& s : kStorage) {
    SCOPED_TRACE(s.profile);
    Bound b(s.model, s.profile);
    ASSERT_EQ(b.select(0), 0u);
    ASSERT_EQ(b.login("19283746"), 0u);
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0u);
    // All seven files are present, so the deletion has to remove each of them before the folder
    // itself can go.
    for (TRdrFileNumber n = 1; n <= 7; ++n) ASSERT_EQ(b.write_file(n, pattern(8, uint8_t(n))), 0u);
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc01"), 0u);
    ASSERT_EQ(b.write_file(RDR_FILE_DEF, pattern(8, 1)), 0u);
    // After a listing the open folder is the root: deleting it would take every container.
    ASSERT_EQ(b.folders().size(), 2u);
    // Refused as not found, and the count on the next line confirms that both containers survived.
    EXPECT_EQ(rdr_folder_clear(b.ctx), 2u);
    EXPECT_EQ(b.folders().size(), 2u);
    ASSERT_EQ(rdr_folder_open(b.ctx, 0, "cc00"), 0u);
    EXPECT_EQ(rdr_folder_clear(b.ctx), 0u);
    // The neighbour cc01 is untouched, so the deletion stayed inside the folder that was open.
    EXPECT_EQ(b.folders(), std::vector<std::string>{"cc01"});
    // An empty folder goes at once.
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc02"), 0u);
    EXPECT_EQ(rdr_folder_clear(b.ctx), 0u);
    EXPECT_EQ(b.folders(), std::vector<std::string>{"cc01"});
  }
}

TEST(Containers, ALabelReadBetweenOpenAndReadReadsTheRightFile) {
  for (const Storage& s : kStorage) {
    SCOPED_TRACE(s.profile);
    Bound b(s.model, s.profile);
    ASSERT_EQ(b.select(0), 0u);
    ASSERT_EQ(b.login("19283746"), 0u);
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0u);
    const Bytes key = pattern(80, 5);
    ASSERT_EQ(b.write_file(RDR_FILE_PRIMARY, key), 0u);
    ASSERT_EQ(rdr_file_open(b.ctx, "r", RDR_FILE_PRIMARY), 0u);
    size_t len = 0;
    // A null buffer asks only for the length, but the name is still fetched, and this can move the
    // card's selection away from the open file. The read that follows has to select the key file
    // again.
    ASSERT_EQ(rdr_get_user_defined_name(b.ctx, &len, nullptr), 0u);
    Bytes back(80, 0);
    ASSERT_EQ(b.read_all(0, back), 0u);
    EXPECT_EQ(back, key);
    // The next capture trusts nothing of the last one's selection either.
    b.capture();
    // The file was not reopened after the capture: the context still knows which file is open, and
    // only its trust in the card's selection is gone. Writing to the wrong file would show in the
    // read below.
    ASSERT_EQ(b.write_all(0, pattern(80, 6)), 0u);
    rdr_file_close(b.ctx);
    ASSERT_EQ(b.read_file(RDR_FILE_PRIMARY, back, 80), 0u);
    EXPECT_EQ(back, pattern(80, 6));
  }
}

TEST(Containers, GrowingAFileKeepsItsContent) {
  for (const Storage& s : kStorage) {
    SCOPED_TRACE(s.profile);
    Bound b(s.model, s.profile);
    ASSERT_EQ(b.select(0), 0u);
    ASSERT_EQ(b.login("19283746"), 0u);
    ASSERT_EQ(rdr_folder_open(b.ctx, 1, "cc00"), 0u);
    ASSERT_EQ(rdr_file_open(b.ctx, "w", RDR_FILE_NAME), 0u);
    const Bytes first = pattern(296, 2);
    ASSERT_EQ(b.write_all(0, first), 0u);
    // Asking for less than the 296 bytes present is no error; the size handed back tells the
    // caller what the file really has.
    uint64_t size = 100;
    EXPECT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
    EXPECT_EQ(size, 296u) << "files only grow";
    size = 600;
    ASSERT_EQ(rdr_file_chsize(b.ctx, &size), 0u);
    EXPECT_EQ(size, 600u);
    rdr_file_close(b.ctx);
    uint64_t length = 0;
    // Measured on a fresh open, so the new length comes from the token and not from the handle
    // that was resized.
    ASSERT_EQ(b.file_size(RDR_FILE_NAME, length), 0u);
    EXPECT_EQ(length, 600u);
    Bytes back;
    ASSERT_EQ(b.read_file(RDR_FILE_NAME, back, first.size()), 0u);
    EXPECT_EQ(back, first);
  }
}

TEST(Containers, FolderNamesAndLabels) {
  // Mixed case is accepted, and the four digits become one 16-bit number.
  EXPECT_EQ(etoken::TETokenContext::Str2DirName("cC0a"), 0xCC0A);
  for (const char* bad : {"cc0", "cc000", "cc0x", ""})
    EXPECT_THROW(etoken::TETokenContext::Str2DirName(bad), libapdu::CAException) << bad;
  // Windows-1251 to UTF-8, with the unassigned 98 as 7F, stopping before a character that does not fit.
  const uint8_t in[] = {'A', 0xC0, 0xFF, 0x98, 0xB9};
  uint8_t out[16] = {};
  EXPECT_EQ(etoken::TETokenContext::CP1251toUTF8(in, sizeof(in), out, sizeof(out)), 1);
  // The five input bytes become nine: A stays one byte, C0 and FF take two each, 98 becomes the
  // single 7F, and B9 takes three.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "A\xD0\x90\xD1\x8F\x7F\xE2\x84\x96");
  uint8_t small[4] = {};
  etoken::TETokenContext::CP1251toUTF8(in, sizeof(in), small, 4);
  // Four bytes hold A and the two bytes of C0, three in all; the next character needs two more, so
  // the conversion stops there rather than splitting it, and the last place stays zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 3), "A\xD0\x90");
  EXPECT_EQ(small[3], 0);
}

}  // namespace
