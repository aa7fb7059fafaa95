// The container worker and the helpers that open key containers, over a copy of the enrolled
// containers (e2001 type 75, e256, e256b, ekenc 80, e512 81, password 11111111; no certificate
// inside, each user's certificate in "MY" bound to its container) and containers with a
// self-signed certificate made by pkictl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "bridge_fixture.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/StoreLists.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "utils/csp.h"

using bridge_test::failureOf;

namespace {

namespace fs = std::filesystem;

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

// Returns line n of a description, counted from 0, or "" when there are fewer lines. For "a\nb\nc"
// and n = 1 the newline is found at index 1, start becomes 2 and the result is "b".
std::string line(const std::string& d, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i < n && start != std::string::npos; ++i) {
    start = d.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  // On the last line find gives npos; the count is then huge and substr cuts it at the end of the
  // text.
  return d.substr(start, d.find('\n', start) - start);
}

// The certificate the enrolment issued for a container ("e256" names enrolled/e256.crt).
KorvaneHandle<Certificate> enrolled(const std::string& name) {
  return bridge_test::certificateFile(azu::test::enrolled_file(name + ".crt"));
}

std::vector<std::string> containerNames() {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(std::getenv("VELMORAGOST_HOME") + std::string("/keys/local/root")))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The store's copy of the certificate, or null (the caller frees it).
PCCERT_CONTEXT storeCopy(const std::string& store, KorvaneHandle<Certificate> certificate) {
  HCERTSTORE s = bridge_test::openStore(store);
  PCCERT_CONTEXT found = CertFindCertificateInStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                    certificate->getCertContext(), nullptr);
  // Closing with flag 0 leaves the found context valid, as it holds its own reference on the
  // store.
  CertCloseStore(s, 0);
  return found;
}

bool inStore(const std::string& store, KorvaneHandle<Certificate> certificate) {
  PCCERT_CONTEXT found = storeCopy(store, certificate);
  CertFreeCertificateContext(found);
  return found != nullptr;
}

struct KeyProvInfo {
  std::wstring container, provider;
  DWORD type = 0, keySpec = 0;
};

// Gives an empty record when the context has no key binding. The property is asked for twice,
// first for its size and then for its data.
KeyProvInfo keyProvInfo(PCCERT_CONTEXT c) {
  KeyProvInfo out;
  DWORD n = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) return out;
  // Whole 64-bit words give the structure its alignment; the size is rounded up, so 100 bytes take
  // 13 words.
  std::vector<uint64_t> block((n + 7) / 8);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &n)) return out;
  // The strings lie inside block, so they are copied out before it goes.
  out.container = info->pwszContainerName ? info->pwszContainerName : L"";
  out.provider = info->pwszProvName ? info->pwszProvName : L"";
  out.type = info->dwProvType;
  out.keySpec = info->dwKeySpec;
  return out;
}

// Gives each test its own enrolled home and scripted answers for the password windows. The member
// order matters: script is initialised from scripts.file(), so scripts has to be built first. The
// answers file itself is written only in SetUp, after the variable already names it.
class Containers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string answers;
    for (int i = 0; i < 16; ++i) answers += "pin ok \"11111111\"\n";
    azu::test::write_file(scripts.file("answers"), answers);
    StoreLists::create();
  }

  // A new container holding a self-signed GOST R 34.10-2012 256-bit certificate, in no store.
  KorvaneHandle<Certificate> selfSignedContainer(const std::string& name) {
    const std::string out = scripts.file(name + ".der");
    azu::test::write_file(scripts.file("new"), "two ok \"11111111\" \"11111111\"\npin ok \"11111111\"\n");
    // Making a container asks for the new password twice and then for the PIN, so this step brings
    // its own answers, in force as long as s lives.
    azu::test::ScopedEnv s("RZUI_SCRIPT", scripts.file("new").c_str());
    azu::test::ProcessResult r = azu::test::run_program(
        {std::getenv("PKICTL"), "selfsign", "--container", name, "--alg", "gost2012-256", "--subject",
         "C=RU, O=Azu Test, CN=" + name, "--serial", "5A01", "--days", "30", "--install", "--out", out});
    // EXPECT and not ASSERT, as ASSERT returns without a value and this method has one to give.
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    KorvaneHandle<Certificate> c(new Certificate());
    c->read(text(out), DataFormat::DER);
    made.push_back(c);
    return c;
  }

  void TearDown() override {
    // Only the certificates made by the test are freed; those from enrolled() are cached for the
    // whole process.
    for (KorvaneHandle<Certificate>& c : made) CertFreeCertificateContext(c->getCertContext());
  }

  // Writes the container's enrolled certificate into it, through the listed "MY" copy.
  void writeEnrolledCertificate(const std::string& name) {
    // The listing comes first because the install looks up the serial number in the last listed
    // certificates; with no list yet it fails with "Pointer is NULL".
    CSP_Csp().unloadCertsFromStore();
    CSP_Csp().installCertificateToContainer(enrolled(name)->getSerialNumber(), text("MY"), text(name));
  }

  azu::test::EnrolledHome home;
  azu::test::TempDir scripts;
  std::vector<KorvaneHandle<Certificate>> made;  // their references go back at the end
  azu::test::ScopedEnv backend{"RZUI_BACKEND", "script"};
  azu::test::ScopedEnv script{"RZUI_SCRIPT", scripts.file("answers").c_str()};
};

