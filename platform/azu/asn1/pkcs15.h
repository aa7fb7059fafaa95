/* PKCS #15 token records (ISO/IEC 7816-15) for keys kept in a software token: the token, its
   key-management information with password entries, and private-key and secret-key objects whose
   values are direct-protected CMS EnvelopedData. Alternatives the kit does not read are kept
   whole; unknown elements after an extension marker are kept and written back. */
#ifndef AZU_ASN1_PKCS15_H
#define AZU_ASN1_PKCS15_H

#include "azu/asn1/cms.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PasswordInfo ::= SEQUENCE { hint Label OPTIONAL, algId AlgorithmIdentifier, ... } */
#define ASN1_PWDINFO_HINT 0x1u
typedef struct ASN1PasswordInfo {
  uint32_t present;
  const char* hint; /* UTF8String */
  ASN1AlgorithmIdentifier algId;
  ASN1OpenTypeList extElem;
} ASN1PasswordInfo;

/* KeyManagementInfo ::= SEQUENCE OF SEQUENCE { keyId Identifier,
     keyInfo CHOICE { recipientInfo RecipientInfo, passwordInfo [0] PasswordInfo } } */
#define ASN1_KEYINFO_RECIPIENT 1
#define ASN1_KEYINFO_PASSWORD 2
typedef struct ASN1KeyManagementInfoEntry {
  ASN1DynOctStr keyId;
  int keyInfo_t;
  ASN1RecipientInfo recipientInfo;
  ASN1PasswordInfo passwordInfo;
} ASN1KeyManagementInfoEntry;

typedef struct ASN1KeyManagementInfo {
  uint32_t n;
  ASN1KeyManagementInfoEntry* elem;
} ASN1KeyManagementInfo;

/* CommonObjectFlags ::= BIT STRING { private(0), modifiable(1) } */
#define ASN1_P15_OBJ_PRIVATE 0
#define ASN1_P15_OBJ_MODIFIABLE 1
/* CommonObjectAttributes ::= SEQUENCE { label Label OPTIONAL, flags CommonObjectFlags OPTIONAL,
     authId Identifier OPTIONAL, ... } */
#define ASN1_COA_LABEL 0x1u
#define ASN1_COA_FLAGS 0x2u
#define ASN1_COA_AUTHID 0x4u
typedef struct ASN1CommonObjectAttributes {
  uint32_t present;
  const char* label;
  ASN1NamedBits flags;
  ASN1DynOctStr authId;
  ASN1OpenTypeList extElem;
} ASN1CommonObjectAttributes;

/* KeyUsageFlags ::= BIT STRING { encrypt(0), decrypt(1), sign(2), signRecover(3), wrap(4),
     unwrap(5), verify(6), verifyRecover(7), derive(8), nonRepudiation(9) } */
#define ASN1_P15_USAGE_ENCRYPT 0
#define ASN1_P15_USAGE_DECRYPT 1
#define ASN1_P15_USAGE_SIGN 2
#define ASN1_P15_USAGE_SIGN_RECOVER 3
#define ASN1_P15_USAGE_WRAP 4
#define ASN1_P15_USAGE_UNWRAP 5
#define ASN1_P15_USAGE_VERIFY 6
#define ASN1_P15_USAGE_VERIFY_RECOVER 7
#define ASN1_P15_USAGE_DERIVE 8
#define ASN1_P15_USAGE_NON_REPUDIATION 9

/* CommonKeyAttributes ::= SEQUENCE { iD Identifier, usage KeyUsageFlags,
     native BOOLEAN DEFAULT TRUE, accessFlags KeyAccessFlags OPTIONAL,
     keyReference Reference OPTIONAL, startDate GeneralizedTime OPTIONAL,
     endDate [0] GeneralizedTime OPTIONAL, ... } */
#define ASN1_CKA_ACCESS_FLAGS 0x1u
#define ASN1_CKA_KEY_REFERENCE 0x2u
#define ASN1_CKA_START_DATE 0x4u
#define ASN1_CKA_END_DATE 0x8u
typedef struct ASN1CommonKeyAttributes {
  uint32_t present;
  ASN1DynOctStr iD;
  ASN1NamedBits usage;
  int native; /* DEFAULT TRUE: a decoded record without the element holds 1 */
  ASN1NamedBits accessFlags;
  int64_t keyReference;
  ASN1DateTime startDate;
  ASN1DateTime endDate;
  ASN1OpenTypeList extElem;
} ASN1CommonKeyAttributes;

