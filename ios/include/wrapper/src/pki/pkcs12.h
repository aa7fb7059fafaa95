// The bytes of one PKCS #12 (PFX) file, moved between files and the provider's PFX import and
// export. Nothing here parses them.
#pragma once

#include <string>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"

class PKCS12 {
 public:
  PKCS12();
  // A private copy of the blob's bytes (empty for a null pointer or a zero count).
  explicit PKCS12(const _CRYPTOAPI_BLOB& blob);
  ~PKCS12();
  PKCS12(const PKCS12&) = delete;
  PKCS12& operator=(const PKCS12&) = delete;

  // Replaces the contents with the whole file (the bytes held before are freed).
  void read(KorvaneHandle<std::string> path);
  // Writes all bytes to the file, through a temporary renamed into place.
  void write(KorvaneHandle<std::string> path);
  // Count and pointer of the held bytes; the object keeps them.
  _CRYPTOAPI_BLOB getPkcs12Context();

 private:
  void clear();
  DWORD m_size = 0;
  BYTE* m_data = nullptr;
};
