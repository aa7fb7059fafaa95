/* The provider kit's CryptoAPI-style C interface: Win32-style base types and the last error,
   Base64, certificate and CRL contexts with flat records, object codecs, name strings, the OID map
   and hashing on verify-only provider contexts.

   Conventions of every function here:
   - BOOL functions answer FALSE on failure, handle and context functions NULL; the reason is
     CSP_GetLastError(), a thread-local value that a success never clears.
   - Encoding types 0, X509_ASN_ENCODING and X509_ASN_ENCODING | PKCS_7_ASN_ENCODING are accepted.
   - Sizes are asked with a null buffer first; a short buffer answers FALSE with ERROR_MORE_DATA and
     the needed size. Text sizes count the terminating NUL.
   - Decoded and returned records are one contiguous block, written into the caller's buffer,
     whose pointers point into that same buffer (never into the input); the caller keeps the
     buffer while it uses the record and frees it itself. CRYPT_DECODE_NOCOPY_FLAG changes nothing.
   - Wide text is wchar_t (UTF-32).
   - Every function may be called from several threads at once. */
#ifndef AZU_CAPI_CAPI_H
#define AZU_CAPI_CAPI_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "azu/status.h"
#include "azu/support/codepage.h" /* MultiByteToWideChar, WideCharToMultiByte, CP_ACP, CP_UTF8 */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Base types ---- */
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef unsigned int ALG_ID;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef BYTE* PBYTE;
typedef DWORD* PDWORD;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HLOCAL;
typedef void* HCERTSTORE;
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek; /* 0 = Sunday */
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPTOAPI_BLOB, CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB,
    CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB, CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB,
    *PCERT_RDN_VALUE_BLOB, CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB,
    CRYPT_DER_BLOB, *PCRYPT_DER_BLOB, DATA_BLOB, *PDATA_BLOB;

/* ---- Last error, memory, time ---- */

/* The calling thread's last error (the support library's one slot; 0 until something sets it). */
DWORD CSP_GetLastError(void);
/* Sets it (for the kit's own use). */
void CSP_SetLastError(DWORD err);

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR 0x0040u
/* A block of n bytes (zero-filled with LPTR), NULL with NTE_NO_MEMORY. */
HLOCAL LocalAlloc(UINT flags, SIZE_T n);
/* Frees a block of LocalAlloc; answers NULL. */
HLOCAL LocalFree(HLOCAL mem);

/* 100 ns units since 1601-01-01 UTC into the calendar (UTC). The zero time is valid
   (1601-01-01 00:00:00.000); values from 2^63 up fail with ERROR_INVALID_PARAMETER. */
BOOL CSP_FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
/* Seconds since 1970-01-01 UTC of a calendar time (UTC, proleptic Gregorian); the milliseconds
   and the day of the week are not read. */
int64_t CSP_SystemTimeToUnixTime(const SYSTEMTIME* st);

/* ---- Encoding types ---- */
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

/* ---- Base64 ---- */
#define CRYPT_STRING_BASE64HEADER 0x00000000u
#define CRYPT_STRING_BASE64 0x00000001u
#define CRYPT_STRING_BASE64_ANY 0x00000006u
#define CRYPT_STRING_NOCRLF 0x40000000u

/* Binary to Base64. CRYPT_STRING_BASE64: lines of at most 64 characters, each ended by LF.
   CRYPT_STRING_BASE64HEADER: the same between "-----BEGIN CERTIFICATE-----" and
   "-----END CERTIFICATE-----" lines (each ended by LF). With CRYPT_STRING_NOCRLF one line without a
   line end. pszString NULL: *pcchString gets the size including the NUL. Filled: *pcchString gets
   the length without the NUL. */
BOOL CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString,
                          DWORD* pcchString);
/* Base64 to binary. cchString 0: the text is NUL-terminated; otherwise no byte past cchString is
   read. CRYPT_STRING_BASE64HEADER requires "-----BEGIN ...-----" and "-----END ...-----" lines,
   CRYPT_STRING_BASE64_ANY takes the text with or without them, CRYPT_STRING_BASE64 bare Base64.
   CR, LF, tabs and blanks between characters are skipped. pdwSkip (optional) gets the number of
   characters before the Base64 (or its header line), pdwFlags (optional) the form found. */
BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                          DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags);

/* ---- Certificate and CRL records ---- */
#define CERT_V1 0u
#define CERT_V2 1u
#define CERT_V3 2u
#define CRL_V1 0u
#define CRL_V2 1u

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;              /* dotted text */
  CRYPT_OBJID_BLOB Parameters; /* the whole encoding of the parameters; empty when absent */
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;      /* the bits as encoded, first bit in the top bit of the first byte */
  DWORD cUnusedBits; /* unused bits of the last byte */
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value; /* the contents of extnValue (the encoded extension value) */
} CERT_EXTENSION, *PCERT_EXTENSION;

typedef struct _CERT_INFO {
  DWORD dwVersion;                 /* CERT_V1, CERT_V2, CERT_V3 */
  CRYPT_INTEGER_BLOB SerialNumber; /* contents octets, least significant first (sign byte kept) */
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer; /* the encoded Name */
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRL_ENTRY {
  CRYPT_INTEGER_BLOB SerialNumber; /* least significant first, as in CERT_INFO */
  FILETIME RevocationDate;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_ENTRY, *PCRL_ENTRY;

typedef struct _CRL_INFO {
  DWORD dwVersion; /* CRL_V1, CRL_V2 */
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate; /* zero when absent */
  DWORD cCRLEntry;
  PCRL_ENTRY rgCRLEntry;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CRL_INFO, *PCRL_INFO;

typedef struct _CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  PCRL_INFO pCrlInfo;
  HCERTSTORE hCertStore;
} CRL_CONTEXT, *PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

/* ---- Certificate and CRL contexts ---- */

/* A DER certificate into one block (context, CERT_INFO, a private copy of the bytes) with one
   reference. NULL with a CRYPT_E_ASN1_* code for anything that is not exactly one certificate. */
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
/* The same pointer with one more reference (NULL gives NULL with E_INVALIDARG). */
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
/* Gives one reference back; the last one frees the block. NULL succeeds. */
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                   DWORD cbCrlEncoded);
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);

/* TRUE when Issuer and SerialNumber of the two records hold the same bytes (no other field is
   read); FALSE otherwise, the last error then untouched. */
BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);
/* The extension of the array with this identifier, or NULL. */
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);
/* -1 before ThisUpdate, +1 after a nonzero NextUpdate, else 0. pTimeToVerify NULL: now. */
LONG CertVerifyCRLTimeValidity(LPFILETIME pTimeToVerify, PCRL_INFO pCrlInfo);

typedef struct _CTL_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

/* The extended key usages of the certificate (extension 2.5.29.37); TRUE with a count of 0 when
   the certificate has none. */
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                             DWORD* pcbUsage);

/* ---- Object codecs ---- */

/* Structure types, given as a small integer cast to LPCSTR or as the OID text of the extension. */
#define X509_CERT_TO_BE_SIGNED ((LPCSTR)2)
#define X509_NAME ((LPCSTR)7)
#define X509_KEY_USAGE ((LPCSTR)14)
#define X509_MULTI_BYTE_INTEGER ((LPCSTR)28)
#define X509_AUTHORITY_KEY_ID2 ((LPCSTR)31)
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)

#define szOID_AUTHORITY_INFO_ACCESS "1.3.6.1.5.5.7.1.1"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_SUBJECT_ALT_NAME2 "2.5.29.17"
#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_CRL_NUMBER "2.5.29.20"
#define szOID_AUTHORITY_KEY_IDENTIFIER2 "2.5.29.35"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_PKIX_OCSP "1.3.6.1.5.5.7.48.1"
#define szOID_PKIX_CA_ISSUERS "1.3.6.1.5.5.7.48.2"

#define CRYPT_DECODE_NOCOPY_FLAG 0x1u /* treated like 0: records never point into the input */

