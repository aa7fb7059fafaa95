// The bridge helpers that need no key container: self-signed test, provider table, key binding,
// the GOST R 34.10-2001 probe, format names, chains, cloud-signature records and the server
// certificate.
#include <gtest/gtest.h>

#include <thread>

#include "bridge_fixture.h"
#include "peers.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Helper.h"
#include "ios/DSS/DSSCertInfoStore.h"

using bridge_test::failureOf;
using bridge_test::pkiCertificate;

namespace {

// Keeps the message and drops the lines that follow it in a failure text. Without a line end, find
// gives npos and the whole text comes back.
std::string firstLine(const std::string& d) { return d.substr(0, d.find('\n')); }

// A certificate issued by the test CA whose display name equals the CA's, in another
// organisation: not self-signed, though the display names agree.
KorvaneHandle<Certificate> namesakeOfTheCa(const azu::test::TempDir& dir) {
  const std::string key = dir.file("k.pem"), csr = dir.file("r.csr"), crt = dir.file("c.crt");
  // A failed command is recorded with its output but does not stop the helper, so the first
  // failure reported is the one to look at; the later commands need the files of the earlier ones.
  auto run = [](const std::vector<std::string>& args) {
    azu::test::ProcessResult r = azu::test::run_openssl(args);
    EXPECT_TRUE(r.ok()) << r.output();
  };
  run({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
  // The subject comes from this request and the issuer from ca.crt. The common names are equal
  // while the organisations differ, so only a comparison of the whole encoded names can tell them
  // apart.
  run({"req", "-new", "-key", key, "-subj", "/C=RU/O=Elsewhere/CN=Azu Test CA", "-out", csr});
  run({"x509", "-req", "-in", csr, "-CA", azu::test::pki_file("ca.crt"), "-CAkey", azu::test::pki_file("ca.key"),
       "-set_serial", "0x4242", "-days", "30", "-out", crt});
  return bridge_test::certificateFile(crt);
}

TEST(BridgeHelpers, SelfSignedNeedsEqualEncodedNamesToo) {
  azu::test::TempDir dir("namesake");
  EXPECT_TRUE(isSelfSignedCert(pkiCertificate("ca")->getCertContext()));
  EXPECT_FALSE(isSelfSignedCert(pkiCertificate("user256")->getCertContext()));
  KorvaneHandle<Certificate> namesake = namesakeOfTheCa(dir);
  // Guards the next check: if the display names differed, a comparison by display name would pass
  // it too.
  ASSERT_EQ(*namesake->getSubjectFriendlyName(), *namesake->getIssuerFriendlyName());
  EXPECT_FALSE(isSelfSignedCert(namesake->getCertContext()));
  EXPECT_EQ(firstLine(failureOf([] { isSelfSignedCert(nullptr); })), "isSelfSignedCert Error get subject name.");
}

// Each certificate's key algorithm picks both the provider type and the name. The RSA certificate
// is not refused: it gets the same pair as the 2001 key, type 75.
TEST(BridgeHelpers, ProviderByPublicKeyAlgorithm) {
  const struct {
    const char* cert;
    int type;
    const char* name;
  } cases[] = {
      {"user512", 81, "RurudaRuz GOST R 34.10-2012 KC1 Strong CSP"},
      {"user256", 80, "RurudaRuz GOST R 34.10-2012 KC1 CSP"},
      {"user2001", 75, "RurudaRuz GOST R 34.10-2001 KC1 CSP"},
      {"rsa", 75, "RurudaRuz GOST R 34.10-2001 KC1 CSP"},
  };
  for (const auto& c : cases) {
    // Both results come back through reference arguments, so they start afresh in each round and
    // cannot hold the answer of the row before.
    int type = 0;
    KorvaneHandle<std::string> name;
    getProvNameAndType(pkiCertificate(c.cert), type, name);
    EXPECT_EQ(type, c.type) << c.cert;
    EXPECT_EQ(*name, c.name) << c.cert;
  }
}

TEST(BridgeHelpers, BindingSetsTheKeyProviderRecordOrFails) {
  azu::test::TempHome home;
  PCCERT_CONTEXT loaded = pkiCertificate("user256")->getCertContext();
  // A context built anew from the encoded bytes has no properties, so the key record read back
  // below can only come from the binding. The test owns this context and frees it at the end.
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(loaded->dwCertEncodingType, loaded->pbCertEncoded,
                                                    loaded->cbCertEncoded);
  EXPECT_EQ(bindCertToPrivateKey(ctx, KorvaneHandle<std::string>(new std::string("\\\\.\\HDIMAGE\\c256")),
                                 KorvaneHandle<std::string>(new std::string("RurudaRuz GOST R 34.10-2012 KC1 CSP")), 80, 1),
            ctx);
  // The property is read in two calls: with a null buffer the first only reports the size, and the
  // second fills a block of that size.
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
  // The record's string pointers point into the same block, so block must outlive every use of
  // info.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  EXPECT_EQ(std::wstring(info->pwszContainerName), L"\\\\.\\HDIMAGE\\c256");
  EXPECT_EQ(std::wstring(info->pwszProvName), L"RurudaRuz GOST R 34.10-2012 KC1 CSP");
  // Type 80 and key specification 1 are the last two arguments of the binding, stored unchanged.
  EXPECT_EQ(info->dwProvType, 80u);
  EXPECT_EQ(info->dwKeySpec, 1u);
  EXPECT_EQ(info->dwFlags, 0u);
  CertFreeCertificateContext(ctx);
  // A property the provider refuses is a failure, not a certificate without its key link.
  EXPECT_EQ(firstLine(failureOf([] {
              bindCertToPrivateKey(nullptr, KorvaneHandle<std::string>(new std::string("c")),
                                   KorvaneHandle<std::string>(new std::string("p")), 80, 1);
            })).rfind("bindCertToPrivateKey CertSetCertificateContextProperty: Code: ", 0),
            0u);
}

TEST(BridgeHelpers, FormatNamesAndTheGost2001Probe) {
  EXPECT_EQ(getDataFormat("DER"), DataFormat::DER);
  EXPECT_EQ(getDataFormat("BASE64"), DataFormat::BASE64);
  // Format names are compared with their case: "der" is refused, and the failure quotes the text
  // it was given.
  EXPECT_EQ(firstLine(failureOf([] { getDataFormat("der"); })), "getDataFormat Unsupported data format: \"der\"");
  EXPECT_TRUE(isGost2001CSPAvailable());
}

TEST(BridgeHelpers, ChainsComeBackWhateverTheirStatus) {
  // Revocation of the whole chain is asked: its requests stay on a private loopback, where no
  // responder listens.
  AZU_IN_PRIVATE_NET();
  // The stores start out empty, so the chains below can use only the certificates this test seeds.
  azu::test::TempHome home;
  bridge_test::seed("ROOT", "ca");
  // Turns a chain into its display names in chain order, so that one comparison checks length,
  // members and order together.
  auto subjects = [](KorvaneHandle<CertificateCollection> chain) {
    std::vector<std::string> out;
    for (int i = 0; i < chain->length(); ++i) {
      KorvaneHandle<Certificate> c = chain->items(i);
      out.push_back(*c->getSubjectFriendlyName());
      CertFreeCertificateContext(c->getCertContext());
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // The issuer in none of the stores: the certificate alone.
  EXPECT_EQ(subjects(getChainCerts(pkiCertificate("leafinter"))), (Names{"leafinter"}));
  // With the intermediate in the "CA" store the same leaf now reaches the root. The order is leaf,
  // issuer, root; before this line the root alone could not help, as the link between was not to
  // be found.
  bridge_test::seed("CA", "inter");
  EXPECT_EQ(subjects(getChainCerts(pkiCertificate("leafinter"))), (Names{"leafinter", "inter", "Azu Test CA"}));
  // Revocation unknown (no responder, no CRL): the chain is returned all the same.
  EXPECT_EQ(subjects(getChainCerts(pkiCertificate("revoked"))), (Names{"revoked", "Azu Test CA"}));
  // A self-signed certificate is its own issuer, yet it is listed once.
  EXPECT_EQ(subjects(getChainCerts(pkiCertificate("ca"))), (Names{"Azu Test CA"}));
  // The certificate object's own failure is passed on.
  EXPECT_EQ(firstLine(failureOf([] { getChainCerts(KorvaneHandle<Certificate>(new Certificate())); })),
            "getCertContext Certificate context is empty");
}

TEST(BridgeHelpers, BindingCertReplacesInPlaceOrAppends) {
  azu::test::TempHome home;
  // The values are of mixed kinds to show how each field is read: 2^40 does not fit in 32 bits,
  // the number 1 counts as a true flag, and a location of "12abc" gives 12, its leading digits.
  jshost::Dictionary first{{"storage", jshost::Value("DSS")}, {"dssCertID", jshost::Value(int64_t{1} << 40)},
                           {"hasPin", jshost::Value(1)}, {"hasPrivateKey", jshost::Value("true")},
                           {"certFromNFC", jshost::Value(true)}, {"keyLocation", jshost::Value("12abc")}};
  // A number where a text is expected, and a null that is present, not missing.
  jshost::Dictionary second{{"storage", jshost::Value(5)}, {"dssUserID", jshost::Value()}};
  EXPECT_EQ(bindingCert(pkiCertificate("user256"), jshost::Value(first)), 1);
  EXPECT_EQ(bindingCert(pkiCertificate("ca"), jshost::Value(jshost::Dictionary{})), 1);
  // Records stand in the order of their first binding: user256, then ca.
  DSSCertInfoList list = DSSCertInfoStore().unArchiveDssCertInfo();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].storage, "DSS");
  EXPECT_EQ(list[0].dssCertID, int64_t{1} << 40);
  EXPECT_TRUE(list[0].hasPin);
  EXPECT_FALSE(list[0].hasPrivateKey);  // the text "true" is not the boolean true
  EXPECT_TRUE(list[0].certFromNFC);
  EXPECT_EQ(list[0].keyLocation, 12);
  EXPECT_EQ(list[0].dssUserID, "(null)");
  // The empty dictionary: "(null)" texts, zeros, false flags.
  EXPECT_EQ(list[1].storage, "(null)");
  EXPECT_EQ(list[1].dssClientUserID, "(null)");
  EXPECT_EQ(list[1].dssCertID, 0);
  EXPECT_FALSE(list[1].chainBuilding);

  // The first certificate is bound again. Its record is found by certificate and replaced as a
  // whole at its old index: the list still has two records, and the ID of 2^40 becomes 0 because
  // the second dictionary does not give one.
  EXPECT_EQ(bindingCert(pkiCertificate("user256"), jshost::Value(second)), 1);
  list = DSSCertInfoStore().unArchiveDssCertInfo();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].thumbprint, *objectToPKIItem(pkiCertificate("user256"))->hash);
  EXPECT_EQ(list[0].storage, "5");
  // A null value reads as "<null>", while a key that is missing reads as "(null)", as after the
  // first binding.
  EXPECT_EQ(list[0].dssUserID, "<null>");
  EXPECT_EQ(list[0].dssCertID, 0);
}

// Two threads bind separate sets of three certificates, three rounds each: 18 calls for 6 records.
// Each call reads the stored list, changes it and writes it back. If two calls could overlap, one
// would write back a list without the other's record and the count would fall below 6; if a repeat
// appended, it would rise above.
TEST(BridgeHelpers, ConcurrentBindingsLoseNoRecord) {
  azu::test::TempHome home;
  const std::vector<std::vector<std::string>> batches{{"user256", "user512", "user2001"}, {"ca", "noku", "aia2"}};
  std::vector<std::thread> writers;
  for (const auto& batch : batches) {
    // The captured reference names an element of batches, not the loop variable, so it stays valid
    // until the joins below.
    writers.emplace_back([&batch] {
      for (int round = 0; round < 3; ++round)
        for (const std::string& name : batch) bindingCert(pkiCertificate(name), jshost::Value(jshost::Dictionary{}));
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(DSSCertInfoStore().unArchiveDssCertInfo().size(), 6u);
}

TEST(BridgeHelpers, ServerCertificateOfAFetchedChain) {
  // Builds a collection in exactly the order given, as the cases below depend on position.
  auto chainOf = [](std::initializer_list<const char*> names) {
    KorvaneHandle<CertificateCollection> chain(new CertificateCollection());
    for (const char* n : names) chain->push(pkiCertificate(n));
    return chain;
  };
  // An empty chain is no failure: an empty handle comes back.
  EXPECT_TRUE(findServerCert(chainOf({}))->isEmpty());
  EXPECT_EQ(*findServerCert(chainOf({"ca"}))->getSubjectFriendlyName(), "Azu Test CA");
  // A root in the chain does not push the choice to the last element: the leaf it is.
  EXPECT_EQ(*findServerCert(chainOf({"user256", "ca"}))->getSubjectFriendlyName(), "user256");
  // The same pair in reverse order: the leaf is chosen for what it is, not for standing first.
  EXPECT_EQ(*findServerCert(chainOf({"ca", "user256"}))->getSubjectFriendlyName(), "user256");
  // Nothing qualifies (every element self-signed or an issuer): the last element.
  EXPECT_EQ(*findServerCert(chainOf({"ca", "selfissued"}))->getSubjectFriendlyName(), "Azu Test CA");
}

}  // namespace
