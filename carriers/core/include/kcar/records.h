// Records of the key carrier core that the container format and the carriers read or write: the
// carrier context of one open container, the key-set information, the key record and the saved
// password. The core extends these records; it does not redefine them elsewhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "azu/crypto/key_material.h"
#include "azu/crypto/mac.h"
#include "azu/crypto/session_key.h"
#include "azu/crypto/params.h"
#include "azu/crypto/random.h"
#include "carriers/abi.h"
#include "kcont/types.h"

// State bits of a carrier context.
#define KCAR_STATE_SYNCHRONISED 0x02u
#define KCAR_STATE_FOLDER 0x04u
#define KCAR_STATE_HAS_KEYS 0x08u
#define KCAR_STATE_NEW 0x20u
#define KCAR_STATE_DELETED 0x80u

// Carrier flags.
#define KCAR_CARRIER_FOLDERS 0x01u
#define KCAR_CARRIER_FOLDER_IS_NAME 0x02u
#define KCAR_CARRIER_KEYS_ON_CARD 0x04u
#define KCAR_CARRIER_FKC 0x08u

// Flags of KCAR_SET_INFO.
#define KCAR_SET_BACKUP 0x1u
#define KCAR_SET_NO_KEYS 0x2u
#define KCAR_SET_PASSWORD 0x4u
#define KCAR_SET_SECOND_KEY 0x8u
#define KCAR_SET_REBUILD_PARTS 0x40u

// Write flags of KCAR_SET_INFO.
#define KCAR_WRITE_REMASK 0x04u
#define KCAR_WRITE_RESTORE_PRIMARY 0x08u
#define KCAR_WRITE_NEW 0x41u

// Container flags of a carrier context.
#define KCAR_CONTAINER_ALWAYS 0x01u
#define KCAR_CONTAINER_BACKUP 0x02u
#define KCAR_CONTAINER_PASSWORD 0x04u
#define KCAR_CONTAINER_GOST_FORCED 0x08u

// Protection kinds.
#define KCAR_PROTECTION_PASSWORD 1u
#define KCAR_PROTECTION_CONTAINER 2u
#define KCAR_PROTECTION_SPLIT 3u
#define KCAR_PROTECTION_OTHER 4u

// Password text forms (the order tried against a stored check value is 2, 4, 1, 8, 16, 32).
#define KCAR_TEXT_WIDE_1251 1u
#define KCAR_TEXT_BYTES 2u
#define KCAR_TEXT_ACP_BYTES 4u
#define KCAR_TEXT_ACP_WIDE 8u
#define KCAR_TEXT_UTF8_BYTES 16u
#define KCAR_TEXT_UTF8_WIDE 32u

// The container password's authentication position.
#define KCAR_POSITION_CONTAINER 48u

// One key slot of a key set.
struct KCAR_KEY_RECORD {
  uint32_t key_flags = 0;
  uint32_t key_spec = 0;
  bool exportable = false;
  ALG_ID alg = 0;
  LPCRYPT_PARAMS params = nullptr;
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  uint8_t* cert = nullptr;
  uint32_t cert_len = 0;
  uint8_t fingerprint[64] = {};
  uint32_t fingerprint_len = 0;  // 8; a secret key's check value may be longer
  uint32_t key_len = 0;
  uint32_t attributes2 = 0;  // the provider's second attribute word, handed through
  bool owned = false;        // the record owns priv and pub (a staged new key), else borrowed
  bool cert_owned = false;   // the record owns cert (a staged certificate), else borrowed
};

// The record borrows the container key k: its material and certificate stay the key's, which the
// record never writes through.
inline void borrow_key(KCAR_KEY_RECORD& r, const KCAR_KEY_INFO& k) {
  r.key_flags = k.key_flags;
  r.key_spec = k.key_spec;
  r.alg = k.alg;
  r.params = k.params;
  r.priv = k.priv;
  r.pub = k.pub;
  r.cert = k.cert.empty() ? nullptr : const_cast<uint8_t*>(k.cert.data());
  r.cert_len = static_cast<uint32_t>(k.cert.size());
  std::memcpy(r.fingerprint, k.fingerprint, sizeof r.fingerprint);
  r.fingerprint_len = k.fingerprint_len;
  r.key_len = k.key_len;
  r.attributes2 = k.attributes2;
  r.owned = false;
  r.cert_owned = false;
}