/* Key-usage bits in the first byte of the decoded X509_KEY_USAGE bit blob (decipherOnly is the top
   bit of the second byte). */
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80u
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40u
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20u
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10u
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08u
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04u
#define CERT_CRL_SIGN_KEY_USAGE 0x02u
#define CERT_ENCIPHER_ONLY_KEY_USAGE 0x01u
#define CERT_DECIPHER_ONLY_KEY_USAGE 0x80u /* in the second byte */

/* GeneralName choices (the context tag number plus 1). */
#define CERT_ALT_NAME_OTHER_NAME 1u
#define CERT_ALT_NAME_RFC822_NAME 2u
#define CERT_ALT_NAME_DNS_NAME 3u
#define CERT_ALT_NAME_X400_ADDRESS 4u
#define CERT_ALT_NAME_DIRECTORY_NAME 5u
#define CERT_ALT_NAME_EDI_PARTY_NAME 6u
#define CERT_ALT_NAME_URL 7u
#define CERT_ALT_NAME_IP_ADDRESS 8u
#define CERT_ALT_NAME_REGISTERED_ID 9u

typedef struct _CERT_ALT_NAME_ENTRY {
  DWORD dwAltNameChoice;
  union {
    LPWSTR pwszRfc822Name;        /* 2 */
    LPWSTR pwszDNSName;           /* 3 */
    CERT_NAME_BLOB DirectoryName; /* 5: the encoded Name */
    LPWSTR pwszURL;               /* 7 */
    CRYPT_DATA_BLOB IPAddress;    /* 8 */
    LPSTR pszRegisteredID;        /* 9: dotted text */
    CRYPT_DER_BLOB EncodedName;   /* 1, 4, 6: the whole encoded GeneralName element */
  };
} CERT_ALT_NAME_ENTRY, *PCERT_ALT_NAME_ENTRY;

typedef struct _CERT_ALT_NAME_INFO {
  DWORD cAltEntry;
  PCERT_ALT_NAME_ENTRY rgAltEntry;
} CERT_ALT_NAME_INFO, *PCERT_ALT_NAME_INFO;

typedef struct _CERT_ACCESS_DESCRIPTION {
  LPSTR pszAccessMethod;
  CERT_ALT_NAME_ENTRY AccessLocation;
} CERT_ACCESS_DESCRIPTION, *PCERT_ACCESS_DESCRIPTION;

typedef struct _CERT_AUTHORITY_INFO_ACCESS {
  DWORD cAccDescr;
  PCERT_ACCESS_DESCRIPTION rgAccDescr;
} CERT_AUTHORITY_INFO_ACCESS, *PCERT_AUTHORITY_INFO_ACCESS;

typedef struct _CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
} CERT_BASIC_CONSTRAINTS2_INFO, *PCERT_BASIC_CONSTRAINTS2_INFO;

typedef struct _CERT_AUTHORITY_KEY_ID2_INFO {
  CRYPT_DATA_BLOB KeyId; /* empty when absent */
  CERT_ALT_NAME_INFO AuthorityCertIssuer;
  CRYPT_INTEGER_BLOB AuthorityCertSerialNumber; /* least significant first */
} CERT_AUTHORITY_KEY_ID2_INFO, *PCERT_AUTHORITY_KEY_ID2_INFO;

/* Value types of a name attribute: the string type of the encoded value, or
   CERT_RDN_ENCODED_BLOB for any other element (Value then holds the whole element). */
#define CERT_RDN_ANY_TYPE 0u
#define CERT_RDN_ENCODED_BLOB 1u
#define CERT_RDN_OCTET_STRING 2u
#define CERT_RDN_NUMERIC_STRING 3u
#define CERT_RDN_PRINTABLE_STRING 4u
#define CERT_RDN_TELETEX_STRING 5u
#define CERT_RDN_T61_STRING 5u
#define CERT_RDN_VIDEOTEX_STRING 6u
#define CERT_RDN_IA5_STRING 7u
#define CERT_RDN_GRAPHIC_STRING 8u
#define CERT_RDN_VISIBLE_STRING 9u
#define CERT_RDN_GENERAL_STRING 10u
#define CERT_RDN_UNIVERSAL_STRING 11u
#define CERT_RDN_BMP_STRING 12u
#define CERT_RDN_UTF8_STRING 13u

