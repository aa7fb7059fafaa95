/* The module interface of the carrier side: function tables, function codes, the info records of
   every code, the registered module context, the container file numbers and the records the key
   carrier core hands to carriers. Every carrier module, the framework and the key carrier core
   include this header; no other header defines these types. */
#ifndef CARRIERS_ABI_H
#define CARRIERS_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Function tables ------------------------------------------------------------------------ */

typedef uint32_t (*TSupSysHandler)(void* module_ctx, void* info);

typedef struct TSupSysFunction_ {
  uint64_t code; /* upper half always 0 */
  TSupSysHandler handler;
} TSupSysFunction_;

typedef struct TSupSysFunctionTable_ {
  uint64_t count;
  const TSupSysFunction_* entries; /* sorted by code, no duplicates */
} TSupSysFunctionTable_;

/* A module publishes its table through a getter without arguments (found by name). */
typedef const TSupSysFunctionTable_* (*TSupSysGetTable)(void);

/* ---- Statuses of the module interface -------------------------------------------------------- */

#define SUPSYS_ERR_NOT_SUPPORTED 50u          /* no handler for the code */
#define SUPSYS_ERR_INVALID_PARAMETER 87u
#define SUPSYS_ERR_MORE_DATA 234u
#define SUPSYS_ERR_NOT_FOUND 2u
#define SUPSYS_ERR_NO_MEMORY 0x8009000Eu
#define SUPSYS_ERR_MODULE_FAILURE 0x8009001Du
#define SUPSYS_ERR_INTERNAL 0x80090020u
#define SUPSYS_ERR_NO_MORE_ITEMS 0x80100017u
#define SUPSYS_ERR_BAD_VERSION 0x8010006Eu
#define SUPSYS_ERR_REGISTER_KEEP_STATE 1154u  /* a REGISTER failure that keeps the state */
#define RDR_STATUS_PARTIAL 0x252D0002u        /* counts as success in file I/O and hashing */
#define RDR_STATUS_SELECT_AGAIN 0x252D1302u
#define RDR_STATUS_SM_LOST 0x252D1305u

/* ---- Framework function codes ------------------------------------------------------------------ */

#define SUPSYS_FUN_VERSION 0x0000u
#define SUPSYS_FUN_NICKNAME 0x0001u
#define SUPSYS_FUN_NAME 0x0002u
#define SUPSYS_FUN_COPYRIGHT 0x0003u
#define SUPSYS_FUN_INSTANCE 0x0005u
#define SUPSYS_FUN_CONTEXT_DUP 0x0006u
#define SUPSYS_FUN_CONTEXT_FREE 0x0007u
#define SUPSYS_FUN_INFO_IDS 0x0008u
#define SUPSYS_FUN_ICON 0x0009u
#define SUPSYS_FUN_COMPANY 0x000Bu
#define SUPSYS_FUN_FLAGS 0x000Cu
#define SUPSYS_FUN_CALL 0x000Du
#define SUPSYS_FUN_GROUP_ENUM_OPEN 0x000Eu
#define SUPSYS_FUN_GROUP_ENUM_NEXT 0x000Fu
#define SUPSYS_FUN_GROUP_ENUM_CLOSE 0x0010u
#define SUPSYS_FUN_GROUP_NICKNAME 0x0011u
#define SUPSYS_FUN_VERSIONSUPPORT 0x0012u
#define SUPSYS_FUN_APPLET_TERM 0x0014u
#define SUPSYS_FUN_BASE_PATH 0x0400u
#define SUPSYS_FUN_MSI_TITLE 0x0401u
#define SUPSYS_FUN_PREFIX_NAME 0x0402u
#define SUPSYS_FUN_GROUP_NAME 0x0403u
#define SUPSYS_FUN_REGISTER 0x1000u
#define SUPSYS_FUN_UNREGISTER 0x1001u
#define SUPSYS_FUN_CONNECT_VALID 0x1007u
#define SUPSYS_FUN_CONNECT 0x1008u
#define SUPSYS_FUN_DISCONNECT 0x1009u
#define SUPSYS_FUN_ALLOC_ITEM 0x2000u
#define SUPSYS_FUN_FREE_ITEM 0x2001u
#define SUPSYS_FUN_DUP_ITEM 0x2002u
#define SUPSYS_FUN_COMPARE_ITEM 0x2003u
#define SUPSYS_FUN_GET_FUN 0x2004u
#define SUPSYS_FUN_FREE_FUN 0x2005u
#define SUPSYS_FUN_LIST_VERSION 0x2007u
#define SUPSYS_FUN_REFRESH_LIST 0x2008u

/* Random-source and display modules */
#define RNDM_FUN_TYPE 0x0100u
#define RNDM_FUN_RANDOM 0x2100u
#define HVIS_FUN_INIT 0x4100u
#define HVIS_FUN_ASK_USER 0x4103u

