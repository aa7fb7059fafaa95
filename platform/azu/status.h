/* Status codes of the provider kit and the carrier side (Win32-style values). */
#ifndef AZU_STATUS_H
#define AZU_STATUS_H

#include <stdint.h>

/* Plain Win32 codes have the top bit clear, so a sign test of the FAILED kind takes them for
   success. Compare with AZU_OK instead, or convert first: the HRESULT form is 0x80070000 | code. */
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

/* In HRESULT form the top bit is set. The constants are unsigned while HRESULT is signed, so cast
   the result to uint32_t before comparing, as ocsp_test.cpp does with Verify. */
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
/* The guards in this group stand around single names, so a definition made before this header is
   included stays in force and the others are still added. */
#define AZU_NTE_BAD_KEY              0x80090003u
#endif
#ifndef AZU_NTE_BAD_LEN
#define AZU_NTE_BAD_LEN              0x80090004u
#endif
#ifndef AZU_NTE_BAD_SIGNATURE
/* Verify returns this when the response's signature does not match its contents. */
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
/* The HRESULT form of AZU_ERROR_INVALID_PARAMETER: 0x80070000 | 0x57. The OCSP getters throw it
   for an index out of range. */
#define AZU_E_INVALIDARG             0x80070057u
#endif
#ifndef AZU_NTE_BAD_FLAGS
/* The name is already defined by the symmetric group above, so this line is skipped. Keep both
   values equal, so that removing either one changes nothing. */
#define AZU_NTE_BAD_FLAGS            0x80090009u
#endif
#ifndef AZU_NTE_PROV_TYPE_NOT_DEF
/* Defined again in the carrier block without a guard of its own. The preprocessor accepts that
   only while both replacement values are identical, so change the two together. */
#define AZU_NTE_PROV_TYPE_NOT_DEF    0x80090017u
#endif
#ifndef AZU_CRYPT_E_NOT_FOUND
/* For OCSP this means either that no issuer was found for a certificate or that the response does
   not speak about it. */
#define AZU_CRYPT_E_NOT_FOUND        0x80092004u
#endif
#ifndef AZU_CRYPT_E_INVALID_X500_STRING
#define AZU_CRYPT_E_INVALID_X500_STRING 0x80092023u
#endif
#ifndef AZU_CRYPT_E_ASN1_ERROR
/* One guard covers the whole ASN.1 group. Defining AZU_CRYPT_E_ASN1_ERROR before this header
   therefore leaves out the other ASN.1 codes too. */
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

/* Key carrier core: key sets, carriers and the restore protocol. */
#ifndef AZU_KCAR_STATUS_DEFINED
#define AZU_KCAR_STATUS_DEFINED
/* The entire carrier block hangs on AZU_KCAR_STATUS_DEFINED. Whoever defines that macro first must
   supply all the names in it, including the smart card codes and AZU_E_NOTIMPL. */
#define AZU_ERROR_DISK_FULL          0x00000070u /* 112 */
#define AZU_ERROR_NOT_ENOUGH_MEMORY  0x00000008u
#define AZU_ERROR_INVALID_FUNCTION   0x00000001u
#define AZU_ERROR_NOT_LOCKED         0x0000009Eu /* 158 */
#define AZU_ERROR_NO_MORE_ITEMS      0x00000103u /* 259 */
#define AZU_ERROR_DUP_NAME           0x00000034u /* 52 */
#define AZU_ERROR_ALREADY_EXISTS     0x000000B7u /* 183 */
#define AZU_ERROR_FILE_INVALID       0x000003EEu /* 1006 */
#define AZU_ERROR_NOT_FOUND_1168     0x00000490u /* 1168 */
#define AZU_ERROR_1392_CORRUPT       0x00000570u /* 1392: file or folder corrupt */
#define KCAR_STATUS_INTERNAL_34      0x00000022u /* 34: internal "carrier exchanged", never returned */
#ifndef AZU_NTE_BAD_UID
#define AZU_NTE_BAD_UID              0x80090001u
#endif
#define AZU_NTE_BAD_VER              0x80090007u
#define AZU_NTE_BAD_KEYSET           0x80090016u
/* Repeats the definition of the CryptoAPI group and must stay identical to it. */
#define AZU_NTE_PROV_TYPE_NOT_DEF    0x80090017u
#define AZU_NTE_KEYSET_NOT_DEF       0x80090019u
#define AZU_NTE_KEYSET_ENTRY_BAD     0x8009001Au
#define AZU_NTE_PROV_TYPE_NO_MATCH   0x8009001Bu
#define AZU_NTE_BAD_KEYSET_PARAM     0x8009001Fu
#define AZU_NTE_EXISTS               0x8009000Fu
#define AZU_NTE_PERM                 0x80090010u
#define AZU_NTE_NOT_FOUND            0x80090011u
#define AZU_NTE_BAD_PROVIDER         0x80090012u
#define AZU_NTE_SILENT_CONTEXT       0x80090022u
#define AZU_NTE_TOKEN_KEYSET_STORAGE_FULL 0x80090023u
#define AZU_NTE_INVALID_PARAMETER    0x80090027u
#define AZU_NTE_NOT_SUPPORTED        0x80090029u
/* The 0x8010 prefix is the smart card facility; the values are those of the Windows smart card
   API. */
