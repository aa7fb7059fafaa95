// pkictl's store commands as second processes over one app home.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/provider_zudaveroz.h"
#include "store_test_util.h"

namespace {

using namespace store_test;
using azu::test::pki_file;
using azu::test::ProcessResult;
using azu::test::run_openssl;
using azu::test::run_program;
using azu::test::TempDir;
using azu::test::TempHome;

std::string pkictl() {
  const char* p = std::getenv("PKICTL");
  if (p == nullptr) throw std::runtime_error("PKICTL is not set");
  return p;
}

ProcessResult ctl(std::vector<std::string> args) {
  args.insert(args.begin(), pkictl());
  return run_program(args);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> storeFiles(const TempHome& home) {
  std::vector<std::string> out;
  DIR* d = opendir(home.file("stores").c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// Sixteen writers at once lose nothing and leave no temporary behind.
TEST(StorePkictl, ParallelWritersLoseNothing) {
  TempHome home;
  TempDir dir;
  for (int i = 1; i <= 16; ++i) {
    auto r = run_openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                          "/dev/null", "-subj", "/CN=c" + std::to_string(i), "-days", "1", "-out",
                          dir.file("c" + std::to_string(i) + ".pem")});
    ASSERT_TRUE(r.ok()) << r.output();
  }
  const std::string script =
      "for i in $(seq 16); do ( \"$0\" store-add CA \"$1/c$i.pem\" || echo \"writer $i failed\" ) & done; wait";
  ProcessResult writers = run_program({"/bin/sh", "-c", script, pkictl(), dir.path()});
  ASSERT_TRUE(writers.ok()) << writers.output();
  EXPECT_EQ(writers.output(), "");

  ProcessResult list = ctl({"store-list"});
  ASSERT_TRUE(list.ok()) << list.output();
  std::vector<std::string> subjects;
  for (const std::string& line : linesOf(list.out)) {
    ASSERT_EQ(line.rfind("CA\tCERTIFICATE\t", 0), 0u) << line;
    subjects.push_back(line.substr(line.rfind('\t') + 1));
  }
  std::sort(subjects.begin(), subjects.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back("CN=c" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(subjects, expected);
  for (const std::string& f : storeFiles(home)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

// A user-added root goes with a delete in the ROOT category (one store set for both locations,
// names case-insensitive); a second delete fails with the cause below the layer text.
TEST(StorePkictl, AddThenDeleteRoot) {
  TempHome home;
  const std::string ca = pki_file("ca.crt");
  ProcessResult add = ctl({"store-add", "root", ca});
  ASSERT_TRUE(add.ok()) << add.output();
  ProcessResult del = ctl({"store-del", "ROOT", ca});
  ASSERT_TRUE(del.ok()) << del.output();
  EXPECT_EQ(ctl({"store-list"}).out, "");
  ProcessResult again = ctl({"store-del", "ROOT", ca});
  EXPECT_EQ(again.status, 1) << again.output();
  const size_t layer = again.err.find("Error add certificate to store");
  const size_t cause = again.err.find("Cannot find existing certificate");
  ASSERT_NE(layer, std::string::npos) << again.err;
  ASSERT_NE(cause, std::string::npos) << again.err;
  EXPECT_LT(layer, cause) << again.err;
}

// What one process writes the next one lists, with the key mark, CRLs included.
TEST(StorePkictl, ListingAcrossProcesses) {
  TempHome home;
  for (const auto& args : std::vector<std::vector<std::string>>{{"store-add", "MY", pki_file("user256.crt")},
                                                                {"store-add", "ca", pki_file("ca.crl")},
                                                                {"store-add", "CA", pki_file("ca.crt")}}) {
    ProcessResult r = ctl(args);
    ASSERT_TRUE(r.ok()) << r.output();
  }
  wrapper_test::HeldCert user(pki_file("user256.crt"), DataFormat::BASE64);
  ASSERT_TRUE(bindInStore("MY", user->getCertContext(), L"\\\\.\\HDIMAGE\\u"));
  ProcessResult list = ctl({"store-list"});
  ASSERT_TRUE(list.ok()) << list.output();
  EXPECT_EQ(linesOf(list.out),
            (std::vector<std::string>{
                "MY\tCERTIFICATE\t" + opensslSha1("user256.crt") + "\t1\tC=RU, O=Azu Test, CN=user256",
                "CA\tCERTIFICATE\t" + opensslSha1("ca.crt") + "\t\tC=RU, O=Azu Test, CN=Azu Test CA",
                "CA\tCRL\t" + opensslSha1("ca.crl", true) + "\t\tC=RU, O=Azu Test, CN=Azu Test CA"}));
  ProcessResult del = ctl({"store-del", "CA", pki_file("ca.crl")});
  ASSERT_TRUE(del.ok()) << del.output();
  EXPECT_EQ(linesOf(ctl({"store-list"}).out).size(), 2u);

  // A binding that cannot be made stores nothing.
  ProcessResult bind =
      ctl({"store-add", "MY", pki_file("user512.crt"), "--container", "\\\\.\\HDIMAGE\\missing", "--type", "80"});
  EXPECT_EQ(bind.status, 1) << bind.output();
  EXPECT_NE(bind.err.find("Error add certificate to store"), std::string::npos) << bind.err;
  EXPECT_EQ(linesOf(ctl({"store-list"}).out).size(), 2u);
}

TEST(StorePkictl, UsageErrors) {
  TempHome home;
  const std::string ca = pki_file("ca.crt");
  for (const auto& args : std::vector<std::vector<std::string>>{{"store-add", "CA"},
                                                                {"store-del", "CA", ca, ca},
                                                                {"store-list", "CA"},
                                                                {"store-add", "CA", ca, "--container", "c"},
                                                                {"store-add", "CA", ca, "--container", "c", "--type", "x"},
                                                                {"store-del", "CA", ca, "--container", "c", "--type", "80"}}) {
    ProcessResult r = ctl(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args.size() << ": " << r.output();
  }
  ProcessResult missing = ctl({"store-add", "CA", "/nonexistent/file.crt"});
  EXPECT_EQ(missing.status, 1) << missing.output();
  EXPECT_TRUE(storeFiles(home).empty());
}

}  // namespace