/* Flag sets of SUPSYS_FUN_FLAGS */
#define SUPSYS_FLAGS_SYSTEM 1u       /* bit 5: PnP group module */
#define SUPSYS_FLAGS_READER 0x3000u  /* reader support flags */
#define SUPSYS_FLAG_PNP_GROUP 5u

/* Interface version of this system's modules and the minimum of its lists */
#define SUPSYS_INTERFACE_VERSION 3u

/* ---- Carrier function codes ------------------------------------------------------------------- */

#define READER_FUN_PASSWD_TERM 0x0304u
#define READER_FUN_CARRIER_TYPE 0x0305u
#define READER_FUN_LOCK 0x2301u
#define READER_FUN_UNLOCK 0x2302u
#define READER_FUN_CONNECT_CARRIER 0x2303u
#define READER_FUN_DISCONNECT_CARRIER 0x2304u
#define READER_FUN_LOCAL_MACHINE 0x2306u
#define READER_FUN_GET_PARAM 0x2307u
#define READER_FUN_SET_CONTAINER_PARAM 0x2308u
#define READER_FUN_GET_AUTH_INFO 0x2309u
#define READER_FUN_SELECT_APPLET 0x230Au
#define READER_FUN_PASSWORD_TYPE 0x230Bu
#define READER_FUN_PROVIDER_INFO 0x230Cu
#define READER_FUN_ALGID_INFO 0x230Du
#define READER_FUN_SET_AUTH_INFO 0x230Eu
#define READER_FUN_SET_SM_STATE 0x230Fu
#define READER_FUN_TEXT_INFO 0x2310u
#define READER_FUN_MEDIA_CONNECT 0x2501u
#define READER_FUN_UNIQUE 0x3300u
#define READER_FUN_USER_DEFINED_NAME 0x3301u
#define READER_FUN_FOLDER_ENUM_OPEN 0x3302u
#define READER_FUN_FOLDER_ENUM_NEXT 0x3303u
#define READER_FUN_FOLDER_ENUM_CLOSE 0x3304u
#define READER_FUN_FOLDER_OPEN 0x3305u
#define READER_FUN_FOLDER_CLOSE 0x3306u
#define READER_FUN_PASSWD_PHRASE 0x3309u
#define READER_FUN_GET_RANDOM 0x3310u
#define READER_FUN_GET_DEFAULT_FOLDER 0x3311u
#define READER_FUN_SET_DEFAULT_FOLDER 0x3312u
#define READER_FUN_GET_HW_STORE_FLAGS 0x3313u
#define READER_FUN_SET_HW_STORE_FLAGS 0x3314u
#define READER_FUN_GET_OIDS 0x3315u
#define READER_FUN_LOGIN 0x5301u
#define READER_FUN_LOGOUT 0x5302u
#define READER_FUN_SELF_LOGIN 0x5303u
#define READER_FUN_AUTH_CHALLENGE 0x5304u
#define READER_FUN_RESTORE_DEFAULT_PIN 0x5305u
#define READER_FUN_HASH_INIT 0x5308u
#define READER_FUN_HASH_DATA 0x5309u
#define READER_FUN_HASH_GETVAL 0x530Au
#define READER_FUN_HASH_DESTROY 0x530Bu
#define READER_FUN_LOGIN_EX 0x530Cu
#define READER_FUN_FOLDER_CLEAR 0x6300u
#define READER_FUN_AUTH_CHANGE 0x6301u
#define READER_FUN_FILE_OPEN 0x6302u
#define READER_FUN_FILE_CLOSE 0x6303u
#define READER_FUN_FILE_UNLINK 0x6304u
#define READER_FUN_CLEAR_TRIES 0x6308u
#define READER_FUN_SELF_CHANGE 0x630Au
#define READER_FUN_CHANGE_PIN 0x630Bu
#define READER_FUN_FILE_READ 0x7300u
#define READER_FUN_FILE_WRITE 0x7301u
#define READER_FUN_FILE_CHSIZE 0x7302u
#define READER_FUN_FILE_LENGTH 0x7303u
#define READER_FUN_NEW_KEY 0x7304u
#define READER_FUN_KEY_SET 0x7305u
#define READER_FUN_SIGNATURE 0x7307u
#define READER_FUN_FREE_SPACE 0x7309u
#define READER_FUN_AGREEMENT 0x730Cu
#define READER_FUN_PUBKEY_PARAMS 0x730Du
#define READER_FUN_SET_GOST_2001 0x730Eu
#define READER_FUN_WEAK_SIGNATURE_1 0x730Fu
#define READER_FUN_WEAK_SIGNATURE_2 0x7310u
#define READER_FUN_RSA_NEW_KEY 0x7311u
#define READER_FUN_RSA_EXPTMOD 0x7312u
#define READER_FUN_RSA_PUBLIC_KEY 0x7313u
#define READER_FUN_RSA_AVAILABLE_LENGTH 0x7314u

