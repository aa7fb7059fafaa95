/* GOST parameter records of RFC 4357 and RFC 9215. */
#ifndef AZU_ASN1_GOST_H
#define AZU_ASN1_GOST_H

#include "azu/asn1/rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GostR3410-2001-PublicKeyParameters (RFC 4357) and GostR3410-2012-PublicKeyParameters
   (RFC 9215): { publicKeyParamSet, digestParamSet OPTIONAL, encryptionParamSet OPTIONAL }. The
   digest set is left out for the tc26-256-A and 512-bit sets; an encryption set needs a digest set. */
#define ASN1_GOSTKEY_DIGEST 0x1u
#define ASN1_GOSTKEY_ENCRYPTION 0x2u
typedef struct ASN1GostR3410_PublicKeyParameters {
  uint32_t present;
  ASN1OBJID publicKeyParamSet;
  ASN1OBJID digestParamSet;
  ASN1OBJID encryptionParamSet;
} ASN1GostR3410_PublicKeyParameters;

/* Gost28147-89-IV ::= OCTET STRING (SIZE (8)) */
typedef struct ASN1Gost28147_89_IV {
  uint32_t numocts;
  uint8_t data[8];
} ASN1Gost28147_89_IV;

/* Gost28147-89-MAC ::= OCTET STRING (SIZE (1..4)) */
typedef struct ASN1Gost28147_89_MAC {
  uint32_t numocts;
  uint8_t data[4];
} ASN1Gost28147_89_MAC;

/* Gost28147-89-Parameters ::= SEQUENCE { iv Gost28147-89-IV, encryptionParamSet OID } */
typedef struct ASN1Gost28147_89_Parameters {
  ASN1Gost28147_89_IV iv;
  ASN1OBJID encryptionParamSet;
} ASN1Gost28147_89_Parameters;

AZU_ASN1_CODECS(GostR3410_PublicKeyParameters)
AZU_ASN1_CODECS(Gost28147_89_IV)
AZU_ASN1_CODECS(Gost28147_89_MAC)
AZU_ASN1_CODECS(Gost28147_89_Parameters)

#ifdef __cplusplus
}
namespace azu::asn1 {
AZU_ASN1_CXX_CODECS(GostR3410_PublicKeyParameters)
AZU_ASN1_CXX_CODECS(Gost28147_89_IV)
AZU_ASN1_CXX_CODECS(Gost28147_89_MAC)
AZU_ASN1_CXX_CODECS(Gost28147_89_Parameters)
}  // namespace azu::asn1
#endif

#endif
