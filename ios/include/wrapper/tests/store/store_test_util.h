// Helpers of the store suites: objects from the test PKI and direct looks into the kit's stores.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "common/excep.h"
#include "pki/crl.h"
#include "store/pkistore.h"
#include "store/provider_zudaveroz.h"
#include "test_support.h"
#include "wrapper_test_util.h"

namespace store_test {

using Text = KorvaneHandle<std::string>;
inline Text T(const std::string& s) { return Text(new std::string(s)); }

inline KorvaneHandle<CRL> readCrl(const std::string& name) {
  KorvaneHandle<CRL> crl(new CRL());
  crl->read(T(azu::test::pki_file(name)), DataFormat::BASE64);
  return crl;
}

inline std::string hex(const std::string& bytes) {
  char* out = nullptr;
  PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned int>(bytes.size()), &out);
  std::string s(out);
  std::free(out);
  return s;
}

// The SHA-1 fingerprint openssl gives for a PEM certificate or CRL, lower-case without colons.
inline std::string opensslSha1(const std::string& file, bool crl = false) {
  auto r = azu::test::run_openssl({crl ? "crl" : "x509", "-in", azu::test::pki_file(file), "-noout", "-fingerprint", "-sha1"});
  EXPECT_TRUE(r.ok()) << r.output();
  std::string out;
  const size_t eq = r.out.find('=');
  for (size_t i = eq + 1; i < r.out.size(); ++i) {
    char c = r.out[i];
    if (c == ':' || c == '\n') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The "function message" lines of a caught wrapper exception, outermost first.
template <typename Fn>
std::vector<std::string> failure(Fn&& fn) {
  try {
    fn();
  } catch (KorvaneHandle<Exception>& e) {
    return wrapper_test::messages(e->description());
  }
  return {"(no exception)"};
}

inline HCERTSTORE openStore(const std::string& name, DWORD flags = CERT_SYSTEM_STORE_CURRENT_USER) {
  const std::wstring wide(name.begin(), name.end());
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, flags, wide.c_str());
}

// The number of certificates and CRLs in a system store (opened afresh).
inline int countIn(const std::string& name) {
  HCERTSTORE s = openStore(name);
  if (s == nullptr) return -1;
  int n = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(s, c)) != nullptr;) ++n;
  for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(s, c)) != nullptr;) ++n;
  CertCloseStore(s, 0);
  return n;
}

// Binds the store's copy of the certificate to a container (the property as a key binding
// leaves it), or removes the binding with a null container.
inline bool bindInStore(const std::string& store, PCCERT_CONTEXT cert, const wchar_t* container) {
  HCERTSTORE s = openStore(store);
  if (s == nullptr) return false;
  PCCERT_CONTEXT copy =
      CertFindCertificateInStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  bool ok = copy != nullptr;
  if (ok) {
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.dwProvType = 80;
    info.dwKeySpec = AT_KEYEXCHANGE;
    ok = CertSetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, 0, container ? &info : nullptr) != FALSE;
    CertFreeCertificateContext(copy);
  }
  CertCloseStore(s, 0);
  return ok;
}

}  // namespace store_test