/* ---- Container file numbers ---------------------------------------------------------------------- */

typedef uint32_t TRdrFileNumber;

#define RDR_FILE_MASKS 1u
#define RDR_FILE_PRIMARY 2u
#define RDR_FILE_HEADER 3u
#define RDR_FILE_MASKS2 4u
#define RDR_FILE_PRIMARY2 5u
#define RDR_FILE_NAME 6u
#define RDR_FILE_DEF 7u
#define RDR_FILE_CERTIFICATE_KX 8u
#define RDR_FILE_CERTIFICATE_SIG 9u
#define RDR_FILE_EXTENSIONS 10u
#define RDR_FILE_FIRST 1u
#define RDR_FILE_LAST 10u

/* The file name of a container file number; null outside 1 to 10. */
static inline const char* rdr_file_name(TRdrFileNumber n) {
  static const char* const names[10] = {
      "masks.key", "primary.key", "header.key", "masks2.key", "primary2.key",
      "name.key", "def.key", "certificate_kx.key", "certificate_sig.key", "extensions.key"};
  return (n >= RDR_FILE_FIRST && n <= RDR_FILE_LAST) ? names[n - 1] : (const char*)0;
}

/* ---- Records of the key carrier core ------------------------------------------------------------- */

struct RZ_CALL_CTX_;
struct KCAR_CURRENT_PARAMS;

/* Built by the key carrier core for each lock of a carrier and each hand-over of the callbacks. */
typedef struct CARRIER_PROVIDER_INFO {
  struct RZ_CALL_CTX_* call_ctx;
  struct KCAR_CURRENT_PARAMS* carrier_ctx;
  void* provider_ctx;      /* may be null */
  void* callback_made;     /* what the provider's own callback produced for this carrier, or null */
  uint32_t provider_flags;
  uint32_t carrier_value;
  uint32_t settings_value;
  uint32_t reserved;
} CARRIER_PROVIDER_INFO;

/* The callbacks with a fixed signature; the others are cast by the key carrier core and the
   carriers that use them. */
typedef uint32_t (*Carrier_Encrypt_fn)(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len,
                                       uint8_t* out, uint64_t* out_len, uint32_t* value);
typedef uint32_t (*Carrier_Decrypt_fn)(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len,
                                       uint8_t* out, uint64_t* out_len);
typedef uint32_t (*Carrier_ComputeMac_fn)(CARRIER_PROVIDER_INFO call, const uint8_t* data,
                                          uint64_t data_len, uint8_t* mac, uint64_t* mac_len);
typedef uint32_t (*Carrier_Callback_fn)(void);
/* The saved-PIN entry (Carrier_GetCachedPassword): the length in is the buffer's capacity, out the
   password's length without its terminator; a null buffer asks for the length. */
typedef struct TCarrierPasswordBuffer {
  uint64_t length;
  char* buffer;
} TCarrierPasswordBuffer;
typedef uint32_t (*Carrier_GetCachedPassword_fn)(CARRIER_PROVIDER_INFO call, uint32_t role,
                                                 TCarrierPasswordBuffer* buffer);

typedef struct CARRIER_CALLBACKS {
  Carrier_Encrypt_fn Carrier_Encrypt;
  Carrier_Decrypt_fn Carrier_Decrypt;
  Carrier_ComputeMac_fn Carrier_ComputeMac;
  Carrier_Callback_fn Carrier_GetCachedPassword;
  Carrier_Callback_fn Carrier_ShowMessage;
  Carrier_Callback_fn Carrier_ComputeHash;
  Carrier_Callback_fn Carrier_ComputeHMAC;
  Carrier_Callback_fn Carrier_GenRandom;
  Carrier_Callback_fn Carrier_ProtectedStore_Create;
  Carrier_Callback_fn Carrier_ProtectedStore_Destroy;
  Carrier_Callback_fn Carrier_ProtectedStore_Put;
  Carrier_Callback_fn Carrier_ProtectedStore_Get;
  Carrier_Callback_fn Carrier_ProtectedStore_Remove;
  Carrier_Callback_fn Carrier_DecodeAsn1blob;
} CARRIER_CALLBACKS;

/* ---- Registered module context and lists ----------------------------------------------------------- */

typedef struct TSupSysList_ TSupSysList_;
typedef struct TSupSysListItem_ TSupSysListItem_;
typedef struct TSupSysFind_ TSupSysFind_;

#define SUPSYS_GROUP_NAME_LEN 256
#define SUPSYS_ATR_MAX 32

/* Registration states */
#define SUPSYS_STATE_SINGLE_STARTED 1u
#define SUPSYS_STATE_SINGLE_FAILED 2u
#define SUPSYS_STATE_SINGLE_DONE 3u
#define SUPSYS_STATE_CONNECT_STARTED 4u
#define SUPSYS_STATE_CONNECT_FAILED 5u
#define SUPSYS_STATE_CONNECT_DONE 6u
#define SUPSYS_STATE_CONNECT_ACCEPTED 7u
#define SUPSYS_STATE_CONNECTED 8u