/* ObjectValue ::= CHOICE { indirect ReferencedValue, direct [0] Type,
     indirect-protected [1] ReferencedValue, direct-protected [2] EnvelopedData } */
#define ASN1_OBJVAL_INDIRECT 1
#define ASN1_OBJVAL_DIRECT 2
#define ASN1_OBJVAL_INDIRECT_PROTECTED 3
#define ASN1_OBJVAL_DIRECT_PROTECTED 4
typedef struct ASN1ObjectValue {
  int t;
  ASN1EnvelopedData directProtected; /* t == ASN1_OBJVAL_DIRECT_PROTECTED */
  ASN1OpenType other;                /* the other alternatives, whole */
} ASN1ObjectValue;

/* PrivateRSAKeyAttributes ::= SEQUENCE { value ObjectValue, modulusLength INTEGER,
     keyInfo KeyInfo OPTIONAL, ... } */
#define ASN1_RSAATTR_KEYINFO 0x1u
typedef struct ASN1PrivateRSAKeyAttributes {
  uint32_t present;
  ASN1ObjectValue value;
  int64_t modulusLength;
  ASN1OpenType keyInfo;
  ASN1OpenTypeList extElem;
} ASN1PrivateRSAKeyAttributes;

/* PrivateECKeyAttributes ::= SEQUENCE { value ObjectValue, keyInfo KeyInfo OPTIONAL, ... } */
#define ASN1_ECATTR_KEYINFO 0x1u
typedef struct ASN1PrivateECKeyAttributes {
  uint32_t present;
  ASN1ObjectValue value;
  ASN1OpenType keyInfo;
  ASN1OpenTypeList extElem;
} ASN1PrivateECKeyAttributes;

/* GenericSecretKeyAttributes ::= SEQUENCE { value ObjectValue, ... } */
typedef struct ASN1GenericSecretKeyAttributes {
  ASN1ObjectValue value;
  ASN1OpenTypeList extElem;
} ASN1GenericSecretKeyAttributes;

/* PKCS15Object ::= SEQUENCE { commonObjectAttributes, classAttributes CommonKeyAttributes,
     subClassAttributes [0] OPTIONAL (kept whole), typeAttributes [1] } */
#define ASN1_P15OBJ_SUBCLASS 0x1u
typedef struct ASN1PrivateRSAKeyObject {
  uint32_t present;
  ASN1CommonObjectAttributes commonObjectAttributes;
  ASN1CommonKeyAttributes classAttributes;
  ASN1OpenType subClassAttributes;
  ASN1PrivateRSAKeyAttributes typeAttributes;
} ASN1PrivateRSAKeyObject;

typedef struct ASN1PrivateECKeyObject {
  uint32_t present;
  ASN1CommonObjectAttributes commonObjectAttributes;
  ASN1CommonKeyAttributes classAttributes;
  ASN1OpenType subClassAttributes;
  ASN1PrivateECKeyAttributes typeAttributes;
} ASN1PrivateECKeyObject;

typedef struct ASN1GenericSecretKeyObject {
  uint32_t present;
  ASN1CommonObjectAttributes commonObjectAttributes;
  ASN1CommonKeyAttributes classAttributes;
  ASN1OpenType subClassAttributes;
  ASN1GenericSecretKeyAttributes typeAttributes;
} ASN1GenericSecretKeyObject;

/* PrivateKeyType ::= CHOICE { privateRSAKey, privateECKey [0], ... others kept whole } */
#define ASN1_PKTYPE_RSA 1
#define ASN1_PKTYPE_EC 2
#define ASN1_PKTYPE_OTHER 3
typedef struct ASN1PrivateKeyType {
  int t;
  ASN1PrivateRSAKeyObject privateRSAKey;
  ASN1PrivateECKeyObject privateECKey;
  ASN1OpenType other;
} ASN1PrivateKeyType;

/* SecretKeyType ::= CHOICE { genericSecretKey, ... others kept whole } */
#define ASN1_SKTYPE_GENERIC 1
#define ASN1_SKTYPE_OTHER 2
typedef struct ASN1SecretKeyType {
  int t;
  ASN1GenericSecretKeyObject genericSecretKey;
  ASN1OpenType other;
} ASN1SecretKeyType;

/* PathOrObjects ::= CHOICE { path Path, objects [0] SEQUENCE OF ObjectType,
     indirect-protected [1], direct-protected [2], ... }: objects decoded, the others whole. */
