// Authentication of carrier contexts: positions and PIN information, the carrier's login and
// password calls, saved passwords, the authentication procedure, setting and changing PINs, and
// the password windows with their callbacks.
//
// An authentication code is one byte in a 32-bit word: the high nibble names the position (0x10
// administrator PIN, 0x20 user PIN, 0x30 container password or the only PIN, 0x40, 0x50), the
// low nibble the kind of secret (0 software password, 1 self login, 2 card PIN, 3 SESPAKE; 4 as 1).
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/context.h"
#include "kcar/records.h"
#include "kcar/services.h"
#include "rzui/records.h"

// Container state bit: a password window of the context is open.
#define KCAR_CSTATE_WINDOW_OPEN 0x0010u
// Container state bit: a new container still needs its password (set while its folder is made).
#define KCAR_CSTATE_AWAITING_PASSWORD KCAR_CSTATE_FOLDER_MARK1

// Authentication flags of a carrier context (KCAR_CTX_STATE::auth_flags).
#define KCAR_AUTH_POS3 0x1u
#define KCAR_AUTH_POS2 0x2u
#define KCAR_AUTH_POS1 0x4u
#define KCAR_AUTH_POS4 0x8u
#define KCAR_AUTH_POS5 0x10u
#define KCAR_AUTH_MAIN_IS_2 0x20u
#define KCAR_AUTH_POS2_UNBLOCKS 0x40u
#define KCAR_AUTH_CHANGE_WITH_OLD 0x80u
#define KCAR_AUTH_FOLDER_REAUTH 0x100u
#define KCAR_AUTH_UNIQUE_TAIL 0x200u
#define KCAR_AUTH_FORMAT_WARNING 0x400u
#define KCAR_AUTH_UNBLOCK_LOGIN 0x800u
#define KCAR_AUTH_UNBLOCK_RESET 0x1000u
#define KCAR_AUTH_UNBLOCK_CHANGE 0x2000u
#define KCAR_AUTH_RESTORE_1 0x4000u
#define KCAR_AUTH_RESTORE_2 0x8000u
#define KCAR_AUTH_ADMIN_SETS_MAIN 0x10000u

// Statuses of the authentication code.
#define KCAR_WRONG_PIN 0x8010006Bu
#define KCAR_PIN_BLOCKED 0x8010006Cu
#define KCAR_CANCELLED 0x8010006Eu
#define KCAR_NOT_AUTHENTICATED 0x8010006Fu
#define KCAR_BAD_PIN_LENGTH 0x8010002Au
#define KCAR_NO_CONTAINER_CARRIER 0x80100030u
#define KCAR_UNRELATED_ROLE 5023u
#define KCAR_NO_CONTAINER_HANDLE 0x8009001Au
#define KCAR_BAD_AUTH_CHANGE 0x80090027u
#define KCAR_CARRIER_CANNOT 0x80100022u
#define KCAR_NAMELESS_KEY 0x80090016u
#define KCAR_MISSING_TEXT 0x8009001Du

// The restore code of a position (0x252D1210 .. 0x252D1250).
inline bool kcar_is_restore_auth_code(uint32_t s) { return (s & ~0xF0u) == 0x252D1200u && (s & 0xF0u) >= 0x10u && (s & 0xF0u) <= 0x50u; }
inline uint32_t kcar_position_of(uint32_t code) { return (code >> 4) & 0xFu; }

// ---- positions and PIN information ----

// The descriptor of the code's position, or null for a position outside 1..5.
KCAR_AUTH_DESCRIPTOR* auth_descriptor(KCAR_CURRENT_PARAMS* cp, uint32_t code);
bool auth_position_present(KCAR_CURRENT_PARAMS* cp, uint32_t position);
// The main position's code (position 2 with flag 0x20, else 3) and the unblocking one (0: none).
uint32_t auth_main_code(KCAR_CURRENT_PARAMS* cp);
uint32_t auth_unblocking_code(KCAR_CURRENT_PARAMS* cp);
// Position 3 present with a software password.
bool is_software_password_container(const KCAR_CURRENT_PARAMS* cp);
// The carrier holds containers (the names do not say "no container").
bool carrier_holds_containers(KCAR_CURRENT_PARAMS* cp);
// No window may be opened (the provider or the handle is silent).
bool kcar_is_silent(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);

