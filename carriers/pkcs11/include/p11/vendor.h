/* The token makers' additions to the standard PKCS #11 interface that this carrier uses: the GOST
   R 34.10-2012 mechanisms, the key-derivation parameter record of GOST R 34.10-2001 keys, the
   vendor attribute, user type and return value, and the extension entry points of three token
   libraries with their records. Only what the carrier calls is here. */
#ifndef P11_VENDOR_H
#define P11_VENDOR_H

#include <stdint.h>

#include "p11/pkcs11_std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GOST R 34.10-2012 and GOST R 34.11-2012 mechanisms of the token libraries. */
#define P11_CKM_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define P11_CKM_GOSTR3410_512 0xD4321006UL
#define P11_CKM_GOSTR3410_12_DERIVE 0xD4321007UL
#define P11_CKM_GOSTR3411_12_256 0xD4321012UL
#define P11_CKM_GOSTR3411_12_512 0xD4321013UL

/* A certificate kept for the TLS applet of a token (boolean). */
#define P11_CKA_VENDOR_TLS_CERTIFICATE 0x80008002UL
/* The administrator of tokens whose security officer is another role. */
#define P11_CKU_VENDOR_ADMIN 0x80000001UL
/* A wrong PIN, as some libraries report it. */
#define P11_CKR_VENDOR_PIN_INCORRECT 0x80000015UL

/* Key derivation of GOST R 34.10-2001 keys (CKM_GOSTR3410_DERIVE). */
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
  CK_ULONG kdf;
  CK_BYTE_PTR pPublicData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pUKM;
  CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;

/* ---- Extended token library of the first maker ---- */

/* The extended token information: 240 bytes of 64-bit words; the first word is the size. */
#define P11_RT_TOKEN_INFO_SIZE 240u
#define P11_RT_INFO_TOKEN_TYPE 8u
#define P11_RT_INFO_FLAGS 40u
#define P11_RT_INFO_ADMIN_PIN_MAX 48u
#define P11_RT_INFO_ADMIN_PIN_MIN 56u
#define P11_RT_INFO_ADMIN_TRIES 88u
#define P11_RT_INFO_USER_TRIES 104u
#define P11_RT_FLAG_ADMIN_SETS_USER_PIN 0x1u
#define P11_RT_FLAG_USER_CHANGES_USER_PIN 0x2u

/* Slot management: list (0x82, record {identifiers, count}) and select (0x83, one identifier). */
#define P11_RT_SLOT_LIST_APPLETS 0x82UL
#define P11_RT_SLOT_SELECT_APPLET 0x83UL
typedef struct P11_RT_APPLET_LIST {
  CK_ULONG* ids;
  CK_ULONG count;
} P11_RT_APPLET_LIST;

typedef CK_RV (*P11_C_EX_GetFunctionListExtended)(void** list);
typedef CK_RV (*P11_C_EX_GetTokenInfoExtended)(CK_SLOT_ID slot, void* info /* 240 bytes */);
typedef CK_RV (*P11_C_EX_SlotManage)(CK_SLOT_ID slot, CK_ULONG mode, void* value);
typedef CK_RV (*P11_C_EX_UnblockUserPIN)(CK_SESSION_HANDLE session);

/* ---- Extended token library of the second maker ---- */

/* The extended list is packed: a 2-byte version, then the function pointers without alignment;
   the extended information reader is at this byte. */
#define P11_JC_READ_EXT_INFO_OFFSET 170u
/* Its record; the tries are 64-bit words at these bytes (maximum, then used). */
#define P11_JC_EXT_INFO_SIZE 200u
#define P11_JC_USER_MAX 108u
#define P11_JC_USER_USED 116u
#define P11_JC_ADMIN_MAX 142u
#define P11_JC_ADMIN_USED 150u

typedef CK_RV (*P11_JC_GetFunctionList)(void** list);
typedef CK_RV (*P11_JC_KT2_ReadExtInfo)(CK_SLOT_ID slot, void* info /* 200 bytes */);

/* ---- Extension of the third maker ---- */

/* kind: 1 the PIN counter, 0 the PUK counter */
typedef CK_RV (*P11_C_ISBC_GetPinCounter)(CK_SESSION_HANDLE session, CK_ULONG kind, CK_BYTE* count);

#ifdef __cplusplus
}
#endif

#endif
