// Split containers: each key of the container is cut into n shares by threshold sharing, any k of
// which rebuild it, and every share is the key of a part container of its own. The main
// container's header keeps n, k and the names of the parts; it never asks for a password of its
// own, each part asks for its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/provider_records.h"
#include "kcar/context.h"

// PIN types of the split record of set-PIN and change-PIN.
#define KCAR_SPLIT_PARTS 2u          // the parts given as open contexts
#define KCAR_SPLIT_VIRTUAL 9u        // virtual parts, found by identifier
#define KCAR_SPLIT_VIRTUAL_NAMED 10u // arrives as type 2

// The parts of one split container and, for key rows 1 and 2, the share of every part (masked
// key material; empty slots allowed).
struct CARRIER_PART_OF {
  uint32_t count = 0;
  uint32_t threshold = 0;
  std::vector<KCAR_CURRENT_PARAMS*> parts;  // borrowed; empty slots null
  std::vector<KEY_MATERIAL*> shares[2];
};

// The split information of a split container's header.
struct NK_AUTH_PARAMS {
  uint32_t n = 0;
  uint32_t k = 0;
  bool has_names = false;
  std::vector<std::string> names;  // an empty text: no name in that slot
};

CARRIER_PART_OF* carrier_part_of_new(uint32_t n, uint32_t k, bool with_parts);
// Destroys every share and frees the record (the parts are the caller's).
void carrier_part_of_free(CARRIER_PART_OF* p);

// The split information of the context's header; 0x8010006B when it has none.
uint32_t decode_auth_params_nk(const std::vector<uint8_t>& der, NK_AUTH_PARAMS& out);
// The GostKeyPartInfo (DER) of the parts: n, k and, with names, each part's name as recorded for
// another container (its unique name with the unique flag).
uint32_t pack_part_of_with_names(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* const* parts, uint32_t n, uint32_t k,
                                 bool unique, bool with_names, std::vector<uint8_t>& der);
// The slot whose stored name is the part's unique name or, unless unique_only, its plain name;
// -1 when none.
int found_part(RZ_CALL_CTX_* ctx, const NK_AUTH_PARAMS& names, bool unique_only, KCAR_CURRENT_PARAMS* part);
// The split form of the PIN information: byte 0 the PIN type (2, 9 with an identifier, 10 with an
// identifier and names), bytes 1-3 zero, n and k as 16-bit little-endian words, the names each
// ending in a zero byte, the identifier; the whole announced length (names and identifier plus 15)
// is written, its tail zero-filled. 0, 87 (no split information) or 234 (buffer too small, the
// length stored).
uint32_t nk_info(const NK_AUTH_PARAMS* names, const uint8_t* identifier, uint32_t* len, uint8_t* buf);

// Rebuilds the keys of a split container (kind 3) from its parts, opened by their stored names,
// and checks each against the header's fingerprint or check value. 0 or a status.
uint32_t verify_nk_password(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);

// Gives the handle's container its parts (type 2): a new container gets split protection over
// them, its keys split into them when written; a split container's parts given by name serve when
// its keys are rebuilt. Type 9 (a reader with virtual split containers, n at most 16): a new
// container becomes a virtual split container of n and k; an existing one takes the shares of the
// parts given, each found by its header's identifier and index. 1, or 0 with the last error.
int kcar_set_pin_nk(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* const* parts, uint32_t n,
                    uint32_t k, uint32_t type);
// The staged key of a new key set (slot) split into the container's parts, every part written
// before the main container is: 0 or a status (0x8010006B without the parts).
uint32_t split_new_key(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t slot);

// Deleting a split container: the names of its parts when the open was not silent, it is a
// software-password split container, short names are off and the user agrees (none otherwise);
// then every such part is deleted after the container (failures are traced).
std::vector<std::string> split_parts_to_delete(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
void delete_split_parts(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                        const std::vector<std::string>& names);

// Converts the handle's container to split protection over the parts (type 2): the shares are
// written into every part first, the main container last, so a failure on the way leaves the old
// container as it was. 1, or 0 with the last error.
int kcar_change_pin_nk(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* const* parts, uint32_t n,
                       uint32_t k, uint32_t type);

// Writes the share of one part: for a virtual split container (kind 4) the part of the index in
// bits 16 to 19 of flags (with flag 0x100000), which then also gets the split-container header;
// for kind 3 the part's slot by name. 1, or 0 with the last error; a header that could not be
// written is told in the last error of a successful call.
int kcar_nk_sync(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* part, uint32_t flags);
