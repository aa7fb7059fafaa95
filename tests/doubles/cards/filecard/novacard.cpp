// card:novacard[,no-admin][,pins=USER/ADMIN][,tries=N][,t0] — the Novacard card: the applet "RIRUR"
// over a master file with the folders (DFs) 1000 and 1100, fixed-size EFs folder + n (n = 1 to A),
// the shared EF 0B07 and, unless no-admin, 0B0B; the card manager A0 00 00 00 03 00 00 with a
// 45-byte life-cycle answer (GET DATA 9F7F). A user PIN (reference 0A) and an administrator PIN
// (0B), each presented as 4 packed digit bytes (low four bits of each character, padded with '7').
//   00 A4 00 00 / 00 A4 00 0C id / 00 A4 04 0C "RIRUR"   master file, folder or 0B0B, applet
//   00 A4 02 00 id 00        an EF of the current folder (or 0B07): 62 L 80 02 size 82 01 01 83 02 id
//   00 20 00 0A|0B packed    verify       00 24 00 0A|0B old new   change (its holder)
//   00 2C 02 0A new          reset the user PIN (after the administrator's verify)
//   00 B0 / 00 D6            read and update the current EF
// Blocked: 6984. Missing login: 6982. Past the end: 6A84.
#include <stdexcept>

#include "cards/filecard/store.h"

namespace vcard::filecard {
namespace {

const Bytes kApplet = {'R', 'I', 'R', 'U', 'R'};
const Bytes kCardManager = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
constexpr uint16_t kMasterFile = 0x3F00;

Bytes packed(const std::string& pin) {
  Bytes a(8, '7');
  std::copy(pin.begin(), pin.end(), a.begin());
  Bytes p(4);
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((a[2 * i] & 0x0F) << 4 | (a[2 * i + 1] & 0x0F));
  return p;
}

class NovaCard : public FileCardStore {
 public:
  explicit NovaCard(const std::map<std::string, std::string>& args) : FileCardStore(named_atr("NOVACARD"), args) {
    user_.value = packed(user_pin_text());
    admin_.value = packed(admin_pin_text());
    for (uint16_t folder : {0x1000, 0x1100})
      for (unsigned n = 1; n <= 10; ++n)
        if (n != 7) files_[static_cast<uint16_t>(folder + n)] = File{Bytes(fixed_size(n), 0), true, 0};
    files_[0x0B07] = File{Bytes(fixed_size(7), 0), true, 0};
    if (!args.count("no-admin")) files_[0x0B0B] = File{Bytes(16, 0), true, 0};
  }

 protected:
  void session_ended() override {
    folder_ = kMasterFile;
    current_ = 0;
  }

  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4) return select(c);
    if (c.cla == 0x80 && c.ins == 0xCA && c.p1p2() == 0x9F7F) {
      if (!in_manager_) return reply(sw::kFileNotFound);
      Bytes cplc = {0x9F, 0x7F, 0x2A};
      for (uint8_t i = 0; i < 42; ++i) cplc.push_back(static_cast<uint8_t>(0x40 + i));
      const Bytes serial = card_number("novacard");
      std::copy(serial.begin(), serial.end(), cplc.begin() + 15);
      return reply(cplc, sw::kOk);
    }
    if (c.cla == 0x00 && c.ins == 0x20 && (c.p2 == 0x0A || c.p2 == 0x0B)) {
      if (c.data.size() != 4) return reply(sw::kWrongLength);
      return verify(c.p2 == 0x0A ? user_ : admin_, c.data, 0x6984);
    }
    if (c.cla == 0x00 && c.ins == 0x24 && (c.p2 == 0x0A || c.p2 == 0x0B)) {
      if (c.data.size() != 8) return reply(sw::kWrongLength);
      Pin& pin = c.p2 == 0x0A ? user_ : admin_;
      const Bytes answer = verify(pin, Bytes(c.data.begin(), c.data.begin() + 4), 0x6984);
      if (status_of(answer) != sw::kOk) return answer;
      pin.value.assign(c.data.begin() + 4, c.data.end());
      return reply(sw::kOk);
    }
    if (c.cla == 0x00 && c.ins == 0x2C && c.p1p2() == 0x020A) {
      if (c.data.size() != 4) return reply(sw::kWrongLength);
      if (!admin_.verified) return reply(0x6982);
      user_.value = c.data;
      user_.tries = user_.max;
      return reply(sw::kOk);
    }
    if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return binary(c);
    return reply(sw::kInsNotSupported);
  }

 private:
  static unsigned number_of(uint16_t id) { return id == 0x0B07 ? 7 : id & 0x0F; }

  Bytes select(const Command& c) {
    in_manager_ = false;
    if (c.p1 == 0x04) {
      if (c.data == kApplet) {
        folder_ = kMasterFile;
        current_ = 0;
        return reply(sw::kOk);
      }
      if (c.data == kCardManager) {
        in_manager_ = true;
        current_ = 0;
        return reply({0x6F, 0x03, 0x84, 0x01, 0x00}, sw::kOk);
      }
      return reply(sw::kFileNotFound);
    }
    if (c.p1 == 0x00 && c.data.empty()) {
      folder_ = kMasterFile;
      current_ = 0;
      return reply(sw::kOk);
    }
    if (c.data.size() != 2) return reply(sw::kWrongLength);
    const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    if (c.p1 == 0x00) {
      if (id == 0x1000 || id == 0x1100) {
        folder_ = id;
        current_ = 0;
        return reply(sw::kOk);
      }
      if (id == 0x0B0B && files_.count(id)) {
        current_ = id;  // the current EF moves
        return reply(sw::kOk);
      }
      return reply(sw::kFileNotFound);
    }
    if (c.p1 != 0x02) return reply(sw::kWrongP1P2);
    const bool here = id == 0x0B07 || (folder_ != kMasterFile && (id & 0xFF00) == folder_);
    auto it = files_.find(id);
    if (!here || it == files_.end()) return reply(sw::kFileNotFound);
    current_ = id;
    const std::size_t size = it->second.data.size();
    return reply({0x62, 0x0B, 0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x82, 0x01, 0x01,
                  0x83, 0x02, c.data[0], c.data[1]},
                 sw::kOk);
  }

  Bytes binary(const Command& c) {
    if (current_ == 0) return reply(0x6986);
    File& f = files_.at(current_);
    const std::size_t offset = c.p1p2() & 0x7FFF;
    if (c.ins == 0xB0) {
      if (needs_pin_to_read(number_of(current_), f) && !user_.verified) return reply(0x6982);
      return read(f, offset, c.ne, 0x6A84);
    }
    if (!user_.verified) return reply(0x6982);
    return reply(write(f, offset, c.data, 0x6A84));
  }

  std::map<uint16_t, File> files_;
  uint16_t folder_ = kMasterFile;
  uint16_t current_ = 0;
  bool in_manager_ = false;
};

const CardRegistration registration("novacard", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<NovaCard>(parse_args(args, with_common_options({"no-admin"})));
});

}  // namespace
}  // namespace vcard::filecard
