// The container format: object identifiers of the module, the private-key attribute bits, the
// "extensions.key" layout and the statuses of the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/asn1/asn1.h"
#include "azu/asn1/x509.h"
#include "azu/crypto/algid.h"

namespace kcont {

// Statuses of the container format.
inline constexpr uint32_t kErrBadContainer = 0x80090016u;    // unusable container or header
inline constexpr uint32_t kErrRefused = 0x8009000Bu;         // refused form or failed check value
inline constexpr uint32_t kErrHeaderMac = 0x80091007u;       // wrong version 1/2 header MAC
inline constexpr uint32_t kErrHeaderSignature = 0x80090003u; // wrong version 4 digest or signature
inline constexpr uint32_t kErrContainerType = 0x8009001Au;
inline constexpr uint32_t kErrSilent = 0x80090022u;          // a window would be needed
inline constexpr uint32_t kErrBadKeyFile = 0x80100065u;
inline constexpr uint32_t kErrNoSecondaryKey = 0x8010001Fu;
inline constexpr uint32_t kErrWrongPassword = 0x8010006Bu;
inline constexpr uint32_t kErrNoTries = 0x8010006Cu;
inline constexpr uint32_t kErrCancelled = 0x8010006Eu;
inline constexpr uint32_t kErrInternal = 0x80090020u;
inline constexpr uint32_t kErrNoMemory = 0x8009000Eu;
inline constexpr uint32_t kErrInvalidParameter = 87u;
inline constexpr uint32_t kErrMoreData = 234u;
inline constexpr uint32_t kErrNotFound = 2u;

// Object identifiers of the module.
namespace oid {
extern const ASN1OBJID private_keys_v1;          // 1.2.643.2.2.37.1
extern const ASN1OBJID private_keys_v2_full;     // 1.2.643.2.2.37.2.1
extern const ASN1OBJID private_keys_v2_partof;   // 1.2.643.2.2.37.2.2
extern const ASN1OBJID private_keys_v4;          // 1.2.643.2.2.37.4
extern const ASN1OBJID private_keys_extension;   // 1.2.643.2.2.37.3
extern const ASN1OBJID auth_password;            // 1.2.643.2.2.40.1
extern const ASN1OBJID auth_password_pbkdf2_russian;  // 1.2.643.2.2.40.1.1.1
extern const ASN1OBJID auth_password_pbkdf2_foreign;  // 1.2.643.2.2.40.1.1.2
extern const ASN1OBJID auth_encryption_cont;     // 1.2.643.2.2.40.2
extern const ASN1OBJID auth_shared;              // 1.2.643.2.2.40.3
extern const ASN1OBJID auth_shared_v2;           // 1.2.643.2.2.40.4
extern const ASN1OBJID cipher_kuznyechik;        // 1.2.643.7.1.1.5.2
extern const ASN1OBJID cipher_magma;             // 1.2.643.7.1.1.5.1
extern const ASN1OBJID gost28147_mac;            // 1.2.643.2.2.22
extern const ASN1OBJID aes256_ccm;               // 2.16.840.1.101.3.4.1.47
extern const ASN1OBJID streebog256;              // 1.2.643.7.1.1.2.2
extern const ASN1OBJID streebog512;              // 1.2.643.7.1.1.2.3
extern const ASN1OBJID ext_intermediate_store;   // 1.2.643.2.2.37.3.1
extern const ASN1OBJID ext_signature_trust_store; // 1.2.643.2.2.37.3.2
extern const ASN1OBJID ext_exchange_trust_store; // 1.2.643.2.2.37.3.3
extern const ASN1OBJID ext_shared_container;     // 1.2.643.2.2.37.3.14
// The module's own identifiers of secret keys that have no published one (arc 1.2.643.2.2.37.5).
extern const ASN1OBJID encrypts_2des;              // .1 two-key triple DES (0x6609)
extern const ASN1OBJID encrypts_genericsecret;     // .2 generic secret (0x6615)
extern const ASN1OBJID encrypts_gostgenericsecret; // .3 GOST generic secret (0x6616)
extern const ASN1OBJID encrypts_hybridsecret;      // .4 hybrid secret (0x6617)
}  // namespace oid

// The module's identifier of a secret-key algorithm (null when it has none of its own), and the
// algorithm of such an identifier (0 for any other).
const ASN1OBJID* secret_key_oid(ALG_ID alg);
ALG_ID secret_key_alg(const ASN1OBJID& id);

// Key specifications and the key flags carried by the attribute bits.
inline constexpr uint32_t kKeySpecBoth = 0;
inline constexpr uint32_t kKeySpecExchange = 1;
inline constexpr uint32_t kKeySpecSignature = 2;
inline constexpr uint32_t kKeySpecSymmetric = 0x80000005u;
inline constexpr uint32_t kKeyFlagExportable = 0x1;
inline constexpr uint32_t kKeyFlagUserProtected = 0x2;
inline constexpr uint32_t kKeyFlagAgreement = 0x2000;
inline constexpr uint32_t kKeyFlag8000 = 0x8000;
inline constexpr uint32_t kKeyFlagRewritable = 0x20000;

// Builds the attribute string of a key from its flags and key spec (on a cleared string).
void set_private_key_attribute(ASN1NamedBits& bits, uint32_t key_flags, uint32_t key_spec);
// Reads flags and key spec; false when bit 3 is set without bit 2 (spec then untouched).
bool get_private_key_attribute(const ASN1NamedBits& bits, uint32_t& key_flags, uint32_t& key_spec);
// Adds flag 0x20000 when bit 7 is clear; returns bit 7.
bool get_symmetric_key_rewritable_attribute(const ASN1NamedBits& bits, uint32_t& key_flags);

// Container attribute bits: version 1/2 headers trim the string, version 4 headers always write
// exactly 5 bits.
inline constexpr uint32_t kSetPassword = 0x4;   // KCAR_SET_INFO flags
inline constexpr uint32_t kSetBackup = 0x1;
inline constexpr uint32_t kSetNoKeys = 0x2;
ASN1NamedBits container_attributes_v12(uint32_t set_flags);
ASN1NamedBits container_attributes_v4(uint32_t set_flags);

// One entry of "extensions.key".
struct FileExtension {
  std::string oid_text;
  bool critical = false;
  std::vector<uint8_t> value;
};
// Parses the file; 0 or 0x80090016 (entry shorter than its value plus 6, past the end, 1 to 3 bytes
// left over, identifier without its NUL or not an OID). An empty input gives no entries.
uint32_t parse_extensions_file(const uint8_t* data, size_t len, std::vector<FileExtension>& out);
// Lays the entries out with the critical byte 0; 87 for an identifier that is not an OID.
uint32_t build_extensions_file(const std::vector<FileExtension>& in, std::vector<uint8_t>& out);

}  // namespace kcont
