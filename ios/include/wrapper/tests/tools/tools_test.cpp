// Time texts, serial numbers, code pages, Base64 in its three forms, whole-file reading and
// armoured writing.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/excep.h"
#include "test_support.h"
#include "utils/tools.h"

namespace {

std::string lineOf(const std::string& description, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) pos = description.find('\n', pos) + 1;
  return description.substr(pos, description.find('\n', pos) - pos);
}

int lineCount(const std::string& description) {
  int n = 0;
  for (char c : description) n += c == '\n';
  return n;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

TEST(TimeTest, ConversionsAndTexts) {
  FILETIME ft;
  Tools::TimetToFileTime(0, &ft);
  EXPECT_EQ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);

  SYSTEMTIME st{2024, 3, 2, 5, 7, 8, 9, 10};
  EXPECT_EQ(*Tools::SystimeToStr(st), "2024-03-05T07:08:09.010Z");

  // 2024-03-05 07:08:09 UTC and 10 ms, through the provider's calendar.
  Tools::TimetToFileTime(1709622489, &ft);
  uint64_t v = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) + 100000;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  EXPECT_EQ(*Tools::FiletimeToStr(ft), "2024-03-05T07:08:09.010Z");

  // The zero time (a CRL without next update) is a valid time; 2^63 and up is not.
  EXPECT_EQ(*Tools::FiletimeToStr(FILETIME{0, 0}), "1601-01-01T00:00:00.000Z");
  EXPECT_EQ(*Tools::FiletimeToStr(FILETIME{0, 0x80000000u}), "");
}

TEST(TextTest, SerialNumbersReadMostSignificantFirst) {
  BYTE le[] = {0x01, 0x02, 0x0A};
  CRYPTOAPI_BLOB blob{3, le};
  EXPECT_EQ(Tools::serialNumberToString(&blob), "0A0201");
  BYTE sign[] = {0xFF, 0x00};  // a top-bit serial keeps its sign byte
  CRYPTOAPI_BLOB withSign{2, sign};
  EXPECT_EQ(Tools::serialNumberToString(&withSign), "00FF");
  CRYPTOAPI_BLOB empty{0, nullptr};
  EXPECT_EQ(Tools::serialNumberToString(&empty), "");
  EXPECT_EQ(Tools::serialNumberToString(nullptr), "");
}

TEST(TextTest, Utf8FirstThenTheDefaultCodePage) {
  Tools tools;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      // Windows-1251 "При" is not UTF-8 and comes out converted.
      {"\xcf\xf0\xe8", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tools.convertLPTSTRtoUtf8(c.in, CP_UTF8), c.out) << c.in;
  EXPECT_EQ(Tools::strToWstr("\xd0\x9f\xd1\x80\xd0\xb8"), L"\x041f\x0440\x0438");
  EXPECT_EQ(Tools::strToWstr("http://127.0.0.1/x"), L"http://127.0.0.1/x");
}

TEST(Base64Test, ProviderEncodingLayout) {
  const std::string data = randomBytes(100, 1);
  const std::string text = *Tools::stringToBase64(data, CRYPT_STRING_BASE64);
  ASSERT_EQ(text.size(), 64u + 1 + 64 + 1 + 8 + 1);
  EXPECT_EQ(text[64], '\n');
  EXPECT_EQ(text[129], '\n');
  EXPECT_EQ(text.substr(138), "\n");
  EXPECT_EQ(text.substr(136, 2), "==");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::string oneLine = *Tools::stringToBase64(data, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF);
  EXPECT_EQ(oneLine.size(), 136u);
  EXPECT_EQ(oneLine.find('\n'), std::string::npos);
  EXPECT_EQ(*Tools::stringFromBase64(text, CRYPT_STRING_BASE64), data);
  EXPECT_EQ(*Tools::stringFromBase64(oneLine, CRYPT_STRING_BASE64_ANY), data);
  // Zero bytes survive both ways.
  const std::string zeros("\0a\0", 3);
  EXPECT_EQ(*Tools::stringFromBase64(*Tools::stringToBase64(zeros, 1), 1), zeros);
  // Text the provider refuses gives an empty result, not a failure.
  EXPECT_EQ(*Tools::stringFromBase64("not base64 at all!", CRYPT_STRING_BASE64), "");
  Tools tools;
  EXPECT_EQ(tools.binaryToLPSTR(reinterpret_cast<const unsigned char*>(data.data()), 100), text);
}

