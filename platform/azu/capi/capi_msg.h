/* Signed messages of the provider kit (CMS SignedData): the decoder with streamed and kept
   content, its parameters, signature verification and certificate controls.

   The conventions of capi.h hold: FALSE/NULL with CSP_GetLastError(), two-call sizing with
   ERROR_MORE_DATA, flat records written into the caller's buffer, encoding types 0,
   X509_ASN_ENCODING and X509_ASN_ENCODING | PKCS_7_ASN_ENCODING.

   Decoding (CryptMsgOpenToDecode):
   - Input may be split anywhere, down to one byte per CryptMsgUpdate; definite and indefinite
     lengths; the eContent primitive or constructed (nested).
   - With a stream record the content octets go to the callback as they are parsed (fFinal TRUE
     on the call that carries the end of the content) and are never kept. Without one, the
     content is kept (in memory up to 4 MiB, then in an unlinked temporary file) for
     CMSG_CONTENT_PARAM.
   - CMSG_DETACHED_FLAG: the message first (its last update final), then the content in further
     updates, the last one final. The content is hashed for every digestAlgorithms entry as it
     passes.
   - AZU_CMSG_STRUCTURE_ONLY_FLAG: content delivered but never hashed; VERIFY then fails with
     CRYPT_E_MSG_ERROR.
   - Failures: the input ends before the message at a final update
     CRYPT_E_STREAM_INSUFFICIENT_DATA; bytes after the ContentInfo CRYPT_E_MSG_ERROR; another
     content type CRYPT_E_INVALID_MSG_TYPE; malformed DER CRYPT_E_ASN1_*. At most 1 MiB per
     certificate, CRL or attribute set, 4096 signers, 4096 certificates, nesting depth 64.
   - A handle is used by one thread at a time; different handles run concurrently. */
#ifndef AZU_CAPI_CAPI_MSG_H
#define AZU_CAPI_CAPI_MSG_H

#include "azu/capi/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HCRYPTMSG;

#define CMSG_DATA 1u
#define CMSG_SIGNED 2u

#define CMSG_DETACHED_FLAG 0x00000004u
#define CMSG_CRYPT_RELEASE_CONTEXT_FLAG 0x00008000u
#define CMSG_CTRL_FLAG_NO_SIGNATURE_PROTECTION 0x00000200u /* accepted, ignored */
#define AZU_CMSG_STRUCTURE_ONLY_FLAG 0x40000000u
#define CMSG_INDEFINITE_LENGTH 0xFFFFFFFFu

/* CryptMsgGetParam parameters. */
#define CMSG_TYPE_PARAM 1u
#define CMSG_CONTENT_PARAM 2u
#define CMSG_SIGNER_COUNT_PARAM 5u
#define CMSG_SIGNER_INFO_PARAM 6u
#define CMSG_SIGNER_CERT_INFO_PARAM 7u
#define CMSG_CERT_COUNT_PARAM 11u
#define CMSG_CERT_PARAM 12u
#define CMSG_CRL_COUNT_PARAM 13u
#define CMSG_CRL_PARAM 14u
#define CMSG_ENCRYPTED_DIGEST 27u
#define CMSG_ENCODED_MESSAGE 29u
#define CMSG_CMS_SIGNER_INFO_PARAM 39u

/* CryptMsgControl types. */
#define CMSG_CTRL_VERIFY_SIGNATURE 1u
#define CMSG_CTRL_ADD_SIGNER 6u
#define CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR 8u
#define CMSG_CTRL_ADD_CERT 10u
#define CMSG_CTRL_ADD_CMS_SIGNER_INFO 20u

#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_contentType "1.2.840.113549.1.9.3"
#define szOID_RSA_messageDigest "1.2.840.113549.1.9.4"
#define szOID_RSA_signingTime "1.2.840.113549.1.9.5"
#define szOID_SIGNING_CERTIFICATE_V2 "1.2.840.113549.1.9.16.2.47"

