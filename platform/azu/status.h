/* Status codes of the provider kit and the carrier side (Win32-style values). */
#ifndef AZU_STATUS_H
#define AZU_STATUS_H

#include <stdint.h>

#define AZU_OK                       0x00000000u
#define AZU_ERROR_FILE_NOT_FOUND     0x00000002u
#define AZU_ERROR_ACCESS_DENIED      0x00000005u
#define AZU_ERROR_NOT_SUPPORTED      0x00000032u /* 50 */
#define AZU_ERROR_INVALID_PARAMETER  0x00000057u /* 87 */
#define AZU_ERROR_INSUFFICIENT_BUFFER 0x0000007Au /* 122 */
#define AZU_ERROR_BUSY               0x000000AAu /* 170 */
#define AZU_ERROR_MORE_DATA          0x000000EAu /* 234 */
#define AZU_ERROR_NO_UNICODE_TRANSLATION 0x00000459u /* 1113 */
#define AZU_ERROR_UNSUPPORTED_TYPE   0x0000065Eu /* 1630 */
#define AZU_ERROR_RESOURCE_NOT_FOUND 0x000010DCu /* 4316 */

#define AZU_NTE_BAD_DATA             0x80090005u
#define AZU_NTE_BAD_ALGID            0x80090008u
#define AZU_NTE_BAD_TYPE             0x8009000Au
#define AZU_NTE_NO_MEMORY            0x8009000Eu
#define AZU_NTE_PROVIDER_DLL_FAIL    0x8009001Du
#define AZU_NTE_FAIL                 0x80090020u
#define AZU_NTE_SYS_ERR              0x80090013u

/* Symmetric cryptography (hashes, ciphers, MACs, key export). */
#ifndef AZU_NTE_BAD_HASH
#define AZU_NTE_BAD_HASH             0x80090002u
#endif
#ifndef AZU_NTE_BAD_KEY
#define AZU_NTE_BAD_KEY              0x80090003u
#endif
#ifndef AZU_NTE_BAD_LEN
#define AZU_NTE_BAD_LEN              0x80090004u
#endif
#ifndef AZU_NTE_BAD_SIGNATURE
#define AZU_NTE_BAD_SIGNATURE        0x80090006u
#endif
#ifndef AZU_NTE_BAD_FLAGS
#define AZU_NTE_BAD_FLAGS            0x80090009u
#endif
#ifndef AZU_NTE_BAD_KEY_STATE
#define AZU_NTE_BAD_KEY_STATE        0x8009000Bu
#endif
#ifndef AZU_NTE_BAD_HASH_STATE
#define AZU_NTE_BAD_HASH_STATE       0x8009000Cu
#endif

/* CryptoAPI-style layer: arguments, flags, encodings. */
#ifndef AZU_ERROR_INVALID_DATA
#define AZU_ERROR_INVALID_DATA       0x0000000Du /* 13 */
#endif
#ifndef AZU_E_INVALIDARG
#define AZU_E_INVALIDARG             0x80070057u
#endif
#ifndef AZU_NTE_BAD_FLAGS
#define AZU_NTE_BAD_FLAGS            0x80090009u
#endif
#ifndef AZU_NTE_PROV_TYPE_NOT_DEF
#define AZU_NTE_PROV_TYPE_NOT_DEF    0x80090017u
#endif
#ifndef AZU_CRYPT_E_NOT_FOUND
#define AZU_CRYPT_E_NOT_FOUND        0x80092004u
#endif
#ifndef AZU_CRYPT_E_INVALID_X500_STRING
#define AZU_CRYPT_E_INVALID_X500_STRING 0x80092023u
#endif
#ifndef AZU_CRYPT_E_ASN1_ERROR
#define AZU_CRYPT_E_ASN1_ERROR       0x80093100u
#define AZU_CRYPT_E_ASN1_INTERNAL    0x80093101u
#define AZU_CRYPT_E_ASN1_EOD         0x80093102u /* the input ends inside an element */
#define AZU_CRYPT_E_ASN1_CORRUPT     0x80093103u /* malformed encoding */
#define AZU_CRYPT_E_ASN1_LARGE       0x80093104u /* a value too large for its record */
#define AZU_CRYPT_E_ASN1_CONSTRAINT  0x80093105u
#define AZU_CRYPT_E_ASN1_MEMORY      0x80093106u
#define AZU_CRYPT_E_ASN1_BADTAG      0x8009310Bu
#define AZU_CRYPT_E_ASN1_CHOICE      0x8009310Cu
#define AZU_CRYPT_E_ASN1_PDU_TYPE    0x80093133u /* unknown structure type */
#define AZU_CRYPT_E_ASN1_EXTENDED    0x80093201u /* bytes after the value */
#endif

#endif