uint32_t FillOneAuthParam(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
uint32_t password_filter(const char* text, car_list_* policies);
uint32_t prefix_pp_auth(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                        int allow_no_container_carrier);
int auth_compare_name(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const char* name);
void clear_all_authentication_info(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code);
// The text, or with the flag the part behind its last underscore (a leading one does not count).
const char* get_unique_for_password_string(const char* text, int flag);
uint32_t LogoutOneAuth(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code);
uint32_t Logout(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t create_password_term(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                              char** out);

// Provider answers (non-zero success, the reason through rSetLastError); a null buffer asks for
// the length, a short one answers 234 with the length.
int kcar_pin_info(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* len, uint8_t* buf);
int kcar_pin_info_wnd(RZ_CALL_CTX_* ctx, PWDFKC_CONTEXT* wnd, uint32_t* len, uint8_t* buf);
int kcar_auth_info(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* len, uint8_t* buf);
int kcar_get_passwd_term(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, char* buf, uint32_t* len, uint32_t type);
int kcar_clear_passwd(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t flags);

// ---- the carrier's login and password calls (the caller holds the context) ----

uint32_t car_simple_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                          const char* pin, uint32_t* tries);
uint32_t car_self_change(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
uint32_t car_restore_default_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// The records are a 32-bit role word followed by the text (the 200-byte entries).
uint32_t car_change_password_under_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                         const KCAR_PASSWORD_ENTRY* current, const KCAR_PASSWORD_ENTRY* next,
                                         int allow_auth);
uint32_t car_passwd_phrase(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                           size_t* len, char* buf);
uint32_t car_clear_tries(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
uint32_t car_get_password_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                               uint32_t* min, uint32_t* max, uint32_t* third, uint32_t* utf8);
uint32_t car_is_default_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                 int* is_default);
uint32_t car_get_default_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                  char* buf, size_t len);
uint32_t car_get_auth_state(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
uint32_t car_get_sespake_counters(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                  uint32_t counters[3], uint32_t* present);
uint32_t car_passwd_default_clear(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
// The stored default password of the container (allocated with rAllocMemory; the caller wipes and
// frees it).
uint32_t car_get_default_passwd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                char** out);
// Stores the password as the carrier's default one for the role (ShowPassword mode 4).
uint32_t car_passwd_default_set(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                const char* password);
// UTF-8 length of a text of the current code page (0 for none), and the conversion (null on failure).
size_t pcallctx_2utf8len(RZ_CALL_CTX_* ctx, const char* text);
char* pcallctx_2utf8cpy(RZ_CALL_CTX_* ctx, char* dst, const char* text);
// UTF-8 to the current code page (dst holds at least strlen(text) + 1 bytes); null on failure.
char* pcallctx_utf82cpy(RZ_CALL_CTX_* ctx, char* dst, const char* text);

// ---- saved passwords ----

uint32_t CreateNewPassword(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code, const char* text,
                           KCAR_PASSWORD_ENTRY** out);
void DeletePasswordEntry(RZ_CALL_CTX_* ctx, KCAR_PASSWORD_ENTRY* entry);
// The code of an entry (its first four bytes, the role word).
uint32_t entry_code(const KCAR_PASSWORD_ENTRY* e);
uint32_t password_policy_of(KCAR_CURRENT_PARAMS* cp, uint32_t code);
// A fresh copy of the saved entry, or null with status 0.
uint32_t GetMyPasswordEntry(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                            KCAR_PASSWORD_ENTRY** out);
uint32_t SetMyPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* e);
uint32_t SetMyPasswordEx(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* e,
                         uint32_t policy);
uint32_t DeleteMyPasswordStatus(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code);
void LetMyPasswordGo(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code);
uint32_t InitPassStack(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
uint32_t clear_password_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
// The store key of a code: six "/"-joined fields.
uint32_t getUniqueUserString(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t code, std::string& key);
// The value encryption of the process store (and the carrier's protected store): GOST 28147-89
// counter mode under the manager's session key with an 8-byte IV per value.
uint32_t encrypt_one_protected_store_value(KCAR_CONTEXT* mgr, uint8_t iv[8], uint8_t* value, size_t len);
uint32_t decrypt_one_protected_store_value(KCAR_CONTEXT* mgr, const uint8_t iv[8], uint8_t* value, size_t len);
// The same over a given key: a fresh random GOST 28147-89 key in counter mode with parameter set
// Z, and one value en- or decrypted in place under a copy of it set to the IV.
uint32_t kcar_make_store_key(azu::crypto::SessionKey& out);
uint32_t kcar_store_crypt(const azu::crypto::SessionKey& key, const uint8_t iv[8], uint8_t* value, size_t len,
                          bool encrypt);
// Made the session key of the manager (under the store's write lock); for tests.
bool kcar_has_password_key(KCAR_CONTEXT* mgr);

// ---- the authentication procedure ----

uint32_t PerformAuthAndAskSign(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                               int ask_sign, void* sign_info, void* sign_result);
// The main position with signature confirmation (on-carrier signing).
uint32_t PerformAskSign(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* sign_info,
                        void* sign_result);
uint32_t AutoAuth(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t sentinel);
uint32_t DoSoftwareAuthentication(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                                  const KCAR_PASSWORD_ENTRY* entry);
// Modes: 1 the saved password decides, 2 save on success, 4 store as default, 8 with 2 the process store.
uint32_t ShowPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* entry,
                      uint32_t mode);
uint32_t ShowTextPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code,
                          const char* text, uint32_t call_flags);
