/* The provider kit's CAdES functions (C linkage) over its signed-message decoder: enhancing a
   signer to CAdES-T (a signature time stamp) or CAdES-X Long Type 1 (references and values of the
   certificates and revocation data, and a CAdES-C time stamp over them), verifying such signers,
   and reading their certificate and revocation values.

   Attributes (unsigned, id-aa-*): 2.14 signature time stamp, 2.21 complete certificate refs,
   2.22 complete revocation refs, 2.23 certificate values, 2.24 revocation values, 2.25 CAdES-C
   time stamp. The signer must carry signing-certificate (2.12) or signing-certificate-v2 (2.47).
   Enhancement appends attributes through CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: what the signer
   carries already is kept, bytes not touched stay as they were, and CMSG_ENCODED_MESSAGE then
   gives the enhanced message.
   The conventions of capi.h hold: FALSE with CSP_GetLastError(). */
#ifndef AZU_CADES_CADES_H
#define AZU_CADES_CADES_H

#include "azu/capi/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CADES_BES 1u
#define CADES_T 5u
#define CADES_X_LONG_TYPE_1 93u

#define szOID_aa_signingCertificate "1.2.840.113549.1.9.16.2.12"
#define szOID_aa_signingCertificateV2 "1.2.840.113549.1.9.16.2.47"
#define szOID_aa_signatureTimeStampToken "1.2.840.113549.1.9.16.2.14"
#define szOID_aa_ets_certificateRefs "1.2.840.113549.1.9.16.2.21"
#define szOID_aa_ets_revocationRefs "1.2.840.113549.1.9.16.2.22"
#define szOID_aa_ets_certValues "1.2.840.113549.1.9.16.2.23"
#define szOID_aa_ets_revocationValues "1.2.840.113549.1.9.16.2.24"
#define szOID_aa_ets_escTimeStamp "1.2.840.113549.1.9.16.2.25"

/* Authentication towards a service or a proxy: type 0 none, 1 Basic, 2 NTLM, 8 Digest,
   16 Negotiate. */
typedef struct _CADES_AUTH_PARA {
  DWORD dwSize; /* 32 */
  DWORD dwAuthType;
  LPCWSTR wszUsername;
  LPCWSTR wszPassword;
  PCCERT_CONTEXT pClientCertificate; /* presented over https (azu_tls) */
} CADES_AUTH_PARA, *PCADES_AUTH_PARA;

typedef struct _CADES_SERVICE_CONNECTION_PARA {
  DWORD dwSize; /* 24 */
  LPCWSTR wszUri;
  PCADES_AUTH_PARA pAuthPara; /* NULL: none */
} CADES_SERVICE_CONNECTION_PARA, *PCADES_SERVICE_CONNECTION_PARA;

typedef struct _CADES_PROXY_PARA {
  DWORD dwSize; /* 24 */
  LPCWSTR wszProxyUri;
  PCADES_AUTH_PARA pProxyAuth; /* NULL: none */
} CADES_PROXY_PARA, *PCADES_PROXY_PARA;

typedef struct _CADES_SIGN_PARA {
  DWORD dwSize; /* 72 */
  DWORD dwCadesType; /* CADES_T or CADES_X_LONG_TYPE_1 */
  PCCERT_CONTEXT pSignerCert; /* NULL: the message's certificate of the signer */
  LPCSTR szHashAlgorithm; /* of the time-stamp imprints; NULL or "": the signer's digest */
  HCERTSTORE hAdditionalStore; /* further certificates for the chain */
  PCADES_SERVICE_CONNECTION_PARA pTspConnectionPara;
  PCADES_PROXY_PARA pProxyPara; /* serves every exchange */
  LPVOID pCadesExtraPara; /* not read */
  DWORD cAdditionalOCSPServices;
  LPCWSTR* rgAdditionalOCSPServices; /* the first one is asked instead of the certificate's AIA */
} CADES_SIGN_PARA, *PCADES_SIGN_PARA;

typedef struct _CADES_SIGN_MESSAGE_PARA {
  DWORD dwSize; /* 24 */
  void* pSignerEncodeInfo;
  PCADES_SIGN_PARA pCadesSignPara;
} CADES_SIGN_MESSAGE_PARA, *PCADES_SIGN_MESSAGE_PARA;

typedef struct _CADES_VERIFICATION_PARA {
  DWORD dwSize; /* 56 */
  PCADES_PROXY_PARA pProxyPara; /* not read: verification uses what the message carries */
  HCERTSTORE hStore; /* further certificates for the chains */
  BOOL bReserved2;
  LPVOID pReserved3;
  LPVOID pReserved4;
  DWORD dwCadesType; /* 0 (the signature alone), CADES_T or CADES_X_LONG_TYPE_1 */
} CADES_VERIFICATION_PARA, *PCADES_VERIFICATION_PARA;

