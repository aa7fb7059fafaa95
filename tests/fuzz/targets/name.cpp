// Names: the input as an encoded Name (every text form) and as X.500 text (CertStrToNameW). A name
// made from text prints back to a text that makes the same encoded name again. The printed text
// itself may differ from the input (quoting, spaces and key spellings are normalised), so the
// property is taken on the encoding.
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "capi_walk.h"
#include "fuzz.h"

namespace {

bool to_name(const std::wstring& text, DWORD type, FuzzBytes& out) {
  DWORD n = 0;
  if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), type, nullptr, nullptr, &n, nullptr)) return false;
  out.assign(n, 0);
  FUZZ_CHECK(CertStrToNameW(X509_ASN_ENCODING, text.c_str(), type, nullptr, out.data(), &n, nullptr));
  FUZZ_CHECK(n <= out.size());
  out.resize(n);
  return true;
}

std::string to_text(FuzzBytes& name, DWORD type) {
  CERT_NAME_BLOB blob{DWORD(name.size()), name.data()};
  const DWORD need = CertNameToStrA(X509_ASN_ENCODING, &blob, type, nullptr, 0);
  std::string text(need, '\0');
  CertNameToStrA(X509_ASN_ENCODING, &blob, type, text.data(), need);
  text.resize(need ? need - 1 : 0);
  return text;
}

std::wstring wide(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w += wchar_t(c);  // the texts compared here are made of ASCII only
  return w;
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string pki = azufuzz::pki_dir();
  for (const char* f : {"ca.crt", "user256.crt", "leafinter.crt"}) {
    const FuzzBytes der = azufuzz::read_der(pki + "/" + f);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size()));
    if (!c) continue;
    const CERT_NAME_BLOB& s = c->pCertInfo->Subject;
    azufuzz::write_seed(dir, std::string(f) + "-subject", FuzzBytes(s.pbData, s.pbData + s.cbData));
    FuzzBytes copy(s.pbData, s.pbData + s.cbData);
    azufuzz::write_seed(dir, std::string(f) + "-text", to_text(copy, CERT_X500_NAME_STR));
    CertFreeCertificateContext(c);
  }
  azufuzz::write_seed(dir, "quoted", std::string("CN=\"a, b\" + O=x; OU=\"\"\"q\"\"\", E=a@b.c, 1.2.3.4=z"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes encoded(data, data + size);
  CERT_NAME_BLOB blob{DWORD(size), encoded.data()};
  azufuzz::print_name(&blob);

  std::wstring text;
  for (size_t i = 0; i < size; ++i) text += wchar_t(data[i]);
  for (DWORD flag : {0u, CERT_NAME_STR_SEMICOLON_FLAG, CERT_NAME_STR_NO_PLUS_FLAG}) {
    FuzzBytes name;
    if (!to_name(text, CERT_X500_NAME_STR | flag, name)) continue;
    const std::string printed = to_text(name, CERT_X500_NAME_STR);
    bool ascii = true;
    for (unsigned char c : printed) ascii = ascii && c < 0x80;
    if (!ascii) continue;
    FuzzBytes again;
    FUZZ_CHECK(to_name(wide(printed), CERT_X500_NAME_STR, again));
    FUZZ_CHECK(again == name);
  }
  return 0;
}
