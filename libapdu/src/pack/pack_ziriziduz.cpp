// The ZIRiziduz command chaining and secure messaging.
#include <algorithm>

#include "azu/crypto/legacy.h"
#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/pack.h"
#include "libapdu/tlv.h"

namespace libapdu {

namespace {

// Stops a card that keeps announcing more data from holding the loop forever.
constexpr uint32_t kMaxGetResponseRounds = 256;
constexpr size_t kMinModulusBits = 1024;
// Values go out in whole 32-bit words: 2016 bits are 63 words or 252 bytes, and one word more
// would make 256.
constexpr size_t kMaxModulusBits = 2016;  // the one-byte Lc of 80 86 carries at most 252 bytes of A

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
void append(Bytes& to, std::initializer_list<uint8_t> from) { to.insert(to.end(), from.begin(), from.end()); }

// A big-endian number without its leading zero bytes.
Bytes significant(const Bytes& n) {
  const auto first = std::find_if(n.begin(), n.end(), [](uint8_t b) { return b != 0; });
  return Bytes(first, n.end());
}

// a <=> b as unsigned big-endian numbers.
int compare(const Bytes& a, const Bytes& b) {
  // Without their leading zeros the longer number is the larger, and 00 01 equals 01.
  const Bytes x = significant(a), y = significant(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const auto m = std::mismatch(x.begin(), x.end(), y.begin());
  if (m.first == x.end()) return 0;
  return *m.first < *m.second ? -1 : 1;
}

size_t bit_length(const Bytes& n) {
  const Bytes s = significant(n);
  if (s.empty()) return 0;
  size_t bits = 8 * (s.size() - 1);
  // Counts the bits of the top byte: 01 FF gives 8 + 1 = 9.
  for (uint8_t top = s[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// The number as whole 32-bit words, most significant first.
Bytes as_words(const Bytes& n) {
  // Five significant bytes are rounded up to 8, taken from the end of n, so n must be at least
  // that long.
  const size_t length = (significant(n).size() + 3) / 4 * 4;
  return Bytes(n.end() - long(length), n.end());
}

// Leading zero words are dropped from the result, so it can be shorter than the modulus; sm
// therefore checks the length of the shared value.
Bytes power(const Bytes& base, const Bytes& exponent, const Bytes& modulus) {
  Bytes out;
  if (azu::crypto::mod_exp_ct(base, exponent, modulus, out) != 0) ExternalRaise(status::malformed);
  return as_words(out);
}

// The value of the first BER-TLV element with the tag, walking from the start of the data.
Bytes ber_value(const Bytes& data, uint32_t tag) {
  // Steps from element to element without entering nested ones. A missing tag throws FormatError,
  // which sm turns into a malformed error.
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  while (p < end) {
    const CBERTLV element(p, end);
    if (element.tag == tag) return Bytes(element.value, element.next());
    p = element.next();
  }
  throw FormatError("no element of the tag in the group answer");
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (!crypto_random(b.data(), int(n))) ExternalRaise(status::malformed);
  return b;
}

// One secured piece: 87 81 L 01 E, then 8E 08 and the retail MAC over the counter block, the
// piece's header, 80 00 00 00 and the 87 object.
Bytes protected_piece(const Bytes& header, const Bytes& piece, const Bytes& kenc, const Bytes& kmac,
                      uint32_t counter) {
  Bytes cryptogram;
  if (!crypto_sm_enc_vuraro(kenc, piece, cryptogram, {})) ExternalRaise(status::malformed);
  Bytes d87{0x87, 0x81, uint8_t(cryptogram.size() + 1), 0x01};
  append(d87, cryptogram);
  Bytes mac_input(7, 0x00);
  // Only the low byte of the counter enters the block; counter 0 gives seven zero bytes and 01.
  mac_input.push_back(uint8_t(counter + 1));
  append(mac_input, header);
  append(mac_input, {0x80, 0x00, 0x00, 0x00});
  append(mac_input, d87);
  Bytes mac;
  if (!crypto_sm_mac_vuraro(kmac, mac_input, mac)) ExternalRaise(status::malformed);
  Bytes command = header;
  // The 10 bytes are 8E 08 and the MAC. A 16-byte cryptogram gives 87 81 11 01 and 20 bytes in
  // d87, hence an Lc of 30.
  command.push_back(uint8_t(d87.size() + 10));
  append(command, d87);
  append(command, {0x8E, 0x08});
  append(command, mac);
  return command;
}

}  // namespace

// Appends the data of every reply to result, without status words, and returns the last reply
// whole. A bad final status is raised here, so callers that continue hold an accepted reply.
Bytes CPackZiriziduz::sendAndCollect(const Bytes& command, Bytes& result) {
  ISender* sender = applet_.sender();
  IAppError* error = applet_.error();
  if (sender == nullptr || error == nullptr) ExternalRaise(status::not_offered);
  Bytes reply;
  sender->send(command, reply);
  for (uint32_t round = 0;; ++round) {
    if (reply.size() < 2) ExternalRaise(status::malformed);
    result.insert(result.end(), reply.begin(), reply.end() - 2);
    const uint8_t sw1 = reply[reply.size() - 2], sw2 = reply.back();
    // 6D00 means the instruction is unknown: it is judged, not followed. A GET RESPONSE answered
    // 6Dxx is judged too.
    const bool waiting = sw1 == 0x61 || (sw1 == 0x6D && sw2 != 0x00 && round == 0);
    if (!waiting) break;
    if (round == kMaxGetResponseRounds) ExternalRaise(status::malformed);
    // The low status byte becomes Le: after 61 10 the card is asked for 16 bytes.
    sender->send({0x00, 0xC0, 0x00, 0x00, sw2}, reply);
  }
  error->raiseSW(error->extractSW(reply));
  return reply;
}

void CPackZiriziduz::chain(const Bytes& command, Bytes& answer) {
  Bytes header, data;
  uint16_t le = 0;
  parse_capdu(command, header, data, le);
  Bytes result, last;
  if (data.empty()) {
    last = sendAndCollect(command, result);
  } else {
    size_t offset = 0;
    // The strict comparison leaves a non-empty last piece: data of exactly two kPiece lengths goes
    // out as one chained piece and one final piece.
    for (; data.size() - offset > kPiece; offset += kPiece) {
      Bytes piece = header;
      // This class bit tells the card that more pieces follow; the final piece goes without it and
      // is the one that carries Le.
      piece[0] |= 0x10;
      piece.push_back(uint8_t(kPiece));
      piece.insert(piece.end(), data.begin() + long(offset), data.begin() + long(offset + kPiece));
      sendAndCollect(piece, result);
    }
    Bytes piece = header;
    add_1(piece, Bytes(data.begin() + long(offset), data.end()));
    piece.push_back(0x00);
    last = sendAndCollect(piece, result);
  }
  // result holds data only, so the final status word is added once, at the end.
  result.insert(result.end(), last.end() - 2, last.end());
  answer = std::move(result);
}

// kenc is r[0..15] xor s[0..15], and kmac is r[16..31] xor s[24..39]. Bytes 16 to 23 of s are not
// used, which is why s must have 40 bytes.
void CPackZiriziduz::sessionKeys(const Bytes& r, const Bytes& s, Bytes& kenc, Bytes& kmac) {
  if (r.size() < 32 || s.size() < 40) ExternalRaise(status::malformed);
  kenc.assign(16, 0);
  kmac.assign(16, 0);
  for (size_t i = 0; i < 16; ++i) {
    kenc[i] = uint8_t(r[i] ^ s[i]);
    kmac[i] = uint8_t(r[16 + i] ^ s[24 + i]);
  }
}

// Accepts g and y only from 2 to p - 2: the powers of 0, 1 and p - 1 take at most two values, so
// the shared secret could be predicted. The bit length is tested first, so p.back() is not reached
// for an empty p.
void CPackZiriziduz::checkGroup(const Bytes& g, const Bytes& p, const Bytes& y) {
  const size_t bits = bit_length(p);
  if (bits < kMinModulusBits || bits > kMaxModulusBits || (p.back() & 1) == 0) ExternalRaise(status::malformed);
  Bytes p_minus_1 = p;
  p_minus_1.back() = uint8_t(p_minus_1.back() - 1);  // p is odd: no borrow
  const Bytes one{0x01};
  for (const Bytes* v : {&g, &y})
    if (compare(*v, one) <= 0 || compare(*v, p_minus_1) >= 0) ExternalRaise(status::malformed);
}

void CPackZiriziduz::closeChannel() { applet_.sendChecked({0x80, 0x86, 0xFF, 0xFF}); }

void CPackZiriziduz::sm(const Bytes& command, Bytes& answer) {
  Bytes header, data;
  uint16_t le = 0;
  parse_capdu(command, header, data, le);  // a malformed command is refused before any exchange
  header[0] |= 0x0C;
  // A new secret exponent for each call, so every command runs in a channel with its own keys.
  const Bytes u = random_bytes(20);

  Bytes group;
  chain({0x80, 0x48, 0x00, 0x80, 0x00}, group);
  // chain ends its answer with the status word, which must go before the elements are walked.
  group.resize(group.size() - 2);
  Bytes g, p, y;
  try {
    if (group.empty()) throw FormatError("empty group answer");
    g = ber_value(group, 0x80);
    p = ber_value(group, 0x81);
    y = ber_value(group, 0x82);
  } catch (const FormatError&) {
    ExternalRaise(status::malformed);
  }
  checkGroup(g, p, y);
  // A Diffie-Hellman exchange: a is sent to the card, while s stays here and unmasks the key
  // material the card returns.
  const Bytes a = power(g, u, p), s = power(y, u, p);
  if (s.size() < 40) ExternalRaise(status::malformed);

  Bytes open{0x80, 0x86, 0x00, 0x00};
  add_1(open, a);
  open.push_back(0x00);
  const Bytes masked = applet_.sendChecked(open);
  // 32 masked bytes and the status word.
  if (masked.size() < 34) ExternalRaise(status::malformed);
  Bytes kenc, kmac;
  sessionKeys(Bytes(masked.begin(), masked.begin() + 32), s, kenc, kmac);

  Bytes result, last;
  try {
    if (data.empty()) {
      last = sendAndCollect(command, result);  // nothing to protect: sent as it is
    } else {
      uint32_t counter = 0;
      for (size_t offset = 0; offset < data.size();) {
        const bool more = data.size() - offset > kPiece;
        const size_t length = more ? kPiece : data.size() - offset;
        Bytes piece_header = header;
        // Set before the piece is protected, since the MAC covers this header.
        if (more) piece_header[0] |= 0x10;
        const Bytes piece(data.begin() + long(offset), data.begin() + long(offset + length));
        last = sendAndCollect(protected_piece(piece_header, piece, kenc, kmac, counter), result);
        // A command of three pieces uses the counters 0, 2 and 4, so its MAC blocks end in 01, 03
        // and 05.
        counter += more ? 2 : 1;
        offset += length;
      }
    }
  } catch (const CAException& e) {
    // A card status closes the channel first (its answer is not judged); a lost transport cannot.
    if (e.code < 0x10000 && applet_.sender() != nullptr) {
      // A failure while closing is swallowed so that the original error is the one rethrown below.
      try {
        Bytes ignored;
        applet_.sender()->send({0x80, 0x86, 0xFF, 0xFF}, ignored);
      } catch (const CAException&) {
      }
    }
    throw;
  }
  result.insert(result.end(), last.end() - 2, last.end());
  // Closed before answer is assigned: if closing raises, the caller's answer stays unchanged.
  closeChannel();
  answer = std::move(result);
}

}  // namespace libapdu
