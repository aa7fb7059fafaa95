// Test main of the object-model suites: wide-text conversion (mbstowcs) needs a UTF-8 LC_CTYPE.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

namespace {
bool isUtf8(const char* name) {
  return name != nullptr && (std::strstr(name, "UTF-8") != nullptr || std::strstr(name, "utf8") != nullptr ||
                             std::strstr(name, "UTF8") != nullptr || std::strstr(name, "utf-8") != nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  const char* chosen = std::setlocale(LC_CTYPE, "");
  if (!isUtf8(chosen)) std::setlocale(LC_CTYPE, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
