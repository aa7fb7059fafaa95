// The configuration registry: paths, types, lengths, enumeration order, files written by hand and
// by other processes, concurrent writers, access checks.
#include "azu/status.h"
#include "azu/support/home.h"
#include "azu/support/registry.h"
#include "azu/support/testing.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using azu::test::TempHome;

namespace {

std::string hex_of(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> bytes_of_hex(const std::string& h) { return azu::test::from_hex(h); }

// "a|b" <-> "a\0b\0\0"
std::string multi_of(const std::string& bars) {
  std::string m;
  size_t pos = 0;
  if (!bars.empty()) {
    while (true) {
      size_t bar = bars.find('|', pos);
      m += bars.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
      m += '\0';
      if (bar == std::string::npos) break;
      pos = bar + 1;
    }
  }
  m += '\0';
  return m;
}

std::string bars_of(const char* p, size_t len) {
  std::string out;
  const char* end = p + len;
  bool first = true;
  while (p < end && *p) {
    if (!first) out += '|';
    first = false;
    out += p;
    p += std::strlen(p) + 1;
  }
  return out;
}

// Names of a search, "a,b,c" plus ";max=N".
std::string listing(const std::string& path, int kind, uint32_t* status) {
  support_registry_search* h = nullptr;
  size_t max = 0;
  *status = support_registry_search_open(path.c_str(), kind, &h, &max);
  if (*status) return "";
  std::string out;
  std::vector<char> buf(max);
  while (true) {
    size_t len = buf.size();
    uint32_t r = support_registry_get_param(h, buf.data(), &len);
    if (r == AZU_ERROR_FILE_NOT_FOUND) break;
    if (r != AZU_OK) {
      *status = r;
      break;
    }
    if (!out.empty()) out += ',';
    out += buf.data();
  }
  support_registry_search_close(h);
  return out + ";max=" + std::to_string(max);
}

enum Op {
  PutLong, PutString, PutHex, PutBool, PutMulti,
  GetLong, GetBool, GetString, GetHex, GetMulti,
  DelParam, DelSection, TestSection, Sections, Values
};

constexpr size_t kBig = 4096;  // buffer of the get rows unless the row gives one
constexpr size_t kNull = 0;    // the row asks for the length with a null buffer

struct Step {
  Op op;
  std::string path;
  std::string arg;     // the value of a put
  uint32_t status;
  std::string expect;  // the value read ("" with 2: the output stays untouched), the needed
                       // length for 234 and length queries, the listing for searches
  size_t buf = kBig;
};

std::string long_path(size_t total) {
  std::string p = "\\config\\long\\";
  return p + std::string(total - p.size(), 'v');
}

const int32_t kUntouchedLong = 0x5a5a5a5a;

void run(const Step& s) {
  const char* path = s.path.c_str();
  uint32_t r = 0;
  std::string got;
  switch (s.op) {
    case PutLong: r = support_registry_put_long(path, static_cast<int32_t>(std::stoll(s.arg, nullptr, 0))); break;
    case PutString: r = support_registry_put_string(path, s.arg.c_str()); break;
    case PutHex: {
      auto b = bytes_of_hex(s.arg);
      r = support_registry_put_hex(path, b.data(), b.size());
      break;
    }
    case PutBool: r = support_registry_put_bool(path, std::stoi(s.arg)); break;
    case PutMulti: r = support_registry_put_multi_string(path, multi_of(s.arg).c_str()); break;
    case GetLong: {
      int32_t v = kUntouchedLong;
      r = support_registry_get_long(path, &v);
      if (r) { EXPECT_EQ(v, kUntouchedLong) << "output touched"; }
      got = r ? "" : std::to_string(v);
      break;
    }
    case GetBool: {
      int v = 77;
      r = support_registry_get_bool(path, &v);
      if (r) { EXPECT_EQ(v, 77) << "output touched"; }
      got = r ? "" : std::to_string(v);
      break;
    }
    case GetString: case GetHex: case GetMulti: {
      std::vector<char> buf(s.buf ? s.buf : 1, '#');
      size_t len = s.buf == kNull ? 999 : s.buf;
      char* b = s.buf == kNull ? nullptr : buf.data();
      if (s.op == GetString) r = support_registry_get_string(path, b, &len);
      else if (s.op == GetHex) r = support_registry_get_hex(path, reinterpret_cast<unsigned char*>(b), &len);
      else r = support_registry_get_multi_string(path, b, &len);
      if (r == AZU_ERROR_MORE_DATA || (r == AZU_OK && !b)) {
        got = std::to_string(len);
      } else if (r == AZU_OK) {
        if (s.op == GetString) {
          EXPECT_EQ(len, std::strlen(b) + 1) << "length counts the NUL";
          got = b;
        } else if (s.op == GetHex) {
          got = hex_of(reinterpret_cast<unsigned char*>(b), len);
        } else {
          EXPECT_EQ(b[len - 1], '\0');
          got = bars_of(b, len);
        }
      } else {
        EXPECT_EQ(len, s.buf == kNull ? 999u : s.buf) << "length touched";
        if (b) { EXPECT_EQ(buf[0], '#') << "buffer touched"; }
      }
      if (r == AZU_ERROR_MORE_DATA) { EXPECT_EQ(buf[0], '#') << "short buffer written"; }
      break;
    }
    case DelParam: r = support_registry_delete_param(path); break;
    case DelSection: r = support_registry_delete_section(path); break;
    case TestSection: r = support_registry_test_section(path); break;
    case Sections: got = listing(s.path, SUPPORT_REGISTRY_SECTIONS, &r); break;
    case Values: got = listing(s.path, SUPPORT_REGISTRY_VALUES, &r); break;
  }
  EXPECT_EQ(r, s.status);
  EXPECT_EQ(got, s.expect);
}

}  // namespace

TEST(Registry, TableOfCases) {
  TempHome home;
  const std::string p1024 = long_path(1024), p1025 = long_path(1025);
  const std::vector<Step> steps = {
      // One value through paths of mixed case; the name keeps its first spelling.
      {PutLong, "\\CONFIG\\Parameters\\Cached", "12", 0, ""},
      {GetLong, "\\config\\parameters\\cached", "", 0, "12"},
      {PutLong, "\\config\\PARAMETERS\\CACHED", "13", 0, ""},
      {GetLong, "\\Config\\Parameters\\Cached", "", 0, "13"},
      {Values, "\\config\\parameters", "", 0, "Cached;max=7"},
      // Negative and full 32-bit values stay detectable.
      {PutLong, "\\config\\n\\neg", "-5", 0, ""},
      {GetLong, "\\config\\n\\neg", "", 0, "-5"},
      {PutLong, "\\config\\n\\top", "0xffffffff", 0, ""},
      {GetLong, "\\config\\n\\top", "", 0, "-1"},
      // Paths: 1024 characters work, 1025 and malformed ones are 87.
      {PutLong, p1024, "1", 0, ""},
      {GetLong, p1024, "", 0, "1"},
      {PutLong, p1025, "1", AZU_ERROR_INVALID_PARAMETER, ""},
      {GetLong, p1025, "", AZU_ERROR_INVALID_PARAMETER, ""},
      {GetLong, "config\\x\\y", "", AZU_ERROR_INVALID_PARAMETER, ""},
      {GetLong, "\\config\\\\y", "", AZU_ERROR_INVALID_PARAMETER, ""},
      {PutLong, "\\config\\x\\", "1", AZU_ERROR_INVALID_PARAMETER, ""},
      {PutLong, "\\config\\a\nb\\c", "1", AZU_ERROR_INVALID_PARAMETER, ""},
      {PutLong, "\\config\\x\\a=b", "1", AZU_ERROR_INVALID_PARAMETER, ""},
      {PutLong, "\\config\\a]\\b", "1", AZU_ERROR_INVALID_PARAMETER, ""},
      {PutLong, "\\config", "1", AZU_ERROR_INVALID_PARAMETER, ""},
      // Absent values and sections: 2, the output untouched.
      {GetLong, "\\config\\parameters\\absent", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {GetString, "\\config\\nosuch\\s", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {GetString, "\\config\\nosuch\\s", "", AZU_ERROR_FILE_NOT_FOUND, "", kNull},
      {GetBool, "\\local\\x\\y", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      // Types: another type is 1630; bool accepts bool and long.
      {PutString, "\\config\\t\\s", "text", 0, ""},
      {PutHex, "\\config\\t\\h", "00ff10", 0, ""},
      {PutBool, "\\config\\t\\b", "1", 0, ""},
      {PutMulti, "\\config\\t\\m", "one|two|three", 0, ""},
      {GetLong, "\\config\\t\\s", "", AZU_ERROR_UNSUPPORTED_TYPE, ""},
      {GetString, "\\config\\t\\h", "", AZU_ERROR_UNSUPPORTED_TYPE, ""},
      {GetHex, "\\config\\t\\m", "", AZU_ERROR_UNSUPPORTED_TYPE, ""},
      {GetMulti, "\\config\\t\\s", "", AZU_ERROR_UNSUPPORTED_TYPE, ""},
      {GetLong, "\\config\\t\\b", "", AZU_ERROR_UNSUPPORTED_TYPE, ""},
      {GetBool, "\\config\\t\\b", "", 0, "1"},
      {GetBool, "\\config\\n\\neg", "", 0, "1"},
      {GetBool, "\\config\\t\\s", "", AZU_ERROR_UNSUPPORTED_TYPE, ""},
      // Lengths: null buffer asks, exact fits, one short is 234 with the needed length.
      {GetString, "\\config\\t\\s", "", 0, "5", kNull},
      {GetString, "\\config\\t\\s", "", 0, "text", 5},
      {GetString, "\\config\\t\\s", "", AZU_ERROR_MORE_DATA, "5", 4},
      {GetHex, "\\config\\t\\h", "", 0, "3", kNull},
      {GetHex, "\\config\\t\\h", "", 0, "00ff10", 3},
      {GetHex, "\\config\\t\\h", "", AZU_ERROR_MORE_DATA, "3", 2},
      {GetMulti, "\\config\\t\\m", "", 0, "15", kNull},
      {GetMulti, "\\config\\t\\m", "", 0, "one|two|three", 15},
      {GetMulti, "\\config\\t\\m", "", AZU_ERROR_MORE_DATA, "15", 14},
      {PutMulti, "\\config\\t\\empty", "", 0, ""},
      {GetMulti, "\\config\\t\\empty", "", 0, "1", kNull},
      {GetMulti, "\\config\\t\\empty", "", 0, "", 1},
      // Strings keep every byte through the file's escapes.
      {PutString, "\\config\\t\\esc", "q\"b\\s\ttab\x01;=[x]\xd0\x9f", 0, ""},
      {GetString, "\\config\\t\\esc", "", 0, "q\"b\\s\ttab\x01;=[x]\xd0\x9f"},
      // A put replaces a value of another type.
      {PutString, "\\config\\t\\b", "now text", 0, ""},
      {GetString, "\\config\\t\\b", "", 0, "now text"},
      // Files by first element: \local and \global have their own.
      {PutString, "\\local\\KeyDevices\\passwords\\r1", "v", 0, ""},
      {PutString, "\\global\\KeyDevices\\passwords\\r1", "g", 0, ""},
      {GetString, "\\LOCAL\\keydevices\\passwords\\r1", "", 0, "v"},
      {GetString, "\\Global\\keydevices\\passwords\\r1", "", 0, "g"},
      // Enumeration in file order after puts and deletes; the longest name sizes the buffer.
      {PutLong, "\\config\\KeyDevices\\zeta\\x", "1", 0, ""},
      {PutLong, "\\config\\KeyDevices\\alpha\\x", "1", 0, ""},
      {PutLong, "\\config\\KeyDevices\\mid_long_name\\deep\\x", "1", 0, ""},
      {PutLong, "\\config\\KeyDevices\\beta\\x", "1", 0, ""},
      {PutLong, "\\config\\KeyDevices\\Alpha\\y", "1", 0, ""},
      {Sections, "\\config\\keydevices", "", 0, "zeta,alpha,mid_long_name,beta;max=14"},
      {Values, "\\config\\t", "", 0, "s,h,b,m,empty,esc;max=6"},
      {DelParam, "\\config\\t\\h", "", 0, ""},
      {DelParam, "\\config\\t\\h", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {Values, "\\config\\t", "", 0, "s,b,m,empty,esc;max=6"},
      {Sections, "\\config\\keydevices\\beta", "", 0, ";max=1"},
      {Sections, "\\config\\keydevices\\nosuch", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {Values, "\\config\\keydevices\\nosuch", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      // A section exists when it or a section under it does; delete_section takes the subtree.
      {TestSection, "\\config\\keydevices\\MID_LONG_NAME", "", 0, ""},
      {TestSection, "\\config\\keydevices\\mid", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {DelSection, "\\config\\keydevices\\mid_long_name", "", 0, ""},
      {TestSection, "\\config\\keydevices\\mid_long_name", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {GetLong, "\\config\\keydevices\\mid_long_name\\deep\\x", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {DelSection, "\\config\\keydevices\\mid_long_name", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {Sections, "\\config\\keydevices", "", 0, "zeta,alpha,beta;max=6"},
      {DelSection, "\\config\\KeyDevices", "", 0, ""},
      {TestSection, "\\config\\keydevices", "", AZU_ERROR_FILE_NOT_FOUND, ""},
      {GetLong, "\\config\\parameters\\cached", "", 0, "13"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i].path.substr(0, 60));
    run(steps[i]);
  }
}

// A file written by hand keeps its comments, blank lines, unknown lines and order through a put.
TEST(Registry, HandWrittenFileKeepsCommentsAndOrder) {
  TempHome home;
  ASSERT_EQ(support_load_library(), 0u);
  const std::string ini = home.file("config/config.ini");
  azu::test::write_file(ini,
                        "; provider settings\n"
                        "[config\\Parameters]\n"
                        "; time-outs\n"
                        "dialog_timeout = long:30\n"
                        "odd line kept\n"
                        "Name = string:\"x\"\n"
                        "\n"
                        "[CRYPTOGRAPHY\\Defaults\\Provider\\Kit]\n"
                        "Type = long:0x50\n");
  int32_t v = 0;
  ASSERT_EQ(support_registry_get_long("\\cryptography\\defaults\\provider\\kit\\type", &v), 0u);
  EXPECT_EQ(v, 0x50);
  ASSERT_EQ(support_registry_put_long("\\config\\parameters\\DIALOG_TIMEOUT", 45), 0u);
  ASSERT_EQ(support_registry_put_long("\\config\\parameters\\added", 1), 0u);
  ASSERT_EQ(support_registry_put_string("\\config\\Other\\k", "v"), 0u);
  EXPECT_EQ(azu::test::read_file(ini),
            "; provider settings\n"
            "[config\\Parameters]\n"
            "; time-outs\n"
            "dialog_timeout = long:45\n"
            "odd line kept\n"
            "Name = string:\"x\"\n"
            "added = long:1\n"
            "\n"
            "[CRYPTOGRAPHY\\Defaults\\Provider\\Kit]\n"
            "Type = long:0x50\n"
            "\n"
            "[config\\Other]\n"
            "k = string:\"v\"\n");
  uint32_t st = 0;
  EXPECT_EQ(listing("\\config\\parameters", SUPPORT_REGISTRY_VALUES, &st), "dialog_timeout,Name,added;max=15");
  EXPECT_EQ(listing("\\config", SUPPORT_REGISTRY_SECTIONS, &st), "Parameters,Other;max=11");
}

// A change made by another process is seen by the next read (the file is reloaded), and the
// enumeration follows the new file order.
TEST(Registry, ReloadsWhatAnotherProcessWrote) {
  TempHome home;
  ASSERT_EQ(support_registry_put_long("\\config\\list\\b\\v", 1), 0u);
  uint32_t st = 0;
  ASSERT_EQ(listing("\\config\\list", SUPPORT_REGISTRY_SECTIONS, &st), "b;max=2");
  int rc = azu::test::run_child([] {
    return support_registry_put_long("\\config\\list\\a\\v", 2) == 0 &&
           support_registry_put_long("\\config\\list\\b\\v", 3) == 0 &&
           support_registry_put_long("\\config\\list\\c_longest\\v", 4) == 0 &&
           support_registry_delete_section("\\config\\list\\b") == 0
               ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(listing("\\config\\list", SUPPORT_REGISTRY_SECTIONS, &st), "a,c_longest;max=10");
  int32_t v = 0;
  EXPECT_EQ(support_registry_get_long("\\config\\list\\b\\v", &v), AZU_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(support_registry_get_long("\\config\\list\\c_longest\\v", &v), 0u);
  EXPECT_EQ(v, 4);
  // A hand edit that keeps the size still counts as a change (inode or time differ).
  const std::string ini = home.file("config/config.ini");
  std::string text = azu::test::read_file(ini);
  size_t at = text.find("long:4");
  ASSERT_NE(at, std::string::npos);
  text[at + 5] = '7';
  azu::test::write_file(ini + ".new", text);
  ASSERT_EQ(::rename((ini + ".new").c_str(), ini.c_str()), 0);
  EXPECT_EQ(support_registry_get_long("\\config\\list\\c_longest\\v", &v), 0u);
  EXPECT_EQ(v, 7);
}

// Eight processes each put 50 distinct values into one file: none is lost.
TEST(Registry, ForkedWritersConcurrent) {
  TempHome home;
  ASSERT_EQ(support_load_library(), 0u);
  constexpr int kChildren = 8, kPuts = 50;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kPuts; ++i) {
        std::string path = "\\config\\concurrent\\w" + std::to_string(c) + "\\v" + std::to_string(i);
        bad += support_registry_put_long(path.c_str(), c * 1000 + i) != 0;
      }
      _exit(bad ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int found = 0;
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kPuts; ++i) {
      std::string path = "\\config\\concurrent\\w" + std::to_string(c) + "\\v" + std::to_string(i);
      int32_t v = -1;
      if (support_registry_get_long(path.c_str(), &v) == 0 && v == c * 1000 + i) ++found;
    }
  }
  EXPECT_EQ(found, kChildren * kPuts);
}

// Threads of one process writing one section: none is lost either.
TEST(Registry, ThreadWritersConcurrent) {
  TempHome home;
  constexpr int kThreads = 4, kPuts = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPuts; ++i) {
        std::string path = "\\config\\threads\\v" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(support_registry_put_long(path.c_str(), i), 0u);
      }
    });
  for (auto& th : threads) th.join();
  uint32_t st = 0;
  std::string names = listing("\\config\\threads", SUPPORT_REGISTRY_VALUES, &st);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(std::count(names.begin(), names.end(), ','), kThreads * kPuts - 1) << names;
}

// check_access: granted to root, refused to an ordinary user on a root-owned 0644 file (read alone
// is still granted).
TEST(Registry, CheckAccessRefusedToOtherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempHome home;
  ASSERT_EQ(support_registry_put_long("\\config\\parameters\\x", 1), 0u);
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(::stat(home.file("config/config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(support_registry_check_access("\\config\\parameters", 3), 0u);
  EXPECT_EQ(support_registry_check_access("\\config", 5), AZU_ERROR_INVALID_PARAMETER);
  int rc = azu::test::run_child([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (support_registry_check_access("\\config\\parameters", 3) != AZU_ERROR_ACCESS_DENIED) return 11;
    if (support_registry_check_access("\\config\\parameters", 1) != AZU_OK) return 12;
    if (support_registry_put_long("\\config\\parameters\\y", 2) == AZU_OK) return 13;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  int32_t v = 0;
  EXPECT_EQ(support_registry_get_long("\\config\\parameters\\y", &v), AZU_ERROR_FILE_NOT_FOUND);
}
