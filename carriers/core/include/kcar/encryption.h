// The encryption carriers of a manager: containers that may protect other containers' keys. The
// list holds contexts without owning them, in the order they were added; the last is the default.
#pragma once

#include <cstdint>

#include "kcar/context.h"

struct KCAR_ENC_LIST {
  RZC_RWLOCK_ lock;
  uint32_t count;
  uint32_t capacity;
  KCAR_CURRENT_PARAMS** items;
};

KCAR_ENC_LIST* encryption_carrier_info_init(RZ_CALL_CTX_* ctx);
void encryption_carrier_info_done(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list);
// Re-adding moves the carrier to the end (it becomes the default). True, or false with the last error.
int add_carrier_to_encryption_list(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list, KCAR_CURRENT_PARAMS* cp);
int kcar_add_carrier_to_encryption_list(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp);
void remove_carrier_from_encryption_list(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list, KCAR_CURRENT_PARAMS* cp);
void remove_carrier_from_encryption_list_unsafe(KCAR_ENC_LIST* list, KCAR_CURRENT_PARAMS* cp);
void kcar_remove_carrier_from_encryption_list(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp);
// By plain name, else by unique name, then through the context cache (one more holder); without a
// name the default. None: null with last error 2.
KCAR_CURRENT_PARAMS* get_encryption_carrier_from_list(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list, const char* name);
KCAR_CURRENT_PARAMS* get_encryption_carrier_by_name(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list, const char* name);
KCAR_CURRENT_PARAMS* get_default_encryption_carrier(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list);
// Names from the last carrier to the first, each ended by a zero byte, then one more (flag 0x08:
// unique names). True, or false with the last error (234 with the needed length when short).
int get_encryption_carrier_names(RZ_CALL_CTX_* ctx, KCAR_ENC_LIST* list, char* buffer, uint32_t* length, uint32_t flags);
int kcar_get_encryption_carrier_names(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, char* buffer, uint32_t* length,
                                      uint32_t flags);
// The name of the container protecting the open container's keys, through the same length rules:
// the empty text on readers without support flag 2, 0x8009000B when the container names none.
int kcar_get_sec_enc_carrier_name(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, char* buffer, uint32_t* length);