typedef struct TSupSysContext_ {
  void* module_ctx;
  void* item_data;
  const TSupSysFunctionTable_* table;
  TSupSysList_* list;
  char* register_name;
  char* connect_name;  /* null stands for "Default" */
  uint32_t state;
  char group_name[SUPSYS_GROUP_NAME_LEN];
  unsigned char atr[SUPSYS_ATR_MAX];
  uint64_t atr_len;
  unsigned char mask[SUPSYS_ATR_MAX];
  uint64_t mask_len;
} TSupSysContext_;

/* Search filters: 0 accepts the context. */
typedef int (*TSupSysFilter)(const void* user_data, const TSupSysContext_* ctx);
typedef int (*TSupSysFilterCC)(const TSupSysContext_* caller, const void* user_data,
                               const TSupSysContext_* ctx);

/* Registration flags */
#define SUPSYS_REG_STRICT 0x01u
#define SUPSYS_REG_SINGLE_SECTION 0x02u
#define SUPSYS_REG_NO_CONNECT_CHECK 0x04u
#define SUPSYS_REG_REFRESH 0x08u
#define SUPSYS_REG_PNP_ITEM 0x10u
#define SUPSYS_REG_FORCE 0x20u
#define SUPSYS_REG_FIRST_FULL 0x40u

/* ---- Framework info records ------------------------------------------------------------------------- */

/* Text: in, the capacity (the buffer holds one byte more) or 0 with a null buffer (length query);
   out, the text's length. */
typedef struct TSupSysInfoText {
  uint64_t length;
  char* text;
} TSupSysInfoText;

typedef struct TSupSysInfoHook {
  uint32_t code;
  TSupSysHandler handler; /* null when the table lacks the code */
  void* info;
} TSupSysInfoHook;

typedef struct TSupSysInfoFlags {
  uint64_t set;
  uint64_t bits;        /* in: bit + 1; out: the number of bits the module knows */
  unsigned char* buf;   /* ceil(bits / 8) bytes, most significant bit first */
} TSupSysInfoFlags;

typedef struct TSupSysInfoVersion {
  uint32_t version;
  uint32_t reserved[3];
} TSupSysInfoVersion;

typedef struct TSupSysInfoIdsEntry {
  uint64_t row;
  int32_t first;
  uint64_t count;
} TSupSysInfoIdsEntry;

typedef struct TSupSysInfoIds {
  uint64_t count;
  const TSupSysInfoIdsEntry* entries;
} TSupSysInfoIds;

typedef struct TSupSysInfoContextDup {
  void* new_module_ctx; /* out */
} TSupSysInfoContextDup;

typedef struct TSupSysInfoInstance {
  uint64_t handle; /* out: catalogue handle */
} TSupSysInfoInstance;

typedef struct TSupSysInfoIcon {
  uint64_t handle; /* out */
} TSupSysInfoIcon;

typedef struct TSupSysInfoRegister {
  void* module_ctx;        /* out */
  uint64_t instance_len;
  const char* instance;    /* null for plain modules */
  uint64_t path_len;
  const char* path;        /* configuration path of the connect (or of the module section) */
  uint64_t reserved;
} TSupSysInfoRegister;

/* Random sources: RNDM_FUN_TYPE gives the source kind (bit 0 clear: gathered from the user),
   RNDM_FUN_RANDOM fills length bytes. */
typedef struct TRndmInfoType {
  uint64_t type;
} TRndmInfoType;

typedef struct TRndmInfoRandom {
  uint64_t length;
  unsigned char* buffer;
} TRndmInfoRandom;

typedef struct TSupSysInfoUnregister {
  uint32_t tell; /* 1: the modules of a list are told as well */
} TSupSysInfoUnregister;

typedef struct TSupSysInfoConnect {
  uint64_t name_len;
  const char* name; /* null without a connect name */
  uint32_t number;  /* COM1-4: 16-19, LPT1-4: 32-35, else 0 */
} TSupSysInfoConnect;

/* Change-mark CRC handed to group enumerations: continues crc over texts each ended by NUL, the
   list ended by an empty text. */
typedef uint16_t (*TSupSysCrc16l)(uint16_t crc, const char* texts);

typedef struct TSupSysInfoGroupEnum {
  TSupSysContext_* group_ctx;
  uint64_t capacity;   /* open: out the longest name; next: in capacity, out length */
  char* name;          /* capacity + 1 bytes */
  uint64_t module_a;   /* kept by the module between calls */
  uint64_t module_b;
  uint16_t mark;       /* set by the module on open */
  TSupSysCrc16l crc;
} TSupSysInfoGroupEnum;

