// The store facade over the kit's own store provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/pkistore.h"
#include "store/provider_microsoft.h"
#include "store/provider_zudaveroz.h"
#include "store_test_util.h"

namespace {

using namespace store_test;
using azu::test::pki_file;
using azu::test::TempHome;
using wrapper_test::HeldCert;

const Text kNoContainer;

KorvaneHandle<PkiItem> itemOf(const std::string& provider, const std::string& hash, const std::string& type = "CERTIFICATE") {
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->provider = T(provider);
  item->hash = T(hash);
  item->type = T(type);
  return item;
}

KorvaneHandle<Filter> byHash(const std::string& hash) {
  KorvaneHandle<Filter> f(new Filter());
  f->setHash(T(hash));
  return f;
}

TEST(StoreFacade, WithoutProviders) {
  TempHome home;
  EXPECT_EQ(failure([] { PkiStore s{KorvaneHandle<std::string>()}; }),
            (std::vector<std::string>{"PkiStore Cannot be constructed PkiStore(KorvaneHandle<std::string> json)",
                                      "PkiStore json empty"}));
  PkiStore store(T("unused.json"));
  EXPECT_EQ(store.find(KorvaneHandle<Filter>(new Filter()))->length(), 0);
  EXPECT_EQ(*store.findKey(byHash("aa"))->type, "");
  EXPECT_EQ(failure([&] { store.getCerts(); }),
            (std::vector<std::string>{"getCerts Error get certs from store", "getCerts Collection providers empty"}));
  EXPECT_EQ(failure([&] { store.findKey(KorvaneHandle<Filter>(new Filter())); }),
            (std::vector<std::string>{"findKey Error search key", "findKey Need hash certificate\\request for search key"}));
  // Nothing listed: the CRL lookup gives an empty CRL, no error.
  KorvaneHandle<CRL> none = store.getItemCrl(itemOf("ZUDAVEROZ", "00"));
  EXPECT_EQ(none->getCrlContext(), nullptr);
  store.deletePkiObject(KorvaneHandle<Provider>(), T("CA"), KorvaneHandle<CRL>());
}

TEST(StoreFacade, ItemsCertificatesAndCrls) {
  TempHome home;
  HeldCert user(pki_file("user256.crt"), DataFormat::BASE64);
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  KorvaneHandle<CRL> crl = readCrl("ca.crl");
  ProviderZudaveroz::addPkiObject(user.c, T("MY"), kNoContainer, 0);
  ProviderZudaveroz::addPkiObject(ca.c, T("ROOT"), kNoContainer, 0);
  ProviderZudaveroz::addPkiObject(crl, T("CA"));
  const std::string userHash = opensslSha1("user256.crt"), crlHash = opensslSha1("ca.crl", true);

  PkiStore store(T("unused.json"));
  KorvaneHandle<Provider> z(new ProviderZudaveroz());
  store.addProvider(z);
  KorvaneHandle<Provider> m(new ProviderMicrosoft());
  store.addProvider(m);
  KorvaneHandle<PkiItemCollection> items = store.getItems();
  ASSERT_EQ(items->length(), 3);

  // The listed certificate object itself.
  KorvaneHandle<Certificate> got = store.getItemCert(itemOf("ZUDAVEROZ", userHash));
  EXPECT_EQ(got.get(), z->getProviderItemCollection()->items_[0].certificate.get());
  KorvaneHandle<CertificateCollection> certs = store.getCerts();
  ASSERT_EQ(certs->length(), 2);
  EXPECT_EQ(hex(*certs->items(1)->getThumbprint()), opensslSha1("ca.crt"));

  EXPECT_EQ(failure([&] { store.getItemCert(itemOf("MICROSOFT", userHash)); }),
            (std::vector<std::string>{"getItemCert Error get cert from store", "getItemCert Provider type unsoported"}));
  for (const char* provider : {"ZUDAVEROZ", "SYSTEM"})
    EXPECT_EQ(failure([&] { store.getItemCert(itemOf(provider, "0123")); }),
              (std::vector<std::string>{"getItemCert Error get cert from store", "getItemCert Error get certificate"}))
        << provider;
  // A CRL's item has no certificate, so its hash gives none.
  EXPECT_EQ(failure([&] { store.getItemCert(itemOf("ZUDAVEROZ", crlHash)); }).back(), "getItemCert Error get certificate");

  EXPECT_TRUE(store.getItemCrl(itemOf("ZUDAVEROZ", crlHash))->equals(crl));
  EXPECT_EQ(failure([&] { store.getItemCrl(itemOf("MICROSOFT", crlHash)); }),
            (std::vector<std::string>{"getItemCrl Error get crl from store", "getItemCrl Provider type unsoported"}));

  // The facade's list is copies of the providers' items: a later item without a CRL object makes
  // the lookup go to the item's store.
  PkiItem extra;
  extra.provider = T("ZUDAVEROZ");
  extra.hash = T(crlHash);
  extra.category = T("CA");
  KorvaneHandle<PkiStore> second(new PkiStore(T("x")));
  KorvaneHandle<Provider> bare(new Provider());
  bare->type = T("ZUDAVEROZ");
  bare->providerItemCollection = KorvaneHandle<PkiItemCollection>(new PkiItemCollection());
  bare->providerItemCollection->push(extra);
  second->addProvider(bare);
  // The store is the one the given item names.
  KorvaneHandle<PkiItem> asked = itemOf("ZUDAVEROZ", crlHash);
  asked->category = T("CA");
  EXPECT_TRUE(second->getItemCrl(asked)->equals(crl));
  asked->category = T("MY");
  EXPECT_EQ(failure([&] { second->getItemCrl(asked); }),
            (std::vector<std::string>{"getItemCrl Error get crl from store", "getCRL Error get CRL",
                                      "getCRL Cannot find CRL in store"}));
}

TEST(StoreFacade, FindKeyTable) {
  PkiStore store(T("unused.json"));
  KorvaneHandle<Provider> p(new Provider());
  p->type = T("SYSTEM");
  p->providerItemCollection = KorvaneHandle<PkiItemCollection>(new PkiItemCollection());
  auto add = [&](const char* type, const char* hash, const char* certKey, const char* reqKey, const char* uri) {
    PkiItem i;
    i.type = T(type);
    i.hash = T(hash);
    i.uri = T(uri);
    if (certKey) i.IPkiCertificate::key = T(certKey); else i.IPkiCertificate::key = Text();
    if (reqKey) i.IPkiRequest::key = T(reqKey); else i.IPkiRequest::key = Text();
    p->providerItemCollection->push(i);
  };
  add("CERTIFICATE", "c1", "1", "", "cert");
  add("REQUEST", "r1", nullptr, "k2", "req");
  add("CERTIFICATE", "c3", nullptr, nullptr, "nokey");
  add("CERTIFICATE", "c4", "9", "", "dangling");
  add("KEY", "1", "", "", "key1");
  add("KEY", "k2", "", "", "key2");
  add("CERTIFICATE", "c1", "k2", "", "later twin");
  store.addProvider(p);
  struct Case {
    const char* hash;
    const char* uri;
  };
  for (const Case& c : std::vector<Case>{{"c1", "key1"}, {"r1", "key2"}, {"c4", ""}, {"zz", ""}}) {
    EXPECT_EQ(*store.findKey(byHash(c.hash))->uri, c.uri) << c.hash;
  }
  EXPECT_EQ(failure([&] { store.findKey(byHash("c3")); }),
            (std::vector<std::string>{"findKey Error search key", "findKey Object no have key"}));
}

// Adds and deletes go to the provider type that serves them and leave the lists alone.
TEST(StoreFacade, AddAndDeleteThroughProviders) {
  TempHome home;
  HeldCert ca(pki_file("ca.crt"), DataFormat::BASE64);
  KorvaneHandle<CRL> crl = readCrl("ca.crl");
  PkiStore store(T("unused.json"));
  KorvaneHandle<Provider> z(new ProviderZudaveroz());
  KorvaneHandle<Provider> m(new ProviderMicrosoft());
  store.addProvider(z);
  EXPECT_EQ(*store.addPkiObject(z, T("CA"), ca.c, kNoContainer, 0), "");
  EXPECT_EQ(*store.addPkiObject(z, T("CA"), crl), "");
  EXPECT_EQ(countIn("CA"), 2);
  EXPECT_EQ(store.getItems()->length(), 0);
  EXPECT_EQ(failure([&] { store.addPkiObject(m, T("CA"), ca.c, kNoContainer, 0); }),
            (std::vector<std::string>{"addPkiObject Error add certificate to store", "addPkiObject Provider type unsoported"}));
  EXPECT_EQ(failure([&] { store.addPkiObject(m, T("CA"), crl); }),
            (std::vector<std::string>{"addPkiObject Error add crl to store", "addPkiObject Provider type unsoported"}));
  EXPECT_EQ(failure([&] { store.deletePkiObject(m, T("CA"), ca.c); }),
            (std::vector<std::string>{"deletePkiObject Error delete certificate from store",
                                      "deletePkiObject Provider type unsoported"}));
  store.deletePkiObject(z, T("CA"), ca.c);
  store.deletePkiObject(z, T("CA"), crl);
  store.deletePkiObject(z, T("CA"), KorvaneHandle<CRL>());
  EXPECT_EQ(countIn("CA"), 0);
  EXPECT_EQ(failure([&] { store.deletePkiObject(z, T("CA"), ca.c); }),
            (std::vector<std::string>{"deletePkiObject Error delete certificate from store",
                                      "deletePkiObject Error add certificate to store",
                                      "deletePkiObject Cannot find existing certificate"}));
}

}  // namespace
