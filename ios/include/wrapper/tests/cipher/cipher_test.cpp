// Cipher: encryption read back by the openssl CLI (each cipher, DER and BASE64, piece
// boundaries), the recipient checks, the listing of recipients in "MY", and the failures that
// must leave no output behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "common/excep.h"
#include "pki/cipher.h"
#include "test_support.h"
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

// Bytes from a generator seeded with seed + n, so a size gives the same text in every run and
// different sizes start from different seeds. Each byte is the low byte of one generated number.
std::string randomText(size_t n, unsigned seed = 5) {
  std::mt19937 gen(seed + static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Recipients by fixture name; their references go back when the holder goes.
struct Recipients {
  // Owns the certificates for as long as the message is being made, while list refers to the same
  // ones. Being declared first, it is destroyed after list.
  std::vector<std::unique_ptr<HeldCert>> held;
  KorvaneHandle<CertificateCollection> list{new CertificateCollection()};
  explicit Recipients(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      held.push_back(std::make_unique<HeldCert>(pki_file(n + ".crt"), DataFormat::BASE64));
      // The order of the names becomes the order of the recipients, and the position is the index
      // that the refusal messages name.
      list->push(held.back()->c);
    }
  }
};

// Encrypts one file to the named fixtures. alg is a plain int, so a test can also pass a value
// outside the enumeration, and the recipients stay alive until encrypt has returned.
void encryptFile(const std::vector<std::string>& names, const std::string& in, const std::string& out, int alg,
                 DataFormat::DATA_FORMAT format, bool keyAgreement = false) {
  Recipients r(names);
  Cipher c;
  c.addRecipientsCerts(r.list);
  c.encrypt(new std::string(in), new std::string(out), static_cast<EncryptAlg::ENCRYPT_ALG>(alg), format, keyAgreement);
}

// The CLI's plaintext of our message for recipient name.
std::string cliDecrypt(const TempDir& t, const std::string& der, const std::string& name) {
  // Each call writes the same cli.out, so the text is returned rather than the path. Both the key
  // and the certificate are given, which makes the CLI open the message as that one recipient.
  auto r = run_openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", der, "-inkey", pki_file(name + ".key"),
                        "-recip", pki_file(name + ".crt"), "-out", t.file("cli.out")});
  EXPECT_TRUE(r.ok()) << r.err;
  return read_file(t.file("cli.out"));
}

// The CLI's known fault: past the first 4096 (Kuznyechik) or 1024 (Magma) bytes it decrypts the
// 2015 ciphers with the wrong section; what comes before must be right.
void expectCliPlaintext(const std::string& got, const std::string& want, int alg) {
  if (got == want) return;
  // The first position from which a difference is tolerated. Cipher 0 has no such position, so any
  // difference fails the last check; with cipher 1 a first difference at 1024 passes and one at
  // 1023 fails.
  const size_t limit = alg == 2 ? 4096 : alg == 1 ? 1024 : 0;
  // Equal length is needed before the scan below: two different texts of one length must differ at
  // some position, so the loop ends inside both.
  ASSERT_EQ(got.size(), want.size());
  size_t first = 0;
  while (got[first] == want[first]) first++;
  EXPECT_GE(first, limit) << "first difference at " << first;
  EXPECT_NE(limit, 0u) << "GOST 28147-89 must decrypt exactly";
}

TEST(CipherEncrypt, ReadByTheCliForEachCipherAndPieceBoundary) {
  TempDir t;
  // One byte, then the sizes just below, at and above 1024 and 65536, and finally a text that
  // spans several pieces of 65536.
  const size_t sizes[] = {1, 1023, 1024, 1025, 65535, 65536, 65537, 200000};
  for (int alg = 0; alg < 3; alg++) {
    for (size_t n : sizes) {
      SCOPED_TRACE("alg " + std::to_string(alg) + " size " + std::to_string(n));
      const std::string plain = randomText(n);
      write_file(t.file("p"), plain);
      encryptFile({"enc256", "enc512"}, t.file("p"), t.file("p.der"), alg, DataFormat::DER);
      expectCliPlaintext(cliDecrypt(t, t.file("p.der"), "enc512"), plain, alg);
      // The other recipient is tried at one size only, which is enough to show that both can open
      // the same message.
      if (n == 65537) expectCliPlaintext(cliDecrypt(t, t.file("p.der"), "enc256"), plain, alg);
    }
  }
}

