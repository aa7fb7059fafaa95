// Virtual split containers: containers a reader of their own kind (reader support flag 3) shows
// without storage of its own. Each is assembled from its parts, ordinary containers on other
// readers that carry its split-container header in their shared-container extension. The core
// finds the parts by scanning the containers of the other readers and keeps what it found in a
// per-user cache of the carrier manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/provider_records.h"
#include "kcar/context.h"
#include "kcar/manager.h"

// The shared-container extension every part carries.
inline constexpr const char* KCAR_NK2_EXTENSION_OID = "1.2.643.2.2.37.3.14";

// One virtual container as seen through one part.
struct VNK_ENTRY {
  std::string sid;         // the user the entry is cached for
  std::string name;        // the virtual container's name
  std::string media_type;  // the carrier type of the virtual reader
  std::string reader;      // the virtual reader's nickname (empty: any, in a probe)
  bool unique = false;     // a probe naming a carrier's unique number (matches nothing)
  std::vector<uint8_t> value;  // the part's split-container header
};

// An entry matches a probe that names no unique number, has the entry's name exactly, an empty or
// the same carrier type and an empty or the same reader (both ignoring case).
bool vnk_matches(const VNK_ENTRY& entry, const VNK_ENTRY& probe);

// The cache of the manager, made at its start and ended with it (the two lock levels: the
// cache's, then each user list's).
uint32_t vnk_init_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
void vnk_done_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
// Puts a copy of the entry in the user's list: an equal entry stays (keep) or is replaced.
uint32_t vnk_put_to_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, bool keep, const VNK_ENTRY& entry);

// Readers that may hold parts: support flag 0 set, flag 3 clear (0), others (1).
int vnk_does_rdr_match(const void* arg, const TSupSysContext_* reader);

// The entry a part gives for the virtual reader of vcp: 0x80090016 when the part carries no
// (readable) split-container header.
uint32_t get_vnk_from_part(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* part, uint32_t flags,
                           KCAR_CURRENT_PARAMS* vcp, VNK_ENTRY& out);
// The identifier and the index (below n, else 0x80090016) of a part's split-container header.
uint32_t vnk_get_nk2_identifier_and_index_from_part(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* part,
                                                    uint32_t flags, KCAR_CURRENT_PARAMS* vcp, uint8_t id[8],
                                                    uint32_t* index);
// Scans the containers of the readers that may hold parts into the cache; with a wanted probe,
// the first matching entry ends the scan (found tells whether one did).
uint32_t vnk_enum_and_find(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const VNK_ENTRY* wanted,
                           KCAR_CURRENT_PARAMS* vcp, VNK_ENTRY* out, bool* found);

// The virtual container of the name on the reader of cp: 0 found (its header in value when
// asked), 2 not found; with scan, parts are looked for when the cache has none.
uint32_t vnk_find_value(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, bool scan, const char* name,
                        std::vector<uint8_t>* value);

// Listing the virtual containers of a reader: a copy of the cache after a scan.
struct VNK_ENUM {
  std::vector<std::string> names;
  size_t at = 0;
  size_t longest = 0;
};
uint32_t vnk_enum_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, VNK_ENUM** out);
size_t vnk_enum_name_length(const VNK_ENUM* e);
// The next name into buffer (room for the longest name and its zero): 0; 259 at the end.
uint32_t vnk_enum_next(VNK_ENUM* e, char* buffer);
void vnk_enum_close(VNK_ENUM* e);

// The entry of the open virtual container of cp with the header value (replacing the cached one),
// and its removal (0 removed, 2 none).
uint32_t vnk_set(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const std::vector<uint8_t>& value);
uint32_t vnk_remove(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);

// Copies length bytes into buffer: 234 (the needed length stored) when it is shorter.
uint32_t copy_data(const uint8_t* src, uint32_t length, uint8_t* buffer, uint32_t* buffer_length);