TEST(Base64Test, SelfContainedDecoders) {
  char out[16];
  EXPECT_EQ(Tools::Base64decode_len("QUJD"), 4);
  EXPECT_EQ(Tools::Base64decode(out, "QUJD"), 3);
  EXPECT_EQ(std::string(out, 4), std::string("ABC\0", 4));
  EXPECT_EQ(Tools::Base64decode(out, "QUI="), 2);
  EXPECT_EQ(std::string(out, 3), std::string("AB\0", 3));
  EXPECT_EQ(Tools::Base64decode(out, "QUJDRA"), 4);  // a tail of 2 gives one byte
  EXPECT_EQ(Tools::Base64decode(out, "QUJDR"), 3);   // a tail of 1 gives nothing
  EXPECT_EQ(Tools::Base64decode(out, "QU\nJD"), 1);  // a line end ends the input
  EXPECT_EQ(Tools::Base64decode_len("QUJDRA==\n"), 7);

  const struct {
    unsigned c;
    int v;
  } chars[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61},
               {'+', 62}, {'/', 63}, {'=', -2}, {'-', -1}, {'\n', -1}, {0, -1}, {0xC0, -1}};
  for (const auto& c : chars) EXPECT_EQ(Tools::DecodeBase64Char_int(c.c), c.v) << c.c;

  const struct {
    const char* text;
    int room;
    int consumed;
    const char* bytes;
    int written;
  } partial[] = {
      {"QU\nJD", 16, 5, "ABC", 3},
      {"QUJ", 16, 0, "", 0},
      {"QUJDQU", 16, 4, "ABC", 3},      // stops before the incomplete group
      {"QUJD\r\n  ", 16, 8, "ABC", 3},  // trailing skipped characters are consumed
      {"QUI=QQ==", 16, 8, "ABA", 3},
      {"QUJDQUJD", 4, -2, "ABC", -1},   // the second group does not fit
      {"", 16, 0, "", 0},
  };
  for (const auto& p : partial) {
    unsigned char buf[16] = {};
    int size = p.room;
    const int r = Tools::Base64Decode_partial(p.text, static_cast<int>(std::strlen(p.text)), buf, &size);
    EXPECT_EQ(r, p.consumed) << p.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), std::strlen(p.bytes)), p.bytes) << p.text;
    if (p.written >= 0) {
      EXPECT_EQ(size, p.written) << p.text;
    }
  }
  int size = 4;
  unsigned char buf[4];
  EXPECT_EQ(Tools::Base64Decode_partial(nullptr, 4, buf, &size), -1);
  EXPECT_EQ(Tools::Base64Decode_partial("QUJD", 4, nullptr, &size), -1);
  EXPECT_EQ(Tools::Base64Decode_partial("QUJD", 4, buf, nullptr), -1);
}

// An armoured file as the signed-message writer makes it.
std::string armour(const std::string& data) {
  std::string text = "-----BEGIN CMS-----\r\n";
  for (size_t i = 0; i < data.size(); i += 48)
    text += *Tools::stringToBase64(data.substr(i, 48), CRYPT_STRING_BASE64);
  return text + "-----END CMS-----\r\n";
}

// Decodes text cut at the given offsets, each piece in place; the last piece is flagged final.
std::string decodeCut(const std::string& text, const std::vector<size_t>& cuts) {
  Tools tools;
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : text.size();
    // In place; tiny pieces get a few bytes more room for a group left over from the last one.
    std::vector<unsigned char> piece(text.begin() + pos, text.begin() + end);
    const size_t size = piece.size();
    piece.resize(size + 3);
    const int final = i == cuts.size();
    try {
      const unsigned long n = tools.convert(piece.data(), size, piece.data(), piece.size(), final);
      out.append(reinterpret_cast<char*>(piece.data()), n);
    } catch (KorvaneHandle<Exception>& e) {
      ADD_FAILURE() << "piece " << i << ": " << e->description();
      return out;
    }
    pos = end;
  }
  return out;
}