typedef struct _CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value; /* the string's contents octets as encoded */
} CERT_RDN_ATTR, *PCERT_RDN_ATTR;

typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  PCERT_RDN_ATTR rgRDNAttr;
} CERT_RDN, *PCERT_RDN;

typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  PCERT_RDN rgRDN;
} CERT_NAME_INFO, *PCERT_NAME_INFO;

/* Optional memory functions of the Ex forms (accepted and not used). */
typedef struct _CRYPT_DECODE_PARA {
  DWORD cbSize;
  void* (*pfnAlloc)(size_t cbSize);
  void (*pfnFree)(void* pv);
} CRYPT_DECODE_PARA, *PCRYPT_DECODE_PARA;
typedef struct _CRYPT_ENCODE_PARA {
  DWORD cbSize;
  void* (*pfnAlloc)(size_t cbSize);
  void (*pfnFree)(void* pv);
} CRYPT_ENCODE_PARA, *PCRYPT_ENCODE_PARA;

/* Decodes one encoded value of the structure type into a flat record. pvStructInfo NULL: the size.
   Malformed input: FALSE with a CRYPT_E_ASN1_* code; an unknown type CRYPT_E_ASN1_PDU_TYPE. */
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                         void* pvStructInfo, DWORD* pcbStructInfo);
/* Encodes a record (X509_NAME). pbEncoded NULL: the size. */
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                         DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded,
                         DWORD* pcbEncoded);

/* ---- Names ---- */
#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000u
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000u
#define CERT_NAME_STR_CRLF_FLAG 0x08000000u
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000u

#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u
#define CERT_NAME_ISSUER_FLAG 0x1u

/* The name as text (UTF-8): CERT_SIMPLE_NAME_STR values only, CERT_OID_NAME_STR "<oid>=value",
   CERT_X500_NAME_STR "KEY=value". Answers the count of characters including the NUL (the size
   with psz NULL or csz 0); a short buffer gets a truncated, terminated text. */
DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz,
                     DWORD csz);
/* The simple display name of the subject (or of the issuer with CERT_NAME_ISSUER_FLAG): the first
   CN, else O, else OU, else E, else the first value. Never fails: at least "" (count 1). */
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);
/* X.500 text to an encoded Name. Malformed text: CRYPT_E_INVALID_X500_STRING with *ppszError (when
   given) pointing at the fault. */
BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved,
                    BYTE* pbEncoded, DWORD* pcbEncoded, LPCWSTR* ppszError);

/* ---- Algorithm identifiers ---- */
#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_SHA_256 0x800Cu
#define CALG_SHA_384 0x800Du
#define CALG_SHA_512 0x800Eu
#define CALG_GR3411 0x801Eu
#define CALG_GR3411_2012_256 0x8021u
#define CALG_GR3411_2012_512 0x8022u
#define CALG_RSA_SIGN 0x2400u
#define CALG_GR3410EL 0x2E23u
#define CALG_DH_EL_SF 0xAA24u
#define CALG_GR3410_12_256 0x2E49u
#define CALG_GR3410_12_512 0x2E3Du
#define CALG_G28147 0x661Eu

/* The algorithm identifier of a hash, public-key, signature (its hash) or cipher OID; 0 when
   unknown. */
ALG_ID CertOIDToAlgId(LPCSTR pszObjId);

/* ---- Provider contexts and hashes ---- */
#define PROV_RSA_FULL 1u
#define PROV_EC_DH 16u
#define PROV_RSA_AES 24u
#define PROV_GOST_2001_DH 75u
#define PROV_GOST_2012_256 80u
#define PROV_GOST_2012_512 81u

#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define HP_HASHVAL 0x0002u

#define CRYPT_NEWKEYSET 0x08u
#define CRYPT_DELETEKEYSET 0x10u
#define CRYPT_MACHINE_KEYSET 0x20u
#define CRYPT_SILENT 0x40u

