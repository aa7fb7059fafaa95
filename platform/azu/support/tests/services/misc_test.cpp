// Regular expressions, time, the loader, dialog time-outs, icons and system message texts.
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "azu/status.h"
#include "azu/support/support.h"
#include "test_support.h"

// The test program exports probe_fn too (ENABLE_EXPORTS); the test library's answers 2.
extern "C" __attribute__((visibility("default"), used)) int probe_fn(void) { return 1; }

namespace {

int module_table_getter() { return 7; }  // not exported: only the registry knows it

}  // namespace

AZU_EXPORT_SYMBOL(azu_test_module_get_table, module_table_getter)

TEST(Regex, WholeTextMatch) {
  struct Case {
    const char* text;
    const char* pattern;
    uint32_t rc;
    int matched;
  };
  const Case cases[] = {
      {"abc", "a.c", 0, 1},      {"xabc", "a.c", 0, 0},   {"abcx", "a.c", 0, 0},
      {"b", "a|b", 0, 1},        {"ab", "a|b", 0, 0},     {"xb", "a|b", 0, 0},
      {"1234", "[0-9]{4}", 0, 1}, {"12345", "[0-9]{4}", 0, 0},
      {"x", "(", 87, 0},         {"x", "a)|(.*", 87, 0},  // may not escape the anchors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " ~ " << c.pattern);
    int matched = -1;
    EXPECT_EQ(support_regex_match(c.text, c.pattern, &matched), c.rc);
    EXPECT_EQ(matched, c.matched);
  }
  int m = -1;
  EXPECT_EQ(support_regex_match(nullptr, "a", &m), AZU_ERROR_INVALID_PARAMETER);
}

TEST(Time, ArithmeticNormalisesAndSigns) {
  struct timeval t{1, 900000}, d{0, 200000};
  support_time_add(&t, &d);
  EXPECT_EQ(t.tv_sec, 2);
  EXPECT_EQ(t.tv_usec, 100000);
  struct timeval back{-1, -200000};
  support_time_add(&t, &back);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_usec, 900000);

  struct Sub {
    struct timeval a, b;
    int sign;
    time_t sec;
    suseconds_t usec;
  };
  const Sub subs[] = {
      {{2, 500000}, {1, 0}, 1, 1, 500000},
      {{1, 0}, {2, 500000}, -1, -2, 500000},  // -1.5 s
      {{3, 100}, {3, 100}, 0, 0, 0},
      {{3, 0}, {2, 999999}, 1, 0, 1},
  };
  for (const Sub& s : subs) {
    struct timeval out{99, 99};
    EXPECT_EQ(support_time_sub(&s.a, &s.b, &out), s.sign);
    EXPECT_EQ(out.tv_sec, s.sec);
    EXPECT_EQ(out.tv_usec, s.usec);
  }
  support_time_set(&t, 1, 2500000);
  EXPECT_EQ(t.tv_sec, 3);
  EXPECT_EQ(t.tv_usec, 500000);
  support_time_set(&t, 0, -1);
  EXPECT_EQ(t.tv_sec, -1);
  EXPECT_EQ(t.tv_usec, 999999);
}

TEST(Time, Clocks) {
  struct timeval tv;
  ASSERT_EQ(support_gettimeofday(&tv), AZU_OK);
  EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - time(nullptr)), 2);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_EQ(support_gettimeofday(nullptr), AZU_ERROR_INVALID_PARAMETER);
  uint64_t a = support_ms_clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint64_t b = support_ms_clock();
  EXPECT_GE(b - a, 29u);
  EXPECT_LT(b - a, 10000u);
}

TEST(Loader, HandleFirstThenRegistryThenProgram) {
  azu::test::TempHome home;
  using Fn = int (*)();
  void* lib = support_load_library_registry(AZU_PROBE_LIB, 7);
  ASSERT_NE(lib, nullptr);
  auto from_lib = reinterpret_cast<Fn>(support_load_library_getaddr(lib, "probe_fn"));
  ASSERT_NE(from_lib, nullptr);
  EXPECT_EQ(from_lib(), 2);  // the library's, not the program's
  auto from_program = reinterpret_cast<Fn>(support_load_library_getaddr(nullptr, "probe_fn"));
  ASSERT_NE(from_program, nullptr);
  EXPECT_EQ(from_program(), 1);

  // Registered functions resolve by name with any handle.
  for (void* h : {lib, static_cast<void*>(nullptr)}) {
    auto getter =
        reinterpret_cast<Fn>(support_load_library_getaddr(h, "azu_test_module_get_table"));
    ASSERT_NE(getter, nullptr);
    EXPECT_EQ(getter(), 7);
  }
  EXPECT_EQ(support_load_library_getaddr(lib, "azu_no_such_symbol"), nullptr);

  // A registered linked-in library answers the process handle.
  ASSERT_EQ(support_register_linked_library("azu_linked_test.so"), AZU_OK);
  void* self = support_load_library_registry("azu_linked_test.so", 7);
  ASSERT_NE(self, nullptr);
  auto own = reinterpret_cast<Fn>(support_load_library_getaddr(self, "probe_fn"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own(), 1);

  support_unload_library_registry(lib);  // bound libraries stay
  EXPECT_EQ(from_lib(), 2);
}

TEST(Loader, OwnLibraryOnlySearchesThatLibrary) {
  azu::test::TempHome home;
  using Fn = int (*)();
  void* lib = support_load_library_registry(AZU_PROBE_LIB, 0);
  ASSERT_NE(lib, nullptr);
  auto own = reinterpret_cast<Fn>(support_load_library_getaddr_in(lib, "probe_fn"));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own(), 2);
  // Neither a registered function nor the program's own stand in for a missing entry point.
  EXPECT_EQ(support_load_library_getaddr_in(lib, "azu_test_module_get_table"), nullptr);
  EXPECT_EQ(support_load_library_getaddr_in(lib, "main"), nullptr);
  EXPECT_EQ(support_load_library_getaddr_in(nullptr, "probe_fn"), nullptr);
  // The process handle keeps the whole-program rule.
  ASSERT_EQ(support_register_linked_library("azu_linked_own.so"), AZU_OK);
  void* self = support_load_library_registry("azu_linked_own.so", 0);
  ASSERT_NE(support_load_library_getaddr_in(self, "azu_test_module_get_table"), nullptr);
}

