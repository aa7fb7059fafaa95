// card:rosan[,pins=USER/ADMIN][,tries=N][,t0] — the Rosan card: the application 52 6F 73 61 6E 00 01
// with class-B0 commands; the root (folder 0) and the folders D01 and D02 (1 and 2), each with the
// fixed-size files 1 to 7; a user PIN of 6 to 8 characters and an administrator PIN of 8, sent as
// typed after a role byte (0 the user, 1 the administrator); the card managers
// A0 00 00 00 03 00 00 00 and A0 00 00 01 51 00 00 00 with their life-cycle data.
//   00 A4 04 00 app / 00 A4 04 0C manager      select the application or a card manager
//   80 CA 9F 7F 00                             life-cycle data (in a card manager)
//   B0 20 00 00 role PIN / B0 20 00 00 role    verify / query (9000 when verified, else 63Cx)
//   B0 24 01 08 role PIN                       change (after the role's or the administrator's verify)
//   B0 A4 01 nn / B0 A4 02 nn 02               select folder nn / file nn of the current folder (its size)
//   B0 B0 hh ll 01 n n / B0 D0 hh ll data      read n bytes / write
// Blocked: 6983. Missing login: 6982. Past the end: 6A84. No file selected: 6709.
#include <stdexcept>

#include "cards/filecard/store.h"

namespace vcard::filecard {
namespace {

const Bytes kApplication = {0x52, 0x6F, 0x73, 0x61, 0x6E, 0x00, 0x01};
const Bytes kCardManagers[] = {{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
                               {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00}};

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class RosanCard : public FileCardStore {
 public:
  explicit RosanCard(const std::map<std::string, std::string>& args) : FileCardStore(named_atr("ROSAN"), args) {
    if (user_pin_text().size() < 6 || admin_pin_text().size() != 8)
      throw std::invalid_argument("rosan: the user PIN has 6 to 8 characters, the administrator's 8");
    user_.value = as_bytes(user_pin_text());
    admin_.value = as_bytes(admin_pin_text());
    for (unsigned folder : {0u, 1u, 2u})
      for (unsigned n = 1; n <= 7; ++n) files_[{folder, n}] = File{Bytes(fixed_size(n), 0), true, 0};
  }

 protected:
  void session_ended() override {
    folder_ = 0;
    file_ = 0;
    in_manager_ = false;
  }

  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x04) return select_by_name(c);
    if (c.cla == 0x80 && c.ins == 0xCA && c.p1p2() == 0x9F7F)
      return in_manager_ ? reply(life_cycle_data("rosan"), sw::kOk) : reply(sw::kFileNotFound);
    if (c.cla != 0xB0) return reply(sw::kClaNotSupported);
    switch (c.ins) {
      case 0x20: return verify_command(c);
      case 0x24: return change_command(c);
      case 0xA4: return select(c);
      case 0xB0:
      case 0xD0: return transfer(c);
      default: return reply(sw::kInsNotSupported);
    }
  }

 private:
  Pin* pin_of(uint8_t role) { return role == 1 ? &admin_ : role == 0 ? &user_ : nullptr; }

  Bytes select_by_name(const Command& c) {
    in_manager_ = false;
    if (c.data == kApplication) {
      // Selecting the application again resets its security state: the module's logout.
      user_.verified = admin_.verified = false;
      folder_ = 0;
      file_ = 0;
      return reply(sw::kOk);
    }
    for (const Bytes& m : kCardManagers)
      if (c.data == m) {
        in_manager_ = true;
        return reply(sw::kOk);
      }
    return reply(sw::kFileNotFound);
  }

  Bytes verify_command(const Command& c) {
    if (c.data.empty()) return reply(sw::kWrongLength);
    Pin* pin = pin_of(c.data[0]);
    if (pin == nullptr) return reply(sw::kWrongData);
    if (c.data.size() == 1) {
      if (pin->blocked()) return reply(0x6983);
      return reply(pin->verified ? sw::kOk : static_cast<uint16_t>(0x63C0 | pin->tries));
    }
    return verify(*pin, Bytes(c.data.begin() + 1, c.data.end()), 0x6983);
  }

  Bytes change_command(const Command& c) {
    if (c.p1p2() != 0x0108 || c.data.size() < 2) return reply(sw::kWrongLength);
    Pin* pin = pin_of(c.data[0]);
    if (pin == nullptr) return reply(sw::kWrongData);
    const std::size_t len = c.data.size() - 1;
    if (len > 8 || (pin == &admin_ ? len != 8 : len < 6)) return reply(sw::kWrongLength);
    if (!pin->verified && !admin_.verified) return reply(pin == &admin_ ? 0x6701 : 0x6702);
    pin->value.assign(c.data.begin() + 1, c.data.end());
    pin->tries = pin->max;
    return reply(sw::kOk);
  }

  Bytes select(const Command& c) {
    if (c.p1 == 0x01) {
      if (c.p2 > 2) return reply(sw::kFileNotFound);
      folder_ = c.p2;
      file_ = 0;
      return reply(sw::kOk);
    }
    if (c.p1 != 0x02) return reply(sw::kWrongP1P2);
    auto it = files_.find({folder_, c.p2});
    if (it == files_.end()) return reply(sw::kFileNotFound);
    file_ = c.p2;
    const std::size_t size = it->second.data.size();
    return reply({static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}, sw::kOk);
  }

  Bytes transfer(const Command& c) {
    if (file_ == 0) return reply(0x6709);
    File& f = files_.at({folder_, file_});
    const std::size_t offset = c.p1p2() & 0x7FFF;
    if (c.ins == 0xB0) {
      if (c.data.size() != 1) return reply(sw::kWrongLength);
      if (needs_pin_to_read(file_, f) && !user_.verified) return reply(0x6982);
      if (offset + c.data[0] > f.data.size()) return reply(0x6A84);
      return read(f, offset, c.data[0], 0x6A84);
    }
    if (!user_.verified) return reply(0x6982);
    return reply(write(f, offset, c.data, 0x6A84));
  }

  std::map<std::pair<unsigned, unsigned>, File> files_;
  unsigned folder_ = 0, file_ = 0;
  bool in_manager_ = false;
};

const CardRegistration registration("rosan", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<RosanCard>(parse_args(args, with_common_options({})));
});

}  // namespace
}  // namespace vcard::filecard
