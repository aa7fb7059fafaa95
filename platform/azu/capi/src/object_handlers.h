// Object handlers installed by name: the structure types a component encodes and decodes itself
// (a dotted OID text as the structure type), reached through CryptEncodeObject[Ex] and
// CryptDecodeObject[Ex] before the kit's own types.
#pragma once

#include "azu/capi/capi.h"

namespace azu::capi {

struct ObjectHandlers {
  BOOL (*encode)(DWORD enc, LPCSTR type, const void* info, BYTE* out, DWORD* pcb);
  BOOL (*encode_ex)(DWORD enc, LPCSTR type, const void* info, DWORD flags, PCRYPT_ENCODE_PARA para, void* out,
                    DWORD* pcb);
  BOOL (*decode)(DWORD enc, LPCSTR type, const BYTE* pb, DWORD cb, DWORD flags, void* out, DWORD* pcb);
  BOOL (*decode_ex)(DWORD enc, LPCSTR type, const BYTE* pb, DWORD cb, DWORD flags, PCRYPT_DECODE_PARA para,
                    void* out, DWORD* pcb);
};

// Installs the handlers of a structure type (the text is kept; a second install replaces the first).
void install_object_handlers(LPCSTR type, const ObjectHandlers& handlers);
// The handlers of a structure type given as text, or null (integer structure types have none).
const ObjectHandlers* object_handlers_of(LPCSTR type);

}  // namespace azu::capi
