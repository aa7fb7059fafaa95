// The exception's description chains and the process-wide log.
#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/excep.h"
#include "common/log.h"
#include "test_support.h"

namespace {

static_assert(!std::is_base_of_v<std::exception, Exception>, "Exception is not a standard exception");

static const char* const kUnitPath = "ios/include/wrapper/tests/core/excep_log_test";

KorvaneHandle<Exception> make(const char* fn, int line, KorvaneHandle<Exception> inner, const char* msg) {
  return new Exception("ios/include/wrapper/src/utils/tools", line, 0, "Tools", fn, inner, "%s", msg);
}

TEST(ExceptionTest, DescriptionLinesOuterLayerFirst) {
  KorvaneHandle<Exception> first = make("stringToBase64", 101, {}, "Memory allocation failed");
  EXPECT_EQ(first->description(),
            "stringToBase64 Memory allocation failed\n"
            "ios/include/wrapper/src/utils/tools:101\n");

  KorvaneHandle<Exception> second = make("stringToBase64", 140, first, "Error convert to Base64 string");
  EXPECT_EQ(second->description(),
            "stringToBase64 Error convert to Base64 string\n"
            "ios/include/wrapper/src/utils/tools:140\n"
            "stringToBase64 Memory allocation failed\n"
            "ios/include/wrapper/src/utils/tools:101\n");

  KorvaneHandle<Exception> third(new Exception("ios/include/wrapper/src/pki/cert", 7, 3, "Certificate",
                                               "read", second, "Error read %s", "certificate"));
  EXPECT_EQ(third->description(),
            "read Error read certificate\n"
            "ios/include/wrapper/src/pki/cert:7\n"
            "stringToBase64 Error convert to Base64 string\n"
            "ios/include/wrapper/src/utils/tools:140\n"
            "stringToBase64 Memory allocation failed\n"
            "ios/include/wrapper/src/utils/tools:101\n");
  EXPECT_STREQ(third->what(), third->description().c_str());
  EXPECT_EQ(third->code(), 3);
  EXPECT_EQ(third->className(), "Certificate");
}

TEST(ExceptionTest, MessagesAreCutAt255Characters) {
  const std::string longText(300, 'x');
  Exception e("u", 1, 0, "C", "f", {}, "%s", longText.c_str());
  EXPECT_EQ(e.description(), "f " + std::string(255, 'x') + "\nu:1\n");
  // The rest of the description is not bounded.
  KorvaneHandle<Exception> inner(new Exception("u", 2, 0, "C", "g", {}, "%s", longText.c_str()));
  Exception outer("u", 3, 0, "C", std::string(400, 'f').c_str(), inner, "m");
  EXPECT_EQ(outer.description(), std::string(400, 'f') + " m\nu:3\ng " + std::string(255, 'x') + "\nu:2\n");
}

TEST(ExceptionTest, CopiesShareTheInnerException) {
  KorvaneHandle<Exception> inner = make("a", 1, {}, "inner");
  auto* holder = inner.holder();
  KorvaneHandle<Exception> outer = make("b", 2, inner, "outer");
  inner = KorvaneHandle<Exception>();
  EXPECT_EQ(holder->count(), 1);
  {
    Exception copy(*outer);
    EXPECT_EQ(copy.description(), outer->description());
    EXPECT_EQ(copy.inner().holder(), holder);
    EXPECT_EQ(holder->count(), 2);
  }
  EXPECT_EQ(holder->count(), 1);
  EXPECT_EQ(outer->inner()->description(), "a inner\nios/include/wrapper/src/utils/tools:1\n");
}

void failingOperation() { KORVANE_THROW("Probe", "Bad value %d", 42); }

TEST(ExceptionTest, TheIdiomThrowsAHandleWithTheUnitLineAndOperation) {
  try {
    failingOperation();
    FAIL() << "no throw";
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_EQ(e->functionName(), "failingOperation");
    EXPECT_EQ(e->className(), "Probe");
    EXPECT_EQ(e->unitPath(), kUnitPath);
    EXPECT_EQ(e->code(), 0);
    EXPECT_EQ(e->description(), std::string("failingOperation Bad value 42\n") + kUnitPath + ":" +
                                    std::to_string(e->line()) + "\n");
  }
}

// The log is one per process; every case below runs in a process of its own (ctest).
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ([A-Za-z]+)\t([^:]*): (.*))");

