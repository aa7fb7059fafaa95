// The pull sweep: for each operation and each of its commands, the card is pulled before the
// command is applied and after it is applied; reinserted, every container of before still gives
// its public key and verifiable signatures, the interrupted one is complete, unlisted, or refused
// clearly and can be deleted and made again, and no success was answered for what the card does
// not hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "azu/support/registry.h"
#include "rig.h"
#include "test_support.h"

namespace rt = carriers::rutoken;
using vcard::Bytes;

namespace {

// The counting run and the faulted runs are all built from this one string, so command number k
// falls on the same step of the operation each time.
constexpr const char* kCard = "ecp,user-pin=12345678";

// A list that cannot be opened comes back empty, and any non-zero status of the next call ends the
// walk, so an error reads like the end of the list. The judge therefore compares the final listing
// with the exact names it expects.
std::vector<std::string> listed(rttest::Rig& rig) {
  std::vector<std::string> names;
  TReaderInfoFolderEnum e{};
  if (rig.call(READER_FUN_FOLDER_ENUM_OPEN, &e) != 0) return names;
  char buf[262];
  for (;;) {
    // The record goes both ways: the module may write into length, so the buffer and its capacity
    // are set again before each call. 261 leaves one byte of the 262 for a terminator.
    e.name = buf;
    e.length = 261;
    if (rig.call(READER_FUN_FOLDER_ENUM_NEXT, &e) != 0) break;
    names.push_back(buf);
  }
  rig.call(READER_FUN_FOLDER_ENUM_CLOSE, &e);
  return names;
}

// Generates a key in the container that is currently open. The point is filled on failure too,
// from the zeroed buffer, so the status has to be looked at first.
uint32_t new_key(rttest::Rig& rig, Bytes& point) {
  uint8_t pub[128] = {};
  TReaderFkcKeyGen g{};
  g.algid = 2;
  g.pubkey = pub;
  g.v3 = 2;
  g.v4 = 2;
  uint32_t st = rig.call(READER_FUN_NEW_KEY, &g);
  // Each coordinate has a 64-byte field and a key of this kind uses its first 32 bytes: X is at
  // 0..31 and Y at 64..95, giving a 64-byte point X || Y.
  point.assign(pub, pub + 32);
  point.insert(point.end(), pub + 64, pub + 96);
  return st;
}

// The container's key signs, as the card model's OpenSSL side verifies against point.
bool signs(rttest::Rig& rig, const std::string& name, const Bytes& point) {
  if (rig.folder_open(name, false) != 0) return false;
  uint8_t q[128] = {};
  TReaderInfoPubkeyParams p{1, 1, q, 0, 0, nullptr, 0, 0};
  if (rig.call(READER_FUN_PUBKEY_PARAMS, &p) != 0) return false;
  // Only X is compared with the expected point; the signature check below uses the card's own X
  // and Y. An empty point skips the comparison, for a key whose value the caller never received.
  if (!point.empty() && (Bytes(q, q + 32) != Bytes(point.begin(), point.begin() + 32))) return false;
  Bytes hash(32, 0x42);
  uint8_t r[64], s[64];
  TReaderFkcSignInfo info{0, hash.data(), 32, r, 0, s, 0, nullptr, 2};
  if (rig.call(READER_FUN_SIGNATURE, &info) != 0) return false;
  Bytes rs(r, r + 32);
  rs.insert(rs.end(), s, s + 32);
  Bytes pub(q, q + 32);
  pub.insert(pub.end(), q + 64, q + 96);
  return vcard::rutoken::verify('A', pub, hash, rs);
}

// Fills files 1 to 7 with the seed and their number, so file 3 of "first-" holds "first-3". The
// first failure stops the loop and stays in *st; the status of the close is dropped so that it
// cannot hide it.
void write_container(rttest::Rig& rig, const std::string& folder, const std::string& seed, uint32_t* st) {
  *st = rig.folder_open(folder, true);
  for (uint32_t n = 1; *st == 0 && n <= 7; ++n) {
    *st = rig.file_open(n, true);
    if (*st == 0) *st = rig.write(seed + std::to_string(n));
    rig.call(READER_FUN_FILE_CLOSE, nullptr);
  }
}

// Reads back what write_container wrote with the same seed. One missing, unreadable or differing
// file makes the whole container count as not held.
bool container_holds(rttest::Rig& rig, const std::string& folder, const std::string& seed) {
  if (rig.folder_open(folder, false) != 0) return false;
  for (uint32_t n = 1; n <= 7; ++n) {
    std::string want = seed + std::to_string(n), got;
    if (rig.file_open(n, false) != 0 || rig.read(got, want.size()) != 0 || got != want) return false;
  }
  return true;
}

// Runs op once to count its commands, then once per command and pull kind on a fresh token made
// by setup; check judges the token after reinsertion (status: what op answered).
void sweep(const std::function<void(rttest::Rig&)>& setup, const std::function<uint32_t(rttest::Rig&)>& op,
           const std::function<void(rttest::Rig&, uint32_t)>& check) {
  size_t commands = 0;
  {
    rttest::Rig rig(kCard);
    setup(rig);
    // The transcript also holds the commands of setup, so only the difference belongs to op.
    size_t before = rig.host().transcript().count();
    ASSERT_EQ(op(rig), 0u);
    commands = rig.host().transcript().count() - before;
  }
  // With no commands the loop below would run no case and the sweep would pass without testing
  // anything.
  ASSERT_GT(commands, 0u);
  for (size_t k = 1; k <= commands; ++k) {
    for (const char* action : {"pull", "pull-applied"}) {
      SCOPED_TRACE(std::string(action) + " at command " + std::to_string(k) + " of " + std::to_string(commands));
      rttest::Rig rig(kCard);
      setup(rig);
      // Added after setup, because k counts only the commands of op: "@3:pull" is meant for its
      // third command.
      rig.host().faults().add("@" + std::to_string(k) + ":" + action);
      uint32_t st = op(rig);
      // Shows that the fault did fire; otherwise op ended before command k and the case proved
      // nothing.
      EXPECT_TRUE(rig.host().removed());
      // The card goes back in before renew, which registers a new module context and connects it
      // to the host at once.
      rig.host().insert();
      rig.renew();
      check(rig, st);
    }
  }
}

class PullSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::install_model("RutokenECP", 3);
    support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
  }
  azu::test::TempHome home_;
};

}  // namespace

