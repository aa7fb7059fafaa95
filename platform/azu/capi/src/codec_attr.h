// Encoders of message parts: attributes and ContentInfo as a sequence of elements.
#pragma once

#include "internal.h"

namespace azu::capi {

// Whether the structure type is one of the attribute encoders.
bool attr_encodes(LPCSTR type);
// Encodes the record with the two-call protocol of CryptEncodeObject.
BOOL attr_encode(LPCSTR type, const void* info, BYTE* out, DWORD* pcb);
// One Attribute as DER (its values in set order): 0 or E_INVALIDARG.
DWORD encode_attribute(const CRYPT_ATTRIBUTE& a, std::vector<uint8_t>& der);

}  // namespace azu::capi
