// CRLs over the test PKI and over small CAs made in the test: getters against openssl, loading
// and writing (the Base64 form the writer makes is read back), hashes, comparison, references.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pki/cert.h"
#include "pki/crl.h"
#include "pki/crls.h"
#include "store/pkistore.h"
#include "test_support.h"
#include "wrapper_test_util.h"

namespace {

using wrapper_test::failure;
using wrapper_test::HeldCert;
using wrapper_test::messages;
using Strings = std::vector<std::string>;
namespace t = azu::test;

std::string hex(const std::string& bytes) {
  char* text = nullptr;
  PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned int>(bytes.size()), &text);
  std::string out(text);
  std::free(text);
  return out;
}

std::string opensslLine(const std::vector<std::string>& args) {
  t::ProcessResult r = t::run_openssl(args);
  EXPECT_TRUE(r.ok()) << r.output();
  return r.out.substr(0, r.out.find('\n'));
}

std::string isoDate(const std::string& opensslDate) {
  t::ProcessResult r = t::run_program({"date", "-u", "-d", opensslDate, "+%Y-%m-%dT%H:%M:%S.000Z"});
  return r.out.substr(0, r.out.find('\n'));
}

std::string derOfCrl(const std::string& path, const std::string& dir) {
  const std::string out = dir + "/crl.der";
  t::ProcessResult r = t::run_openssl({"crl", "-in", path, "-outform", "DER", "-out", out});
  EXPECT_TRUE(r.ok()) << r.output();
  return t::read_file(out);
}

KorvaneHandle<CRL> load(const std::string& path, DataFormat::DATA_FORMAT format = DataFormat::BASE64) {
  KorvaneHandle<CRL> crl(new CRL());
  crl->read(new std::string(path), format);
  return crl;
}

// A self-signed EC CA with the given subject and one CRL of it, with or without extensions.
std::string makeCrl(const t::TempDir& dir, const std::string& subject, bool extensions) {
  const std::string d = dir.path();
  t::write_file(d + "/index.txt", "");
  t::write_file(d + "/crlnumber", "05\n");
  t::write_file(d + "/ca.cnf",
                "[ ca ]\ndefault_ca = c\n[ c ]\ndatabase = " + d + "/index.txt\n" +
                    (extensions ? "crlnumber = " + d + "/crlnumber\ncrl_extensions = e\n" : "") +
                    "default_md = sha256\ndefault_crl_days = 30\n[ e ]\nauthorityKeyIdentifier = keyid:always\n"
                    "[ v3 ]\nsubjectKeyIdentifier = hash\nbasicConstraints = critical, CA:TRUE\n");
  t::ProcessResult r = t::run_openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-subj", subject,
                                       "-days", "1", "-config", d + "/ca.cnf", "-extensions", "v3"});
  EXPECT_TRUE(r.ok()) << r.output();
  r = t::run_openssl({"ca", "-gencrl", "-config", d + "/ca.cnf", "-keyfile", d + "/ca.key", "-cert", d + "/ca.crt",
                      "-out", d + "/ca.crl"});
  EXPECT_TRUE(r.ok()) << r.output();
  return d + "/ca.crl";
}