#define ASN1_POO_OBJECTS 1
#define ASN1_POO_OTHER 2
typedef struct ASN1PrivateKeys {
  int t;
  uint32_t n;
  ASN1PrivateKeyType* elem;
  ASN1OpenType other;
} ASN1PrivateKeys;

typedef struct ASN1SecretKeys {
  int t;
  uint32_t n;
  ASN1SecretKeyType* elem;
  ASN1OpenType other;
} ASN1SecretKeys;

/* PKCS15Objects ::= CHOICE { privateKeys [0], publicKeys [1], trustedPublicKeys [2],
     secretKeys [3], certificates [4], trustedCertificates [5], usefulCertificates [6],
     dataObjects [7], authObjects [8], ... }: t is the context tag number; privateKeys and
   secretKeys are decoded, every other alternative (known or not) is kept whole. */
#define ASN1_P15_PRIVATE_KEYS 0
#define ASN1_P15_SECRET_KEYS 3
typedef struct ASN1PKCS15Objects {
  int t;
  ASN1PrivateKeys privateKeys;
  ASN1SecretKeys secretKeys;
  ASN1OpenType other;
} ASN1PKCS15Objects;

/* PKCS15Token ::= SEQUENCE { version INTEGER {v1(0)}, keyManagementInfo [0] OPTIONAL,
     pkcs15Objects SEQUENCE OF PKCS15Objects } */
#define ASN1_P15TOKEN_KEYMGMT 0x1u
typedef struct ASN1PKCS15Token {
  uint32_t present;
  int64_t version;
  ASN1KeyManagementInfo keyManagementInfo;
  uint32_t n;
  ASN1PKCS15Objects* pkcs15Objects;
} ASN1PKCS15Token;

/* ECPrivateKey ::= INTEGER, the plain value of an elliptic-curve key object. */
typedef struct ASN1PKCS15ECPrivateKey {
  ASN1BigInt value;
} ASN1PKCS15ECPrivateKey;

/* RSAPrivateKeyObject ::= SEQUENCE { modulus [0] INTEGER OPTIONAL, publicExponent [1],
     privateExponent [2], prime1 [3], prime2 [4], exponent1 [5], exponent2 [6], coefficient [7] },
   every element an OPTIONAL INTEGER: the plain value of an RSA key object. Bit i of present
   marks element [i]. */
#define ASN1_P15RSA_MODULUS 0
#define ASN1_P15RSA_PUBLIC_EXPONENT 1
#define ASN1_P15RSA_PRIVATE_EXPONENT 2
#define ASN1_P15RSA_PRIME1 3
#define ASN1_P15RSA_PRIME2 4
#define ASN1_P15RSA_EXPONENT1 5
#define ASN1_P15RSA_EXPONENT2 6
#define ASN1_P15RSA_COEFFICIENT 7
typedef struct ASN1PKCS15RSAPrivateKey {
  uint32_t present;
  ASN1BigInt part[8];
} ASN1PKCS15RSAPrivateKey;

AZU_ASN1_CODECS(PasswordInfo)
AZU_ASN1_CODECS(KeyManagementInfo)
AZU_ASN1_CODECS(CommonObjectAttributes)
AZU_ASN1_CODECS(CommonKeyAttributes)
AZU_ASN1_CODECS(ObjectValue)
AZU_ASN1_CODECS(PrivateKeyType)
AZU_ASN1_CODECS(SecretKeyType)
AZU_ASN1_CODECS(PKCS15Objects)
AZU_ASN1_CODECS(PKCS15Token)
AZU_ASN1_CODECS(PKCS15ECPrivateKey)
AZU_ASN1_CODECS(PKCS15RSAPrivateKey)

#ifdef __cplusplus
}
namespace azu::asn1 {
AZU_ASN1_CXX_CODECS(PasswordInfo)
AZU_ASN1_CXX_CODECS(KeyManagementInfo)
AZU_ASN1_CXX_CODECS(CommonObjectAttributes)
AZU_ASN1_CXX_CODECS(CommonKeyAttributes)
AZU_ASN1_CXX_CODECS(ObjectValue)
AZU_ASN1_CXX_CODECS(PrivateKeyType)
AZU_ASN1_CXX_CODECS(SecretKeyType)
AZU_ASN1_CXX_CODECS(PKCS15Objects)
AZU_ASN1_CXX_CODECS(PKCS15Token)
AZU_ASN1_CXX_CODECS(PKCS15ECPrivateKey)
AZU_ASN1_CXX_CODECS(PKCS15RSAPrivateKey)
}  // namespace azu::asn1
#endif

#endif
