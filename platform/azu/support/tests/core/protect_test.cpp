// Protected values: round trip, tampering refused, the key kept outside config/.
#include "azu/status.h"
#include "azu/support/protect.h"
#include "azu/support/registry.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

using azu::test::TempHome;

namespace {

std::string seal(const std::string& clear) {
  size_t len = 0;
  EXPECT_EQ(support_protect_data(clear.data(), clear.size(), nullptr, &len), 0u);
  std::string out(len, '\0');
  EXPECT_EQ(support_protect_data(clear.data(), clear.size(), out.data(), &len), 0u);
  EXPECT_EQ(len, out.size());
  out.resize(len - 1);  // the NUL
  return out;
}

uint32_t open_text(const std::string& text, std::string& clear) {
  size_t len = 0;
  uint32_t r = support_unprotect_data(text.data(), text.size(), nullptr, &len);
  if (r) return r;
  clear.assign(len, '\0');
  r = support_unprotect_data(text.data(), text.size(), clear.data(), &len);
  clear.resize(len);
  return r;
}

}  // namespace

TEST(Protect, RoundTripAndTamperingRefused) {
  TempHome home;
  for (const std::string& clear : {std::string(), std::string("1234"), std::string("pa\0ss\xff", 6),
                                   std::string(1000, 'k')}) {
    SCOPED_TRACE(clear.size());
    std::string text = seal(clear);
    ASSERT_EQ(text.rfind("v1:", 0), 0u);
    EXPECT_EQ(text.find(clear.empty() ? std::string("\x01") : clear), std::string::npos);
    EXPECT_NE(seal(clear), text) << "a fresh nonce every time";
    std::string back;
    ASSERT_EQ(open_text(text, back), 0u);
    EXPECT_EQ(back, clear);
    // A short output buffer answers 234 with the length.
    if (!clear.empty()) {
      std::string small(clear.size() - 1, '\0');
      size_t len = small.size();
      EXPECT_EQ(support_unprotect_data(text.data(), text.size(), small.data(), &len), AZU_ERROR_MORE_DATA);
      EXPECT_EQ(len, clear.size());
    }
    // Every changed character of the Base64 part is refused.
    for (size_t i = 3; i < text.size(); ++i) {
      std::string bad = text;
      bad[i] = bad[i] == 'A' ? 'B' : 'A';
      if (bad[i] == text[i]) continue;
      std::string out;
      EXPECT_EQ(open_text(bad, out), AZU_NTE_BAD_DATA) << "position " << i;
    }
  }
  std::string out;
  const std::string good = seal("secret");
  for (const std::string& bad : {std::string(""), std::string("v1:"), std::string("v2:") + good.substr(3),
                                 good.substr(0, good.size() - 4), good + "====", std::string("v1:!!!!"),
                                 std::string("v1:AAAA")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(open_text(bad, out), AZU_NTE_BAD_DATA);
  }
}

// The key lives in secrets/ (0700, file 0600); the configuration files never hold it nor the clear
// value; another home's key cannot open the value.
TEST(Protect, KeyOutsideConfigAndBoundToHome) {
  std::string text;
  {
    TempHome home;
    text = seal("default-password");
    ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\passwords\\r\\passwd", text.c_str()), 0u);
    struct stat st;
    ASSERT_EQ(::stat(home.file("secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(home.file("secrets/protect.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::string key = azu::test::read_file(home.file("secrets/protect.key"));
    DIR* d = opendir(home.file("config").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string body = azu::test::read_file(home.file(std::string("config/") + e->d_name));
      EXPECT_EQ(body.find(key), std::string::npos) << e->d_name;
      EXPECT_EQ(body.find("default-password"), std::string::npos) << e->d_name;
    }
    closedir(d);
    std::string back;
    ASSERT_EQ(open_text(text, back), 0u);
    EXPECT_EQ(back, "default-password");
  }
  TempHome other;
  std::string back;
  EXPECT_EQ(open_text(text, back), AZU_NTE_BAD_DATA);
}
