// The signer's private-key operation behind the signed-message encoder and CMSG_CTRL_ADD_SIGNER.
//
// The kit never holds a signer's private key: at the final update (or inside the add-signer
// control) it hashes the DER of the signed attributes and asks the installed operation to sign that
// digest with the key of the signer record (its hCryptProv and key spec). The provider core
// installs its own at start (the one CryptSignAndEncodeCertificate uses, so every signature passes
// the carrier's confirmation and PIN rules); until one is installed the encoder's final update
// and the control answer NTE_NO_KEY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/capi/capi.h"

namespace azu::capi {
// Signs digest (as the kit's hash gives it) with the private key (prov, key_spec); sig gets
// the signature as the GOST engine writes it in X.509 and CMS (the same bytes
// CryptSignAndEncodeCertificate puts in its BIT STRING). Answers 0 or the provider's and
// carrier's statuses unchanged (a cancelled PIN window: 0x8010006E).
using SignerKeySignFn = DWORD (*)(HCRYPTPROV prov, DWORD key_spec, ALG_ID hash_alg,
                                  const uint8_t* digest, size_t digest_len,
                                  std::vector<uint8_t>& sig);
SignerKeySignFn set_signer_key_operation(SignerKeySignFn fn);  // null: none; answers the old
// The installed operation (null: none), for the kit's other signers (the TLS client key object).
SignerKeySignFn signer_key_operation();
}  // namespace azu::capi
