#include "cards/filecard/store.h"

#include <algorithm>
#include <stdexcept>

namespace vcard::filecard {

std::size_t fixed_size(unsigned number) {
  switch (number) {
    case 1: case 2: case 4: case 5: return 128;
    case 3: return 2048;
    case 6: return 256;
    case 7: return 64;
    default: return 2048;  // certificates and extensions
  }
}

bool secret_file(unsigned number) { return number == 1 || number == 2 || number == 4 || number == 5; }

bool needs_pin_to_read(unsigned number, const File& f) {
  return secret_file(number) && std::any_of(f.data.begin(), f.data.end(), [](uint8_t b) { return b != 0; });
}

FileCardStore::FileCardStore(Bytes atr, const std::map<std::string, std::string>& args) : atr_(std::move(atr)) {
  if (auto it = args.find("pins"); it != args.end()) {
    const auto slash = it->second.find('/');
    user_text_ = it->second.substr(0, slash);
    if (slash != std::string::npos) admin_text_ = it->second.substr(slash + 1);
    if (user_text_.empty() || user_text_.size() > 8 || admin_text_.empty() || admin_text_.size() > 8)
      throw std::invalid_argument("pins=USER/ADMIN takes PINs of 1 to 8 characters");
  }
  if (auto it = args.find("tries"); it != args.end()) {
    tries_ = static_cast<unsigned>(std::stoul(it->second));
    if (tries_ == 0 || tries_ > 15) throw std::invalid_argument("tries=N takes 1 to 15");
  }
  t0_ = args.count("t0") != 0;
  user_.tries = user_.max = admin_.tries = admin_.max = tries_;
}

void FileCardStore::end_session() {
  user_.verified = admin_.verified = false;
  chain_.clear();
  session_ended();
}

Bytes FileCardStore::transmit(const Bytes& capdu) {
  auto c = parse(capdu);
  if (!c) return reply(sw::kWrongLength);
  if (t0_) {
    if (auto r = chain_.answer(*c)) return *r;
  }
  Bytes a = answer(*c);
  if (!t0_ || a.size() <= 2) return a;
  // T=0: data goes out through GET RESPONSE when the command carried no Le, and a case 2 command
  // whose Le is not what the card has hears 6Cxx.
  const uint16_t status = status_of(a);
  Bytes data(a.begin(), a.end() - 2);
  if (!c->has_le) return chain_.begin(std::move(data), status);
  if (c->apdu_case == 2 && c->ne != 256 && c->ne > data.size())
    return reply(static_cast<uint16_t>(0x6C00 | (data.size() & 0xFF)));
  return a;
}

Bytes FileCardStore::verify(Pin& pin, const Bytes& given, uint16_t blocked_sw) {
  if (pin.blocked()) return reply(blocked_sw);
  if (given == pin.value) {
    pin.tries = pin.max;
    pin.verified = true;
    return reply(sw::kOk);
  }
  pin.verified = false;
  --pin.tries;
  if (pin.tries == 0) return reply(blocked_sw);
  return reply(static_cast<uint16_t>(0x63C0 | pin.tries));
}

Bytes FileCardStore::read(const File& f, std::size_t offset, std::size_t ne, uint16_t past_end) {
  if (offset > f.data.size() || (offset == f.data.size() && ne != 0)) return reply(past_end);
  const std::size_t n = std::min(ne, f.data.size() - offset);
  return reply(Bytes(f.data.begin() + offset, f.data.begin() + offset + n), sw::kOk);
}

uint16_t FileCardStore::write(File& f, std::size_t offset, const Bytes& data, uint16_t past_end) {
  if (offset + data.size() > f.data.size()) return past_end;
  std::copy(data.begin(), data.end(), f.data.begin() + offset);
  return sw::kOk;
}

namespace {

std::map<std::string, Factory>& cards() {
  static std::map<std::string, Factory> registry;
  return registry;
}

const ModelRegistration registration("card", [](const std::string& args) -> std::unique_ptr<Card> {
  const auto comma = args.find(',');
  const std::string name = args.substr(0, comma);
  auto it = cards().find(name);
  if (it == cards().end()) throw std::invalid_argument("unknown file card \"" + name + "\" (card:NAME[,OPTION...])");
  return it->second(comma == std::string::npos ? std::string() : args.substr(comma + 1));
});

}  // namespace

void register_card(const std::string& name, Factory factory) { cards()[name] = std::move(factory); }

Bytes card_number(const std::string& model) {
  uint32_t h = 2166136261u;
  for (char ch : model) h = (h ^ static_cast<uint8_t>(ch)) * 16777619u;
  return {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
          static_cast<uint8_t>(h)};
}

Bytes life_cycle_data(const std::string& model) {
  Bytes a = {0x9F, 0x7F, 0x2A};
  for (uint8_t i = 0; i < 42; ++i) a.push_back(static_cast<uint8_t>(0x40 + i));
  const Bytes serial = card_number(model);
  std::copy(serial.begin(), serial.end(), a.begin() + 15);
  return a;
}

Bytes named_atr(const std::string& name, uint8_t extra) {
  // 3B, T0 (TD1 and the count of historical bytes), TD1 = 80 (T=0 next), TD2 = 01 (T=1), then the
  // historical bytes: 80 (category) and the name, and TCK.
  Bytes hist = {0x80};
  hist.insert(hist.end(), name.begin(), name.end());
  if (extra != 0) hist.push_back(extra);
  if (hist.size() > 15) hist.resize(15);
  Bytes atr = {0x3B, static_cast<uint8_t>(0x80 | hist.size()), 0x80, 0x01};
  atr.insert(atr.end(), hist.begin(), hist.end());
  uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

}  // namespace vcard::filecard
