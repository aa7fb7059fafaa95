// Encoders of the records that certificate requests and certificates are built from.
#pragma once

#include "internal.h"

namespace azu::capi {

// Whether the structure type (small integer or extension OID) is one of these encoders.
bool req_encodes(LPCSTR type);
// Encodes the record with the two-call protocol of CryptEncodeObject.
BOOL req_encode(LPCSTR type, const void* info, BYTE* out, DWORD* pcb);

}  // namespace azu::capi