TEST(ConvertTest, StreamedArmourDecodesLikeTheWholeBody) {
  const std::string data = randomBytes(1000, 2);
  const std::string text = armour(data);
  const size_t footer = text.find("-----END");
  // The header wholly in piece 1, groups split across the following pieces (odd steps), the
  // footer wholly in the final piece.
  for (size_t first : {30, 21 + 64, 21 + 65, 200}) {
    for (size_t step : {5, 7, 13, 64, 333}) {
      std::vector<size_t> cuts{first};
      while (cuts.back() + step <= footer) cuts.push_back(cuts.back() + step);
      const std::string out = decodeCut(text, cuts);
      EXPECT_TRUE(out == data) << "first " << first << " step " << step << ": " << out.size() << " bytes";
    }
  }
  // Bare Base64 without armour, and the whole file as one final piece.
  const std::string bare = *Tools::stringToBase64(data, CRYPT_STRING_BASE64);
  std::vector<size_t> cuts;
  for (size_t c = 10; c < bare.size(); c += 17) cuts.push_back(c);
  EXPECT_EQ(decodeCut(bare, cuts), data);
  EXPECT_EQ(decodeCut(text, {}), data);
}

TEST(ConvertTest, IncompleteGroupsAndFooterDashes) {
  auto run = [](Tools& tools, const std::string& piece, int final, unsigned long room = 64) {
    std::vector<unsigned char> buf(piece.begin(), piece.end());
    buf.resize(std::max<size_t>(buf.size(), room));
    const unsigned long n = tools.convert(buf.data(), piece.size(), buf.data(), room, final);
    return std::string(reinterpret_cast<char*>(buf.data()), n);
  };
  {
    // A non-final piece keeps its incomplete group for the next one.
    Tools tools;
    EXPECT_EQ(run(tools, "QUJDQU", 0), "ABC");
    EXPECT_EQ(run(tools, "JD\n", 1), "ABC");
  }
  {
    // A final piece that ends inside a group fails.
    Tools tools;
    try {
      run(tools, "QUJDQU", 1);
      FAIL() << "no throw";
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_EQ(lineOf(e->description(), 0), "convert Error base 64 decode");
      EXPECT_EQ(lineCount(e->description()), 2);
    }
  }
  {
    // A line end left before the footer is no group and no failure.
    Tools tools;
    EXPECT_EQ(run(tools, "-----BEGIN CMS-----\r\nQUJD\n", 0), "ABC");
    EXPECT_EQ(run(tools, "\r\n-----END CMS-----\r\n", 1), "");
  }
  {
    // A dash near the end of a non-final piece is the footer: the piece is decoded as final.
    Tools tools;
    EXPECT_EQ(run(tools, "QUJDRA==\n-----END CMS-----\r\n", 0), "ABCD");
    Tools other;
    EXPECT_THROW(run(other, "QUJDRA\n-----END CMS-----\r\n", 0), KorvaneHandle<Exception>);
  }
  {
    // Output room too small.
    Tools tools;
    EXPECT_THROW(run(tools, "QUJDQUJD", 0, 3), KorvaneHandle<Exception>);
  }
}

class FileTest : public ::testing::Test {
 protected:
  azu::test::TempDir dir{"wrapper-tools"};
};

TEST_F(FileTest, ReadFileGivesEveryByteAndItsSize) {
  const std::string data("\x00\x01zero\x00inside", 13);
  azu::test::write_file(dir.file("f.bin"), data);
  unsigned int size = 0;
  EXPECT_EQ(*Tools::readFile(new std::string(dir.file("f.bin")), &size), data);
  EXPECT_EQ(size, 13u);
}

TEST_F(FileTest, ReadFileFailuresAreWrapped) {
  azu::test::write_file(dir.file("empty"), "");
  // A sparse file of 4 GiB: too large for 32-bit lengths, refused instead of cut.
  {
    std::FILE* f = std::fopen(dir.file("huge").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 0x100000000LL), 0);
    std::fclose(f);
  }
  const struct {
    const char* name;
    const char* inner;
  } cases[] = {
      {"empty", "readFile File is empty"},
      {"missing", "readFile fopen. Error: 0x"},
      {"huge", "readFile File is too large"},
  };
  for (const auto& c : cases) {
    unsigned int size = 7;
    try {
      Tools::readFile(new std::string(dir.file(c.name)), &size);
      ADD_FAILURE() << c.name;
    } catch (KorvaneHandle<Exception>& e) {
      const std::string d = e->description();
      EXPECT_EQ(lineCount(d), 4) << d;
      EXPECT_EQ(lineOf(d, 0), "readFile Error readFile");
      EXPECT_EQ(lineOf(d, 1).rfind("ios/include/wrapper/src/utils/tools:", 0), 0u) << d;
      EXPECT_EQ(lineOf(d, 2).rfind(c.inner, 0), 0u) << d;
      EXPECT_EQ(lineOf(d, 3).rfind("ios/include/wrapper/src/utils/tools:", 0), 0u) << d;
    }
  }
}

