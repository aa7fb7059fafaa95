// Base64 both ways: line layout, header lines, flags, sizes and the bound on the text read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;

Bytes sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

std::string to_text(const Bytes& b, DWORD flags) {
  DWORD cch = 0;
  EXPECT_TRUE(CryptBinaryToStringA(b.data(), static_cast<DWORD>(b.size()), flags, nullptr, &cch));
  std::string s(cch, '#');
  DWORD filled = cch;
  EXPECT_TRUE(CryptBinaryToStringA(b.data(), static_cast<DWORD>(b.size()), flags, s.data(), &filled));
  EXPECT_EQ(filled + 1, cch);  // the filled call reports the length without the NUL
  EXPECT_EQ(s[filled], '\0');
  s.resize(filled);
  return s;
}

bool to_bin(const std::string& text, DWORD cch, DWORD flags, Bytes& out, DWORD* found = nullptr, DWORD* skip = nullptr) {
  DWORD cb = 0;
  if (!CryptStringToBinaryA(text.c_str(), cch, flags, nullptr, &cb, skip, found)) return false;
  out.assign(cb, 0);
  if (!CryptStringToBinaryA(text.c_str(), cch, flags, out.data(), &cb, skip, found)) return false;
  out.resize(cb);
  return true;
}

TEST(Base64Encode, LinesOf64EachEndedByLineFeed) {
  std::string t = to_text(sample(100), CRYPT_STRING_BASE64);
  // 100 bytes: 136 characters in lines of 64, 64 and 8.
  ASSERT_EQ(t.size(), 64 + 1 + 64 + 1 + 8 + 1u);
  EXPECT_EQ(t[64], '\n');
  EXPECT_EQ(t[129], '\n');
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t.find('\r'), std::string::npos);
  // 48 bytes or fewer: one line and its LF (callers encode 48 bytes per call).
  for (size_t n : {1u, 2u, 3u, 47u, 48u}) {
    std::string one = to_text(sample(n), CRYPT_STRING_BASE64);
    EXPECT_EQ(one.size(), (n + 2) / 3 * 4 + 1) << n;
    EXPECT_EQ(one.find('\n'), one.size() - 1) << n;
  }
  // The same text as the openssl CLI writes.
  for (size_t n : {1u, 48u, 100u, 1000u}) {
    Bytes b = sample(n);
    azu::test::ProcessOptions o;
    o.input = std::string(b.begin(), b.end());
    auto r = azu::test::run_openssl({"base64"}, o);
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(to_text(b, CRYPT_STRING_BASE64), r.out) << n;
  }
}

TEST(Base64Encode, HeaderAndNoLineEndForms) {
  std::string t = to_text(sample(100), CRYPT_STRING_BASE64HEADER);
  std::string body = to_text(sample(100), CRYPT_STRING_BASE64);
  EXPECT_EQ(t, "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n");
  std::string flat = to_text(sample(100), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF);
  EXPECT_EQ(flat.size(), 136u);
  EXPECT_EQ(flat.find('\n'), std::string::npos);

  // Two-call sizes: a short buffer gives 234 and the size with the NUL.
  Bytes b = sample(10);
  DWORD cch = 5;
  char small[5];
  EXPECT_FALSE(CryptBinaryToStringA(b.data(), 10, CRYPT_STRING_BASE64, small, &cch));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(cch, 16 + 1 + 1u);
  EXPECT_FALSE(CryptBinaryToStringA(b.data(), 10, 0x0000000Cu, nullptr, &cch));  // hex forms are not offered
}

