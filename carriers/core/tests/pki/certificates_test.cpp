// Certificates kept with container keys on the HDIMAGE store, issued by the test PKI for the
// container's exported public key (openssl x509 -req -force_pubkey).
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/status.h"
#include "harness.h"
#include "kcar/carrier_names.h"
#include "kcar/certstore.h"
#include "kcar/extensions.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "../kcar_test.h"
#include "test_support.h"
// The platform's declarations last: their structure-type names would shadow the crypto library's.
#include "azu/capi/capi.h"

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
  // type 0: the harness provider; else the registered provider of the type.
  explicit CertEnv(uint32_t type = 0) {
    azu::test::write_config(kStores);
    if (type == 0) {
      p = std::make_unique<kcar::harness::Provider>();
    } else {
      kcar_register_default_providers();
      p = std::make_unique<kcar::harness::Provider>(kcar_default_provider_name(type), type);
    }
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
  Bytes issue(const std::string& extensions = "", const std::string& serial = "4711") {
    std::vector<std::string> args{"x509", "-req", "-in", azu::test::pki_file("user256.csr"), "-CA",
                                  azu::test::pki_file("ca.crt"), "-CAkey", azu::test::pki_file("ca.key"),
                                  "-force_pubkey", dir.file("pub.pem"), "-days", "30", "-set_serial", serial,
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

// ---- The certificate store of the carrier ----

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The store of parameter 42 (root false) or 46, with its length protocol checked.
Bytes carrier_store(CertEnv& t, CONTAINER_HANDLE* h, bool root) {
  uint32_t len = 0;
  EXPECT_TRUE(kcar_get_certstore(t.p->call(), h, nullptr, &len, root));
  Bytes out(len);
  uint32_t shorter = len - 1;
  RZ_CALL_CTX_* c = t.p->call();
  EXPECT_FALSE(kcar_get_certstore(c, h, out.data(), &shorter, root));
  EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(c));
  EXPECT_EQ(len, shorter);
  EXPECT_TRUE(kcar_get_certstore(t.p->call(), h, out.data(), &len, root));
  return out;
}

struct Listed {
  Bytes der;
  std::wstring container, provider;
  DWORD type = 0, spec = 0;
};

// The certificates of a serialised store with their key-provider information.
std::vector<Listed> listed(Bytes store) {
  std::vector<Listed> out;
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(store.size()), store.data()};
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEnc, 0, 0, &blob);
  EXPECT_NE(nullptr, s);
  for (PCCERT_CONTEXT c = nullptr; s != nullptr && (c = CertEnumCertificatesInStore(s, c)) != nullptr;) {
    Listed l;
    l.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    DWORD n = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) {
      Bytes info(n);
      EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &n));
      const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
      l.container = k->pwszContainerName;
      l.provider = k->pwszProvName != nullptr ? k->pwszProvName : L"";
      l.type = k->dwProvType;
      l.spec = k->dwKeySpec;
    }
    out.push_back(l);
  }
  CertCloseStore(s, 0);
  return out;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A serialised store of the test PKI's certificates.
Bytes store_of(const std::vector<std::string>& files) {
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, kEnc, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  for (const std::string& f : files) {
    const Bytes der = pki_der(f);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  }
  CRYPT_DATA_BLOB blob{};
  EXPECT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  Bytes out(blob.cbData);
  blob.pbData = out.data();
  EXPECT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  CertCloseStore(s, 0);
  return out;
}

std::vector<std::string> extension_oids(CertEnv& t, CONTAINER_HANDLE* h) {
  std::vector<std::string> out;
  KCAR_ENUM_EXTENSIONS* e = kcar_enum_extensions_open(t.p->call(), h);
  if (e == nullptr || e == KCAR_ENUM_EXTENSIONS_FAILED) return out;
  ASN1OBJID oid{};
  uint32_t n = 0;
  while (kcar_enum_extensions_next(t.p->call(), e, &oid, &n, nullptr)) {
    Bytes v(n);
    if (!kcar_enum_extensions_next(t.p->call(), e, &oid, &n, v.data())) break;
    out.push_back(azu::asn1::oid_to_text(oid));
  }
  kcar_enum_extensions_close(e);
  return out;
}

}  // namespace

TEST(certstore, UserStoreBindsTheContainerCertificateToItsFriendProvider) {
  CertEnv t(80);
  ASSERT_NO_FATAL_FAILURE(t.create());
  const Bytes first = t.issue();
  CONTAINER_HANDLE* h = t.open(0);
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(kcar_set_certificate(t.p->call(), h, nullptr, static_cast<uint32_t>(first.size()), first.data(), kSig));
  char* unique = nullptr;
  ASSERT_TRUE(kcar_get_unique_name(t.p->call(), h->carrier, &unique));
  const std::wstring container = wide(unique);
  rFreeMemory(t.p->call(), unique);
  auto users = listed(carrier_store(t, h, false));
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ(first, users[0].der);
  EXPECT_EQ(container, users[0].container);
  EXPECT_EQ(wide(kcar_default_provider_name(80)), users[0].provider);
  EXPECT_EQ(80u, users[0].type);
  EXPECT_EQ(kSig, users[0].spec);
  // A certificate set after a read shows in the next read (the stored copy was dropped).
  const Bytes second = t.issue("", "4712");
  ASSERT_TRUE(kcar_set_certificate(t.p->call(), h, nullptr, static_cast<uint32_t>(second.size()), second.data(), kSig));
  users = listed(carrier_store(t, h, false));
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ(second, users[0].der);
  t.close(h);
}