TEST(CipherEncrypt, Base64LinesOfFortyEightBytes) {
  TempDir t;
  for (size_t n : {10, 100000}) {
    SCOPED_TRACE(n);
    const std::string plain = randomText(n);
    write_file(t.file("p"), plain);
    encryptFile({"enc256"}, t.file("p"), t.file("p.b64"), 0, DataFormat::BASE64);
    const std::string text = read_file(t.file("p.b64"));
    ASSERT_EQ(text.rfind("-----BEGIN CMS-----\r\n", 0), 0u);
    ASSERT_GE(text.size(), 19u);
    // 19 is the 17 characters of the END line plus CR LF.
    EXPECT_EQ(text.substr(text.size() - 19), "-----END CMS-----\r\n");
    std::vector<std::string> lines;
    // The body starts after the BEGIN line, 19 characters plus CR LF.
    size_t at = 21;
    while (at < text.size() - 19) {
      size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    ASSERT_FALSE(lines.empty());
    // 48 bytes make 48 / 3 * 4 = 64 characters. The condition i + 1 < size leaves out the last
    // line, which may be shorter.
    for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines.back().size(), 64u);
    // The CLI reads the armour as PEM.
    auto r = run_openssl({"cms", "-decrypt", "-binary", "-inform", "PEM", "-in", t.file("p.b64"), "-inkey",
                          pki_file("enc256.key"), "-recip", pki_file("enc256.crt"), "-out", t.file("o")});
    ASSERT_TRUE(r.ok()) << r.err;
    // An exact comparison is possible because cipher 0 is used, which the CLI decrypts correctly
    // at any length.
    EXPECT_EQ(read_file(t.file("o")), plain);
  }
}

