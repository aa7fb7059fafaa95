#include "pki/encoded.h"

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <new>

namespace encoded {
namespace {

std::string withLastError(const char* call) {
  char text[96];
  std::snprintf(text, sizeof text, "%s. Error: 0x%08x", call, CSP_GetLastError());
  return text;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string readFile(const std::string& path, std::vector<BYTE>* content) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return withLastError("fopen");
  if (fseeko(file.get(), 0, SEEK_END) != 0) return "Error fseek";
  const off_t length = ftello(file.get());
  if (length < 0) return "Error fseek";
  if (length == 0) return "Empty file";
  if (static_cast<unsigned long long>(length) > 0xFFFFFFFFull) return "File is too large";
  std::rewind(file.get());
  try {
    content->resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return "Memory allocation failed";
  }
  if (std::fread(content->data(), 1, content->size(), file.get()) != content->size()) return "Error fread";
  return "";
}

std::string fromBase64(const char* text, DWORD size, DWORD flags, std::vector<BYTE>* der) {
  DWORD needed = 0;
  if (!CryptStringToBinaryA(text, size, flags, nullptr, &needed, nullptr, nullptr))
    return withLastError("CryptStringToBinary");
  try {
    der->resize(needed ? needed : 1);
  } catch (const std::bad_alloc&) {
    return "Memory allocation failed";
  }
  if (!CryptStringToBinaryA(text, size, flags, der->data(), &needed, nullptr, nullptr))
    return withLastError("CryptStringToBinary");
  // Shrinking keeps the storage, so data() stays a valid pointer even for no bytes.
  der->resize(needed);
  return "";
}

std::string hash(const BYTE* data, DWORD size, unsigned int algId, std::string* value) {
  HCRYPTPROV prov = 0;
  HCRYPTHASH h = 0;
  std::string failure;
  std::vector<BYTE> buf;
  DWORD length = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    failure = withLastError("CryptAcquireContext");
  } else if (!CryptCreateHash(prov, algId, 0, 0, &h)) {
    failure = withLastError("CryptCreateHash");
  } else if (!CryptHashData(h, data, size, 0)) {
    failure = withLastError("CryptHashData");
  } else if (!CryptGetHashParam(h, HP_HASHVAL, nullptr, &length, 0)) {
    failure = withLastError("CryptGetHashParam");
  } else {
    try {
      buf.resize(length ? length : 1);
    } catch (const std::bad_alloc&) {
      failure = "Memory allocation failed";
    }
    if (failure.empty() && !CryptGetHashParam(h, HP_HASHVAL, buf.data(), &length, 0))
      failure = withLastError("CryptGetHashParam");
  }
  if (h != 0) CryptDestroyHash(h);
  if (prov != 0) CryptReleaseContext(prov, 0);
  if (failure.empty()) value->assign(reinterpret_cast<const char*>(buf.data()), length);
  return failure;
}

std::string decodeObject(LPCSTR structType, const BYTE* data, DWORD size, DWORD flags, std::vector<BYTE>* out) {
  const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  DWORD needed = 0;
  if (!CryptDecodeObjectEx(encoding, structType, data, size, flags, nullptr, nullptr, &needed))
    return withLastError("CryptDecodeObjectEx");
  out->assign(needed ? needed : 1, 0);
  if (!CryptDecodeObjectEx(encoding, structType, data, size, flags, nullptr, out->data(), &needed))
    return withLastError("CryptDecodeObjectEx");
  return "";
}

unsigned int algIdOfName(const std::string& name) {
  if (name == "sha256" || name == "SHA256") return CALG_SHA_256;
  if (name == "md5" || name == "MD5") return CALG_MD5;
  return CALG_SHA1;
}

}  // namespace encoded
