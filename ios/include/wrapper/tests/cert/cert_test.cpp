// Certificates over the test PKI: loading and writing in both forms, the encoded form, hashes,
// comparison, the context-reference protocol, the property getters and the collection.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pki/cert.h"
#include "pki/certs.h"
#include "store/pkistore.h"
#include "test_support.h"
#include "wrapper_test_util.h"

namespace {

using wrapper_test::failure;
using wrapper_test::HeldCert;
using wrapper_test::messages;
namespace t = azu::test;

// Lower-case hexadecimal of the bytes, the form the openssl texts are brought to before a
// comparison. PkiStore::bin_to_strhex allocates the text and leaves it to the caller, so it is
// copied into out before std::free; an empty input is expected to give an empty text.
std::string hex(const std::string& bytes) {
  char* text = nullptr;
  PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned int>(bytes.size()), &text);
  std::string out(text);
  std::free(text);
  return out;
}

// openssl's answer, the text after the first '=' of its first line, without the line end.
std::string opensslValue(const std::vector<std::string>& args) {
  // For an output line "serial=0A1B" the result is "0A1B". A line without '=' comes back whole,
  // because npos + 1 wraps to 0.
  t::ProcessResult r = t::run_openssl(args);
  // EXPECT rather than ASSERT, since a function that returns a value cannot use the ASSERT macros;
  // a failed run is reported and the caller goes on with whatever text there is.
  EXPECT_TRUE(r.ok()) << r.output();
  std::string out = r.out.substr(0, r.out.find('\n'));
  return out.substr(out.find('=') + 1);
}

// Turns openssl's "AB:CD" into "abcd", so that it can be compared with the output of hex.
std::string lowerNoColons(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == ':') continue;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The DER form of a fixture as openssl writes it, so the expected bytes do not come from the code
// under test. The file is read into the result before dir goes out of scope.
std::string derOf(const std::string& name) {
  t::TempDir dir("wrapper-cert");
  const std::string out = dir.file("c.der");
  t::ProcessResult r = t::run_openssl({"x509", "-in", t::pki_file(name), "-outform", "DER", "-out", out});
  EXPECT_TRUE(r.ok()) << r.output();
  return t::read_file(out);
}

using Strings = std::vector<std::string>;

