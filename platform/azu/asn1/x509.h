/* Records of the X.509 profile (RFC 5280) that the kit codes itself. */
#ifndef AZU_ASN1_X509_H
#define AZU_ASN1_X509_H

#include "azu/asn1/rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* AlgorithmIdentifier: absent parameters (present bit clear) and NULL parameters (the encoding
   05 00) are different values and survive a round trip as they are. */
#define ASN1_ALGID_PARAMETERS 0x1u
typedef struct ASN1AlgorithmIdentifier {
  uint32_t present;
  ASN1OBJID algorithm;
  ASN1OpenType parameters; /* the whole encoding of the parameters */
} ASN1AlgorithmIdentifier;

/* Nonzero when the parameters are present and are NULL. */
int asn1_algid_has_null_parameters(const ASN1AlgorithmIdentifier* a);
/* Sets the parameters to NULL (a static 05 00). */
void asn1_algid_set_null_parameters(ASN1AlgorithmIdentifier* a);

typedef struct ASN1Extension {
  ASN1OBJID extnID;
  int critical; /* DEFAULT FALSE: written only when set */
  ASN1DynOctStr extnValue;
} ASN1Extension;

/* Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension (an empty list is refused on writing). */
typedef struct ASN1Extensions {
  uint32_t n;
  ASN1Extension* elem;
} ASN1Extensions;

typedef struct ASN1SubjectPublicKeyInfo {
  ASN1AlgorithmIdentifier algorithm;
  ASN1DynBitStr subjectPublicKey;
} ASN1SubjectPublicKeyInfo;

/* ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId */
typedef struct ASN1ExtKeyUsageSyntax {
  uint32_t n;
  ASN1OBJID* elem;
} ASN1ExtKeyUsageSyntax;

#define ASN1_PKUP_NOT_BEFORE 0x1u
#define ASN1_PKUP_NOT_AFTER 0x2u
typedef struct ASN1PrivateKeyUsagePeriod {
  uint32_t present;
  ASN1DateTime notBefore; /* [0] IMPLICIT GeneralizedTime */
  ASN1DateTime notAfter;  /* [1] IMPLICIT GeneralizedTime */
} ASN1PrivateKeyUsagePeriod;

AZU_ASN1_CODECS(AlgorithmIdentifier)
AZU_ASN1_CODECS(Extension)
AZU_ASN1_CODECS(Extensions)
AZU_ASN1_CODECS(SubjectPublicKeyInfo)
AZU_ASN1_CODECS(ExtKeyUsageSyntax)
AZU_ASN1_CODECS(PrivateKeyUsagePeriod)

#ifdef __cplusplus
}
namespace azu::asn1 {
AZU_ASN1_CXX_CODECS(AlgorithmIdentifier)
AZU_ASN1_CXX_CODECS(Extension)
AZU_ASN1_CXX_CODECS(Extensions)
AZU_ASN1_CXX_CODECS(SubjectPublicKeyInfo)
AZU_ASN1_CXX_CODECS(ExtKeyUsageSyntax)
AZU_ASN1_CXX_CODECS(PrivateKeyUsagePeriod)
}  // namespace azu::asn1
#endif

#endif
