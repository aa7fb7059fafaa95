/* The reader layer: every carrier operation of the key carrier core as one module call on the
   registered context of the carrier's reader. */
#ifndef CARRIERS_RDR_H
#define CARRIERS_RDR_H

#include "carriers/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TRdrHash TRdrHash;
typedef struct TRdrFolderEnum TRdrFolderEnum;

/* Carrier and applets */
uint32_t rdr_lock(TSupSysContext_* ctx, CARRIER_PROVIDER_INFO* info);
uint32_t rdr_unlock(TSupSysContext_* ctx);
uint32_t rdr_connect_carrier(TSupSysContext_* ctx, uint32_t* applets);
uint32_t rdr_format_carrier(TSupSysContext_* ctx, uint32_t* applets);
uint32_t rdr_disconnect_carrier(TSupSysContext_* ctx);
uint32_t rdr_select_applet(TSupSysContext_* ctx, uint32_t number);
uint32_t rdr_set_sm_state(TSupSysContext_* ctx, uint32_t state, uint32_t value);
uint32_t rdr_set_provider_callbacks(TSupSysContext_* ctx, const CARRIER_PROVIDER_INFO* info,
                                    const CARRIER_CALLBACKS* callbacks);
uint32_t rdr_local_machine(TSupSysContext_* ctx, uint32_t value);
uint32_t rdr_info_carrier_type(TSupSysContext_* ctx, char* buf /* 256 */);
uint32_t rdr_get_support_flag(TSupSysContext_* ctx, uint32_t bit, int* flag);
uint32_t rdr_get_random(TSupSysContext_* ctx, size_t* len, unsigned char* buf);

/* Names and texts (text convention: *len in the capacity, out the length) */
uint32_t rdr_unique_get(TSupSysContext_* ctx, size_t* len, char* buf);
uint32_t rdr_get_user_defined_name(TSupSysContext_* ctx, size_t* len, char* buf);
uint32_t rdr_get_applet_text_info(TSupSysContext_* ctx, size_t* len, char* buf);
uint32_t rdr_get_oids(TSupSysContext_* ctx, void* record);
uint32_t rdr_get_userkey_algids(TSupSysContext_* ctx, uint32_t* algids, size_t* count);
uint32_t rdr_get_sespake_algids(TSupSysContext_* ctx, uint32_t value, uint32_t* algids, size_t* count);
uint32_t rdr_get_available_rsa_length(TSupSysContext_* ctx, uint32_t out[3]);
uint32_t rdr_get_hardware_store_flags(TSupSysContext_* ctx, void* record);
uint32_t rdr_set_hardware_store_flags(TSupSysContext_* ctx, uint32_t flags);

/* Folders and files */
uint32_t rdr_folder_open(TSupSysContext_* ctx, int create, const char* name);
uint32_t rdr_folder_close(TSupSysContext_* ctx);
uint32_t rdr_folder_clear(TSupSysContext_* ctx);
uint32_t rdr_folder_enum_open(TSupSysContext_* ctx, TRdrFolderEnum** out, size_t* longest,
                              const char* name, uint32_t mode);
/* buf holds the longest length plus one */
uint32_t rdr_folder_enum_next(TRdrFolderEnum* e, char* buf);
uint32_t rdr_folder_enum_close(TRdrFolderEnum* e);
uint32_t rdr_get_default_folder(TSupSysContext_* ctx, char* buf, size_t capacity);
uint32_t rdr_set_default_folder(TSupSysContext_* ctx, const char* name);
uint32_t rdr_get_free_space(TSupSysContext_* ctx, uint64_t* size);
uint32_t rdr_file_open(TSupSysContext_* ctx, const char* mode, TRdrFileNumber number);
uint32_t rdr_file_close(TSupSysContext_* ctx);
uint32_t rdr_file_length(TSupSysContext_* ctx, uint64_t* length);
uint32_t rdr_file_chsize(TSupSysContext_* ctx, uint64_t* size);
uint32_t rdr_file_unlink(TSupSysContext_* ctx, TRdrFileNumber number);
uint32_t rdr_file_read(TSupSysContext_* ctx, int64_t offset, int64_t length, void* buf, size_t* count);
uint32_t rdr_file_write(TSupSysContext_* ctx, int64_t offset, int64_t length, const void* data,
                        size_t* count);

