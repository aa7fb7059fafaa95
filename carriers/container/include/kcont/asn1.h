/* Records of the container files: header, key, mask, name and default-container records, the
   split-part information and the certificate list kept as a container extension. Every record has
   asn1E_ / asn1D_ / asn1Copy_ codecs on the kit's DER run time. Context tags are IMPLICIT except
   the two alternatives of VAdaPublicKeyInfo. */
#ifndef KCONT_ASN1_H
#define KCONT_ASN1_H

#include "azu/asn1/gost.h"
#include "azu/asn1/rt.h"
#include "azu/asn1/x509.h"

#ifdef __cplusplus
extern "C" {
#endif

/* VAdaPrivateKeyParameters ::= SEQUENCE { attributes BIT STRING OPTIONAL,
   privateKeyAlgorithm [0] AlgorithmIdentifier OPTIONAL } */
#define KC_PKP_ATTRIBUTES 0x1u
#define KC_PKP_ALGORITHM 0x2u
typedef struct ASN1VAdaPrivateKeyParameters {
  uint32_t present;
  ASN1NamedBits attributes; /* at most 8 bits */
  ASN1AlgorithmIdentifier privateKeyAlgorithm;
} ASN1VAdaPrivateKeyParameters;

/* Gost_Private_EncryptedKey ::= SEQUENCE { encryptedKey OCTET STRING (SIZE (32|64)),
   maskKey [0] OCTET STRING (SIZE (32|64)) OPTIONAL, macKey OCTET STRING (SIZE (4)) } */
#define KC_EK_MASK 0x1u
typedef struct ASN1Gost_Private_EncryptedKey {
  uint32_t present;
  ASN1DynOctStr encryptedKey;
  ASN1DynOctStr maskKey;
  ASN1Gost28147_89_MAC macKey;
} ASN1Gost_Private_EncryptedKey;

/* CertificateLink ::= SEQUENCE { certificateLocation IA5String, certificateMac Gost28147-89-MAC } */
typedef struct ASN1CertificateLink {
  const char* certificateLocation;
  ASN1Gost28147_89_MAC certificateMac;
} ASN1CertificateLink;

/* GostKeyContainerContent: the version 1/2 header body. */
#define KC_GKC_CONTAINER_TYPE 0x1u
#define KC_GKC_CONTAINER_NAME 0x2u
#define KC_GKC_PASSWORD_MAC 0x4u
#define KC_GKC_ENCRYPTED_KEY 0x8u
#define KC_GKC_SECONDARY_PARAMS 0x10u
#define KC_GKC_PRIMARY_CERT 0x20u
#define KC_GKC_SECONDARY_CERT 0x40u
#define KC_GKC_ENC_CONTAINER_NAME 0x80u
#define KC_GKC_PRIMARY_CERT_LINK 0x100u
#define KC_GKC_SECONDARY_CERT_LINK 0x200u
#define KC_GKC_PRIMARY_FP 0x400u
#define KC_GKC_SECONDARY_FP 0x800u
#define KC_GKC_PASSWORD_POLICY 0x1000u
#define KC_GKC_EXTENSIONS 0x2000u
#define KC_GKC_SECONDARY_ENC_NAME 0x4000u
typedef struct ASN1GostKeyContainerContent {
  uint32_t present;
  ASN1AlgorithmIdentifier containerType;         /* [0] */
  const char* containerName;                     /* IA5String */
  ASN1NamedBits attributes;                      /* BIT STRING, at most 8 bits */
  ASN1VAdaPrivateKeyParameters primaryKeyParameters;
  ASN1Gost28147_89_MAC passwordMac;              /* [2] */
  ASN1Gost_Private_EncryptedKey encryptedPrivateKey; /* [3] */
  ASN1VAdaPrivateKeyParameters secondaryKeyParameters; /* [4] */
  ASN1DynOctStr primaryCertificate;              /* [5] */
  ASN1DynOctStr secondaryCertificate;            /* [6] */
  const char* encryptionContainerName;           /* [7] IA5String */
  ASN1CertificateLink primaryCertificateLink;    /* [8] */
  ASN1CertificateLink secondaryCertificateLink;  /* [9] */
  ASN1DynOctStr primaryFingerprint;              /* [10] */
  ASN1DynOctStr secondaryFingerprint;            /* [11] */
  ASN1AlgorithmIdentifier passwordPolicy;        /* SEQUENCE */
  int64_t containerLevel;                        /* DEFAULT 1 */
  ASN1Extensions extensions;                     /* [12] */
  const char* secondaryEncryptionContainerName;  /* [13] IA5String */
} ASN1GostKeyContainerContent;

/* GostKeyContainer ::= SEQUENCE { content GostKeyContainerContent, headerMac Gost28147-89-MAC }.
   content_der is filled by the decoder: the stored bytes (tag, length, contents) of content. */
typedef struct ASN1GostKeyContainer {
  ASN1GostKeyContainerContent content;
  ASN1Gost28147_89_MAC headerMac;
  ASN1OpenType content_der;
} ASN1GostKeyContainer;

/* VAdaPublicKeyInfo ::= CHOICE { publicKey [0] EXPLICIT BIT STRING,
   keyCertificate [1] EXPLICIT OCTET STRING } */
#define KC_PKI_PUBLIC_KEY 1
#define KC_PKI_CERTIFICATE 2
typedef struct ASN1VAdaPublicKeyInfo {
  int t;
  ASN1DynBitStr publicKey;
  ASN1DynOctStr keyCertificate;
} ASN1VAdaPublicKeyInfo;

/* VAdaKeyInfo ::= SEQUENCE { privateKeyParameters, publicKeyInfo } */
typedef struct ASN1VAdaKeyInfo {
  ASN1VAdaPrivateKeyParameters privateKeyParameters;
  ASN1VAdaPublicKeyInfo publicKeyInfo;
} ASN1VAdaKeyInfo;

/* VAdaSoftAuthInfo ::= SEQUENCE { authType AlgorithmIdentifier, authData OCTET STRING } */
typedef struct ASN1VAdaSoftAuthInfo {
  ASN1AlgorithmIdentifier authType;
  ASN1DynOctStr authData;
} ASN1VAdaSoftAuthInfo;

/* VAdaSoftPassword ::= SEQUENCE { protectionAlgorithm AlgorithmIdentifier, salt OCTET STRING,
   passwordMac OCTET STRING } */
typedef struct ASN1VAdaSoftPassword {
  ASN1AlgorithmIdentifier protectionAlgorithm;
  ASN1DynOctStr salt;
  ASN1DynOctStr passwordMac;
} ASN1VAdaSoftPassword;

/* TBSRzKeyHeader: the signed part of a version 4 header. */
#define KC_TBS_CONTAINER_TYPE 0x1u
#define KC_TBS_AUTH_INFO 0x2u
#define KC_TBS_PRIMARY_KEY 0x4u
#define KC_TBS_SECONDARY_KEY 0x8u
#define KC_TBS_EXTENSIONS 0x10u
#define KC_TBS_SECONDARY_ENC_NAME 0x20u
typedef struct ASN1TBSRzKeyHeader {
  uint32_t present;
  ASN1AlgorithmIdentifier containerType;        /* [0] */
  const char* containerName;                    /* UTF8String, may be empty */
  ASN1NamedBits attributes;                     /* BIT STRING, at most 8 bits */
  int64_t containerLevel;                       /* DEFAULT 1 */
  ASN1VAdaSoftAuthInfo authInfo;                /* [1] */
  ASN1VAdaKeyInfo primaryKeyInfo;               /* [2] */
  ASN1VAdaKeyInfo secondaryKeyInfo;             /* [3] */
  ASN1Extensions extensions;                    /* [4] */
  const char* secondaryEncryptionContainerName; /* [5] UTF8String */
} ASN1TBSRzKeyHeader;

/* VAdaKeyHeader ::= SEQUENCE { tbsHeader, headerSignatureAlgorithm [0] OPTIONAL,
   headerSignature [1] BIT STRING OPTIONAL }. tbs_der is filled by the decoder. */
#define KC_VKH_SIG_ALG 0x1u
#define KC_VKH_SIGNATURE 0x2u
typedef struct ASN1VAdaKeyHeader {
  uint32_t present;
  ASN1TBSRzKeyHeader tbsHeader;
  ASN1AlgorithmIdentifier headerSignatureAlgorithm;
  ASN1DynBitStr headerSignature;
  ASN1OpenType tbs_der;
} ASN1VAdaKeyHeader;

/* GostPrivateKeys ::= SEQUENCE { primaryKey OCTET STRING, secondaryKey [0] OCTET STRING OPTIONAL,
   keysMac Gost28147-89-MAC OPTIONAL } */
#define KC_GPK_SECONDARY 0x1u
#define KC_GPK_MAC 0x2u
typedef struct ASN1GostPrivateKeys {
  uint32_t present;
  ASN1DynOctStr primaryKey;
  ASN1DynOctStr secondaryKey;
  ASN1Gost28147_89_MAC keysMac;
} ASN1GostPrivateKeys;

/* GostPrivateMasks ::= SEQUENCE { masks OCTET STRING, randomStatus OCTET STRING (SIZE (12..16)),
   masksMac Gost28147-89-MAC } */
typedef struct ASN1GostPrivateMasks {
  ASN1DynOctStr masks;
  struct { uint32_t numocts; uint8_t data[16]; } randomStatus;
  ASN1Gost28147_89_MAC masksMac;
} ASN1GostPrivateMasks;

/* VAdaPrivateKeysLengthParams ::= SEQUENCE { primaryKeyBits INTEGER, secondaryKeyBits INTEGER } */
typedef struct ASN1VAdaPrivateKeysLengthParams {
  int64_t primaryKeyBits;
  int64_t secondaryKeyBits;
} ASN1VAdaPrivateKeysLengthParams;

/* VAdaPrivateKeys ::= SEQUENCE { keysAlgorithm AlgorithmIdentifier, encryptedKeys OCTET STRING,
   lengthParams [0] OCTET STRING OPTIONAL, macAlgorithm [1] AlgorithmIdentifier OPTIONAL,
   mac [2] OCTET STRING OPTIONAL } */
#define KC_VPK_LENGTH_PARAMS 0x1u
#define KC_VPK_MAC_ALG 0x2u
#define KC_VPK_MAC 0x4u
typedef struct ASN1VAdaPrivateKeys {
  uint32_t present;
  ASN1AlgorithmIdentifier keysAlgorithm;
  ASN1DynOctStr encryptedKeys;
  ASN1DynOctStr lengthParams;
  ASN1AlgorithmIdentifier macAlgorithm;
  ASN1DynOctStr mac;
} ASN1VAdaPrivateKeys;

/* VAdaPrivateMasks ::= SEQUENCE { masksAlgorithm AlgorithmIdentifier, masks OCTET STRING,
   encryptionParams [0] OCTET STRING OPTIONAL, macAlgorithm [1] AlgorithmIdentifier OPTIONAL,
   mac [2] OCTET STRING OPTIONAL } */
#define KC_VPM_ENC_PARAMS 0x1u
#define KC_VPM_MAC_ALG 0x2u
#define KC_VPM_MAC 0x4u
typedef struct ASN1VAdaPrivateMasks {
  uint32_t present;
  ASN1AlgorithmIdentifier masksAlgorithm;
  ASN1DynOctStr masks;
  ASN1DynOctStr encryptionParams;
  ASN1AlgorithmIdentifier macAlgorithm;
  ASN1DynOctStr mac;
} ASN1VAdaPrivateMasks;

/* VAdaPrivateMasksEncV2Params ::= SEQUENCE { keyCounter INTEGER, seed OCTET STRING } */
typedef struct ASN1VAdaPrivateMasksEncV2Params {
  int64_t keyCounter;
  ASN1DynOctStr seed;
} ASN1VAdaPrivateMasksEncV2Params;

/* VAdaPrivateMasksProtectedParams ::= SEQUENCE { secondaryEncParams VAdaPrivateMasksEncV2Params,
   primaryEncParams [0] OCTET STRING OPTIONAL } */
#define KC_VPP_PRIMARY 0x1u
typedef struct ASN1VAdaPrivateMasksProtectedParams {
  uint32_t present;
  ASN1VAdaPrivateMasksEncV2Params secondaryEncParams;
  ASN1DynOctStr primaryEncParams;
} ASN1VAdaPrivateMasksProtectedParams;

/* ForeignPrivateMasks ::= SEQUENCE { seed, randomStatus, statusMac OCTET STRING,
   encryptionIv [0] OCTET STRING OPTIONAL, secondaryEncryptionIv [1] OCTET STRING OPTIONAL } */
#define KC_FPM_ENC_IV 0x1u
#define KC_FPM_SECONDARY_IV 0x2u
typedef struct ASN1ForeignPrivateMasks {
  uint32_t present;
  ASN1DynOctStr seed;
  ASN1DynOctStr randomStatus;
  ASN1DynOctStr statusMac;
  ASN1DynOctStr encryptionIv;
  ASN1DynOctStr secondaryEncryptionIv;
} ASN1ForeignPrivateMasks;

/* GostKeyContainerName ::= SEQUENCE { containerName IA5String, utf8Name [0] UTF8String OPTIONAL,
   ... }: unknown trailing elements are kept in extElem and written back. */
#define KC_GKN_UTF8_NAME 0x1u
typedef struct ASN1GostKeyContainerName {
  uint32_t present;
  const char* containerName;
  const char* utf8Name;
  ASN1OpenTypeList extElem;
} ASN1GostKeyContainerName;

/* GostPrivateDefaultContainer ::= SEQUENCE { utf8String UTF8String (SIZE (1..64)) } */
typedef struct ASN1GostPrivateDefaultContainer {
  const char* utf8String;
} ASN1GostPrivateDefaultContainer;

/* GostKeyPartInfo ::= SEQUENCE { totalParts INTEGER, requiredParts INTEGER,
   containers SEQUENCE OF IA5String } */
typedef struct ASN1GostKeyPartInfo {
  int64_t totalParts;
  int64_t requiredParts;
  uint32_t n;
  const char** containers;
} ASN1GostKeyPartInfo;

/* GostVirtualKeyPartInfo ::= SEQUENCE { containerName [0] IA5String, partInfo [1] GostKeyPartInfo,
   containerId [2] OCTET STRING, partIndex [3] INTEGER, ... } */
typedef struct ASN1GostVirtualKeyPartInfo {
  const char* containerName;
  ASN1GostKeyPartInfo partInfo;
  ASN1DynOctStr containerId;
  int64_t partIndex;
  ASN1OpenTypeList extElem;
} ASN1GostVirtualKeyPartInfo;

/* TBSRzVirtualKeyHeader ::= SEQUENCE { attributes [0] BIT STRING, containerLevel [1] INTEGER DEFAULT 1,
   authInfo [2] VAdaSoftAuthInfo, primaryKeyInfo [3] VAdaKeyInfo OPTIONAL,
   secondaryKeyInfo [4] VAdaKeyInfo OPTIONAL, extensions [5] Extensions OPTIONAL, ... } */
#define KC_VTBS_PRIMARY_KEY 0x1u
#define KC_VTBS_SECONDARY_KEY 0x2u
#define KC_VTBS_EXTENSIONS 0x4u
typedef struct ASN1TBSRzVirtualKeyHeader {
  uint32_t present;
  ASN1NamedBits attributes;
  int64_t containerLevel;
  ASN1VAdaSoftAuthInfo authInfo;
  ASN1VAdaKeyInfo primaryKeyInfo;
  ASN1VAdaKeyInfo secondaryKeyInfo;
  ASN1Extensions extensions;
  ASN1OpenTypeList extElem;
} ASN1TBSRzVirtualKeyHeader;

/* VAdaVirtualKeyHeader ::= SEQUENCE { tbsHeader, headerSignatureAlgorithm [0] OPTIONAL,
   headerSignature [1] BIT STRING OPTIONAL }; tbs_der is filled by the decoder. */
typedef struct ASN1VAdaVirtualKeyHeader {
  uint32_t present; /* KC_VKH_SIG_ALG, KC_VKH_SIGNATURE */
  ASN1TBSRzVirtualKeyHeader tbsHeader;
  ASN1AlgorithmIdentifier headerSignatureAlgorithm;
  ASN1DynBitStr headerSignature;
  ASN1OpenType tbs_der;
} ASN1VAdaVirtualKeyHeader;

/* GostPrivateCertificateStore ::= SET OF Certificate (each kept as its whole encoding; the writer
   sorts, the reader keeps file order) */
typedef struct ASN1GostPrivateCertificateStore {
  uint32_t n;
  ASN1OpenType* elem;
} ASN1GostPrivateCertificateStore;

/* GostKeyTransportKExp15 (AesGcmKeyTransport) ::= SEQUENCE { iv, data, mac OCTET STRING } */
typedef struct ASN1GostKeyTransportKExp15 {
  ASN1DynOctStr iv;
  ASN1DynOctStr data;
  ASN1DynOctStr mac;
} ASN1GostKeyTransportKExp15;

AZU_ASN1_CODECS(VAdaPrivateKeyParameters)
AZU_ASN1_CODECS(Gost_Private_EncryptedKey)
AZU_ASN1_CODECS(CertificateLink)
AZU_ASN1_CODECS(GostKeyContainerContent)
AZU_ASN1_CODECS(GostKeyContainer)
AZU_ASN1_CODECS(VAdaPublicKeyInfo)
AZU_ASN1_CODECS(VAdaKeyInfo)
AZU_ASN1_CODECS(VAdaSoftAuthInfo)
AZU_ASN1_CODECS(VAdaSoftPassword)
AZU_ASN1_CODECS(TBSRzKeyHeader)
AZU_ASN1_CODECS(VAdaKeyHeader)
AZU_ASN1_CODECS(GostPrivateKeys)
AZU_ASN1_CODECS(GostPrivateMasks)
AZU_ASN1_CODECS(VAdaPrivateKeysLengthParams)
AZU_ASN1_CODECS(VAdaPrivateKeys)
AZU_ASN1_CODECS(VAdaPrivateMasks)
AZU_ASN1_CODECS(VAdaPrivateMasksEncV2Params)
AZU_ASN1_CODECS(VAdaPrivateMasksProtectedParams)
AZU_ASN1_CODECS(ForeignPrivateMasks)
AZU_ASN1_CODECS(GostKeyContainerName)
AZU_ASN1_CODECS(GostPrivateDefaultContainer)
AZU_ASN1_CODECS(GostKeyPartInfo)
AZU_ASN1_CODECS(GostVirtualKeyPartInfo)
AZU_ASN1_CODECS(TBSRzVirtualKeyHeader)
AZU_ASN1_CODECS(VAdaVirtualKeyHeader)
AZU_ASN1_CODECS(GostPrivateCertificateStore)
AZU_ASN1_CODECS(GostKeyTransportKExp15)

#ifdef __cplusplus
}
namespace azu::asn1 {
AZU_ASN1_CXX_CODECS(VAdaPrivateKeyParameters)
AZU_ASN1_CXX_CODECS(Gost_Private_EncryptedKey)
AZU_ASN1_CXX_CODECS(CertificateLink)
AZU_ASN1_CXX_CODECS(GostKeyContainerContent)
AZU_ASN1_CXX_CODECS(GostKeyContainer)
AZU_ASN1_CXX_CODECS(VAdaPublicKeyInfo)
AZU_ASN1_CXX_CODECS(VAdaKeyInfo)
AZU_ASN1_CXX_CODECS(VAdaSoftAuthInfo)
AZU_ASN1_CXX_CODECS(VAdaSoftPassword)
AZU_ASN1_CXX_CODECS(TBSRzKeyHeader)
AZU_ASN1_CXX_CODECS(VAdaKeyHeader)
AZU_ASN1_CXX_CODECS(GostPrivateKeys)
AZU_ASN1_CXX_CODECS(GostPrivateMasks)
AZU_ASN1_CXX_CODECS(VAdaPrivateKeysLengthParams)
AZU_ASN1_CXX_CODECS(VAdaPrivateKeys)
AZU_ASN1_CXX_CODECS(VAdaPrivateMasks)
AZU_ASN1_CXX_CODECS(VAdaPrivateMasksEncV2Params)
AZU_ASN1_CXX_CODECS(VAdaPrivateMasksProtectedParams)
AZU_ASN1_CXX_CODECS(ForeignPrivateMasks)
AZU_ASN1_CXX_CODECS(GostKeyContainerName)
AZU_ASN1_CXX_CODECS(GostPrivateDefaultContainer)
AZU_ASN1_CXX_CODECS(GostKeyPartInfo)
AZU_ASN1_CXX_CODECS(GostVirtualKeyPartInfo)
AZU_ASN1_CXX_CODECS(TBSRzVirtualKeyHeader)
AZU_ASN1_CXX_CODECS(VAdaVirtualKeyHeader)
AZU_ASN1_CXX_CODECS(GostPrivateCertificateStore)
AZU_ASN1_CXX_CODECS(GostKeyTransportKExp15)
}  // namespace azu::asn1
#endif

#endif
