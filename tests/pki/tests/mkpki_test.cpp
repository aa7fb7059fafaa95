// tests/pki/mkpki.sh itself: a fresh PKI replaces an old one as a whole, also when two runs meet.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using azu::test::run_program;
using azu::test::TempDir;

namespace {

std::string mkpki() { return azu::test::source_dir() + "/tests/pki/mkpki.sh"; }

TEST(MkPki, ReplacesAnExistingFolderAndPointsItsConfigurationThere) {
  TempDir dir;
  const std::string out = dir.file("pki");
  std::filesystem::create_directories(out + "/demoCA");
  azu::test::write_file(out + "/stale.txt", "left from an older run");

  // Two runs over the same folder at once: both succeed, one whole PKI stays. The runs take turns,
  // and a loaded machine makes each slow: give them time.
  azu::test::ProcessOptions slow;
  slow.timeout = std::chrono::minutes(5);
  azu::test::ProcessResult a, b;
  std::thread other([&] { b = run_program({mkpki(), out}, slow); });
  a = run_program({mkpki(), out}, slow);
  other.join();
  ASSERT_EQ(a.status, 0) << a.output();
  ASSERT_EQ(b.status, 0) << b.output();
  EXPECT_EQ(a.output(), "");  // quiet on success
  EXPECT_FALSE(std::filesystem::exists(out + "/stale.txt"));

  // The configuration names the final folder, not the one the PKI was made in.
  const std::string cnf = azu::test::read_file(out + "/pki.cnf");
  EXPECT_NE(cnf.find("pki_dir = " + out + "\n"), std::string::npos) << cnf;

  // Nothing of the work is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name, "pki");
  }

  // The CA database serves `openssl ca` from the new place: the CRL can be made again there.
  azu::test::ProcessOptions opts;
  opts.env = {"OPENSSL_CONF=" + out + "/gost.cnf"};
  auto crl = run_program({"openssl", "ca", "-batch", "-config", out + "/pki.cnf", "-gencrl", "-out",
                          dir.file("again.crl")},
                         opts);
  EXPECT_EQ(crl.status, 0) << crl.output();
}

TEST(MkPki, KeepLeavesAPkiOfTheSameScriptsWithWhatWasAddedToIt) {
  TempDir dir;
  const std::string out = dir.file("pki");
  azu::test::ProcessOptions slow;
  slow.timeout = std::chrono::minutes(5);
  auto made = run_program({mkpki(), "--keep", out}, slow);  // nothing there yet: made
  ASSERT_EQ(made.status, 0) << made.output();
  const std::string ca = azu::test::read_file(out + "/ca.crt");
  azu::test::write_file(out + "/added.txt", "the enrolled containers, say");

  auto kept = run_program({mkpki(), "--keep", out}, slow);
  ASSERT_EQ(kept.status, 0) << kept.output();
  EXPECT_EQ(azu::test::read_file(out + "/ca.crt"), ca);
  EXPECT_TRUE(std::filesystem::exists(out + "/added.txt"));

  // A PKI made by other scripts is made again, and so is one without the mark.
  for (const bool removeMark : {false, true}) {
    SCOPED_TRACE(removeMark ? "no mark" : "another mark");
    azu::test::write_file(out + "/added.txt", "x");
    if (removeMark)
      std::filesystem::remove(out + "/.made-by");
    else
      azu::test::write_file(out + "/.made-by", "an older version\n");
    auto again = run_program({mkpki(), "--keep", out}, slow);
    ASSERT_EQ(again.status, 0) << again.output();
    EXPECT_FALSE(std::filesystem::exists(out + "/added.txt"));
    EXPECT_NE(azu::test::read_file(out + "/ca.crt"), ca);
  }
}

TEST(MkPki, FailsLoudlyWithoutTheEngine) {
  TempDir dir;
  // An openssl that knows no GOST engine: the script stops with a readable reason and leaves no
  // half-made PKI.
  TempDir bin;
  azu::test::write_file(bin.file("openssl"),
                        "#!/bin/sh\n"
                        "if [ \"$1\" = version ]; then echo 'ENGINESDIR: \"" + bin.path() + "\"'; exit 0; fi\n"
                        "exec /usr/bin/openssl \"$@\"\n");
  std::filesystem::permissions(bin.file("openssl"), std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  azu::test::ProcessOptions opts;
  opts.env = {"PATH=" + bin.path() + ":" + (path ? path : "/usr/bin:/bin")};
  auto r = run_program({mkpki(), dir.file("pki")}, opts);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("GOST engine not found"), std::string::npos) << r.output();
  EXPECT_FALSE(std::filesystem::exists(dir.file("pki")));
}

TEST(MkPki, UsageWithoutOutdir) {
  auto r = run_program({mkpki()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.output();
}

}  // namespace