/* Verification statuses (dwStatus). */
#define CADES_VERIFY_SUCCESS 0u
#define CADES_VERIFY_INVALID_SIGNATURE 1u     /* the signature or the message digest */
#define CADES_VERIFY_INVALID_SIGNING_CERT 2u  /* signing-certificate(-v2) against the certificate */
#define CADES_VERIFY_INVALID_TIME_STAMP 3u    /* the signature time stamp */
#define CADES_VERIFY_INVALID_CHAIN 4u         /* the signer's chain */
#define CADES_VERIFY_INVALID_CADES_C 5u       /* the CAdES-C time stamp */
#define CADES_VERIFY_INVALID_REFS 6u          /* references against values */
#define CADES_VERIFY_INVALID_REVOCATION 7u    /* the embedded revocation data */
#define CADES_VERIFY_MISSING_ATTRIBUTES 8u    /* attributes the type needs */

typedef struct _CADES_VERIFICATION_INFO {
  DWORD dwSize;
  DWORD dwStatus;
  PCCERT_CONTEXT pSignerCert; /* NULL when it was not found */
  DWORD dwError;              /* the failing check's last error, 0 when valid */
} CADES_VERIFICATION_INFO, *PCADES_VERIFICATION_INFO;

typedef struct _CADES_BLOB_ARRAY {
  DWORD cBlob;
  PCRYPT_DATA_BLOB rgBlob;
} CADES_BLOB_ARRAY, *PCADES_BLOB_ARRAY;

/* *pbResult: whether signer dwSignerIndex carries what the type needs (CADES_BES: signing
   certificate; CADES_T: and 2.14; CADES_X_LONG_TYPE_1: and 2.21 to 2.25). */
BOOL CadesMsgIsType(HCRYPTMSG hCryptMsg, DWORD dwSignerIndex, DWORD dwCadesType, BOOL* pbResult);

/* Enhances signer dwSignerIndex of a decoded message to the record's type. Failures: the
   transport's HRESULT, TRUST_E_TIME_STAMP for a TSA status of 2 or more, E_INVALIDARG without a
   TSA address, CRYPT_E_NO_REVOCATION_CHECK without an OCSP address or for an unknown certificate,
   CRYPT_E_REVOCATION_OFFLINE for an OCSP status other than 0 or an intermediate CA without a CRL,
   CRYPT_E_REVOKED, TRUST_E_CERT_SIGNATURE for a response that fails verification, the base
   policy's error for the chain, CRYPT_E_ATTRIBUTES_MISSING without signing certificate. */
BOOL CadesMsgEnhanceSignature(HCRYPTMSG hCryptMsg, DWORD dwSignerIndex, PCADES_SIGN_PARA pCadesSignPara);

/* Adds a signer to a non-streamed decoded message exactly as CryptMsgControl's CMSG_CTRL_ADD_SIGNER
   does (pSignerEncodeInfo is its CMSG_SIGNER_ENCODE_INFO), then enhances the new last signer as
   CadesMsgEnhanceSignature does with pCadesSignPara. E_INVALIDARG for a missing record; the
   control's or the enhancement's failure with its last error otherwise. A failed enhancement leaves
   the added signer in the message, which the caller then discards. */
BOOL CadesMsgAddEnhancedSignature(HCRYPTMSG hCryptMsg, PCADES_SIGN_MESSAGE_PARA pSignMessagePara);

/* Verifies signer dwSignerIndex for the record's type. TRUE with *ppVerificationInfo (freed with
   CadesFreeVerificationInfo) whenever the checks ran; FALSE for processing errors (bad index,
   a message not complete). */
BOOL CadesMsgVerifySignature(HCRYPTMSG hCryptMsg, DWORD dwSignerIndex, PCADES_VERIFICATION_PARA pVerificationPara,
                             PCADES_VERIFICATION_INFO* ppVerificationInfo);
BOOL CadesFreeVerificationInfo(PCADES_VERIFICATION_INFO pVerificationInfo);

/* The encoded certificates of 2.23 of the flat signer record. FALSE with CRYPT_E_ATTRIBUTES_MISSING
   when absent. */
BOOL CadesMsgGetCertificateValuesEx(PCMSG_SIGNER_INFO pSignerInfo, PCADES_BLOB_ARRAY* ppCertificateValues);
/* The encoded CRLs and BasicOCSPResponses of 2.24. FALSE with CRYPT_E_ATTRIBUTES_MISSING when absent. */
BOOL CadesMsgGetRevocationValuesEx(PCMSG_SIGNER_INFO pSignerInfo, PCADES_BLOB_ARRAY* ppCrlValues,
                                   PCADES_BLOB_ARRAY* ppOcspValues);
BOOL CadesFreeBlobArray(PCADES_BLOB_ARRAY pBlobArray);

#ifdef __cplusplus
}
static_assert(sizeof(CADES_SIGN_PARA) == 72, "CADES_SIGN_PARA layout");
static_assert(sizeof(CADES_AUTH_PARA) == 32, "CADES_AUTH_PARA layout");
static_assert(sizeof(CADES_SERVICE_CONNECTION_PARA) == 24, "CADES_SERVICE_CONNECTION_PARA layout");
static_assert(sizeof(CADES_PROXY_PARA) == 24, "CADES_PROXY_PARA layout");
static_assert(sizeof(CADES_SIGN_MESSAGE_PARA) == 24, "CADES_SIGN_MESSAGE_PARA layout");
static_assert(sizeof(CADES_VERIFICATION_PARA) == 56, "CADES_VERIFICATION_PARA layout");
#endif

#endif
