// Records of the container format that the key carrier core holds: the protection parameters of a
// key set, one key as a header describes it and what header reading yields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  std::vector<uint8_t> cert;  // DER
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  uint32_t key_len = 0;     // bytes, variable-length secret keys
  bool loaded_copy = false; // material loaded from the key files, destroyed after a rewrite
  uint32_t attributes2 = 0; // the provider's second attribute word of the key
};

// What header reading yields for one container (owned members are freed by free_header_info).
struct FKC_KC_READ {
  std::string container_name;
  LPCRYPT_PARAMS cipher_params = nullptr;
  LPCRYPT_PARAMS hash_params = nullptr;
  KCAR_KEY_INFO keys[2];
  uint32_t flags = 0;              // FKC_FLAG_*
  uint32_t header_version = 0;
  uint32_t container_level = 1;
  uint32_t protection_kind = 0;    // 0 none, 1 password, 2 encryption container, 3 split part
  uint8_t password_mac[20] = {};
  uint32_t password_mac_len = 0;
  uint8_t password_salt[8] = {};
  uint32_t password_salt_len = 0;
  std::string encryption_container_name;
  std::vector<uint8_t> part_info;  // DER of the GostKeyPartInfo, checked
  KCAR_PROTECTION_PARAMS protection;
  std::string secondary_encryption_container_name;
  std::vector<uint8_t> extensions;  // DER of the Extensions, when present
  std::vector<uint8_t> raw_header;
  size_t content_offset = 0;        // the inner SEQUENCE within raw_header
  size_t content_length = 0;
};

#define FKC_FLAG_BACKUP 0x01u
#define FKC_FLAG_NO_KEYS 0x02u
#define FKC_FLAG_PASSWORD 0x04u
#define FKC_FLAG_SECOND_KEY 0x08u
#define FKC_FLAG_GOST_FORCED 0x10u

// Destroys the key materials and clears the owned members.
void free_key_info(KCAR_KEY_INFO& k);
void free_header_info(FKC_KC_READ& r);
