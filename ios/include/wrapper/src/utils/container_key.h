// An opened key container and the user key taken from it. The destructor gives back whatever is
// still held on an unexpected way out; the operations close explicitly, so that a failing release
// of the context is seen and reported by the caller.
#pragma once

#include "azu/capi/capi.h"

struct ContainerKey {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  DWORD keySpec = 0;

  ContainerKey() = default;
  ContainerKey(const ContainerKey&) = delete;
  ContainerKey& operator=(const ContainerKey&) = delete;
  ~ContainerKey() {
    if (key != 0) CryptDestroyKey(key);
    if (prov != 0) CryptReleaseContext(prov, 0);
  }

  // Destroys the key; false when that failed (the provider's last error tells why). No key is
  // held afterwards either way.
  bool destroyKey() {
    const HCRYPTKEY k = key;
    key = 0;
    return k == 0 || CryptDestroyKey(k);
  }

  // Destroys the key and releases the context; false when the release failed (the provider's
  // last error tells why). Nothing is held afterwards either way.
  bool close() {
    destroyKey();
    const HCRYPTPROV p = prov;
    prov = 0;
    return p == 0 || CryptReleaseContext(p, 0);
  }
};
