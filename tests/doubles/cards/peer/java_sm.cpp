#include "cards/peer/java_sm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "cards/apdu.h"
#include "cards/peer/des3.h"

namespace vcard {

namespace {

// Elements: a tag byte, a length byte (FF: two more bytes), the value.
std::optional<Bytes> element(const Bytes& body, uint8_t tag) {
  size_t i = 0;
  while (i + 2 <= body.size()) {
    const uint8_t t = body[i];
    size_t len = body[i + 1], at = i + 2;
    if (len == 0xFF) {
      if (at + 2 > body.size()) return std::nullopt;
      len = size_t(body[at]) << 8 | body[at + 1];
      at += 2;
    }
    if (at + len > body.size()) return std::nullopt;
    if (t == tag) return Bytes(body.begin() + long(at), body.begin() + long(at + len));
    i = at + len;
  }
  return std::nullopt;
}

void put_element(Bytes& to, uint8_t tag, const Bytes& value) {
  to.push_back(tag);
  if (value.size() >= 0xFF) {
    to.insert(to.end(), {0xFF, uint8_t(value.size() >> 8), uint8_t(value.size())});
  } else {
    to.push_back(uint8_t(value.size()));
  }
  to.insert(to.end(), value.begin(), value.end());
}

Bytes random8() {
  Bytes b(8);
  RAND_bytes(b.data(), 8);
  return b;
}

}  // namespace

JavaSmCard::JavaSmCard(std::array<Bytes, 5> keys, uint8_t challenge_ins)
    : keys_(std::move(keys)), challenge_ins_(challenge_ins) {}

Bytes JavaSmCard::transmit(const Bytes& capdu) {
  const auto c = parse(capdu);
  if (!c) return reply(sw::kWrongLength);
  if (c->ins == 0xA4 && (c->cla & 0x04) == 0) return reply(sw::kOk);  // a SELECT, not a protected one
  if (c->cla == 0x80 && c->ins == challenge_ins_ && c->p1 == 0x01) {
    Bytes ch = random8();
    challenge_ = ch;
    return reply(ch, sw::kOk);
  }
  if ((c->cla & 0x04) == 0) return reply(sw::kClaNotSupported);
  Bytes n;
  const auto inner_command = unwrap(capdu, n);
  challenge_.reset();  // one challenge, one command
  if (!inner_command) return reply(sw::kSmObjectsWrong);
  Bytes inner_answer;
  const Bytes header{uint8_t(c->cla & ~0x04), c->ins, c->p1, c->p2};
  if (header == Bytes{0x80, 0xEE, 0x00, 0x00})
    inner_answer = reply(*inner_command, sw::kOk);
  else if (inner)
    inner_answer = inner(header, *inner_command);
  else
    inner_answer = reply(sw::kInsNotSupported);
  return wrap(inner_answer, n);
}

std::optional<Bytes> JavaSmCard::unwrap(const Bytes& capdu, Bytes& n) {
  const auto c = parse(capdu);
  if (!challenge_ || !c || c->data.size() < 10) return std::nullopt;
  const Bytes& body = c->data;
  const auto e = element(body, 0x32), iv = element(body, 0x22), nn = element(body, 0x33), m = element(body, 0x0D);
  if (!e || !iv || !nn || !m || iv->size() != 8 || nn->size() != 8 || m->size() != 8) return std::nullopt;
  if (!std::equal(m->begin(), m->end(), body.end() - 8)) return std::nullopt;  // the MAC ends the body
  // The command as sent without its Le, the challenge + 1 in the MAC's place.
  Bytes covered = c->header();
  if (c->extended)
    covered.insert(covered.end(), {0x00, uint8_t(body.size() >> 8), uint8_t(body.size())});
  else
    covered.push_back(uint8_t(body.size()));
  covered.insert(covered.end(), body.begin(), body.end() - 8);
  Bytes expected_challenge = *challenge_;
  expected_challenge[7] = uint8_t(expected_challenge[7] + 1);
  covered.insert(covered.end(), expected_challenge.begin(), expected_challenge.end());
  const Bytes mac = des3::full_mac(keys_[2], des3::pad_m2(covered));
  if (CRYPTO_memcmp(mac.data(), m->data(), 8) != 0) return std::nullopt;
  if (e->size() % 8 != 0 || e->empty()) return std::nullopt;
  auto plain = des3::unpad_m2(des3::cbc(false, keys_[1], *iv, *e));
  if (!plain) return std::nullopt;
  last_extended = c->extended;
  last_ne = c->ne;
  last_inner = *plain;
  n = *nn;
  return plain;
}

void JavaSmCard::prepare_answer(const Bytes& data) {
  const Bytes iv = random8();
  prepared_ = std::make_pair(iv, des3::cbc(true, keys_[3], iv, des3::pad_m2(data)));
}

Bytes JavaSmCard::wrap(const Bytes& inner_answer, const Bytes& n) const {
  const Bytes data(inner_answer.begin(), inner_answer.end() - 2);
  const uint8_t sw1 = inner_answer[inner_answer.size() - 2], sw2 = inner_answer.back();
  Bytes body;
  if (prepared_) {
    put_element(body, 0x22, prepared_->first);
    put_element(body, 0x32, prepared_->second);
  } else if (data.empty()) {
    body = {0x99, 0x02, sw1, sw2};
  } else {
    const Bytes iv = random8();
    put_element(body, 0x22, iv);
    put_element(body, 0x32, des3::cbc(true, keys_[3], iv, des3::pad_m2(data)));
  }
  Bytes covered = body;
  covered.insert(covered.end(), n.begin(), n.end());
  covered.insert(covered.end(), {sw1, sw2, 0x0D, 0x08});
  Bytes mac = des3::full_mac(keys_[4], des3::pad_m2(covered));
  if (flip_answer_mac) mac[0] ^= 0x01;
  Bytes answer = body;
  answer.insert(answer.end(), {0x0E, 0x08});
  answer.insert(answer.end(), mac.begin(), mac.end());
  answer.insert(answer.end(), {sw1, sw2});
  return answer;
}

}  // namespace vcard
