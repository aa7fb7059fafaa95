/*
 * Derives keys from PINs, answers card challenges, and encrypts, decrypts and authenticates
 * secure-messaging data, with DES, MD5 and SHA-1 taken from the azu crypto library. The public
 * functions check their arguments and lean on shared helpers for padding, CBC and MACs; those with
 * a bool result report unfit input or a failed cipher or digest as false. Results are built in
 * local buffers and copied out last, so a failed call leaves no partial result; crypto_random,
 * which fills the caller's buffer directly, is the exception. The last part supplies NIST curve
 * parameters from a constant table.
 */
#include "libapdu/crypto.h"

#include <cstring>
#include <string_view>

#include "azu/crypto/hash.h"
#include "azu/crypto/legacy.h"
#include "azu/crypto/random.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

using azu::crypto::ByteView;
using azu::crypto::MutableBytes;

// The DES block size in bytes; padding, IVs and MACs all have this length or a multiple of it.
constexpr size_t kBlock = 8;

// A (pointer, length) pair is usable: a non-negative length, and a pointer wherever it is non-zero.
bool usable(const uint8_t* p, int len) { return len >= 0 && (p != nullptr || len == 0); }

// A negative length would turn into a huge size here, so callers check the length first.
ByteView view(const uint8_t* p, int len) { return ByteView(p, size_t(len)); }

// Two-key or three-key triple DES.
bool triple_des_key(size_t len) { return len == 16 || len == 24; }

// ISO/IEC 9797-1 padding: method 2 always adds 80 00..; method 1 fills a partial last block with
// zeros and leaves whole blocks (and empty data) as they are.
Bytes pad_method2(ByteView data) {
  Bytes p(data.begin(), data.end());
  // Added even to whole blocks, which makes the padding removable: 8 bytes of data become 16, and
  // empty data becomes one block.
  p.push_back(0x80);
  while (p.size() % kBlock != 0) p.push_back(0);
  return p;
}

// Cannot be undone without knowing the length: 01 and 01 00 pad to the same block. Empty data
// gives no block at all, a case both MAC helpers have to handle.
Bytes pad_method1(ByteView data) {
  Bytes p(data.begin(), data.end());
  while (p.size() % kBlock != 0) p.push_back(0);
  return p;
}

bool cbc(bool encrypt, ByteView key, ByteView iv, ByteView in, MutableBytes out) {
  static const uint8_t kZero[kBlock] = {};
  // The library reports success as 0, which becomes true here. An empty IV selects the zero block.
  return azu::crypto::des3_cbc(encrypt, key, iv.empty() ? ByteView(kZero, kBlock) : iv, in, out) == 0;
}

// The last block of the triple-DES CBC encryption of whole blocks (zero IV).
bool full_cbc_mac(ByteView key, ByteView padded, uint8_t mac[kBlock]) {
  // Possible only with method 1 padding. Without this exit the copy below would start 8 bytes
  // before the buffer; the MAC of nothing is defined as zeros.
  if (padded.empty()) {
    std::memset(mac, 0, kBlock);
    return true;
  }
  Bytes c(padded.size());
  if (!cbc(true, key, {}, padded, c)) return false;
  std::memcpy(mac, c.data() + c.size() - kBlock, kBlock);
  return true;
}

// ISO/IEC 9797-1 MAC algorithm 3: single-DES CBC under K1 over every block, then D(K2), E(K3) of
// the last output (the zero block when there is none).
bool retail_mac(ByteView key, ByteView padded, uint8_t mac[kBlock]) {
  // Slicing needs at least 16 key bytes; sm_mac_of checks that before calling.
  Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
  // A 16-byte key has no third part, so K1 serves again as K3.
  Bytes k3 = key.size() == 24 ? Bytes(key.begin() + 16, key.end()) : k1;
  Bytes chain(kBlock, 0);
  if (!padded.empty()) {
    Bytes c(padded.size());
    if (!cbc(true, k1, {}, padded, c)) return false;
    std::memcpy(chain.data(), c.data() + c.size() - kBlock, kBlock);
  }
  Bytes t(kBlock);
  // The second call works in place on t, and the short circuit skips it when the first one failed.
  if (azu::crypto::des3_ecb(false, k2, chain, t) != 0 || azu::crypto::des3_ecb(true, k3, t, t) != 0)
    return false;
  std::memcpy(mac, t.data(), kBlock);
  return true;
}