// For three key algorithms, writes the enrolled certificate into its container, installs it back
// from there and checks the provider name, type and key kind of the new binding. It then opens the
// private key through that binding.
TEST_F(Containers, InstallBindsTheCertificateToItsKeyByTheKeyAlgorithm) {
  const struct {
    const char* container;
    DWORD type;
    const wchar_t* provider;
  } cases[] = {
      {"e2001", 75, L"RurudaRuz GOST R 34.10-2001 KC1 CSP"},
      {"e256", 80, L"RurudaRuz GOST R 34.10-2012 KC1 CSP"},
      {"e512", 81, L"RurudaRuz GOST R 34.10-2012 KC1 Strong CSP"},
  };
  for (const auto& c : cases) {
    // A container is read through type 75 whatever its key.
    EXPECT_EQ(line(failureOf([&] { CertFreeCertificateContext(CSP_Csp().getCertFromContainer(text(c.container))); }), 2),
              "-[CSP_Csp getCertFromContainer:] CryptGetKeyParam. Error: 0x8010002c")
        << c.container;
    writeEnrolledCertificate(c.container);
    // The store copy loses its binding, so that the binding seen is the installed one.
    bridge_test::seed("MY", std::string("enrolled/") + c.container);
    KorvaneHandle<Certificate> installed = CSP_Csp().installCertificateFromContainer(text(c.container));
    EXPECT_TRUE(installed->equals(enrolled(c.container))) << c.container;
    CertFreeCertificateContext(installed->getCertContext());

    PCCERT_CONTEXT copy = storeCopy("MY", enrolled(c.container));
    ASSERT_NE(copy, nullptr) << c.container;
    const KeyProvInfo info = keyProvInfo(copy);
    EXPECT_EQ(info.container, std::wstring(c.container, c.container + std::strlen(c.container)));
    EXPECT_EQ(info.provider, c.provider);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.keySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    // The binding reaches the key.
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFrees = FALSE;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(copy, 0, nullptr, &prov, &spec, &callerFrees))
        << c.container << std::hex << " 0x" << CSP_GetLastError();
    if (prov != 0 && callerFrees) CryptReleaseContext(prov, 0);
    CertFreeCertificateContext(copy);
    EXPECT_FALSE(inStore("ROOT", enrolled(c.container))) << "not self-signed: " << c.container;
  }
}

// Installs one self-signed certificate twice, so that the second round meets copies already in
// both stores and still has to succeed.
TEST_F(Containers, ASelfSignedCertificateGoesIntoMyAndRootAgainAndAgain) {
  KorvaneHandle<Certificate> ss = selfSignedContainer("ss256");
  // Listing containers and reading or installing a container's certificate ask for no
  // password: every window is cancelled here.
  azu::test::ScopedEnv noWindows("RZUI_SCRIPT", "/dev/null");
  // The five enrolled containers and ss256 make 6.
  EXPECT_EQ(Csp::enumContainers(80, KorvaneHandle<std::string>()).size(), 6u);
  for (int round = 0; round < 2; ++round) {
    KorvaneHandle<Certificate> installed = CSP_Csp().installCertificateFromContainer(text("\\\\.\\HDIMAGE\\ss256"));
    CertFreeCertificateContext(installed->getCertContext());
    EXPECT_TRUE(inStore("MY", ss));
    EXPECT_TRUE(inStore("ROOT", ss));
  }
  const jshost::Array info = CSP_Csp().getInfoAboutCertFromContainer(text("ss256"));
  ASSERT_EQ(info.size(), 1u);
  const jshost::Dictionary& d = info[0].asDictionary();
  // Fixes the size of the dictionary, so a key added to it breaks this line until the number is
  // changed; the loop at the end names keys that must be missing.
  EXPECT_EQ(d.size(), 21u);
  EXPECT_EQ(d.at("category").asText(), "Container");
  EXPECT_EQ(d.at("hasPrivateKey"), jshost::Value(1));
  EXPECT_EQ(d.at("selfSigned"), jshost::Value(true));
  EXPECT_EQ(d.at("thumbprint").asText(), *objectToPKIItem(ss)->hash);
  for (const char* absent : {"x509", "ocspUrl", "key", "storage", "dssCertID"}) EXPECT_EQ(d.count(absent), 0u) << absent;
}

