// The Java, Zivud and PRO secure messaging.
#include <algorithm>

#include "azu/crypto/hash.h"
#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/pack.h"
#include "libapdu/tlv.h"

namespace libapdu {

namespace {

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
void append(Bytes& to, std::initializer_list<uint8_t> from) { to.insert(to.end(), from.begin(), from.end()); }
void append(Bytes& to, std::span<const uint8_t> from) { to.insert(to.end(), from.begin(), from.end()); }

// Zero bytes up to the next multiple of 8.
void zero_fill(Bytes& b) { b.resize((b.size() + 7) / 8 * 8, 0x00); }

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (!crypto_random(b.data(), int(n))) ExternalRaise(status::malformed);
  return b;
}

bool same_mac(const Bytes& a, std::span<const uint8_t> b) { return azu::crypto::equal_ct(a, b); }

// The reply must hold at least two bytes; both callers check that first.
Bytes status_word_of(const Bytes& reply) { return Bytes(reply.end() - 2, reply.end()); }

}  // namespace

// Java, Zivud -------------------------------------------------------------------------------------

Bytes CPackJava::challengeGet() {
  Bytes reply = applet_.sendChecked(challengeCommand());
  // Eight challenge bytes and the two-byte status word; the resize drops the latter.
  if (reply.size() != 10) ExternalRaise(status::malformed);
  reply.resize(8);
  return reply;
}

void CPackJava::sm(const Bytes& command, Bytes& answer) {
  Bytes header, data;
  uint16_t le = 0;
  // Key slots 1 and 2 encrypt and authenticate the command, 3 and 4 decrypt and verify the answer;
  // keyGet raises if a needed slot is empty.
  parse_capdu(command, header, data, le);
  header[0] |= 0x04;
  // Both values are new for every command. n is sent inside the body and enters the MAC of the
  // answer, which ties the answer to this command.
  const Bytes iv = random_bytes(8), n = random_bytes(8);
  Bytes challenge = challengeGet();
  // Only the last byte is raised, without a carry: FF becomes 00.
  challenge[7] = uint8_t(challenge[7] + 1);

  Bytes cryptogram;
  if (!crypto_sm_enc(keyGet(1), data, cryptogram, iv)) ExternalRaise(status::malformed);
  Bytes body{0x32};
  add_12(body, cryptogram, 0xFF);
  append(body, {0x22, 0x08});
  append(body, iv);
  append(body, {0x34, 0x02, 0x01, 0x3E, 0x33, 0x08});
  append(body, n);
  // The challenge must stay the last object of the body: its eight bytes are covered by the MAC
  // and then overwritten by it, so the challenge itself is not sent.
  append(body, {0x0D, 0x08});
  append(body, challenge);
  if (body.size() > 0xFFFF) ExternalRaise(status::wrong_shape);

  // The Lc form is chosen first: the MAC covers the command as sent, without its Le.
  const uint32_t expected = uint32_t(le) + 32;
  const bool short_form = body.size() <= 254 && expected <= 256;
  Bytes secured = header;
  if (short_form) {
    add_1(secured, body);
  } else {
    secured.push_back(0x00);
    add_w(secured, uint16_t(body.size()));
    append(secured, body);
  }
  Bytes mac;
  if (!crypto_sm_mac(keyGet(2), secured, mac)) ExternalRaise(status::malformed);
  // Replaces the challenge at the end with the MAC, leaving every length already written valid.
  std::copy(mac.begin(), mac.end(), secured.end() - 8);
  if (short_form)
    secured.push_back(uint8_t(expected));  // 256 is written 00
  else
    add_w(secured, uint16_t(std::min<uint32_t>(expected, 0x10000)));  // 65536 is written 00 00

  const Bytes reply = applet_.sendChecked(secured);
  if (reply.size() <= 11) ExternalRaise(status::malformed);
  const std::span<const uint8_t> r(reply.data() + reply.size() - 10, 8);
  // The last 12 bytes are a two-byte object header, the 8-byte MAC and the status word; what
  // precedes them is the answer body. The size check above keeps this subtraction in range.
  const Bytes answer_body(reply.begin(), reply.end() - 12);
  Bytes mac_input = answer_body;
  append(mac_input, n);
  // The status word is part of the MAC input, so a changed status fails the comparison.
  append(mac_input, {reply[reply.size() - 2], reply.back(), 0x0D, 0x08});
  Bytes answer_mac;
  if (!crypto_sm_mac(keyGet(4), mac_input, answer_mac) || !same_mac(answer_mac, r))
    ExternalRaise(status::malformed);

  Bytes result;
  // A four-byte body is not decrypted, and the caller then gets just the status word.
  if (answer_body.size() != 4) {
    const auto answer_iv = find_record(answer_body, 0x22);
    const auto answer_cryptogram = find_record(answer_body, 0x32);
    if (!crypto_sm_dec(keyGet(3), Bytes(answer_cryptogram.begin(), answer_cryptogram.end()), result,
                       Bytes(answer_iv.begin(), answer_iv.end())))
      ExternalRaise(status::malformed);
  }
  append(result, status_word_of(reply));
  answer = std::move(result);
}