/* Hashing on the carrier */
uint32_t rdr_crypt_hash_init(TSupSysContext_* ctx, uint32_t algid, TRdrHash** out);
uint32_t rdr_crypt_hash_data(TSupSysContext_* ctx, TRdrHash* h, const unsigned char* data, size_t len,
                             size_t* count);
uint32_t rdr_crypt_hash_getval(TSupSysContext_* ctx, TRdrHash* h, unsigned char* buf, size_t* len);
uint32_t rdr_crypt_hash_destroy(TSupSysContext_* ctx, TRdrHash* h);

/* Keys held by the carrier */
uint32_t rdr_crypt_signature(TSupSysContext_* ctx, uint32_t key, uint32_t param, TRdrHash* h,
                             const unsigned char* hash, uint64_t hash_len, unsigned char* sig1,
                             uint64_t* sig1_len, unsigned char* sig2, uint64_t* sig2_len);
uint32_t rdr_crypt_weak_signature_1(TSupSysContext_* ctx, uint32_t key, uint32_t v2, uint32_t v3,
                                    TRdrHash* h, const unsigned char* data, uint64_t data_len,
                                    unsigned char* out1, uint64_t* out1_len, unsigned char* out2,
                                    uint64_t* out2_len, unsigned char* out3, uint64_t* out3_len);
uint32_t rdr_crypt_weak_signature_2(TSupSysContext_* ctx, uint32_t key, const unsigned char* data,
                                    uint64_t data_len, uint32_t value, unsigned char* out,
                                    uint64_t* out_len);
uint32_t rdr_crypt_rsa_exptmod(TSupSysContext_* ctx, uint32_t key, uint32_t v2, TRdrHash* h,
                               uint64_t length, uint32_t v5, unsigned char* buf1, unsigned char* buf2,
                               uint64_t expected_len);
uint32_t rdr_crypt_agreement(TSupSysContext_* ctx, uint32_t key, uint32_t param, const unsigned char* peer,
                             uint64_t coord_len, const unsigned char* ukm, uint64_t ukm_len,
                             const unsigned char* extra, uint64_t extra_len, unsigned char* result,
                             uint64_t* result_len);
uint32_t rdr_crypt_simple_key_gen(TSupSysContext_* ctx, uint32_t algid, const char* paramset_oid,
                                  uint32_t v3, uint32_t v4, uint32_t v5, uint32_t v6, void* ptr,
                                  uint32_t v8, uint32_t v9, uint32_t* value, unsigned char* pubkey);
uint32_t rdr_crypt_simple_rsa_key_gen(TSupSysContext_* ctx, uint32_t v1, uint64_t v2, uint32_t v3,
                                      uint32_t v4, uint32_t v5, void* p6, uint32_t v7, uint32_t v8,
                                      uint32_t* v9, void* p10);
uint32_t rdr_crypt_simple_key_set_step1(TSupSysContext_* ctx, void* p1, uint32_t v2, void* p3, uint32_t v4,
                                        void* p5, uint32_t v6, uint32_t v7, uint32_t v8, uint32_t v9,
                                        uint32_t v10, uint32_t v11);
uint32_t rdr_crypt_simple_key_set_step2(TSupSysContext_* ctx, void* p1, uint32_t v2, void* p3, uint32_t v4,
                                        void* p5, uint32_t v6, uint32_t v7, uint32_t v8, uint32_t v9,
                                        uint32_t v10, uint32_t* v11);
uint32_t rdr_crypt_get_public_key(TSupSysContext_* ctx, uint32_t key, unsigned char* pubkey);
uint32_t rdr_crypt_get_key_algid(TSupSysContext_* ctx, uint32_t key, uint32_t* algid);
uint32_t rdr_crypt_get_public_key_param(TSupSysContext_* ctx, uint32_t key, uint32_t* algid,
                                        uint32_t* paramset);
uint32_t rdr_crypt_get_public_key_oid(TSupSysContext_* ctx, uint32_t key, char* oid);
uint32_t rdr_crypt_get_able_dh(TSupSysContext_* ctx, uint32_t key, uint32_t* able);
uint32_t rdr_crypt_get_key_permissions(TSupSysContext_* ctx, uint32_t key, uint32_t* permissions);
uint32_t rdr_crypt_get_rsa_public_key(TSupSysContext_* ctx, uint32_t key, unsigned char* buf);
uint32_t rdr_crypt_set_gost_2001(TSupSysContext_* ctx);