typedef BOOL (*PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

typedef struct _CMSG_STREAM_INFO {
  DWORD cbContent; /* CMSG_INDEFINITE_LENGTH for indefinite encodings */
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
} CMSG_STREAM_INFO, *PCMSG_STREAM_INFO;

typedef struct _CRYPT_ATTRIBUTES {
  DWORD cAttr;
  PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

/* Signer records: the SerialNumber least significant byte first, as in CERT_INFO; attribute
   values are whole encoded elements. */
typedef struct _CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

#define CERT_ID_ISSUER_SERIAL_NUMBER 1u
#define CERT_ID_KEY_IDENTIFIER 2u

typedef struct _CERT_ISSUER_SERIAL_NUMBER {
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
} CERT_ISSUER_SERIAL_NUMBER, *PCERT_ISSUER_SERIAL_NUMBER;

typedef struct _CERT_ID {
  DWORD dwIdChoice;
  union {
    CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
    CRYPT_HASH_BLOB KeyId;
  };
} CERT_ID, *PCERT_ID;

typedef struct _CMSG_CMS_SIGNER_INFO {
  DWORD dwVersion;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_CMS_SIGNER_INFO, *PCMSG_CMS_SIGNER_INFO;

typedef struct _CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;
  CRYPT_DATA_BLOB blob;
} CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA, *PCMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA;

typedef PCCERT_CONTEXT (*PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* pvGetArg, DWORD dwCertEncodingType,
                                                           PCERT_INFO pSignerId, HCERTSTORE hMsgCertStore);

typedef struct _CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate; /* NULL: the message's certificate */
  void* pvGetArg;
} CRYPT_VERIFY_MESSAGE_PARA, *PCRYPT_VERIFY_MESSAGE_PARA;

#ifdef __cplusplus
static_assert(sizeof(CMSG_STREAM_INFO) == 24, "CMSG_STREAM_INFO layout");
static_assert(sizeof(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA) == 24, "unauth attr record layout");
static_assert(sizeof(CRYPT_VERIFY_MESSAGE_PARA) == 32, "CRYPT_VERIFY_MESSAGE_PARA layout");
#endif

/* ---- Signed-message encoding ----
   CryptMsgOpenToEncode(enc, 0 | CMSG_DETACHED_FLAG [| 0x200, ignored], CMSG_SIGNED,
   &CMSG_SIGNED_ENCODE_INFO, NULL or id-data, &stream), the stream with cbContent
   CMSG_INDEFINITE_LENGTH (anything else E_INVALIDARG). The output leaves through the callback
   during each update: the first writes the ContentInfo, SignedData, version, digestAlgorithms and
   EncapsulatedContentInfo headers; attached, every non-empty update adds one primitive OCTET
   STRING; the final update closes the content and writes the certificates, CRLs, the signer infos
   (made there, so a PIN window may open inside it) and the end-of-contents octets.
   Every signer gets the signed attributes contentType, signingTime, messageDigest and
   signing-certificate-v2 (the signer's certificate must be among rgCertEncoded), then its own
   authenticated attributes, as a DER SET; signatureAlgorithm names the public key. A digest that
   does not suit the key: NTE_BAD_ALGID; no installed key operation (azu/capi/msg_sign.h): NTE_NO_KEY
   at the final update.
   CMSG_CTRL_ADD_SIGNER on a decoder (a CMSG_SIGNER_ENCODE_INFO) makes the same signer over the
   decoded content; its certificate must be in the message (CMSG_CTRL_ADD_CERT first). Attached
   content kept by a decoder without a stream may take any digest; otherwise the digest must be one
   the decoder computed (else NTE_BAD_ALGID). */
typedef CRYPTOAPI_BLOB CERT_BLOB, *PCERT_BLOB, CRL_BLOB, *PCRL_BLOB;

typedef struct _CMSG_SIGNER_ENCODE_INFO {
  DWORD cbSize;
  PCERT_INFO pCertInfo;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cAuthAttr;
  PCRYPT_ATTRIBUTE rgAuthAttr;
  DWORD cUnauthAttr;
  PCRYPT_ATTRIBUTE rgUnauthAttr;
} CMSG_SIGNER_ENCODE_INFO, *PCMSG_SIGNER_ENCODE_INFO;

typedef struct _CMSG_SIGNED_ENCODE_INFO {
  DWORD cbSize;
  DWORD cSigners;
  PCMSG_SIGNER_ENCODE_INFO rgSigners;
  DWORD cCertEncoded;
  PCERT_BLOB rgCertEncoded;
  DWORD cCrlEncoded;
  PCRL_BLOB rgCrlEncoded;
} CMSG_SIGNED_ENCODE_INFO, *PCMSG_SIGNED_ENCODE_INFO;

#ifdef __cplusplus
static_assert(sizeof(CMSG_SIGNER_ENCODE_INFO) == 96, "CMSG_SIGNER_ENCODE_INFO layout");
static_assert(sizeof(CMSG_SIGNED_ENCODE_INFO) == 48, "CMSG_SIGNED_ENCODE_INFO layout");
#endif

/* A decoder. dwMsgType 0 (any: the ContentInfo type chooses), CMSG_SIGNED or CMSG_ENVELOPED; hCryptProv and
   pRecipientInfo must be 0/NULL; pStreamInfo NULL keeps the content. Flags: CMSG_DETACHED_FLAG,
   CMSG_CRYPT_RELEASE_CONTEXT_FLAG (nothing to release), AZU_CMSG_STRUCTURE_ONLY_FLAG. */
HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                               HCRYPTPROV_LEGACY hCryptProv, PCERT_INFO pRecipientInfo,
                               PCMSG_STREAM_INFO pStreamInfo);