#define AZU_SCARD_E_NO_SMARTCARD     0x8010000Cu
#define AZU_SCARD_E_NOT_READY        0x80100010u
#define AZU_SCARD_E_INVALID_VALUE    0x80100011u
#define AZU_SCARD_E_READER_UNAVAILABLE 0x80100017u
#define AZU_SCARD_E_CARD_UNSUPPORTED 0x8010001Cu
#define AZU_SCARD_E_NO_SERVICE       0x8010001Du
#define AZU_SCARD_E_INVALID_CHV      0x8010002Au
#define AZU_SCARD_E_NO_READERS_AVAILABLE 0x8010002Eu
#define AZU_SCARD_E_NO_CONTAINER     0x80100030u
#define AZU_SCARD_W_UNSUPPORTED_CARD 0x80100065u
#define AZU_SCARD_W_UNPOWERED_CARD   0x80100067u
#define AZU_SCARD_W_REMOVED_CARD     0x80100069u
#define AZU_SCARD_W_WRONG_CHV        0x8010006Bu
#define AZU_SCARD_W_CANCELLED_BY_USER 0x8010006Eu
#define AZU_SCARD_W_CARD_NOT_AUTHENTICATED 0x8010006Fu
#define AZU_E_DIALOG_EXCEPTION       0x80040205u
/* Not tied to carriers: the OCSP client gives it when no trust check is installed and when a
   client certificate needs a TLS set-up that is not linked. */
#define AZU_E_NOTIMPL                0x80004001u
/* Carrier answers */
#define KCAR_STATUS_AMBIGUOUS        0x252D0001u /* no password of the role; a carrier choice that is not unique */
/* The 0x252D codes are neither Win32 errors nor failing HRESULTs. Their top bit is clear, so they
   must be compared by value and not by sign. */
#define KCAR_STATUS_PARTIAL          0x252D0002u /* a partial transfer that counts as success */
/* The position is (code >> 4) & 0xF: 0x252D1230 gives 3, and the two bounds give 1 and 5. */
#define KCAR_STATUS_AUTH_FIRST       0x252D1210u /* 0x252D1210-0x252D1250: authenticate position in bits 4-7 */
#define KCAR_STATUS_AUTH_LAST        0x252D1250u
#define KCAR_STATUS_RECONNECT        0x252D1301u
#define KCAR_STATUS_RESELECT_APPLET  0x252D1302u
#define KCAR_STATUS_REOPEN_FOLDER    0x252D1303u
#define KCAR_STATUS_REOPEN_FILE      0x252D1304u
#define KCAR_STATUS_END_SM_LOGOUT    0x252D1305u
#define KCAR_STATUS_NEEDS_FORMAT     0x252D1306u
/* These four differ in bits 4-7 like the authenticate codes, but they lie above AUTH_LAST, so a
   range check on that pair does not catch them. */
#define KCAR_STATUS_CHANGE_PW_1      0x252D1400u
#define KCAR_STATUS_CHANGE_PW_2      0x252D1410u
#define KCAR_STATUS_CHANGE_PW_3      0x252D1420u
#define KCAR_STATUS_SET_HW_PASSWORD  0x252D1430u
#endif

/* Certificate stores. */
#ifndef AZU_E_ACCESSDENIED
#define AZU_E_ACCESSDENIED           0x80070005u
#endif
#ifndef AZU_CRYPT_E_EXISTS
/* This guard also covers AZU_CRYPT_E_NO_KEY_PROPERTY. */
#define AZU_CRYPT_E_EXISTS           0x80092005u
#define AZU_CRYPT_E_NO_KEY_PROPERTY  0x8009200Bu
#endif

/* Network and trust services: the HTTP transport, time stamps, OCSP. */
#ifndef AZU_WININET_E_TIMEOUT
#define AZU_WININET_E_TIMEOUT            0x80072EE2u
/* The transport codes are WinINet errors in HRESULT form: 0x2EE7 is 12007, and 0x2EFD in the next
   line is 12029. */
