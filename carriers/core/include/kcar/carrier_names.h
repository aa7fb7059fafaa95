// Names of open carrier contexts: the reader filter, the carrier unique number, the container and
// unique names behind the provider parameters, the reader name, and the names used by
// authentication records and encryption carriers.
#pragma once

#include <cstdint>

#include "kcar/context.h"

// 0 match, 1 no match, -1 reader information unavailable (the reader search's filter).
int does_rdr_match(const SEARCH_PATTERN* pattern, TSupSysContext_* reader);
// The carrier's unique number when its reader reports them (support flag 1), else none.
uint32_t get_unique_number(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** out);
// Parameter 6: true, or false with the last error.
int kcar_get_container_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t* length, char* buffer);
// Parameter 36: an allocated unique name; false with the last error.
int kcar_get_unique_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, char** out);
// The reader's name for the smart-card reader parameter.
uint32_t make_reader_name_ascii(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t* length, char* buffer);
char* enc_get_container_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
char* enc_get_unique_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// kind 1 plain, 2 unique, other: plain with the manager's short-name setting, else unique.
char* auth_get_some_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t kind);
// The name of an open container in the forms of the flags (0x08 unique, 0x10 fully qualified);
// the stored name and unique number are read again first.
uint32_t get_formatted_carrier_name(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                                    char** out);
// Parameter 111: the fully qualified name through the length protocol; false with the last error.
int kcar_get_fqcn(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t* length, char* buffer);
