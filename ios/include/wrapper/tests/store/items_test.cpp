// Store items, the item list and its filter, the provider list.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store/storehelper.h"

namespace {

using Text = KorvaneHandle<std::string>;
Text T(const std::string& s) { return Text(new std::string(s)); }

// The item fields a row of the tables below sets; anything else keeps its empty text.
struct ItemRow {
  const char* name;  // for messages only, kept in uri
  const char* type;
  const char* provider;
  const char* category;
  const char* hash;
  const char* certSubject;
  const char* requestSubject;
  const char* certIssuer;
  const char* crlIssuer;
  const char* serial;
};

PkiItem make(const ItemRow& s) {
  PkiItem item;
  item.uri = T(s.name);
  item.type = T(s.type);
  item.provider = T(s.provider);
  item.category = T(s.category);
  item.hash = T(s.hash);
  item.IPkiCertificate::subjectName = T(s.certSubject);
  item.IPkiRequest::subjectName = T(s.requestSubject);
  item.IPkiCertificate::issuerName = T(s.certIssuer);
  item.IPkiCrl::issuerName = T(s.crlIssuer);
  item.serial = T(s.serial);
  return item;
}

const std::vector<ItemRow> kItems = {
    {"my1", "CERTIFICATE", "ZUDAVEROZ", "MY", "aa01", "CN=One", "", "CN=CA", "", "0A1B"},
    {"ca1", "CERTIFICATE", "ZUDAVEROZ", "CA", "aa02", "CN=Two", "", "CN=CA", "", "0A1B"},
    {"root1", "CERTIFICATE", "ZUDAVEROZ", "ROOT", "aa03", "CN=CA", "", "CN=CA", "", "0A1B"},
    {"crl1", "CRL", "ZUDAVEROZ", "CA", "bb01", "", "", "", "CN=CA", ""},
    {"req1", "REQUEST", "SYSTEM", "REQUEST", "cc01", "", "CN=Req", "", "", ""},
    {"my2", "CERTIFICATE", "MICROSOFT", "MY", "aa04", "CN=One", "", "CN=Other", "", "FF"},
};

KorvaneHandle<PkiItemCollection> collection() {
  KorvaneHandle<PkiItemCollection> c(new PkiItemCollection());
  for (const auto& s : kItems) {
    PkiItem item = make(s);
    c->push(item);
  }
  return c;
}

std::vector<std::string> names(KorvaneHandle<PkiItemCollection> c) {
  std::vector<std::string> out;
  for (int i = 0; i < c->length(); ++i) out.push_back(*c->items(i)->uri);
  return out;
}

struct FindCase {
  const char* what;
  void (*set)(Filter&);
  std::vector<std::string> expected;
};

TEST(StoreItems, FindTable) {
  const std::vector<FindCase> cases = {
      {"no criterion: everything, in order", [](Filter&) {},
       {"my1", "ca1", "root1", "crl1", "req1", "my2"}},
      {"two categories and a serial",
       [](Filter& f) {
         f.setCategory(T("MY"));
         f.setCategory(T("CA"));
         f.setSerial(T("0A1B"));
       },
       {"my1", "ca1"}},
      {"serial alone cannot tell the stores apart", [](Filter& f) { f.setSerial(T("0A1B")); },
       {"my1", "ca1", "root1"}},
      {"serial text is case-sensitive", [](Filter& f) { f.setSerial(T("0a1b")); }, {}},
      {"request subject", [](Filter& f) { f.setSubjectName(T("CN=Req")); }, {"req1"}},
      {"certificate subject", [](Filter& f) { f.setSubjectName(T("CN=One")); }, {"my1", "my2"}},
      {"CRL issuer and certificate issuer",
       [](Filter& f) { f.setIssuerName(T("CN=CA")); },
       {"my1", "ca1", "root1", "crl1"}},
      {"lower-case hash", [](Filter& f) { f.setHash(T("bb01")); }, {"crl1"}},
      {"upper-case hash does not match", [](Filter& f) { f.setHash(T("BB01")); }, {}},
      {"empty criterion matches only empty fields", [](Filter& f) { f.setSerial(T("")); },
       {"crl1", "req1"}},
      {"types form an OR, providers an AND with them",
       [](Filter& f) {
         f.setType(T("CRL"));
         f.setType(T("REQUEST"));
         f.setProvider(T("ZUDAVEROZ"));
       },
       {"crl1"}},
      {"unknown provider", [](Filter& f) { f.setProvider(T("NONE")); }, {}},
      {"isValid is not consulted", [](Filter& f) { f.setIsValid(false); },
       {"my1", "ca1", "root1", "crl1", "req1", "my2"}},
      {"text ends at its first NUL",
       [](Filter& f) { f.setHash(T(std::string("aa01\0zz", 7))); },
       {"my1"}},
  };
  KorvaneHandle<PkiItemCollection> all = collection();
  for (const auto& c : cases) {
    KorvaneHandle<Filter> filter(new Filter());
    c.set(*filter);
    EXPECT_EQ(names(all->find(filter)), c.expected) << c.what;
  }
  KorvaneHandle<PkiItemCollection> none(new PkiItemCollection());
  EXPECT_EQ(none->find(KorvaneHandle<Filter>(new Filter()))->length(), 0);
}

TEST(StoreItems, NewItemAndFilterState) {
  PkiItem item;
  const std::vector<Text> texts = {
      item.IPkiCertificate::subjectName, item.IPkiCertificate::subjectFriendlyName,
      item.IPkiCertificate::issuerName, item.IPkiCertificate::issuerFriendlyName, item.notBefore,
      item.notAfter, item.serial, item.IPkiCertificate::key, item.organizationName,
      item.IPkiCertificate::signatureAlgorithm, item.IPkiCertificate::signatureDigestAlgorithm,
      item.publicKeyAlgorithm, item.IPkiCrl::issuerName, item.IPkiCrl::issuerFriendlyName,
      item.lastUpdate, item.nextUpdate, item.IPkiCrl::signatureAlgorithm,
      item.IPkiCrl::signatureDigestAlgorithm, item.authorityKeyid, item.crlNumber,
      item.IPkiRequest::subjectName, item.IPkiRequest::subjectFriendlyName, item.IPkiRequest::key,
      item.format, item.type, item.uri, item.provider, item.category, item.hash};
  ASSERT_EQ(texts.size(), 29u);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_FALSE(texts[i].isEmpty()) << i;
    EXPECT_EQ(*texts[i], "") << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(texts[i].get(), texts[j].get()) << i << " shares with " << j;
  }
  EXPECT_TRUE(item.certificate.isEmpty());
  EXPECT_TRUE(item.crl.isEmpty());
  EXPECT_FALSE(item.keyEncrypted);