#define AZU_WININET_E_NAME_NOT_RESOLVED  0x80072EE7u
#define AZU_WININET_E_CANNOT_CONNECT     0x80072EFDu
#define AZU_WININET_E_CONNECTION_ABORTED 0x80072EFEu
#define AZU_WININET_E_SECURE_FAILURE     0x80072F8Fu /* TLS: the peer's verification or the handshake */
/* Status 503 (0x1F7) becomes 0x801901F7; subtracting the base gives the HTTP status back. */
#define AZU_HTTP_E_STATUS_BASE           0x80190000u /* plus the HTTP status */
/* The same number as the HRESULT form of AZU_ERROR_INSUFFICIENT_BUFFER (0x7A), so the value alone
   does not tell the two apart. */
#define AZU_E_HTTP_RESPONSE_TOO_LARGE    0x8007007Au
/* The HRESULT form of AZU_ERROR_INVALID_STATE, 5023 or 0x139F, which is defined further down. */
#define AZU_E_INVALID_STATE              0x8007139Fu /* an object that holds nothing yet */
#define AZU_CRYPT_E_HASH_VALUE           0x80091007u
#define AZU_CRYPT_E_UNEXPECTED_MSG_TYPE  0x8009200Au
#define AZU_TRUST_E_CERT_SIGNATURE       0x80096004u
#define AZU_TRUST_E_TIME_STAMP           0x80096005u
#define AZU_TRUST_E_NOSIGNATURE          0x800B0100u
/* Verify's answer when the signer may not speak for the issuer, and also when that issuer cannot
   be found. */
#define AZU_CERT_E_WRONG_USAGE           0x800B0110u
#define AZU_CERT_E_UNTRUSTEDROOT         0x800B0109u
#endif

/* Certificate chains and CAdES. */
#ifndef AZU_CERT_E_EXPIRED
#define AZU_CERT_E_EXPIRED                   0x800B0101u
#define AZU_CERT_E_CHAINING                  0x800B010Au
#define AZU_TRUST_E_BASIC_CONSTRAINTS        0x80096019u
#define AZU_CRYPT_E_REVOKED                  0x80092010u
/* This code and the next one say that the revocation state could not be established, while
   AZU_CRYPT_E_REVOKED is a definite answer. */
#define AZU_CRYPT_E_NO_REVOCATION_CHECK      0x80092012u
#define AZU_CRYPT_E_REVOCATION_OFFLINE       0x80092013u
#define AZU_CRYPT_E_ATTRIBUTES_MISSING       0x8009100Fu
#endif

/* Carrier dialogs. */
#ifndef AZU_SCARD_W_CHV_BLOCKED
#define AZU_SCARD_W_CHV_BLOCKED      0x8010006Cu
#endif
#ifndef AZU_ERROR_INVALID_STATE
/* The plain Win32 form; functions that return an HRESULT use AZU_E_INVALID_STATE. */
#define AZU_ERROR_INVALID_STATE      0x0000139Fu /* 5023 */
#endif
#ifndef AZU_DIALOG_POSTPONED
/* The top bit is clear here too, so a sign test does not report it as a failure. */
#define AZU_DIALOG_POSTPONED         0x000074F5u /* OK on a message that may be postponed */
#endif

/* Signed messages. */
#ifndef AZU_CRYPT_E_MSG_ERROR
#define AZU_CRYPT_E_MSG_ERROR                0x80091001u
/* The codes down to AZU_CRYPT_E_STREAM_INSUFFICIENT_DATA share the guard of AZU_CRYPT_E_MSG_ERROR. */
#define AZU_CRYPT_E_INVALID_MSG_TYPE         0x80091004u
#define AZU_CRYPT_E_INVALID_INDEX            0x80091008u
#define AZU_CRYPT_E_CONTROL_TYPE             0x8009100Cu
#define AZU_CRYPT_E_SIGNER_NOT_FOUND         0x8009100Eu
#define AZU_CRYPT_E_STREAM_MSG_NOT_READY     0x80091010u
#define AZU_CRYPT_E_STREAM_INSUFFICIENT_DATA 0x80091011u
#endif

/* Enveloped messages. */
#ifndef AZU_CRYPT_E_UNKNOWN_ALGO
#define AZU_CRYPT_E_UNKNOWN_ALGO             0x80091002u
/* Defined only together with AZU_CRYPT_E_UNKNOWN_ALGO, whose guard it shares. */
#define AZU_CRYPT_E_ALREADY_DECRYPTED        0x80091009u
#endif
#ifndef AZU_NTE_NO_KEY
#define AZU_NTE_NO_KEY                       0x8009000Du
#endif
#ifndef AZU_ERROR_WRITE_FAULT
#define AZU_ERROR_WRITE_FAULT                0x0000001Du /* 29 */
#endif

#endif