/* A provider context. With CRYPT_VERIFYCONTEXT and no container (types 1, 16, 24, 75, 80, 81): a
   context for hashing, public-key import and the container list. With a container name (types 16,
   24, 75, 80, 81, through the provider core on the key carrier core): CRYPT_VERIFYCONTEXT opens it
   without authentication, 0 opens it (NTE_BAD_KEYSET when missing), CRYPT_NEWKEYSET creates it
   (NTE_EXISTS), CRYPT_DELETEKEYSET deletes it and returns no handle. Names over 846 characters:
   NTE_BAD_KEYSET_PARAM. */
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
/* A hash of the algorithm (CALG_MD5, CALG_SHA1, CALG_SHA_256/384/512, CALG_GR3411,
   CALG_GR3411_2012_256/512); others NTE_BAD_ALGID. */
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
/* HP_HASHVAL: the value, two-call; afterwards the hash takes no more data (NTE_BAD_HASH_STATE). */
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

/* ---- Request and certificate encoders ---- */

/* Further structure types of CryptEncodeObject[Ex] (encoding only). Records given to the encoders
   are read, never kept. */
#define X509_CERT_REQUEST_TO_BE_SIGNED ((LPCSTR)4)
#define X509_EXTENSIONS ((LPCSTR)5)
#define X509_NAME_VALUE ((LPCSTR)6)
#define X509_ALTERNATE_NAME ((LPCSTR)12)
#define X509_CERT_POLICIES ((LPCSTR)16)
#define X509_INTEGER ((LPCSTR)27)
#define X509_CHOICE_OF_TIME ((LPCSTR)30)
#define X509_SEQUENCE_OF_ANY ((LPCSTR)34)
#define X509_CERTIFICATE_TEMPLATE ((LPCSTR)64)

#define szOID_CERT_EXTENSIONS "1.3.6.1.4.1.311.2.1.14"
#define szOID_CERTIFICATE_TEMPLATE "1.3.6.1.4.1.311.21.7"
#define szOID_CERT_POLICIES "2.5.29.32"
#define szOID_PRIVATEKEY_USAGE_PERIOD "2.5.29.16"

#define CERT_REQUEST_V1 0u

typedef CRYPTOAPI_BLOB CRYPT_ATTR_BLOB, *PCRYPT_ATTR_BLOB;

typedef struct _CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  PCRYPT_ATTR_BLOB rgValue; /* each value already encoded (a whole element) */
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

/* X509_CERT_REQUEST_TO_BE_SIGNED: CertificationRequestInfo. Subject is the encoded Name; the
   attributes [0] are written even when there are none (A0 00). */
typedef struct _CERT_REQUEST_INFO {
  DWORD dwVersion; /* CERT_REQUEST_V1 */
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cAttribute;
  PCRYPT_ATTRIBUTE rgAttribute;
} CERT_REQUEST_INFO, *PCERT_REQUEST_INFO;

