// The fixture PKI as the openssl CLI with the GOST engine sees it: chains and the CRL, the
// certificate profiles, time stamps, OCSP answers and the PKCS #12 file.
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

using azu::test::pki_file;
using azu::test::run_openssl;
using azu::test::TempDir;

namespace {

std::string chain_file(const TempDir& dir) {
  const std::string chain = dir.file("chain.pem");
  azu::test::write_file(chain, azu::test::read_file(pki_file("ca.crt")) +
                                   azu::test::read_file(pki_file("ca.crl")));
  return chain;
}

struct VerifyCase {
  const char* name;
  bool revoked;
};

class PkiVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(PkiVerify, ChainAndCrl) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string cert = pki_file(std::string(c.name) + ".crt");
  auto r = run_openssl({"verify", "-crl_check", "-CAfile", chain_file(dir), cert});
  if (c.revoked) {
    EXPECT_NE(r.status, 0) << r.output();
    EXPECT_NE(r.output().find("certificate revoked"), std::string::npos) << r.output();
  } else {
    EXPECT_EQ(r.status, 0) << r.output();
    EXPECT_EQ(r.out, cert + ": OK\n") << r.output();
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, PkiVerify,
                         ::testing::Values(VerifyCase{"user2001", false}, VerifyCase{"user256", false},
                                           VerifyCase{"user512", false}, VerifyCase{"tsa", false},
                                           VerifyCase{"ocsp", false}, VerifyCase{"rsa", false},
                                           VerifyCase{"revoked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PkiVerify, WithoutCrlTheRevokedCertificateChains) {
  // The revocation comes from the CRL alone: the certificate itself is sound.
  auto r = run_openssl({"verify", "-CAfile", pki_file("ca.crt"), pki_file("revoked.crt")});
  EXPECT_EQ(r.status, 0) << r.output();
}

struct ProfileCase {
  const char* name;
  const char* cert;
  std::vector<std::string> args;
  std::vector<std::string> expected;
};

class PkiProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(PkiProfile, Carries) {
  const auto& c = GetParam();
  std::vector<std::string> args{"x509", "-noout", "-in", pki_file(c.cert)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = run_openssl(args);
  ASSERT_EQ(r.status, 0) << r.output();
  for (const auto& e : c.expected) EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
}

const std::string kCaSig = "Signature Algorithm: GOST R 34.10-2012 with GOST R 34.11-2012 (256 bit)";

INSTANTIATE_TEST_SUITE_P(
    Certificates, PkiProfile,
    ::testing::Values(
        ProfileCase{"ca", "ca.crt", {"-text"},
                    {"X509v3 Basic Constraints: critical\n                CA:TRUE",
                     "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
                     "Public Key Algorithm: GOST R 34.10-2012 with 256 bit modulus", kCaSig}},
        ProfileCase{"user2001", "user2001.crt", {"-text"},
                    {"Public Key Algorithm: GOST R 34.10-2001\n", kCaSig}},
        ProfileCase{"user256", "user256.crt", {"-text"},
                    {"Public Key Algorithm: GOST R 34.10-2012 with 256 bit modulus", kCaSig,
                     "OCSP - URI:http://127.0.0.1:", "URI:http://127.0.0.1:"}},
        ProfileCase{"user512", "user512.crt", {"-text"},
                    {"Public Key Algorithm: GOST R 34.10-2012 with 512 bit modulus", kCaSig}},
        ProfileCase{"rsa", "rsa.crt", {"-text"}, {"Public Key Algorithm: rsaEncryption", "(2048 bit)", kCaSig}},
        ProfileCase{"tsa", "tsa.crt", {"-ext", "extendedKeyUsage"},
                    {"X509v3 Extended Key Usage: critical\n    Time Stamping"}},
        ProfileCase{"ocsp", "ocsp.crt", {"-ext", "extendedKeyUsage"}, {"OCSP Signing"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PkiCrl, HoldsOnlyTheRevokedCertificate) {
  auto serial = run_openssl({"x509", "-noout", "-serial", "-in", pki_file("revoked.crt")});
  ASSERT_EQ(serial.status, 0) << serial.output();
  ASSERT_EQ(serial.out.rfind("serial=", 0), 0u) << serial.out;
  const std::string hex = serial.out.substr(7, serial.out.size() - 8);

  auto r = run_openssl({"crl", "-noout", "-text", "-in", pki_file("ca.crl")});
  ASSERT_EQ(r.status, 0) << r.output();
  std::size_t entries = 0;
  for (std::size_t p = 0; (p = r.out.find("Serial Number:", p)) != std::string::npos; ++p) ++entries;
  EXPECT_EQ(entries, 1u) << r.out;
  EXPECT_NE(r.out.find("Serial Number: " + hex + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Key Compromise"), std::string::npos) << r.out;
}

class PkiTimeStamp : public ::testing::TestWithParam<const char*> {};

TEST_P(PkiTimeStamp, ReplyVerifies) {
  TempDir dir;
  const std::string data = dir.file("data.txt");
  azu::test::write_file(data, "time-stamped text\n");
  const std::string query = dir.file("q.tsq"), reply = dir.file("r.tsr");
  auto q = run_openssl({"ts", "-query", "-data", data, std::string("-") + GetParam(), "-cert", "-out", query});
  ASSERT_EQ(q.status, 0) << q.output();
  // The configuration goes to -config only: the engine already comes from OPENSSL_CONF.
  auto r = run_openssl({"ts", "-reply", "-config", azu::test::write_tsa_config(dir.path()), "-queryfile",
                        query, "-out", reply});
  ASSERT_EQ(r.status, 0) << r.output();
  auto text = run_openssl({"ts", "-reply", "-in", reply, "-text"});
  ASSERT_EQ(text.status, 0) << text.output();
  EXPECT_NE(text.out.find("Status: Granted."), std::string::npos) << text.out;
  auto v = run_openssl({"ts", "-verify", "-data", data, "-in", reply, "-CAfile", pki_file("ca.crt"),
                        "-untrusted", pki_file("tsa.crt")});
  EXPECT_EQ(v.status, 0) << v.output();
  EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.output();

  // Other data does not match the stamp.
  azu::test::write_file(data, "other text\n");
  auto bad = run_openssl({"ts", "-verify", "-data", data, "-in", reply, "-CAfile", pki_file("ca.crt"),
                          "-untrusted", pki_file("tsa.crt")});
  EXPECT_NE(bad.status, 0) << bad.output();
}

INSTANTIATE_TEST_SUITE_P(Digests, PkiTimeStamp, ::testing::Values("md_gost12_256", "md_gost12_512", "sha256"),
                         [](const auto& info) { return std::string(info.param); });

struct OcspCase {
  const char* name;
  const char* status;
};

class PkiOcsp : public ::testing::TestWithParam<OcspCase> {};

TEST_P(PkiOcsp, ResponderAnswers) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string cert = pki_file(std::string(c.name) + ".crt");
  const std::string req = dir.file("req.der"), resp = dir.file("resp.der");
  auto q = run_openssl({"ocsp", "-issuer", pki_file("ca.crt"), "-cert", cert, "-reqout", req});
  ASSERT_EQ(q.status, 0) << q.output();
  auto a = run_openssl({"ocsp", "-index", pki_file("demoCA/index.txt"), "-rsigner", pki_file("ocsp.crt"),
                        "-rkey", pki_file("ocsp.key"), "-CA", pki_file("ca.crt"), "-reqin", req,
                        "-respout", resp});
  ASSERT_EQ(a.status, 0) << a.output();
  // The status is read back for the same certificate; the check builds its own request, so the
  // nonce of the one sent is not compared.
  auto v = run_openssl({"ocsp", "-respin", resp, "-issuer", pki_file("ca.crt"), "-cert", cert, "-no_nonce",
                        "-CAfile", pki_file("ca.crt")});
  EXPECT_EQ(v.status, 0) << v.output();
  EXPECT_NE(v.output().find("Response verify OK"), std::string::npos) << v.output();
  EXPECT_NE(v.out.find(cert + ": " + c.status + "\n"), std::string::npos) << v.output();
}

INSTANTIATE_TEST_SUITE_P(Certificates, PkiOcsp,
                         ::testing::Values(OcspCase{"revoked", "revoked"}, OcspCase{"user256", "good"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PkiPfx, ParsesWithItsPassword) {
  auto r = run_openssl({"pkcs12", "-in", pki_file("user256.pfx"), "-passin", "pass:test", "-info", "-noout"});
  ASSERT_EQ(r.status, 0) << r.output();
  const std::string all = r.output();
  EXPECT_NE(all.find("MAC: GOST R 34.11-2012 with 512 bit hash"), std::string::npos) << all;
  EXPECT_NE(all.find("Shrouded Keybag: PBES2, PBKDF2, gost89"), std::string::npos) << all;
  EXPECT_NE(all.find("PKCS7 Encrypted data: PBES2, PBKDF2, gost89"), std::string::npos) << all;

  // The key inside is user256's: its public key matches the certificate's.
  auto key = run_openssl({"pkcs12", "-in", pki_file("user256.pfx"), "-passin", "pass:test", "-nocerts",
                          "-nodes"});
  ASSERT_EQ(key.status, 0) << key.output();
  azu::test::ProcessOptions opts;
  opts.input = key.out;
  auto pub_of_key = run_openssl({"pkey", "-pubout"}, opts);
  auto pub_of_cert = run_openssl({"x509", "-noout", "-pubkey", "-in", pki_file("user256.crt")});
  ASSERT_EQ(pub_of_key.status, 0) << pub_of_key.output();
  EXPECT_EQ(pub_of_key.out, pub_of_cert.out);

  auto bad = run_openssl({"pkcs12", "-in", pki_file("user256.pfx"), "-passin", "pass:wrong", "-noout"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output().find("Mac verify error"), std::string::npos) << bad.output();
}

}  // namespace
