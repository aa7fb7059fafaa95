// The certificate store a carrier serves from its containers, and the carrier's GUID.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"

// Parameter 45: the carrier's GUID, a name-based (version 5, SHA-1) identifier of its unique
// number in the namespace 164D5953-A4A7-025C-A048-433496682FA6, in its 16-byte memory form. A
// null guid asks for the length (16); a shorter length answers 234 with 16. No handle or carrier
// context: 87; a carrier without a unique number 0x8009000A. BOOL.
int kcar_get_smartcard_guid(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* guid, uint32_t* length);
// The same from the unique number itself (the UTF-8 text); 0x80090020 for an empty one.
uint32_t kcar_guid_of_unique(const char* unique, uint8_t guid[16]);

// The container extensions that keep certificates of authorities: intermediates, and the roots
// kept for the signature key and for the exchange key.
#define KCAR_EXT_INTERMEDIATE_CERTS "1.2.643.2.2.37.3.1"
#define KCAR_EXT_SIGNATURE_ROOTS "1.2.643.2.2.37.3.2"
#define KCAR_EXT_EXCHANGE_ROOTS "1.2.643.2.2.37.3.3"

// What one container on the carrier contributes: its unique name, its keys' algorithms and
// certificates, and its extensions (as the DER of Extensions).
struct KCAR_CONT_INFO {
  std::string unique_name;
  uint32_t alg[2] = {};
  uint32_t key_spec[2] = {};
  std::vector<uint8_t> cert[2];
  std::vector<uint8_t> extensions;
};

// Binds the platform's certificate functions from "vuzovud20.so" once per process (concurrent
// first calls wait for the one binding). True when all thirteen were found.
bool init_capi();

// Parameters 42 (root false: every container certificate of the open container's carrier, each
// bound to its container and a friend provider) and 46 (root true: the authority certificates
// kept in those containers' extensions), as serialised stores. A null buffer asks for the length;
// a shorter one answers 234 with it. The stores are kept with the carrier context until a
// container on that carrier is written in this process. BOOL; the reason in the last error.
int kcar_get_certstore(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* buffer, uint32_t* length, bool root);
// Parameter 46 set: the certificates of the serialised store go into the open container's
// extensions, self-issued ones as roots, the others as intermediates. BOOL.
int kcar_set_root_certstore(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const uint8_t* store, uint32_t length);
// Writes the store's certificates into the container as roots or as intermediates. 0 or a status.
uint32_t set_certstore_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, void* store,
                                 bool roots);
// The container information of the open folder of cp (null: the carrier's one container).
// 0x80090011 when neither key has a certificate.
uint32_t readContInfo(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder,
                     KCAR_CONT_INFO& out);

// A friend provider: one registered with this provider's image path (and media, when it has one).
struct KCAR_FRIEND_PROVIDER {
  char name[264];
  uint32_t type;
};
static_assert(sizeof(KCAR_FRIEND_PROVIDER) == 268, "a friend provider entry is 268 bytes");
// Lists the friend providers of the provider name (itself included): *length in bytes (count times
// 268); entries may be null to ask. 0, 234, 87, 0x80090005 or a configuration status.
uint32_t find_friend_providers(const char* provider, uint32_t* length, KCAR_FRIEND_PROVIDER* entries);
// The name under which the provider of the type is registered (75, 80, 81), else null.
const char* kcar_default_provider_name(uint32_t type);
// A home without registered providers gets the three GOST providers (image "vuzovud20.so").
void kcar_register_default_providers();

// One more container write on the carrier of cp in this process (the stores built earlier are
// stale from now on).
void kcar_note_carrier_write(KCAR_CURRENT_PARAMS* cp);

// Overwrites the file in place (seven passes per block: zeros and ones in turn) and removes it
// when asked. 0, an errno value, or 0xFFFFFFFE for a short write.
uint32_t WipeFile(const char* path, bool remove);
