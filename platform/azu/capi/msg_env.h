// The recipient's private-key operation behind CMSG_CTRL_DECRYPT of enveloped messages.
//
// The kit never holds a recipient's private key: the decrypt control asks the installed key
// agreement for the VKO value of the key that the CMSG_CTRL_DECRYPT_PARA names (its hCryptProv
// and key spec) with the sender's ephemeral point. The provider core installs its own at start;
// until one is installed the control answers NTE_NO_KEY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/capi/capi.h"
#include "azu/crypto/ec.h"
#include "azu/support/secure.h"

namespace azu::capi {

enum class RecipientAgreement {
  vko2001,      // VKO GOST R 34.10-2001 (GOST R 34.11-94), 32 bytes
  vko2012_256,  // VKO GOST R 34.10-2012 with Streebog-256, 32 bytes (any 2012 key size)
  vko2012_512,  // VKO GOST R 34.10-2012 with Streebog-512, 64 bytes (512-bit keys)
};

// VKO of the private key (prov, key_spec) with peer (a point of the peer's curve, already
// checked to lie on it) and the UKM, little-endian. Answers 0 with out filled, NTE_BAD_DATA when
// the point is not on the key's curve, NTE_BAD_KEY when the agreement does not suit the key, or
// the provider's and carrier's statuses unchanged (a missing key, a cancelled PIN window).
using RecipientKeyAgreeFn = DWORD (*)(HCRYPTPROV prov, DWORD key_spec, const ELLIPTIC_POINT* peer,
                                      const uint8_t* ukm_le, size_t ukm_len, RecipientAgreement kind,
                                      azu::SecureBytes& out);

// Installs fn (null: none) and answers the one it replaces. Safe to call from any thread.
RecipientKeyAgreeFn set_recipient_key_agreement(RecipientKeyAgreeFn fn);

}  // namespace azu::capi