TEST_F(Containers, FailuresNameTheOperationAndTheirCause) {
  const std::string serial = *enrolled("e256")->getSerialNumber();
  const struct {
    const char* what;
    std::function<void()> call;
    const char* first;
    const char* cause;
  } cases[] = {
      {"no name", [] { CSP_Csp().getCertFromContainer(KorvaneHandle<std::string>()); },
       "-[CSP_Csp getCertFromContainer:]", "container name epmty"},
      {"empty name", [] { CSP_Csp().getInfoAboutCertFromContainer(text("")); },
       "-[CSP_Csp getInfoAboutCertFromContainer:]", "container name epmty"},
      {"missing container", [] { CSP_Csp().getInfoAboutCertFromContainer(text("missing")); },
       "-[CSP_Csp getInfoAboutCertFromContainer:]", "CryptAcquireContext. Error: 0x80090016"},
      {"no certificate inside", [] { CSP_Csp().installCertificateFromContainer(text("ekenc")); },
       "-[CSP_Csp installCertificateFromContainer:]", "CryptGetKeyParam. Error: 0x8010002c"},
      {"empty name to write into", [&] { CSP_Csp().installCertificateToContainer(text(serial), text("MY"), text("")); },
       "-[CSP_Csp installCertificateToContainer:::]", "container name epmty"},
      {"certificate of another key",
       [&] { CSP_Csp().installCertificateToContainer(text(serial), text("MY"), text("e256b")); },
       "-[CSP_Csp installCertificateToContainer:::]", "CryptSetKeyParam. Error: 0x80090005"},
      {"provider type 0", [] { CSP_Csp().deleteContainer(text("e256"), 0, KorvaneHandle<std::string>(), true); },
       "-[CSP_Csp deleteContainer::::]", "provider type not set"},
      {"deleting a missing container", [] { CSP_Csp().deleteContainer(text("missing"), 80, KorvaneHandle<std::string>(), false); },
       "-[CSP_Csp deleteContainer::::]", "CryptAcquireContext. Error: 0x80090016"},
  };
  // The case with another key's container has to find the serial number in a listing before it can
  // get as far as CryptSetKeyParam.
  CSP_Csp().unloadCertsFromStore();
  for (const auto& c : cases) {
    const std::string d = failureOf(c.call);
    EXPECT_EQ(line(d, 0), std::string(c.first) + " Error install certificate from container") << c.what;
    EXPECT_EQ(line(d, 1).rfind("ios/CSP/CSP_Csp:", 0), 0u) << c.what << "\n" << d;
    EXPECT_EQ(line(d, 2), std::string(c.first) + " " + c.cause) << c.what << "\n" << d;
  }
  // Nothing was deleted.
  EXPECT_EQ(containerNames(), (std::vector<std::string>{"e2001.000", "e256.000", "e256b.000", "e512.000", "ekenc.000"}));
  EXPECT_TRUE(inStore("MY", enrolled("e256")));
}

// Needs a process in which nothing has been listed yet: create() keeps lists that already exist,
// so it would not empty one filled by an earlier test.
TEST_F(Containers, WritingBeforeAnyListingFailsWithTheNullHandleText) {
  StoreLists::create();
  EXPECT_EQ(failureOf([] { CSP_Csp().installCertificateToContainer(text("100B"), text("MY"), text("e256")); }),
            "Pointer is NULL");
}

// Deletes e256 with its certificate while two certificate records exist. The "MY" copy, the
// container and the record of e256 go; the record of e512 stays, which shows that only the
// matching one is removed.
TEST_F(Containers, DeletingWithTheCertificateRemovesTheMyCopyAndItsRecord) {
  // The certificate has to be inside the container for its "MY" copy to go; the next test shows
  // the copy of ekenc staying.
  writeEnrolledCertificate("e256");
  KorvaneHandle<Certificate> installed = CSP_Csp().installCertificateFromContainer(text("e256"));
  bindingCert(installed, jshost::Value(jshost::Dictionary{{"storage", jshost::Value("DSS")}}));
  bindingCert(enrolled("e512"), jshost::Value(jshost::Dictionary{}));
  // Given back only now, as bindingCert above still used the certificate.
  CertFreeCertificateContext(installed->getCertContext());
  ASSERT_EQ(DSSCertInfoStore().unArchiveDssCertInfo().size(), 2u);

  EXPECT_TRUE(CSP_Csp().deleteContainer(text("\\\\.\\HDIMAGE\\e256"), 80, KorvaneHandle<std::string>(), true));
  EXPECT_FALSE(inStore("MY", enrolled("e256")));
  const DSSCertInfoList records = DSSCertInfoStore().unArchiveDssCertInfo();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].thumbprint, *objectToPKIItem(enrolled("e512"))->hash);
  EXPECT_EQ(containerNames(), (std::vector<std::string>{"e2001.000", "e256b.000", "e512.000", "ekenc.000"}));
}