// One row per fixture certificate holds the expected answer of each getter; the loop below loads
// the PEM file once and asks for them all. Serial numbers and key identifiers are not in the table
// but are taken from openssl at run time.
TEST(CertificatePropertiesTest, GettersOverTheFixtures) {
  const std::string ocsp = "http://127.0.0.1:8888/ocsp";
  const struct Row {
    // Fixture name without its ".crt" ending.
    const char* file;
    // Counted from 1 as people write it, so v3 is 3 here, while dwVersion in the context holds 2
    // for the same certificate.
    int version;
    const char* digest;
    // The bits of the names in the next column: 0xF8 is 0x80 + 0x40 + 0x20 + 0x10 + 0x08 for the
    // five names from digitalSignature to keyAgreement, and 0x06 is keyCertSign 0x04 + cRLSign
    // 0x02. decipherOnly sits in the second byte of the extension, hence 0x8000. A certificate
    // without the extension gives 0 and no names.
    unsigned keyUsage;
    Strings usageNames;
    bool ca;
    bool selfSigned;
    Strings ocsp;
    Strings caIssuers;
    const char* organization;
    const char* friendly;
    Strings eku;
  } rows[] = {
      {"user2001", 3, "1.2.643.2.2.9", 0xF8,
       {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement"}, false, false,
       {ocsp}, {}, "Azu Test", "user2001", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}},
      {"user256", 3, "1.2.643.7.1.1.2.2", 0xF8,
       {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement"}, false, false,
       {ocsp}, {}, "Azu Test", "user256", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}},
      {"user512", 3, "1.2.643.7.1.1.2.3", 0xF8,
       {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement"}, false, false,
       {ocsp}, {}, "Azu Test", "user512", {"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4"}},
      {"ca", 3, "1.2.643.7.1.1.2.2", 0x06, {"keyCertSign", "cRLSign"}, true, true, {}, {}, "Azu Test",
       "Azu Test CA", {}},
      {"rsa_sha256", 3, "2.16.840.1.101.3.4.2.1", 0xA0, {"digitalSignature", "keyEncipherment"}, false, true, {},
       {}, "Azu Test", "rsa_sha256", {}},
      {"rsa_sha1", 3, "1.3.14.3.2.26", 0xA0, {"digitalSignature", "keyEncipherment"}, false, true, {}, {},
       "Azu Test", "rsa_sha1", {}},
      // Every URL in certificate order.
      {"aia2", 3, "1.2.643.7.1.1.2.2", 0x80, {"digitalSignature"}, false, false,
       {ocsp, "http://127.0.0.1:8890/ocsp2"}, {"http://127.0.0.1:8889/ca.crt"}, "Azu Test", "aia2", {}},
      // basicConstraints cA:FALSE and no key usage.
      {"noku", 3, "1.2.643.7.1.1.2.2", 0, {}, false, false, {}, {}, "Azu Test", "noku", {"1.3.6.1.5.5.7.3.2"}},
      {"decipher", 3, "1.2.643.7.1.1.2.2", 0x8000, {"decipherOnly"}, false, false, {}, {}, "Azu Test", "decipher",
       {}},
      // A CA by its basic constraints although it has no key usage.
      {"cacert_noku", 3, "1.2.643.7.1.1.2.2", 0, {}, true, false, {}, {}, "Azu Test", "Azu Test Sub CA", {}},
      // The CA's name, signed by the CA's key over another key: self-signed by name.
      {"selfissued", 3, "1.2.643.7.1.1.2.2", 0xA0, {"digitalSignature", "keyEncipherment"}, false, true, {}, {},
       "Azu Test", "Azu Test CA", {}},
      {"v1", 1, "1.2.643.7.1.1.2.2", 0, {}, false, false, {}, {}, "Azu Test", "v1", {}},
      // The provider's quoting stays in the organization value.
      {"multirdn", 3, "1.2.643.7.1.1.2.2", 0xA0, {"digitalSignature", "keyEncipherment"}, false, false, {}, {},
       "\"Azu Test, \"\"Quoted\"\"\"", "Multi", {}},
  };
  for (const Row& r : rows) {
    // Adds the fixture name to the failures of this round, which otherwise all point at the same
    // lines.
    SCOPED_TRACE(r.file);
    const std::string path = t::pki_file(std::string(r.file) + ".crt");
    HeldCert c(path, DataFormat::BASE64);
    EXPECT_EQ(c->getVersion(), r.version);
    EXPECT_EQ(*c->getSignatureDigestAlgorithm(), r.digest);
    EXPECT_EQ(c->getKeyUsage(), r.keyUsage);
    EXPECT_EQ(c->getKeyUsageString(), r.usageNames);
    EXPECT_EQ(c->isCA(), r.ca);
    EXPECT_EQ(c->isSelfSigned(), r.selfSigned);
    EXPECT_EQ(c->getOCSPUrls(), r.ocsp);
    EXPECT_EQ(c->getCAIssuersUrls(), r.caIssuers);
    EXPECT_EQ(*c->getOrganizationName(), r.organization);
    EXPECT_EQ(*c->getSubjectFriendlyName(), r.friendly);
    EXPECT_EQ(c->getEnhancedKeyUsage(), r.eku);
    // Against openssl: serial and key identifier.
    EXPECT_EQ(*c->getSerialNumber(), opensslValue({"x509", "-noout", "-serial", "-in", path}));
    const std::string issuerCn = *c->getIssuerFriendlyName();
    EXPECT_FALSE(issuerCn.empty());
    // openssl prints a heading line and then the identifier on an indented line of its own; when
    // the certificate lacks the extension the heading is absent, which the next check uses to tell
    // the two cases apart.
    t::ProcessResult ski = t::run_openssl({"x509", "-noout", "-ext", "subjectKeyIdentifier", "-in", path});
    const std::string mine = hex(*c->getSubjectKeyIdentifier());
    if (ski.out.find("Subject Key Identifier") == std::string::npos) {
      // A missing extension must give an empty identifier and not a failure.
      EXPECT_EQ(mine, "");
    } else {
      // Drops the heading line, then the indentation, then all after the line end: "    AB:CD\n"
      // becomes "abcd".
      std::string line = ski.out.substr(ski.out.find('\n') + 1);
      line = line.substr(line.find_first_not_of(' '));
      EXPECT_EQ(mine, lowerNoColons(line.substr(0, line.find('\n'))));
    }
  }
}

TEST(CertificatePropertiesTest, NamesTimesAndSerials) {
  HeldCert c(t::pki_file("user256.crt"), DataFormat::BASE64);
  // One attribute per line with CR LF between the lines and none after the last one.
  EXPECT_EQ(*c->getSubjectName(), "C=RU\r\nO=Azu Test\r\nCN=user256");
  EXPECT_EQ(*c->getIssuerName(), "C=RU\r\nO=Azu Test\r\nCN=Azu Test CA");
  EXPECT_EQ(*c->getPublicKeyAlgorithm(), "1.2.643.7.1.1.1.1");
  EXPECT_EQ(*c->getSignatureAlgorithm(), "1.2.643.7.1.1.3.2");
  // The multi-valued RDN and the values that need quoting, unquoted in the one-per-line form.
  HeldCert m(t::pki_file("multirdn.crt"), DataFormat::BASE64);
  // A multi-valued RDN stays on one line, joined by " + ", and the spaces around "padded" survive.
  // The organization getter gives the same O value with its quotes still in place, as the multirdn
  // row of the table above shows, so the two texts cannot be swapped for each other.
  EXPECT_EQ(*m->getSubjectName(), "C=RU\r\nO=Azu Test, \"Quoted\"\r\nOU=Dept + CN=Multi\r\nCN= padded ");
  // The top-bit serial keeps its sign byte.
  HeldCert top(t::pki_file("topbit.crt"), DataFormat::BASE64);
  // A positive DER integer whose top bit is set carries a leading zero byte. The getter shows that
  // byte as "00", while openssl prints the number without it, so the expected text puts it in
  // front.
  EXPECT_EQ(*top->getSerialNumber(), "00" + opensslValue({"x509", "-noout", "-serial", "-in", t::pki_file("topbit.crt")}));
  // Times: the same instant as openssl's, in the ISO form.
  t::ProcessResult r = t::run_program(
      {"date", "-u", "-d", opensslValue({"x509", "-noout", "-startdate", "-in", t::pki_file("user256.crt")}),
       "+%Y-%m-%dT%H:%M:%S.000Z"});
  // The program's output ends with a line feed, which is added to the getter's text here. The
  // ".000" is literal text in the date format, so the fixture's time has to come out with zero
  // milliseconds.
  EXPECT_EQ(*c->getNotBefore() + "\n", r.out);
}

TEST(CertificatePropertiesTest, OrganizationIsTheValueOfAnOAttribute) {
  // No O attribute, but "O=" inside another (quoted) value and a key that ends in O.
  t::TempDir dir("wrapper-cert");
  // The key file written by the first openssl call is used again by the second, which passes -key
  // in place of -newkey.
  const std::string key = dir.file("k.pem"), crt = dir.file("c.pem");
  t::ProcessResult r = t::run_openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt, "-subj",
                                       "/C=RU/OU=DEMO=X/CN=m", "-days", "1"});
  ASSERT_TRUE(r.ok()) << r.output();
  HeldCert c(crt, DataFormat::BASE64);
  // No organization is an empty text, not a failure. A plain search for "O=" would have found the
  // end of "DEMO=X" and returned "X".
  EXPECT_EQ(*c->getOrganizationName(), "");
  // The misleading "DEMO=X" now stands before a real O attribute, so a search that stops at the
  // first "O=" would still be caught.
  r = t::run_openssl({"req", "-x509", "-new", "-key", key, "-out", crt, "-subj", "/OU=DEMO=X/O=Real/CN=m", "-days", "1"});
  ASSERT_TRUE(r.ok()) << r.output();
  HeldCert d(crt, DataFormat::BASE64);
  EXPECT_EQ(*d->getOrganizationName(), "Real");
}

