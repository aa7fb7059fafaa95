// Key sets: staging a change of a container's keys, writing a software container's files, reading
// a key for the provider, certificates kept with the keys, signature confirmation and the carrier
// presence check. MakeSameSetInfo, SetContainer and DeleteSetInfo are declared in services.h.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"
#include "carriers/abi.h"
#include "kcar/records.h"

// Write flags of a key set.
#define KCAR_WRITE_HEADER 0x01u      // header.key (and name.key for a new container)
#define KCAR_WRITE_KEYS 0x04u        // the first copy of the key files
#define KCAR_WRITE_BOTH_COPIES 0x08u // both copies of the key files
#define KCAR_WRITE_SPLIT 0x40u       // handed to the header writer (split containers)
#define KCAR_WRITE_CONFIRM 0x80u     // ask the user before writing

// Key flag bits of the provider the key sets read.
#define KCAR_KEY_USER_PROTECTED 0x2u
#define KCAR_KEY_PROTECTION_FORCED 0x8000u
#define KCAR_KEY_REPLACE_SAME_LENGTH 0x20000u

// Busy: a key set is already staged on the context.
#define KCAR_STATUS_SET_BUSY 170u

// A BOOL answer of an entry point: TRUE for 0, else FALSE with the status as the last error.
inline int kcar_answer(RZ_CALL_CTX_* ctx, uint32_t status) {
  if (status == 0) return 1;
  rSetLastError(ctx, status);
  return 0;
}

// Algorithm groups.
bool kcar_is_gost_signature_alg(ALG_ID alg);
bool kcar_is_gost_agreement_alg(ALG_ID alg);
bool kcar_is_rsa_alg(ALG_ID alg);
bool kcar_is_other_elliptic_alg(ALG_ID alg);
bool kcar_is_symmetric_alg(ALG_ID alg);
bool kcar_is_variable_length_alg(ALG_ID alg);

// The context's protection kind; one not yet read from the header is the password, the kind every
// new container gets.
uint32_t kcar_protection_kind(const KCAR_CURRENT_PARAMS* cp);
// The reader does not report support flag 0 (a failed query counts as not reported).
bool kcar_is_fixed_carrier(const KCAR_CURRENT_PARAMS* cp);

// The key of the key spec in the context (slot 0 or 1), or null.
KCAR_KEY_INFO* kcar_key_by_spec(KCAR_CURRENT_PARAMS* cp, uint32_t key_spec);

// Staging a new key: the slot it takes and whether it replaces a key of its spec. The set is hung
// on the context; on failure no set is left.
uint32_t prepare_new_set_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t key_flags,
                             LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec, LPCRYPT_PARAMS cipher_params,
                             const void* extensions, uint32_t extension_count, uint32_t attributes2,
                             uint32_t* slot, bool* replacing);
// After a successful write: the staged key moves into the context slot (a replaced key's
// materials are destroyed).
void done_new_set_key(KCAR_CURRENT_PARAMS* cp, KCAR_KEY_RECORD* staged, uint32_t slot, bool replacing);
// Moves a staged key into a context key: what the destination held is destroyed, the source is
// cleared (it owns nothing afterwards).
void move_carrier_key(KCAR_KEY_INFO* dst, KCAR_KEY_RECORD* src);
// Frees what a key record owns and clears it.
void free_key_carrier_key(KCAR_KEY_RECORD* key);

// Writes a new or replaced key into the open container. word64: low half the extension count,
// high half the second attribute word. TRUE, or FALSE with the reason in the last error.
int kcar_set_material(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const KEY_MATERIAL* priv,
                      uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg, uint32_t key_spec,
                      LPCRYPT_PARAMS cipher_params, const void* extensions, uint64_t word64);
int kcar_set_material_set_protection(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                     const KEY_MATERIAL* priv, uint32_t key_flags, LPCRYPT_PARAMS params, ALG_ID alg,
                                     uint32_t key_spec, LPCRYPT_PARAMS cipher_params, int synchronise,
                                     const void* extensions, uint64_t word64);

// Writes the files of a software container from its key set: name.key (new containers),
// header.key, primary.key, masks.key and the second copy. Every file to be replaced is read first;
// a failure writes the saved contents back, newest first, so the old container stays whole.
uint32_t save_exportable_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                   const KCAR_SAVED_PASSWORD* password);
// A certificate kept as a file of its own (8 for the exchange key, 9 for the signature key) on a
// carrier without header files: written at its length, the cached copy replaced on success; a
// failed write puts the cached certificate back. 0x80090020 without a cached copy.
uint32_t save_detached_certificate(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t file,
                                   const uint8_t* certificate, uint32_t length, std::vector<uint8_t>* cached);