/* X509_EXTENSIONS: SEQUENCE OF Extension; critical is written only when TRUE. */
typedef struct _CERT_EXTENSIONS {
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_EXTENSIONS, *PCERT_EXTENSIONS;

/* X509_NAME_VALUE: a string value. Only CERT_RDN_UTF8_STRING is encoded: Value holds wide
   characters (cbData = count * sizeof(wchar_t), no terminator needed) written as a UTF8String. */
typedef struct _CERT_NAME_VALUE {
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
} CERT_NAME_VALUE, *PCERT_NAME_VALUE;

/* X509_SEQUENCE_OF_ANY: a SEQUENCE of already encoded elements (none may be empty). */
typedef struct _CRYPT_SEQUENCE_OF_ANY {
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

/* X509_CERTIFICATE_TEMPLATE: SEQUENCE { OID, INTEGER major, INTEGER minor OPTIONAL }. */
typedef struct _CERT_TEMPLATE_EXT {
  LPSTR pszObjId;
  DWORD dwMajorVersion;
  BOOL fMinorVersion;
  DWORD dwMinorVersion;
} CERT_TEMPLATE_EXT, *PCERT_TEMPLATE_EXT;

/* X509_CERT_POLICIES: policies without qualifiers (a qualifier is refused with E_INVALIDARG). */
typedef struct _CERT_POLICY_QUALIFIER_INFO {
  LPSTR pszPolicyQualifierId;
  CRYPT_OBJID_BLOB Qualifier;
} CERT_POLICY_QUALIFIER_INFO, *PCERT_POLICY_QUALIFIER_INFO;

typedef struct _CERT_POLICY_INFO {
  LPSTR pszPolicyIdentifier;
  DWORD cPolicyQualifier;
  CERT_POLICY_QUALIFIER_INFO* rgPolicyQualifier;
} CERT_POLICY_INFO, *PCERT_POLICY_INFO;

typedef struct _CERT_POLICIES_INFO {
  DWORD cPolicyInfo;
  CERT_POLICY_INFO* rgPolicyInfo;
} CERT_POLICIES_INFO, *PCERT_POLICIES_INFO;

/* Encoder rules (CryptEncodeObject and CryptEncodeObjectEx):
   - X509_CERT_TO_BE_SIGNED (CERT_INFO): version [0] only above CERT_V1; the serial blob (least
     significant byte first) becomes a minimal INTEGER, an empty one E_INVALIDARG; SignatureAlgorithm
     is the signature field; times as X509_CHOICE_OF_TIME; [3] extensions when there are any.
   - X509_KEY_USAGE (CRYPT_BIT_BLOB): a DER named-bit list, trailing zero bits dropped and the
     unused-bit count computed (the record's cUnusedBits is not read).
   - X509_ENHANCED_KEY_USAGE (CTL_USAGE): SEQUENCE OF OID.
   - X509_INTEGER (int): a minimal INTEGER.
   - X509_ALTERNATE_NAME (CERT_ALT_NAME_INFO): DNS names (CERT_ALT_NAME_DNS_NAME) only; any other
     choice E_INVALIDARG.
   - X509_CHOICE_OF_TIME (FILETIME): UTCTime for the years 1950 to 2049, else GeneralizedTime.
   - An identifier that is NULL or not dotted text gives E_INVALIDARG; a count with a NULL array
     E_INVALIDARG. */

/* ---- Certificate stores ---- */

/* ---- Provider core: providers, parameters and keys ---- */
#define CRYPT_FIRST 1u
#define CRYPT_NEXT 2u
#define CRYPT_EXPORTABLE 1u
#define PP_ENUMCONTAINERS 2u
#define PP_VERSION 5u
#define PP_CONTAINER 6u
#define PP_KEYEXCHANGE_PIN 32u
#define PP_SMARTCARD_GUID 45u
#define PP_FQCN 111u
#define PP_ENUMREADERS 114u
#define PP_SECURITY_LEVEL 129u
#define PP_BUILD_NUMBERS 138u
#define PP_SIGNATURE_KEY_FP 211u
#define PP_EXCHANGE_KEY_FP 212u
#define KP_ALGID 7u
#define KP_CERTIFICATE 26u
#define KP_KEY_FP 107u

/* The named providers in order (75, 80, 81); then FALSE with ERROR_NO_MORE_ITEMS. */
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType, LPSTR pszProvName,
                         DWORD* pcbProvName);
/* PP_ENUMCONTAINERS (CRYPT_FIRST / CRYPT_NEXT, with 0x08 unique names "unique\0plain\0" or 0x10
   fully qualified; a size query answers the longest record), PP_CONTAINER, PP_FQCN,
   PP_SIGNATURE_KEY_FP / PP_EXCHANGE_KEY_FP (8 bytes), PP_VERSION, PP_SECURITY_LEVEL,
   PP_BUILD_NUMBERS; others NTE_BAD_TYPE. */
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
/* PP_KEYEXCHANGE_PIN: the container's PIN (text, or NULL for none). */
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
/* dwLen random bytes from the provider type's random generator. */
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
/* A new key of the container (AT_KEYEXCHANGE or AT_SIGNATURE; CRYPT_EXPORTABLE). */
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
/* The container's key of the given key spec (NTE_NO_KEY when it has none); never asks for the PIN. */
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
/* KP_ALGID, KP_CERTIFICATE, KP_KEY_FP (the 8-byte fingerprint of the public key). */
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
/* KP_CERTIFICATE: the certificate (DER) kept with the container key. */
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyKey(HCRYPTKEY hKey);

/* The public key of the container key as a flat CERT_PUBLIC_KEY_INFO (two-call). */
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);
/* A key object of a public key (GOST R 34.10, RSA, EC). */
BOOL CryptImportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                              HCRYPTKEY* phKey);
/* Encodes the to-be-signed part (X509_CERT_TO_BE_SIGNED or X509_CERT_REQUEST_TO_BE_SIGNED), signs it
   with the container key and emits the signed certificate or request (two-call; the size query does
   not sign). */
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV hProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                                   LPCSTR lpszStructType, const void* pvStructInfo,
                                   PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void* pvHashAuxInfo,
                                   BYTE* pbEncoded, DWORD* pcbEncoded);

