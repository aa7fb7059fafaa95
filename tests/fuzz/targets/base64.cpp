// Base64 text to binary with every flag; what decodes must re-encode (CryptBinaryToStringA) and
// decode back to the same bytes.
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "fuzz.h"

namespace {

FuzzBytes decode(const std::string& text, DWORD flags, bool& ok) {
  DWORD n = 0;
  ok = CryptStringToBinaryA(text.data(), DWORD(text.size()), flags, nullptr, &n, nullptr, nullptr);
  if (!ok) return {};
  FuzzBytes out(n);
  DWORD skip = 0, form = 0;
  ok = CryptStringToBinaryA(text.data(), DWORD(text.size()), flags, out.data(), &n, &skip, &form);
  FUZZ_CHECK(!ok || n <= out.size());
  if (ok) out.resize(n);
  return out;
}

std::string encode(const FuzzBytes& bin, DWORD flags) {
  DWORD n = 0;
  FUZZ_CHECK(CryptBinaryToStringA(bin.data(), DWORD(bin.size()), flags, nullptr, &n));
  std::string text(n, '\0');
  FUZZ_CHECK(CryptBinaryToStringA(bin.data(), DWORD(bin.size()), flags, text.data(), &n));
  FUZZ_CHECK(n < text.size() + 1);
  text.resize(n);
  return text;
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const FuzzBytes der = azufuzz::read_der(azufuzz::pki_dir() + "/ca.crt");
  azufuzz::write_seed(dir, "header", encode(der, CRYPT_STRING_BASE64HEADER));
  azufuzz::write_seed(dir, "bare", encode(der, CRYPT_STRING_BASE64));
  azufuzz::write_seed(dir, "one-line", encode(der, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF));
  azufuzz::write_seed(dir, "short", encode(FuzzBytes{1, 2}, CRYPT_STRING_BASE64));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (DWORD flags : {CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64, CRYPT_STRING_BASE64_ANY}) {
    bool ok = false;
    const FuzzBytes bin = decode(text, flags, ok);
    if (!ok) continue;
    for (DWORD out_flags : {CRYPT_STRING_BASE64, CRYPT_STRING_BASE64HEADER, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF}) {
      const std::string again = encode(bin, out_flags);
      bool ok2 = false;
      const FuzzBytes back = decode(again, out_flags == CRYPT_STRING_BASE64HEADER ? CRYPT_STRING_BASE64HEADER
                                                                                   : CRYPT_STRING_BASE64, ok2);
      FUZZ_CHECK(ok2 || bin.empty());
      FUZZ_CHECK(!ok2 || back == bin);
    }
  }
  return 0;
}
