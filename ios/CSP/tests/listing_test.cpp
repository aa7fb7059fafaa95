// The certificate listing: one dictionary and one list item per certificate and store, the local
// and record variants of the dictionary, the key, and the lookups in the list it leaves.
#include <gtest/gtest.h>

#include <thread>

#include "bridge_fixture.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/CSP/StoreLists.h"
#include "ios/DSS/DSSCertInfoStore.h"

using bridge_test::failureOf;
using bridge_test::pkiCertificate;
using bridge_test::seed;

namespace {

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

// Finds the first dictionary with exactly this category whose subject contains "CN=" and the name,
// or returns null. The name is matched as a part of the text, so a subject with a longer name that
// begins the same would match too. The pointer leads into the list passed in and is valid only as
// long as that list.
const jshost::Dictionary* findEntry(const jshost::Array& list, const std::string& subjectCN, const std::string& category) {
  for (const jshost::Value& v : list) {
    const jshost::Dictionary& d = v.asDictionary();
    if (d.at("category").asText() == category && d.at("subjectName").asText().find("CN=" + subjectCN) != std::string::npos)
      return &d;
  }
  return nullptr;
}

std::string thumbprintOf(const std::string& name) { return *objectToPKIItem(pkiCertificate(name))->hash; }

// The list left by a listing is shared by the whole process, so it would pass from one test to the
// next. SetUp puts it back to the state before any listing. The member home is constructed before
// SetUp runs and gives each test its own stores.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { StoreLists::create(); }
  azu::test::TempHome home;
};

TEST_F(Listing, EmptyStoresGiveNoDictionaryAndAnEmptyList) {
  EXPECT_TRUE(CSP_Csp().unloadCertsFromStore().empty());
  // A listing that finds nothing still leaves a list. The lookup after it therefore reports a
  // certificate not found, and not the null handle of the next test.
  EXPECT_EQ(StoreLists::certificates()->length(), 0);
  // 52 is the length of the expected text: 29 for the function name, 1 for the space, 21 for the
  // message and 1 for the line end. Comparing the line end as well proves that the message stops
  // there.
  EXPECT_EQ(failureOf([] { findCertInCSPStore_returnCert(text("1001"), text("MY")); }).substr(0, 52),
            "findCertInCSPStore_returnCert Not find certificate!\n");
}

TEST_F(Listing, LookupsBeforeAnyListingFailWithTheNullHandleText) {
  EXPECT_EQ(failureOf([] { findCertInCSPStore_returnCert(text("1001"), text("MY")); }), "Pointer is NULL");
  // The free matters only if the lookup wrongly succeeds: then the context returned is released.
  EXPECT_EQ(failureOf([] { CertFreeCertificateContext(findCertInCSPStore(text("1001"), text("MY"))); }),
            "Pointer is NULL");
}

