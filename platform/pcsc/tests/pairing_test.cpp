// The paired-reader list: its file missing, damaged, edited, and changed by processes at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pcsc/rtpcsc.h"
#include "test_support.h"

namespace {

using azu::test::TempHome;

std::string fingerprint(int i) {
  char buf[41];
  snprintf(buf, sizeof buf, "%040x", i);
  return buf;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Pairing, MissingFileListsNothing) {
  TempHome home;
  auto list = rtpcsc::listPairedVCR();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(rtpcsc::unpairVCR(bytes(fingerprint(1))));
}

TEST(Pairing, PairRenameAndUnpair) {
  TempHome home;
  std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  ASSERT_EQ(rtpcsc::pairVCR("Phone", upper), 0u);
  ASSERT_EQ(rtpcsc::pairVCR("Tablet", fingerprint(7)), 0u);
  ASSERT_EQ(rtpcsc::pairVCR("Renamed", upper), 0u);
  auto list = rtpcsc::listPairedVCR();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Renamed");
  EXPECT_EQ((*list)[0].sha1Cert, "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ((*list)[1].name, "Tablet");

  struct stat st{};
  ASSERT_EQ(::stat(home.file("pcsc/paired-vcr.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The text must equal the stored one: the upper-case form matches nothing.
  EXPECT_FALSE(rtpcsc::unpairVCR(bytes(upper)));
  EXPECT_FALSE(rtpcsc::unpairVCR(bytes("AB")));
  EXPECT_TRUE(rtpcsc::unpairVCR(bytes("abcdef0123456789abcdef0123456789abcdef01")));
  list = rtpcsc::listPairedVCR();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Tablet");
}

TEST(Pairing, BadFingerprintsAreRefused) {
  TempHome home;
  for (const std::string& bad : {std::string("12"), std::string(39, 'a'), std::string(41, 'a'),
                                 std::string(39, 'a') + "g", std::string()})
    EXPECT_EQ(rtpcsc::pairVCR("Phone", bad), 87u) << bad;
  EXPECT_TRUE(rtpcsc::listPairedVCR()->empty());
}

TEST(Pairing, DamagedFileGivesNoListAndIsLeftAlone) {
  TempHome home;
  const std::string damaged[] = {
      "[{\"name\":\"a\",\"sha1Cert\":\"" + fingerprint(1) + "\"}",  // cut short
      "{\"name\":\"a\"}",
      "[{\"name\":1,\"sha1Cert\":\"" + fingerprint(1) + "\"}]",
      "[{\"name\":\"a\",\"sha1Cert\":\"XYZ\"}]",
      "[{\"name\":\"a\",\"sha1Cert\":\"" + fingerprint(1) + "\"}] trailing",
  };
  ::mkdir(home.file("pcsc").c_str(), 0700);
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    azu::test::write_file(home.file("pcsc/paired-vcr.json"), text);
    EXPECT_FALSE(rtpcsc::listPairedVCR().has_value());
    EXPECT_FALSE(rtpcsc::unpairVCR(bytes(fingerprint(1))));
    EXPECT_EQ(rtpcsc::pairVCR("b", fingerprint(2)), 13u);
    EXPECT_EQ(azu::test::read_file(home.file("pcsc/paired-vcr.json")), text);
  }
}

TEST(Pairing, TwoProcessesChangingTheListLoseNothing) {
  TempHome home;
  constexpr int kEach = 25;
  auto writer = [](int base) {
    return [base] {
      for (int i = 0; i < kEach; ++i)
        if (rtpcsc::pairVCR("p" + std::to_string(base + i), fingerprint(base + i)) != 0) return 1;
      return 0;
    };
  };
  std::vector<std::thread> children;
  int status[2] = {-2, -2};
  children.emplace_back([&] { status[0] = azu::test::run_child(writer(0)); });
  children.emplace_back([&] { status[1] = azu::test::run_child(writer(1000)); });
  for (auto& t : children) t.join();
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(status[1], 0);
  auto list = rtpcsc::listPairedVCR();
  ASSERT_TRUE(list.has_value());
  std::set<std::string> seen;
  for (const auto& e : *list) seen.insert(e.sha1Cert);
  EXPECT_EQ(seen.size(), size_t(2 * kEach));
}

TEST(Pairing, QrTextsAreFreshAndWellFormed) {
  auto a = rtpcsc::generatePairingQR();
  auto b = rtpcsc::generatePairingQR();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind("VCRPAIR1:", 0), 0u);
  ASSERT_EQ(a->size(), 9u + 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789ABCDEF", 9), std::string::npos);
}

}  // namespace