TEST(CipherEncrypt, RefusalsKeepAnExistingOutput) {
  TempDir t;
  write_file(t.file("p"), "plaintext");
  write_file(t.file("empty"), "");
  struct Case {
    const char* what;
    std::vector<std::string> recipients;
    std::string in;
    int alg;
    bool keyAgreement;
    // The number of texts must match too. The recipient checks fail before the encryption starts
    // and give a single message, while failures during it stand under "Error encrypt".
    std::vector<std::string> texts;  // outermost first (ends of the lines)
  } cases[] = {
      {"no recipients", {}, t.file("p"), 0, false, {"Recipients certificates not set"}},
      {"keyAgreement only, keyEncipherment asked", {"enc256", "agree256"}, t.file("p"), 0, false,
       {"Encryption certificate with index 1 not contains keyEncipherment in keyUsage."}},
      {"keyEncipherment only, keyAgreement asked", {"enc256"}, t.file("p"), 0, true,
       {"Encryption certificate with index 0 not contains keyAgreement in keyUsage."}},
      {"a 2001 key", {"enc2001"}, t.file("p"), 0, false,
       {"Encryption certificate with index 0 public key is not GOST algorithm."}},
      {"an empty file", {"enc256"}, t.file("empty"), 0, false, {"Error encrypt", "Error readFile", "File is empty"}},
      {"a missing file", {"enc256"}, t.file("none"), 0, false, {"Error encrypt", "Error readFile", "fopen. Error: 0x"}},
      {"a cipher value above 2", {"enc256"}, t.file("p"), 3, false,
       {"Error encrypt", "CryptMsgOpenToEncode. Error: 0x80070057"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each row, so that a refusal that damages the output cannot hide behind the
    // row before it.
    write_file(t.file("out"), "old");
    std::string d = failure([&] { encryptFile(c.recipients, c.in, t.file("out"), c.alg, DataFormat::DER, c.keyAgreement); });
    std::vector<std::string> m = messages(d);
    ASSERT_EQ(m.size(), c.texts.size()) << d;
    for (size_t i = 0; i < m.size(); i++) EXPECT_NE(m[i].find(c.texts[i]), std::string::npos) << m[i];
    EXPECT_EQ(read_file(t.file("out")), "old");
  }
  // keyAgreement with the flag is accepted.
  encryptFile({"agree256"}, t.file("p"), t.file("out"), 1, DataFormat::DER, true);
  EXPECT_NE(read_file(t.file("out")), "old");
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(t.path()); it != std::filesystem::directory_iterator(); ++it) entries++;
  // A temporary file left by any of the refusals or by the successful run would raise the count.
  EXPECT_EQ(entries, 3u);  // p, empty, out: no temporary left behind
}

TEST(CipherEncrypt, FullDiskAndHugeFiles) {
  TempDir t;
  write_file(t.file("p"), randomText(100000));
  write_file(t.file("out"), "old");
  // A file-size limit makes the output's writes fail as a full disk would.
  int rc = azu::test::run_child([&] {
    // Without this the signal for crossing the limit would end the child before the failed write
    // could be reported.
    std::signal(SIGXFSZ, SIG_IGN);
    // The message for 100000 bytes of plaintext cannot fit into 20000, so some write has to fail
    // part of the way through.
    struct rlimit lim {20000, 20000};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    std::vector<std::string> m = messages(failure([&] { encryptFile({"enc256"}, t.file("p"), t.file("out"), 0, DataFormat::DER); }));
    // Both ends of the chain are checked, the outer encryption message and the innermost write
    // failure, so that another kind of failure does not pass for a full disk.
    return m.size() >= 2 && m[0].find("Error encrypt") != std::string::npos &&
                   m.back().find("Error fwrite") != std::string::npos
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(t.file("out")), "old");
  // 4 GiB (a sparse file): refused before anything is read or written, both ways.
  {
    std::FILE* f = std::fopen(t.file("huge").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 0x100000000 is 4 GiB, the first size that is refused. ftruncate sets the length without
    // writing the data.
    ASSERT_EQ(::ftruncate(::fileno(f), 0x100000000LL), 0);
    std::fclose(f);
  }
  std::vector<std::string> m =
      messages(failure([&] { encryptFile({"enc256"}, t.file("huge"), t.file("out"), 0, DataFormat::DER); }));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_NE(m[2].find("File is too large"), std::string::npos) << m[2];
  Cipher c;
  m = messages(failure([&] { c.decrypt(new std::string(t.file("huge")), new std::string(t.file("out")), DataFormat::DER); }));
  // decrypt has one message fewer around the refusal than encrypt, so the text is at index 1 here
  // and at index 2 above.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[1].find("File is too large"), std::string::npos) << m[1];
  EXPECT_EQ(read_file(t.file("out")), "old");
}

// Puts the fixture's certificate into the current user's "MY" store; a certificate already there
// is replaced, so adding it twice does no harm. A failed ASSERT leaves only this helper, not the
// calling test.
void addToMy(const std::string& name) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  ASSERT_NE(s, nullptr);
  HeldCert c(pki_file(name + ".crt"), DataFormat::BASE64);
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c->getCertContext(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(s, 0);
}

// The names of the certificates in "MY" that the message is addressed to, in the order the cipher
// returns them. For these fixtures the friendly name is the fixture name, so a test can compare
// plain lists.
std::vector<std::string> listed(const std::string& file, DataFormat::DATA_FORMAT format) {
  Cipher c;
  KorvaneHandle<CertificateCollection> found = c.getDecryptCertificates(new std::string(file), format);
  std::vector<std::string> out;
  for (int64_t i = 0; i < found->length(); i++) {
    HeldCert h(found->items(static_cast<int>(i)));
    out.push_back(*h->getSubjectFriendlyName());
  }
  return out;
}

TEST(CipherListing, RecipientsInMyInRecipientOrder) {
  TempHome home;
  TempDir t;
  write_file(t.file("p"), randomText(70000));
  encryptFile({"agree256"}, t.file("p"), t.file("a.der"), 2, DataFormat::DER, true);
  encryptFile({"enc512", "enc256"}, t.file("p"), t.file("m.b64"), 1, DataFormat::BASE64);
  // With nothing in "MY" the listing is an empty collection, not a failure.
  EXPECT_TRUE(listed(t.file("m.b64"), DataFormat::BASE64).empty());
  addToMy("enc256");
  addToMy("enc512");
  // The store was filled with enc256 first, yet enc512 leads, because the order is that of the
  // recipients in the message.
  EXPECT_EQ(listed(t.file("m.b64"), DataFormat::BASE64), (std::vector<std::string>{"enc512", "enc256"}));
  // "MY" holds two certificates by now, but neither is a recipient of this message.
  EXPECT_TRUE(listed(t.file("a.der"), DataFormat::DER).empty());
  // The CLI's own PEM, read as BASE64.
  auto r = run_openssl({"cms", "-encrypt", "-binary", "-kuznyechik-ctr-acpkm", "-outform", "PEM", "-in", t.file("p"),
                        "-out", t.file("cli.pem"), pki_file("enc512.crt")});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(listed(t.file("cli.pem"), DataFormat::BASE64), std::vector<std::string>{"enc512"});
}

TEST(CipherDecrypt, NoUsableRecipientLeavesNoOutput) {
  TempHome home;
  TempDir t;
  write_file(t.file("p"), randomText(1000));
  encryptFile({"enc256"}, t.file("p"), t.file("m.der"), 0, DataFormat::DER);
  // The DER message read as Base64: its bytes that happen to be Base64 characters, plus enough
  // "A"s, leave one character of an unfinished group, so the text always reads as cut (a "-"
  // would end the text early, so none is left).
  std::string der = read_file(t.file("m.der"));
  der.erase(std::remove(der.begin(), der.end(), '-'), der.end());
  // Counts the characters that a Base64 reader would use. With 7 of them the remainder is 3, so
  // two "A"s are added and 9 leaves the remainder 1, a group that can never be completed.
  size_t letters = std::count_if(der.begin(), der.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '+' || ch == '/' || ch == '=';
  });
  while (letters % 4 != 1) der += 'A', ++letters;
  write_file(t.file("m.bin"), der);
  struct Case {
    const char* what;
    std::string in;
    DataFormat::DATA_FORMAT format;
    // Expected in the second message, right under the outer "Decrypt Error", so each row shows its
    // own cause.
    std::string inner;
  } cases[] = {
      {"recipient not in MY", t.file("m.der"), DataFormat::DER, "Cert not found"},
      {"DER read as BASE64", t.file("m.bin"), DataFormat::BASE64, "Error base 64 decode"},
      {"missing input", t.file("none"), DataFormat::DER, "Error open file for read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cipher cipher;
    std::vector<std::string> m = messages(failure(
        [&] { cipher.decrypt(new std::string(c.in), new std::string(t.file("out")), c.format); }));
    ASSERT_GE(m.size(), 2u);
    EXPECT_NE(m[0].find("Decrypt Error: 0x"), std::string::npos) << m[0];
    EXPECT_NE(m[1].find(c.inner), std::string::npos) << m[1];
    // No output may exist even for the message whose structure is sound and only lacks a matching
    // certificate.
    EXPECT_FALSE(std::filesystem::exists(t.file("out")));
  }
}

}  // namespace
