/* Object identifiers as fixed records: up to 128 arcs, each below 2^32. */
#ifndef AZU_ASN1_OBJID_H
#define AZU_ASN1_OBJID_H

#include <stddef.h>
#include <stdint.h>

#include "azu/asn1/errors.h"

#define ASN1_OBJID_MAX_ARCS 128

typedef struct ASN1OBJID {
  uint32_t count;
  uint32_t arcs[ASN1_OBJID_MAX_ARCS];
} ASN1OBJID;

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when a and b are the same record or hold the same arcs. */
int asn1_objid_equal(const ASN1OBJID* a, const ASN1OBJID* b);

/* Builds a record from arcs (count <= 128). Returns 0 or ASN1_E_BAD_OID. */
int asn1_objid_set(ASN1OBJID* out, const uint32_t* arcs, size_t count);

/* Parses dotted text ("1.2.643.7.1.1.1.1"): at least two arcs, the first 0..2, the second below 40
   when the first is 0 or 1, no empty arcs, no leading zeros, no sign or blanks. The text may be
   unterminated when len is given; len == (size_t)-1 means NUL-terminated. 0 or ASN1_E_BAD_OID. */
int asn1_objid_from_text(ASN1OBJID* out, const char* text, size_t len);

/* Writes the dotted text with a terminating NUL. Returns the text length (without NUL), or
   ASN1_E_BUFFER_OVERFLOW when cap is too small (a cap of 1280 always suffices), or ASN1_E_BAD_OID
   for a record that is not a valid identifier. */
int asn1_objid_to_text(const ASN1OBJID* oid, char* out, size_t cap);

/* Decodes the contents octets of an OBJECT IDENTIFIER (no tag or length). Refuses an empty value,
   a sub-identifier that is unterminated, starts with 0x80 or exceeds 2^32 - 1, and more than 128
   arcs. 0 or ASN1_E_BAD_OID. */
int asn1_objid_decode(ASN1OBJID* out, const uint8_t* content, size_t len);

/* Encodes the contents octets. Returns the number of bytes written, ASN1_E_BUFFER_OVERFLOW when
   cap is too small (ASN1_OBJID_MAX_CONTENT always suffices), or ASN1_E_BAD_OID. out may be null
   with cap 0 to learn the length. */
#define ASN1_OBJID_MAX_CONTENT (ASN1_OBJID_MAX_ARCS * 5)
int asn1_objid_encode(const ASN1OBJID* oid, uint8_t* out, size_t cap);

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <string_view>

namespace azu::asn1 {
/* C++ conveniences over the same functions. */
std::optional<ASN1OBJID> oid_from_text(std::string_view text);
/* Throws std::invalid_argument on bad text: for constants written in code. */
ASN1OBJID oid(std::string_view text);
std::string oid_to_text(const ASN1OBJID& oid);
}  // namespace azu::asn1

inline bool operator==(const ASN1OBJID& a, const ASN1OBJID& b) { return asn1_objid_equal(&a, &b) != 0; }
#endif

#endif
