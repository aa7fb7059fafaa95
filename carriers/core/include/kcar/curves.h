// Curve identifiers: OIDs, their dotted texts, the carriers' curve numbers and the parameter sets.
#pragma once

#include <cstdint>

#include "azu/asn1/objid.h"
#include "azu/crypto/algid.h"
#include "azu/crypto/params.h"

#define KCAR_POINT_SIZE 128u
#define KCAR_MAX_COORD 64u

extern "C" {

// 0, or 0x80090005 for a text not in the curve table. Outputs may be null; the parameter set may
// come out null when the provider does not know it.
uint32_t table_by_char_oid(const void* prov, const char* text, LPCRYPT_PARAMS* params,
                           const ASN1OBJID** oid);
uint32_t ec_str_to_oid(const char* text, const ASN1OBJID** oid);
LPCRYPT_PARAMS ec_str_2_LPCRYPT_PARAMS(const void* prov, const char* text);
// out: at least 20 bytes.
uint32_t ec_oid_to_str(const ASN1OBJID* oid, char* out);
uint32_t ec_oid_to_rdr_id(const ASN1OBJID* oid, uint32_t* rdr_id);
LPCRYPT_PARAMS IDg_2_LPCRYPT_PARAMS(const void* prov, uint32_t rdr_id, int exchange);
LPCRYPT_PARAMS IDg_2_LPCRYPT_PARAMS_tc26_synonyms(const void* prov, uint32_t rdr_id);
// 0, or 234 with the needed length in *length for a short list; a null list only asks the length.
uint32_t MakeListLPCRYPT_PARAMS_for_rdr_ID(const void* prov, const uint32_t* ids, uint32_t count,
                                           LPCRYPT_PARAMS* list, uint32_t* length);
// 1 when the new key's algorithm may join the existing one in a container, else 0.
int check_keys_non_hybrid(ALG_ID existing, ALG_ID added);
// The 128-byte carrier point of a provider public key blob. A blob whose coordinates would exceed
// 64 bytes, or that is shorter than its header and both coordinates, is refused: the answer is then
// null (the caller's status 0x80090005), the point stays zeroed and the coordinate length is 0.
uint8_t* MakePointFromBlob(uint8_t* point, uint32_t blob_length, const uint8_t* blob,
                           uint32_t* coord_length);

}  // extern "C"
