// What the reader module does itself when the selected media module does not: the configured folder
// list and hashing inside SafeTouch readers.
#pragma once

#include <cstdint>

namespace carriers::pcsc {

// A reader that hashes: its name holds "SAFETECH SafeTouch" or "SafeTech SafeTouch".
bool is_safetouch(const char* reader_name);

uint32_t pcsc_folder_enum_open(void* ctx, void* info);
uint32_t pcsc_folder_enum_next(void* ctx, void* info);
uint32_t pcsc_folder_enum_close(void* ctx, void* info);
uint32_t pcsc_hash_init(void* ctx, void* info);
uint32_t pcsc_hash_data(void* ctx, void* info);
uint32_t pcsc_hash_getval(void* ctx, void* info);
uint32_t pcsc_hash_destroy(void* ctx, void* info);

}  // namespace carriers::pcsc