TEST(CrlTest, GettersAgainstOpenssl) {
  HeldCert ca(t::pki_file("ca.crt"), DataFormat::BASE64);
  const std::string caKeyId = hex(*ca->getSubjectKeyIdentifier());
  t::TempDir dir("wrapper-crl");
  for (const char* name : {"ca.crl", "nonext.crl", "bignum.crl"}) {
    SCOPED_TRACE(name);
    const std::string path = t::pki_file(name);
    KorvaneHandle<CRL> crl = load(path);
    EXPECT_EQ(crl->getVersion(), 2);
    EXPECT_EQ(*crl->getIssuerName(), "C=RU, O=Azu Test, CN=Azu Test CA");
    EXPECT_EQ(*crl->getIssuerName(), opensslLine({"crl", "-noout", "-issuer", "-nameopt",
                                                  "sep_comma_plus_space,sname,utf8", "-in", path}).substr(7));
    EXPECT_EQ(*crl->getIssuerFriendlyName(), "Azu Test CA");
    EXPECT_EQ(*crl->getSignatureAlgorithm(), "1.2.643.7.1.1.3.2");
    EXPECT_EQ(*crl->getThisUpdate(), isoDate(opensslLine({"crl", "-noout", "-lastupdate", "-in", path}).substr(11)));
    const std::string next = opensslLine({"crl", "-noout", "-nextupdate", "-in", path});
    if (std::string(name) == "nonext.crl") {
      EXPECT_EQ(*crl->getNextUpdate(), "1601-01-01T00:00:00.000Z");
    } else {
      EXPECT_EQ(*crl->getNextUpdate(), isoDate(next.substr(11)));
    }
    EXPECT_EQ(hex(*crl->getAuthorityKeyid()), caKeyId);
    t::ProcessResult sum = t::run_program({"sha1sum", [&] {
                                             t::write_file(dir.file("der"), derOfCrl(path, dir.path()));
                                             return dir.file("der");
                                           }()});
    EXPECT_EQ(hex(*crl->getThumbprint()), sum.out.substr(0, 40));
    const std::string number = opensslLine({"crl", "-noout", "-crlnumber", "-in", path}).substr(10);
    t::ProcessResult dec = t::run_program({"python3", "-c", "print(int('" + number + "', 16))"});
    EXPECT_EQ(*crl->getCrlNumberText() + "\n", dec.out);
  }
  EXPECT_EQ(load(t::pki_file("ca.crl"))->getCrlNumber(), 4096);
  // A 20-octet CRL number does not fit the 32-bit getter.
  const Strings chain = messages(failure([] { load(t::pki_file("bignum.crl"))->getCrlNumber(); }));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].rfind("getCrlNumber CryptDecodeObjectEx. Error: 0x8009", 0), 0u) << chain[0];
}

TEST(CrlTest, IssuerDisplayNameIsTheCommonNameAttribute) {
  const struct {
    const char* subject;
    const char* name;
  } cases[] = {
      // "CN=" inside an earlier value, and attributes after the common name.
      {"/OU=ACN=Z/CN=Real CA/O=After", "Real CA"},
      {"/C=RU/O=No Common Name", ""},
      {"/CN=Only", "Only"},
  };
  for (const auto& c : cases) {
    t::TempDir dir("wrapper-crl");
    KorvaneHandle<CRL> crl = load(makeCrl(dir, c.subject, false));
    EXPECT_EQ(*crl->getIssuerFriendlyName(), c.name) << c.subject << ": " << *crl->getIssuerName();
  }
}

TEST(CrlTest, VersionOneWithoutExtensions) {
  t::TempDir dir("wrapper-crl");
  KorvaneHandle<CRL> crl = load(makeCrl(dir, "/CN=Plain CA", false));
  EXPECT_EQ(crl->getVersion(), 1);
  EXPECT_EQ(*crl->getAuthorityKeyid(), "");
  EXPECT_EQ(crl->getCrlNumber(), 0);
  EXPECT_EQ(*crl->getCrlNumberText(), "0");
  t::TempDir dir2("wrapper-crl");
  KorvaneHandle<CRL> withExt = load(makeCrl(dir2, "/CN=Ext CA", true));
  EXPECT_EQ(withExt->getCrlNumber(), 5);
  EXPECT_EQ(*withExt->getCrlNumberText(), "5");
  EXPECT_EQ(withExt->getAuthorityKeyid()->size(), 20u);

  // A stored version that is neither 0 nor 1 is refused when the context is made, so no CRL
  // object ever holds one.
  std::string der = derOfCrl(t::pki_file("ca.crl"), dir.path());
  ASSERT_EQ(der.substr(7, 3), std::string("\x02\x01\x01", 3));
  der[9] = 2;
  KorvaneHandle<CRL> odd(new CRL());
  const Strings chain = messages(failure([&] { odd->import(new std::string(der), DataFormat::DER); }));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "import Error read CRL");
  EXPECT_EQ(chain[1].rfind("import CertCreateCRLContext. Error: 0x8009", 0), 0u) << chain[1];
}