// For a single padded block both algorithms give the same MAC, since E(K1), D(K2), E(K3) is then
// one triple-DES step; they differ from the second block on. out is assigned only on success.
bool sm_mac_of(const Bytes& key, const Bytes& padded, Bytes& out, bool retail) {
  if (!triple_des_key(key.size())) return false;
  uint8_t mac[kBlock];
  bool ok = retail ? retail_mac(key, padded, mac) : full_cbc_mac(key, padded, mac);
  if (!ok) return false;
  out.assign(mac, mac + kBlock);
  return true;
}

bool md5_of(ByteView data, uint8_t out[16]) { return azu::crypto::md5(data, MutableBytes(out, 16)) == 0; }

bool sha1_of(ByteView data, uint8_t out[20]) {
  azu::crypto::Hash h;
  // Each step returns 0 on success, and the chain stops at the first that does not.
  return azu::crypto::Hash::create(azu::crypto::hash_alg::sha1, h) == 0 && h.update(data) == 0 &&
         h.final(MutableBytes(out, 20)) == 0;
}

// The PIN as a BMP string: every byte b becomes 00 b, then the terminator 00 00.
Bytes bmp_password(ByteView pin) {
  Bytes bmp;
  // Two bytes per PIN byte plus the terminator: a 4-byte PIN takes 10 bytes, and an empty one is
  // just 00 00.
  bmp.reserve(pin.size() * 2 + 2);
  for (uint8_t b : pin) {
    bmp.push_back(0);
    bmp.push_back(b);
  }
  bmp.push_back(0);
  bmp.push_back(0);
  return bmp;
}

// Only the low byte of id reaches the derivation, so 0x0101 and 0x0001 give the same key.
bool pkcs12_key(uint32_t id, ByteView pin, ByteView salt, uint32_t iterations, MutableBytes out) {
  return azu::crypto::pkcs12_kdf_sha1(bmp_password(pin), salt, uint8_t(id & 0xFF), iterations, out) == 0;
}

// Shared by the Pro and Java entry points. The salt must be exactly 20 bytes and the output
// exactly 24; the PIN may be empty. The iteration count is fixed at 999, so changing it changes
// every derived key.
bool etoken_sha1(uint32_t id, const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen, uint8_t* out,
                 int outLen) {
  if (!usable(pin, pinLen) || !usable(salt, saltLen) || saltLen != 20 || out == nullptr || outLen != 24)
    return false;
  Bytes key(24);
  if (!pkcs12_key(id, view(pin, pinLen), view(salt, saltLen), 999, key)) return false;
  std::memcpy(out, key.data(), key.size());
  return true;
}

// One block through triple DES: CBC with a zero IV equals ECB for a single block.
bool one_block(const uint8_t* in, const uint8_t* key, int keyLen, int wantKeyLen, uint8_t* out, int outLen) {
  if (in == nullptr || key == nullptr || keyLen != wantKeyLen || out == nullptr || outLen != int(kBlock))
    return false;
  Bytes c(kBlock);
  if (azu::crypto::des3_ecb(true, view(key, keyLen), ByteView(in, kBlock), c) != 0) return false;
  std::memcpy(out, c.data(), kBlock);
  return true;
}