// No pull may be answered with success here, not even one after the last command was applied,
// since its answer never arrives.
TEST_F(PullSweep, ASecondFileAppletContainer) {
  auto setup = [](rttest::Rig& rig) {
    ASSERT_EQ(rig.select(0), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    uint32_t st = 0;
    write_container(rig, "0A00", "first-", &st);
    ASSERT_EQ(st, 0u);
  };
  auto op = [](rttest::Rig& rig) {
    uint32_t st = 0;
    write_container(rig, "0B00", "second-", &st);
    return st;
  };
  sweep(setup, op, [](rttest::Rig& rig, uint32_t st) {
    EXPECT_NE(st, 0u);
    ASSERT_EQ(rig.select(0), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    EXPECT_TRUE(container_holds(rig, "0A00", "first-"));
    // The interrupted one is cleared and made again.
    if (rig.folder_open("0B00", false) == 0) {
      // The pull may have come after any number of the seven files, so a file that was never made
      // (status 2) is as good as one unlinked. The files go first and the folder is cleared after
      // them.
      for (uint32_t n = 1; n <= 7; ++n) {
        TReaderInfoUnlink u{0, nullptr, n};
        uint32_t unlinked = rig.call(READER_FUN_FILE_UNLINK, &u);
        EXPECT_TRUE(unlinked == 0 || unlinked == 2);
      }
      EXPECT_EQ(rig.call(READER_FUN_FOLDER_CLEAR, nullptr), 0u);
    }
    uint32_t again = 0;
    write_container(rig, "0B00", "second-", &again);
    EXPECT_EQ(again, 0u);
    EXPECT_TRUE(container_holds(rig, "0B00", "second-"));
    // Checked a second time because clearing and rewriting the second container must not touch the
    // first.
    EXPECT_TRUE(container_holds(rig, "0A00", "first-"));
  });
}

TEST_F(PullSweep, ANativeKeyGenerationAndAContainerDeletion) {
  support_registry_put_string("\\config\\KeyCarriers\\RutokenECP\\Default\\folders", "0A00\\0B00\\0C00");
  // Static, so that the lambdas can use it without capturing it. Each run of setup on a fresh
  // token overwrites it, so it always belongs to the nk1 of the token being judged.
  static Bytes first;
  auto setup = [](rttest::Rig& rig) {
    ASSERT_EQ(rig.select(1), 0u);
    ASSERT_EQ(rig.login("12345678"), 0u);
    ASSERT_EQ(rig.folder_open("nk1", true), 0u);
    ASSERT_EQ(new_key(rig, first), 0u);
  };
  // The flag says whether a successful op leaves nk2 on the card: true for generation, false for
  // deletion. After an error both outcomes are accepted, as the command may or may not have been
  // applied before the pull.
  auto judge = [](bool expect_second) {
    return [expect_second](rttest::Rig& rig, uint32_t st) {
      ASSERT_EQ(rig.select(1), 0u);
      ASSERT_EQ(rig.login("12345678"), 0u);
      EXPECT_TRUE(signs(rig, "nk1", first));
      auto names = listed(rig);
      bool second = std::find(names.begin(), names.end(), "nk2") != names.end();
      if (expect_second && st == 0) {
        EXPECT_TRUE(second);
      }
      if (!expect_second && st == 0) {
        EXPECT_FALSE(second);
      }
      if (second) {
        // Listed: complete (it signs) or keyless; either way it opens and can be deleted.
        signs(rig, "nk2", {});
        // The clear acts on the open container, so nk2 is opened again right before it, whatever
        // the signing attempt above came to.
        ASSERT_EQ(rig.folder_open("nk2", false), 0u);
        EXPECT_EQ(rig.call(READER_FUN_FOLDER_CLEAR, nullptr), 0u);
      }
      EXPECT_EQ(listed(rig), std::vector<std::string>{"nk1"});
      ASSERT_EQ(rig.folder_open("nk2", true), 0u);
      Bytes point;
      ASSERT_EQ(new_key(rig, point), 0u);
      EXPECT_TRUE(signs(rig, "nk2", point));
      EXPECT_TRUE(signs(rig, "nk1", first));
    };
  };
  {
    SCOPED_TRACE("generation");
    sweep(setup,
          [](rttest::Rig& rig) {
            // Creating the container and generating its key form one operation, so the sweep also
            // covers pulls between the two.
            uint32_t st = rig.folder_open("nk2", true);
            Bytes point;
            return st != 0 ? st : new_key(rig, point);
          },
          judge(true));
  }
  {
    SCOPED_TRACE("deletion");
    auto with_second = [&setup](rttest::Rig& rig) {
      setup(rig);
      ASSERT_EQ(rig.folder_open("nk2", true), 0u);
      Bytes point;
      ASSERT_EQ(new_key(rig, point), 0u);
      // Opened during setup, so the commands of the open are not counted and the sweep covers the
      // deletion alone.
      ASSERT_EQ(rig.folder_open("nk2", false), 0u);
    };
    sweep(with_second, [](rttest::Rig& rig) { return rig.call(READER_FUN_FOLDER_CLEAR, nullptr); }, judge(false));
  }
}

TEST_F(PullSweep, APinChange) {
  auto setup = [](rttest::Rig& rig) { ASSERT_EQ(rig.select(0), 0u); };
  auto op = [](rttest::Rig& rig) {
    // The new PIN comes first and the current one second.
    TReaderInfoChangePin c{0x20, 8, "22222222", 0x20, 8, "12345678"};
    return rig.call(READER_FUN_CHANGE_PIN, &c);
  };
  sweep(setup, op, [](rttest::Rig& rig, uint32_t st) {
    ASSERT_EQ(rig.select(0), 0u);
    bool old_pin = rig.login("12345678") == 0;
    // The new PIN is tried only once the old one is refused. After an error either may be in
    // force: a pull after the change was applied loses the answer but keeps the new PIN.
    bool new_pin = !old_pin && rig.login("22222222") == 0;
    EXPECT_TRUE(old_pin || new_pin);
    if (st == 0) {
      EXPECT_TRUE(new_pin);
    }
  });
}