// The table covers digest, cipher and key identifiers. An unknown OID, an empty text and a null
// pointer all give 0 instead of a failure, so callers have to test for 0.
TEST(CertificatePropertiesTest, OidToAlgorithmIdentifier) {
  const struct {
    const char* oid;
    unsigned alg;
  } cases[] = {
      {"2.16.840.1.101.3.4.2.2", 0x800D}, {"1.2.643.2.2.9", 0x801E}, {"1.2.643.2.2.21", 0x661E},
      {"1.2.643.2.2.19", 0x2E23},         {"1.2.643.2.2.98", 0xAA24}, {"1.2.643.7.1.1.1.1", 0x2E49},
      {"1.2.643.7.1.1.1.2", 0x2E3D},      {"1.2.840.113549.1.1.1", 0x2400}, {"1.2.3", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Certificate::OIDToAlgId(c.oid), c.alg) << c.oid;
  EXPECT_EQ(Certificate::OIDToAlgId(nullptr), 0u);
}

// A certificate made without arguments and one made from a null context must both count as empty.
// Each call below then has to fail with a message of its own before it does any work: write, for
// one, reports the empty certificate and not the path that cannot be opened.
TEST(CertificateTest, EmptyCertificateFailures) {
  KorvaneHandle<Certificate> empty(new Certificate());
  KorvaneHandle<Certificate> fromNull(new Certificate(static_cast<PCCERT_CONTEXT>(nullptr)));
  EXPECT_TRUE(empty->isEmpty());
  EXPECT_TRUE(fromNull->isEmpty());
  // The source unit that the failure text must name at the start of a line, so the origin of the
  // message is checked as well as its wording.
  const std::string unit = "ios/include/wrapper/src/pki/cert:";
  const struct {
    const char* what;
    std::function<void()> fn;
    // The expected messages, outermost first. A method that wraps a failure of another adds its
    // own line in front: hash() gives one message, while hash with an identifier or a name gives
    // "Error get Certificate hash" and then that same message. isSelfSigned adds none, so the
    // message of getIssuerName shows through.
    Strings chain;
  } cases[] = {
      {"getCertContext", [&] { empty->getCertContext(); }, {"getCertContext Certificate context is empty"}},
      {"write", [&] { empty->write(new std::string("/nonexistent/x"), DataFormat::DER); }, {"write Certificate is empty"}},
      {"getCertEncoded", [&] { empty->getCertEncoded(DataFormat::DER); }, {"getCertEncoded Certificate is empty"}},
      {"duplicate", [&] { empty->duplicate(); }, {"duplicate Certificate is empty"}},
      {"getThumbprint", [&] { empty->getThumbprint(); }, {"getThumbprint Certificate is empty"}},
      {"hash", [&] { empty->hash(); }, {"hash Certificate is empty"}},
      {"hash id", [&] { empty->hash(CALG_SHA_256); }, {"hash Error get Certificate hash", "hash Certificate is empty"}},
      {"hash name", [&] { empty->hash(KorvaneHandle<std::string>(new std::string("SHA256"))); },
       {"hash Error get Certificate hash", "hash Certificate is empty"}},
      {"compare", [&] { empty->compare(fromNull); }, {"compare Certificate is empty"}},
      {"equals", [&] { empty->equals(fromNull); }, {"equals Certificate is empty"}},
      {"getKeyUsageString", [&] { empty->getKeyUsageString(); },
       {"getKeyUsageString Error get Key Usage", "getKeyUsage Certificate is empty"}},
      {"isCA", [&] { empty->isCA(); }, {"isCA Certificate is empty"}},
      {"isSelfSigned", [&] { empty->isSelfSigned(); }, {"getIssuerName Certificate is empty"}},
      {"getSubjectName", [&] { empty->getSubjectName(); }, {"getSubjectName Certificate is empty"}},
      {"getOCSPUrls", [&] { empty->getOCSPUrls(); }, {"getOCSPUrls Certificate is empty"}},
      {"getSubjectKeyIdentifier", [&] { empty->getSubjectKeyIdentifier(); },
       {"getSubjectKeyIdentifier Certificate is empty"}},
      {"getSerialNumber", [&] { empty->getSerialNumber(); }, {"getSerialNumber Certificate is empty"}},
  };
  // failure runs the call and returns the text of what it threw, or an empty text when nothing was
  // thrown; messages splits that text into the chain that is compared.
  for (const auto& c : cases) {
    const std::string d = failure(c.fn);
    EXPECT_EQ(messages(d), c.chain) << c.what << ":\n" << d;
    EXPECT_NE(d.find("\n" + unit), std::string::npos) << d;
  }
  EXPECT_EQ(Certificate::OIDToAlgId("1.2.643.7.1.1.1.2"), 0x2E3Du);  // reads no certificate
}

// Four encodings of one certificate go through read and import, which differ in one point: read
// insists on the armour lines for BASE64, while import also takes the bare Base64 body. Success is
// judged by the SHA-1 thumbprint, so each accepted form must yield the same encoded bytes.
TEST(CertificateTest, LoadingInBothFormsAndItsFailures) {
  t::TempDir dir("wrapper-cert");
  const std::string pem = t::read_file(t::pki_file("user256.crt"));
  const std::string der = derOf("user256.crt");
  // b is the first character after the BEGIN line and e the start of the END line, so bare is the
  // Base64 body with its line breaks but without armour.
  const size_t b = pem.find('\n') + 1, e = pem.find("-----END");
  const std::string bare = pem.substr(b, e - b);
  std::string tight = pem;  // ends at its last byte, no line feed
  while (!tight.empty() && tight.back() == '\n') tight.pop_back();
  t::write_file(dir.file("pem"), pem);
  t::write_file(dir.file("tight"), tight);
  t::write_file(dir.file("der"), der);
  t::write_file(dir.file("bare"), bare);
  t::write_file(dir.file("empty"), "");
  const struct {
    const char* file;
    DataFormat::DATA_FORMAT format;
    Strings chain;  // empty: loads
  } cases[] = {
      {"pem", DataFormat::BASE64, {}},
      {"tight", DataFormat::BASE64, {}},
      {"der", DataFormat::DER, {}},
      {"der", static_cast<DataFormat::DATA_FORMAT>(5), {}},  // any other value is DER
      {"bare", DataFormat::BASE64, {"read Error read certificate", "read CryptStringToBinary. Error: 0x"}},
      {"der", DataFormat::BASE64, {"read Error read certificate", "read CryptStringToBinary. Error: 0x"}},
      {"pem", DataFormat::DER, {"read Error read certificate", "read CertCreateCertificateContext. Error: 0x8009"}},
      {"empty", DataFormat::DER, {"read Error read certificate", "read Empty file"}},
      {"missing", DataFormat::DER, {"read Error read certificate", "read fopen. Error: 0x"}},
  };
  const std::string thumb = lowerNoColons(opensslValue({"x509", "-noout", "-fingerprint", "-sha1", "-in", t::pki_file("user256.crt")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.format));
    // A fresh, empty certificate for each row, so that isEmpty after a failed read says something
    // about that read alone.
    HeldCert h;
    const std::string d = failure([&] { h->read(new std::string(dir.file(c.file)), c.format); });
    if (c.chain.empty()) {
      EXPECT_EQ(d, "");
      EXPECT_EQ(hex(*h->getThumbprint()), thumb);
      continue;
    }
    const Strings got = messages(d);
    ASSERT_EQ(got.size(), 2u) << d;
    EXPECT_EQ(got[0], c.chain[0]);
    // Only the start is compared, since rfind(text, 0) == 0 means "begins with". The expected
    // texts stop inside the error number, so the remaining digits are free to differ.
    EXPECT_EQ(got[1].rfind(c.chain[1], 0), 0u) << got[1];
    // A failed read must leave the object empty, not half filled.
    EXPECT_TRUE(h->isEmpty());
  }
  // import takes Base64 with or without header lines, and DER with zero bytes inside.
  for (const std::string& text : {pem, bare, tight}) {
    HeldCert h;
    h->import(new std::string(text), DataFormat::BASE64);
    EXPECT_EQ(hex(*h->getThumbprint()), thumb);
  }
  // The std::string carries its length, so zero bytes inside the DER do not cut it short.
  HeldCert h;
  h->import(new std::string(der), DataFormat::DER);
  EXPECT_EQ(hex(*h->getThumbprint()), thumb);
  HeldCert bad;
  // This text is valid Base64, so the decoding step passes and the failure has to come from
  // building the certificate context out of the decoded bytes.
  const Strings chain = messages(failure([&] { bad->import(new std::string("QUJD"), DataFormat::BASE64); }));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "import Error read certificate");
  EXPECT_EQ(chain[1].rfind("import CertCreateCertificateContext. Error: 0x8009", 0), 0u) << chain[1];
}

