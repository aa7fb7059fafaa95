/* The provider kit's certificate chains: the chain engine (path building over the certificate
   stores, revocation by CRL and OCSP within a time budget), the base policy, name comparison and
   signature checks of signed blobs. Included by capi.h.

   Chain building (CertGetCertificateChain):
   - Issuer candidates come from the current user's "CA", "ROOT", "MY" and "AddressBook" stores
     (the machine location names the same stores) and the additional store. A candidate matches
     by subject name, by key identifier when both certificates carry one, and by a signature that
     verifies. Issuers must be CAs: basicConstraints cA, and keyCertSign when key usage is given.
   - The anchor is a self-signed certificate in "ROOT"; loops stop, the depth is at most 16.
   - A chain that stops short is returned with its status: only bad arguments fail the call.
   - Revocation (when a flag asks for it; self-signed anchors are exempt), per certificate, the
     first source that decides: CRLs of "CA", "ROOT" and the URL cache
     $VELMORAGOST_HOME/cache/crl/<sha1(url)>.crl (kept until nextUpdate); OCSP at the AIA
     addresses; CRLs at the http CDP addresses. A CRL must name and be signed by the issuer and be
     current; an OCSP response must verify, come from an authorised responder, answer for the
     certificate and be current within 5 minutes. A URL that failed is not tried again for 60 s
     in the process.

   The machinery is in the azu_chain library; linking it also installs the trust check of the
   time-stamp and OCSP clients. */
#ifndef AZU_CAPI_CAPI_CHAIN_H
#define AZU_CAPI_CAPI_CHAIN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HCERTCHAINENGINE;
#define HCCE_CURRENT_USER ((HCERTCHAINENGINE)0)
#define HCCE_LOCAL_MACHINE ((HCERTCHAINENGINE)1)

/* Element and chain error statuses. */
#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_REVOKED 0x00000004u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000u

/* Chain flags. */
#define CERT_CHAIN_CACHE_END_CERT 0x00000001u
#define CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT 0x08000000u
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000u
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000u
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000u

/* The retrieval time-out when the parameters give none (milliseconds). */
#define AZU_CHAIN_DEFAULT_URL_TIMEOUT 15000u

typedef struct _CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

typedef struct _CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT* PCCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement; /* end certificate first */
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN* PCCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain; /* always 1 */
  PCERT_SIMPLE_CHAIN* rgpChain;
} CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

typedef struct _CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

/* Read only as far as cbSize covers it: 32 is the usage alone (not enforced), 80 the whole record,
   of which dwUrlRetrievalTimeout (0: AZU_CHAIN_DEFAULT_URL_TIMEOUT) is used. */
typedef struct _CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
  CERT_USAGE_MATCH RequestedIssuancePolicy;
  DWORD dwUrlRetrievalTimeout;
  BOOL fCheckRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
  LPFILETIME pftCacheResync;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

/* Builds the chain of pCertContext at *pTime (NULL: now) for hChainEngine HCCE_CURRENT_USER or
   HCCE_LOCAL_MACHINE (the same stores). Flags: CERT_CHAIN_CACHE_END_CERT (accepted),
   CERT_CHAIN_REVOCATION_CHECK_END_CERT or _CHECK_CHAIN, _CHECK_CACHE_ONLY (stores and the URL cache,
   no network), _ACCUMULATIVE_TIMEOUT (the time-out is one budget for every retrieval; without it
   each retrieval has it). FALSE only for bad arguments (E_INVALIDARG). */
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
/* Frees a chain and the references it holds. NULL is accepted. */
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

#define CERT_CHAIN_POLICY_BASE ((LPCSTR)1)

typedef struct _CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

typedef struct _CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

/* The base policy: dwError 0 only for a complete chain to a trusted root, time-valid and correctly
   signed, with revocation known and good wherever it was asked for. Otherwise the first that
   applies, in this order, with lElementIndex at the element: TRUST_E_CERT_SIGNATURE,
   CERT_E_CHAINING, CERT_E_UNTRUSTEDROOT, TRUST_E_BASIC_CONSTRAINTS, CERT_E_EXPIRED,
   CRYPT_E_REVOKED, CRYPT_E_REVOCATION_OFFLINE, CRYPT_E_NO_REVOCATION_CHECK. Answers TRUE whenever
   the status was filled; FALSE (E_INVALIDARG) for another policy or bad arguments. */
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                      PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

/* TRUE when the two encoded names hold the same bytes; FALSE otherwise (the last error set to 0). */
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1, PCERT_NAME_BLOB pCertName2);

/* Verifies a signed blob (a certificate, a CRL or a request: SEQUENCE { toBeSigned, algorithm,
   BIT STRING }) with the public key. hCryptProv 0. FALSE with NTE_BAD_SIGNATURE, NTE_BAD_ALGID,
   a CRYPT_E_ASN1_* code or E_INVALIDARG. */
BOOL CryptVerifyCertificateSignature(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, const BYTE* pbEncoded,
                                     DWORD cbEncoded, PCERT_PUBLIC_KEY_INFO pPublicKey);

#ifdef __cplusplus
}
#endif

#endif
