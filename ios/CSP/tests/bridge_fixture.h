// Shared by the bridge suites: certificates of the test PKI, seeded into the app home's stores.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "azu/capi/capi.h"
#include "common/excep.h"
#include "pki/cert.h"
#include "test_support.h"

namespace bridge_test {

// A certificate file read once per process; the loaded objects stay for the process, as a
// Certificate never gives its context back.
inline KorvaneHandle<Certificate> certificateFile(const std::string& path) {
  static auto* loaded = new std::map<std::string, KorvaneHandle<Certificate>>;
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  auto it = loaded->find(path);
  if (it != loaded->end()) return it->second;
  KorvaneHandle<Certificate> c(new Certificate());
  c->read(KorvaneHandle<std::string>(new std::string(path)), DataFormat::BASE64);
  return (*loaded)[path] = c;
}

// A certificate of the test PKI ("user256" names user256.crt).
inline KorvaneHandle<Certificate> pkiCertificate(const std::string& name) {
  return certificateFile(azu::test::pki_file(name + ".crt"));
}

inline HCERTSTORE openStore(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                       CERT_SYSTEM_STORE_CURRENT_USER, wide.c_str());
}

// Adds the certificate file to the store; with a container, bound to that container's key.
inline void seed(const std::string& store, const std::string& name, const wchar_t* container = nullptr) {
  PCCERT_CONTEXT loaded = pkiCertificate(name)->getCertContext();
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(loaded->dwCertEncodingType, loaded->pbCertEncoded,
                                                    loaded->cbCertEncoded);
  ASSERT_NE(ctx, nullptr);
  if (container != nullptr) {
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.dwProvType = 80;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }
  HCERTSTORE s = openStore(store);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(s, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(s, 0);
  CertFreeCertificateContext(ctx);
}

// The description of the Exception that body throws ("" when it throws none).
template <class Fn>
std::string failureOf(Fn&& body) {
  try {
    body();
  } catch (KorvaneHandle<Exception>& e) {
    return e->description();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace bridge_test
