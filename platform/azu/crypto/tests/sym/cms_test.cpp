// CMS EnvelopedData against the openssl CLI with the GOST engine, over the test PKI.
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "azu/crypto/cms_helpers.h"
#include "azu/status.h"
#include "sym_test_util.h"

using namespace azu::crypto;
using namespace symtest;
using azu::SecureBytes;

namespace {

class Cms : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const char* pki = std::getenv("AZU_PKI_DIR");
    ASSERT_NE(pki, nullptr);
    pki_ = pki;
    char tmpl[] = "/tmp/azu-cms-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::mt19937 rng(10000);
    data_ = random_bytes(rng, 10000);
    write(dir_ + "/m.bin", data_);
    key_ = read_key(pki_ + "/user256.key");
    cert_ = read_cert(pki_ + "/user256.crt");
    ASSERT_NE(key_, nullptr);
    ASSERT_NE(cert_, nullptr);
  }
  void TearDown() override {
    EVP_PKEY_free(key_);
    X509_free(cert_);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static void write(const std::string& path, ByteView b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  static Bytes read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static EVP_PKEY* read_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
  }
  static X509* read_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return c;
  }
  int openssl(const std::string& args) {
    std::string cmd = "OPENSSL_CONF='" + pki_ + "/gost.cnf' openssl " + args + " 2>'" + dir_ + "/err.txt'";
    return std::system(cmd.c_str());
  }
  Bytes engine_encrypt(const std::string& cipher, const std::string& form = "DER") {
    std::string out = dir_ + "/m-" + cipher + ".cms";
    EXPECT_EQ(openssl("cms -encrypt -binary -" + cipher + " -in '" + dir_ + "/m.bin' -outform " + form +
                      " -out '" + out + "' '" + pki_ + "/user256.crt'"), 0)
        << read_text(dir_ + "/err.txt");
    return read(out);
  }
  static std::string read_text(const std::string& path) {
    Bytes b = read(path);
    return std::string(b.begin(), b.end());
  }

  std::string pki_, dir_;
  Bytes data_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace

// 10,000 bytes encrypted by the engine decrypt whole with our content decryption (the engine's own
// decryption corrupts them past 4 KiB / 1 KiB and refuses the -omac ones).
TEST_F(Cms, EngineEncryptedMessagesDecrypt) {
  for (const char* cipher : {"kuznyechik-ctr-acpkm", "kuznyechik-ctr-acpkm-omac", "magma-ctr-acpkm",
                             "magma-ctr-acpkm-omac", "gost89"}) {
    Bytes der = engine_encrypt(cipher);
    ASSERT_FALSE(der.empty()) << cipher;
    SecureBytes plain;
    std::string err;
    ASSERT_EQ(cms_decrypt_content(der, key_, cert_, plain, &err), 0u) << cipher << ": " << err;
    EXPECT_TRUE(Bytes(plain.begin(), plain.end()) == data_) << cipher;
  }
}

// The MAC of the -omac ciphers guards the content: one flipped byte is refused, nothing returned.
TEST_F(Cms, OmacContentTamperingIsRefused) {
  for (const char* cipher : {"kuznyechik-ctr-acpkm-omac", "magma-ctr-acpkm-omac"}) {
    Bytes der = engine_encrypt(cipher);
    ASSERT_GT(der.size(), 6000u);
    der[der.size() / 2] ^= 0x01;  // inside the encrypted content
    SecureBytes plain;
    std::string err;
    EXPECT_EQ(cms_decrypt_content(der, key_, cert_, plain, &err), AZU_NTE_BAD_DATA) << cipher;
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(err, "the content MAC does not match");
  }
}

TEST_F(Cms, WrongRecipientAndMalformedInput) {
  Bytes der = engine_encrypt("kuznyechik-ctr-acpkm");
  X509* other = read_cert(pki_ + "/user512.crt");
  ASSERT_NE(other, nullptr);
  SecureBytes plain;
  EXPECT_EQ(cms_decrypt_content(der, key_, other, plain), AZU_NTE_BAD_KEY_STATE);
  X509_free(other);
  // Every truncation fails cleanly.
  for (size_t n : {size_t(0), size_t(1), size_t(20), size_t(300), der.size() - 1})
    EXPECT_NE(cms_decrypt_content(ByteView(der).subspan(0, n), key_, cert_, plain), 0u) << n;
  EXPECT_EQ(cms_decrypt_content(der, nullptr, cert_, plain), 87u);
}

// Our GOST 28147-89 message decrypts with `openssl cms -decrypt`, and with ours.
TEST_F(Cms, OurGost89MessageDecryptsWithOpenssl) {
  Bytes der;
  std::string err;
  ASSERT_EQ(cms_encrypt_gost(data_, cert_, der, &err), 0u) << err;
  write(dir_ + "/ours.cms", der);
  ASSERT_EQ(openssl("cms -decrypt -binary -inform DER -in '" + dir_ + "/ours.cms' -inkey '" + pki_ +
                    "/user256.key' -recip '" + pki_ + "/user256.crt' -out '" + dir_ + "/ours.out'"), 0)
      << read_text(dir_ + "/err.txt");
  EXPECT_TRUE(read(dir_ + "/ours.out") == data_);
  SecureBytes plain;
  ASSERT_EQ(cms_decrypt_content(der, key_, cert_, plain), 0u);
  EXPECT_TRUE(Bytes(plain.begin(), plain.end()) == data_);
}

// The file form takes PEM or DER and writes the plaintext; a failure leaves no output file.
TEST_F(Cms, FileFormReadsPemAndWritesOutput) {
  engine_encrypt("magma-ctr-acpkm", "PEM");
  std::string out = dir_ + "/plain.out", err;
  ASSERT_EQ(cms_decrypt_file(dir_ + "/m-magma-ctr-acpkm.cms", pki_ + "/user256.key", pki_ + "/user256.crt", out, &err),
            0u) << err;
  EXPECT_TRUE(read(out) == data_);
  std::string missing = dir_ + "/none.out";
  EXPECT_EQ(cms_decrypt_file(dir_ + "/nothing.cms", pki_ + "/user256.key", pki_ + "/user256.crt", missing, &err),
            AZU_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(std::fopen(missing.c_str(), "rb"), nullptr);
}
