// PKCS12 blobs and files, and the Csp's PKCS #12 export and import that need no key container.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/excep.h"
#include "pki/pkcs12.h"
#include "store/pkistore.h"
#include "test_support.h"
#include "utils/csp.h"
#include "wrapper_test_util.h"

namespace {

using wrapper_test::failure;
using azu::test::pki_file;
using azu::test::read_file;
using azu::test::run_openssl;
using azu::test::TempDir;
using azu::test::TempHome;
using azu::test::write_file;
using wrapper_test::HeldCert;
using wrapper_test::messages;

bool has(const std::vector<std::string>& lines, const std::string& suffix) {
  for (const auto& l : lines)
    if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  return false;
}

TEST(Pkcs12Blob, FilesAndEmptyStates) {
  TempDir t;
  write_file(t.file("empty"), "");
  write_file(t.file("any"), std::string("\x00\x01not a pfx\xff", 13));
  struct Case {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> texts;  // outermost first
  } cases[] = {
      {"zero-length file", [&] { PKCS12().read(new std::string(t.file("empty"))); }, {"Error read PKCS12", "Empty file"}},
      {"missing file", [&] { PKCS12().read(new std::string(t.file("none"))); }, {"Error read PKCS12", "fopen. Error: 0x"}},
      {"write of an empty object", [&] { PKCS12().write(new std::string(t.file("o"))); }, {"PKCS12 context is empty"}},
      {"blob with a null pointer",
       [&] {
         _CRYPTOAPI_BLOB b{5, nullptr};
         PKCS12(b).write(new std::string(t.file("o")));
       },
       {"PKCS12 context is empty"}},
      {"blob with a zero count",
       [&] {
         BYTE x = 1;
         _CRYPTOAPI_BLOB b{0, &x};
         PKCS12(b).write(new std::string(t.file("o")));
       },
       {"PKCS12 context is empty"}},
      {"write into a missing folder",
       [&] {
         BYTE x[3] = {1, 2, 3};
         _CRYPTOAPI_BLOB b{3, x};
         PKCS12(b).write(new std::string(t.file("no/such/dir/o.pfx")));
       },
       {"fopen. Error: 0x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got = messages(failure(c.run));
    ASSERT_EQ(got.size(), c.texts.size()) << failure(c.run);
    for (size_t i = 0; i < got.size(); i++) EXPECT_NE(got[i].find(c.texts[i]), std::string::npos) << got[i];
  }
  EXPECT_FALSE(std::ifstream(t.file("o")).good());

  PKCS12 p;
  EXPECT_EQ(p.getPkcs12Context().cbData, 0u);
  EXPECT_EQ(p.getPkcs12Context().pbData, nullptr);
  p.read(new std::string(t.file("any")));
  EXPECT_EQ(p.getPkcs12Context().cbData, 13u);
  p.write(new std::string(t.file("copy")));
  EXPECT_EQ(read_file(t.file("copy")), read_file(t.file("any")));
  // A failed read leaves the object empty, whatever it held.
  EXPECT_FALSE(failure([&] { p.read(new std::string(t.file("empty"))); }).empty());
  EXPECT_EQ(p.getPkcs12Context().cbData, 0u);
  EXPECT_EQ(p.getPkcs12Context().pbData, nullptr);
}

TEST(Pkcs12Blob, FullDiskKeepsTheOldFile) {
  TempDir t;
  const std::string path = t.file("o.pfx");
  write_file(path, "old");
  // A file-size limit makes the write fail as a full disk would.
  int rc = azu::test::run_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    std::vector<BYTE> data(8192, 0x5A);
    _CRYPTOAPI_BLOB b{static_cast<DWORD>(data.size()), data.data()};
    std::vector<std::string> m = messages(failure([&] { PKCS12(b).write(new std::string(path)); }));
    return m.size() == 1 && m[0].find("Error fwrite") != std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(path), "old");
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(t.path()); it != std::filesystem::directory_iterator(); ++it) entries++;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
}

// ---- Csp: export and import without key containers ----

void addToStore(const wchar_t* store, const std::string& file) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
  ASSERT_NE(s, nullptr);
  HeldCert c(file, DataFormat::BASE64);
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c->getCertContext(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(s, 0);
}

// Thumbprints (hex) of a store's certificates.
std::vector<std::string> storeThumbprints(const wchar_t* store) {
  std::vector<std::string> out;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) {
    HeldCert h(KorvaneHandle<Certificate>(new Certificate(c)));
    const std::string t = *h->getThumbprint();
    out.push_back(azu::test::to_hex(t.data(), t.size()));
  }
  CertCloseStore(s, 0);
  return out;
}

