// The store-item JSON cache: file creation, the written layout, reading back.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/excep.h"
#include "store/cashjson.h"
#include "test_support.h"
#include "wrapper_test_util.h"

namespace {

using azu::test::read_file;
using azu::test::TempDir;
using azu::test::write_file;
using Text = KorvaneHandle<std::string>;
Text T(const std::string& s) { return Text(new std::string(s)); }

KorvaneHandle<PkiItem> certItem(const std::string& provider, const std::string& tag) {
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->format = T("DER");
  item->type = T("CERTIFICATE");
  item->provider = T(provider);
  item->category = T("MY");
  item->hash = T("hash-" + tag);
  item->IPkiCertificate::subjectName = T("CN=Subject " + tag);
  item->IPkiCertificate::subjectFriendlyName = T("Subject " + tag);
  item->IPkiCertificate::issuerName = T("CN=Issuer " + tag);
  item->IPkiCertificate::issuerFriendlyName = T("Issuer " + tag);
  item->serial = T("SERIAL" + tag);
  item->notBefore = T("nb" + tag);
  item->notAfter = T("na" + tag);
  item->IPkiCertificate::key = T("1");
  item->organizationName = T("Org " + tag);
  item->IPkiCertificate::signatureAlgorithm = T("sig" + tag);
  item->IPkiCertificate::signatureDigestAlgorithm = T("dig" + tag);
  item->publicKeyAlgorithm = T("pk" + tag);
  return item;
}

KorvaneHandle<PkiItem> crlItem(const std::string& tag) {
  KorvaneHandle<PkiItem> item(new PkiItem());
  item->format = T("DER");
  item->type = T("CRL");
  item->provider = T("ZUDAVEROZ");
  item->category = T("CA");
  item->hash = T("crlhash-" + tag);
  item->IPkiCrl::issuerName = T("CN=CRL Issuer " + tag);
  item->IPkiCrl::issuerFriendlyName = T("CRL Issuer " + tag);
  item->lastUpdate = T("lu" + tag);
  item->nextUpdate = T("nu" + tag);
  item->IPkiCrl::signatureAlgorithm = T("csig" + tag);
  item->authorityKeyid = T("0102");
  item->crlNumber = T("255");
  return item;
}

Json::Value parse(const std::string& path) {
  Json::Value root;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(read_file(path), root, false)) << read_file(path);
  return root;
}

std::vector<std::string> memberNames(const Json::Value& v) { return v.getMemberNames(); }

TEST(StoreCashJson, NewFileHoldsAnEmptyObjectAndOldContentStays) {
  TempDir dir;
  const std::string path = dir.file("cache.json");
  CashJson fresh(T(path));
  EXPECT_EQ(read_file(path), "{}");
  write_file(dir.file("empty.json"), "");
  CashJson empty(T(dir.file("empty.json")));
  EXPECT_EQ(read_file(dir.file("empty.json")), "{}");
  write_file(dir.file("old.json"), "not json at all");
  CashJson old(T(dir.file("old.json")));
  EXPECT_EQ(read_file(dir.file("old.json")), "not json at all");
  try {
    CashJson bad(T(dir.file("missing/dir/cache.json")));
    FAIL() << "no exception";
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_EQ(wrapper_test::messages(e->description()),
              (std::vector<std::string>{"CashJson Cannot create new json file", "CashJson Cannot open json file"}));
    EXPECT_EQ(e->unitPath(), "ios/include/wrapper/src/store/cashjson");
    EXPECT_EQ(e->className(), "CashJson");
  }
}

