// The touch random source: the request limits, the priming taps and the nibble mixing, block
// rejection on low entropy, the poker and runs tests on hand-made values, the flag sets, a
// gathering that ends without a screen leaving the caller's buffer zeroed, and a scripted gathering
// that frees no copy of its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "azu/support/catalog.h"
#include "carriers/supsys.h"
#include "freed_secrets.h"
#include "kcar/random_source.h"
#include "kcar/bio.h"
#include "test_support.h"
#include "ui/script.h"
#include "ui/thread.h"

namespace {

const TSupSysFunction_* entry(uint64_t code) {
  const TSupSysFunctionTable_* t = bio_gui_rndm_get_table();
  for (uint64_t i = 0; i < t->count; ++i)
    if (t->entries[i].code == code) return &t->entries[i];
  return nullptr;
}

uint32_t call(uint64_t code, void* ctx, void* info) { return entry(code)->handler(ctx, info); }

// A gathering of n samples with its arrays, as the gathering call sets it up.
struct Gathering {
  std::vector<uint8_t> out, nibbles;
  std::vector<uint32_t> values;
  TBioWndContext_ w;
  explicit Gathering(size_t n) : out(n), nibbles(2 * n), values(3 * n) {
    w.samples_needed = w.block_size = w.output_length = n;
    w.buffer = w.output = out.data();
    w.nibbles = nibbles.data();
    w.x_values = values.data();
    w.y_values = values.data() + n;
    w.interval_values = values.data() + 2 * n;
  }
};

TEST(bio, TableIsSortedAndComplete) {
  const TSupSysFunctionTable_* t = bio_gui_rndm_get_table();
  ASSERT_EQ(10u, t->count);
  for (uint64_t i = 1; i < t->count; ++i) EXPECT_LT(t->entries[i - 1].code, t->entries[i].code);
  char nick[256] = {};
  EXPECT_EQ(0u, call(SUPSYS_FUN_NICKNAME, nullptr, nick));
  EXPECT_STREQ("BIO_GUI", nick);
  TRndmInfoType type{};
  EXPECT_EQ(0u, call(RNDM_FUN_TYPE, nullptr, &type));
  EXPECT_EQ(4u, type.type);
}

TEST(bio, RequestsBelowFortyThreeBytesAreRefused) {
  TSupSysInfoRegister reg{};
  ASSERT_EQ(0u, call(SUPSYS_FUN_REGISTER, nullptr, &reg));
  std::vector<uint8_t> buf(43, 0xAA);
  TRndmInfoRandom r{42, buf.data()};
  EXPECT_EQ(87u, call(RNDM_FUN_RANDOM, reg.module_ctx, &r));
  EXPECT_EQ(0xAA, buf[0]);
  // 43 bytes are taken; without a screen the gathering is cancelled and the buffer zeroed.
  r.length = 43;
  EXPECT_EQ(0x8010006Eu, call(RNDM_FUN_RANDOM, reg.module_ctx, &r));
  EXPECT_EQ(std::vector<uint8_t>(43, 0), buf);
  EXPECT_EQ(87u, call(RNDM_FUN_RANDOM, nullptr, &r));
  EXPECT_EQ(0u, call(SUPSYS_FUN_UNREGISTER, reg.module_ctx, nullptr));
}

// The first two taps only prime; the third is the first sample and mixes the second's interval:
// e = 0x1234, dx = 5, dy = 9 give the values 0x6 and 0xD.
TEST(bio, PrimingAndNibbleMixing) {
  Gathering g(43);
  EXPECT_EQ(0, bio_next_step(&g.w, BIO_SAMPLE_TAP, 0x9999, 1, 1));
  EXPECT_EQ(0, bio_next_step(&g.w, BIO_SAMPLE_TAP, 0x1234, 2, 2));
  EXPECT_EQ(0u, g.w.samples_taken);
  EXPECT_EQ(0, bio_next_step(&g.w, BIO_SAMPLE_TAP, 0x5555, 5, 9));
  EXPECT_EQ(1u, g.w.samples_taken);
  EXPECT_EQ(0x1234u, g.w.last_interval);
  EXPECT_EQ(0x6, g.nibbles[0]);
  EXPECT_EQ(0xD, g.nibbles[1]);
  EXPECT_EQ(5u, g.values[0]);
  EXPECT_EQ(9u, g.values[43]);
  EXPECT_EQ(0x1234u, g.values[86]);
}

// Offsets that never change carry no entropy: the block is thrown away, wiped, and a new one is
// needed.
TEST(bio, EqualOffsetsRejectTheBlock) {
  Gathering g(43);
  bio_next_step(&g.w, BIO_SAMPLE_TAP, 1000, 0, 0);
  bio_next_step(&g.w, BIO_SAMPLE_TAP, 2000, 0, 0);
  for (uint32_t i = 0; i < 43; ++i) EXPECT_EQ(0, bio_next_step(&g.w, BIO_SAMPLE_TAP, 20000 + 7919 * i, 3, int32_t(i % 16)));
  EXPECT_EQ(1, g.w.block_rejected);
  EXPECT_EQ(86u, g.w.samples_needed);
  EXPECT_EQ(0u, g.w.block_index);
  EXPECT_EQ(std::vector<uint8_t>(86, 0), g.nibbles);
  EXPECT_EQ(std::vector<uint8_t>(43, 0), g.out);
}

TEST(bio, EntropyEstimate) {
  struct Case {
    std::vector<uint32_t> values;
    double bits;
  };
  const Case cases[] = {
      {std::vector<uint32_t>(16, 7), 0.0},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4.0},
      {{1, 1, 2, 2}, 1.0},
      // Zeros count in n and add nothing.
      {{0, 0, 1, 2}, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> v = c.values;
    EXPECT_NEAR(c.bits, bio_entropy(v.data(), v.size()), 1e-9);
  }
}

TEST(bio, PokerTest) {
  std::vector<uint8_t> each(256);
  for (size_t i = 0; i < 256; ++i) each[i] = static_cast<uint8_t>(i % 16);
  EXPECT_EQ(1, check_result_halfbytes(each.data(), each.size()));
  const std::vector<uint8_t> same(256, 5);
  EXPECT_EQ(0, check_result_halfbytes(same.data(), same.size()));
  EXPECT_EQ(0, check_result_halfbytes(each.data(), 0));
}

TEST(bio, RunsTests) {
  // Alternating bits: far too many runs at stride 1.
  const std::vector<uint8_t> alternating(43, 0x55);
  EXPECT_EQ(0, bio_runs_tests(alternating.data(), alternating.size()));
  // All ones: one run, as expected for a sequence without zeros (the variance is not defined).
  const std::vector<uint8_t> ones(43, 0xFF);
  EXPECT_EQ(1, bio_runs_tests(ones.data(), ones.size()));
  // Half zeros, then half ones: two runs where about n/2 are expected.
  std::vector<uint8_t> halves(44, 0);
  std::fill(halves.begin() + 22, halves.end(), 0xFF);
  EXPECT_EQ(0, bio_runs_tests(halves.data(), halves.size()));
  // Bytes of a fixed pseudo-random sequence pass.
  std::vector<uint8_t> mixed(43);
  uint32_t x = 0x12345678;
  for (uint8_t& b : mixed) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  EXPECT_EQ(1, bio_runs_tests(mixed.data(), mixed.size()));
}

TEST(bio, FlagSets) {
  uint8_t bits[2] = {0xFF, 0xFF};
  TSupSysInfoFlags f{2, 16, bits};
  EXPECT_EQ(50u, call(SUPSYS_FUN_FLAGS, nullptr, &f));
  f.set = 1;
  EXPECT_EQ(0u, call(SUPSYS_FUN_FLAGS, nullptr, &f));
  EXPECT_EQ(6u, f.bits);
  EXPECT_EQ(0, bits[0]);
}


// The same script gives the same bytes; gathering them again frees no unzeroed copy of them.
TEST(bio, GatheringFreesNoCopyOfItsBytes) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  azu::test::TempDir dir{"bio-freed"};
  azu::test::write_file(dir.file("s"), "touch gen seed=7\ntouch gen seed=7\n");
  ui::testing::setBackend(std::make_unique<ui::ScriptBackend>(dir.file("s"), ""));
  ui::UiThread::instance().startDedicated();
  TSupSysInfoRegister reg{};
  ASSERT_EQ(0u, call(SUPSYS_FUN_REGISTER, nullptr, &reg));
  std::string first(43, '\0'), second(43, '\0');
  TRndmInfoRandom r{43, reinterpret_cast<unsigned char*>(first.data())};
  EXPECT_EQ(0u, call(RNDM_FUN_RANDOM, reg.module_ctx, &r));
  {
    // The result and the half-bytes it was packed from, in either order.
    std::string high_first, low_first;
    for (unsigned char b : first) {
      high_first += {static_cast<char>(b >> 4), static_cast<char>(b & 0xF)};
      low_first += {static_cast<char>(b & 0xF), static_cast<char>(b >> 4)};
    }
    azu::test::FreedSecretScan scan({first, high_first.substr(0, 32), low_first.substr(0, 32)});
    scan.start();
    r.buffer = reinterpret_cast<unsigned char*>(second.data());
    EXPECT_EQ(0u, call(RNDM_FUN_RANDOM, reg.module_ctx, &r));
    scan.stop();
    EXPECT_EQ(0, scan.hits());
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(std::string(43, '\0'), first);
  std::memset(first.data(), 0, first.size());
  std::memset(second.data(), 0, second.size());
  EXPECT_EQ(0u, call(SUPSYS_FUN_UNREGISTER, reg.module_ctx, nullptr));
  ui::UiThread::instance().stop();
  ui::testing::setBackend(nullptr);
}

// A fresh home gets the source's section with the linked-in modules' sections; the random-source
// list registers it under its catalogue's names and asks it for the seed bytes, on the caller's
// thread only.
TEST(bio, TheConfiguredSourceIsAskedThroughTheList) {
  azu::test::TempHome home;
  ASSERT_EQ(0u, supsys_install_module_sections());
  TSupSysList_* list = nullptr;
  ASSERT_EQ(0u, rndm_register_start(&list));
  ASSERT_EQ(0u, supsys_register_all(list));
  TSupSysContext_* source = nullptr;
  ASSERT_EQ(0u, supsys_parse_internal_name(list, "BIO_GUI", &source));
  for (const auto& [language, name] : {std::pair<const char*, std::string>{"en_US.UTF-8", "Touch random source"},
                                       {"ru_RU.UTF-8", "Биологический датчик случайных чисел"}}) {
    azu::test::ScopedEnv env("LANGUAGE", language);
    support_wnd_language_update();
    char text[256] = {};
    size_t len = sizeof text - 1;
    EXPECT_EQ(0u, supsys_name(source, &len, text));
    EXPECT_EQ(name, text);
  }
  support_wnd_language_update();
  supsys_context_free(source);
  supsys_unregister_all(list, 1);

  azu::test::TempDir dir{"bio-list"};
  azu::test::write_file(dir.file("s"), "touch gen seed=7\ntouch gen seed=7\n");
  ui::testing::setBackend(std::make_unique<ui::ScriptBackend>(dir.file("s"), dir.file("t")));
  ui::UiThread::instance().startDedicated();
  std::vector<uint8_t> bytes(43);
  EXPECT_EQ(0u, kcar_random_from_source(bytes.data(), bytes.size()));
  EXPECT_NE(std::vector<uint8_t>(43, 0), bytes);
  uint32_t on_ui_thread = 0;
  ui::UiThread::instance().performAndWait([&] { on_ui_thread = kcar_random_from_source(bytes.data(), bytes.size()); });
  EXPECT_EQ(0x8010006Eu, on_ui_thread);
  EXPECT_EQ(std::vector<uint8_t>(43, 0), bytes);
  ui::UiThread::instance().stop();
  ui::testing::setBackend(nullptr);
  // One screen was shown: the one asked from the UI thread never was.
  const std::string transcript = azu::test::read_file(dir.file("t"));
  EXPECT_EQ(transcript.find("\"kind\":\"touch\""), transcript.rfind("\"kind\":\"touch\""));
}

}  // namespace