std::string thumbprintOf(const std::string& file) {
  HeldCert c(file, DataFormat::BASE64);
  const std::string t = *c->getThumbprint();
  return azu::test::to_hex(t.data(), t.size());
}

TEST(Pkcs12Csp, ExportWithoutKey) {
  TempHome home;
  TempDir t;
  addToStore(L"MY", pki_file("enc256.crt"));
  HeldCert cert(pki_file("enc256.crt"), DataFormat::BASE64);
  for (const char* pw : {"", "пароль 1"}) {
    SCOPED_TRACE(pw);
    KorvaneHandle<PKCS12> p = Csp::certToPkcs12(cert.c, false, new std::string(pw));
    p->write(new std::string(t.file("o.pfx")));
    auto r = run_openssl({"pkcs12", "-in", t.file("o.pfx"), "-nokeys", "-passin", std::string("pass:") + pw});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), r.out.rfind("BEGIN CERTIFICATE"));
    EXPECT_NE(r.out.find("CN = enc256"), std::string::npos);
  }
  // No password handle at all: the empty password.
  KorvaneHandle<PKCS12> p = Csp::certToPkcs12(cert.c, false, KorvaneHandle<std::string>());
  p->write(new std::string(t.file("n.pfx")));
  EXPECT_TRUE(run_openssl({"pkcs12", "-in", t.file("n.pfx"), "-nokeys", "-passin", "pass:"}).ok());
}