// Whole blocks of the data under triple-DES CBC (zero IV, no padding) into out; at most outLen bytes
// are written, and nothing when the result does not fit.
bool cbc_whole_blocks(ByteView key, ByteView data, uint8_t* out, int outLen) {
  // Rounds down to whole blocks: of 20 bytes, 16 are encrypted and the last 4 are ignored.
  size_t n = data.size() - data.size() % kBlock;
  if (out == nullptr || outLen < 0 || size_t(outLen) < n) return false;
  // Less than one block of data is a success that writes nothing, but out must still be non-null.
  if (n == 0) return true;
  Bytes c(n);
  if (!cbc(true, key, {}, data.first(n), c)) return false;
  std::memcpy(out, c.data(), n);
  return true;
}

}  // namespace

// The salt arguments are unnamed because this derivation does not use them.
bool crypto_etoken_md5_24(const uint8_t* pin, int pinLen, const uint8_t*, int, uint8_t* out, int outLen) {
  if (!usable(pin, pinLen) || out == nullptr || outLen != 24) return false;
  Bytes in;
  // The first byte is a counter: b becomes MD5(00, PIN) followed by MD5(01, PIN), so the two
  // halves differ although the PIN is the same.
  in.push_back(0);
  in.insert(in.end(), pin, pin + pinLen);
  Bytes b(32);
  if (!md5_of(in, b.data())) return false;
  in[0] = 1;
  if (!md5_of(in, b.data() + 16)) return false;
  // B read as a little-endian bit string; output byte i takes bits 7i..7i+6 as its bits 0..6.
  Bytes key(24, 0);
  // Output byte 1 starts at bit 7: the top bit of b[0] becomes its bit 0, and bits 0 to 5 of b[1]
  // become its bits 1 to 6. Bit 7 of every output byte stays 0. The last bit read is number 167,
  // in b[20], so the rest of b is not used.
  for (size_t i = 0; i < 24; ++i)
    for (size_t j = 0; j < 7; ++j) {
      size_t k = 7 * i + j;
      if ((b[k / 8] >> (k % 8)) & 1) key[i] |= uint8_t(1u << j);
    }
  std::memcpy(out, key.data(), key.size());
  return true;
}

bool crypto_etoken_pro_sha1(uint32_t id, const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen,
                            uint8_t* out, int outLen) {
  return etoken_sha1(id, pin, pinLen, salt, saltLen, out, outLen);
}

bool crypto_etoken_java_sha1(uint32_t id, const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen,
                             uint8_t* out, int outLen) {
  return etoken_sha1(id, pin, pinLen, salt, saltLen, out, outLen);
}

// Takes a three-key key only. Partial blocks are filled with zeros, and empty data is accepted and
// gives a MAC of eight zero bytes.
bool crypto_etoken_des3_mac(const uint8_t* data, int len, const uint8_t* key, int keyLen, uint8_t* out,
                            int outLen) {
  if (!usable(data, len) || key == nullptr || keyLen != 24 || out == nullptr || outLen != int(kBlock))
    return false;
  uint8_t mac[kBlock];
  if (!full_cbc_mac(view(key, keyLen), pad_method1(view(data, len)), mac)) return false;
  std::memcpy(out, mac, kBlock);
  return true;
}

// The unnamed length is not checked; one block is read from in whatever it says. The key must be
// 16 bytes, against 24 in crypto_etoken_des3_enc.
bool crypto_etoken_des3cbc_enc(const uint8_t* in, int, const uint8_t* key, int keyLen, uint8_t* out,
                               int outLen) {
  return one_block(in, key, keyLen, 16, out, outLen);
}

bool crypto_etoken_des3_enc(const uint8_t* in, int, const uint8_t* key, int keyLen, uint8_t* out, int outLen) {
  return one_block(in, key, keyLen, 24, out, outLen);
}

