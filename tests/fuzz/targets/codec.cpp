// CryptDecodeObjectEx for every structure type it takes, by number and by OID. The size query and
// the filled call must agree, and a buffer one byte short must give ERROR_MORE_DATA.
#include <cstring>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "fuzz.h"

namespace {

const LPCSTR kTypes[] = {
    X509_NAME,
    X509_KEY_USAGE,
    reinterpret_cast<LPCSTR>(23),  // a sequence of ContentInfo
    X509_MULTI_BYTE_INTEGER,
    X509_AUTHORITY_KEY_ID2,
    X509_ENHANCED_KEY_USAGE,
    szOID_KEY_USAGE,
    szOID_AUTHORITY_INFO_ACCESS,
    szOID_SUBJECT_KEY_IDENTIFIER,
    szOID_BASIC_CONSTRAINTS2,
    szOID_ENHANCED_KEY_USAGE,
    szOID_AUTHORITY_KEY_IDENTIFIER2,
    szOID_CRL_NUMBER,
    "1.2.840.113549.1.9.5",  // signing time
    X509_CERT_TO_BE_SIGNED,   // not a decoder type: refused
};
constexpr size_t kCount = sizeof kTypes / sizeof kTypes[0];

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  // Extension values and names of the test PKI's certificates, each after the byte that picks
  // its decoder.
  const std::string pki = azufuzz::pki_dir();
  for (const char* f : {"ca.crt", "user256.crt", "leafinter.crt", "inter.crt"}) {
    const FuzzBytes der = azufuzz::read_der(pki + "/" + f);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
    if (!c) continue;
    const PCERT_INFO info = c->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
      const CERT_EXTENSION& e = info->rgExtension[i];
      for (size_t k = 0; k < kCount; ++k) {
        if (reinterpret_cast<uintptr_t>(kTypes[k]) > 0xFFFF && std::strcmp(kTypes[k], e.pszObjId) == 0) {
          FuzzBytes seed{uint8_t(k)};
          seed.insert(seed.end(), e.Value.pbData, e.Value.pbData + e.Value.cbData);
          azufuzz::write_seed(dir, std::string(f) + "-" + e.pszObjId, seed);
        }
      }
    }
    FuzzBytes name{0};
    name.insert(name.end(), info->Subject.pbData, info->Subject.pbData + info->Subject.cbData);
    azufuzz::write_seed(dir, std::string(f) + "-subject", name);
    CertFreeCertificateContext(c);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const LPCSTR type = kTypes[data[0] % kCount];
  const BYTE* der = data + 1;
  const DWORD n = DWORD(size - 1);
  DWORD need = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, n, 0, nullptr, nullptr, &need)) return 0;
  FUZZ_CHECK(need > 0);
  std::vector<uint8_t> out(need + 16);
  DWORD got = need;
  FUZZ_CHECK(CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, n, 0, nullptr, out.data(), &got));
  FUZZ_CHECK(got <= need);
  // One byte short of what the filled call used.
  std::vector<uint8_t> small(got - 1 + 1);
  DWORD short_size = got - 1;
  FUZZ_CHECK(!CryptDecodeObjectEx(X509_ASN_ENCODING, type, der, n, 0, nullptr, small.data(), &short_size));
  FUZZ_CHECK(CSP_GetLastError() == ERROR_MORE_DATA);
  return 0;
}