  Filter f;
  EXPECT_TRUE(f.isValid);
  EXPECT_TRUE(f.hash.isEmpty());
  EXPECT_TRUE(f.serial.isEmpty());
  EXPECT_TRUE(f.types.empty());
}

TEST(StoreItems, SettersWriteBothTwins) {
  PkiItem item;
  item.setSubjectName(T("S"));
  item.setIssuerName(T("I"));
  item.setKey(T("K"));
  item.setSignatureAlgorithm(T("A"));
  item.setKeyEncypted(true);
  EXPECT_EQ(*item.IPkiCertificate::subjectName, "S");
  EXPECT_EQ(*item.IPkiRequest::subjectName, "S");
  EXPECT_EQ(*item.IPkiCrl::issuerName, "I");
  EXPECT_EQ(*item.IPkiRequest::key, "K");
  EXPECT_EQ(*item.IPkiCrl::signatureAlgorithm, "A");
  EXPECT_EQ(item.IPkiCrl::signatureDigestAlgorithm->size(), 0u);
  EXPECT_TRUE(item.keyEncrypted);
}

TEST(StoreItems, ItemsAreCopiesAndBoundsAreChecked) {
  KorvaneHandle<PkiItemCollection> all = collection();
  KorvaneHandle<PkiItem> copy = all->items(0);
  // Copies share the strings until a field gets a new handle.
  EXPECT_EQ(copy->hash.get(), all->items_[0].hash.get());
  copy->hash = T("changed");
  copy->category->clear();  // a shared string: seen through both
  EXPECT_EQ(*all->items(0)->hash, "aa01");
  EXPECT_EQ(*all->items(0)->category, "");
  EXPECT_THROW(all->items(-1), std::out_of_range);
  EXPECT_THROW(all->items(all->length()), std::out_of_range);

  // find hands out copies too.
  KorvaneHandle<Filter> filter(new Filter());
  KorvaneHandle<PkiItemCollection> found = all->find(filter);
  found->items_[1].hash = T("x");
  found->push(found->items_[0]);
  EXPECT_EQ(*all->items(1)->hash, "aa02");
  EXPECT_EQ(all->length(), 6);

  KorvaneHandle<PkiItem> none;
  try {
    all->push(none);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Pointer is NULL");
  }
}

TEST(StoreItems, ProviderCollectionSharesProviders) {
  ProviderCollection providers;
  KorvaneHandle<Provider> p(new Provider());
  p->providerItemCollection = KorvaneHandle<PkiItemCollection>(new PkiItemCollection());
  providers.push(p);
  EXPECT_EQ(providers.length(), 1);
  EXPECT_EQ(providers.items(0).get(), p.get());
  EXPECT_EQ(p.useCount(), 2);  // p and the list's copy
  EXPECT_THROW(providers.items(1), std::out_of_range);
  // The provider's list itself, not a copy.
  PkiItem item;
  p->getProviderItemCollection()->push(item);
  EXPECT_EQ(p->providerItemCollection->length(), 1);
}

}  // namespace
