/* CMS records of RFC 5652 that the kit codes itself. SET OF values are written sorted by their
   encodings and read in the order they come. */
#ifndef AZU_ASN1_CMS_H
#define AZU_ASN1_CMS_H

#include "azu/asn1/x509.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY DEFINED BY contentType } */
typedef struct ASN1ContentInfo {
  ASN1OBJID contentType;
  ASN1OpenType content; /* the whole encoding inside [0] */
} ASN1ContentInfo;

/* Attribute ::= SEQUENCE { attrType OID, attrValues SET OF AttributeValue } */
typedef struct ASN1Attribute {
  ASN1OBJID attrType;
  ASN1OpenTypeList attrValues; /* each the whole encoding of one value */
} ASN1Attribute;

/* SignedAttributes, AuthAttributes, UnauthAttributes, UnprotectedAttributes ::=
   SET SIZE (1..MAX) OF Attribute */
typedef struct ASN1SignedAttributes {
  uint32_t n;
  ASN1Attribute* elem;
} ASN1SignedAttributes;
typedef ASN1SignedAttributes ASN1AuthAttributes;

/* EncapsulatedContentInfo ::= SEQUENCE { eContentType OID, eContent [0] EXPLICIT OCTET STRING
   OPTIONAL } */
#define ASN1_ECI_CONTENT 0x1u
typedef struct ASN1EncapsulatedContentInfo {
  uint32_t present;
  ASN1OBJID eContentType;
  ASN1DynOctStr eContent;
} ASN1EncapsulatedContentInfo;

/* KEKIdentifier ::= SEQUENCE { keyIdentifier OCTET STRING, date GeneralizedTime OPTIONAL,
   other OtherKeyAttribute OPTIONAL } */
#define ASN1_KEKID_DATE 0x1u
#define ASN1_KEKID_OTHER 0x2u
typedef struct ASN1KEKIdentifier {
  uint32_t present;
  ASN1DynOctStr keyIdentifier;
  ASN1DateTime date;
  ASN1OpenType other; /* the whole OtherKeyAttribute */
} ASN1KEKIdentifier;

/* KEKRecipientInfo ::= SEQUENCE { version CMSVersion (4), kekid KEKIdentifier,
   keyEncryptionAlgorithm AlgorithmIdentifier, encryptedKey OCTET STRING } */
typedef struct ASN1KEKRecipientInfo {
  int64_t version;
  ASN1KEKIdentifier kekid;
  ASN1AlgorithmIdentifier keyEncryptionAlgorithm;
  ASN1DynOctStr encryptedKey;
} ASN1KEKRecipientInfo;

/* RecipientInfo ::= CHOICE { ktri, kari [1], kekri [2], pwri [3], ori [4] }: kekri is decoded,
   the others are kept whole. */
#define ASN1_RI_KTRI 1
#define ASN1_RI_KARI 2
#define ASN1_RI_KEKRI 3
#define ASN1_RI_PWRI 4
#define ASN1_RI_ORI 5
typedef struct ASN1RecipientInfo {
  int t;
  ASN1KEKRecipientInfo kekri; /* t == ASN1_RI_KEKRI */
  ASN1OpenType other;         /* any other alternative, whole */
} ASN1RecipientInfo;

/* RecipientInfos ::= SET SIZE (1..MAX) OF RecipientInfo */
typedef struct ASN1RecipientInfos {
  uint32_t n;
  ASN1RecipientInfo* elem;
} ASN1RecipientInfos;

/* EncryptedContentInfo ::= SEQUENCE { contentType OID, contentEncryptionAlgorithm
   AlgorithmIdentifier, encryptedContent [0] IMPLICIT OCTET STRING OPTIONAL } */
#define ASN1_ENCCI_CONTENT 0x1u
typedef struct ASN1EncryptedContentInfo {
  uint32_t present;
  ASN1OBJID contentType;
  ASN1AlgorithmIdentifier contentEncryptionAlgorithm;
  ASN1DynOctStr encryptedContent;
} ASN1EncryptedContentInfo;

/* EnvelopedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL, recipientInfos,
   encryptedContentInfo, unprotectedAttrs [1] IMPLICIT OPTIONAL } */
#define ASN1_ENV_ORIGINATOR 0x1u
#define ASN1_ENV_UNPROTECTED 0x2u
typedef struct ASN1EnvelopedData {
  uint32_t present;
  int64_t version;
  ASN1OpenType originatorInfo; /* the whole [0] element */
  ASN1RecipientInfos recipientInfos;
  ASN1EncryptedContentInfo encryptedContentInfo;
  ASN1SignedAttributes unprotectedAttrs;
} ASN1EnvelopedData;

/* AuthenticatedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
   recipientInfos, macAlgorithm, digestAlgorithm [1] IMPLICIT OPTIONAL, encapContentInfo,
   authAttrs [2] IMPLICIT OPTIONAL, mac OCTET STRING, unauthAttrs [3] IMPLICIT OPTIONAL } */
#define ASN1_AUTH_ORIGINATOR 0x1u
#define ASN1_AUTH_DIGEST_ALG 0x2u
#define ASN1_AUTH_ATTRS 0x4u
#define ASN1_AUTH_UNAUTH_ATTRS 0x8u
typedef struct ASN1AuthenticatedData {
  uint32_t present;
  int64_t version;
  ASN1OpenType originatorInfo;
  ASN1RecipientInfos recipientInfos;
  ASN1AlgorithmIdentifier macAlgorithm;
  ASN1AlgorithmIdentifier digestAlgorithm;
  ASN1EncapsulatedContentInfo encapContentInfo;
  ASN1SignedAttributes authAttrs;
  ASN1DynOctStr mac;
  ASN1SignedAttributes unauthAttrs;
  /* Filled by the decoder: the authAttrs element as it was read with its [2] tag replaced by
     the SET tag, which is what the MAC covers (RFC 5652 9.2). */
  ASN1OpenType authAttrsDer;
} ASN1AuthenticatedData;

AZU_ASN1_CODECS(ContentInfo)
AZU_ASN1_CODECS(Attribute)
AZU_ASN1_CODECS(SignedAttributes)
AZU_ASN1_CODECS(EncapsulatedContentInfo)
AZU_ASN1_CODECS(KEKIdentifier)
AZU_ASN1_CODECS(KEKRecipientInfo)
AZU_ASN1_CODECS(RecipientInfo)
AZU_ASN1_CODECS(RecipientInfos)
AZU_ASN1_CODECS(EncryptedContentInfo)
AZU_ASN1_CODECS(EnvelopedData)
AZU_ASN1_CODECS(AuthenticatedData)

/* The first attribute of the given type, or null. */
const ASN1Attribute* asn1_find_attribute(const ASN1SignedAttributes* attrs, const ASN1OBJID* type);

#ifdef __cplusplus
}
namespace azu::asn1 {
AZU_ASN1_CXX_CODECS(ContentInfo)
AZU_ASN1_CXX_CODECS(Attribute)
AZU_ASN1_CXX_CODECS(SignedAttributes)
AZU_ASN1_CXX_CODECS(EncapsulatedContentInfo)
AZU_ASN1_CXX_CODECS(KEKIdentifier)
AZU_ASN1_CXX_CODECS(KEKRecipientInfo)
AZU_ASN1_CXX_CODECS(RecipientInfo)
AZU_ASN1_CXX_CODECS(RecipientInfos)
AZU_ASN1_CXX_CODECS(EncryptedContentInfo)
AZU_ASN1_CXX_CODECS(EnvelopedData)
AZU_ASN1_CXX_CODECS(AuthenticatedData)
}  // namespace azu::asn1
#endif

#endif
