// "name.key", "def.key" and the deletion of a container's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/support/callctx.h"
#include "kcar/records.h"
#include "kcont/format.h"

namespace kcont {

// The name record of the context's container, encoded into a 448-byte buffer: 0x8009000B without
// a name or when it does not fit, 0x80090020 for a name over 4096 bytes.
uint32_t format_name(KCAR_CURRENT_PARAMS* cp, std::vector<uint8_t>& out);
// Reads "name.key": the container name (empty for an empty file); 0x80090016 when undecodable.
uint32_t read_name(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, std::string& name);
// Reads "def.key": ASCII only, else 0x8009000B; read failures as they come (2: no file).
uint32_t read_default(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, std::string& name);
// Writes "def.key" naming the folder (1 to 64 characters, else 0x8009000B).
uint32_t write_default(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, const std::string& name);
// Reads "extensions.key": a missing or empty file means no extensions; a damaged one is reported
// (0x80090016) rather than read as none, so that a rewrite cannot drop what it held.
uint32_t read_extensions_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp,
                              std::vector<FileExtension>& out);

// Overwrites and unlinks the container's files (and "def.key" when it names this container). The
// name file is zeroed in place first and unlinked last: a deletion that stops on the way leaves a
// folder that reads as unfinished, never a container that is listed but cannot be used.
uint32_t delete_kcar_context_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp);
// The files of the deletion table filled in their passes and unlinked, the name file last. The
// header and certificates are filled only in their first 16 bytes when partial_fills. A status that
// stops the deletion is returned at once; otherwise the first unlink failure is kept in
// *unlink_failure and 0 returned.
uint32_t remove_container_files(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool partial_fills,
                                uint32_t* unlink_failure);

}  // namespace kcont