// A saved password: the text (NUL-terminated, wiped when freed) and its text form (0 before the
// first successful check).
struct KCAR_SAVED_PASSWORD {
  char* text = nullptr;
  uint32_t text_form = 0;
};

// Key-set information of a container.
struct KCAR_SET_INFO {
  uint32_t flags = 0;
  uint32_t header_version = 2;
  uint32_t container_level = 1;
  uint32_t protection_kind = 0;
  uint8_t password_salt[24] = {};
  uint32_t password_salt_len = 0;
  uint8_t password_mac[16] = {};
  uint32_t password_mac_len = 0;
  KCAR_PROTECTION_PARAMS protection;
  struct KCAR_CURRENT_PARAMS* encryption_carrier = nullptr;
  uint32_t encryption_counter = 0;
  uint8_t encryption_seed[64] = {};
  struct KCAR_CURRENT_PARAMS* secondary_encryption_carrier = nullptr;
  uint32_t secondary_encryption_counter = 0;
  uint8_t secondary_encryption_seed[64] = {};
  LPCRYPT_PARAMS cipher_params = nullptr;
  LPCRYPT_PARAMS hash_params = nullptr;
  azu::crypto::PRSG* prsg = nullptr;
  KCAR_KEY_RECORD keys[2];
  std::vector<uint8_t> extensions;  // DER of the container's Extensions, empty when none
  uint32_t write_flags = 0;
  std::vector<uint8_t> part_info;  // split part (protection kind 3): DER of its GostKeyPartInfo
  // The password the password windows staged for the pending write (null: none staged; an empty
  // text: no password); zeroed and freed with the set.
  KCAR_SAVED_PASSWORD* new_password = nullptr;
};

// A secure-messaging session of the core's session cache: the session keys, the MAC length, the
// session type (0 GOST 28147-89, 1 ISO-style, 2 Magma, 3 AES-256) and the message counter.
struct KCAR_SM_SESSION {
  azu::crypto::SessionKey enc_key;
  azu::crypto::MacObject mac_key;
  uint32_t mac_len = 4;
  uint32_t type = 0;
  uint64_t counter = 0;
};

// The carrier context of one open container (the fields the container format uses).
struct KCAR_CURRENT_PARAMS {
  TSupSysContext_* reader = nullptr;
  bool reader_captured = false;
  uint32_t header_version = 2;
  uint32_t state = 0;
  uint32_t carrier_flags = 0;
  uint32_t universal_flags = 0;
  char* container_name = nullptr;
  char* folder_name = nullptr;
  char* unique_name = nullptr;
  bool name_unavailable = false;
  uint32_t auth_kind[4] = {};      // low 4 bits of each position's descriptor; 0 software password
  uint32_t password_tries = 0;
  KCAR_KEY_INFO keys[2];
  LPCRYPT_PARAMS cipher_params = nullptr;
  LPCRYPT_PARAMS hash_params = nullptr;
  KCAR_PROTECTION_PARAMS protection;
  uint32_t protection_kind = 0;
  uint8_t password_mac[16] = {};
  uint32_t password_mac_len = 0;
  uint8_t password_salt[24] = {};
  uint32_t password_salt_len = 0;
  uint32_t container_level = 1;
  uint32_t container_flags = KCAR_CONTAINER_ALWAYS;
  azu::crypto::PRSG* prsg = nullptr;
  uint32_t encryption_counter = 0;
  uint8_t encryption_seed[64] = {};
  uint32_t secondary_encryption_counter = 0;
  uint8_t secondary_encryption_seed[64] = {};
  struct KCAR_CURRENT_PARAMS* encryption_carrier = nullptr;  // loaded protecting container (kind 2)
  std::string encryption_container_name;
  struct KCAR_CURRENT_PARAMS* secondary_encryption_carrier = nullptr;  // loaded secondary container
  std::string secondary_encryption_container_name;
  std::vector<uint8_t> extensions;  // DER of the container's Extensions, empty when none
  std::vector<uint8_t> part_info;   // split part: the GostKeyPartInfo (DER) its header gave
  uint8_t split_id[8] = {};         // a virtual split container's identifier (has_split_id)
  bool has_split_id = false;
  uint32_t session_type = 0;
  uint32_t sm_session_id = 0;  // 0: no secure-messaging session
  KCAR_SET_INFO* set_info = nullptr;
  void* core = nullptr;  // the implementation's own state
};