// Takes the key set's authentication information over into the context after a write.
uint32_t change_software_auth_info(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// A fresh password salt for the set: 8 random bytes under header version 4, the first key's
// fingerprint (at most 8 bytes) under versions 1 and 2; 0x8009000B or 0x80090016 when it cannot be had.
uint32_t take_password_salt(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_SET_INFO& set);
// The key of the given key spec for the provider: a copy of the private material under the algorithm's mask
// rule and, for the curve keys, a copy of its public material. TRUE, or FALSE with the last error.
int kcar_get_material_with_public(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                  KEY_MATERIAL** priv, KEY_MATERIAL** pub, uint32_t key_spec);
int car_get_material_with_public_and_basic_check(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle,
                                                 KCAR_CURRENT_PARAMS* cp, KEY_MATERIAL** priv, KEY_MATERIAL** pub,
                                                 uint32_t key_spec, uint32_t prepare_flags);
// The 8-byte check value of a symmetric key from the provider's symmetric-key hash.
uint32_t hash_sym_key(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const KEY_MATERIAL* key, ALG_ID alg,
                      LPCRYPT_PARAMS params, uint8_t out[8]);

// Certificates kept with the keys. Each answers TRUE, or FALSE with the status in the last error.
int kcar_set_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* key_object, uint32_t length,
                         const uint8_t* certificate, uint32_t key_spec);
// (length, buffer) protocol: a null buffer asks for the length; 234 with the length when short.
int kcar_get_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, uint8_t* buffer,
                         uint32_t key_spec);
// TRUE when the certificate's public key, or the given public key (the key material's form), has
// the fingerprint the container holds for the key.
int kcar_check_fp(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const uint8_t* certificate,
                  uint32_t length, uint32_t key_spec);
int kcar_check_pubkey_fp(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                         const KEY_MATERIAL* public_key, uint32_t key_spec);
bool ins_kcar_check_fp(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const uint8_t* certificate, uint32_t length,
                       uint32_t key_spec);
// The certificate's extended key usage lists smart-card logon or the certificate request agent.
bool has_extensions_for_default(RZ_CALL_CTX_* ctx, const uint8_t* certificate, uint32_t length);
// The public-key test of containers whose keys live on the card: the certificate's public key
// equals the stored one over its length (0), else 0x80090005; 87 without a key or certificate,
// 0x80090020 for a certificate that does not decode.
uint32_t check_cert_by_pubkey(const KCAR_KEY_INFO* key, const uint8_t* certificate, uint32_t length);
// The certificate suits the key: its public-key algorithm and curve are the key's.
uint32_t CheckCertParameters(const KCAR_KEY_INFO* key, const uint8_t* certificate, uint32_t length);

// Signature confirmation before each signature: 0 confirmed or nothing to confirm.
uint32_t kcar_confirm_signature(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* hash_object, ALG_ID hash_alg,
                                const uint8_t* hash, uint32_t hash_len);
// Whether presence checks apply to the container of the context (the caller holds its operation
// mutex): not with AllowWorkWithoutCarrier, on fixed carriers, with virtual split containers, or
// for a software-password container protected otherwise than by its password.
bool kcar_presence_checked(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
// The presence check for the provider before a key is used. TRUE, or FALSE with the last error.
int kcar_check_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle);

// ---- Provider callbacks for carriers and carrier messages ----

// Carrier option bit 4: the carrier hashes (and confirms) itself.
#define KCAR_FKC_OPTION_CARRIER_HASH 0x10u

// The 14 provider callbacks, CARRIER_CALLBACKS order (slot 4 is the authentication's
// Carrier_GetCachedPassword).
uint32_t Carrier_ShowMessage(CARRIER_PROVIDER_INFO call, const char* text, uint32_t (*interrogate)(void*), void* arg,
                             uint32_t message_type);
uint32_t Carrier_ComputeHash(CARRIER_PROVIDER_INFO call, uint32_t alg, const uint8_t* const* blobs,
                             const size_t* blob_lengths, uint32_t count, uint8_t* out, size_t* out_len);
uint32_t Carrier_ComputeHMAC(CARRIER_PROVIDER_INFO call, uint32_t alg, const uint8_t* key, size_t key_len,
                             size_t data_len, const uint8_t* data, uint8_t* out, size_t* out_len);
uint32_t Carrier_GenRandom(CARRIER_PROVIDER_INFO call, uint8_t* buf, size_t len, void* unused1, void* unused2,
                           void* p1, void* p2, void* p3);
uint32_t Carrier_GetCachedPassword(CARRIER_PROVIDER_INFO call, uint32_t role, void* buffer);