TEST(CrlTest, EmptyCrlFailures) {
  KorvaneHandle<CRL> empty(new CRL());
  KorvaneHandle<CRL> fromNull(new CRL(static_cast<PCCRL_CONTEXT>(nullptr)));
  EXPECT_EQ(empty->getCrlContext(), nullptr);
  EXPECT_EQ(fromNull->getCrlContext(), nullptr);
  const struct {
    const char* what;
    std::function<void()> fn;
  } cases[] = {
      {"getVersion", [&] { empty->getVersion(); }},
      {"getIssuerName", [&] { empty->getIssuerName(); }},
      {"getIssuerFriendlyName", [&] { empty->getIssuerFriendlyName(); }},
      {"getSignatureAlgorithm", [&] { empty->getSignatureAlgorithm(); }},
      {"getThisUpdate", [&] { empty->getThisUpdate(); }},
      {"getNextUpdate", [&] { empty->getNextUpdate(); }},
      {"getAuthorityKeyid", [&] { empty->getAuthorityKeyid(); }},
      {"getCrlNumber", [&] { empty->getCrlNumber(); }},
      {"getCrlNumberText", [&] { empty->getCrlNumberText(); }},
      {"duplicate", [&] { empty->duplicate(); }},
      {"write", [&] { empty->write(new std::string("/nonexistent/x"), DataFormat::DER); }},
      {"compare", [&] { empty->compare(fromNull); }},
      {"equals", [&] { empty->equals(fromNull); }},
      {"getThumbprint", [&] { empty->getThumbprint(); }},
      {"hash", [&] { empty->hash(); }},
      {"hash", [&] { empty->hash(CALG_SHA1); }},
      {"hash", [&] { empty->hash(KorvaneHandle<std::string>(new std::string("SHA256"))); }},
      {"getCRLEncoded", [&] { empty->getCRLEncoded(DataFormat::DER); }},
  };
  for (const auto& c : cases) {
    const std::string d = failure(c.fn);
    EXPECT_EQ(messages(d), Strings{std::string(c.what) + " CRL is empty"}) << d;
    EXPECT_NE(d.find("\nios/include/wrapper/src/pki/crl:"), std::string::npos) << d;
  }
}

TEST(CrlTest, LoadingWritingAndTheBase64Forms) {
  t::TempDir dir("wrapper-crl");
  const std::string der = derOfCrl(t::pki_file("ca.crl"), dir.path());
  const std::string pem = t::read_file(t::pki_file("ca.crl"));
  const std::string bare = pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
  t::write_file(dir.file("der"), der);
  t::write_file(dir.file("pem"), pem);
  t::write_file(dir.file("bare"), bare);
  t::write_file(dir.file("empty"), "");
  const std::string thumb = hex(*load(dir.file("der"), DataFormat::DER)->getThumbprint());
  const struct {
    const char* file;
    DataFormat::DATA_FORMAT format;
    const char* inner;  // null: loads
  } cases[] = {
      {"der", DataFormat::DER, nullptr},
      {"pem", DataFormat::BASE64, nullptr},
      {"bare", DataFormat::BASE64, nullptr},  // as the writer below makes it
      {"der", DataFormat::BASE64, "read CryptStringToBinary. Error: 0x"},
      {"pem", DataFormat::DER, "read CertCreateCRLContext. Error: 0x8009"},
      {"empty", DataFormat::DER, "read Empty file"},
      {"missing", DataFormat::BASE64, "read fopen. Error: 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.format));
    KorvaneHandle<CRL> crl(new CRL());
    const Strings chain = messages(failure([&] { crl->read(new std::string(dir.file(c.file)), c.format); }));
    if (c.inner == nullptr) {
      EXPECT_TRUE(chain.empty());
      EXPECT_EQ(hex(*crl->getThumbprint()), thumb);
      continue;
    }
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "read Error read CRL");
    EXPECT_EQ(chain[1].rfind(c.inner, 0), 0u) << chain[1];
    EXPECT_EQ(crl->getCrlContext(), nullptr);
  }
  for (const std::string& text : {pem, bare}) {
    KorvaneHandle<CRL> crl(new CRL());
    crl->import(new std::string(text), DataFormat::BASE64);
    EXPECT_EQ(hex(*crl->getThumbprint()), thumb);
  }

  // Writing: DER bytes as they are; Base64 lines without header lines, read back by read.
  KorvaneHandle<CRL> crl = load(dir.file("pem"));
  crl->write(new std::string(dir.file("out.der")), DataFormat::DER);
  EXPECT_EQ(t::read_file(dir.file("out.der")), der);
  crl->write(new std::string(dir.file("out.b64")), DataFormat::BASE64);
  const std::string b64 = t::read_file(dir.file("out.b64"));
  EXPECT_EQ(b64, bare);
  EXPECT_EQ(*crl->getCRLEncoded(DataFormat::BASE64), bare);
  EXPECT_EQ(*crl->getCRLEncoded(DataFormat::DER), der);
  EXPECT_EQ(*crl->getCRLEncoded(static_cast<DataFormat::DATA_FORMAT>(9)), "");
  EXPECT_EQ(hex(*load(dir.file("out.b64"))->getThumbprint()), thumb);
  const Strings chain = messages(failure([&] { crl->write(new std::string(dir.file("no/x")), DataFormat::DER); }));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].rfind("write fopen. Error: 0x", 0), 0u);
}

