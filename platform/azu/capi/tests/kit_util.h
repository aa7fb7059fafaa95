// Helpers of the kit suites: fixture certificates and CRLs as DER (through the openssl CLI),
// contexts that free themselves, hex text and times.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "test_support.h"

namespace kit {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// DER of a PEM fixture of the test PKI ("user256.crt", "ca.crl"), converted once by openssl.
inline const Bytes& der(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, Bytes> cache;
  std::lock_guard<std::mutex> g(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  bool crl = name.size() > 4 && name.substr(name.size() - 4) == ".crl";
  auto r = azu::test::run_openssl({crl ? "crl" : "x509", "-in", azu::test::pki_file(name), "-outform", "DER"});
  if (!r.ok() || r.out.empty()) throw std::runtime_error("openssl cannot convert " + name + ": " + r.err);
  return cache[name] = bytes_of(r.out);
}

// One line of `openssl <args>` output, with "key=" stripped when given.
inline std::string openssl_line(const std::vector<std::string>& args, const std::string& key = "") {
  auto r = azu::test::run_openssl(args);
  if (!r.ok()) throw std::runtime_error("openssl failed: " + r.err);
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (!key.empty() && s.rfind(key, 0) == 0) s = s.substr(key.size());
  return s;
}

struct CertFree {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct CrlFree {
  void operator()(const CRL_CONTEXT* c) const { CertFreeCRLContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
using Crl = std::unique_ptr<const CRL_CONTEXT, CrlFree>;

inline Cert cert(const std::string& name) {
  const Bytes& d = der(name);
  return Cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size())));
}
inline Crl crl(const std::string& name) {
  const Bytes& d = der(name);
  return Crl(CertCreateCRLContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size())));
}

inline std::string hex(const uint8_t* p, size_t n, bool upper = true) { return azu::test::to_hex(p, n, upper); }
inline std::string hex(const Bytes& b, bool upper = true) { return hex(b.data(), b.size(), upper); }

inline Bytes unhex(const std::string& s) { return azu::test::from_hex(s); }

inline uint64_t ft64(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
inline FILETIME ft_of(uint64_t v) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(v);
  f.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return f;
}
inline uint64_t ft_of_unix(int64_t t) { return static_cast<uint64_t>(t + 11644473600LL) * 10000000ull; }

// "Dec 16 19:14:47 2026 GMT" (openssl's date form) as Unix seconds.
inline int64_t openssl_date(const std::string& s) {
  struct tm tm {};
  if (!strptime(s.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) throw std::runtime_error("bad date " + s);
  return static_cast<int64_t>(timegm(&tm));
}

// Decodes with CryptDecodeObjectEx into a fresh buffer (empty on failure, the error in *err).
inline Bytes decode(LPCSTR type, const uint8_t* p, size_t n, DWORD* err = nullptr) {
  DWORD cb = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, p, static_cast<DWORD>(n), 0, nullptr, nullptr, &cb)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  Bytes out(cb);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, p, static_cast<DWORD>(n), 0, nullptr, out.data(), &cb)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  out.resize(cb);
  return out;
}
inline Bytes decode(LPCSTR type, const Bytes& b, DWORD* err = nullptr) { return decode(type, b.data(), b.size(), err); }

inline const CERT_EXTENSION* ext(const CERT_INFO* ci, const char* oid) {
  return CertFindExtension(oid, ci->cExtension, ci->rgExtension);
}

// An X.500 text to an encoded name (empty on failure).
inline Bytes name_der(const std::wstring& text, DWORD type = 0x22000003u, DWORD* err = nullptr) {
  DWORD cb = 0;
  LPCWSTR bad = nullptr;
  if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), type, nullptr, nullptr, &cb, &bad)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  Bytes out(cb);
  if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), type, nullptr, out.data(), &cb, &bad)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  out.resize(cb);
  return out;
}

inline std::string name_str(const uint8_t* p, size_t n, DWORD type) {
  CERT_NAME_BLOB b{static_cast<DWORD>(n), const_cast<BYTE*>(p)};
  DWORD need = CertNameToStrA(X509_ASN_ENCODING, &b, type, nullptr, 0);
  std::string s(need, '\0');
  DWORD got = CertNameToStrA(X509_ASN_ENCODING, &b, type, s.data(), need);
  EXPECT_EQ(got, need);
  s.resize(need ? need - 1 : 0);
  return s;
}
inline std::string name_str(const CERT_NAME_BLOB& b, DWORD type) { return name_str(b.pbData, b.cbData, type); }
inline std::string name_str(const Bytes& b, DWORD type) { return name_str(b.data(), b.size(), type); }

}  // namespace kit
