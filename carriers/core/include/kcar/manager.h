/* The carrier manager: settings read once from the configuration, reader lists, the caches and
   stores of the carrier core, and the entry points through which the provider core reaches it. */
#ifndef KCAR_MANAGER_H
#define KCAR_MANAGER_H

#include <pthread.h>
#include <stdint.h>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"
#include "azu/support/sync.h"
#include "carriers/abi.h"
#include "kcar/lists.h"

#ifdef __cplusplus
#include "azu/crypto/params.h"
extern "C" {
#endif

#define KCAR_MAX_CACHE 256u
#define KCAR_MAX_RDR_SLOTS 1024u

typedef struct KCAR_TIME {
  int64_t sec;
  int32_t usec;
} KCAR_TIME;

typedef struct KCAR_RDR_SLOT {
  KCAR_TIME expiry;
  TSupSysList_* list;
  uint32_t force_refresh;
  uint32_t in_use; /* array slots only */
} KCAR_RDR_SLOT;

typedef struct KCAR_SM_LIST {
  uint32_t* ids;
  uint64_t count;
} KCAR_SM_LIST;

typedef struct KCAR_CONTEXT {
  pthread_mutex_t rdr_mutex;
  uint32_t dynamic_readers;
  KCAR_TIME refresh_interval;
  uint64_t slot_count;
  KCAR_RDR_SLOT* slots;
  RZC_RWLOCK_ cache_lock;
  car_tree_ cache_tree;
  uint32_t cache_limit;
  RZC_RWLOCK_ passwords_lock;
  car_tree_ passwords_tree;
  RZC_RWLOCK_ sm_lock;
  car_tree_ sm_tree;
  car_tree_ split_tree;
  RZC_RWLOCK_ split_lock;
  car_tree_ selection_tree;
  RZC_RWLOCK_ selection_lock;
  RZC_RWLOCK_ settings_lock;
  uint32_t cache_disabled;
  uint32_t saved_passwords_disabled;
  uint64_t cache_passwords_disabled;
  uint32_t short_names;
  uint32_t provider_type_filter;
  uint16_t auth_positions;
  uint16_t auth_companion;
  uint32_t default_header_version;
  struct KCAR_CLIENT_SETTING* unique_filters;
  struct KCAR_CLIENT_SETTING* carrier_types;
  void* provider_settings; /* car_list_ of KCAR_PROVIDER_SETTINGS */
  uint32_t select_on_delete;
  uint32_t password_tries;
  uint64_t saved_password_key;
  void (*key_destroy)(uint64_t key);
  KCAR_SM_LIST prefer_sespake;
  KCAR_SM_LIST banned_sespake;
  void* encryption_carriers;
  uint32_t service;
  uint32_t work_without_carrier;
  uint32_t dtbs_display;
  car_list_ password_policies;
  uint32_t no_file_mutexes;
  uint32_t no_reader_search_window;
  /* made-state of the locks and the mutex, so that a partial manager can be freed */
  uint32_t made;
} KCAR_CONTEXT;

/* Entry from the provider core */
int init_carrier_context(RZ_CALL_CTX_* ctx);
void init_carrier_session_id(CONTAINER_HANDLE* handle);

KCAR_CONTEXT* kcar_init(RZ_CALL_CTX_* ctx, uint32_t service);
void kcar_done(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);

uint32_t current_cache_size(void);
void get_cache_enable_flag(RZ_CALL_CTX_* ctx, uint32_t flags, uint32_t* out);
void get_start_auth_positions(RZ_CALL_CTX_* ctx, uint32_t flags, uint32_t* out);
uint32_t set_default_auth_positions(RZ_CALL_CTX_* ctx, uint32_t positions);
/* Configuration form to internal form (defaults and corrections applied). */
uint16_t kcar_auth_positions_from_config(uint32_t config);
uint32_t kcar_auth_positions_to_config(uint16_t internal);

uint32_t create_password_policies_list(RZ_CALL_CTX_* ctx, car_list_* list);
void delete_password_policies_list(RZ_CALL_CTX_* ctx, car_list_* list);
car_list_* policy_from_context_default(KCAR_CONTEXT* mgr);

uint32_t ReadSMList(RZ_CALL_CTX_* ctx, const char* path, KCAR_SM_LIST* list);
void init_prefer_list(const KCAR_CONTEXT* mgr, KCAR_SM_LIST* out, int edwards);
void init_ban_list(const KCAR_CONTEXT* mgr, KCAR_SM_LIST* out);

/* Reader lists */
uint32_t kcar_open_rdr_list(RZ_CALL_CTX_* ctx, const char* reader, const char* type, KCAR_RDR_SLOT** out);
int kcar_close_rdr_list(RZ_CALL_CTX_* ctx, KCAR_RDR_SLOT* slot);
int kcar_refresh_rdr_list(RZ_CALL_CTX_* ctx, KCAR_RDR_SLOT* slot);
uint32_t get_fullfilled_rdr_list(RZ_CALL_CTX_* ctx, const KCAR_TIME* interval, KCAR_RDR_SLOT* slot);

/* Configuration wrappers */
uint32_t car_config_get_string(const char* path, char* buf, size_t* len);
uint32_t car_config_put_string(const char* path, const char* value);
uint32_t car_config_delete_param(const char* path);
uint32_t car_config_search_open(const char* path, int kind, void** h, size_t* max_name_len);
uint32_t car_config_search_close(void* h);
uint32_t car_config_get_next_param(void* h, char* name, size_t* len);
uint32_t car_config_get_param(void* h, char* name, size_t* len);
uint32_t car_config_get_long(const char* path, int32_t* value);
uint32_t car_config_get_bool(const char* path, int* value);
uint32_t car_config_put_long(const char* path, int32_t value);

/* The manager of a call (the provider context's), or null. */
KCAR_CONTEXT* kcar_manager_of(RZ_CALL_CTX_* ctx);
/* CRC-32/ISO-HDLC. */
uint32_t kcar_crc32(const void* data, size_t len);

#ifdef __cplusplus
}
/* 0 with the parameter set, or 0x8010001C. */
uint32_t find_suitable_crypt_params(RZ_CALL_CTX_* ctx, const KCAR_SM_LIST* preferred,
                                    const KCAR_SM_LIST* banned, const KCAR_SM_LIST* offered,
                                    LPCRYPT_PARAMS* out);
#endif

#endif