typedef struct TSupSysInfoAllocItem {
  TSupSysContext_* ctx;
  void* item_data;     /* out */
  uint32_t flags;
  uint64_t path_len;
  const char* path;
  void* fun_value;     /* the second value of SUPSYS_FUN_GET_FUN */
} TSupSysInfoAllocItem;

typedef struct TSupSysInfoDupItem {
  const TSupSysContext_* old_ctx;
  TSupSysContext_* new_ctx;
  void* item_data;     /* out */
} TSupSysInfoDupItem;

typedef struct TSupSysInfoCompareItem {
  const TSupSysContext_* new_ctx;
  const TSupSysContext_* existing;
  int32_t result;      /* preset -1 */
} TSupSysInfoCompareItem;

typedef struct TSupSysInfoGetFun {
  uint64_t path_len;
  const char* path;
  void* value1;        /* out */
  void* value2;        /* out */
} TSupSysInfoGetFun;

typedef struct TSupSysInfoFreeFun {
  void* value1;
  void* value2;
} TSupSysInfoFreeFun;

typedef struct TSupSysInfoRefresh {
  uint32_t flags;
} TSupSysInfoRefresh;

/* ---- Carrier info records ---------------------------------------------------------------------------- */

#define RDR_CARRIER_TYPE_LEN 256

typedef struct TReaderInfoConnectCarrier {
  uint32_t format;           /* 1 for format_carrier */
  void* item_data;           /* the context's list item data (for readers the media list) */
  uint32_t applets;          /* in 1, out */
  TSupSysFilter filter;      /* accepts media of the carrier type (user data: type), or null */
  char type[RDR_CARRIER_TYPE_LEN];
} TReaderInfoConnectCarrier;

typedef struct TReaderInfoSelectApplet {
  uint32_t number;
} TReaderInfoSelectApplet;

typedef struct TReaderInfoSmState {
  uint32_t state;
  uint32_t value;
} TReaderInfoSmState;

typedef struct TReaderInfoProviderInfo {
  CARRIER_PROVIDER_INFO info;
  CARRIER_CALLBACKS callbacks;
} TReaderInfoProviderInfo;

typedef struct TReaderInfoValue32 {
  uint32_t value;
} TReaderInfoValue32;

typedef struct TReaderInfoValue64 {
  uint64_t value;
} TReaderInfoValue64;

typedef struct TReaderInfoBuffer {
  uint64_t length;
  unsigned char* buf;
} TReaderInfoBuffer;

typedef struct TReaderInfoAlgids {
  uint32_t kind;       /* 1 user keys, 0 SESPAKE */
  uint32_t value;
  uint64_t count;
  uint32_t* algids;
} TReaderInfoAlgids;

typedef struct TReaderInfoRsaLength {
  uint32_t value[3];
} TReaderInfoRsaLength;

/* Open flags (low byte) */
#define RDR_OPEN_READ 0x01u
#define RDR_OPEN_WRITE 0x02u
#define RDR_OPEN_CREATE 0x04u
#define RDR_OPEN_P 0x08u

typedef struct TReaderInfoFolderOpen {
  uint64_t name_len;
  const char* name;   /* null: no folder */
  uint64_t size;      /* 8 */
  uint32_t flags;     /* 3 open, 7 create */
} TReaderInfoFolderOpen;

#define RDR_ENUM_NEW_NAME 0x01u

typedef struct TReaderInfoFolderEnum {
  TSupSysContext_* ctx;
  uint64_t length;    /* open: out the longest name; next: in capacity, out length */
  char* name;
  uint64_t module_a;  /* kept by the module between calls */
  uint64_t module_b;
  uint64_t filter_len;
  char* filter;       /* the caller's name (new-name mode) */
  uint32_t mode;
} TReaderInfoFolderEnum;

typedef struct TReaderInfoDefaultFolder {
  uint64_t length;
  char* name;
} TReaderInfoDefaultFolder;

typedef struct TReaderInfoOpen {
  uint64_t size;      /* 8 */
  uint32_t flags;
  uint64_t name_len;
  const char* name;
  TRdrFileNumber number;
} TReaderInfoOpen;

typedef struct TReaderInfoUnlink {
  uint64_t name_len;
  const char* name;
  TRdrFileNumber number;
} TReaderInfoUnlink;

typedef struct TReaderInfoRead {
  int64_t offset;
  int64_t length;     /* in: wanted, out: left unread */
  void* buf;
} TReaderInfoRead;

typedef struct TReaderInfoWrite {
  int64_t offset;
  int64_t length;     /* in: to write, out: left unwritten */
  const void* data;
} TReaderInfoWrite;

typedef struct TReaderInfoHashInit {
  uint32_t algid;
  void* handle;       /* out */
} TReaderInfoHashInit;

typedef struct TReaderInfoHashData {
  void* handle;
  uint64_t left;
  const unsigned char* data;
  uint64_t taken;     /* out */
} TReaderInfoHashData;

