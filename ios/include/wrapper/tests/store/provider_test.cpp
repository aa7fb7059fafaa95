// The kit's own store provider over real persistent stores of a temporary app home.
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "store/provider_microsoft.h"
#include "store/provider_zudaveroz.h"
#include "store_test_util.h"

namespace {

using namespace store_test;
using azu::test::pki_file;
using azu::test::TempHome;
using wrapper_test::HeldCert;

const Text kNoContainer;

struct Listed {
  std::string category, type, hash, key, name;
  bool operator==(const Listed& o) const {
    return category == o.category && type == o.type && hash == o.hash && key == o.key && name == o.name;
  }
};
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.category << "|" << l.type << "|" << l.hash << "|" << l.key << "|" << l.name;
}

std::vector<Listed> listing(Provider& p) {
  std::vector<Listed> out;
  for (const PkiItem& i : p.getProviderItemCollection()->items_) {
    const bool crl = *i.type == "CRL";
    out.push_back({*i.category, *i.type, *i.hash, *i.IPkiCertificate::key,
                   crl ? *i.IPkiCrl::issuerFriendlyName : *i.IPkiCertificate::subjectFriendlyName});
  }
  return out;
}

TEST(StoreProvider, EmptyHomeGivesAnEmptyList) {
  TempHome home;
  ProviderZudaveroz provider;
  EXPECT_EQ(*provider.type, "ZUDAVEROZ");
  EXPECT_EQ(provider.getProviderItemCollection()->length(), 0);
}

// Store order, certificates before CRLs, one item per store an object is in, the key mark, the
// item fields against openssl, and a CRL whose number does not fit 32 bits.
TEST(StoreProvider, ListsSixStoresInOrder) {
  TempHome home;
  HeldCert user(pki_file("user256.crt"), DataFormat::BASE64);
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  KorvaneHandle<CRL> crl = readCrl("ca.crl");
  KorvaneHandle<CRL> big = readCrl("bignum.crl");
  ProviderZudaveroz::addPkiObject(big, T("CA"));
  ProviderZudaveroz::addPkiObject(user.c, T("CA"), kNoContainer, 0);
  ProviderZudaveroz::addPkiObject(crl, T("CA"));
  ProviderZudaveroz::addPkiObject(ca.c, T("root"), kNoContainer, 0);
  ProviderZudaveroz::addPkiObject(user.c, T("my"), kNoContainer, 0);
  ProviderZudaveroz::addPkiObject(ca.c, T("AddressBook"), kNoContainer, 0);
  ASSERT_TRUE(bindInStore("MY", user->getCertContext(), L"\\\\.\\HDIMAGE\\user"));

  const std::string userHash = opensslSha1("user256.crt"), caHash = opensslSha1("ca.crt");
  const std::string crlHash = opensslSha1("ca.crl", true), bigHash = opensslSha1("bignum.crl", true);
  {
    ProviderZudaveroz provider;
    const std::vector<Listed> expected = {
        {"MY", "CERTIFICATE", userHash, "1", "user256"},
        {"AddressBook", "CERTIFICATE", caHash, "", "Azu Test CA"},
        {"ROOT", "CERTIFICATE", caHash, "", "Azu Test CA"},
        {"CA", "CERTIFICATE", userHash, "", "user256"},
        {"CA", "CRL", bigHash, "", "Azu Test CA"},
        {"CA", "CRL", crlHash, "", "Azu Test CA"},
    };
    EXPECT_EQ(listing(provider), expected);

    KorvaneHandle<PkiItemCollection> items = provider.getProviderItemCollection();
    const PkiItem& cert = items->items_[0];
    EXPECT_EQ(*cert.format, "DER");
    EXPECT_EQ(*cert.provider, "ZUDAVEROZ");
    EXPECT_EQ(*cert.serial, *user->getSerialNumber());
    EXPECT_EQ(*cert.IPkiCertificate::subjectName, *user->getSubjectName());
    EXPECT_EQ(*cert.IPkiCertificate::issuerName, *user->getIssuerName());
    EXPECT_EQ(*cert.notAfter, *user->getNotAfter());
    EXPECT_EQ(*cert.publicKeyAlgorithm, *user->getPublicKeyAlgorithm());
    EXPECT_EQ(*cert.IPkiCertificate::signatureDigestAlgorithm, *user->getSignatureDigestAlgorithm());
    ASSERT_FALSE(cert.certificate.isEmpty());
    EXPECT_EQ(hex(*cert.certificate->getThumbprint()), userHash);
    EXPECT_TRUE(cert.crl.isEmpty());
    // Certificate items leave the request and CRL twins alone.
    EXPECT_EQ(*cert.IPkiRequest::subjectName, "");
    EXPECT_EQ(*cert.IPkiCrl::issuerName, "");

    const PkiItem& bigItem = items->items_[4];
    EXPECT_EQ(*bigItem.crlNumber, "730368726734123118469632302676385618847016607180");
    EXPECT_EQ(*items->items_[5].crlNumber, "4096");
    EXPECT_EQ(*bigItem.lastUpdate, *big->getThisUpdate());
    EXPECT_EQ(*bigItem.authorityKeyid, hex(*big->getAuthorityKeyid()));
    EXPECT_EQ(*bigItem.IPkiCrl::signatureAlgorithm, *big->getSignatureAlgorithm());
    EXPECT_EQ(*bigItem.serial, "");
    EXPECT_TRUE(bigItem.certificate.isEmpty());
    ASSERT_FALSE(bigItem.crl.isEmpty());
    EXPECT_TRUE(bigItem.crl->equals(big));
  }
}