TEST(StoreCashJson, LayoutByProviderAndType) {
  TempDir dir;
  const std::string path = dir.file("cache.json");
  CashJson cache(T(path));
  cache.importJson(certItem("ZUDAVEROZ", "1"));
  cache.importJson(certItem("ZUDAVEROZ", "2"));
  cache.importJson(certItem("MICROSOFT", "3"));
  cache.importJson(crlItem("4"));
  KorvaneHandle<PkiItem> key(new PkiItem());
  key->type = T("KEY");
  key->provider = T("SYSTEM");
  key->keyEncrypted = true;
  cache.importJson(key);
  KorvaneHandle<PkiItem> req(new PkiItem());
  req->type = T("REQUEST");
  req->provider = T("SYSTEM");
  req->IPkiRequest::subjectName = T("CN=Req");
  req->IPkiCertificate::serial = T("never written");
  cache.importJson(req);

  Json::Value root = parse(path);
  EXPECT_EQ(memberNames(root), (std::vector<std::string>{"MICROSOFT", "SYSTEM", "ZUDAVEROZ"}));
  const Json::Value& z = root["ZUDAVEROZ"]["PKIobject"];
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0]["Hash"].asString(), "hash-1");
  EXPECT_EQ(z[1]["Hash"].asString(), "hash-2");
  EXPECT_EQ(memberNames(root["ZUDAVEROZ"]), std::vector<std::string>{"PKIobject"});
  const std::vector<std::string> common = {"Category", "Format", "Hash", "Provider", "Type", "URI"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  EXPECT_EQ(memberNames(z[0]),
            with({"SubjectName", "SubjectFriendlyName", "IssuerName", "IssuerFriendlyName", "Serial",
                  "NotBefore", "NotAfter", "Key", "OrganizationName", "SignatureAlgorithm",
                  "SignatureDigestAlgorithm", "PublicKeyAlgorithm"}));
  EXPECT_EQ(memberNames(z[2]),
            with({"IssuerName", "IssuerFriendlyName", "LastUpdate", "NextUpdate", "SignatureAlgorithm",
                  "SignatureDigestAlgorithm", "AuthorityKeyid", "CrlNumber"}));
  EXPECT_EQ(z[2]["IssuerName"].asString(), "CN=CRL Issuer 4");
  const Json::Value& s = root["SYSTEM"]["PKIobject"];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(memberNames(s[0]), with({"Encrypted"}));
  EXPECT_TRUE(s[0]["Encrypted"].isBool());
  EXPECT_TRUE(s[0]["Encrypted"].asBool());
  EXPECT_EQ(memberNames(s[1]), with({"SubjectName", "SubjectFriendlyName", "Key"}));
  EXPECT_EQ(root["MICROSOFT"]["PKIobject"].size(), 1u);
}

TEST(StoreCashJson, NamesKeepEveryByteOtherTextsEndAtNul) {
  TempDir dir;
  CashJson cache(T(dir.file("c.json")));
  KorvaneHandle<PkiItem> item = certItem("ZUDAVEROZ", "x");
  item->IPkiCertificate::subjectName = T(std::string("CN=A\0B", 6));
  item->organizationName = T(std::string("O\0rg", 4));
  item->serial = T(std::string("01\0" "02", 5));
  cache.importJson(item);
  KorvaneHandle<PkiItemCollection> back = cache.exportJson();
  ASSERT_EQ(back->length(), 1);
  EXPECT_EQ(*back->items(0)->IPkiCertificate::subjectName, std::string("CN=A\0B", 6));
  EXPECT_EQ(*back->items(0)->organizationName, std::string("O\0rg", 4));
  EXPECT_EQ(*back->items(0)->serial, "01");
}