bool crypto_vuraro_response(const uint8_t* pin, int pinLen, const uint8_t* challenge, int challengeLen,
                            uint8_t* out, int outLen) {
  // An empty PIN is refused here, although the key derivations above accept one.
  if (pinLen == 0 || !usable(pin, pinLen) || !usable(challenge, challengeLen)) return false;
  Bytes digest(20);
  if (!sha1_of(view(pin, pinLen), digest.data())) return false;
  // The first 16 of the 20 digest bytes serve as a two-key triple-DES key.
  Bytes key(digest.begin(), digest.begin() + 16);
  // An 8-byte challenge gives an 8-byte response; bytes past the last whole block do not affect
  // it.
  return cbc_whole_blocks(key, view(challenge, challengeLen), out, outLen);
}

bool crypto_external_authenticate(const uint8_t* key, int keyLen, const uint8_t* data, int len, uint8_t* out,
                                  int outLen) {
  if (key == nullptr || keyLen < 0 || !triple_des_key(size_t(keyLen)) || !usable(data, len)) return false;
  // cbc_whole_blocks would silently drop a partial block, so 12 bytes of data must be refused
  // here.
  if (len % int(kBlock) != 0) return false;
  return cbc_whole_blocks(view(key, keyLen), view(data, len), out, outLen);
}

bool crypto_random(uint8_t* buf, int len) {
  // Nothing to fill counts as success.
  if (buf == nullptr || len <= 0) return true;
  // A failed generator throws instead of returning false, so a caller that ignores the result
  // cannot go on with unfilled bytes.
  if (azu::crypto::system_random(buf, size_t(len)) != 0) throw CAException(status::generator_failed);
  return true;
}

// The result is 1 to 8 bytes longer than the data: 16 bytes give 24.
bool crypto_sm_enc(const Bytes& key, const Bytes& data, Bytes& out, const Bytes& iv) {
  if (!triple_des_key(key.size()) || (!iv.empty() && iv.size() != kBlock)) return false;
  Bytes padded = pad_method2(data);
  Bytes c(padded.size());
  if (!cbc(true, key, iv, padded, c)) return false;
  // Assigned only after the inputs have been used, so out may be the same object as data.
  out = std::move(c);
  return true;
}

bool crypto_sm_enc_vuraro(const Bytes& key, const Bytes& data, Bytes& out, const Bytes& iv) {
  return crypto_sm_enc(key, data, out, iv);
}

bool crypto_sm_dec(const Bytes& key, const Bytes& data, Bytes& out, const Bytes& iv) {
  // Emptied at once, so any failure leaves out empty. For the same reason out must not be the same
  // object as data, key or iv.
  out.clear();
  if (!triple_des_key(key.size()) || (!iv.empty() && iv.size() != kBlock)) return false;
  // Method 2 padding never yields an empty message, so empty ciphertext cannot be valid.
  if (data.empty() || data.size() % kBlock != 0) return false;
  Bytes plain(data.size());
  if (!cbc(false, key, iv, data, plain)) return false;
  // Trailing zeros dropped, then the 80 that method 2 put there must be found.
  size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  // At most 7 zeros may follow the 80, since more would mean a whole block of needless padding.
  // For 41 80 and six zeros, end is 2 and the result is 41; a block of zeros alone stops at end ==
  // 0.
  if (end == 0 || plain[end - 1] != 0x80 || plain.size() - end >= kBlock) return false;
  plain.resize(end - 1);
  out = std::move(plain);
  return true;
}

// The three secure-messaging MACs differ in two choices. This one uses method 2 padding with full
// triple-DES CBC, crypto_sm_mac_vuraro uses method 2 with the retail MAC, and crypto_sm_mac_pro
// uses method 1 with the retail MAC.
bool crypto_sm_mac(const Bytes& key, const Bytes& data, Bytes& out) {
  return sm_mac_of(key, pad_method2(data), out, false);
}

bool crypto_sm_mac_vuraro(const Bytes& key, const Bytes& data, Bytes& out) {
  return sm_mac_of(key, pad_method2(data), out, true);
}

bool crypto_sm_mac_pro(const Bytes& key, const Bytes& data, Bytes& out) {
  return sm_mac_of(key, pad_method1(data), out, true);
}

