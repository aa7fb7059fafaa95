/* Window helper functions over the window context of one PIN dialog. Text getters answer a new
   copy (freed with free()) or null when the context, its configuration or the text is missing.
   Texts given to on_confirmation and init_pass_param_struct are in the provider's current code
   page. */
#ifndef RZUI_WND_HELPERS_H
#define RZUI_WND_HELPERS_H

#include <stddef.h>
#include <stdint.h>

#include "rzui/records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RZUIFKCWndPasswdContext_ {
  PWDFKC_CONTEXT* owner;
  const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config;
  uint32_t result; /* the last failure a callback reported to on_confirmation */
  int32_t short_timeout;
  int32_t timeout;
  int32_t timeout2;
  PWDFKC_AUTH_INFO* auth_info; /* owned */
  uint32_t mode;
  uint32_t state1;
  uint32_t state2;
  uint32_t state3;
} RZUIFKCWndPasswdContext_;

/* Answer codes of on_confirmation */
#define RZUI_CONFIRM_DONE 0
#define RZUI_CONFIRM_WRONG 3
#define RZUI_CONFIRM_TOO_SHORT 5
#define RZUI_CONFIRM_TOO_LONG 6
#define RZUI_CONFIRM_NEW_TOO_SHORT 7
#define RZUI_CONFIRM_NEW_TOO_LONG 8
#define RZUI_CONFIRM_MISMATCH 9
#define RZUI_CONFIRM_BLOCKED_UNBLOCK 10
#define RZUI_CONFIRM_OLD_NEEDED 12
#define RZUI_CONFIRM_FAILED 13
#define RZUI_CONFIRM_BLOCKED 14
#define RZUI_CONFIRM_NEW_BAD_LENGTH 17
#define RZUI_CONFIRM_BAD_LENGTH 18

uint32_t init_window_context(RZUIFKCWndPasswdContext_* ctx, PWDFKC_CONTEXT* owner,
                             const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config);
void done_window_context(RZUIFKCWndPasswdContext_* ctx);
uint32_t update_auth_info(PWDFKC_CONTEXT* owner, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config,
                          PWDFKC_AUTH_INFO* info);
uint32_t get_lowest_counter(RZUIFKCWndPasswdContext_* ctx, uint64_t* tries);

char* get_title_string(const RZUIFKCWndPasswdContext_* ctx);
char* get_header_string(const RZUIFKCWndPasswdContext_* ctx);
char* get_old_password_term(const RZUIFKCWndPasswdContext_* ctx);
int need_old_password(const RZUIFKCWndPasswdContext_* ctx);
char* get_new_password_term(const RZUIFKCWndPasswdContext_* ctx);
int need_new_passwords(const RZUIFKCWndPasswdContext_* ctx);
char* rzui_get_reader_name(const RZUIFKCWndPasswdContext_* ctx);
char* rzui_get_carrier_name(const RZUIFKCWndPasswdContext_* ctx);
char* rzui_get_container_name(const RZUIFKCWndPasswdContext_* ctx);
char* get_reader_term(const RZUIFKCWndPasswdContext_* ctx);
char* get_carrier_term(const RZUIFKCWndPasswdContext_* ctx);
char* get_container_term(const RZUIFKCWndPasswdContext_* ctx);
uint32_t is_exist_unique(const RZUIFKCWndPasswdContext_* ctx);
char* get_counter_name_by_id(const RZUIFKCWndPasswdContext_* ctx, uint32_t number);
uint32_t get_ask_pass_restrictions(const RZUIFKCWndPasswdContext_* ctx, int32_t* max_len,
                                   int32_t* min_len);
uint32_t get_new_pass_restrictions(const RZUIFKCWndPasswdContext_* ctx, int32_t* max_len,
                                   int32_t* min_len);

int on_confirmation(RZUIFKCWndPasswdContext_* ctx, void* parent_window, const char* secret,
                    const char* new_secret, const char* confirmation, int save,
                    int process_store);
/* Zeroes both texts before it frees them (also on failure). */
uint32_t init_pass_param_struct(uint32_t role, const char* secret, int save, int process_store,
                                uint32_t new_role, const char* new_secret,
                                CRYPT_PIN_WND_SOURCE_PARAM* record);
/* Zeroes and frees the texts of a record filled by init_pass_param_struct. */
void rzui_free_pass_param_struct(CRYPT_PIN_WND_SOURCE_PARAM* record);

uint32_t is_passwd_secure(const char* password, uint32_t* secure, double threshold);
int TCHAR_COMPARE(const void* a, const void* b);
size_t std_2utf8len(const char* text);
char* std_2utf8lcpy(char* dst, const char* text, size_t dst_size, size_t max_src);

#ifdef __cplusplus
}
#endif

#endif