// Read-back gives every element an item of its own: a CRL after a certificate carries no
// certificate texts, a certificate after a KEY no encrypted flag.
TEST(StoreCashJson, ReadBackLeaksNoFieldsBetweenElements) {
  TempDir dir;
  CashJson cache(T(dir.file("c.json")));
  cache.importJson(certItem("ZUDAVEROZ", "1"));
  cache.importJson(crlItem("2"));
  KorvaneHandle<PkiItem> key(new PkiItem());
  key->type = T("KEY");
  key->provider = T("ZUDAVEROZ");
  key->keyEncrypted = true;
  cache.importJson(key);
  cache.importJson(certItem("ZUDAVEROZ", "3"));
  KorvaneHandle<PkiItem> sys = certItem("SYSTEM", "0");
  cache.importJson(sys);
  cache.importJson(certItem("MICROSOFT", "9"));

  KorvaneHandle<PkiItemCollection> back = cache.exportJson();
  ASSERT_EQ(back->length(), 5);
  // SYSTEM first, then ZUDAVEROZ; MICROSOFT is never read back.
  EXPECT_EQ(*back->items(0)->hash, "hash-0");
  KorvaneHandle<PkiItem> cert = back->items(1);
  EXPECT_EQ(*cert->IPkiCertificate::subjectName, "CN=Subject 1");
  EXPECT_EQ(*cert->serial, "SERIAL1");
  EXPECT_EQ(*cert->IPkiCertificate::key, "1");
  EXPECT_EQ(*cert->publicKeyAlgorithm, "pk1");
  EXPECT_EQ(*cert->IPkiCrl::issuerName, "");

  KorvaneHandle<PkiItem> crl = back->items(2);
  EXPECT_EQ(*crl->type, "CRL");
  EXPECT_EQ(*crl->IPkiCrl::issuerName, "CN=CRL Issuer 2");
  EXPECT_EQ(*crl->crlNumber, "255");
  EXPECT_EQ(*crl->authorityKeyid, "0102");
  for (const Text& leaked : {crl->IPkiCertificate::subjectName, crl->IPkiCertificate::issuerName, crl->serial,
                             crl->IPkiCertificate::key, crl->notBefore, crl->publicKeyAlgorithm,
                             crl->organizationName})
    EXPECT_EQ(*leaked, "");

  KorvaneHandle<PkiItem> k = back->items(3);
  EXPECT_TRUE(k->keyEncrypted);
  EXPECT_EQ(*k->IPkiCrl::issuerName, "");
  EXPECT_EQ(*k->crlNumber, "");
  KorvaneHandle<PkiItem> after = back->items(4);
  EXPECT_FALSE(after->keyEncrypted);
  EXPECT_EQ(*after->IPkiCertificate::subjectName, "CN=Subject 3");
  EXPECT_EQ(*after->lastUpdate, "");
}

TEST(StoreCashJson, Failures) {
  TempDir dir;
  const std::string path = dir.file("c.json");
  CashJson cache(T(path));
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<std::string> messages;
  };
  KorvaneHandle<PkiItem> odd(new PkiItem());
  odd->type = T("PUBKEY");
  const std::vector<Case> cases = {
      {"empty handle", [&] { cache.importJson(KorvaneHandle<PkiItem>()); },
       {"importJson Error import json", "importJson Item empty"}},
      {"unknown type", [&] { cache.importJson(odd); },
       {"importJson Error import json", "importJson Unknown pki object type"}},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_EQ(wrapper_test::messages(e->description()), c.messages) << c.what;
    }
  }
  EXPECT_EQ(read_file(path), "{}") << "a refused item leaves the file alone";

  write_file(path, "{ \"ZUDAVEROZ\": { \"PKIobject\": [ { \"Type\": \"PUBKEY\" } ] } }");
  try {
    cache.exportJson();
    ADD_FAILURE() << "no exception";
  } catch (KorvaneHandle<Exception>& e) {
    EXPECT_EQ(wrapper_test::messages(e->description()),
              (std::vector<std::string>{"exportJson Error export json", "exportJson Unknown pki object type"}));
  }
  for (const char* broken : {"{ \"ZUDAVEROZ\": ", "[1, 2]"}) {
    write_file(path, broken);
    try {
      cache.exportJson();
      ADD_FAILURE() << broken << ": no exception";
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_EQ(wrapper_test::messages(e->description()),
                (std::vector<std::string>{"exportJson Error export json", "exportJson Parsing JSON unsuccessful"}))
          << broken;
    }
    try {
      cache.importJson(certItem("ZUDAVEROZ", "1"));
      ADD_FAILURE() << broken << ": no exception";
    } catch (KorvaneHandle<Exception>& e) {
      EXPECT_EQ(wrapper_test::messages(e->description()),
                (std::vector<std::string>{"importJson Error import json", "importJson Error parse JSON"}))
          << broken;
    }
    EXPECT_EQ(read_file(path), broken);
  }
  // Missing providers read as empty lists.
  write_file(path, "{ \"OTHER\": { \"PKIobject\": [ { \"Type\": \"KEY\" } ] } }");
  EXPECT_EQ(cache.exportJson()->length(), 0);
}

}  // namespace