#define RDR_HASH_MAX 64

typedef struct TReaderInfoHashVal {
  void* handle;
  uint64_t length;    /* in: expected, out */
  unsigned char value[RDR_HASH_MAX];
} TReaderInfoHashVal;

/* Keys on the carrier.
   The one meaning of the key records' neutral fields, as the key carrier core fills them and every
   media module reads them (no field is renamed or moved):
   - Byte order: values cross this interface big-endian. The key carrier core reverses each GOST
     value (hash, key components, signature halves, points, UKM) exactly once; a module reverses
     nothing the core has already reversed and converts only to its token's own form, once, at the
     card boundary. ECDSA values (kind 4) pass unreversed: the digest as a big-endian number and
     r || s big-endian. The agreed key is a key, not a number, and crosses unreversed.
   - Key kinds (TReaderFkcKeyGen.v3, TReaderInfoKeySet.v6): 1 GOST R 34.10-2001, 2 GOST R 34.10-2012
     256-bit, 3 GOST R 34.10-2012 512-bit, 4 ECDSA/ECDH, 5 RSA (the RSA records).
   - TReaderFkcSignInfo (READER_FUN_SIGNATURE): sig1, sig2 are r and s, each big-endian of the key
     size, in the caller's buffers of at least 64 bytes (the record carries no capacity), with their
     lengths out; for kinds 1-3 rev(sig1) || rev(sig2) is the provider's little-endian r || s.
   - TReaderAgreeInfo (READER_FUN_AGREEMENT): peer the peer's point (X at 0, Y at 64) and ukm, both
     big-endian; extra the mask, as many bytes as the result, added to the agreed key word by word
     (32-bit words modulo 2^32); result the masked agreed key with its capacity in result_len.
   - TReaderFkcKeyGen (READER_FUN_NEW_KEY): algid the reader curve identifier; value the key number
     (slot), in and out; pubkey the point out, X at 0 and Y at 64, big-endian; v3 the key kind; v4
     the key's use (1 exchange, 2 signature); v5 the agreement-permission request (non-zero
     asks); v6 the algorithm identifier; paramset_oid the parameter OID text; ptr, v8 the seed and
     its length for carriers with option 0x0800, else null and 0; v9 the key flags (bit 15 asks for
     permission 0x8000).
   - TReaderInfoRsaKeyGen (READER_FUN_RSA_NEW_KEY): v1 the key length in bytes, v2 the public
     exponent; v3, v4, v5 the key's use, the agreement-permission request, the algorithm
     identifier; p6, v7, v8 the seed, its length, the key flags; v9 the key number in and out; p10
     the output {exponent (32-bit), modulus length (32-bit), modulus least significant byte first},
     the 1032-byte record of CARRIER_CALLBACKS slot 14.
   - TReaderInfoKeySet (READER_FUN_KEY_SET): step 1 or 2; p1, v2 the key data and its length, step
     1 the masked private key, step 2 its mask (mask mode 0), each reversed by the core; p3 the
     public key (step 1); v4, p5 the curve identifier and the parameter OID text; v6, v7 the key
     kind and the key's use; v8 the algorithm identifier; v9 the agreement-permission
     request; v10 the key flags; v11 the key number, in, and out at step 2. */
typedef struct TReaderFkcSignInfo {
  uint32_t key;
  const unsigned char* hash;
  uint64_t hash_len;
  unsigned char* sig1;
  uint64_t sig1_len;  /* out */
  unsigned char* sig2;
  uint64_t sig2_len;  /* out */
  void* hash_handle;
  uint32_t param;
} TReaderFkcSignInfo;

typedef struct TReaderInfoWeakSign1 {
  uint32_t key;
  uint32_t value1;
  const unsigned char* data;
  uint64_t data_len;
  unsigned char* out1;
  uint64_t out1_len;  /* out */
  unsigned char* out2;
  uint64_t out2_len;  /* out */
  void* hash_handle;
  uint32_t value2;
  unsigned char* out3;
  uint64_t out3_len;  /* out */
} TReaderInfoWeakSign1;

typedef struct TReaderInfoWeakSign2 {
  uint32_t key;
  const unsigned char* data;
  uint64_t data_len;
  unsigned char* out;
  uint64_t out_len;   /* out */
  uint32_t value;
} TReaderInfoWeakSign2;

typedef struct TReaderInfoRsaExptmod {
  uint32_t key;
  unsigned char* buf1;
  uint64_t expected_len;
  uint64_t length;
  unsigned char* buf2;
  uint64_t out_len;   /* in: expected, out */
  void* hash_handle;
  uint32_t value1;
  uint32_t value2;
} TReaderInfoRsaExptmod;

typedef struct TReaderAgreeInfo {
  uint32_t key;
  const unsigned char* peer;   /* X at 0, Y at 64 */
  uint64_t coord_len;
  const unsigned char* ukm;
  uint64_t ukm_len;
  const unsigned char* extra;
  uint64_t extra_len;
  unsigned char* result;
  uint64_t result_len;         /* in: capacity, out */
  uint32_t param;
} TReaderAgreeInfo;

