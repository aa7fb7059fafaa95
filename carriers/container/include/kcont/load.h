// Loading a software container: header synchronisation, authentication, the key files with the
// backup fallback, and the rewrite under fresh masks.
#pragma once

#include <cstdint>
#include <vector>

#include "azu/support/callctx.h"
#include "kcar/records.h"

namespace kcont {

// Brings the header information into the carrier context (once; KCAR_STATE_SYNCHRONISED).
uint32_t synchronize_container_info(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp);
// Takes read header information into the carrier context and marks it synchronised (r is freed).
void take_header_info(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& r);
// Authenticates and loads the keys (primary files, then the backup copies on a recoverable
// failure); backup_used tells which. The loaded copies stay in cp->keys.
uint32_t load_exportable_container(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool& backup_used);
// Loads the keys and writes the container again under new masks (restoring the primary files
// when the backups served), then destroys the loaded copies. No rewrite unless every key the
// header names was loaded.
uint32_t car_load_remask_keys(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp);
// The fingerprint of the container key of the key spec: the stored one, or 8 bytes from its
// public key; 0x80090003 when the container has no such key, 0x80090029 without fingerprint and
// public key.
uint32_t kcar_get_fp(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                     std::vector<uint8_t>& fingerprint);

// Writes a header handed in from outside into a container that holds no keys yet (a split
// container's part): refused (0x8009000B) on a carrier that keeps the keys, off a software-password
// position, for a container with keys or without its folder (the core makes it); the header is
// parsed (either version), encoded again and written, a new container gets its name file, and
// the header is synchronised into the context.
uint32_t import_header(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, const uint8_t* bytes, size_t len);

// The statuses that end a load without trying the backup files.
bool is_final_load_error(uint32_t status);

}  // namespace kcont
