// Certificates kept with container keys on the HDIMAGE store, issued by the test PKI for the
// container's exported public key (openssl x509 -req -force_pubkey).
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/status.h"
#include "harness.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "../kcar_test.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSig = 2;
const char kStores[] =
    "[CONFIG\\KeyDevices\\HDIMAGE]\nDLL = string:\"librdrfat12.so\"\n[CONFIG\\KeyDevices\\HDIMAGE\\Default]\n";
const char kName[] = "\\\\.\\HDIMAGE\\cert1";

struct CertEnv {
  azu::test::TempHome home;
  azu::test::TempDir dir{"kcar-cert"};
  std::unique_ptr<kcar::harness::Provider> p;
  CertEnv() {
    azu::test::write_config(kStores);
    p = std::make_unique<kcar::harness::Provider>();
    EXPECT_TRUE(init_carrier_context(p->call()));
  }
  CONTAINER_HANDLE* open(uint32_t flags) {
    CONTAINER_HANDLE* h = p->handle(flags);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    if (!kcar_open(p->call(), h, kName, flags, &cp)) return nullptr;
    h->carrier = cp;
    return h;
  }
  void close(CONTAINER_HANDLE* h) { kcar_close(p->call(), h, h->carrier); }
  // A new container with a 2012-256 signature key; its public key as PEM in pub.pem.
  void create() {
    CONTAINER_HANDLE* h = open(PROV_FLAG_NEWKEYSET);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0u, kcartest::set_new_password(p->call(), h));
    LPCRYPT_PARAMS params = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, CALG_GR3410_12_256, &key));
    ASSERT_TRUE(kcar_set_material(p->call(), h, h->carrier, key, 0, params, CALG_GR3410_12_256, kSig, nullptr, nullptr, 0));
    const uint8_t* xy = nullptr;
    size_t n = 0;
    KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &xy, &n);
    ASSERT_EQ(0u, azu::crypto::ensure_gost_engine());
    EVP_PKEY* pk = make_engine_pubkey(params, xy, xy + n / 2, n / 2, CALG_GR3410_12_256);
    FILE* f = std::fopen(dir.file("pub.pem").c_str(), "w");
    ASSERT_NE(nullptr, f);
    PEM_write_PUBKEY(f, pk);
    std::fclose(f);
    EVP_PKEY_free(pk);
    DestroyKeyMaterial(key);
    close(h);
  }
  // A certificate of the test CA for the container's key (DER), with extra extensions.
  Bytes issue(const std::string& extensions = "") {
    std::vector<std::string> args{"x509", "-req", "-in", azu::test::pki_file("user256.csr"), "-CA",
                                  azu::test::pki_file("ca.crt"), "-CAkey", azu::test::pki_file("ca.key"),
                                  "-force_pubkey", dir.file("pub.pem"), "-days", "30", "-set_serial", "4711",
                                  "-outform", "DER", "-out", dir.file("user.der")};
    if (!extensions.empty()) {
      azu::test::write_file(dir.file("ext.cnf"), extensions);
      args.insert(args.end(), {"-extfile", dir.file("ext.cnf")});
    }
    auto r = azu::test::run_openssl(args);
    EXPECT_TRUE(r.ok()) << r.output();
    std::string der = azu::test::read_file(dir.file("user.der"));
    return Bytes(der.begin(), der.end());
  }
};

Bytes pki_der(const std::string& name) {
  auto r = azu::test::run_openssl({"x509", "-in", azu::test::pki_file(name), "-outform", "DER"});
  return Bytes(r.out.begin(), r.out.end());
}

TEST(certificates, KeptForItsKeyOnly) {
  CertEnv t;
  ASSERT_NO_FATAL_FAILURE(t.create());
  const Bytes mine = t.issue(), other = pki_der("user256.crt");
  CONTAINER_HANDLE* h = t.open(0);
  ASSERT_NE(nullptr, h);
  RZ_CALL_CTX_* c = t.p->call();
  // Another key's certificate is refused and the container keeps none.
  EXPECT_FALSE(kcar_set_certificate(c, h, nullptr, static_cast<uint32_t>(other.size()), other.data(), kSig));
  EXPECT_EQ(AZU_NTE_BAD_DATA, rGetLastError(c));
  uint32_t len = 0;
  c = t.p->call();
  EXPECT_FALSE(kcar_get_certificate(c, h, &len, nullptr, kSig));
  EXPECT_EQ(0x8010002Cu, rGetLastError(c));
  EXPECT_TRUE(kcar_set_certificate(t.p->call(), h, nullptr, static_cast<uint32_t>(mine.size()), mine.data(), kSig));
  EXPECT_TRUE(kcar_check_fp(t.p->call(), h, h->carrier, mine.data(), static_cast<uint32_t>(mine.size()), kSig));
  c = t.p->call();
  EXPECT_FALSE(kcar_check_fp(c, h, h->carrier, other.data(), static_cast<uint32_t>(other.size()), kSig));
  EXPECT_EQ(AZU_NTE_BAD_DATA, rGetLastError(c));
  t.close(h);

  // A fresh open reads it back from the header; the length protocol of the copy.
  h = t.open(0);
  ASSERT_NE(nullptr, h);
  len = 0;
  ASSERT_TRUE(kcar_get_certificate(t.p->call(), h, &len, nullptr, kSig));
  EXPECT_EQ(mine.size(), len);
  Bytes got(len);
  uint32_t short_len = len - 1;
  c = t.p->call();
  EXPECT_FALSE(kcar_get_certificate(c, h, &short_len, got.data(), kSig));
  EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(c));
  ASSERT_TRUE(kcar_get_certificate(t.p->call(), h, &len, got.data(), kSig));
  EXPECT_EQ(mine, got);
  // The same certificate again is kept as it is.
  EXPECT_TRUE(kcar_set_certificate(t.p->call(), h, nullptr, static_cast<uint32_t>(mine.size()), mine.data(), kSig));
  t.close(h);
}

TEST(certificates, SmartCardLogonMakesTheDefault) {
  CertEnv t;
  ASSERT_NO_FATAL_FAILURE(t.create());
  const Bytes logon = t.issue("extendedKeyUsage = 1.3.6.1.4.1.311.20.2.2, clientAuth\n");
  const Bytes plain = t.issue();
  EXPECT_TRUE(has_extensions_for_default(t.p->call(), logon.data(), static_cast<uint32_t>(logon.size())));
  EXPECT_FALSE(has_extensions_for_default(t.p->call(), plain.data(), static_cast<uint32_t>(plain.size())));
  const Bytes broken(logon.begin(), logon.begin() + 40);
  EXPECT_FALSE(has_extensions_for_default(t.p->call(), broken.data(), static_cast<uint32_t>(broken.size())));
}

}  // namespace