typedef struct TReaderFkcKeyGen {
  uint32_t algid;
  uint32_t value;              /* key number (slot), in and out */
  unsigned char* pubkey;       /* X at 0, Y at 64 (out) */
  uint32_t v3;
  uint32_t v4;
  uint32_t v6;
  uint32_t v5;
  const char* paramset_oid;
  void* ptr;
  uint32_t v8;
  uint32_t v9;
} TReaderFkcKeyGen;

typedef struct TReaderInfoRsaKeyGen {
  uint32_t v1;
  uint64_t v2;
  uint32_t v9;                 /* in/out */
  void* p10;
  uint32_t v3;
  uint32_t v5;
  uint32_t v4;
  void* p6;
  uint32_t v7;
  uint32_t v8;
} TReaderInfoRsaKeyGen;

typedef struct TReaderInfoKeySet {
  void* p1;
  void* p3;
  uint32_t v11;                /* step 2: in/out */
  uint32_t v2;
  uint32_t v4;
  uint32_t step;               /* 1 or 2 */
  uint32_t v6;
  uint32_t v7;
  uint32_t v9;
  uint32_t v8;
  void* p5;
  uint32_t v10;
} TReaderInfoKeySet;

/* Requests of READER_FUN_PUBKEY_PARAMS */
#define RDR_PUBKEY_POINT 1u
#define RDR_PUBKEY_ALGID 4u
#define RDR_PUBKEY_PARAMSET 6u
#define RDR_PUBKEY_OID 8u
#define RDR_PUBKEY_DH 16u
#define RDR_PUBKEY_PERMISSIONS 32u

typedef struct TReaderInfoPubkeyParams {
  uint32_t key;
  uint8_t request;
  unsigned char* pubkey;
  uint32_t paramset;     /* out */
  uint32_t algid;        /* out */
  char* oid;
  uint32_t able_dh;      /* out */
  uint32_t permissions;  /* out */
} TReaderInfoPubkeyParams;

typedef struct TReaderInfoRsaPublicKey {
  uint32_t key;
  unsigned char* buf;
} TReaderInfoRsaPublicKey;

/* Parameter requests (READER_FUN_GET_PARAM) */
#define RDR_PARAM_SESPAKE_COUNTERS 0u
#define RDR_PARAM_DEFAULT_PASSWORD_OLD 1u
#define RDR_PARAM_FKC_FLAGS 3u
#define RDR_PARAM_PASSWORD_FLAGS 5u
#define RDR_PARAM_UNIVERSAL_FLAGS 6u
#define RDR_PARAM_AUTH_STATE 7u
#define RDR_PARAM_CONTAINER_LEVEL 17u
#define RDR_PARAM_DEFAULT_PASSWORD2 18u
#define RDR_PARAM_DEFAULT_PASSWORD 19u
#define RDR_PARAM_SM 20u

typedef struct TReaderParamCounters {
  uint32_t role;
  uint32_t counters[3];   /* big-endian from the module */
  uint32_t present;       /* in 1, out */
} TReaderParamCounters;

typedef struct TReaderParamPassword {
  char* buf;
  uint64_t capacity;
  uint32_t role;
} TReaderParamPassword;

typedef struct TReaderParamSm {
  uint32_t fifth;
  uint32_t mode;
  uint32_t cipher1;
  uint32_t cipher2;
  uint32_t third;
} TReaderParamSm;

typedef struct TReaderInfoGetParam {
  uint32_t type;
  union {
    uint32_t value;
    TReaderParamCounters counters;
    TReaderParamPassword password;
    TReaderParamSm sm;
  } u;
} TReaderInfoGetParam;

typedef struct TReaderInfoContainerParam {
  uint32_t type;
  uint64_t value;
  void* ptr;
} TReaderInfoContainerParam;

/* PINs and passwords */
#define RDR_PIN_MAX 160

typedef struct TReaderInfoLoginAscii {
  uint32_t role;
  uint64_t pin_len;
  const char* pin;
  uint32_t tries;   /* in and out */
} TReaderInfoLoginAscii;

typedef struct TReaderInfoChangePin {
  uint32_t role;
  uint64_t new_len;
  const char* new_pin;
  uint32_t auth_role;
  uint64_t auth_len;
  const char* auth_pin;   /* may be null */
} TReaderInfoChangePin;

typedef struct TReaderInfoRoleText {
  uint32_t role;
  uint64_t length;
  char* buf;
} TReaderInfoRoleText;

#define RDR_AUTH_BLOCK 228

