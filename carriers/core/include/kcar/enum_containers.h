// Enumerating the key containers of the readers of a reader list, in the name forms the provider
// asks for (0x08 unique and plain, 0x10 fully qualified, 0x20 the machine's containers).
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/manager.h"

struct KCAR_ENUM_CONTAINERS;

// The longest record of the flags: 847 bytes, 1694 with 0x08, two more with 0x400.
uint32_t kcar_enum_containers_get_maxlen(uint32_t flags);
// Opens an enumeration over the reader list (87 without provider context or length; 0x8009001D
// without a list or when it cannot be refreshed). A length of 0 becomes the longest record.
uint32_t kcar_enum_containers_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_RDR_SLOT* readers,
                                   KCAR_ENUM_CONTAINERS** out, uint32_t* length, uint32_t flags);
// The next record into buffer: 0; 259 no more containers; 234 (the longest length stored) when it
// does not fit; no buffer or a length of 0 stores the longest length without advancing.
uint32_t kcar_enum_containers_next(KCAR_ENUM_CONTAINERS* e, char* buffer, uint32_t* length);
void kcar_enum_containers_close(KCAR_ENUM_CONTAINERS* e);
// The flags (0 for a null or all-ones handle) and adding a caller's marker flag (0x10000).
uint32_t kcar_enum_containers_get_flags(const KCAR_ENUM_CONTAINERS* e);
void kcar_enum_containers_set_flag(KCAR_ENUM_CONTAINERS* e, uint32_t flag);