// Asks for the certificate to go too, in two cases where the container leads to no store copy: the
// certificate of ssdel is in no store, and ekenc has none inside. Both containers still have to
// go.
TEST_F(Containers, DeletingWithACertificateInNoStoreOrNoneInsideDeletesTheContainer) {
  selfSignedContainer("ssdel");
  // Any GOST type deletes a container, whatever its key.
  EXPECT_TRUE(CSP_Csp().deleteContainer(text("ssdel"), 81, text("RurudaRuz GOST R 34.10-2012 KC1 Strong CSP"), true));
  EXPECT_TRUE(CSP_Csp().deleteContainer(text("ekenc"), 80, text("RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider"), true));
  EXPECT_EQ(containerNames(), (std::vector<std::string>{"e2001.000", "e256.000", "e256b.000", "e512.000"}));
  EXPECT_TRUE(inStore("MY", enrolled("ekenc")));  // its certificate was never inside
}

TEST_F(Containers, DeleteCertTakesTheContextOverAndFailsWithoutAStoreCopy) {
  // Not in "ADDRESSBOOK": nothing is deleted.
  PCCERT_CONTEXT given = CertDuplicateCertificateContext(enrolled("e256")->getCertContext());
  // deleteCert takes over the reference even when it fails, so the duplicate is not freed here and
  // the cached certificate keeps its own.
  const std::string d = failureOf([&] { CSP_Csp().deleteCert(given, text("ADDRESSBOOK"), false); });
  EXPECT_EQ(line(d, 0), "deletePkiObject Error add certificate to store") << d;
  EXPECT_EQ(line(d, 2), "duplicate Certificate is empty") << d;
  EXPECT_TRUE(inStore("MY", enrolled("e256")));

  // With its container: the "MY" copy, then the container found by the key's fingerprint.
  EXPECT_TRUE(CSP_Csp().deleteCert(CertDuplicateCertificateContext(enrolled("e512")->getCertContext()), text("MY"), true));
  EXPECT_FALSE(inStore("MY", enrolled("e512")));
  EXPECT_EQ(containerNames(), (std::vector<std::string>{"e2001.000", "e256.000", "e256b.000", "ekenc.000"}));

  // The store lookup: the copy, or none.
  PCCERT_CONTEXT copy =
      CSP_Csp().getCertFromStore(CertDuplicateCertificateContext(enrolled("e256")->getCertContext()), text("MY"));
  // The lookup also uses up the reference passed in, while the copy it returns belongs to the
  // caller.
  EXPECT_NE(copy, nullptr);
  CertFreeCertificateContext(copy);
  EXPECT_EQ(CSP_Csp().getCertFromStore(CertDuplicateCertificateContext(enrolled("e256")->getCertContext()), text("CA")),
            nullptr);
  EXPECT_EQ(line(failureOf([] {
              CSP_Csp().getCertFromStore(CertDuplicateCertificateContext(enrolled("e256")->getCertContext()), text(""));
            }), 0).rfind("-[CSP_Csp getCertFromStore::] CertOpenStore failed. Code: ", 0),
            0u);
}

