#include "cards/etoken/etoken_card.h"

#include <algorithm>
#include "cards/openssl_gost.h"

namespace vcard::etoken {

namespace {

bool is_get_response(const Command& c) { return c.ins == 0xC0 && c.apdu_case <= 2; }

// Class bit 10 without the secure-messaging bits: a piece of a chained command.
bool chained_piece(const Command& c) { return (c.cla & 0x10) != 0 && (c.cla & 0x0C) == 0; }

}  // namespace

void EtokenCard::drop_card_state() {
  chain_.clear();
  chained_.clear();
}

std::string EtokenCard::digest() const {
  std::string image;
  for (const auto& p : personalities_) p->feed_digest(image);
  const Bytes d = ossl::digest("sha1", reinterpret_cast<const uint8_t*>(image.data()), image.size());
  return to_hex(d, false);
}

void EtokenCard::write_into(uint16_t fid, const std::function<void()>& apply) {
  for (auto it = write_faults_.begin(); it != write_faults_.end(); ++it) {
    if (!it->fires(fid)) continue;
    const bool before = it->before;
    write_faults_.erase(it);
    if (!before) apply();
    throw CardPulled();
  }
  apply();
}

void EtokenCard::power_on() {
  drop_card_state();
  AppletCard::power_on();
}

void EtokenCard::reset() {
  drop_card_state();
  AppletCard::reset();
}

Bytes EtokenCard::protected_answer(Bytes answer) {
  if (!bare_pending_ || answer.size() < 2) return answer;
  bare_pending_ = false;
  return Bytes(answer.end() - 2, answer.end());
}

// An extended Lc followed by a one-byte Le (the GOST applet's long attribute writes) is taken as
// the extended form with Le 00 00, and a header with Lc 00 and Le 00 (the DataStore logout) as the
// header with Le 00.
static Bytes extended_le_of(const Bytes& capdu) {
  if (capdu.size() == 6 && capdu[4] == 0x00 && capdu[5] == 0x00) return Bytes(capdu.begin(), capdu.end() - 1);
  if (capdu.size() < 8 || capdu[4] != 0x00 || capdu.size() != size_t(capdu[5] << 8 | capdu[6]) + 8) return capdu;
  Bytes whole = capdu;
  whole.push_back(0x00);
  return whole;
}

Bytes EtokenCard::transmit(const Bytes& given) {
  const Bytes capdu = extended_le_of(given);
  auto c = parse(capdu);
  if (!c) return AppletCard::transmit(capdu);
  if (options_.gr_loop && is_get_response(*c)) return reply(0x6101);
  if (chain_.pending() || is_get_response(*c)) {
    if (auto waiting = chain_.answer(*c)) return *waiting;
  }
  const auto here = current();
  const bool chains = !here || std::find(unchained_.begin(), unchained_.end(), *here) == unchained_.end();
  if (chains && chained_piece(*c)) {
    chained_.insert(chained_.end(), c->data.begin(), c->data.end());
    return reply(sw::kOk);
  }
  Bytes command = capdu;
  if (!chained_.empty()) {
    Command whole = *c;
    whole.data.insert(whole.data.begin(), chained_.begin(), chained_.end());
    chained_.clear();
    command = build(whole);
  }
  return answer_form(*c, AppletCard::transmit(command));
}

// Answers with data as the options shape them; without options only an answer longer than a
// short command can take goes through 61xx.
Bytes EtokenCard::answer_form(const Command& c, Bytes answer) {
  if (answer.size() <= 2) return answer;
  const uint16_t status = status_of(answer);
  answer.resize(answer.size() - 2);
  if (options_.gr_loop) return reply(0x6101);
  if (options_.t0) {
    const bool exact_le = c.apdu_case == 2 && c.ne != 256 && !c.extended;
    if (exact_le && c.ne == answer.size()) return reply(answer, status);
    if (exact_le && answer.size() <= 256) return reply(uint16_t(0x6C00 | (answer.size() & 0xFF)));
    return chain_.begin(std::move(answer), status);
  }
  if (!c.extended && answer.size() > 256) return chain_.begin(std::move(answer), status);
  return reply(answer, status);
}

}  // namespace vcard::etoken
