// The card side (B) of a SESPAKE login (RFC 8133) and of the secure-messaging session that follows
// it, with OpenSSL and the GOST engine directly. Points cross in the carrier encoding: 128 bytes,
// X big-endian at 0 and Y big-endian at 64, each of the curve's coordinate length.
#pragma once

#include <cstdint>
#include <string>

#include "cards/card.h"

namespace vcard::sespake {

// The coordinate length of a curve by the carriers' parameter-set number (GOST R 34.10-2001 sets
// B 1, A 2, C 3; the 2012 256-bit set A 4; the 2012 512-bit sets A 9, B 10, C 11); 0 for a curve
// the card lacks.
std::size_t coord_len(uint32_t paramset);

// Whether a point in the carrier encoding lies on the curve of the parameter set.
bool on_curve(uint32_t paramset, const uint8_t point[128]);

// KDF_TREE with HMAC-Streebog-256 (R 50.1.113-2016): K(i) = HMAC(K, [i]_R || label || 00 || seed ||
// [L]) with a seed of seed_len zero bytes, the counter r bytes wide.
Bytes kdf_tree(const Bytes& K, const std::string& label, std::size_t seed_len, unsigned r, std::size_t out_len);

// The verifier the card keeps for a role.
struct Verifier {
  uint32_t paramset = 2;
  Bytes salt = Bytes(16, 0);  // as the card reports it: the protocol salt reversed
  uint8_t index = 1;
  bool cofactor = true;
  bool prehash = false;
  Bytes point;                // Q_PW, carrier encoding
};

// Q_PW = int(PBKDF2-HMAC-Streebog-512(PW, salt, 2000)) * Q_index, for a verifier made on the card's
// side (the initial password of a model). salt is the card's order.
Verifier make_verifier(uint32_t paramset, const std::string& password, const Bytes& salt, uint8_t index,
                       bool prehash);

// One exchange at a time. Counters follow RFC 8133: the first counts consecutive failures (reset
// by a success), the second all failures, the third every completed exchange.
class Responder {
 public:
  Verifier verifier;
  bool has_counters = false;
  uint32_t counters[3] = {10, 10, 10};
  uint32_t counter_limits[3] = {10, 10, 10};
  Bytes fixed_beta;  // big-endian; empty: drawn at random

  // u1 in, u2 out: 0, or 0x8010006B for a u1 off the curve, 0x8010006C when a counter is spent.
  uint32_t first(const uint8_t u1[128], uint8_t u2[128]);
  // MAC_A in, MAC_B out: 0, or 0x8010006B (counted) for a MAC_A that does not match.
  uint32_t second(const uint8_t mac_a[32], uint8_t mac_b[32]);
  // K of the last successful exchange (empty when none).
  const Bytes& key() const { return key_; }
  void forget();

 private:
  Bytes u1_, u2_;  // protocol coordinates of the exchange (little-endian X || Y)
  Bytes pending_;  // K before MAC_A is checked
  Bytes key_;
  bool in_exchange_ = false;
};

// The card's half of a session: keys derived from K by the session type (0 GOST 28147-89 counter
// mode, 2 Magma CTR, 3 AES-256 CTR), with the message counter both sides keep.
class SmSession {
 public:
  SmSession(uint32_t type, const Bytes& K);
  // A write: the host's cryptogram and MAC; false (and nothing out) when the MAC does not match.
  bool open(const Bytes& cryptogram, const Bytes& mac, Bytes& plain);
  // A read: the cryptogram the host decrypts.
  Bytes seal(const Bytes& plain);
  void corrupt_key() { enc_[0] ^= 0x01; }
  uint32_t type() const { return type_; }

 private:
  uint32_t type_;
  Bytes enc_, mac_;
  uint64_t counter_ = 0;  // types 2 and 3
  uint64_t stream_ = 0;   // type 0: bytes of the key stream used so far in this direction
  bool stream_writes_ = true;
  Bytes crypt(const Bytes& in, bool write);
  Bytes mac_of(const Bytes& data);
};

}  // namespace vcard::sespake