TEST(Base64Decode, FlagRules) {
  Bytes data = sample(100);
  std::string bare = to_text(data, CRYPT_STRING_BASE64);
  std::string armoured = "-----BEGIN X509 CRL-----\r\n" + bare + "-----END X509 CRL-----\r\n";  // any label
  std::string crlf;
  for (char c : bare) crlf += c == '\n' ? std::string("\r\n  ") : std::string(1, c);
  struct Row {
    std::string text;
    DWORD flags;
    bool ok;
    DWORD found;
  } rows[] = {
      {armoured, CRYPT_STRING_BASE64HEADER, true, CRYPT_STRING_BASE64HEADER},
      {bare, CRYPT_STRING_BASE64HEADER, false, 0},  // header lines are required
      {armoured, CRYPT_STRING_BASE64_ANY, true, CRYPT_STRING_BASE64HEADER},
      {bare, CRYPT_STRING_BASE64_ANY, true, CRYPT_STRING_BASE64},
      {crlf, CRYPT_STRING_BASE64, true, CRYPT_STRING_BASE64},  // CR, LF and blanks tolerated
      {armoured, CRYPT_STRING_BASE64, false, 0},
      {"-----BEGIN CERTIFICATE-----\n" + bare, CRYPT_STRING_BASE64HEADER, false, 0},  // no END line
      {"not base64 at all!", CRYPT_STRING_BASE64_ANY, false, 0},
      {"QUJD*A==", CRYPT_STRING_BASE64, false, 0},
      {"QUJDRA=", CRYPT_STRING_BASE64, false, 0},
      {"QUJDR", CRYPT_STRING_BASE64, false, 0},
      {"QU=JD", CRYPT_STRING_BASE64, false, 0},
      {"", CRYPT_STRING_BASE64_ANY, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40) + " / " + std::to_string(r.flags));
    Bytes out;
    DWORD found = 99;
    bool ok = to_bin(r.text, 0, r.flags, out, &found);
    EXPECT_EQ(ok, r.ok);
    if (r.ok) {
      EXPECT_EQ(out, data);
      EXPECT_EQ(found, r.found);
    }
  }
  Bytes out;
  ASSERT_TRUE(to_bin("QUJDRA==", 0, CRYPT_STRING_BASE64, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABCD");
  DWORD skip = 0;
  ASSERT_TRUE(to_bin("junk\n" + armoured, 0, CRYPT_STRING_BASE64HEADER, out, nullptr, &skip));
  EXPECT_EQ(skip, 5u);
  // Short output buffer.
  DWORD cb = 3;
  BYTE small[3];
  EXPECT_FALSE(CryptStringToBinaryA("QUJDRA==", 0, CRYPT_STRING_BASE64, small, &cb, nullptr, nullptr));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(cb, 4u);
}

// The text ends exactly at the end of a readable page: the next page faults when touched.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (text.size() / page_ + 2) * page_;
    mem_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mem_ == MAP_FAILED) throw std::runtime_error("mmap");
    mprotect(mem_ + size_ - page_, page_, PROT_NONE);
    ptr_ = mem_ + size_ - page_ - text.size();
    std::memcpy(ptr_, text.data(), text.size());
  }
  ~GuardedText() { munmap(mem_, size_); }
  const char* data() const { return ptr_; }

 private:
  size_t page_, size_;
  char* mem_;
  char* ptr_;
};

TEST(Base64Decode, NeverReadsPastTheGivenLength) {
  Bytes data = sample(300);
  std::string bare = to_text(data, CRYPT_STRING_BASE64);
  std::string armoured = to_text(data, CRYPT_STRING_BASE64HEADER);
  std::string no_eol = armoured.substr(0, armoured.size() - 1);  // the file ends at the footer's last dash
  struct Row {
    std::string text;
    DWORD flags;
  } rows[] = {{armoured, CRYPT_STRING_BASE64HEADER}, {no_eol, CRYPT_STRING_BASE64HEADER}, {no_eol, CRYPT_STRING_BASE64_ANY},
              {bare, CRYPT_STRING_BASE64}, {bare.substr(0, bare.size() - 1), CRYPT_STRING_BASE64_ANY}};
  for (const auto& r : rows) {
    GuardedText g(r.text);
    DWORD cb = 0;
    ASSERT_TRUE(CryptStringToBinaryA(g.data(), static_cast<DWORD>(r.text.size()), r.flags, nullptr, &cb, nullptr, nullptr));
    Bytes out(cb);
    ASSERT_TRUE(CryptStringToBinaryA(g.data(), static_cast<DWORD>(r.text.size()), r.flags, out.data(), &cb, nullptr, nullptr));
    EXPECT_EQ(out, data);
  }
  // A header cut off at the end of the buffer fails without reading on.
  std::string cut = "-----BEGIN CERTIFICATE-----\n" + bare + "-----END";
  GuardedText g(cut);
  DWORD cb = 0;
  EXPECT_FALSE(CryptStringToBinaryA(g.data(), static_cast<DWORD>(cut.size()), 0, nullptr, &cb, nullptr, nullptr));
}

}  // namespace