TEST(Loader, MissingLibraryIsNull) {
  azu::test::TempHome home;
  azu::test::TraceCapture trace;
  EXPECT_EQ(support_load_library_registry("libazu_does_not_exist.so", 0), nullptr);
  EXPECT_TRUE(trace.contains("libazu_does_not_exist.so", SUPPORT_TRACE_WARNING)) << trace.dump();
  EXPECT_EQ(support_load_library_registry(nullptr, 0), nullptr);
  EXPECT_EQ(support_load_library_registry("", 0), nullptr);
}

TEST(Loader, ConfiguredApplicationPath) {
  azu::test::TempHome home;
  ASSERT_EQ(support_registry_put_string("\\config\\Apppath\\probe.so", AZU_PROBE_LIB), AZU_OK);
  void* lib = support_load_library_registry("probe.so", 0);
  ASSERT_NE(lib, nullptr);
  auto fn = reinterpret_cast<int (*)()>(support_load_library_getaddr(lib, "probe_fn"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 2);
  // A configured path that does not open is a failure, not the process.
  ASSERT_EQ(support_registry_put_string("\\config\\Apppath\\gone.so", "/nonexistent/gone.so"),
            AZU_OK);
  EXPECT_EQ(support_load_library_registry("gone.so", 0), nullptr);
}

TEST(DialogTimeouts, LocalThenConfigThenDefault) {
  struct Case {
    const char* what;
    bool has_local;
    int32_t local;
    bool has_config;
    int32_t config;
    int32_t want;
  };
  const Case cases[] = {
      {"none", false, 0, false, 0, 600},
      {"config", false, 0, true, 30, 30},
      {"local wins", true, 45, true, 30, 45},
      {"negative", true, -1, false, 0, INT32_MAX},
      {"negative config", false, 0, true, -5, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    azu::test::TempHome home;
    if (c.has_local) {
      ASSERT_EQ(support_registry_put_long("\\local\\KeyDevices\\dialog_timeout", c.local), AZU_OK);
    }
    if (c.has_config) {
      ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\dialog_timeout", c.config),
                AZU_OK);
    }
    int32_t t1 = 0, t2 = 0;
    EXPECT_EQ(support_get_dialog_timeouts(&t1, &t2), AZU_OK);
    EXPECT_EQ(t1, c.want);
    EXPECT_EQ(t2, c.want);
  }
}

TEST(Icon, TransferForm) {
  void* icon = support_icon_new("abc", 3);
  ASSERT_NE(icon, nullptr);
  size_t len = 0;
  ASSERT_EQ(support_icon_2_net(icon, nullptr, &len), AZU_OK);
  EXPECT_EQ(len, 7u);
  unsigned char out[8];
  len = 6;
  EXPECT_EQ(support_icon_2_net(icon, out, &len), AZU_ERROR_MORE_DATA);
  EXPECT_EQ(len, 7u);
  ASSERT_EQ(support_icon_2_net(icon, out, &len), AZU_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), std::string("\0\0\0\3abc", 7));
  support_icon_free(icon);
  support_icon_free(nullptr);
  EXPECT_EQ(support_icon_2_net(nullptr, out, &len), AZU_ERROR_INVALID_PARAMETER);
}

TEST(FormatMessage, EveryStatusHasText) {
  std::ifstream in(AZU_STATUS_HEADER);
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string header = ss.str();
  std::regex def(R"(#define\s+(AZU_\w+)\s+(0x[0-9A-Fa-f]+)u?)");
  int seen = 0;
  char buf[1024];
  for (auto it = std::sregex_iterator(header.begin(), header.end(), def);
       it != std::sregex_iterator(); ++it) {
    uint32_t code = static_cast<uint32_t>(std::stoul((*it)[2].str(), nullptr, 16));
    uint32_t n = FormatMessageA(0x1200, nullptr, code, 0, buf, sizeof buf, nullptr);
    EXPECT_GT(n, 0u) << (*it)[1];
    EXPECT_EQ(std::string(buf).find("Unknown error"), std::string::npos)
        << (*it)[1] << " has no text";
    seen++;
  }
  EXPECT_GT(seen, 10);

  uint32_t n = FormatMessageA(0x1200, nullptr, 0x12345678u, 0x0419, buf, sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "Unknown error 0x12345678");
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(0x1200, nullptr, 87, 0, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), AZU_ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(0x0100, nullptr, 87, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), AZU_ERROR_INVALID_PARAMETER);
}