uint32_t save_password_for_future_use(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                      const KCAR_PASSWORD_ENTRY* entry);
uint32_t GetDefaultPasswordFromMedia(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
uint32_t unblock_position(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t code);
// The length and buffer pair of the get-cached-password callback.
using KCAR_CACHED_PASSWORD_BUFFER = TCarrierPasswordBuffer;
// The CARRIER_CALLBACKS entry: saved card PINs for media modules (buffer: the pair above).
uint32_t Carrier_GetCachedPassword(CARRIER_PROVIDER_INFO call, uint32_t role, void* buffer);

// ---- setting and changing PINs ----

// Set-PIN record (types 0 text, 4 window or forget, 5 log out); change-PIN record (parameter 108).
struct KCAR_PIN_RECORD {
  uint8_t type;
  const char* text;
};
// Change-authentication record (parameters 219 and 220).
#pragma pack(push, 1)
struct KCAR_CHANGE_AUTH_RECORD {
  uint8_t operation;  // 240 change, 241 window, 242 log out, 243 reset tries, 244 restore default login
  uint8_t target;     // position A
  char target_password[161];
  uint8_t authenticating;  // position B
  char authenticating_password[161];
};
#pragma pack(pop)
static_assert(sizeof(KCAR_CHANGE_AUTH_RECORD) == 325, "325-byte change-authentication record");

int kcar_set_pin(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_PIN_RECORD* record, uint32_t call_flags);
int kcar_set_pin_enc(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* other);
int kcar_set_pin_wnd(RZ_CALL_CTX_* ctx, PWDFKC_CONTEXT* wnd, CRYPT_PIN_WND_SOURCE_PARAM* source);
int kcar_change_pin(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_PIN_RECORD* record);
int kcar_change_pin_enc(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* other);
int kcar_change_pin_wnd(RZ_CALL_CTX_* ctx, PWDFKC_CONTEXT* wnd, CRYPT_PIN_WND_SOURCE_PARAM* source, uint32_t call_flags);
int kcar_change_auth(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_CHANGE_AUTH_RECORD* record,
                     uint32_t call_flags);
int kcar_set_disable_passwords(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, int disable, uint32_t call_flags);

uint32_t create_container_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t SetNewHardwareContainerPassword(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t change_main_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t old_code,
                              const char* old_text, uint32_t new_code, const char* new_text);
uint32_t ChangeAuthenthification(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t old_code,
                                 const KCAR_PASSWORD_ENTRY* old_entry, const KCAR_PASSWORD_ENTRY* new_entry);
// Marks the set for a rewrite under a new password: the header and both copies of the key files
// (a copy left under the old password would open with it), confirmed when a key asks for it.
void kcar_rewrite_with_password(KCAR_CURRENT_PARAMS* cp, KCAR_SET_INFO& set);
// Rewrites a software-password container with the password (null or empty: none). A split
// container's parts (at most five, else 0x80090016) are deleted after a successful write when the
// user agrees (not for silent contexts or with short names on).
uint32_t SetSoftwarePasswordWithSetContainer(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                             const KCAR_PASSWORD_ENTRY* entry);

// ---- password windows ----

uint32_t CallPasswordAndSignWindow(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t mode,
                                   uint32_t main_role, uint32_t unblock_role, int change_offered, uint32_t kind,
                                   void* sign_info, void* sign_result);
uint32_t CallPasswordWindow(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t mode,
                            uint32_t main_role, uint32_t unblock_role, int change_offered);
uint32_t check_password_and_ask_hvis_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                         uint32_t kind, void* sign_info, void* sign_result, int* unblock_offered);
uint32_t create_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t change_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t auth_role,
                             uint32_t role);
uint32_t change_every_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);

// The old password of a window's second block: 4 bytes of role (least significant first), the
// text, a zero. None for position 0 or no block; 87 for a block that breaks the layout.
uint32_t wnd_old_password(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const CRYPT_PIN_WND_SOURCE_PARAM* src,
                          uint32_t* old_role, KCAR_PASSWORD_ENTRY** old);

extern "C" {
uint32_t rzui_callback_get_auth_info(PWDFKC_CONTEXT* owner, void* parent, PWDFKC_AUTH_INFO* info);
uint32_t rzui_callback_set_password(PWDFKC_CONTEXT* owner, void* parent, CRYPT_PIN_WND_SOURCE_PARAM* source);
uint32_t rzui_callback_set_container(PWDFKC_CONTEXT* owner, void* parent, CRYPT_PIN_WND_SOURCE_PARAM* source);
}

// Texts of the provider catalogue (a built-in text stands in for a missing one); owned by the
// caller (rFreeMemory).
char* kcar_get_export_tchar_string(RZ_CALL_CTX_* ctx, uint32_t number);
char* kcar_get_export_utf8_string(RZ_CALL_CTX_* ctx, uint32_t number);
uint32_t get_full_title(RZ_CALL_CTX_* ctx, uint32_t number, char** out);
// text: a format with exactly two "%s" (provider name, term); anything else takes the built-in text
// of the number.
uint32_t include_strings_to_string(RZ_CALL_CTX_* ctx, char** text, const char* provider_name, const char* term,
                                   const char* fallback);
