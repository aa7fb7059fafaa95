#include "cards/peer/pro_sm.h"

#include <openssl/crypto.h>

#include "cards/apdu.h"
#include "cards/peer/des3.h"

namespace vcard {

namespace {

void zero_fill(Bytes& b) { b.resize((b.size() + 7) / 8 * 8, 0x00); }

}  // namespace

ProSmCard::ProSmCard(Bytes mac_key, Bytes enc_key, Bytes atr)
    : k1_(std::move(mac_key)), k3_(std::move(enc_key)), atr_(std::move(atr)) {}

Bytes ProSmCard::run(const Bytes& header, const Bytes& data) const {
  if (header == Bytes{0x80, 0xEE, 0x00, 0x00}) return reply(data, sw::kOk);
  if (header == Bytes{0x00, 0xCA, 0x01, 0x81}) return reply(object, sw::kOk);
  if (inner) return inner(header, data);
  return reply(sw::kInsNotSupported);
}

Bytes ProSmCard::transmit(const Bytes& capdu) {
  const auto c = parse(capdu);
  if (!c) return reply(sw::kWrongLength);
  if ((c->cla & 0x0C) != 0x0C) return run(c->header(), c->data);
  const Bytes& d = c->data;
  // 87 L 01 E, 97 01 FF, 8E 08 MAC
  if (d.size() < 3 + 8 + 3 + 10 || d[0] != 0x87 || d[2] != 0x01 || size_t(d[1]) + 2 + 3 + 10 != d.size())
    return reply(sw::kSmObjectsWrong);
  const size_t d87_end = 2 + size_t(d[1]);
  const Bytes d87(d.begin(), d.begin() + long(d87_end)), e(d.begin() + 3, d.begin() + long(d87_end));
  if (!std::equal(d.begin() + long(d87_end), d.begin() + long(d87_end + 5), Bytes{0x97, 0x01, 0xFF, 0x8E, 0x08}.begin()))
    return reply(sw::kSmObjectsWrong);
  Bytes input = c->header();
  input.resize(8, 0x00);
  input.insert(input.end(), d87.begin(), d87.end());
  zero_fill(input);
  input.insert(input.end(), {0x97, 0x01, 0xFF});
  zero_fill(input);
  const Bytes mac = des3::retail_mac(k1_, des3::pad_m1(input));
  if (CRYPTO_memcmp(mac.data(), d.data() + d.size() - 8, 8) != 0 || e.size() % 8 != 0) return reply(sw::kSmObjectsWrong);
  const auto plain = des3::unpad_m2(des3::cbc(false, k3_, {}, e));
  if (!plain) return reply(sw::kSmObjectsWrong);

  const Bytes header{uint8_t(c->cla & ~0x0C), c->ins, c->p1, c->p2};
  const Bytes answer = run(header, *plain);
  if (answer.size() == 2) return answer;  // errors and data-less answers go bare
  const Bytes data(answer.begin(), answer.end() - 2);
  Bytes v87{0x01};
  const Bytes cryptogram = des3::cbc(true, k3_, {}, des3::pad_m2(data));
  v87.insert(v87.end(), cryptogram.begin(), cryptogram.end());
  Bytes answer_input = c->header();
  answer_input.resize(8, 0x00);
  answer_input.insert(answer_input.end(), {0x87, uint8_t(v87.size())});
  answer_input.insert(answer_input.end(), v87.begin(), v87.end());
  const Bytes answer_mac = des3::retail_mac(k1_, des3::pad_m1(answer_input));
  Bytes out{0x87, uint8_t(v87.size())};
  out.insert(out.end(), v87.begin(), v87.end());
  out.insert(out.end(), {0x8E, 0x08});
  out.insert(out.end(), answer_mac.begin(), answer_mac.end());
  out.insert(out.end(), answer.end() - 2, answer.end());
  return out;
}

}  // namespace vcard
