// Container files and folders on a carrier: whole-file reads bounded by the DER record, writes that
// leave no old tail, fills, creation, lengths, folder clearing and enumeration, carrier queries.
// The by-number file functions the container format calls are declared in kcar/services.h.
#pragma once

#include <cstdint>

#include "carriers/rdr.h"
#include "kcar/carrier.h"

#define KCAR_MAX_FILE 65535u
#define KCAR_FILE_ATTEMPTS 19

// The open mode that creates a file of the number ("wp" for the key and mask files, else "w").
const char* kcar_create_mode(uint32_t number);

// The remembered file's length (reopened when closed); 50 from the reader gives 65535.
uint32_t car_file_length_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint64_t* length);
uint32_t car_file_chsize(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint64_t size);
uint32_t car_file_length_by_id(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number,
                               uint64_t* length);

uint32_t car_folder_enum_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, TRdrFolderEnum** out,
                              size_t* longest, const char* name, uint32_t mode);
uint32_t car_folder_enum_next(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, TRdrFolderEnum* e,
                              char* name);
uint32_t car_folder_enum_close(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, TRdrFolderEnum* e);

uint32_t car_get_free_space(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* free_bytes);
uint32_t car_unique_get(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len, char* buf);
uint32_t car_get_default_folder(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** out);
// The carrier's label and the applet's text information (in/out length, buffer): 0, 234, 50.
uint32_t car_get_user_defined_name(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len,
                                   char* buf);
uint32_t car_get_applet_text_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len,
                                  char* buf);
uint32_t car_set_this_folder_default(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// 1 when the unique name matches the filter (an extended regular expression, anchored).
int is_allowed_unique(const char* unique, const char* filter);
