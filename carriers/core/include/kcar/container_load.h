// The carrier core's entry points into the container format: loading a container into its
// carrier context, synchronising its header information after a folder was opened, and freeing
// a header read record.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/records.h"

// Authenticates when needed and loads the header and keys into the context under its operation
// mutex; true, or false with the last error. ins_ is the same for a caller holding the mutex.
int kcar_load_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
int ins_kcar_load_container(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// Reads the header information into the context when it is not current; a folder just opened
// may hold a header another context or process wrote, so it is read again. True, or false with
// the last error.
int synchronize_container_info_ex(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, int folder_opened);
// Frees a header read record built in memory of rAllocMemory (null allowed): key materials
// destroyed, check values and salt zeroed.
void DeleteLPFKCKCRead(RZ_CALL_CTX_* ctx, FKC_KC_READ* record);
