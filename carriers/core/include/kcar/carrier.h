// Carrier calls: reader capture, connection, applet selection, the restore handler and the wrapper
// pattern that every carrier operation follows (at most 20 attempts, bounded restore steps).
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/context.h"

#define KCAR_MAX_ATTEMPTS 20

uint32_t car_capture_reader(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
void car_release_reader(KCAR_CURRENT_PARAMS* cp);
// Releases the reader and the container mutex while the operation mutex stays held (another
// container is to be worked on); the next capture takes the mutex again.
void car_release_container_mutex(KCAR_CURRENT_PARAMS* cp);
// Releases what an entry point holds: the reader, the container mutex, the operation mutex.
void kcar_release_context(KCAR_CURRENT_PARAMS* cp);
uint32_t car_connect_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* applets);
uint32_t car_disconnect_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
uint32_t car_local_machine(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t machine);
uint32_t crdr_select_applet(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t index);
uint32_t car_select_applet(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t index, int refresh);
uint32_t car_deselect_applet(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
uint32_t car_set_sm_state(KCAR_CURRENT_PARAMS* cp, uint32_t state, uint32_t mode);
uint32_t car_logout(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// The carrier flags of the context from its universal flags and carrier options.
void set_carrier_flags(KCAR_CURRENT_PARAMS* cp);
uint32_t car_get_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags);
uint32_t car_get_fkc_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags);
uint32_t car_get_all_password_flags(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* flags);
uint32_t car_set_provider_callbacks(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                    const CARRIER_CALLBACKS* callbacks);
uint32_t car_format_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t RdrHandler(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t status);
uint32_t perform_post_action(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// The callbacks handed to carriers at connect.
const CARRIER_CALLBACKS* kcar_carrier_callbacks();
// The caller record of the context.
CARRIER_PROVIDER_INFO kcar_caller(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);

// Folders and files (the operations the restore cascade rebuilds).
uint32_t car_folder_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder, int create);
uint32_t car_folder_close(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
uint32_t car_folder_clear(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t car_my_folder_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t car_my_folder_open_with_restore_auth(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
uint32_t car_file_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* mode, uint32_t number);
uint32_t car_file_close(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);

// Restore codes (authentication, rebuild, password changes) and the authentication ones alone.
bool is_restore_code(uint32_t s);
bool is_auth_code(uint32_t s);
// 1 when the provider or the context works in the machine scope.
uint32_t machine_flag(PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);

// Authentication pieces the restore handler calls.
uint32_t FillConstantAuthParams(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
void DeleteAuthParams(KCAR_CURRENT_PARAMS* cp);
uint32_t car_auth_type(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role, uint32_t* code);
uint32_t car_self_login(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role);
void DeleteAllMyPasswords(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
