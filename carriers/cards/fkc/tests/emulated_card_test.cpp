// The emulated card in the application's home: what it keeps on disk, and a damaged record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "carriers/cards/fkcemu/card.h"
#include "carriers/cards/fkcemu/fkcemu.h"

using namespace carriers::fkcemu;

namespace {

std::vector<uint8_t> select_of(const std::string& id) {
  std::vector<uint8_t> c{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(id.size() + 3), 0x02, 0x01};
  c.insert(c.end(), id.begin(), id.end());
  c.push_back(0x00);
  c.push_back(0x00);
  return c;
}

uint16_t status(const std::vector<uint8_t>& a) {
  return a.size() < 2 ? 0 : static_cast<uint16_t>(a[a.size() - 2] << 8 | a.back());
}

uint16_t select(EmulatedCard& card, const std::string& id) {
  card.begin_transaction();
  const uint16_t s = status(card.transmit(select_of(id)));
  card.end_transaction();
  return s;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class EmulatedCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fkcemu-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    setenv("VELMORAGOST_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    remove_card("c1");
    std::system(("rm -rf '" + home + "'").c_str());
    unsetenv("VELMORAGOST_HOME");
  }
  std::string dir() const { return home + "/fkcemu/c1"; }
  std::string home;
};

TEST_F(EmulatedCardTest, CreateRefusesBadNamesAndDuplicatesAndKeepsTheFilesPrivate) {
  EXPECT_EQ(create_card("bad/name", "12345678", "87654321"), 87u);
  EXPECT_EQ(create_card("c1", "12", "87654321"), 87u);
  ASSERT_EQ(create_card("c1", "Sesame-1", "Sesame-2"), 0u);
  EXPECT_EQ(create_card("c1", "Sesame-1", "Sesame-2"), 0x80090016u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EmulatedCard card("c1");
  EXPECT_EQ(select(card, "applet-1"), 0x9000);
  std::ostringstream listing;
  ASSERT_EQ(list_cards(listing), 0u);
  EXPECT_NE(listing.str().find(reader_name("c1")), std::string::npos);
  EXPECT_EQ(listing.str().find("Sesame"), std::string::npos);
  for (const std::string& f : {std::string("card"), applet_file_name("applet-1")}) {
    EXPECT_EQ(mode_of(dir() + "/" + f), 0600u);
    EXPECT_EQ(slurp(dir() + "/" + f).find("Sesame"), std::string::npos);
  }
  EXPECT_EQ(remove_card("c1"), 0u);
  EXPECT_EQ(remove_card("c1"), 2u);
}

TEST_F(EmulatedCardTest, AFlippedByteDamagesOnlyItsOwnApplet) {
  ASSERT_EQ(create_card("c1", "12345678", "87654321"), 0u);
  {
    EmulatedCard card("c1");
    ASSERT_EQ(select(card, "applet-1"), 0x9000);
    ASSERT_EQ(select(card, "applet-2"), 0x9000);
  }
  const std::string file = dir() + "/" + applet_file_name("applet-1");
  EXPECT_EQ(mode_of(file), 0600u);
  std::string text = slurp(file);
  ASSERT_GT(text.size(), 20u);
  text[text.size() / 2] ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  EmulatedCard again("c1");
  EXPECT_EQ(select(again, "applet-1"), 0x6F00);
  EXPECT_EQ(select(again, "applet-2"), 0x9000);
}

TEST_F(EmulatedCardTest, OnlyThePinAndSespakeModesAreEmulated) {
  ASSERT_EQ(create_card("c1", "12345678", "87654321"), 0u);
  EmulatedCard card("c1");
  std::vector<uint8_t> c = select_of("applet-1");
  c[5] = 0x01;
  card.begin_transaction();
  EXPECT_EQ(status(card.transmit(c)), 0x6A81);
  card.end_transaction();
}

TEST_F(EmulatedCardTest, TheCardAgreesInTheClearOnBothCurveFamiliesWithoutALogin) {
  ASSERT_EQ(create_card("c1", "12345678", "87654321"), 0u);
  EmulatedCard card("c1");
  ASSERT_EQ(select(card, "applet-1"), 0x9000);
  card.begin_transaction();
  const std::vector<uint8_t> a = card.transmit({0x00, 0xCA, 0x01, 0x03, 0x00});
  card.end_transaction();
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(status(a), 0x9000);
  EXPECT_EQ(a[4], 0x01);  // the agreed value as is, no mask
  EXPECT_EQ(a[6], 0x03);  // 2001 and 2012 curves
}

// Each process keeps its own copy of the card; the lock and the reload at each transaction make
// them one card: no wrong try of either process is lost.
TEST_F(EmulatedCardTest, TwoProcessesCountDownOneCounter) {
  ASSERT_EQ(create_card("c1", "12345678", "87654321"), 0u);
  const std::vector<uint8_t> wrong{0x00, 0x20, 0x00, 0x00, 0x07, 0x20, 'w', 'r', 'o', 'n', 'g', '!'};
  auto spend = [&](int n) {
    EmulatedCard card("c1");
    int failures = 0;
    for (int i = 0; i < n; ++i) {
      card.begin_transaction();
      if ((status(card.transmit(select_of("applet-1"))) != 0x9000) ||
          (status(card.transmit(wrong)) & 0xFFF0) != 0x63C0)
        ++failures;
      card.end_transaction();
    }
    return failures;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(spend(4));
  EXPECT_EQ(spend(4), 0);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EmulatedCard card("c1");
  card.begin_transaction();
  ASSERT_EQ(status(card.transmit(select_of("applet-1"))), 0x9000);
  EXPECT_EQ(status(card.transmit(wrong)), 0x63C1);  // 10 - 8 - 1
  card.end_transaction();
}

}  // namespace
