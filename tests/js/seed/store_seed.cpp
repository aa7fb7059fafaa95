// store_seed STORE FILE [CONTAINER TYPE]: adds the certificate file (PEM or DER) to the current
// user's system store STORE of the app home, replacing a copy; with CONTAINER and TYPE the copy
// carries a key-provider property naming that container (no key container is opened).
// Status 0 on success, 1 with a message on failure, 2 on a bad command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "azu/capi/capi.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "store_seed: %s failed: 0x%08x\n", what, static_cast<unsigned>(CSP_GetLastError()));
  return 1;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: store_seed STORE FILE [CONTAINER TYPE]\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return fail("reading the file");
  std::vector<BYTE> der(data.begin(), data.end());
  if (data.rfind("-----", 0) == 0) {
    DWORD n = 0;
    if (!CryptStringToBinaryA(data.c_str(), static_cast<DWORD>(data.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n,
                              nullptr, nullptr))
      return fail("CryptStringToBinaryA");
    der.resize(n);
    if (!CryptStringToBinaryA(data.c_str(), static_cast<DWORD>(data.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &n, nullptr, nullptr))
      return fail("CryptStringToBinaryA");
    der.resize(n);
  }
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (ctx == nullptr) return fail("CertCreateCertificateContext");
  std::wstring container;
  if (argc == 5) {
    container = wide(argv[3]);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.dwProvType = static_cast<DWORD>(std::strtoul(argv[4], nullptr, 10));
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
      return fail("CertSetCertificateContextProperty");
  }
  const std::wstring store = wide(argv[1]);
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
  if (s == nullptr) return fail("CertOpenStore");
  const bool added = CertAddCertificateContextToStore(s, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertFreeCertificateContext(ctx);
  CertCloseStore(s, 0);
  return added ? 0 : fail("CertAddCertificateContextToStore");
}