TEST(StoreProvider, DeleteByCategory) {
  TempHome home;
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  const std::vector<std::string> notFound = {"deletePkiObject Error add certificate to store",
                                             "deletePkiObject Cannot find existing certificate"};
  // One store set serves both locations: a user-added root goes with a "ROOT" delete (which
  // names the machine location), and names fold case.
  struct Case {
    const char* add;
    const char* del;
  };
  for (const Case& c : std::vector<Case>{{"root", "ROOT"}, {"ROOT", "root"}, {"xROOTx", "XrootX"}, {"MY", "my"}}) {
    ProviderZudaveroz::addPkiObject(ca.c, T(c.add), kNoContainer, 0);
    EXPECT_EQ(countIn(c.add), 1) << c.add;
    EXPECT_NO_THROW(ProviderZudaveroz::deletePkiObject(ca.c, T(c.del))) << c.del;
    EXPECT_EQ(countIn(c.add), 0) << c.add;
    EXPECT_EQ(failure([&] { ProviderZudaveroz::deletePkiObject(ca.c, T(c.del)); }), notFound) << c.del;
  }
  // A delete that finds nothing changes nothing.
  HeldCert user(pki_file("user256.crt"), DataFormat::BASE64);
  ProviderZudaveroz::addPkiObject(user.c, T("CA"), kNoContainer, 0);
  EXPECT_EQ(failure([&] { ProviderZudaveroz::deletePkiObject(ca.c, T("CA")); }), notFound);
  EXPECT_EQ(countIn("CA"), 1);
  // The caller's certificate keeps its own reference through add and delete.
  EXPECT_NO_THROW(ProviderZudaveroz::deletePkiObject(user.c, T("CA")));
  EXPECT_FALSE(user->getThumbprint()->empty());

  KorvaneHandle<CRL> crl = readCrl("ca.crl");
  ProviderZudaveroz::addPkiObject(crl, T("ROOT"));
  EXPECT_NO_THROW(ProviderZudaveroz::deletePkiObject(crl, T("ROOT")));
  EXPECT_EQ(failure([&] { ProviderZudaveroz::deletePkiObject(crl, T("ROOT")); }),
            (std::vector<std::string>{"deletePkiObject Error delete CRL", "deletePkiObject Cannot find existing certificate"}));
}

// Script texts name stores; they never shape a path outside the store folder.
TEST(StoreProvider, CategoryTextsStayInsideTheStoreFolder) {
  TempHome home;
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  for (const char* name : {"../x", "a/b", "..", "/etc/passwd", "%2E%2E"}) {
    ProviderZudaveroz::addPkiObject(ca.c, T(name), kNoContainer, 0);
    EXPECT_EQ(countIn(name), 1) << name;
  }
  std::set<std::string> top, stores;
  for (auto* set : {&top, &stores}) {
    DIR* d = opendir((set == &top ? home.path() : home.file("stores")).c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n.find(".lock") == std::string::npos) set->insert(n);
    }
    closedir(d);
  }
  EXPECT_EQ(top, std::set<std::string>{"stores"});
  EXPECT_EQ(stores.size(), 5u);
  for (const std::string& n : stores) EXPECT_EQ(n.find('/'), std::string::npos) << n;
  EXPECT_EQ(countIn("x"), 0);
  EXPECT_EQ(countIn("b"), 0);
}