typedef struct TReaderInfoAuthInfo {
  uint32_t role;
  unsigned char block[RDR_AUTH_BLOCK];
  uint32_t request;         /* out: the password kind (PIN-properties form) */
  uint32_t paramset;
  union {
    uint64_t max_len;
    unsigned char* buf16;
  } a;
  union {
    uint64_t min_len;
    uint8_t byte;
  } b;
  union {
    uint32_t utf8;
    const void* new_data;
  } c;
  uint32_t value1;
  uint32_t value2;
} TReaderInfoAuthInfo;

#define RDR_AUTH_REQUEST_PIN 0u
#define RDR_AUTH_REQUEST_SESPAKE_GET 11u
#define RDR_AUTH_REQUEST_SESPAKE_SET 7u

typedef struct TReaderInfoAuthChallenge {
  uint32_t role;
  uint32_t value;
  uint32_t step;
  void* data2;
  void* data1;
} TReaderInfoAuthChallenge;


/* ---- PC/SC reader: what a media module receives when it is bound to a card ------------------------ */

/* The reader context a media module passes back to every send function (opaque to the module). */
typedef struct TSupSysEContext_ TSupSysEContext_;

/* Plain and secure-messaging exchange: *resp_len in, the response capacity; out, its length. */
typedef uint32_t (*TSendAPDU)(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                              uint64_t* resp_len);
typedef TSendAPDU TSendSecureAPDU;
/* The carrier status of a status word other than 9000 (SW1 in the high byte). */
typedef uint32_t (*TStatusWordMap)(uint16_t sw, void* arg);
/* Builds the APDU from a 4-byte header, data and the expected length, follows 61xx and 6Cxx and
   maps the status word. */
typedef uint32_t (*TSendSimpleAPDU)(TSupSysEContext_* ctx, uint32_t secure, TStatusWordMap sw_map,
                                    const uint8_t* header, const uint8_t* data, uint64_t data_len,
                                    uint8_t* resp, uint64_t* resp_len, void* arg);
typedef uint32_t (*TGetCardStatus)(TSupSysEContext_* ctx);

/* BER-TLV search: the object of the first tag at the start of buf (class bits are the first tag
   byte shifted right by 5), then the simple-TLV element of inner_tag in its value. */
typedef struct TBerTlvSearch {
  uint8_t class_bits;
  uint8_t tag_number;
  uint8_t inner_tag;
  uint64_t buf_len;
  const uint8_t* buf;
  uint64_t out_len; /* in: the capacity of out; out: the value's length */
  uint8_t* out;
} TBerTlvSearch;

typedef struct TSimpleTlvSearch {
  uint8_t tag;
  uint64_t buf_len;
  const uint8_t* buf;
  uint64_t out_len; /* in: the capacity of out; out: the value's length */
  uint8_t* out;
} TSimpleTlvSearch;

/* 0 found, 2 not found */
typedef uint32_t (*TBerTlvSearchFn)(TBerTlvSearch* rec);
typedef uint32_t (*TSimpleTlvSearchFn)(TSimpleTlvSearch* rec);

/* The record of READER_FUN_MEDIA_CONNECT. */
typedef struct TSCardInfoConnectCarrier {
  TSendAPDU SendAPDU;
  TSendSecureAPDU SendSecureAPDU;
  uint32_t protocol;               /* 1 T=0, 2 T=1 */
  uint64_t atr_len;
  const uint8_t* atr;              /* valid while the carrier stays connected */
  TSupSysEContext_* reader_ctx;
  TBerTlvSearchFn ber_tlv_search;
  TSimpleTlvSearchFn simple_tlv_search;
  const char* connect_name;        /* null for the default connect; valid during the call */
  uint32_t reset_at_release;       /* out */
  uint32_t reset_at_transaction_end; /* out */
  uint32_t applets;                /* in 1, out */
  TSendSimpleAPDU SendSimpleAPDU;
  TGetCardStatus GetCardStatus;
} TSCardInfoConnectCarrier;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TSupSysFunction_) == 16, "16-byte table entries");
static_assert(sizeof(CARRIER_PROVIDER_INFO) == 48, "48-byte provider block");
static_assert(sizeof(CARRIER_CALLBACKS) == 14 * sizeof(void*), "14 callbacks");
static_assert(sizeof(TSupSysInfoVersion) == 16, "16-byte version record");
static_assert(sizeof(TSCardInfoConnectCarrier) == 104, "14 fields of the card binding record");
static_assert(sizeof(TBerTlvSearch) == 40 && sizeof(TSimpleTlvSearch) == 40, "TLV search records");
#else
_Static_assert(sizeof(TSupSysFunction_) == 16, "16-byte table entries");
_Static_assert(sizeof(CARRIER_PROVIDER_INFO) == 48, "48-byte provider block");
_Static_assert(sizeof(TSCardInfoConnectCarrier) == 104, "14 fields of the card binding record");
_Static_assert(sizeof(TBerTlvSearch) == 40 && sizeof(TSimpleTlvSearch) == 40, "TLV search records");
#endif

#endif