// PRO ---------------------------------------------------------------------------------------------

void CPackPro::sm(const Bytes& command, Bytes& answer) {
  Bytes header, data;
  uint16_t le = 0;
  parse_capdu(command, header, data, le);
  // 232 bytes would make Lc 256, which one byte cannot carry.
  if (data.size() > kMaxData) ExternalRaise(status::wrong_shape);
  if (applet_.sender() == nullptr) ExternalRaise(status::not_offered);
  // Set before the MAC is computed, because the MAC covers the header as it is sent. The same
  // changed header also opens the MAC input of the answer.
  header[0] |= 0x0C;

  Bytes cryptogram;
  if (!crypto_sm_enc(keyGet(3), data, cryptogram, {})) ExternalRaise(status::malformed);
  // The length counts the 01 byte as well as the cryptogram.
  Bytes d87{0x87, uint8_t(cryptogram.size() + 1), 0x01};
  append(d87, cryptogram);
  Bytes mac_input = header;
  // Header and objects are each filled to a multiple of 8, so the next part starts on a block
  // boundary; a part that already fits gets no extra block.
  mac_input.resize(8, 0x00);
  append(mac_input, d87);
  zero_fill(mac_input);
  append(mac_input, {0x97, 0x01, 0xFF});
  zero_fill(mac_input);
  Bytes mac;
  if (!crypto_sm_mac_pro(keyGet(1), mac_input, mac)) ExternalRaise(status::malformed);

  Bytes secured = header;
  // The 13 bytes are 97 01 FF, 8E 08 and the 8-byte MAC. A 232-byte cryptogram makes d87 235 bytes
  // long and Lc 248.
  secured.push_back(uint8_t(d87.size() + 13));
  append(secured, d87);
  append(secured, {0x97, 0x01, 0xFF, 0x8E, 0x08});
  append(secured, mac);
  secured.push_back(0xFF);

  Bytes reply;
  // The status word is handed to the caller in answer, not judged here.
  applet_.sender()->send(secured, reply);
  if (reply.size() == 2) {
    answer = reply;  // cards answer errors bare
    return;
  }
  if (reply.size() < 2) ExternalRaise(status::malformed);
  const Bytes body(reply.begin(), reply.end() - 2);
  const auto v87 = find_record(body, 0x87);
  const auto v8e = find_record(body, 0x8E);
  Bytes answer_mac_input = header;
  answer_mac_input.resize(8, 0x00);
  append(answer_mac_input, {0x87, uint8_t(v87.size())});
  append(answer_mac_input, v87);
  Bytes answer_mac;
  if (!crypto_sm_mac_pro(keyGet(1), answer_mac_input, answer_mac) || !same_mac(answer_mac, v8e))
    ExternalRaise(status::malformed);
  // Must come before the decryption, which skips the first byte of the value, the counterpart of
  // the 01 put in front of the command's cryptogram.
  if (v87.empty()) ExternalRaise(status::malformed);
  Bytes result;
  if (!crypto_sm_dec(keyGet(3), Bytes(v87.begin() + 1, v87.end()), result, {})) ExternalRaise(status::malformed);
  append(result, status_word_of(reply));
  answer = std::move(result);
}

}  // namespace libapdu
