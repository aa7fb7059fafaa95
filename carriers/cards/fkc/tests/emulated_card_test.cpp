// The emulated card in the application's home: what it keeps on disk, and a damaged record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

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

// A session on one card in PIN mode: the applet selected and the user logged in, in a folder.
struct Session {
  EmulatedCard card;
  explicit Session(const std::string& name) : card(name) { card.begin_transaction(); }
  ~Session() { card.end_transaction(); }
  std::vector<uint8_t> send(std::vector<uint8_t> header, const std::vector<uint8_t>& data = {}) {
    if (!data.empty()) {
      header.push_back(static_cast<uint8_t>(data.size()));
      header.insert(header.end(), data.begin(), data.end());
    }
    header.push_back(0x00);
    return card.transmit(header);
  }
  uint16_t login(const std::string& pin) {
    std::vector<uint8_t> d{0x20};
    d.insert(d.end(), pin.begin(), pin.end());
    return status(send({0x00, 0xA4, 0x04, 0x00}, {0x02, 0x01, 'p', 'i', 'n', '-', '1', 0x00})) == 0x9000
               ? status(send({0x00, 0x20, 0x00, 0x00}, d))
               : 0;
  }
};

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// An imported key is the first step's value less the second step's mask, word by word: the key 1
// imported under a random mask has the curve's base point as its public key. The two-step
// signature answers r, s and a zero third under one transaction, and its second step only once
// and only for that transaction.
TEST_F(EmulatedCardTest, AnImportedKeyIsValueLessMaskAndSignsInTwoSteps) {
  ASSERT_EQ(create_card("c1", "Sesame-1", "Admin-123"), 0u);
  Session s("c1");
  ASSERT_EQ(s.login("Sesame-1"), 0x9000);
  ASSERT_EQ(status(s.send({0x00, 0xE0, 0x00, 0x00}, {0x85, 0x04, 0x01, 'k', '1', 'x'})), 0x9000);
  // The key 1 (little-endian), masked word by word with a random mask, both sent most significant
  // byte first as the module sends them.
  std::vector<uint8_t> d(32, 0), mask(32), value(32);
  d[0] = 1;
  std::mt19937 rng(7);
  for (uint8_t& b : mask) b = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < 32; i += 4) {
    uint32_t a = 0, m = 0;
    memcpy(&a, d.data() + i, 4);
    memcpy(&m, mask.data() + i, 4);
    a += m;
    memcpy(value.data() + i, &a, 4);
  }
  auto step = [](uint8_t tag, const std::vector<uint8_t>& le) {
    std::vector<uint8_t> out{tag, static_cast<uint8_t>(le.size())};
    out.insert(out.end(), le.rbegin(), le.rend());
    return out;
  };
  std::vector<uint8_t> first = step(0x31, value);
  const uint32_t algid = 0x2E49;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&algid);
  first.insert(first.end(), {0x86, 0x03, 0x20, 0x01, 0x02, 0x21, 0x01, 0x04, 0x22, 0x01, 0x00, 0x23, 0x04, a[0], a[1], a[2],
                             a[3], 0x24, 0x01, 0x00, 0x25, 0x01, 0x00, 0x28, 0x01, 0x00});
  EXPECT_EQ(status(s.send({0x00, 0x24, 0x01, 0x83}, step(0x31, mask))), 0x6985);  // no first step yet
  ASSERT_EQ(status(s.send({0x00, 0x24, 0x01, 0x03}, first)), 0x9000);
  ASSERT_EQ(status(s.send({0x00, 0x24, 0x01, 0x83}, step(0x31, mask))), 0x9000);
  const std::vector<uint8_t> point = s.send({0x00, 0xCA, 0x01, 0xD0}, {0x02, 0, 0, 0, 0, 1, 0});
  ASSERT_EQ(status(point), 0x9000);
  ASSERT_EQ(point.size(), 2u + 3 + 2 + 32 + 2 + 32 + 2);
  // The base point of the 256-bit curve A of GOST R 34.10-2012 (RFC 7836).
  EXPECT_EQ(std::vector<uint8_t>(point.begin() + 7, point.begin() + 39),
            hex("91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28"));
  EXPECT_EQ(std::vector<uint8_t>(point.begin() + 41, point.begin() + 73),
            hex("32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C"));

  std::vector<uint8_t> one{0x11, 0x22, 0x33, 0x44, 0x00, 0x00};
  one.insert(one.end(), 32, 0xAB);
  const std::vector<uint8_t> thirds = s.send({0x00, 0x2A, 0x9E, 0x9C}, one);
  ASSERT_EQ(status(thirds), 0x9000);
  ASSERT_EQ(thirds.size(), 3u * 32 + 2);
  EXPECT_NE(std::vector<uint8_t>(thirds.begin(), thirds.begin() + 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(std::vector<uint8_t>(thirds.begin() + 64, thirds.begin() + 96), std::vector<uint8_t>(32, 0));
  const std::vector<uint8_t> other{0x11, 0x22, 0x33, 0x45, 0x01, 0x02};
  EXPECT_EQ(status(s.send({0x00, 0x2A, 0x9E, 0x9D}, other)), 0x6985);  // another transaction, which also ends it
  ASSERT_EQ(status(s.send({0x00, 0x2A, 0x9E, 0x9C}, one)), 0x9000);
  const std::vector<uint8_t> second{0x11, 0x22, 0x33, 0x44, 0x01, 0x5B};
  EXPECT_EQ(s.send({0x00, 0x2A, 0x9E, 0x9D}, second), (std::vector<uint8_t>{0x5B, 0x01, 0x90, 0x00}));
  EXPECT_EQ(status(s.send({0x00, 0x2A, 0x9E, 0x9D}, second)), 0x6985);
}

// A writer killed at any point while it changes its PIN leaves the old or the new state: the
// applet still opens, and one of the two PINs logs in.
TEST_F(EmulatedCardTest, AWriterKilledAtAnyPointLeavesTheOldOrTheNewState) {
  ASSERT_EQ(create_card("c1", "Sesame-1", "Admin-123"), 0u);
  const std::string pins[2] = {"Sesame-1", "Sesame-2"};
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        for (const std::string& from : pins) {
          Session s("c1");
          if (s.login(from) != 0x9000) continue;
          const std::string& to = from == pins[0] ? pins[1] : pins[0];
          std::vector<uint8_t> d{0x20};
          d.insert(d.end(), to.begin(), to.end());
          s.send({0x00, 0x24, 0x00, 0x08}, d);
          break;
        }
      }
    }
    usleep(20000 + static_cast<useconds_t>(rng() % 200000));
    kill(child, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    Session s("c1");
    const uint16_t first = s.login(pins[0]);
    ASSERT_NE(first, 0) << "round " << round << ": the applet no longer opens";
    if (first != 0x9000) EXPECT_EQ(s.login(pins[1]), 0x9000) << "round " << round;
  }
}

}  // namespace
