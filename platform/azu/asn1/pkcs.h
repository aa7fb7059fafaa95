/* PBKDF2 parameters (RFC 8018), the RSA public key (RFC 8017) and the AES initial vector
   (RFC 3565). */
#ifndef AZU_ASN1_PKCS_H
#define AZU_ASN1_PKCS_H

#include "azu/asn1/x509.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PBKDF2-params ::= SEQUENCE {
     salt CHOICE { specified OCTET STRING, otherSource AlgorithmIdentifier },
     iterationCount INTEGER (1..MAX), keyLength INTEGER (1..MAX) OPTIONAL,
     prf AlgorithmIdentifier DEFAULT algid-hmacWithSHA1 }
   A decoded record without prf holds hmacWithSHA1 (1.2.840.113549.2.7) with NULL parameters;
   the encoder leaves prf out when it equals that default. */
#define ASN1_PBKDF2_SALT_SPECIFIED 1
#define ASN1_PBKDF2_SALT_OTHER 2
#define ASN1_PBKDF2_KEY_LENGTH 0x1u
typedef struct ASN1PBKDF2_params {
  uint32_t present;
  int salt_t;
  ASN1DynOctStr salt_specified;
  ASN1AlgorithmIdentifier salt_otherSource;
  int64_t iterationCount;
  int64_t keyLength;
  ASN1AlgorithmIdentifier prf;
} ASN1PBKDF2_params;

/* hmacWithSHA1 with NULL parameters, the default prf. */
void asn1_pbkdf2_default_prf(ASN1AlgorithmIdentifier* out);

typedef struct ASN1RSAPublicKey {
  ASN1BigInt modulus;
  ASN1BigInt publicExponent;
} ASN1RSAPublicKey;

/* AES-IV ::= OCTET STRING (SIZE (16)) */
typedef struct ASN1AES_IV {
  uint32_t numocts;
  uint8_t data[16];
} ASN1AES_IV;

AZU_ASN1_CODECS(PBKDF2_params)
AZU_ASN1_CODECS(RSAPublicKey)
AZU_ASN1_CODECS(AES_IV)

#ifdef __cplusplus
}
namespace azu::asn1 {
AZU_ASN1_CXX_CODECS(PBKDF2_params)
AZU_ASN1_CXX_CODECS(RSAPublicKey)
AZU_ASN1_CXX_CODECS(AES_IV)
}  // namespace azu::asn1
#endif

#endif