TEST(Pkcs12Csp, ExportRefusals) {
  TempHome home;
  addToStore(L"MY", pki_file("enc256.crt"));
  HeldCert other(pki_file("enc512.crt"), DataFormat::BASE64);
  HeldCert mine(pki_file("enc256.crt"), DataFormat::BASE64);
  std::vector<std::string> m = messages(failure([&] { Csp::certToPkcs12(other.c, false, new std::string("x")); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(has({m[0]}, "Error create pkcs12 by certificate"));
  EXPECT_TRUE(has({m[1]}, "Cannot find existing certificate"));
  // With the key asked and no container bound, the export is refused (NTE_NO_KEY).
  m = messages(failure([&] { Csp::certToPkcs12(mine.c, true, new std::string("x")); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(has({m[1]}, "PFXExportCertStoreEx. Code: -2146893811")) << m[1];
  m = messages(failure([&] { Csp::certToPkcs12(mine.c, false, new std::string(1024, 'a')); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(has({m[1]}, "Password is too long"));
  EXPECT_TRUE(failure([&] { Csp::certToPkcs12(mine.c, false, new std::string(1023, 'a')); }).empty());
}

std::string cliPfx(const TempDir& t, const std::string& name, const std::vector<std::string>& certs,
                   const std::string& pass = "test") {
  std::vector<std::string> args{"pkcs12", "-export", "-nokeys", "-in", certs[0], "-certpbe", "gost89",
                                "-macalg", "md_gost12_512", "-passout", "pass:" + pass, "-out", t.file(name)};
  if (certs.size() > 1) {
    std::string all;
    for (size_t i = 1; i < certs.size(); i++) all += read_file(certs[i]);
    write_file(t.file(name + ".extra.pem"), all);
    args.insert(args.end(), {"-certfile", t.file(name + ".extra.pem")});
  }
  auto r = run_openssl(args);
  EXPECT_TRUE(r.ok()) << r.err;
  return t.file(name);
}

KorvaneHandle<PKCS12> pfxOf(const std::string& path) {
  KorvaneHandle<PKCS12> p(new PKCS12());
  p->read(new std::string(path));
  return p;
}

TEST(Pkcs12Csp, PlacementWithoutKeys) {
  TempHome home;
  TempDir t;
  // A self-issued intermediate: the CA's own names, another key, signed by the CA.
  auto k = run_openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", t.file("si.key")});
  ASSERT_TRUE(k.ok()) << k.err;
  const std::string subject = [&] {
    auto r = run_openssl({"x509", "-in", pki_file("ca.crt"), "-noout", "-subject", "-nameopt", "compat"});
    std::string s = r.out.substr(r.out.find('=') + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }();
  write_file(t.file("ext.cnf"), "[ v ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n");
  ASSERT_TRUE(run_openssl({"req", "-new", "-key", t.file("si.key"), "-subj", subject, "-out", t.file("si.csr")}).ok());
  auto x = run_openssl({"x509", "-req", "-in", t.file("si.csr"), "-CA", pki_file("ca.crt"), "-CAkey", pki_file("ca.key"),
                        "-set_serial", "0x77", "-days", "10", "-extfile", t.file("ext.cnf"), "-extensions", "v", "-out",
                        t.file("si.crt")});
  ASSERT_TRUE(x.ok()) << x.err;
  const std::string file = cliPfx(t, "p.pfx", {pki_file("agree256.crt"), pki_file("subca.crt"), pki_file("ca.crt"), t.file("si.crt")});
  addToStore(L"AddressBook", pki_file("agree256.crt"));  // replaced, not doubled
  const auto rootsBefore = storeThumbprints(L"ROOT");
  Csp::importPkcs12(pfxOf(file), new std::string("test"));
  EXPECT_EQ(storeThumbprints(L"AddressBook"), std::vector<std::string>{thumbprintOf(pki_file("agree256.crt"))});
  auto ca = storeThumbprints(L"CA");
  std::sort(ca.begin(), ca.end());
  std::vector<std::string> want{thumbprintOf(pki_file("subca.crt")), thumbprintOf(t.file("si.crt"))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ca, want);
  EXPECT_EQ(storeThumbprints(L"ROOT"), rootsBefore);
  EXPECT_TRUE(storeThumbprints(L"MY").empty());
  // other.pfx of the test PKI: another person's certificate.
  Csp::importPkcs12(pfxOf(pki_file("other.pfx")), new std::string("test"));
  EXPECT_EQ(storeThumbprints(L"AddressBook").size(), 1u);
}

TEST(Pkcs12Csp, ImportFailuresLeaveTheLastError) {
  TempHome home;
  TempDir t;
  const std::string file = cliPfx(t, "p.pfx", {pki_file("agree256.crt")});
  struct Case {
    const char* what;
    std::string path;
    std::string password;
    DWORD last;
  } cases[] = {
      {"wrong password", file, "wrong", 86},
      {"empty password", file, "", 86},
      {"not a PFX", pki_file("ca.crl"), "test", 0x80090005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD last = 0;
    std::string d;
    try {
      Csp::importPkcs12(pfxOf(c.path), new std::string(c.password));
    } catch (KorvaneHandle<Exception>& e) {
      last = CSP_GetLastError();
      d = e->description();
    }
    EXPECT_EQ(last, c.last);
    std::vector<std::string> m = messages(d);
    ASSERT_EQ(m.size(), 2u) << d;
    EXPECT_TRUE(has({m[0]}, "Error import pfx"));
    EXPECT_TRUE(has({m[1]}, "PFXImportCertStore failed. Code: " + std::to_string(static_cast<int>(c.last)))) << m[1];
  }
  std::vector<std::string> m =
      messages(failure([&] { Csp::importPkcs12(pfxOf(file), new std::string(1024, 'p')); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(has({m[1]}, "Password is too long"));
  EXPECT_THROW(Csp::importPkcs12(pfxOf(file), KorvaneHandle<std::string>()), std::logic_error);
}

}  // namespace
