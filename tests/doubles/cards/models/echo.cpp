// echo[:t0]: SELECT answers 9000; READ BINARY answers as many bytes as its Le asks; any other
// command with data answers as many bytes as its P1||P2 names: through 61xx and GET RESPONSE under t0 (ATR
// 3B 00), directly otherwise (ATR 3B 80 80 01 01). The answer bytes count up from 00.
#include "cards/apdu.h"
#include "cards/t0.h"

namespace vcard {
namespace {

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

class EchoCard : public Card {
 public:
  explicit EchoCard(bool t0) : t0_(t0) {}

  Bytes atr() const override { return t0_ ? Bytes{0x3B, 0x00} : Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}; }
  void reset() override { chain_.clear(); }
  void power_off() override { chain_.clear(); }

  Bytes transmit(const Bytes& capdu) override {
    auto c = parse(capdu);
    if (!c) return reply(sw::kWrongLength);
    if (t0_) {
      if (auto r = chain_.answer(*c)) return *r;
    }
    if (c->ins == 0xA4) return reply(sw::kOk);
    if (c->ins == 0xB0 && c->data.empty()) return reply(counting(c->has_le ? c->ne : 0), sw::kOk);
    if (c->data.empty()) return reply(sw::kInsNotSupported);
    Bytes data = counting(c->p1p2());
    return t0_ ? chain_.begin(std::move(data)) : reply(data, sw::kOk);
  }

 private:
  const bool t0_;
  GetResponseChain chain_;
};

const ModelRegistration registration("echo", [](const std::string& args) -> std::unique_ptr<Card> {
  auto a = parse_args(args, {"t0"});
  return std::make_unique<EchoCard>(a.count("t0") != 0);
});

}  // namespace
}  // namespace vcard