TEST(CertificateTest, WritingEncodedFormsAndRoundTrips) {
  t::TempDir dir("wrapper-cert");
  HeldCert c(t::pki_file("user512.crt"), DataFormat::BASE64);
  const std::string der = derOf("user512.crt");
  c->write(new std::string(dir.file("out.der")), DataFormat::DER);
  // DER is written byte for byte, with nothing added or left out.
  EXPECT_EQ(t::read_file(dir.file("out.der")), der);
  c->write(new std::string(dir.file("out.pem")), DataFormat::BASE64);
  const std::string pem = t::read_file(dir.file("out.pem"));
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  // 26 is the 25 characters of the END line plus its line feed, so nothing may follow the armour.
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  HeldCert back(dir.file("out.pem"), DataFormat::BASE64);
  EXPECT_EQ(*back->getThumbprint(), *c->getThumbprint());
  // openssl reads what was written.
  t::ProcessResult r = t::run_openssl({"x509", "-in", dir.file("out.pem"), "-noout", "-subject"});
  EXPECT_TRUE(r.ok()) << r.output();

  EXPECT_EQ(*c->getCertEncoded(DataFormat::DER), der);
  EXPECT_EQ(*c->getCertEncoded(DataFormat::BASE64), pem);
  // An unknown format gives an empty text here, whereas read takes any value other than BASE64 as
  // DER.
  EXPECT_EQ(*c->getCertEncoded(static_cast<DataFormat::DATA_FORMAT>(2)), "");
  unsigned int length = 0;
  // Despite its name the method gives Base64 text for these flags. The text ends with a zero byte
  // that length does not count, CRYPT_STRING_NOCRLF keeps it on one line, and the caller releases
  // it with std::free.
  char* text = c->CertBase64ToDer(CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, &length);
  EXPECT_EQ(std::string(text).size(), length);
  EXPECT_EQ(std::string(text).find('\n'), std::string::npos);
  std::free(text);

  // A write into a folder that does not exist fails and creates nothing.
  const Strings chain = messages(failure([&] { c->write(new std::string(dir.file("no/x")), DataFormat::DER); }));
  // The fopen failure is reported directly, with no outer message around it.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].rfind("write fopen. Error: 0x", 0), 0u);
}

