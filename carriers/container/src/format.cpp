// Object identifiers, attribute bits and the "extensions.key" layout.
#include "kcont/format.h"

#include <cstring>
#include <initializer_list>

#include "azu/asn1/objid.h"
#include "azu/crypto/algid.h"

namespace kcont {
namespace {
// Maps key and container properties to the ASN.1 forms a container stores, and packs extensions
// into a flat byte layout. Secret key algorithms and their identifiers are matched through one
// table searched in both directions. Key flags and key spec become numbered attribute bits and are
// read back by matching getters, while container flags have two encoders. The extension parser and
// builder share a little-endian, length-prefixed record format, and both refuse an entry whose
// identifier text does not parse.
ASN1OBJID make(std::initializer_list<uint32_t> arcs) {
  ASN1OBJID o{};
  for (uint32_t a : arcs) o.arcs[o.count++] = a;
  return o;
}
// The top byte is widened before the shift because p[3] promotes to int, where a value of 0x80 or
// more would reach the sign bit. Callers must have checked that four bytes are available.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

namespace oid {
const ASN1OBJID private_keys_v1 = make({1, 2, 643, 2, 2, 37, 1});
const ASN1OBJID private_keys_v2_full = make({1, 2, 643, 2, 2, 37, 2, 1});
const ASN1OBJID private_keys_v2_partof = make({1, 2, 643, 2, 2, 37, 2, 2});
const ASN1OBJID private_keys_v4 = make({1, 2, 643, 2, 2, 37, 4});
const ASN1OBJID private_keys_extension = make({1, 2, 643, 2, 2, 37, 3});
const ASN1OBJID auth_password = make({1, 2, 643, 2, 2, 40, 1});
const ASN1OBJID auth_password_pbkdf2_russian = make({1, 2, 643, 2, 2, 40, 1, 1, 1});
const ASN1OBJID auth_password_pbkdf2_foreign = make({1, 2, 643, 2, 2, 40, 1, 1, 2});
const ASN1OBJID auth_encryption_cont = make({1, 2, 643, 2, 2, 40, 2});
const ASN1OBJID auth_shared = make({1, 2, 643, 2, 2, 40, 3});
const ASN1OBJID auth_shared_v2 = make({1, 2, 643, 2, 2, 40, 4});
const ASN1OBJID cipher_kuznyechik = make({1, 2, 643, 7, 1, 1, 5, 2});
const ASN1OBJID cipher_magma = make({1, 2, 643, 7, 1, 1, 5, 1});
const ASN1OBJID gost28147_mac = make({1, 2, 643, 2, 2, 22});
const ASN1OBJID aes256_ccm = make({2, 16, 840, 1, 101, 3, 4, 1, 47});
const ASN1OBJID streebog256 = make({1, 2, 643, 7, 1, 1, 2, 2});
const ASN1OBJID streebog512 = make({1, 2, 643, 7, 1, 1, 2, 3});
const ASN1OBJID ext_intermediate_store = make({1, 2, 643, 2, 2, 37, 3, 1});
const ASN1OBJID ext_signature_trust_store = make({1, 2, 643, 2, 2, 37, 3, 2});
const ASN1OBJID ext_exchange_trust_store = make({1, 2, 643, 2, 2, 37, 3, 3});
const ASN1OBJID ext_shared_container = make({1, 2, 643, 2, 2, 37, 3, 14});
const ASN1OBJID encrypts_2des = make({1, 2, 643, 2, 2, 37, 5, 1});
const ASN1OBJID encrypts_genericsecret = make({1, 2, 643, 2, 2, 37, 5, 2});
const ASN1OBJID encrypts_gostgenericsecret = make({1, 2, 643, 2, 2, 37, 5, 3});
const ASN1OBJID encrypts_hybridsecret = make({1, 2, 643, 2, 2, 37, 5, 4});
}  // namespace oid

namespace {
struct SecretKeyId {
  ALG_ID alg;
  // Points at a namespace-scope constant, so pointers handed out by secret_key_oid stay valid for
  // the program's life and must not be freed.
  const ASN1OBJID* id;
};
// Both lookups scan this table, so a new pair added here works in each direction. Algorithms and
// identifiers must stay unique, since the first match wins.
const SecretKeyId kSecretKeyIds[] = {
    {CALG_3DES_112, &oid::encrypts_2des},
    {AZU_ALG_GENERIC_SECRET, &oid::encrypts_genericsecret},
    {AZU_ALG_GOST_GENERIC_SECRET, &oid::encrypts_gostgenericsecret},
    {AZU_ALG_HYBRID_SECRET, &oid::encrypts_hybridsecret},
};
}  // namespace

const ASN1OBJID* secret_key_oid(ALG_ID alg) {
  for (const SecretKeyId& k : kSecretKeyIds)
    if (k.alg == alg) return k.id;
  return nullptr;
}

// Returns 0 when the identifier is not in the table, so callers must test for it before using the
// result.
ALG_ID secret_key_alg(const ASN1OBJID& id) {
  for (const SecretKeyId& k : kSecretKeyIds)
    if (asn1_objid_equal(k.id, &id)) return k.alg;
  return 0;
}

// Key spec is spread over bits 2 and 3: signature sets neither, kKeySpecBoth sets both, and other
// specs set bit 2 alone. The agreement flag is recorded only for signature keys.
void set_private_key_attribute(ASN1NamedBits& bits, uint32_t key_flags, uint32_t key_spec) {
  if (key_flags & kKeyFlagExportable) asn1_bits_set(&bits, 0);
  if (key_flags & kKeyFlagUserProtected) asn1_bits_set(&bits, 1);
  if (key_spec == kKeySpecSignature) {
    if (key_flags & kKeyFlagAgreement) asn1_bits_set(&bits, 5);
  } else {
    asn1_bits_set(&bits, 2);
    if (key_spec == kKeySpecBoth) asn1_bits_set(&bits, 3);
  }
  if (key_flags & kKeyFlag8000) asn1_bits_set(&bits, 6);
  // Inverted sense: bit 7 marks a symmetric key that is not rewritable.
  if (key_spec == kKeySpecSymmetric && !(key_flags & kKeyFlagRewritable)) asn1_bits_set(&bits, 7);
}

bool get_private_key_attribute(const ASN1NamedBits& bits, uint32_t& key_flags, uint32_t& key_spec) {
  auto bit = [&](uint32_t n) { return asn1_bits_test(&bits, n) > 0; };
  uint32_t flags = 0;
  if (bit(0)) flags |= kKeyFlagExportable;
  if (bit(1)) flags |= kKeyFlagUserProtected;
  bool b2 = bit(2), b3 = bit(3);
  // Bit 3 only qualifies bit 2, so alone it matches no key spec. Returning here leaves both
  // outputs untouched.
  if (!b2 && b3) return false;
  if (b2) {
    key_spec = b3 ? kKeySpecBoth : kKeySpecExchange;
  } else {
    key_spec = kKeySpecSignature;
    if (bit(5)) flags |= kKeyFlagAgreement;
  }
  if (bit(6)) flags |= kKeyFlag8000;
  key_flags = flags;
  return true;
}

// Only ORs into key_flags, so call it after get_private_key_attribute, which overwrites them. The
// return value is the raw bit: true means not rewritable.
bool get_symmetric_key_rewritable_attribute(const ASN1NamedBits& bits, uint32_t& key_flags) {
  bool b7 = asn1_bits_test(&bits, 7) > 0;
  if (!b7) key_flags |= kKeyFlagRewritable;
  return b7;
}

ASN1NamedBits container_attributes_v12(uint32_t set_flags) {
  ASN1NamedBits b{};
  if (set_flags & kSetPassword) asn1_bits_set(&b, 0);
  if (set_flags & kSetBackup) asn1_bits_set(&b, 1);
  if (set_flags & kSetNoKeys) asn1_bits_set(&b, 2);
  return b;
}

ASN1NamedBits container_attributes_v4(uint32_t set_flags) {
  ASN1NamedBits b{};
  // The length is fixed at five bits whatever flags are set. Bits count from the top of the byte,
  // so 0x80 is bit 0.
  b.numbits = 5;
  if (set_flags & kSetPassword) b.data[0] |= 0x80;
  if (set_flags & kSetBackup) b.data[0] |= 0x40;
  if (set_flags & kSetNoKeys) b.data[0] |= 0x20;
  return b;
}

// Each record is a 4-byte length, then a critical byte, a 4-byte value length, the value and
// NUL-terminated OID text. A 3-byte value with "1.2.3" gives a length of 3 + 5 + 6 = 14, or 18
// bytes in all. Empty input succeeds with no entries.
uint32_t parse_extensions_file(const uint8_t* data, size_t len, std::vector<FileExtension>& out) {
  out.clear();
  size_t pos = 0;
  while (len - pos >= 4) {
    uint32_t entry = le32(data + pos);
    pos += 4;
    // Keeps pos within len, so the unsigned subtraction cannot wrap, and guarantees the five
    // header bytes read next.
    if (entry > len - pos || entry < 5) return kErrBadContainer;
    const uint8_t* e = data + pos;
    uint32_t vlen = le32(e + 1);
    // The 64-bit sum stops a huge vlen from wrapping past the check. Passing it leaves id_len at
    // least 1, so id[id_len - 1] is valid.
    if (static_cast<uint64_t>(vlen) + 6 > entry) return kErrBadContainer;
    const char* id = reinterpret_cast<const char*>(e + 5 + vlen);
    size_t id_len = entry - 5 - vlen;  // with the NUL
    // The first NUL must also be the last byte, which rejects both unterminated text and text with
    // an embedded NUL.
    if (id[id_len - 1] != '\0' || std::memchr(id, 0, id_len) != id + id_len - 1) return kErrBadContainer;
    ASN1OBJID parsed;
    if (asn1_objid_from_text(&parsed, id, id_len - 1) != 0) return kErrBadContainer;
    FileExtension x;
    x.critical = e[0] != 0;
    x.value.assign(e + 5, e + 5 + vlen);
    x.oid_text.assign(id, id_len - 1);
    out.push_back(std::move(x));
    pos += entry;
  }
  // One to three leftover bytes are too short for a length field and make the whole input invalid.
  if (pos != len) {
    out.clear();
    return kErrBadContainer;
  }
  return 0;
}

uint32_t build_extensions_file(const std::vector<FileExtension>& in, std::vector<uint8_t>& out) {
  out.clear();
  for (const FileExtension& x : in) {
    ASN1OBJID parsed;
    if (asn1_objid_from_text(&parsed, x.oid_text.data(), x.oid_text.size()) != 0) return kErrInvalidParameter;
    // The 6 covers the critical byte, the value length field and the closing NUL; the record's own
    // length field is not counted.
    put_le32(out, static_cast<uint32_t>(x.value.size() + x.oid_text.size() + 6));
    out.push_back(0);
    put_le32(out, static_cast<uint32_t>(x.value.size()));
    out.insert(out.end(), x.value.begin(), x.value.end());
    out.insert(out.end(), x.oid_text.begin(), x.oid_text.end());
    out.push_back(0);
  }
  return 0;
}

}  // namespace kcont
