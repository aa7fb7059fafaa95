// The certificate lists a container keeps as extensions ("1.2.643.2.2.37.3.1", ".2", ".3"): the
// object encoding and decoding handlers with the CryptoAPI size-and-fill protocol. The list is a
// blob array of DER certificates. Failures answer FALSE with the status in CSP_GetLastError.
#pragma once

#include "azu/capi/capi.h"

#ifndef KCONT_CRYPT_BLOB_ARRAY
#define KCONT_CRYPT_BLOB_ARRAY
typedef struct _CRYPT_BLOB_ARRAY {
  DWORD cBlob;
  PCRYPT_DATA_BLOB rgBlob;
} CRYPT_BLOB_ARRAY, *PCRYPT_BLOB_ARRAY;
#endif

#define KCONT_ENCODE_ALLOC_FLAG 0x8000u
#define KCONT_DECODE_ALLOC_FLAG 0x8000u

BOOL RNetDllGostPrivateCertificateStoreEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL RNetDllGostPrivateCertificateStoreEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const void* pvStructInfo, DWORD dwFlags,
                                                PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);
BOOL RNetDllGostPrivateCertificateStoreDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                              DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo,
                                              DWORD* pcbStructInfo);
BOOL RNetDllGostPrivateCertificateStoreDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                                PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                                DWORD* pcbStructInfo);