/* Feeds bytes. A stream callback that answers FALSE fails the update (the callback's last error
   when it set one, else CRYPT_E_MSG_ERROR); after a failure the handle refuses further updates. */
BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal);
/* A parameter (two-call sizing). Not parsed yet: CRYPT_E_STREAM_MSG_NOT_READY; an index past the
   end: CRYPT_E_INVALID_INDEX. Ids 2, 5, 6, 7, 11, 12, 13, 14, 27, 29, 39. */
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData);
/* CMSG_CTRL_VERIFY_SIGNATURE (pvCtrlPara: the signer certificate's CERT_INFO),
   CMSG_CTRL_ADD_SIGNER (a CMSG_SIGNER_ENCODE_INFO: see the encoding section above; the structure-only
   flag refuses it with CRYPT_E_MSG_ERROR),
   CMSG_CTRL_ADD_CMS_SIGNER_INFO (a CMSG_CMS_SIGNER_INFO, encoded with its attributes and values in
   the order given and appended; its digest joins digestAlgorithms when missing),
   CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR (a CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA whose blob is one
   encoded Attribute: appended to the signer's unsignedAttrs; bad index CRYPT_E_INVALID_INDEX, an
   empty blob E_INVALIDARG) and CMSG_CTRL_ADD_CERT (a CRYPT_DATA_BLOB; an exact duplicate is
   skipped). */
BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType, const void* pvCtrlPara);
/* TRUE for NULL. */
BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

/* Verifies signer dwSignerIndex of a detached message over the content given in pieces, with
   the signer's certificate taken from the message (or from pfnGetSignerCertificate). */
BOOL CryptVerifyDetachedMessageSignature(PCRYPT_VERIFY_MESSAGE_PARA pVerifyPara, DWORD dwSignerIndex,
                                         const BYTE* pbDetachedSignBlob, DWORD cbDetachedSignBlob,
                                         DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                         DWORD rgcbToBeSigned[], PCCERT_CONTEXT* ppSignerCert);

/* The message re-encoded (also CMSG_ENCODED_MESSAGE): definite lengths; every signer info,
   certificate and CRL as found, in order, with additions appended (a signer with added unsigned
   attributes keeps its signed part as found); the version of RFC 5652 5.1; kept content as one
   OCTET STRING; a detached message stays detached. A streamed decoder of an attached message has
   no content to give: CRYPT_E_MSG_ERROR. The bytes go to the callback in pieces of at most
   64 KiB, the last one with fFinal TRUE. */
BOOL AzuMsgEncodeToStream(HCRYPTMSG hCryptMsg, const CMSG_STREAM_INFO* pStreamInfo);

/* A memory store holding a snapshot of the message's certificates (what CertOpenStore with
   CERT_STORE_PROV_MSG answers). */
HCERTSTORE AzuMsgOpenCertStore(HCRYPTMSG hCryptMsg);
#ifndef CERT_STORE_PROV_MSG
#define CERT_STORE_PROV_MSG ((LPCSTR)1)
#endif