TEST(StoreProvider, GetCertAndCrlByThumbprint) {
  TempHome home;
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  KorvaneHandle<CRL> crl = readCrl("ca.crl");
  ProviderZudaveroz::addPkiObject(ca.c, T("CA"), kNoContainer, 0);
  ProviderZudaveroz::addPkiObject(crl, T("CA"));
  const std::string h = opensslSha1("ca.crt");
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {h, upper, h + "ffff"}) {
    HeldCert found(ProviderZudaveroz::getCert(T(text), T("ca")));
    EXPECT_EQ(hex(*found->getThumbprint()), h) << text;
  }
  const std::vector<std::string> missing = {"getCert Error get certificate", "getCert Cannot find certificate in store"};
  // A short text leaves the missing digits zero: cut it where that cannot rebuild the thumbprint
  // (a thumbprint ending in 00 is still found by its first 38 or 39 digits).
  std::size_t cut = 39;
  while (h.find_first_not_of('0', cut - cut % 2) == std::string::npos) --cut;
  EXPECT_EQ(failure([&] { ProviderZudaveroz::getCert(T(h.substr(0, cut)), T("CA")); }), missing) << cut;
  EXPECT_EQ(failure([&] { ProviderZudaveroz::getCert(T(h), T("MY")); }), missing);
  EXPECT_EQ(failure([&] { ProviderZudaveroz::getCert(T("g" + h.substr(1)), T("CA")); }),
            (std::vector<std::string>{"getCert Error get certificate", "char2int Error char to int",
                                      "char2int Invalid input string"}));

  const std::string ch = opensslSha1("ca.crl", true);
  EXPECT_TRUE(ProviderZudaveroz::getCRL(T(ch), T("CA"))->equals(crl));
  std::string chUpper = ch;
  for (char& c : chUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure([&] { ProviderZudaveroz::getCRL(T(chUpper), T("CA")); }),
            (std::vector<std::string>{"getCRL Error get CRL", "getCRL Cannot find CRL in store"}));
}

TEST(StoreProvider, Hex2bin) {
  unsigned char out[4] = {0, 0, 0, 0};
  ProviderZudaveroz::hex2bin("0A1b", out);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  unsigned char odd[2] = {0, 0};
  ProviderZudaveroz::hex2bin("abc", odd);
  EXPECT_EQ(odd[0], 0xAB);
  EXPECT_EQ(odd[1], 0x00);
}

// Adds replace what the store holds, properties included; without a provider type or a container
// nothing is acquired, so nothing is released and the add succeeds; a binding that cannot be made
// leaves the store as it was.
TEST(StoreProvider, AddReplacesAndBindsOnlyWithAContainer) {
  TempHome home;
  HeldCert user(pki_file("user256.crt"), DataFormat::BASE64);
  ProviderZudaveroz::addPkiObject(user.c, T("MY"), kNoContainer, 0);
  ASSERT_TRUE(bindInStore("MY", user->getCertContext(), L"c1"));
  EXPECT_TRUE(ProviderZudaveroz::hasPrivateKey(user.c));
  ProviderZudaveroz::addPkiObject(user.c, T("MY"), T("\\\\.\\HDIMAGE\\c1"), 0);
  EXPECT_EQ(countIn("MY"), 1);
  EXPECT_FALSE(ProviderZudaveroz::hasPrivateKey(user.c)) << "the replacing context has no binding";
  ProviderZudaveroz::addPkiObject(user.c, T("MY"), kNoContainer, 80);
  EXPECT_EQ(countIn("MY"), 1);

  HeldCert other(pki_file("user512.crt"), DataFormat::BASE64);
  const std::vector<std::string> messages =
      failure([&] { ProviderZudaveroz::addPkiObject(other.c, T("MY"), T("\\\\.\\HDIMAGE\\no such container"), 80); });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "addPkiObject Error add certificate to store");
  EXPECT_EQ(messages[1].rfind("addPkiObject CryptAcquireContext. Error: 0x", 0), 0u) << messages[1];
  EXPECT_EQ(countIn("MY"), 1);
  EXPECT_FALSE(ProviderZudaveroz::hasPrivateKey(other.c));
}

TEST(StoreProvider, HasPrivateKeyLooksAtTheMyCopy) {
  TempHome home;
  HeldCert user(pki_file("user256.crt"), DataFormat::BASE64);
  EXPECT_FALSE(ProviderZudaveroz::hasPrivateKey(user.c));
  ProviderZudaveroz::addPkiObject(user.c, T("CA"), kNoContainer, 0);
  ASSERT_TRUE(bindInStore("CA", user->getCertContext(), L"c"));
  EXPECT_FALSE(ProviderZudaveroz::hasPrivateKey(user.c)) << "only the MY copy counts";
  EXPECT_FALSE(ProviderZudaveroz::hasPrivateKey(user->getCertContext())) << "the caller's context has no binding";
  ProviderZudaveroz::addPkiObject(user.c, T("MY"), kNoContainer, 0);
  EXPECT_FALSE(ProviderZudaveroz::hasPrivateKey(user.c));
  ASSERT_TRUE(bindInStore("MY", user->getCertContext(), L"c"));
  EXPECT_TRUE(ProviderZudaveroz::hasPrivateKey(user.c));
}

