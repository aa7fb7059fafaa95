// The PKCS #12 codec of the kit: a PFX of certificates and GOST private keys (the bag structures
// through OpenSSL, our own PBES2 parameters and PrivateKeyInfo), and the reading of any PFX the
// kit accepts into certificates and masked key material.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "azu/crypto/key_material.h"
#include "azu/support/secure.h"

namespace azu::capi::pfx {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kIterations = 2048;
// Key-derivation bounds of a file read: iterations of one derivation, and of all of a file's
// (its MAC and every decryption). A count above either is NTE_BAD_DATA before that derivation runs,
// so a hostile count cannot keep an import busy for hours; they are about 500 times what writers use.
inline constexpr uint64_t kMaxIterations = 1000000;
inline constexpr uint64_t kMaxFileIterations = 4000000;
// ERROR_INVALID_PASSWORD: a MAC that does not verify, or a bag that does not decrypt.
inline constexpr DWORD kWrongPassword = 86;

// One certificate to write, with its private key when key_alg is not empty.
struct ExportItem {
  Bytes cert;               // DER
  Bytes key_alg;            // the certificate's SubjectPublicKeyInfo algorithm (whole AlgorithmIdentifier)
  azu::SecureBytes scalar;  // the private key, little-endian, the curve's coordinate length
};

// The PFX of the items under the password (UTF-8): the certificates in an encrypted safe, the keys
// as shrouded key bags in a data safe, PBES2 (PBKDF2 HMAC-Streebog-512, 16-byte salt, 2048
// iterations, GOST 28147-89 under the Z set), a Streebog-512 MAC. Its size depends only on the
// items' lengths. 0, NTE_BAD_DATA (a certificate OpenSSL does not read) or NTE_FAIL.
DWORD encode(const std::vector<ExportItem>& items, const azu::SecureBytes& password, Bytes& out);

// A private key found in a PFX.
struct ImportedKey {
  KEY_MATERIAL* key = nullptr;  // mode 48, public key attached (owned)
  std::string param_set;        // dotted text
  std::string digest_set;       // "" when the key's parameters name none
  DWORD prov_type = 0;          // 75, 80 or 81
  int cert = -1;                // index of its certificate, -1 when none matched
};

struct Imported {
  std::vector<Bytes> certs;  // DER, in file order
  std::vector<ImportedKey> keys;
  Imported() = default;
  Imported(const Imported&) = delete;
  Imported& operator=(const Imported&) = delete;
  ~Imported();
};

// Reads a PFX with the password (UTF-8; for an empty one the MAC is tried with "" and with no
// password). Keys are matched to certificates by localKeyId, else by public key.
// 0; ERROR_INVALID_PASSWORD (86) for a MAC mismatch or a bag that does not decrypt; NTE_BAD_DATA
// for bytes that are no PFX or an iteration count over a bound; NTE_BAD_ALGID for a PBE scheme, MAC
// or key the kit does not take.
DWORD decode(const uint8_t* p, size_t n, const azu::SecureBytes& password, Imported& out);

namespace testing {
// Lowers (or restores) the bounds, so that the fuzz targets spend their time on structure.
void set_iteration_bounds(uint64_t per_derivation, uint64_t per_file);
}  // namespace testing

// The key length (coordinate length) of a GOST public-key OID: 32, 64, or 0 for others.
size_t key_length_of(const std::string& key_oid);

}  // namespace azu::capi::pfx