TEST(CertificateTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
  t::TempDir dir("wrapper-cert");
  const std::string path = dir.file("kept.pem");
  t::write_file(path, "previous");
  HeldCert c(t::pki_file("user256.crt"), DataFormat::BASE64);
  // A file-size limit makes the writes fail as a full disk would.
  const int status = t::run_child([&] {
    // Crossing the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored the write call returns an error instead, which is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // 100 bytes is less than either form of the certificate needs. The hard limit is lowered too
    // and an ordinary process cannot raise it again, which is why this runs in a child process.
    rlimit lim{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    int failures = 0;
    for (auto format : {DataFormat::BASE64, DataFormat::DER}) {
      const Strings chain = messages(failure([&] { c->write(new std::string(path), format); }));
      if (chain == Strings{"write Error fwrite"}) ++failures;
    }
    // The exit code tells the outcomes apart: 0 when both formats failed as expected, 20 or 21
    // when none or one did, and 10 when the limit could not be set.
    return failures == 2 ? 0 : 20 + failures;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t::read_file(path), "previous");
}

TEST(CertificateTest, HashesAgainstOpenssl) {
  const std::string path = t::pki_file("user256.crt");
  HeldCert c(path, DataFormat::BASE64);
  // openssl's digest of the certificate for one option such as "-sha256", brought to the form that
  // hex gives.
  auto fingerprint = [&](const char* md) {
    return lowerNoColons(opensslValue({"x509", "-noout", "-fingerprint", md, "-in", path}));
  };
  EXPECT_EQ(c->getThumbprint()->size(), 20u);
  EXPECT_EQ(hex(*c->getThumbprint()), fingerprint("-sha1"));
  // hash without arguments is the thumbprint, that is SHA-1 over the encoded certificate.
  EXPECT_EQ(*c->hash(), *c->getThumbprint());
  const struct {
    const char* name;
    // The openssl digest that the name has to match. Only the spellings in all upper or all lower
    // case are recognised here; "Sha256" and unknown names fall back to SHA-1 without a failure.
    const char* md;
  } names[] = {{"SHA256", "-sha256"}, {"sha256", "-sha256"}, {"md5", "-md5"}, {"MD5", "-md5"},
               {"Sha256", "-sha1"},   {"whatever", "-sha1"}, {"sha1", "-sha1"}};
  for (const auto& n : names)
    EXPECT_EQ(hex(*c->hash(KorvaneHandle<std::string>(new std::string(n.name)))), fingerprint(n.md)) << n.name;
  // The GOST hashes by identifier, against the engine's digests.
  t::TempDir dir("wrapper-cert");
  // openssl dgst hashes the bytes of a file, so it is given the DER form, the same bytes that the
  // certificate hashes cover.
  t::write_file(dir.file("c.der"), derOf("user256.crt"));
  const struct {
    unsigned alg;
    const char* md;
  } ids[] = {{CALG_GR3411_2012_256, "-md_gost12_256"}, {CALG_GR3411_2012_512, "-md_gost12_512"},
             {CALG_GR3411, "-md_gost94"},              {CALG_SHA_512, "-sha512"}};
  for (const auto& i : ids) {
    t::ProcessResult r = t::run_openssl({"dgst", i.md, "-r", dir.file("c.der")});
    ASSERT_TRUE(r.ok()) << r.output();
    // With -r openssl prints the digest first and the file name after a space, so the text up to
    // the first space is the digest.
    EXPECT_EQ(hex(*c->hash(i.alg)), r.out.substr(0, r.out.find(' '))) << i.md;
  }
  // An unknown identifier fails, unlike an unknown name, which falls back to SHA-1.
  const Strings chain = messages(failure([&] { c->hash(0x1234u); }));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "hash Error get Certificate hash");
  EXPECT_EQ(chain[1].rfind("hash CryptCreateHash. Error: 0x", 0), 0u) << chain[1];
}

TEST(CertificateTest, DuplicatesComparisonAndTheReferenceProtocol) {
  HeldCert a(t::pki_file("user256.crt"), DataFormat::BASE64);
  HeldCert other(t::pki_file("user512.crt"), DataFormat::BASE64);
  HeldCert dup(a->duplicate());
  // The duplicate shares the context instead of copying it, hence the same pointer.
  EXPECT_EQ(dup->getCertContext(), a->getCertContext());
  EXPECT_EQ(a->compare(dup.c), 0);
  EXPECT_TRUE(a->equals(dup.c));
  EXPECT_EQ(a->compare(other.c), 1);
  EXPECT_FALSE(a->equals(other.c));
  // An empty certificate as the argument is simply different for compare, but equals fails on it,
  // as the next lines check. Code that may meet an empty certificate cannot replace one call by
  // the other.
  EXPECT_EQ(a->compare(KorvaneHandle<Certificate>(new Certificate())), 1);
  const Strings chain = messages(failure([&] { a->equals(KorvaneHandle<Certificate>(new Certificate())); }));
  EXPECT_EQ(chain, Strings{"getThumbprint Certificate is empty"});

  // Taking the context of a duplicate and dropping the duplicate: the context stays usable
  // until its taker releases it.
  PCCERT_CONTEXT taken;
  {
    KorvaneHandle<Certificate> d = a->duplicate();
    taken = d->getCertContext();
  }
  // dwVersion counts from 0, so 2 is a v3 certificate. Reading it here also shows that the context
  // outlived d.
  EXPECT_EQ(taken->pCertInfo->dwVersion, 2u);
  {
    // A certificate made from a context takes a reference of its own.
    KorvaneHandle<Certificate> view(new Certificate(taken));
    EXPECT_EQ(*view->getSubjectFriendlyName(), "user256");
    // Gives back the reference behind view. The one held by taken is separate, so taken can still
    // be read after this block and is released once on its own.
    CertFreeCertificateContext(view->getCertContext());
  }
  EXPECT_EQ(taken->cbCertEncoded, a->getCertContext()->cbCertEncoded);
  CertFreeCertificateContext(taken);
  // The held certificate still works: every reference taken was given back once.
  EXPECT_EQ(*a->getSubjectFriendlyName(), "user256");
}

TEST(CertificateTest, OneCertificateSharedByEightThreads) {
  // Module queues share objects by handle: counts, duplicates and getters from many threads.
  t::TempDir dir("wrapper-cert");
  // The log is running during the test, so the calls made by the eight threads may write to it at
  // the same time.
  Logger::GetLogger()->start(dir.file("log").c_str(), 0xFF);
  HeldCert shared(t::pki_file("user256.crt"), DataFormat::BASE64);
  const std::string thumb = *shared->getThumbprint();
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed, and the
  // values are read after the threads have been joined.
  std::vector<int> bad(8, 0);
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 40; ++k) {
        // Copying the handle raises the shared use count, so the count itself is under contention
        // from all eight threads.
        KorvaneHandle<Certificate> mine = shared.c;
        KorvaneHandle<Certificate> dup = mine->duplicate();
        if (*dup->getThumbprint() != thumb || *dup->getSubjectFriendlyName() != "user256") ++bad[i];
        KorvaneHandle<CertificateCollection> list(new CertificateCollection());
        list->push(dup);
        list->push(mine);
        // Element 0 is dup, whose reference has to be given back in each round. mine stands for
        // the shared certificate, whose reference belongs to shared and must not be released here.
        CertFreeCertificateContext(list->items(0)->getCertContext());
      }
    });
  }
  // The join comes before the log is stopped and before bad is read; otherwise a thread could
  // still be using either.
  for (auto& th : threads) th.join();
  Logger::GetLogger()->stop();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  // Only the handle inside shared is left: the copies in the threads and in their collections must
  // all have been dropped. A lost update of the count would show up here.
  EXPECT_EQ(shared.c.useCount(), 1);
  EXPECT_EQ(*shared->getThumbprint(), thumb);
}