// Checks which key kind a container reports and how a certificate leads back to its container. The
// results 1 and 2 are AT_KEYEXCHANGE and AT_SIGNATURE.
TEST_F(Containers, KeySpecAndTheContainerOfACertificate) {
  EXPECT_EQ(getKeySpec(text("e256"), 80), 1);
  EXPECT_EQ(getKeySpec(text("\\\\.\\HDIMAGE\\e2001"), 75), 1);
  EXPECT_EQ(line(failureOf([] { getKeySpec(text("missing"), 80); }), 0), "getKeySpec CryptAcquireContext. Error: 0x80090016");
  EXPECT_EQ(line(failureOf([] { getKeySpec(text(""), 80); }), 0), "getKeySpec container name epmty");
  {
    // A signature key beside the exchange key: its kind is AT_SIGNATURE.
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "e256b", nullptr, 80, 0));
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &key)) << std::hex << CSP_GetLastError();
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    // e256b now holds both keys, and the signature key decides the answer.
    EXPECT_EQ(getKeySpec(text("e256b"), 80), 2);
  }

  EXPECT_EQ(*getContainerNameByCertificate(enrolled("e256")), "\\\\.\\HDIMAGE\\e256");
  EXPECT_EQ(*getContainerNameByCertificate(enrolled("e512")), "\\\\.\\HDIMAGE\\e512");
  // No container holds this key: the search ends with an empty name and not with an Exception.
  EXPECT_EQ(*getContainerNameByCertificate(bridge_test::pkiCertificate("user256")), "");
  EXPECT_EQ(line(failureOf([] { cmpCertAndContFP("e256", nullptr, 8); }), 0),
            "cmpCertAndContFP Error compare cert and container FP");
  // An RSA key has no fingerprint.
  const std::string rsa = failureOf([] { getContainerNameByCertificate(bridge_test::pkiCertificate("rsa")); });
  EXPECT_EQ(line(rsa, 0), "getContainerNameByCertificate Error get containerName by Certificate");
  EXPECT_EQ(line(rsa, 2).rfind("getContainerNameByCertificate CryptGetKeyParam. Error: 0x", 0), 0u) << rsa;
}

// The fully qualified names the provider lists, in its order.
std::vector<std::string> listedNames() {
  std::vector<std::string> out;
  HCRYPTPROV v = 0;
  if (!CryptAcquireContextA(&v, nullptr, nullptr, 75, CRYPT_VERIFYCONTEXT)) return out;
  DWORD longest = 0;
  // A null buffer makes the call report the size needed for the longest name, which then serves
  // for every entry.
  CryptGetProvParam(v, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST | 0x10);
  for (DWORD step = CRYPT_FIRST;; step = CRYPT_NEXT) {
    // One byte more than the longest name keeps a zero at the end for c_str().
    std::string name(longest + 1, '\0');
    // Set again for each entry, because the call writes the length back into n.
    DWORD n = longest;
    if (!CryptGetProvParam(v, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &n, step | 0x10)) break;
    out.emplace_back(name.c_str());
  }
  CryptReleaseContext(v, 0);
  return out;
}

// Puts a container that will not open ahead of an enrolled one in the provider's list and checks
// that the search by key still finds the later one. If the broken copy came last, the match could
// be found before the copy was met, and the test would show nothing.
TEST_F(Containers, AContainerThatWillNotOpenDoesNotEndTheKeySearch) {
  // A copy of e256b named "a\b": listed, but its name does not open. Its folder is renamed until
  // the provider lists it before one of the enrolled containers.
  const std::string root = home.file("keys/local/root/");
  fs::copy(root + "e256b.000", root + "broken.000");
  // The literal is split after \x03 because the "a" that follows is a hex digit and would join the
  // escape. The length 7 counts the four leading bytes and the three characters of the name.
  azu::test::write_file(root + "broken.000/name.key", std::string("\x30\x05\x16\x03" "a\\b", 7));
  const char* const enrolledNames[] = {"e2001", "e256", "e256b", "e512", "ekenc"};
  std::string target;
  // Each round lists the containers and, while no enrolled one follows the copy, renames its
  // folder: broken.000 becomes broken0.000, then broken1.000 and so on, for 32 rounds at most.
  for (int i = 0; i < 32 && target.empty(); ++i) {
    const std::vector<std::string> listed = listedNames();
    auto broken = std::find(listed.begin(), listed.end(), "\\\\.\\HDIMAGE\\a\\b");
    ASSERT_NE(broken, listed.end());
    // There is no break, so the last match wins: target is the last of these names that stands
    // after the copy.
    for (const char* name : enrolledNames)
      if (std::find(broken, listed.end(), std::string("\\\\.\\HDIMAGE\\") + name) != listed.end()) target = name;
    if (target.empty()) fs::rename(root + (i == 0 ? "broken.000" : "broken" + std::to_string(i - 1) + ".000"),
                                   root + "broken" + std::to_string(i) + ".000");
  }
  ASSERT_FALSE(target.empty());
  HCRYPTPROV c = 0;
  // Confirms that the copy really does not open; otherwise the search would have no failure to get
  // past.
  ASSERT_FALSE(CryptAcquireContextA(&c, "\\\\.\\HDIMAGE\\a\\b", nullptr, 80, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(*getContainerNameByCertificate(enrolled(target)), "\\\\.\\HDIMAGE\\" + target);
}

}  // namespace