TEST(certstore, RootsOfASignatureContainerGoToItsExtensionAndShowOnceItHasACertificate) {
  CertEnv t(80);
  ASSERT_NO_FATAL_FAILURE(t.create());
  CONTAINER_HANDLE* h = t.open(0);
  ASSERT_NE(nullptr, h);
  const Bytes given = store_of({"ca.crt", "inter.crt"});
  ASSERT_TRUE(kcar_set_root_certstore(t.p->call(), h, given.data(), static_cast<uint32_t>(given.size())));
  // Self-issued roots for the signature key only; the intermediate in its own extension.
  const auto oids = extension_oids(t, h);
  EXPECT_NE(oids.end(), std::find(oids.begin(), oids.end(), KCAR_EXT_SIGNATURE_ROOTS));
  EXPECT_NE(oids.end(), std::find(oids.begin(), oids.end(), KCAR_EXT_INTERMEDIATE_CERTS));
  EXPECT_EQ(oids.end(), std::find(oids.begin(), oids.end(), KCAR_EXT_EXCHANGE_ROOTS));
  // A container whose key has no certificate adds nothing to either store.
  EXPECT_TRUE(listed(carrier_store(t, h, true)).empty());
  EXPECT_TRUE(listed(carrier_store(t, h, false)).empty());
  const Bytes mine = t.issue();
  ASSERT_TRUE(kcar_set_certificate(t.p->call(), h, nullptr, static_cast<uint32_t>(mine.size()), mine.data(), kSig));
  const auto roots = listed(carrier_store(t, h, true));
  ASSERT_EQ(2u, roots.size());
  std::vector<Bytes> ders{roots[0].der, roots[1].der};
  EXPECT_NE(ders.end(), std::find(ders.begin(), ders.end(), pki_der("ca.crt")));
  EXPECT_NE(ders.end(), std::find(ders.begin(), ders.end(), pki_der("inter.crt")));
  t.close(h);
  // Bad arguments.
  RZ_CALL_CTX_* c = t.p->call();
  uint32_t len = 0;
  EXPECT_FALSE(kcar_get_certstore(c, nullptr, nullptr, &len, false));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, rGetLastError(c));
  c = t.p->call();
  EXPECT_FALSE(kcar_set_root_certstore(c, nullptr, given.data(), static_cast<uint32_t>(given.size())));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rGetLastError(c));
}

TEST(certstore, FriendProvidersShareTheImageAndTheMedia) {
  azu::test::TempHome home;
  azu::test::write_config(
      "[CRYPTOGRAPHY\\Defaults\\Provider\\A]\nImage Path = string:\"x.so\"\nType = long:80\n"
      "[CRYPTOGRAPHY\\Defaults\\Provider\\B]\nImage Path = string:\"x.so\"\nType = long:81\n"
      "[CRYPTOGRAPHY\\Defaults\\Provider\\C]\nImage Path = string:\"y.so\"\nType = long:75\n"
      "[CRYPTOGRAPHY\\Defaults\\Provider\\M]\nImage Path = string:\"x.so\"\nMedia = string:\"TOKEN\"\nType = long:80\n"
      "[CRYPTOGRAPHY\\Defaults\\Provider\\N]\nImage Path = string:\"x.so\"\nMedia = string:\"TOKEN\"\nType = long:75\n");
  const struct {
    const char* provider;
    std::vector<std::string> friends;
  } cases[] = {{"A", {"A", "B", "M", "N"}}, {"C", {"C"}}, {"M", {"M", "N"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.provider);
    uint32_t len = 0;
    ASSERT_EQ(0u, find_friend_providers(k.provider, &len, nullptr));
    ASSERT_EQ(k.friends.size() * sizeof(KCAR_FRIEND_PROVIDER), len);
    std::vector<KCAR_FRIEND_PROVIDER> entries(k.friends.size());
    uint32_t shorter = len - 1;
    EXPECT_EQ(AZU_ERROR_MORE_DATA, find_friend_providers(k.provider, &shorter, entries.data()));
    ASSERT_EQ(0u, find_friend_providers(k.provider, &len, entries.data()));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(k.friends, names);
  }
  uint32_t len = 0;
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, find_friend_providers("unregistered", &len, nullptr));
  EXPECT_EQ(AZU_NTE_BAD_DATA, find_friend_providers(std::string(300, 'p').c_str(), &len, nullptr));
}
