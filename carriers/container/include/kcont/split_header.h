// The split-container header: the record every part of a virtual split container carries in its
// shared-container extension (1.2.643.2.2.37.3.14). It describes the whole container like a
// version 4 header (keys, public parts, attributes, level, extensions, signed or digested the same
// way) and identifies the split: the container's name, n, k, the part names, an 8-byte identifier
// and the index of the part that carries this copy.
#pragma once

#include <cstdint>
#include <vector>

#include "azu/support/callctx.h"
#include "kcar/records.h"
#include "kcont/types.h"

namespace kcont {

inline constexpr size_t kSplitIdLength = 8;

// What a split-container header says of the split.
struct Nk2Split {
  uint8_t id[kSplitIdLength] = {};
  int64_t index = 0;
  uint32_t n = 0;
  uint32_t k = 0;
};

// The encoded header of the split container of the carrier context for the part index; the
// context's keys sign it (a container without keys carries a Streebog-256 digest). 0 or a status.
uint32_t format_nk2_extension(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, uint32_t part_index, std::vector<uint8_t>& out);

// Decodes and checks a split-container header: the header information (container name, keys,
// flags, protection kind 3, or 4 when the part names are not all there, the split record in
// part_info) and the split. With index_wanted the part index must be below n. With silent, a key
// that would need a window (user-protected, not forced) answers 0x80090022. cp gives the reader's
// settings (may be null). 0 or a status (0x80090016, 0x80090003, 0x8009000E).
uint32_t make_and_check_nk2_virtual_key(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, bool silent, const uint8_t* bytes,
                                        size_t len, FKC_KC_READ& out, Nk2Split& split, bool index_wanted);

// Installs the header into the split container's carrier context: its name must be the
// context's (else 0x80090016); keys, parameters, extensions, the split record, the identifier and
// the protection kind are taken over and the context is marked synchronised.
uint32_t nk2_make_header(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool silent, const uint8_t* bytes,
                         size_t len);

}  // namespace kcont