#ifndef CRYPT_E_MSG_ERROR
#define CRYPT_E_MSG_ERROR AZU_CRYPT_E_MSG_ERROR
#endif
#ifndef CRYPT_E_INVALID_MSG_TYPE
#define CRYPT_E_INVALID_MSG_TYPE AZU_CRYPT_E_INVALID_MSG_TYPE
#endif
#ifndef CRYPT_E_INVALID_INDEX
#define CRYPT_E_INVALID_INDEX AZU_CRYPT_E_INVALID_INDEX
#endif
#ifndef CRYPT_E_CONTROL_TYPE
#define CRYPT_E_CONTROL_TYPE AZU_CRYPT_E_CONTROL_TYPE
#endif
#ifndef CRYPT_E_SIGNER_NOT_FOUND
#define CRYPT_E_SIGNER_NOT_FOUND AZU_CRYPT_E_SIGNER_NOT_FOUND
#endif
#ifndef CRYPT_E_STREAM_MSG_NOT_READY
#define CRYPT_E_STREAM_MSG_NOT_READY AZU_CRYPT_E_STREAM_MSG_NOT_READY
#endif
#ifndef CRYPT_E_STREAM_INSUFFICIENT_DATA
#define CRYPT_E_STREAM_INSUFFICIENT_DATA AZU_CRYPT_E_STREAM_INSUFFICIENT_DATA
#endif
#ifndef CRYPT_E_HASH_VALUE
#define CRYPT_E_HASH_VALUE AZU_CRYPT_E_HASH_VALUE
#endif
#ifndef NTE_BAD_SIGNATURE
#define NTE_BAD_SIGNATURE AZU_NTE_BAD_SIGNATURE
#endif

/* ---- Enveloped messages (CMS EnvelopedData) ----
   Encoding: CryptMsgOpenToEncode(enc, 0, CMSG_ENVELOPED, &CMSG_ENVELOPED_ENCODE_INFO, NULL,
   &stream). The content cipher is named by its OID with empty Parameters (the kit draws the key,
   IV and parameters): GOST 28147-89 CFB (1.2.643.2.2.21, written with the TC26 Z set), Magma and
   Kuznyechik CTR-ACPKM (1.2.643.7.1.1.5.1.1, 1.2.643.7.1.1.5.2.1). Each recipient is a CERT_INFO
   with a GOST R 34.10 key; the 2015 ciphers need 2012 keys. The output is BER with indefinite
   lengths: the header on the first update, one OCTET STRING per non-empty update, the end on the
   final one; every update makes exactly one callback call, the final one with fFinal TRUE.
   Refusals: E_INVALIDARG (cbSize, no recipients, auxiliary info, parameters given, NULL OID),
   CRYPT_E_UNKNOWN_ALGO (another cipher, a recipient key that does not suit it), E_NOTIMPL
   (no stream).

   Decoding: CryptMsgOpenToDecode with type 0 or CMSG_ENVELOPED. Until the recipient infos and the
   content algorithm are parsed, parameters 15/17/19/33 and CMSG_CTRL_DECRYPT answer
   CRYPT_E_STREAM_MSG_NOT_READY and ciphertext is kept. CMSG_CTRL_DECRYPT (a
   CMSG_CTRL_DECRYPT_PARA) unwraps the content key at once through the recipient key agreement
   (azu/capi/msg_env.h) and emits the kept plaintext inside the control; later plaintext goes out
   inside the updates. fFinal TRUE follows the whole message and its tag. Without a stream the
   plaintext is kept for CMSG_CONTENT_PARAM. Failures: CRYPT_E_INVALID_INDEX,
   CRYPT_E_ALREADY_DECRYPTED, NTE_BAD_DATA (a key unwrap or tag mismatch, a point off its curve),
   CRYPT_E_UNKNOWN_ALGO, the key agreement's status; a callback answering FALSE fails the call
   with ERROR_WRITE_FAULT. The unparsed header is capped at 1 MiB. */
