// Enumerating the readers of a reader list, and the key containers of those readers in the name
// forms the provider asks for (0x08 unique and plain, 0x10 fully qualified, 0x20 the machine's
// containers).
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/manager.h"

struct KCAR_ENUM_CONTAINERS;
struct KCAR_ENUM_READERS;

// Reader records: the display name, the nickname, with 0x20 the carrier's unique number (or
// "NO_MEDIA", "NO_UNIQUE"), each with its zero byte, then the carrier flags byte. Flags: 0x20 one
// record per valid applet; 0x40 only readers whose carrier connects (with 0x20: no "NO_MEDIA").
inline constexpr uint32_t KCAR_ENUM_APPLETS = 0x20u;
inline constexpr uint32_t KCAR_ENUM_CONNECTED = 0x40u;
// The longest reader record a caller needs to provide for, 298; a longer record is still handed
// out whole (see kcar_enum_readers_next).
uint32_t kcar_get_enum_readers_maxlen();
// Opens an enumeration over the reader list for the provider handle: 87 without handle or length,
// 0x80090009 for other flags than 0x01, 0x02, 0x20 and 0x40, 0x8009001D without a list. A length
// of 0 becomes 298.
uint32_t kcar_enum_readers_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_RDR_SLOT* readers,
                                KCAR_ENUM_READERS** out, uint32_t flags, uint32_t* length);
// The next record: 0 (the length left as it was); 259 no more readers. No buffer or a length of 0
// answers the length needed, max(298, the record), without advancing; a record that does not fit
// answers 234 with that length and is handed out by the next call.
uint32_t kcar_enum_readers_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e, char* buffer, uint32_t* length);
void kcar_enum_readers_close(RZ_CALL_CTX_* ctx, KCAR_ENUM_READERS* e);

// Container records. Flags: 0x08 the unique name, then the plain name; 0x10 fully qualified
// names; 0x20 the machine's containers; 0x100 only containers whose keys suit the provider type
// (unless the configuration's FilterEnumByProviderType decides); 0x400 two information bytes
// after the last zero byte (2 for a container in a folder, then bit 0 the keys' permission bit
// 0x0001 with keys present, bit 1 the reader's icons); 0x10000 the caller's delivered marker.
inline constexpr uint32_t KCAR_ENUM_PROVIDER_TYPE = 0x100u;
inline constexpr uint32_t KCAR_ENUM_INFORMATION = 0x400u;
// The longest record of the flags: 847 bytes, 1694 with 0x08, two more with 0x400.
uint32_t kcar_enum_containers_get_maxlen(uint32_t flags);
// Opens an enumeration over the reader list, through the reader search filter when one is given
// (87 without provider handle or length; 0x8009001D without a list, when it cannot be refreshed,
// or without carrier types). The provider's media type restricts the readers; a handle with an
// open carrier enumerates that carrier's reader alone. A length of 0 becomes the longest record.
uint32_t ins_kcar_enum_containers_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_RDR_SLOT* readers,
                                       const void* filter_arg, TSupSysFilter filter, KCAR_ENUM_CONTAINERS** out,
                                       uint32_t* length, uint32_t flags);
uint32_t kcar_enum_containers_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_RDR_SLOT* readers,
                                   KCAR_ENUM_CONTAINERS** out, uint32_t* length, uint32_t flags);
// The next record into buffer: 0; 259 no more containers; 234 (the longest length stored) when it
// does not fit, the record then handed out by the next call; no buffer or a length of 0 stores
// the longest length without advancing. Each call connects one reader at a time and releases it.
uint32_t kcar_enum_containers_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e, char* buffer, uint32_t* length);
void kcar_enum_containers_close(RZ_CALL_CTX_* ctx, KCAR_ENUM_CONTAINERS* e);
// The reader of the record handed out last (null before the first), valid until the next call.
TSupSysContext_* kcar_enum_containers_reader(const KCAR_ENUM_CONTAINERS* e);
// The flags (0 for a null or all-ones handle) and adding a caller's marker flag (0x10000).
uint32_t kcar_enum_containers_get_flags(const KCAR_ENUM_CONTAINERS* e);
void kcar_enum_containers_set_flag(KCAR_ENUM_CONTAINERS* e, uint32_t flag);
// The header's keys suit the provider's type (a container without keys suits every type).
struct FKC_KC_READ;
bool header_suits_provider(PROV_CONTEXT* prov, const FKC_KC_READ& h);
