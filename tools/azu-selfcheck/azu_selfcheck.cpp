// azu-selfcheck --pki DIR: loads the GOST engine, checks Streebog-256 against its published
// example, verifies the PKI's certificates against its CA and CRL, and makes a round trip through
// the configuration registry in a temporary app home. Prints "self-check OK" and exits 0 when
// every step passes; otherwise names the failed step on stderr and exits 1.
#include "azu/crypto/engine.h"
#include "azu/support/registry.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Failure {
  std::string text;
};

[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

// ": " and the OpenSSL error queue, or "" when it is empty.
std::string openssl_errors() {
  const std::string queue = azu::crypto::openssl_error_queue();
  return queue.empty() ? queue : ": " + queue;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::unique_ptr<FILE, FileCloser> open_file(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) fail("cannot open " + path + ": " + std::strerror(errno));
  return f;
}

X509Ptr load_cert(const std::string& path) {
  auto f = open_file(path);
  X509Ptr c(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!c) fail("cannot read the certificate " + path + openssl_errors());
  return c;
}

CrlPtr load_crl(const std::string& path) {
  auto f = open_file(path);
  CrlPtr c(PEM_read_X509_CRL(f.get(), nullptr, nullptr, nullptr));
  if (!c) fail("cannot read the CRL " + path + openssl_errors());
  return c;
}

void check_engine() {
  if (azu::crypto::ensure_gost_engine() != 0) fail(azu::crypto::gost_engine_error());
}

// Streebog-256 of the first example message of its publication.
void check_streebog() {
  static const char kM1[] = "012345678901234567890123456789012345678901234567890123456789012";
  static const char kExpected[] = "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500";
  const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
  if (!md) fail("Streebog-256 is not available" + openssl_errors());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kM1, sizeof kM1 - 1) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    fail("Streebog-256 failed" + openssl_errors());
  }
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  if (hex != kExpected) fail("Streebog-256 of M1 is " + hex + ", expected " + kExpected);
}

// Every certificate chains to ca.crt under the CRL; the revoked one is refused as revoked.
// Answers the number of certificates that verified.
int check_certificates(const std::string& dir) {
  X509Ptr ca = load_cert(dir + "/ca.crt");
  CrlPtr crl = load_crl(dir + "/ca.crl");
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), ca.get()) != 1 || X509_STORE_add_crl(store.get(), crl.get()) != 1 ||
      X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK) != 1) {
    fail("cannot set up the certificate store" + openssl_errors());
  }
  struct Case {
    const char* name;
    int expected;
  };
  static const Case kCases[] = {
      {"user2001", X509_V_OK}, {"user256", X509_V_OK}, {"user512", X509_V_OK},
      {"tsa", X509_V_OK},      {"ocsp", X509_V_OK},    {"rsa", X509_V_OK},
      {"revoked", X509_V_ERR_CERT_REVOKED},
  };
  int verified = 0;
  for (const auto& c : kCases) {
    const std::string path = dir + "/" + c.name + ".crt";
    X509Ptr cert = load_cert(path);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
      fail("cannot set up the verification of " + path + openssl_errors());
    }
    const int ok = X509_verify_cert(ctx.get());
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if ((ok == 1) != (c.expected == X509_V_OK) || err != c.expected) {
      fail(path + ": " + X509_verify_cert_error_string(err) + ", expected " +
           X509_verify_cert_error_string(c.expected));
    }
    if (ok == 1) ++verified;
  }
  return verified;
}

// A value written to the registry of a fresh app home reads back, a negative one included.
void check_registry(const std::string& home) {
  const struct {
    const char* path;
    int32_t value;
  } kValues[] = {{"\\config\\SelfCheck\\Answer", 42}, {"\\CONFIG\\selfcheck\\Negative", -2}};
  for (const auto& v : kValues) {
    if (uint32_t rc = support_registry_put_long(v.path, v.value); rc != 0) {
      char b[16];
      std::snprintf(b, sizeof b, "0x%x", rc);
      fail(std::string("registry: put ") + v.path + " answered " + b);
    }
  }
  for (const auto& v : kValues) {
    int32_t got = 0;
    if (uint32_t rc = support_registry_get_long(v.path, &got); rc != 0 || got != v.value) {
      char b[64];
      std::snprintf(b, sizeof b, "answered 0x%x with %d, expected %d", rc, got, v.value);
      fail(std::string("registry: get ") + v.path + " " + b);
    }
  }
  // The value path differs from the written one in case only: one value.
  int32_t got = 0;
  if (support_registry_get_long("\\Config\\SELFCHECK\\answer", &got) != 0 || got != 42) {
    fail("registry: paths differing in case do not reach one value");
  }
  if (!std::filesystem::exists(home + "/config")) fail("registry: nothing was written under " + home);
}

void usage(FILE* to) { std::fprintf(to, "usage: azu-selfcheck --pki DIR\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string pki;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pki" && i + 1 < argc) {
      pki = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (pki.empty()) {
    usage(stderr);
    return 2;
  }

  // The registry round trip runs in a home of its own, made before any support call reads the
  // environment; the user's home is never touched.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/azu-selfcheck-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::fprintf(stderr, "azu-selfcheck: cannot make a temporary home: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string home = buf.data();
  setenv("VELMORAGOST_HOME", home.c_str(), 1);

  int rc = 0;
  const char* step = "";
  try {
    step = "engine";
    check_engine();
    std::printf("engine: gost loaded\n");
    step = "digest";
    check_streebog();
    std::printf("digest: Streebog-256 of M1 matches\n");
    step = "certificates";
    const int verified = check_certificates(pki);
    std::printf("certificates: %d verified with the CRL, the revoked one refused\n", verified);
    step = "registry";
    check_registry(home);
    std::printf("registry: round trip in a temporary home\n");
    std::printf("self-check OK\n");
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "azu-selfcheck: %s: %s\n", step, f.text.c_str());
    rc = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