TEST(LoggerTest, NothingIsWrittenBeforeStart) {
  Logger* log = Logger::GetLogger();
  EXPECT_EQ(log, Logger::GetLogger());
  log->error("f", "e %d", 1);
  log->warn("f", "w");
  log->info("f", "i");
  log->debug("f", "d");
  { LoggerFunction scope(log, "scope"); }
  log->write(16, "f", "%s", "t");
  SUCCEED();
}

TEST(LoggerTest, StartedLogWritesTheLevelsOfItsMask) {
  azu::test::TempDir dir("wrapper-log");
  const std::string path = dir.file("log.txt");
  Logger* log = Logger::GetLogger();
  log->start(path.c_str(), 1 | 4);
  log->error("read", "fopen. Error: 0x%08x", 2u);
  {
    // Each line is flushed at once.
    auto now = lines(path);
    ASSERT_EQ(now.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(now[0], m, kLine)) << now[0];
    EXPECT_EQ(m[1], "ERROR");
    EXPECT_EQ(m[2], "read");
    EXPECT_EQ(m[3], "fopen. Error: 0x00000002");
  }
  { LoggerFunction scope(log, "traced"); }  // level 16: not in the mask
  log->warn("w", "not written");
  log->write(5, "both", "two bits");         // meets the mask: UNKNOWN
  log->info("long", "%s", std::string(2000, 'z').c_str());
  log->stop();
  log->error("after", "stopped");
  auto all = lines(path);
  ASSERT_EQ(all.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(all[1], m, kLine));
  EXPECT_EQ(m[1], "UNKNOWN");
  ASSERT_TRUE(std::regex_match(all[2], m, kLine));
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[3].str(), std::string(1023, 'z'));
}

TEST(LoggerTest, TraceLinesAndNames) {
  azu::test::TempDir dir("wrapper-log");
  const std::string path = dir.file("log.txt");
  Logger* log = Logger::GetLogger();
  log->start(path.c_str(), 0xFF);
  { LoggerFunction scope(Logger::GetLogger(), "getVersion"); }
  log->write(32, "CryptAcquireContextA", "%s", "call");
  log->stop();
  auto all = lines(path);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[0].find(" TRACE\tgetVersion: Begin"), std::string::npos) << all[0];
  EXPECT_NE(all[1].find(" TRACE\tgetVersion: End"), std::string::npos) << all[1];
  EXPECT_NE(all[2].find(" ZudaveRoz\tCryptAcquireContextA: call"), std::string::npos) << all[2];
}

TEST(LoggerTest, ClearEmptiesTheFileAndWritingGoesOn) {
  azu::test::TempDir dir("wrapper-log");
  const std::string path = dir.file("log.txt");
  Logger* log = Logger::GetLogger();
  log->start(path.c_str(), 1);
  log->error("a", "one");
  log->error("a", "two");
  log->clear();
  EXPECT_TRUE(lines(path).empty());
  log->error("a", "three");
  log->stop();
  auto all = lines(path);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].find("a: three"), std::string::npos);
}

TEST(LoggerTest, AFileThatCannotBeOpenedFailsStart) {
  azu::test::TempDir dir("wrapper-log");
  const std::string path = dir.file("missing/log.txt");
  try {
    Logger::GetLogger()->start(path.c_str(), 1);
    FAIL() << "no throw";
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_EQ(e->functionName(), "start");
    EXPECT_EQ(e->className(), "Logger");
    EXPECT_EQ(e->description().substr(0, e->description().find('\n')), "start Error open file");
    EXPECT_NE(e->description().find("\nios/include/wrapper/src/common/log:"), std::string::npos);
  }
  // Still not started: writing does nothing and does not fail.
  Logger::GetLogger()->error("x", "y");
}

TEST(LoggerTest, ConcurrentWritersNeverInterleaveWithinALine) {
  azu::test::TempDir dir("wrapper-log");
  const std::string path = dir.file("log.txt");
  Logger* log = Logger::GetLogger();
  log->start(path.c_str(), 0xFF);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < 300; ++i) {
        LoggerFunction scope(Logger::GetLogger(), "worker");
        Logger::GetLogger()->info("worker", "%d %s", t, payload.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  log->stop();
  auto all = lines(path);
  ASSERT_EQ(all.size(), 8u * 300u * 3u);
  for (const std::string& l : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    const std::string msg = m[3];
    if (m[1] == "TRACE") {
      ASSERT_TRUE(msg == "Begin" || msg == "End") << l;
    } else {
      ASSERT_EQ(msg.size(), 202u) << l;
      ASSERT_EQ(msg.substr(2), std::string(200, static_cast<char>('a' + (msg[0] - '0'))));
    }
  }
}

}  // namespace
