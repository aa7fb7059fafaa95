// The certificate-list key hash agrees with libc++'s std::hash<std::string>: known answers, and
// an oracle compiled with clang++ -stdlib=libc++ over every length class and zero bytes.
#include <gtest/gtest.h>

#include <sstream>

#include "ios/CSP/CityHash64.h"
#include "test_support.h"

namespace {

// The bytes run 1, 14, 27 and so on up to 13 * 19 + 1 = 248, so the remainder by 256 changes
// nothing here. From the eleventh, 131, on they have the top bit set, so a hash that read them as
// signed chars would give another result.
std::string sampleHash() {
  std::string b;
  for (int i = 0; i < 20; ++i) b.push_back(static_cast<char>((13 * i + 1) % 256));
  return b;
}

TEST(CityHash64, KnownAnswersOfLibcxx14) {
  const std::string b = sampleHash();
  struct Case {
    std::string input;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0x9ae16a3b2f90404fULL},
      {"abc", 0x3a912f483a4ece31ULL},
      {b + "MY", 0x547e7b774ec1623cULL},
      {b + "ADDRESSBOOK", 0x53a387a4c1810d9aULL},
  };
  for (const Case& c : cases) EXPECT_EQ(cityHash64(c.input), c.want) << azu::test::to_hex(c.input.data(), c.input.size());
}

// Input travels as hexadecimal text, one string a line, so zero bytes and line ends inside a
// string cannot upset the reading. The empty string is an empty line; testing i + 1 < size, not i
// < size - 1, keeps the unsigned size from wrapping there.
const char* const kOracle = R"(#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    std::printf("%016zx\n", std::hash<std::string>{}(bytes));
  }
}
)";

TEST(CityHash64, MatchesTheLibcxxOracle) {
  azu::test::TempDir dir("cityhash");
  azu::test::write_file(dir.file("oracle.cpp"), kOracle);
  azu::test::ProcessOptions compile;
  compile.timeout = std::chrono::seconds(120);
  azu::test::ProcessResult built = azu::test::run_program(
      {"clang++", "-std=c++17", "-stdlib=libc++", "-O1", dir.file("oracle.cpp"), "-o", dir.file("oracle")}, compile);
  ASSERT_TRUE(built.ok()) << built.output();

  std::vector<std::string> inputs;
  // The length is part of the byte formula, so a shorter input is not just the start of a longer
  // one. The lengths cross the bounds at 16, 32 and 64 bytes where the algorithm changes its path.
  for (size_t len = 0; len <= 80; ++len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((i * 37 + len * 11) % 256));
    inputs.push_back(s);
    inputs.push_back(std::string(len, '\0'));
  }
  std::string longer;
  // 200 bytes, from 255 down to 56, take the loop over 64-byte blocks through several rounds.
  for (size_t i = 0; i < 200; ++i) longer.push_back(static_cast<char>(255 - i));
  inputs.push_back(longer);
  for (const char* category : {"MY", "ADDRESSBOOK", "ROOT", "TRUST", "CA", "REQUEST"})
    inputs.push_back(sampleHash() + category);

  std::string request;
  for (const std::string& s : inputs) request += azu::test::to_hex(s.data(), s.size()) + "\n";
  azu::test::ProcessOptions feed;
  feed.input = request;
  azu::test::ProcessResult ran = azu::test::run_program({dir.file("oracle")}, feed);
  ASSERT_TRUE(ran.ok()) << ran.output();

  // Answers are matched to inputs by position alone, so a missing line must stop the test.
  std::istringstream answers(ran.out);
  for (const std::string& s : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line));
    EXPECT_EQ(std::stoull(line, nullptr, 16), cityHash64(s)) << "length " << s.size() << ": "
                                                             << azu::test::to_hex(s.data(), s.size());
  }
}

}  // namespace
