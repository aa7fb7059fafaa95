// Walks of the kit's flat certificate and CRL records for the certificate targets: every blob is
// read whole (a blob reaching outside its block is a sanitizer report), every extension decoded.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "fuzz.h"

namespace azufuzz {

// Reads every byte of a blob; the sum keeps the reads from being optimised away.
inline unsigned touch(const BYTE* p, DWORD n) {
  unsigned s = 0;
  for (DWORD i = 0; i < n; ++i) s += p[i];
  return s;
}

inline unsigned touch_text(const char* s) { return s ? unsigned(std::strlen(s)) : 0; }

// Decodes the value with the type, with the size query first.
inline void decode_as(LPCSTR type, const CRYPT_OBJID_BLOB& v) {
  DWORD need = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, v.pbData, v.cbData, 0, nullptr, nullptr, &need)) return;
  std::vector<uint8_t> out(need);
  FUZZ_CHECK(CryptDecodeObjectEx(X509_ASN_ENCODING, type, v.pbData, v.cbData, 0, nullptr, out.data(), &need));
}

// Every name text form with every flag.
inline void print_name(CERT_NAME_BLOB* name) {
  for (DWORD type : {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR})
    for (DWORD flag : {0u, CERT_NAME_STR_SEMICOLON_FLAG, CERT_NAME_STR_NO_PLUS_FLAG, CERT_NAME_STR_NO_QUOTING_FLAG,
                       CERT_NAME_STR_CRLF_FLAG, CERT_NAME_STR_REVERSE_FLAG}) {
      const DWORD need = CertNameToStrA(X509_ASN_ENCODING, name, type | flag, nullptr, 0);
      FUZZ_CHECK(need >= 1);
      std::string text(need, '\0');
      FUZZ_CHECK(CertNameToStrA(X509_ASN_ENCODING, name, type | flag, text.data(), need) == need);
      FUZZ_CHECK(text[need - 1] == '\0');
      // A short buffer gets a truncated, terminated text.
      std::string small(need, 'x');
      CertNameToStrA(X509_ASN_ENCODING, name, type | flag, small.data(), need > 1 ? need - 1 : 1);
    }
}

inline void walk_extensions(DWORD count, const CERT_EXTENSION* ext) {
  static const LPCSTR kDecoders[] = {szOID_KEY_USAGE, szOID_AUTHORITY_INFO_ACCESS, szOID_SUBJECT_KEY_IDENTIFIER,
                                     szOID_BASIC_CONSTRAINTS2, szOID_ENHANCED_KEY_USAGE,
                                     szOID_AUTHORITY_KEY_IDENTIFIER2, szOID_CRL_NUMBER};
  for (DWORD i = 0; i < count; ++i) {
    touch_text(ext[i].pszObjId);
    touch(ext[i].Value.pbData, ext[i].Value.cbData);
    for (LPCSTR oid : kDecoders)
      if (ext[i].pszObjId && std::strcmp(ext[i].pszObjId, oid) == 0) decode_as(oid, ext[i].Value);
  }
  for (LPCSTR oid : kDecoders) {
    PCERT_EXTENSION e = CertFindExtension(oid, count, const_cast<CERT_EXTENSION*>(ext));
    if (e) FUZZ_CHECK(std::strcmp(e->pszObjId, oid) == 0);
  }
}

// The test PKI's certificates and CRLs as seeds (DER), for the certificate targets.
inline void write_pki_seeds(const char* dir, std::initializer_list<const char*> files) {
  const std::string pki = pki_dir();
  for (const char* f : files) {
    const FuzzBytes der = read_der(pki + "/" + f);
    if (der.empty()) continue;
    std::string name = f;
    for (char& c : name)
      if (c == '/') c = '-';
    write_seed(dir, name, der);
  }
}

// Every file of the test PKI (and its crl/ folder) whose name ends in ext, as DER.
inline void write_pki_seeds_ending(const char* dir, const std::string& ext) {
  const std::string pki = pki_dir();
  for (const std::string sub : {"", "/crl"}) {
    if (!std::filesystem::is_directory(pki + sub)) continue;
    for (const auto& e : std::filesystem::directory_iterator(pki + sub)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        write_seed(dir, (sub.empty() ? "" : "crl-") + name, read_der(e.path().string()));
    }
  }
}

}  // namespace azufuzz