TEST_F(Listing, DictionariesPerStoreWithLocalValuesAndKeys) {
  // The same certificate goes into two stores, with a key container in "MY" and without one in
  // "ROOT", so the two entries can differ only through their store and key link.
  seed("MY", "user256", L"c256");
  seed("ROOT", "user256");
  seed("ADDRESSBOOK", "user512", L"c512");
  seed("ROOT", "ca");
  seed("CA", "noku");
  seed("TRUST", "v1");
  const jshost::Array list = CSP_Csp().unloadCertsFromStore();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list.front().asDictionary().at("category").asText(), "MY");  // stores in listing order
  EXPECT_EQ(StoreLists::certificates()->length(), 6);

  const jshost::Dictionary* my = findEntry(list, "user256", "MY");
  const jshost::Dictionary* root = findEntry(list, "user256", "ROOT");
  ASSERT_TRUE(my && root);
  EXPECT_EQ(my->size(), 31u);
  EXPECT_EQ(my->at("hasPrivateKey"), jshost::Value(true));
  EXPECT_EQ(my->at("keyLocation"), jshost::Value(0));
  EXPECT_EQ(root->at("hasPrivateKey"), jshost::Value(false));
  EXPECT_EQ(root->at("keyLocation"), jshost::Value(-1));
  // The key depends on the category as well as the certificate, so one certificate in two stores
  // has two keys.
  EXPECT_NE(my->at("key"), root->at("key"));
  EXPECT_EQ(my->at("key").asUInt(), certificateKey(pkiCertificate("user256"), "MY"));
  // In the local dictionary the three IDs are the number 0, even the two that are texts when a
  // record supplies them.
  for (const char* k : {"dssCertID", "dssUserID", "dssClientUserID"}) EXPECT_EQ(my->at(k), jshost::Value(0)) << k;
  EXPECT_EQ(my->at("storage").asText(), "LOCAL");
  EXPECT_EQ(my->at("thumbprint").asText(), thumbprintOf("user256"));
  // Versions count from 1, whereas X.509 encodes them from 0: an encoded 2 is shown as 3, and a
  // certificate of the first version as 1.
  EXPECT_EQ(my->at("version"), jshost::Value(3));
  EXPECT_EQ(my->at("ocspUrl").asText(), "http://127.0.0.1:8888/ocsp");
  EXPECT_EQ(my->at("keyUsage").asText(),
            "digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement");
  EXPECT_EQ(my->at("x509").asText().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // This flag is an integer in the dictionary, unlike selfSigned and isCA below, which are
  // compared with booleans.
  EXPECT_EQ(my->at("chainBuilding").isInt(), true);

  const jshost::Dictionary* book = findEntry(list, "user512", "ADDRESSBOOK");
  ASSERT_TRUE(book);
  EXPECT_EQ(book->at("hasPrivateKey"), jshost::Value(false));  // bound, but not in "MY"
  EXPECT_EQ(book->at("keyLocation"), jshost::Value(-1));

  const jshost::Dictionary* ca = findEntry(list, "Azu Test CA", "ROOT");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->at("selfSigned"), jshost::Value(true));
  EXPECT_EQ(ca->at("isCA"), jshost::Value(true));
  // A value the certificate lacks keeps its key with an empty text, so a reader of the dictionary
  // need not test for the key.
  EXPECT_EQ(ca->at("ocspUrl").asText(), "");
  const jshost::Dictionary* noku = findEntry(list, "noku", "CA");
  ASSERT_TRUE(noku);
  EXPECT_EQ(noku->at("keyUsage").asText(), "");
  EXPECT_EQ(noku->at("isCA"), jshost::Value(false));
  const jshost::Dictionary* v1 = findEntry(list, "v1", "TRUST");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->at("version"), jshost::Value(1));

  // A second listing gives equal keys.
  const jshost::Array again = CSP_Csp().unloadCertsFromStore();
  EXPECT_EQ(findEntry(again, "user256", "MY")->at("key"), my->at("key"));
}

