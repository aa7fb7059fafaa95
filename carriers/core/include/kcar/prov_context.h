// Making and ending the provider context the provider core hands to this core (one per provider
// type): its reader lock, protection level, flags, provider, function block and a random
// generator seeded from the system source. Tools and tests fill theirs the same way.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/crypto/random.h"

// Fills prov; the generator (owned by the caller, null when none could be made) drives its
// random entry. functions may be null.
azu::crypto::PRSG* kcar_prov_context_init(PROV_CONTEXT* prov, const char* name, uint32_t type, uint32_t protection_level,
                                          uint32_t flags, const PROV_FUNCTION_BLOCK* functions);
// The one filled function block of the provider (hash and HMAC over the kit), which the provider
// core and the harness both hand in.
const PROV_FUNCTION_BLOCK* kcar_provider_functions();
// Ends the carrier manager of the context (kcar_done), its lock and the generator.
void kcar_prov_context_done(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, azu::crypto::PRSG* prsg);

// A fresh app home knows no readers yet: registers the file-system store HDIMAGE when the
// configuration has none of that name.
void kcar_register_default_readers();
