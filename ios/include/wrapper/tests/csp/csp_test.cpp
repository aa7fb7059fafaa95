// Csp over the provider core on HDIMAGE in a fresh app home: providers, containers with their
// names, certificates without containers, the version queries.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/excep.h"
#include "pki/cert.h"
#include "test_support.h"
#include "utils/csp.h"

namespace {

struct Home : ::testing::Test {
  azu::test::TempHome home;
  azu::test::ScopedEnv backend{"RZUI_BACKEND", "script"};
  azu::test::ScopedEnv script{"RZUI_SCRIPT", "/dev/null"};

  static void make_container(const std::string& name) {
    auto r = azu::test::run_program({azu::test::kcartool_program(), "create", name});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
};

// A fixture certificate whose context reference goes with the holder.
struct Held {
  KorvaneHandle<Certificate> c{new Certificate()};
  explicit Held(const std::string& name) {
    c->read(KorvaneHandle<std::string>(new std::string(azu::test::pki_file(name))), DataFormat::BASE64);
  }
  ~Held() { CertFreeCertificateContext(c->getCertContext()); }
};

TEST(Providers, ListAndNames) {
  std::vector<ProviderProps> list = Csp::enumProviders();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(75u, list[0].type);
  EXPECT_EQ(80u, list[1].type);
  EXPECT_EQ(81u, list[2].type);
  EXPECT_EQ("RurudaRuz GOST R 34.10-2012 Strong Cryptographic Service Provider", *list[2].name);
  for (unsigned int t : {74u, 76u, 79u, 82u, 0u}) EXPECT_EQ(nullptr, Csp::provTypeToProvNameW(t)) << t;
  EXPECT_STREQ(L"RurudaRuz GOST R 34.10-2001 Cryptographic Service Provider", Csp::provTypeToProvNameW(75));
  EXPECT_STREQ(L"RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider", Csp::provTypeToProvNameW(80));
}

TEST_F(Home, ContainersOfOneProviderAndOfAll) {
  make_container("\\\\.\\HDIMAGE\\csp-one");
  // A name longer than the one before it.
  const std::string longer = "csp-" + std::string(200, 'l');
  make_container("\\\\.\\HDIMAGE\\" + longer);
  std::vector<KorvaneHandle<ContainerName>> one = Csp::enumContainers(80, KorvaneHandle<std::string>(new std::string()));
  std::set<std::wstring> names;
  for (const auto& c : one) {
    names.insert(*c->container);
    EXPECT_EQ(L"\\\\.\\HDIMAGE\\" + *c->container, *c->fqcnW);
    EXPECT_NE(std::string::npos, c->unique->find("HDIMAGE\\\\"));
  }
  EXPECT_EQ((std::set<std::wstring>{L"csp-one", std::wstring(longer.begin(), longer.end())}), names);
  // Every provider lists every GOST container.
  EXPECT_EQ(3 * one.size(), Csp::enumContainers(0, KorvaneHandle<std::string>()).size());
}

TEST_F(Home, CertificatesWithoutContainers) {
  // No container holds these keys; an RSA key has no fingerprint at all.
  make_container("\\\\.\\HDIMAGE\\csp-keyless");
  for (const char* name : {"user256.crt", "user512.crt", "rsa.crt"})
    EXPECT_EQ("", *Csp::getContainerNameByCertificate(Held(name).c, KorvaneHandle<std::string>(new std::string()))) << name;
  const unsigned char fp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(Csp::cmpCertAndContFP("\\\\.\\HDIMAGE\\csp-keyless", fp, sizeof fp));
  try {
    Csp::cmpCertAndContFP("\\\\.\\HDIMAGE\\csp-keyless", nullptr, 8);
    ADD_FAILURE();
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_NE(std::string::npos, e->description().find("pbFPCert cannot be null pointer"));
  }
  try {
    Csp::installCertificateToContainer(KorvaneHandle<Certificate>(), KorvaneHandle<std::string>(new std::string("x")), 80,
                                       KorvaneHandle<std::string>());
    ADD_FAILURE();
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_NE(std::string::npos, e->description().find("Error install certificate from container"));
    EXPECT_NE(std::string::npos, e->description().find("cert empty"));
  }
  // A certificate that is not in "MY" has no key there, and no exportable one.
  EXPECT_FALSE(Csp::hasPrivateKey(Held("user256.crt").c));
}

TEST_F(Home, AContainerThatWillNotOpenIsPassedOverInTheKeySearch) {
  // A copy of a container named a\b: listed, but that name does not open.
  make_container("\\\\.\\HDIMAGE\\csp-near");
  const std::string root = home.file("keys/local/root/");
  std::filesystem::copy(root + "csp-near.000", root + "broken.000");
  azu::test::write_file(root + "broken.000/name.key", std::string("\x30\x05\x16\x03" "a\\b", 7));
  HCRYPTPROV c = 0;
  ASSERT_FALSE(CryptAcquireContextA(&c, "\\\\.\\HDIMAGE\\a\\b", nullptr, 80, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ("", *Csp::getContainerNameByCertificate(Held("user256.crt").c, KorvaneHandle<std::string>(new std::string())));
}

TEST(Version, Queries) {
  EXPECT_TRUE(Csp::isGost2001CSPAvailable());
  EXPECT_TRUE(Csp::isGost2012_256CSPAvailable());
  EXPECT_TRUE(Csp::isGost2012_512CSPAvailable());
  EXPECT_EQ("1.0", *Csp::getRIRURVersion());
  EXPECT_EQ(*Csp::getRIRURVersionPKZI(), *Csp::getRIRURVersionSKZI());
  EXPECT_EQ("KC1", *Csp::getRIRURSecurityLvl());
}

}  // namespace