#define CMSG_ENVELOPED 3u
#define CMSG_CTRL_DECRYPT 2u
#define CMSG_ENVELOPE_ALGORITHM_PARAM 15u
#define CMSG_RECIPIENT_COUNT_PARAM 17u
#define CMSG_RECIPIENT_INFO_PARAM 19u
#define CMSG_CMS_RECIPIENT_COUNT_PARAM 33u

#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"

typedef struct _CMSG_ENVELOPED_ENCODE_INFO {
  DWORD cbSize;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD cRecipients;
  PCERT_INFO* rgpRecipients;
} CMSG_ENVELOPED_ENCODE_INFO, *PCMSG_ENVELOPED_ENCODE_INFO;

typedef struct _CMSG_CTRL_DECRYPT_PARA {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA, *PCMSG_CTRL_DECRYPT_PARA;

#ifdef __cplusplus
static_assert(sizeof(CRYPT_ALGORITHM_IDENTIFIER) == 24, "CRYPT_ALGORITHM_IDENTIFIER layout");
static_assert(sizeof(CMSG_ENVELOPED_ENCODE_INFO) == 64, "CMSG_ENVELOPED_ENCODE_INFO layout");
static_assert(sizeof(CMSG_CTRL_DECRYPT_PARA) == 24, "CMSG_CTRL_DECRYPT_PARA layout");
#endif

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, const void* pvMsgEncodeInfo,
                               LPSTR pszInnerContentObjID, PCMSG_STREAM_INFO pStreamInfo);

#ifndef CRYPT_E_UNKNOWN_ALGO
#define CRYPT_E_UNKNOWN_ALGO AZU_CRYPT_E_UNKNOWN_ALGO
#endif
#ifndef CRYPT_E_ALREADY_DECRYPTED
#define CRYPT_E_ALREADY_DECRYPTED AZU_CRYPT_E_ALREADY_DECRYPTED
#endif
#ifndef NTE_NO_KEY
#define NTE_NO_KEY AZU_NTE_NO_KEY
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT AZU_ERROR_WRITE_FAULT
#endif
#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA AZU_NTE_BAD_DATA
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL AZU_E_NOTIMPL
#endif

/* ---- Message part codecs ----
   CryptDecodeObject[Ex]:
   - szOID_RSA_signingTime: the attribute value (UTCTime or GeneralizedTime) into a FILETIME.
   - PKCS_CONTENT_INFO_SEQUENCE_OF_ANY: a ContentInfo whose content is a SEQUENCE; its type and the
     SEQUENCE's elements, each a whole element. Without content cValue is 0.
   CryptEncodeObject[Ex]:
   - PKCS_ATTRIBUTE (CRYPT_ATTRIBUTE): SEQUENCE { type, SET OF values } in DER set order; a NULL or
     malformed identifier, or a value that is empty or not one whole element, gives E_INVALIDARG.
   - PKCS_CONTENT_INFO_SEQUENCE_OF_ANY: the elements as given, in order; with none the content is
     left out. */
#define PKCS_ATTRIBUTE ((LPCSTR)22)
#define PKCS_CONTENT_INFO_SEQUENCE_OF_ANY ((LPCSTR)23)

typedef struct _CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY {
  LPSTR pszObjId;
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
} CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY, *PCRYPT_CONTENT_INFO_SEQUENCE_OF_ANY;

/* Signature algorithm entries. CryptFindOIDInfo with key type CRYPT_OID_INFO_SIGN_KEY takes an
   ALG_ID[2] (hash, then public key, as CertOIDToAlgId gives them) and group
   CRYPT_SIGN_ALG_OID_GROUP_ID or 0; it answers the GOST R 34.10-2001/2012 and RSA (MD5, SHA-1,
   SHA-2) signature entries, else NULL. Any other key type or group gives NULL. Entries are static:
   never freed. ExtraInfo holds the public key ALG_ID as one DWORD. */
#define CRYPT_OID_INFO_SIGN_KEY 4u
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4u

typedef struct _CRYPT_OID_INFO {
  DWORD cbSize;
  LPCSTR pszOID;
  LPCWSTR pwszName;
  DWORD dwGroupId;
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  };
  CRYPT_DATA_BLOB ExtraInfo;
} CRYPT_OID_INFO, *PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);

#ifdef __cplusplus
}
#endif

#endif