TEST(CertificateCollectionTest, OrderSharingAndBounds) {
  HeldCert a(t::pki_file("user2001.crt"), DataFormat::BASE64);
  HeldCert b(t::pki_file("user256.crt"), DataFormat::BASE64);
  HeldCert c(t::pki_file("user512.crt"), DataFormat::BASE64);
  // The count record behind the handle, kept so that the number of handles can be read at each
  // stage without making another one.
  auto* holder = a.c.holder();
  {
    KorvaneHandle<CertificateCollection> list(new CertificateCollection());
    EXPECT_EQ(list->length(), 0);
    EXPECT_THROW(list->items(0), std::out_of_range);
    // pop on an empty collection does nothing, while items on the same collection throws.
    list->pop();  // nothing to remove
    list->push(a.c);
    list->push(a.c);  // the same handle twice: two elements, one certificate
    EXPECT_EQ(list->items(0).holder(), list->items(1).holder());
    // The handle in a plus the two elements of the collection.
    EXPECT_EQ(holder->count(), 3);
    // Removes the last element, so the collection goes from two handles of a to one, and after the
    // next two pushes holds a, b, c.
    list->pop();
    list->push(b.c);
    list->push(c.c);
    EXPECT_EQ(list->length(), 3);
    EXPECT_THROW(list->items(-1), std::out_of_range);
    EXPECT_THROW(list->items(3), std::out_of_range);
    // An index outside the collection is ignored by removeAt, although items throws for the same
    // values.
    list->removeAt(3);
    list->removeAt(-1);
    EXPECT_EQ(list->length(), 3);
    list->removeAt(0);
    EXPECT_EQ(list->length(), 2);
    EXPECT_EQ(*list->items(0)->getSubjectFriendlyName(), "user256");
    EXPECT_EQ(*list->items(1)->getSubjectFriendlyName(), "user512");
    // Puts a back in, so that the collection still holds a reference to it when it is destroyed;
    // without this the count of 1 below would have been reached already by removeAt(0).
    list->push(a.c);
  }
  // Destroying the collection leaves the certificates held elsewhere intact.
  EXPECT_EQ(holder->count(), 1);
  EXPECT_EQ(*a->getSubjectFriendlyName(), "user2001");
}

}  // namespace