// count is the total number of MD5 passes: 1 gives the plain digest of the data, 3 gives
// MD5(MD5(MD5(data))).
bool crypto_etoken_md5_iterated(const uint8_t* data, int len, uint8_t* out, int outLen, int count) {
  if (!usable(data, len) || out == nullptr || outLen != 16 || count < 1) return false;
  uint8_t d[16];
  if (!md5_of(view(data, len), d)) return false;
  // Starts at 1 because the digest above was the first pass. Each pass reads and overwrites the
  // same 16 bytes.
  for (int i = 1; i < count; ++i)
    if (!md5_of(ByteView(d, 16), d)) return false;
  std::memcpy(out, d, 16);
  azu::crypto::wipe(d, sizeof d);
  return true;
}

bool crypto_etoken_md5_32(const uint8_t* pin, int pinLen, const uint8_t*, int, uint8_t* out, int outLen) {
  if (!usable(pin, pinLen) || out == nullptr || outLen != 32) return false;
  uint8_t d[32];
  // The second half is the MD5 of the first half, so the order matters: || runs the second digest
  // only once the first has filled d.
  if (!md5_of(view(pin, pinLen), d) || !md5_of(ByteView(d, 16), d + 16)) return false;
  std::memcpy(out, d, 32);
  azu::crypto::wipe(d, sizeof d);
  return true;
}

// Derives the same 24-byte key as the Java function above, but with the caller's iteration count,
// and returns its SHA-1 instead of the key. No output length is passed, so out must have room for
// 20 bytes.
bool crypto_etoken_java_hash_SHA1(const uint8_t* pin, int pinLen, const uint8_t* salt, int saltLen, uint32_t id,
                                  int iterations, uint8_t* out) {
  if (!usable(pin, pinLen) || !usable(salt, saltLen) || saltLen != 20 || iterations < 1 || out == nullptr)
    return false;
  Bytes key(24), digest(20);
  if (!pkcs12_key(id, view(pin, pinLen), view(salt, saltLen), uint32_t(iterations), key)) return false;
  if (!sha1_of(key, digest.data())) return false;
  std::memcpy(out, digest.data(), 20);
  return true;
}

namespace {

// len is the field size in bytes, 66 for the 521-bit curve, and the key by which a curve is found.
// The strings are hex; g is the uncompressed point, 04 then x then y, so 65 bytes for the 32-byte
// curve.
struct NistCurve {
  size_t len;
  const char *a, *b, *p, *g, *n;
};

// FIPS 186-4 D.1.2.3, D.1.2.4 and D.1.2.5.
constexpr NistCurve kNistCurves[] = {
    {32, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
    {48,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "04AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7"
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973"},
    {66,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF0735"
     "73DF883D2C34F1EF451FD46B503F00",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "0400C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8"
     "DE3348B3C1856A429BF97E7E31C2E5BD66011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E66"
     "2C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB"
     "5C9B8899C47AEBB6FB71E91386409"}};

void append_hex(Bytes& to, std::string_view hex) {
  // Works for the digits and upper-case A to F used in the table; lower-case letters would give
  // wrong values. "4F" becomes 4 << 4 | 15, or 0x4F.
  auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : c - 'A' + 10); };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) to.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
}

}  // namespace

// Values are appended, not assigned, so the caller should pass empty vectors. A length that
// matches no curve leaves all six unchanged and raises no error, so the caller has to check for
// that.
void crypto_get_ECC_key_data(size_t keyLen, Bytes& a, Bytes& b, Bytes& p, Bytes& G, Bytes& h, Bytes& n) {
  for (const auto& c : kNistCurves) {
    if (c.len != keyLen) continue;
    append_hex(a, c.a);
    append_hex(b, c.b);
    append_hex(p, c.p);
    append_hex(G, c.g);
    // The cofactor is 1 for all three curves, so the table does not hold it.
    h.push_back(0x01);
    append_hex(n, c.n);
    return;
  }
}

}  // namespace libapdu
