#include "cards/models/sm.h"

#include <stdexcept>

#include "cards/apdu.h"

namespace vcard {

SmCard::SmCard(SmConfig config, bool t0, Switches switches) : t0_(t0), codec_(config), switches_(switches) {}

Bytes SmCard::atr() const {
  // Historical bytes "SM".
  return t0_ ? Bytes{0x3B, 0x02, 0x53, 0x4D} : Bytes{0x3B, 0x82, 0x80, 0x01, 0x53, 0x4D, 0x1D};
}

void SmCard::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  codec_.restart();
  chain_.clear();
  held_command_.reset();
}

void SmCard::power_off() { reset(); }

void SmCard::set_switches(Switches s) {
  std::lock_guard<std::mutex> lock(mutex_);
  switches_ = s;
}

uint64_t SmCard::mac_counter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return codec_.mac_counter();
}

std::vector<Bytes> SmCard::plain_commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plain_commands_;
}

Bytes SmCard::serve_plain(const Bytes& plain) {
  plain_commands_.push_back(plain);
  auto c = parse(plain);
  if (!c) return reply(sw::kWrongLength);
  if (c->ins == 0xA4) return reply(sw::kOk);
  if (c->ins == 0xB0 && c->data.empty()) {
    Bytes data(c->has_le ? c->ne : 0);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(c->p1p2() + i);
    return reply(data, sw::kOk);
  }
  return reply(sw::kInsNotSupported);
}

Bytes SmCard::transmit(const Bytes& capdu) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto c = parse(capdu);
  if (!c) return reply(sw::kWrongLength);
  if (chain_.pending() || (c->ins == 0xC0 && c->cla == 0x00)) {
    if (auto r = chain_.answer(*c)) return *r;
  }
  if (held_command_) {
    // The command that drew 6Cxx, again: with the Le the card asked for, under T=0 appended.
    auto held = parse(*held_command_);
    const bool again = held && held->header() == c->header() && held->data == c->data && c->ne == held_ne_;
    held_command_.reset();
    if (again) return held_answer_;
  }
  if (switches_.sw6988) return reply(sw::kSmObjectsWrong);
  auto plain = codec_.unwrap_command(capdu);
  if (!plain) return reply(sw::kSmObjectsWrong);
  Bytes answer = codec_.wrap_answer(serve_plain(*plain), switches_.flip_mac);
  const std::size_t body = answer.size() - 2;
  if (switches_.sw6c) {
    held_command_ = capdu;
    held_answer_ = answer;
    held_ne_ = (body & 0xFF) == 0 ? 256 : static_cast<uint32_t>(body & 0xFF);
    return reply(static_cast<uint16_t>(0x6C00 | (body & 0xFF)));
  }
  if (switches_.sw61) return chain_.begin(Bytes(answer.begin(), answer.end() - 2));
  return answer;
}

namespace {

std::unique_ptr<Card> make_sm(const std::string& args) {
  auto a = parse_args(args, {"format", "padding", "mac", "t0", "flip-mac", "sw6988", "sw61", "sw6c"});
  SmConfig config;
  if (a.count("format")) {
    if (a["format"] == "iso") {
      config.format = SmFormat::iso;
    } else if (a["format"] == "envelope") {
      config.format = SmFormat::envelope;
    } else {
      throw std::invalid_argument("sm: format is iso or envelope");
    }
  }
  if (a.count("padding")) {
    if (a["padding"] != "0" && a["padding"] != "1") throw std::invalid_argument("sm: padding is 0 or 1");
    config.padding = a["padding"] == "1";
  }
  if (a.count("mac")) {
    if (a["mac"] != "4" && a["mac"] != "8") throw std::invalid_argument("sm: mac is 4 or 8");
    config.kind = a["mac"] == "4" ? sm_keys::kKindGost89 : sm_keys::kKindKuznyechik;
  }
  SmCard::Switches s;
  s.flip_mac = a.count("flip-mac") != 0;
  s.sw6988 = a.count("sw6988") != 0;
  s.sw61 = a.count("sw61") != 0;
  s.sw6c = a.count("sw6c") != 0;
  return std::make_unique<SmCard>(config, a.count("t0") != 0, s);
}

const ModelRegistration registration("sm", make_sm);

}  // namespace
}  // namespace vcard
