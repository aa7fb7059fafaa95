/* Records between the key carrier core and its dialogs, and the six dialog entry points. The
   carrier core reaches the entry points by name (support_load_library_getaddr); the typedefs give
   their types. Texts are NUL-terminated UTF-8; a missing text is a null pointer. */
#ifndef RZUI_RECORDS_H
#define RZUI_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The window's owner record, made by the carrier core; the dialogs never look inside. */
typedef struct PWDFKC_CONTEXT PWDFKC_CONTEXT;

/* What get_auth_info fills: thirteen counter slots, then flags. */
#define PWDFKC_COUNTERS 13
#define PWDFKC_SLOT_MAIN_TRIES 0
#define PWDFKC_SLOT_UNBLOCK_TRIES 8
#define PWDFKC_FLAG_MAIN_BLOCKED 0x1u
#define PWDFKC_FLAG_UNBLOCK_BLOCKED 0x2u
#define PWDFKC_TRIES_UNKNOWN 0x8000u /* the carrier cannot tell */
#define PWDFKC_TRIES_NONE_YET 0xFFFFu /* no entry refused yet: no warning */
typedef struct PWDFKC_AUTH_INFO {
  uint32_t counters[PWDFKC_COUNTERS];
  uint32_t flags;
} PWDFKC_AUTH_INFO;

/* request_flags bits */
#define CRYPT_PIN_REQUEST_PROCESS_STORE 0x01u
#define CRYPT_PIN_REQUEST_SAVE 0x02u
typedef struct CRYPT_PIN_WND_SOURCE_PARAM {
  uint32_t role;
  uint32_t secret_length; /* with the NUL */
  char* secret;
  uint8_t request_flags;
  uint32_t old_block_length; /* old secret length + 5, 0 when absent */
  unsigned char* old_block;  /* old role (4 bytes, least significant first), old secret, NUL */
} CRYPT_PIN_WND_SOURCE_PARAM;

typedef struct CRYPTOAPI_PASSWORD_POSITION {
  uint32_t role;
  const char* term;
  const char* note;
  const char* reserved_text;
  int16_t min_length;
  int16_t max_length;
  uint32_t reserved_word;
  const char* reserved_text2;
} CRYPTOAPI_PASSWORD_POSITION;

typedef struct CRYPTOAPI_PASSWORD_COUNTER {
  uint32_t present;
  const char* name;
} CRYPTOAPI_PASSWORD_COUNTER;

typedef uint32_t (*PWDFKC_GET_AUTH_INFO_FN)(PWDFKC_CONTEXT* owner, void* parent_window,
                                            PWDFKC_AUTH_INFO* info);
typedef uint32_t (*PWDFKC_SET_FN)(PWDFKC_CONTEXT* owner, void* parent_window,
                                  CRYPT_PIN_WND_SOURCE_PARAM* source);

/* mode */
#define RZUI_MODE_ASK 1u
#define RZUI_MODE_NEW 2u
#define RZUI_MODE_UNBLOCK 3u
#define RZUI_MODE_CHANGE 4u
/* mode_options */
#define RZUI_OPTION_CHANGE 0x01u
#define RZUI_OPTION_UNBLOCK 0x02u

typedef struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG {
  void* parent_window;
  uint16_t language;
  uint32_t mode;
  uint8_t mode_options;
  uint8_t signing_remember_options;
  uint8_t remember_options; /* bits 0 and 1 both set: the window may offer saving */
  const char* title;
  const char* headers[4]; /* modes 1 to 4 */
  const char* card_pin_label;
  const char* extra_text;
  const char* reader_term;
  const char* reader_name;
  const char* carrier_term;
  const char* carrier_name;
  const char* container_term;
  const char* container_name;
  uint32_t unique_name_present;
  CRYPTOAPI_PASSWORD_POSITION main;
  CRYPTOAPI_PASSWORD_POSITION unblock;
  CRYPTOAPI_PASSWORD_COUNTER counters[PWDFKC_COUNTERS];
  PWDFKC_GET_AUTH_INFO_FN get_auth_info;
  PWDFKC_SET_FN set_password;
  PWDFKC_SET_FN set_container;
} CRYPTOAPI_PASSWORD_FKC_WND_CONFIG;

/* message_type bit 7: a message that may be postponed (OK answers 0x74F5) */
#define RZUI_MESSAGE_POSTPONABLE 0x80u
typedef struct CRYPTOAPI_MESSAGE_WND_CONFIG {
  void* parent_window;
  uint16_t language;
  uint16_t message_type;
  const char* title;
  const char* text;
} CRYPTOAPI_MESSAGE_WND_CONFIG;

/* The container choice. */
#define RZUI_SELECT_NAME_LEN 261
#define RZUI_SELECT_FULL_NAME_LEN 847
#define RZUI_SELECT_TEXT_LEN 256
typedef struct RZUISelectItem_ {
  char name[RZUI_SELECT_NAME_LEN];
  char full_name[RZUI_SELECT_FULL_NAME_LEN];
  char reader_name[RZUI_SELECT_TEXT_LEN];
  char reader_nickname[RZUI_SELECT_TEXT_LEN];
  char connect_name[RZUI_SELECT_TEXT_LEN];
  char reserved[RZUI_SELECT_TEXT_LEN];
  unsigned char extra[2];
} RZUISelectItem_;

#define RZUI_SELECT_SECOND_HEADER 0x20u /* flags bit 5 */
typedef struct CRYPTOAPI_SELECT_WND_CONFIG_ {
  uint32_t size; /* 40 */
  uint32_t flags;
  void* callback_data;
  uint32_t (*open)(void* callback_data, void** handle, uint32_t flags);
  uint32_t (*next)(void* callback_data, void* handle, RZUISelectItem_* item);
  uint32_t (*close)(void* callback_data, void* handle);
} CRYPTOAPI_SELECT_WND_CONFIG_;

typedef struct CRYPTOAPI_SELECT_WND_OUT_ {
  char name[RZUI_SELECT_FULL_NAME_LEN];
} CRYPTOAPI_SELECT_WND_OUT_;

/* The entry points (names looked up by the carrier core). */
uint32_t RZQueryPinEx(PWDFKC_CONTEXT* owner, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config);
uint32_t RZAskForSign(PWDFKC_CONTEXT* owner, const void* sign_request);
uint32_t RZSelectReader(void* a, void* b);
uint32_t RZDisplayMessageEx(const CRYPTOAPI_MESSAGE_WND_CONFIG* request);
uint32_t RZDisplayMessageAuto(void* unused, const CRYPTOAPI_MESSAGE_WND_CONFIG* request);
uint32_t RZSelectContainer(void* unused, const CRYPTOAPI_SELECT_WND_CONFIG_* request,
                           CRYPTOAPI_SELECT_WND_OUT_* answer);

typedef uint32_t (*RZQueryPinEx_fn)(PWDFKC_CONTEXT*, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG*);
typedef uint32_t (*RZAskForSign_fn)(PWDFKC_CONTEXT*, const void*);
typedef uint32_t (*RZSelectReader_fn)(void*, void*);
typedef uint32_t (*RZDisplayMessageEx_fn)(const CRYPTOAPI_MESSAGE_WND_CONFIG*);
typedef uint32_t (*RZDisplayMessageAuto_fn)(void*, const CRYPTOAPI_MESSAGE_WND_CONFIG*);
typedef uint32_t (*RZSelectContainer_fn)(void*, const CRYPTOAPI_SELECT_WND_CONFIG_*,
                                         CRYPTOAPI_SELECT_WND_OUT_*);

#ifdef __cplusplus
}
#endif

#endif