/* Parameters and flags */
uint32_t rdr_get_universal_flags(TSupSysContext_* ctx, uint32_t* out);
uint32_t rdr_get_fkc_flags(TSupSysContext_* ctx, uint32_t* out);
uint32_t rdr_get_container_level(TSupSysContext_* ctx, uint32_t* out);
uint32_t rdr_get_sm_params(TSupSysContext_* ctx, uint32_t* mode, uint32_t* cipher1, uint32_t* third,
                           uint32_t* cipher2, uint32_t* fifth);
uint32_t rdr_set_container_param(TSupSysContext_* ctx, uint32_t type, const void* ptr, uint64_t value);

/* PINs and passwords */
uint32_t rdr_password_type(TSupSysContext_* ctx, uint32_t role, uint32_t* type);
uint32_t rdr_passwd_term(TSupSysContext_* ctx, uint32_t role, size_t* len, char* buf);
uint32_t rdr_passwd_phrase(TSupSysContext_* ctx, uint32_t role, size_t* len, char* buf);
uint32_t rdr_login_ex(TSupSysContext_* ctx, uint32_t role, const char* pin, uint32_t* tries);
uint32_t rdr_auth_change(TSupSysContext_* ctx, uint32_t role, const char* new_pin, uint32_t auth_role,
                         const char* auth_pin);
uint32_t rdr_clear_tries(TSupSysContext_* ctx, uint32_t role);
uint32_t rdr_restore_default_login(TSupSysContext_* ctx);
uint32_t rdr_self_login_ex(TSupSysContext_* ctx, uint32_t role);
uint32_t rdr_self_change(TSupSysContext_* ctx, uint32_t role);
uint32_t rdr_logout(TSupSysContext_* ctx);
uint32_t rdr_get_password_info(TSupSysContext_* ctx, uint32_t role, uint64_t* min, uint64_t* max,
                               uint32_t* kind, uint32_t* utf8);
uint32_t rdr_get_auth_state(TSupSysContext_* ctx, uint32_t role);
uint32_t rdr_all_password_flags(TSupSysContext_* ctx, uint32_t* flags);
uint32_t rdr_exist_default_password(TSupSysContext_* ctx, uint32_t role, int* exists);
/* buf holds capacity + 1 bytes */
uint32_t rdr_get_default_password(TSupSysContext_* ctx, uint32_t role, char* buf, size_t capacity);

/* SESPAKE on the carrier */
uint32_t rdr_get_sespake_full(TSupSysContext_* ctx, uint32_t role, uint32_t* paramset, unsigned char* buf16,
                              uint8_t* byte, uint32_t* value_a, uint32_t* value_b);
uint32_t rdr_set_sespake_full(TSupSysContext_* ctx, uint32_t role, uint32_t paramset, unsigned char* buf16,
                              uint8_t byte, const void* data);
uint32_t rdr_sespake_first_step(TSupSysContext_* ctx, uint32_t role, uint32_t value, void* data1, void* data2);
uint32_t rdr_sespake_second_step(TSupSysContext_* ctx, uint32_t role, uint32_t value, void* data1, void* data2);
uint32_t rdr_get_sespake_counters(TSupSysContext_* ctx, uint32_t role, uint32_t counters[3], uint32_t* present);

/* Stored default passwords (the context is not used) */
uint32_t rdr_passwd_default_set(TSupSysContext_* ctx, int machine, const char* p1, const char* p2,
                                const char* p3, const char* password);
/* *len in the capacity (buf holds one byte more), out the length; null buf asks for the length */
uint32_t rdr_passwd_default_get(TSupSysContext_* ctx, int machine, const char* p1, const char* p2,
                                const char* p3, size_t* len, char* buf);
uint32_t rdr_passwd_default_clear(TSupSysContext_* ctx, int machine, const char* p1, const char* p2,
                                  const char* p3);
uint32_t rdr_passwd_default_clear_all(int machine);

/* Default reader */
uint32_t rdr_context_default_get(TSupSysList_* list, TSupSysContext_** out);
uint32_t rdr_context_default_set(TSupSysContext_* ctx);
uint32_t rdr_default_internal_register_name(TSupSysContext_* ctx, size_t* len, char* buf, const char* connect);

#ifdef __cplusplus
}

namespace carriers::testing {
// Called with each PIN or password working buffer after it was zeroed and before it is released.
using WipeHook = void (*)(const void* buf, size_t len);
void set_wipe_hook(WipeHook hook);
}  // namespace carriers::testing
#endif

#endif
