// The certificate store a carrier serves from its containers, and the carrier's GUID.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"

// Parameter 45: the carrier's GUID, a name-based (version 5, SHA-1) identifier of its unique
// number in the namespace 164D5953-A4A7-025C-A048-433496682FA6, in its 16-byte memory form. A
// null guid asks for the length (16); a shorter length answers 234 with 16. No handle or carrier
// context: 87; a carrier without a unique number 0x8009000A. BOOL.
int kcar_get_smartcard_guid(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* guid, uint32_t* length);
// The same from the unique number itself (the UTF-8 text); 0x80090020 for an empty one.
uint32_t kcar_guid_of_unique(const char* unique, uint8_t guid[16]);
