// azu-selfcheck refuses a PKI whose revocation does not hold.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct DoctorCase {
  const char* name;
  void (*doctor)(const std::string& pki);
  const char* expected;
};

class SelfCheckRefuses : public ::testing::TestWithParam<DoctorCase> {};

TEST_P(SelfCheckRefuses, DoctoredPki) {
  azu::test::TempDir dir;
  const std::string pki = dir.file("pki");
  fs::copy(azu::test::pki_dir(), pki, fs::copy_options::recursive);
  GetParam().doctor(pki);
  auto r = azu::test::run_program({azu::test::binary_dir() + "/bin/azu-selfcheck", "--pki", pki});
  EXPECT_EQ(r.status, 1) << r.output();
  EXPECT_EQ(r.out.find("self-check OK"), std::string::npos) << r.output();
  EXPECT_NE(r.err.find(GetParam().expected), std::string::npos) << r.output();
}

INSTANTIATE_TEST_SUITE_P(
    Pki, SelfCheckRefuses,
    ::testing::Values(
        // A certificate that should be revoked verifies: reported, not taken for success.
        DoctorCase{"RevokedNotRevoked",
                   [](const std::string& pki) {
                     fs::copy_file(pki + "/user256.crt", pki + "/revoked.crt", fs::copy_options::overwrite_existing);
                   },
                   "revoked.crt: ok, expected certificate revoked"},
        DoctorCase{"CrlMissing", [](const std::string& pki) { fs::remove(pki + "/ca.crl"); }, "ca.crl"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