typedef ULONG_PTR HCRYPTPROV_LEGACY;

/* Store providers of CertOpenStore. */
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
/* A store saved by CertSaveStore (pvPara a CRYPT_DATA_BLOB), opened into memory. */
#define CERT_STORE_PROV_SERIALIZED ((LPCSTR)6)

/* CertSaveStore: the store's certificates with their properties, to a CRYPT_DATA_BLOB. */
#define CERT_STORE_SAVE_AS_STORE 1u
#define CERT_STORE_SAVE_TO_MEMORY 2u

/* Open flags. The two locations name the same stores. */
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000u
/* A system store opens only when it exists: the six listed stores (MY, ADDRESSBOOK, ROOT, TRUST,
   CA, REQUEST) always do, any other name once its file does. Else NULL with ERROR_FILE_NOT_FOUND
   as a result code (0x80070002). */
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define AZU_E_FILE_NOT_FOUND 0x80070002u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000u

/* Find types. */
#define CERT_FIND_ANY 0x00000000u
#define CERT_FIND_SHA1_HASH 0x00010000u
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
#define CERT_FIND_EXISTING 0x000D0000u
#define CRL_FIND_ANY 0u
#define CRL_FIND_EXISTING 2u

/* Add dispositions. */
#define CERT_STORE_ADD_NEW 1u
#define CERT_STORE_ADD_REPLACE_EXISTING 3u

/* Context properties. */
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x1u /* accepted by CertSetCertificateContextProperty */

#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

typedef struct _CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

/* The key container a certificate is bound to (property CERT_KEY_PROV_INFO_PROP_ID). Read back as
   one block: the texts follow the record; cProvParam is 0 and rgProvParam NULL. */
typedef struct _CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName; /* may be NULL */
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam; /* not kept */
  DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

#define CRYPT_ACQUIRE_CACHE_FLAG 0x1u
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x4u
/* The provider handle of the certificate's private key, from its CERT_KEY_PROV_INFO_PROP_ID (the
   container name as UTF-8): with CRYPT_ACQUIRE_CACHE_FLAG the handle stays cached on the context
   until its last reference goes (*pfCallerFreeProv FALSE), else the caller releases it (TRUE). No
   property: CRYPT_E_NO_KEY_PROPERTY. */
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters, HCRYPTPROV* phCryptProv,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);

/* Opens a store.
   - CERT_STORE_PROV_MEMORY: an empty store in memory (pvPara not read).
   - CERT_STORE_PROV_SYSTEM: the persistent store named by the wide text pvPara (case-insensitive)
     at CERT_SYSTEM_STORE_CURRENT_USER or CERT_SYSTEM_STORE_LOCAL_MACHINE, which name the same
     stores; an unknown name opens an empty store that is written on its first change, unless
     CERT_STORE_OPEN_EXISTING_FLAG is given. With CERT_STORE_READONLY_FLAG every change fails with
     E_ACCESSDENIED.
   The handle keeps the contents read at open plus its own changes; every change is applied to the
   file under a lock, so changes of other handles and processes are kept. A store lives while its
   handle or any context taken from it does. Bad arguments: NULL with E_INVALIDARG. */
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
/* The current user's system store of that name (the text taken as UTF-8). */
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
/* Gives the handle back (flags ignored). NULL succeeds. */
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

