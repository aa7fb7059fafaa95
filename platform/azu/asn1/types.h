/* Plain C types of the DER run time: tags, strings, open types, lists and times. Variable parts
   point into the memory of the run-time context that decoded them (or into the input when the
   context decodes in place). */
#ifndef AZU_ASN1_TYPES_H
#define AZU_ASN1_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "azu/asn1/errors.h"
#include "azu/asn1/objid.h"

/* A tag: class in bits 31..30, constructed flag in bit 29, number in bits 28..0. */
typedef uint32_t ASN1TAG;

#define ASN1_CLASS_UNIVERSAL 0u
#define ASN1_CLASS_APPLICATION 1u
#define ASN1_CLASS_CONTEXT 2u
#define ASN1_CLASS_PRIVATE 3u
#define ASN1_TAG_MAX_NUMBER 0x1FFFFFFFu

#define ASN1_TAG(cls, cons, num) \
  ((ASN1TAG)((((uint32_t)(cls)) << 30) | ((cons) ? 0x20000000u : 0u) | ((uint32_t)(num)&ASN1_TAG_MAX_NUMBER)))
#define ASN1_TAG_CLASS(t) ((uint32_t)(t) >> 30)
#define ASN1_TAG_CONSTRUCTED(t) (((uint32_t)(t)&0x20000000u) != 0)
#define ASN1_TAG_NUMBER(t) ((uint32_t)(t)&ASN1_TAG_MAX_NUMBER)

/* Context tags: matching ignores the constructed flag, writers set it for constructed types. */
#define ASN1_CTX(n) ASN1_TAG(ASN1_CLASS_CONTEXT, 0, n)
#define ASN1_CTXC(n) ASN1_TAG(ASN1_CLASS_CONTEXT, 1, n)

#define ASN1_TAG_BOOLEAN ASN1_TAG(0, 0, 1)
#define ASN1_TAG_INTEGER ASN1_TAG(0, 0, 2)
#define ASN1_TAG_BIT_STRING ASN1_TAG(0, 0, 3)
#define ASN1_TAG_OCTET_STRING ASN1_TAG(0, 0, 4)
#define ASN1_TAG_NULL ASN1_TAG(0, 0, 5)
#define ASN1_TAG_OID ASN1_TAG(0, 0, 6)
#define ASN1_TAG_ENUMERATED ASN1_TAG(0, 0, 10)
#define ASN1_TAG_UTF8_STRING ASN1_TAG(0, 0, 12)
#define ASN1_TAG_SEQUENCE ASN1_TAG(0, 1, 16)
#define ASN1_TAG_SET ASN1_TAG(0, 1, 17)
#define ASN1_TAG_PRINTABLE_STRING ASN1_TAG(0, 0, 19)
#define ASN1_TAG_IA5_STRING ASN1_TAG(0, 0, 22)
#define ASN1_TAG_UTC_TIME ASN1_TAG(0, 0, 23)
#define ASN1_TAG_GENERALIZED_TIME ASN1_TAG(0, 0, 24)
#define ASN1_TAG_BMP_STRING ASN1_TAG(0, 0, 30)

/* Tagging mode of an encode or decode call. */
#define ASN1_IMPLICIT 0 /* contents only: the caller writes or has read the tag and length */
#define ASN1_EXPLICIT 1 /* the element's own tag, length and contents */

/* Length given to an implicit decode for contents of indefinite length (ended by 00 00). */
#define ASN1_INDEFINITE_LENGTH (-1)

/* Reader limits. */
#define ASN1_MAX_DEPTH 64
#define ASN1_MAX_LENGTH_OCTETS 4

typedef struct ASN1DynOctStr {
  uint32_t numocts;
  const uint8_t* data;
} ASN1DynOctStr;

/* Bits are numbered from the most significant bit of the first octet (bit 0). */
typedef struct ASN1DynBitStr {
  uint32_t numbits;
  const uint8_t* data;
} ASN1DynBitStr;

/* A short named-bit string kept in the record (at most 32 bits). */
typedef struct ASN1NamedBits {
  uint32_t numbits;
  uint8_t data[4];
} ASN1NamedBits;

/* A complete encoding (tag, length, contents) kept as it stands. */
typedef struct ASN1OpenType {
  uint32_t numocts;
  const uint8_t* data;
} ASN1OpenType;

typedef struct ASN1OpenTypeList {
  uint32_t n;
  ASN1OpenType* elem;
} ASN1OpenTypeList;

/* An INTEGER of any size: minimal two's-complement big-endian contents octets. */
typedef struct ASN1BigInt {
  uint32_t numocts;
  const uint8_t* data;
} ASN1BigInt;

typedef struct ASN1OBJIDList {
  uint32_t n;
  ASN1OBJID* elem;
} ASN1OBJIDList;

/* UTF-16 code units of a BMPString. */
typedef struct ASN1BMPString {
  uint32_t nchars;
  const uint16_t* data;
} ASN1BMPString;

/* A UTC moment of UTCTime (years 1950..2049, whole seconds) or GeneralizedTime (years 0..9999,
   fractions of a second down to nanoseconds). */
typedef struct ASN1DateTime {
  int32_t year;
  uint8_t month, day, hour, minute, second;
  uint32_t nanosecond;
} ASN1DateTime;

#ifdef __cplusplus
extern "C" {
#endif

/* Named bits: setting bit n lengthens a shorter string to n + 1 bits; clearing the string's last
   bit shortens it, together with the zero bits before it. So a string built from empty with these
   calls is the DER minimal form whatever the order of the calls.
   Both return ASN1_E_STRING_OVERFLOW for n >= 32. */
int asn1_bits_set(ASN1NamedBits* bits, uint32_t n);
int asn1_bits_clear(ASN1NamedBits* bits, uint32_t n);
int asn1_bits_test(const ASN1NamedBits* bits, uint32_t n);
int asn1_dynbits_test(const ASN1DynBitStr* bits, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