TEST_F(Listing, RecordsFillTheMyDictionaryOnAnExactThumbprint) {
  seed("MY", "user256", L"c256");
  seed("ROOT", "user256");
  seed("MY", "user512");
  DSSCertInfoModel record;
  record.storage = "DSS";
  record.thumbprint = thumbprintOf("user256");
  // 2^40 + 5 shows whether the ID passes through whole: cut to 32 bits it would come out as 5.
  record.dssCertID = (int64_t{1} << 40) + 5;
  record.dssClientUserID = "client";  // dssUserID stays absent
  record.hasPin = true;
  record.keyLocation = 7;
  record.certFromNFC = true;
  // The second record has the right digest for user512 but in capital letters, so it differs from
  // the listing's thumbprint by case alone.
  DSSCertInfoModel upper;
  upper.thumbprint = thumbprintOf("user512");
  // toupper takes an int that must fit an unsigned char, hence the inner cast.
  for (char& c : *upper.thumbprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.storage = "DSS";
  // The record that must not match comes first, so the search has to go past it to reach the right
  // one.
  DSSCertInfoStore().archiveDssCertInfo({upper, record});

  const jshost::Array list = CSP_Csp().unloadCertsFromStore();
  const jshost::Dictionary* my = findEntry(list, "user256", "MY");
  ASSERT_TRUE(my);
  EXPECT_EQ(my->at("storage").asText(), "DSS");
  EXPECT_EQ(my->at("dssCertID"), jshost::Value((int64_t{1} << 40) + 5));
  // An absent text leaves its key out altogether; it does not become 0 or an empty text.
  EXPECT_EQ(my->count("dssUserID"), 0u);
  EXPECT_EQ(my->at("dssClientUserID").asText(), "client");
  EXPECT_EQ(my->at("hasPin"), jshost::Value(true));
  EXPECT_EQ(my->at("hasPrivateKey"), jshost::Value(false));  // the record's, not the property's
  EXPECT_EQ(my->at("keyLocation"), jshost::Value(7));
  EXPECT_EQ(my->at("certFromNFC"), jshost::Value(true));
  // One less than the 31 entries of a local dictionary, as dssUserID is left out.
  EXPECT_EQ(my->size(), 30u);
  EXPECT_EQ(findEntry(list, "user256", "ROOT")->at("storage").asText(), "LOCAL");  // only "MY"
  EXPECT_EQ(findEntry(list, "user512", "MY")->at("storage").asText(), "LOCAL");   // case counts
}

TEST_F(Listing, AFailedListingKeepsTheItemsOfTheStoresReadBefore) {
  seed("MY", "user256", L"c256");
  seed("ROOT", "ca");
  // Opening this store fails because its file cannot be read as one. "MY" and "ROOT" come before
  // it in listing order, so they have been read by then.
  azu::test::write_file(home.file("stores/TRUST"), "not a store");
  const std::string d = failureOf([] { CSP_Csp().unloadCertsFromStore(); });
  EXPECT_EQ(d.substr(0, d.find('\n')), "-[CSP_Csp unloadCertsFromStore] CertOpenSystemStore failed.");
  // Below the message the failure text names the source file it came from.
  EXPECT_NE(d.find("\nios/CSP/CSP_Csp:"), std::string::npos) << d;
  KorvaneHandle<PkiItemCollection> list = StoreLists::certificates();
  // The caller gets no dictionaries, but the shared list already has both items, in the order the
  // stores were read.
  ASSERT_EQ(list->length(), 2);
  EXPECT_EQ(*list->items(0)->category, "MY");
  EXPECT_EQ(*list->items(1)->category, "ROOT");
}

TEST_F(Listing, LookupsReadTheListAndTheStoreCopy) {
  seed("MY", "user256", L"c256");
  CSP_Csp().unloadCertsFromStore();
  const std::string serial = *pkiCertificate("user256")->getSerialNumber();
  KorvaneHandle<Certificate> listed = findCertInCSPStore_returnCert(text(serial), text("MY"));
  EXPECT_EQ(*listed->getSerialNumber(), serial);
  EXPECT_EQ(listed.get(), StoreLists::certificates()->items_[0].certificate.get());  // shared, not copied

  // This lookup goes on from the list to the store and returns a context that the caller must
  // free. Asking for the size of the key property is enough to show that the link to the key came
  // along.
  PCCERT_CONTEXT copy = findCertInCSPStore(text(serial), text("MY"));
  ASSERT_NE(copy, nullptr);
  DWORD size = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  CertFreeCertificateContext(copy);

  struct Case {
    std::string serial, category, function, message;
  };
  // Serial and category must both match exactly: a right serial in the wrong store, a category in
  // other letter case and an empty serial all fail with the same message.
  const Case cases[] = {
      {serial, "ROOT", "findCertInCSPStore_returnCert", "Not find certificate!"},
      {serial, "My", "findCertInCSPStore_returnCert", "Not find certificate!"},
      {"", "MY", "findCertInCSPStore_returnCert", "Not find certificate!"},
  };
  for (const Case& c : cases) {
    const std::string d = failureOf([&] { findCertInCSPStore_returnCert(text(c.serial), text(c.category)); });
    EXPECT_EQ(d.substr(0, d.find('\n')), c.function + " " + c.message) << c.category;
    EXPECT_NE(d.find("\nios/CSP/CSP_Helper:"), std::string::npos) << d;
  }
  // A null serial handle counts as a serial that matches nothing; it does not give the "Pointer is
  // NULL" text.
  EXPECT_EQ(failureOf([] { findCertInCSPStore_returnCert(KorvaneHandle<std::string>(), text("MY")); })
                .substr(0, 52),
            "findCertInCSPStore_returnCert Not find certificate!\n");

  // Deleted from its store after the listing: the list still has it, the store not.
  HCERTSTORE my = bridge_test::openStore("MY");
  // The store holds one certificate, so the first one enumerated is the one to delete.
  // CertDeleteCertificateFromStore releases the context itself, so it must not be freed again
  // here.
  PCCERT_CONTEXT stored = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_TRUE(CertDeleteCertificateFromStore(stored));
  CertCloseStore(my, 0);
  // The item is still in the list, so the lookup gets as far as the store and fails there, with a
  // message of its own.
  const std::string d = failureOf([&] { CertFreeCertificateContext(findCertInCSPStore(text(serial), text("MY"))); });
  EXPECT_EQ(d.substr(0, d.find('\n')), "findCertInCSPStore No find exiting certificates.");
}

TEST_F(Listing, ReadersCopyTheListWhileListingsReplaceIt) {
  seed("MY", "user256", L"c256");
  seed("ROOT", "ca");
  // A list must exist before the readers start, or their first lookup would fail on the null
  // handle.
  CSP_Csp().unloadCertsFromStore();
  const std::string serial = *pkiCertificate("user256")->getSerialNumber();
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The certificate is in every listing, so this must succeed at any moment. A reader that
        // met an emptied or half-filled list would get an exception, and one that leaves a
        // thread's function ends the whole process.
        KorvaneHandle<Certificate> c = findCertInCSPStore_returnCert(text(serial), text("MY"));
        if (!c->isEmpty()) found.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) CSP_Csp().unloadCertsFromStore();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  // Each listing replaces the list: 21 listings of two certificates leave 2 items, not 42.
  EXPECT_EQ(StoreLists::certificates()->length(), 2);
}

}  // namespace