TEST(CrlTest, AFailedWriteIsReportedAndKeepsTheOldFile) {
  t::TempDir dir("wrapper-crl");
  const std::string path = dir.file("kept.crl");
  t::write_file(path, "previous");
  KorvaneHandle<CRL> crl = load(t::pki_file("ca.crl"));
  const int status = t::run_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    int failures = 0;
    for (auto format : {DataFormat::BASE64, DataFormat::DER}) {
      const Strings chain = messages(failure([&] { crl->write(new std::string(path), format); }));
      if (chain == Strings{"write Error fwrite"}) ++failures;
    }
    return failures == 2 ? 0 : 20 + failures;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t::read_file(path), "previous");
}

TEST(CrlTest, HashesComparisonAndReferences) {
  t::TempDir dir("wrapper-crl");
  KorvaneHandle<CRL> a = load(t::pki_file("ca.crl"));
  KorvaneHandle<CRL> b = load(t::pki_file("nonext.crl"));
  t::write_file(dir.file("der"), derOfCrl(t::pki_file("ca.crl"), dir.path()));
  t::ProcessResult s256 = t::run_program({"sha256sum", dir.file("der")});
  EXPECT_EQ(hex(*a->hash(KorvaneHandle<std::string>(new std::string("SHA256")))), s256.out.substr(0, 64));
  EXPECT_EQ(a->hash(KorvaneHandle<std::string>(new std::string("Sha256")))->size(), 20u);
  EXPECT_EQ(a->hash(KorvaneHandle<std::string>(new std::string("MD5")))->size(), 16u);
  EXPECT_EQ(*a->hash(), *a->getThumbprint());
  const Strings chain = messages(failure([&] { a->hash(0x1234u); }));
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "hash Error get CRl hash");

  KorvaneHandle<CRL> dup = a->duplicate();
  EXPECT_EQ(dup->getCrlContext(), a->getCrlContext());
  EXPECT_TRUE(a->compare(dup));
  EXPECT_TRUE(a->equals(dup));
  EXPECT_FALSE(a->compare(b));
  EXPECT_FALSE(a->equals(b));
  EXPECT_FALSE(a->compare(KorvaneHandle<CRL>(new CRL())));
  EXPECT_EQ(messages(failure([&] { a->equals(KorvaneHandle<CRL>(new CRL())); })),
            Strings{"getThumbprint CRL is empty"});
  // A CRL made from a context takes its own reference; the caller keeps and frees its own.
  PCCRL_CONTEXT mine = CertDuplicateCRLContext(a->getCrlContext());
  { KorvaneHandle<CRL> view(new CRL(mine)); }
  dup = KorvaneHandle<CRL>();
  EXPECT_EQ(mine->cbCrlEncoded, a->getCrlContext()->cbCrlEncoded);
  CertFreeCRLContext(mine);
  // Reading over a held context gives the old reference back (the leak checker watches).
  a->read(new std::string(t::pki_file("bignum.crl")), DataFormat::BASE64);
  EXPECT_NE(*a->getCrlNumberText(), "4096");
}

TEST(CrlCollectionTest, OrderAndBounds) {
  KorvaneHandle<CRL> a = load(t::pki_file("ca.crl"));
  KorvaneHandle<CRL> b = load(t::pki_file("nonext.crl"));
  KorvaneHandle<CrlCollection> list(new CrlCollection());
  list->pop();
  EXPECT_THROW(list->items(0), std::out_of_range);
  list->push(a);
  list->push(b);
  list->push(a);
  EXPECT_EQ(list->length(), 3);
  EXPECT_THROW(list->items(-1), std::out_of_range);
  EXPECT_THROW(list->items(3), std::out_of_range);
  list->removeAt(7);
  list->removeAt(0);
  EXPECT_EQ(list->length(), 2);
  EXPECT_EQ(list->items(0).holder(), b.holder());
  EXPECT_EQ(list->items(1).holder(), a.holder());
  list = KorvaneHandle<CrlCollection>();
  EXPECT_EQ(a.useCount(), 1);
  EXPECT_EQ(a->getVersion(), 2);
}

}  // namespace