/* The certificate after pPrevCertContext (the first one with NULL), a store copy with one
   reference; pPrevCertContext is freed. NULL with CRYPT_E_NOT_FOUND at the end. */
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
/* The next certificate after pPrevCertContext (freed) that matches: CERT_FIND_ANY;
   CERT_FIND_SHA1_HASH with a CRYPT_HASH_BLOB of the SHA-1 thumbprint; CERT_FIND_EXISTING with a
   PCCERT_CONTEXT (the same encoded bytes). Other types E_INVALIDARG; none: CRYPT_E_NOT_FOUND. */
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
/* The certificate with the Issuer and SerialNumber of pCertId; CRYPT_E_NOT_FOUND when none. */
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId);
/* Adds a copy of the certificate with the context's properties. CERT_STORE_ADD_NEW: a certificate
   with the same bytes fails with CRYPT_E_EXISTS; CERT_STORE_ADD_REPLACE_EXISTING: it is replaced,
   its properties by the new context's. ppStoreContext (optional) gets the store copy. */
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
/* CertAddCertificateContextToStore of a context made from the encoded certificate. */
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
/* Saves the store (CERT_STORE_SAVE_AS_STORE to CERT_STORE_SAVE_TO_MEMORY, pvPara a CRYPT_DATA_BLOB,
   flags 0): a null pbData asks for the size in cbData; a shorter cbData gets the size and
   ERROR_MORE_DATA. The form is the one of the persistent stores' files; CERT_STORE_PROV_SERIALIZED
   opens it again. */
BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo, void* pvSaveToPara,
                   DWORD dwFlags);
/* Removes the certificate of a store copy from its store. Always frees the context passed, also
   when it fails (a context of no store: E_INVALIDARG). */
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
/* CRL_FIND_ANY, or CRL_FIND_EXISTING with a PCCRL_CONTEXT (the same encoded bytes). */
PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                 DWORD dwFindType, const void* pvFindPara, PCCRL_CONTEXT pPrevCrlContext);
BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext);
BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);

/* CERT_KEY_PROV_INFO_PROP_ID only (other ids E_INVALIDARG). pvData NULL: the size, which succeeds
   only when the context has the property (else CRYPT_E_NOT_FOUND). The record is one block. */
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
/* Sets (pvData a CRYPT_KEY_PROV_INFO) or removes (pvData NULL) the property. On a store copy the
   change is written to its store; on a stand-alone context it stays with the context. Flags 0 or
   CERT_STORE_NO_CRYPT_RELEASE_FLAG. */
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);

/* ---- Win32 names of the status codes these functions set ---- */
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA AZU_ERROR_MORE_DATA
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER AZU_ERROR_INVALID_PARAMETER
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION AZU_ERROR_NO_UNICODE_TRANSLATION
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG AZU_E_INVALIDARG
#endif
#ifndef NTE_BAD_FLAGS
#define NTE_BAD_FLAGS AZU_NTE_BAD_FLAGS
#endif
#ifndef NTE_BAD_ALGID
#define NTE_BAD_ALGID AZU_NTE_BAD_ALGID
#endif
#ifndef NTE_BAD_HASH_STATE
#define NTE_BAD_HASH_STATE AZU_NTE_BAD_HASH_STATE
#endif
#ifndef CRYPT_E_INVALID_X500_STRING
#define CRYPT_E_INVALID_X500_STRING AZU_CRYPT_E_INVALID_X500_STRING
#endif
#ifndef CRYPT_E_NOT_FOUND
#define CRYPT_E_NOT_FOUND AZU_CRYPT_E_NOT_FOUND
#endif
#ifndef CRYPT_E_EXISTS
#define CRYPT_E_EXISTS AZU_CRYPT_E_EXISTS
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED AZU_E_ACCESSDENIED
#endif

#ifdef __cplusplus
}
#endif

/* Signed messages. */
#include "azu/capi/capi_msg.h"
/* Certificate chains. */
#include "azu/capi/capi_chain.h"
/* PKCS #12 files. */
#include "azu/capi/capi_pfx.h"

#endif