TEST_F(FileTest, ArmouredAndPlainWriting) {
  const std::string data = randomBytes(100, 3);
  CRYPTOAPI_BLOB blob{100, reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  const std::string b64 = *Tools::stringToBase64(data, CRYPT_STRING_BASE64);
  const struct {
    DataFormat::DATA_FORMAT format;
    unsigned kind;
    std::string expected;
  } cases[] = {
      {DataFormat::BASE64, 0, "-----BEGIN CMS-----\r\n" + b64 + "-----END CMS-----\r\n"},
      {DataFormat::BASE64, 3,
       "-----BEGIN CERTIFICATE REQUEST-----\r\n" + b64 + "-----END CERTIFICATE REQUEST-----\r\n"},
      {DataFormat::DER, 0, data},
      {static_cast<DataFormat::DATA_FORMAT>(7), 3, data},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("out");
    azu::test::write_file(path, "old content that is longer than the new one ... ... ... ... ... ... ... ... "
                                "... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ... ...");
    Tools::writeBlobToFile(blob, new std::string(path), c.format, c.kind);
    EXPECT_EQ(azu::test::read_file(path), c.expected) << c.format << " " << c.kind;
  }
  // Empty data: the header line followed directly by the footer line.
  CRYPTOAPI_BLOB none{0, nullptr};
  Tools::writeBlobToFile(none, new std::string(dir.file("empty")), DataFormat::BASE64, 0);
  EXPECT_EQ(azu::test::read_file(dir.file("empty")), "-----BEGIN CMS-----\r\n-----END CMS-----\r\n");
}

TEST_F(FileTest, DestinationsThatAreNotRegularFilesAreWrittenInPlace) {
  // Renaming a finished temporary over them would replace a device or a link by a plain file.
  const std::string data = randomBytes(3000, 5);
  CRYPTOAPI_BLOB blob{3000, reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  const std::string target = dir.file("target"), link = dir.file("link");
  azu::test::write_file(target, "old");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Tools::writeBlobToFile(blob, new std::string(link), DataFormat::DER, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(azu::test::read_file(target), data);
  // A pipe whose reader is open already; what is written fits in its buffer.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Tools::writeBlobToFile(blob, new std::string(fifo), DataFormat::DER, 0);
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::string got(4096, '\0');
  ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  EXPECT_EQ(got.substr(0, n > 0 ? static_cast<size_t>(n) : 0), data);
  // No temporary is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
}

TEST_F(FileTest, FailedWritesAreReportedAndKeepTheOldFile) {
  const std::string path = dir.file("kept");
  azu::test::write_file(path, "previous");
  const std::string data = randomBytes(5000, 4);
  // A file-size limit makes every write past 1 KiB fail, as a full disk would.
  const int status = azu::test::run_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    CRYPTOAPI_BLOB blob{5000, reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    int failures = 0;
    for (auto format : {DataFormat::BASE64, DataFormat::DER}) {
      try {
        Tools::writeBlobToFile(blob, new std::string(path), format, 0);
      } catch (KorvaneHandle<Exception>& e) {
        if (lineOf(e->description(), 0) == "writeBlobToFile Error fwrite") ++failures;
      }
    }
    return failures == 2 ? 0 : 20 + failures;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(azu::test::read_file(path), "previous");
  // A full device: the bytes wait in the stream's buffer, so the failure comes when it is flushed.
  {
    CRYPTOAPI_BLOB small{100, reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
    try {
      Tools::writeBlobToFile(small, new std::string("/dev/full"), DataFormat::DER, 0);
      ADD_FAILURE() << "/dev/full took the bytes";
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_EQ(lineOf(e->description(), 0), "writeBlobToFile Error fwrite");
    }
  }
  // A folder that does not exist.
  CRYPTOAPI_BLOB blob{1, reinterpret_cast<BYTE*>(const_cast<char*>("x"))};
  try {
    Tools::writeBlobToFile(blob, new std::string(dir.file("no/such/file")), DataFormat::DER, 0);
    FAIL() << "no throw";
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_EQ(lineOf(e->description(), 0).rfind("writeBlobToFile fopen. Error: 0x", 0), 0u);
  }
}

}  // namespace
