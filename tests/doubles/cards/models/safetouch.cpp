// safetouch[:status=SW][,fault=bare-init|short-value] — a reader that hashes: the F0 01 commands
//   F0 01 <alg> 01 00                      INIT: answers a one-byte hash handle
//   F0 01 <alg> 02 <n+1> <handle> <n data>  DATA
//   F0 01 <alg> 03 01 <handle> 00          GETVAL: answers the value; the hash ends
// with algorithm bytes 2 (SHA-1), 1 (GOST R 34.11-94), 4 and 5 (GOST R 34.11-2012, 256 and 512
// bits), hashing with OpenSSL and the GOST engine; another algorithm byte draws 6B00, an unknown
// handle 6A88. status=SW answers every hashing command with SW instead; fault=bare-init answers
// INIT with a bare 9000, fault=short-value gives values one byte short. Other commands: SELECT
// 9000, anything else 6D00.
#include <map>
#include <memory>
#include <stdexcept>

#include "cards/apdu.h"
#include "cards/openssl_gost.h"

namespace vcard {
namespace {

const char* digest_of(uint8_t alg) {
  switch (alg) {
    case 1: return "md_gost94";
    case 2: return "sha1";
    case 4: return "md_gost12_256";
    case 5: return "md_gost12_512";
    default: return nullptr;
  }
}

class SafeTouchCard : public Card {
 public:
  SafeTouchCard(std::optional<uint16_t> status, bool bare_init, bool short_value)
      : status_(status), bare_init_(bare_init), short_value_(short_value) {}

  Bytes atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
  void reset() override { hashes_.clear(); }
  void power_off() override { hashes_.clear(); }

  Bytes transmit(const Bytes& capdu) override {
    auto c = parse(capdu);
    if (!c) return reply(sw::kWrongLength);
    if (c->cla != 0xF0 || c->ins != 0x01) return reply(c->ins == 0xA4 ? sw::kOk : sw::kInsNotSupported);
    if (status_) return reply(*status_);
    const char* name = digest_of(c->p1);
    if (!name) return reply(sw::kWrongP1P2);
    switch (c->p2) {
      case 0x01: return init(name, c->p1);
      case 0x02: return data(*c);
      case 0x03: return value(*c);
      default: return reply(sw::kWrongP1P2);
    }
  }

 private:
  struct Hash {
    uint8_t alg;
    std::unique_ptr<ossl::Digest> digest;
  };

  Bytes init(const char* name, uint8_t alg) {
    const uint8_t handle = next_handle_++;
    hashes_[handle] = Hash{alg, std::make_unique<ossl::Digest>(name)};
    return bare_init_ ? reply(sw::kOk) : reply(Bytes{handle}, sw::kOk);
  }

  Hash* find(const Command& c) {
    if (c.data.empty()) return nullptr;
    auto it = hashes_.find(c.data[0]);
    return it == hashes_.end() || it->second.alg != c.p1 ? nullptr : &it->second;
  }

  Bytes data(const Command& c) {
    Hash* h = find(c);
    if (!h) return reply(0x6A88);
    h->digest->update(c.data.data() + 1, c.data.size() - 1);
    return reply(sw::kOk);
  }

  Bytes value(const Command& c) {
    Hash* h = find(c);
    if (!h) return reply(0x6A88);
    Bytes v = h->digest->final();
    hashes_.erase(c.data[0]);
    if (short_value_) v.pop_back();
    return reply(v, sw::kOk);
  }

  const std::optional<uint16_t> status_;
  const bool bare_init_, short_value_;
  std::map<uint8_t, Hash> hashes_;
  uint8_t next_handle_ = 1;
};

const ModelRegistration registration("safetouch", [](const std::string& args) -> std::unique_ptr<Card> {
  auto a = parse_args(args, {"status", "fault"});
  std::optional<uint16_t> status;
  if (a.count("status")) {
    Bytes sw = from_hex(a["status"]);
    if (sw.size() != 2) throw std::invalid_argument("safetouch: status is a status word (status=6600)");
    status = static_cast<uint16_t>(sw[0] << 8 | sw[1]);
  }
  const std::string fault = a.count("fault") ? a["fault"] : "";
  if (!fault.empty() && fault != "bare-init" && fault != "short-value")
    throw std::invalid_argument("safetouch: fault is bare-init or short-value");
  return std::make_unique<SafeTouchCard>(status, fault == "bare-init", fault == "short-value");
});

}  // namespace
}  // namespace vcard
