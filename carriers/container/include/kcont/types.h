// Records of the container format that the key carrier core holds: the protection parameters of a
// key set, one key as a header describes it and what header reading yields.
#pragma once

#include <cstdint>

#include "azu/asn1/objid.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"

// The protection parameter set of a key set.
struct KCAR_PROTECTION_PARAMS {
  const ASN1OBJID* algorithm = nullptr;  // constant: check-value algorithm and scheme
  uint32_t check_len = 0;                // 4, 8 or 16
  LPCRYPT_PARAMS cipher_params = nullptr;
  LPCRYPT_PARAMS hash_params = nullptr;
};

// One container key as the header describes it (and, once loaded, its material).
struct KCAR_KEY_INFO {
  uint32_t key_spec = 0;
  uint32_t key_flags = 0;
  ALG_ID alg = 0;
  LPCRYPT_PARAMS params = nullptr;
  uint8_t fingerprint[64] = {};
  uint32_t fingerprint_len = 0;
  uint8_t* cert = nullptr;  // DER, owned
  uint32_t cert_len = 0;
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  uint32_t key_len = 0;     // bytes, variable-length secret keys
  bool loaded_copy = false; // material loaded from the key files, destroyed after a rewrite
};

// What header reading yields for one container.
struct FKC_KC_READ {
  uint32_t header_version = 0;
  uint32_t set_flags = 0;          // KCAR_SET_INFO flags read from the attributes
  uint32_t container_level = 1;
  uint32_t protection_kind = 0;    // 1 password, 2 encryption container, 3 split part, 4 other
  uint8_t salt[24] = {};
  uint32_t salt_len = 0;
  uint8_t check_value[16] = {};
  uint32_t check_len = 0;
  KCAR_PROTECTION_PARAMS protection;
  LPCRYPT_PARAMS cipher_params = nullptr;
  LPCRYPT_PARAMS hash_params = nullptr;
  KCAR_KEY_INFO keys[2];
  uint32_t key_count = 0;
  bool gost_forced = false;
};