// Slots 9-13: a value store a media module keeps between calls. Every value is encrypted under
// the store's own GOST 28147-89 key, which never leaves it, with a fresh 8-byte IV, and is kept
// under its name followed by "M" (scope non-zero) or "U" and the calling user's identifier.
struct KCAR_PROTECTED_STORE;
// A new store, or null without a call context or provider.
KCAR_PROTECTED_STORE* Carrier_ProtectedStore_Create(CARRIER_PROVIDER_INFO call);
// Destroys the key and every value; null is allowed.
void Carrier_ProtectedStore_Destroy(KCAR_PROTECTED_STORE* store);
// 87 for a missing argument or an empty value; a failed put leaves the earlier value in place.
uint32_t Carrier_ProtectedStore_Put(CARRIER_PROVIDER_INFO call, KCAR_PROTECTED_STORE* store, uint32_t scope,
                                    const char* name, const uint8_t* value, size_t length);
// 2 when nothing is stored; a null buffer asks for the length; 234 with the length when short. A
// value that cannot be decrypted answers the failure and leaves the buffer zeroed.
uint32_t Carrier_ProtectedStore_Get(CARRIER_PROVIDER_INFO call, KCAR_PROTECTED_STORE* store, uint32_t scope,
                                    const char* name, uint8_t* buffer, size_t* length);
void Carrier_ProtectedStore_Remove(KCAR_PROTECTED_STORE* store, uint32_t scope, const char* name);

// The body of a message's polling thread, and the poll of the automatic-close flag.
struct KCAR_MESSAGE_POLL {
  uint32_t (*interrogate)(void*);
  void* arg;
  uint32_t* auto_close;
  pthread_mutex_t* shown;  // locked while the message is shown
  int32_t count;           // -1: no limit
  uint32_t period_ms;
};
void* generic_callback_interrogation(void* poll);
uint32_t rzui_message_event_same_process(KCAR_CURRENT_PARAMS* cp, int32_t count, uint32_t period_ms,
                                         pthread_mutex_t* shown);
// Provider parameter 226: whether the carrier asked to close its message (cleared when read).
uint32_t kcar_should_close_autownd(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* flag);

// Carrier message windows (texts of the provider's catalogue).
uint32_t carrier_wnd_warning_ex(RZ_CALL_CTX_* ctx, void* window, const char* text, uint16_t message_type);
uint32_t carrier_wnd_read(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov);
uint32_t carrier_wnd_write(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t ask_carrier_format(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, PROV_CONTEXT* prov);
uint32_t downgrade_secure_level_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov);
uint32_t ask_unknown_format(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov);
// Yes/no windows: 1 when the user agreed, else 0 (also when the text is missing).
uint32_t carrier_delete_parts(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov);
uint32_t change_expiring_sespake_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov);
uint32_t auto_format_warning(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov);
// A UTF-8 copy of a text of the local code page (freed with the call context's allocator).
char* pcallctx_tchar2utf8(RZ_CALL_CTX_* ctx, const char* text);

// Texts of the provider's catalogue (the password windows' helpers).
char* kcar_get_export_tchar_string(RZ_CALL_CTX_* ctx, uint32_t number);
uint32_t get_full_title(RZ_CALL_CTX_* ctx, uint32_t number, char** out);

// Document hashes for signatures: on the carrier (option bit 4) or recorded in the storage.
struct KCAR_HASH {
  void* carrier_hash;
  struct HS_ELEMENT* element;
};
uint32_t kcar_hash_init(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, ALG_ID alg,
                        KCAR_HASH** out);
uint32_t kcar_hash_data(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, KCAR_HASH* hash,
                        const uint8_t* data, size_t len);
uint32_t kcar_hash_check_hashval(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, KCAR_HASH* hash,
                                 const uint8_t* value, size_t len);
uint32_t kcar_hash_destroy(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, KCAR_HASH** hash);
// Confirmation on the carrier with the documents' records.
uint32_t car_hvis_ask(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, void* sign,
                      void* display);
uint32_t car_hvis_hash_doing_all(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                 const uint8_t* value, size_t len);
// The authentication's confirmation of a signature (with the documents' records).
uint32_t PerformAskSign(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* sign_info,
                        void* sign_result);
// The carrier's hash (src/fkc_calls.cpp): the applet first, the restore pattern.
uint32_t car_hash_init(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, ALG_ID alg, void** hash);
uint32_t car_hash_data(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* hash, const uint8_t* data,
                       size_t len, size_t* taken);
uint32_t car_hash_getval(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* hash, uint8_t* buf,
                         size_t* len);
void car_hash_destroy(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, void* hash);

// ---- Container choice ----
// Provider parameter 110: the container the user chose, "\\.\<reader>\<name>" ((length, buffer)).
uint32_t kcar_select_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* reader_list, uint32_t flags,
                               void* window, char* name, uint32_t* length);