TEST(StoreProvider, ObjectToItemRefusesEmptyHandles) {
  TempHome home;
  ProviderZudaveroz provider;
  EXPECT_EQ(failure([&] { provider.objectToPKIItem(KorvaneHandle<Certificate>()); }),
            (std::vector<std::string>{"objectToPKIItem Error create PkiItem from certificate",
                                      "objectToPKIItem Certificate empty"}));
  EXPECT_EQ(failure([&] { provider.objectToPKIItem(KorvaneHandle<CRL>()); }),
            (std::vector<std::string>{"objectToPKIItem Error create PkiItem from crl", "objectToPKIItem CRL empty"}));
  // A certificate object without a context fails in its first getter, under the layer.
  const std::vector<std::string> m = failure([&] { provider.objectToPKIItem(KorvaneHandle<Certificate>(new Certificate())); });
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "objectToPKIItem Error create PkiItem from certificate");
  EXPECT_EQ(failure([&] { provider.enumCertificates(nullptr, nullptr); }),
            (std::vector<std::string>{"enumCertificates Error enum certificates in store",
                                      "enumCertificates Certificate store not opened"}));
  EXPECT_EQ(failure([&] { provider.enumCrls(nullptr, nullptr); }),
            (std::vector<std::string>{"enumCrls Error enum CRLs in store", "enumCrls Certificate store not opened"}));
}

TEST(StoreProviderMicrosoft, FourFieldsAndNullRequests) {
  TempHome home;
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  ProviderZudaveroz::addPkiObject(ca.c, T("CA"), kNoContainer, 0);
  ProviderMicrosoft provider;
  EXPECT_EQ(*provider.type, "MICROSOFT");
  EXPECT_EQ(provider.getProviderItemCollection()->length(), 0) << "its walk records nothing";
  KorvaneHandle<PkiItem> item = provider.objectToPKIItem(ca.c);
  EXPECT_EQ(*item->format, "DER");
  EXPECT_EQ(*item->type, "CERTIFICATE");
  EXPECT_EQ(*item->provider, "MICROSOFT");
  EXPECT_EQ(*item->hash, opensslSha1("ca.crt"));
  EXPECT_EQ(*item->IPkiCertificate::subjectName, "");
  EXPECT_EQ(*item->serial, "");
  EXPECT_EQ(*item->notBefore, "");

  HeldCert found(ProviderMicrosoft::getCert(T(opensslSha1("ca.crt")), T("CA")));
  EXPECT_TRUE(found->equals(ca.c));
  const auto add = failure([&] { ProviderMicrosoft::addPkiObject(ca.c, T("CA"), kNoContainer, 0); });
  ASSERT_EQ(add.size(), 2u);
  EXPECT_EQ(add[0], "addPkiObject Error add certificate to store");
  EXPECT_EQ(add[1].rfind("addPkiObject CertAddCertificateContextToStore failed. Code: ", 0), 0u) << add[1];
  const auto del = failure([&] { ProviderMicrosoft::deletePkiObject(ca.c, T("CA")); });
  ASSERT_EQ(del.size(), 2u);
  EXPECT_EQ(del[0], "deletePkiObject Error add certificate to store");
  EXPECT_EQ(del[1].rfind("deletePkiObject CertDeleteCertificateFromStore failed: Code: ", 0), 0u) << del[1];
  EXPECT_EQ(countIn("CA"), 1);
  ProviderZudaveroz::addPkiObject(ca.c, T("MY"), kNoContainer, 0);
  ASSERT_TRUE(bindInStore("MY", ca->getCertContext(), L"c"));
  EXPECT_FALSE(ProviderMicrosoft::hasPrivateKey(ca.c));

  // The name text as the kit writes it (the kit answers at least an empty text, never size 0).
  const PCCERT_CONTEXT ctx = ca->getCertContext();
  EXPECT_EQ(*ProviderMicrosoft::nameToStr(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, CERT_X500_NAME_STR),
            "C=RU, O=Azu Test, CN=Azu Test CA");
}

}  // namespace
