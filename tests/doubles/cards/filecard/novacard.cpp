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

#include "cards/filecard/iso_fs.h"

namespace vcard::filecard {
namespace {

const Bytes kApplet = {'R', 'I', 'R', 'U', 'R'};
const Bytes kCardManager = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
constexpr uint16_t kMasterFile = 0x3F00;

class NovaCard : public IsoFsCard {
 public:
  explicit NovaCard(const std::map<std::string, std::string>& args)
      : IsoFsCard(named_atr("NOVACARD"), args, Template::kFcp62) {
    user_.value = packed_block(user_pin_text(), '7');
    admin_.value = packed_block(admin_pin_text(), '7');
    for (uint16_t folder : {0x1000, 0x1100})
      for (unsigned n = 1; n <= 10; ++n)
        if (n != 7) add_ef(static_cast<uint16_t>(folder + n), folder, n, fixed_size(n));
    add_ef(0x0B07, kMasterFile, 7, fixed_size(7));
    if (!args.count("no-admin")) add_ef(0x0B0B, kMasterFile, 0, 16);
  }

 protected:
  void session_ended() override {
    IsoFsCard::session_ended();
    folder_ = kMasterFile;
  }

  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4) return select(c);
    if (c.cla == 0x80 && c.ins == 0xCA && c.p1p2() == 0x9F7F) {
      if (!in_manager_) return reply(sw::kFileNotFound);
      return reply(life_cycle_data("novacard"), sw::kOk);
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
    if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return binary(c, 0x6982, 0x6A84);
    return reply(sw::kInsNotSupported);
  }

 private:
  Bytes select(const Command& c) {
    in_manager_ = false;
    if (c.p1 == 0x04) {
      if (c.data == kApplet) {
        // Selecting the applet again resets its security state: the module's logout.
        user_.verified = admin_.verified = false;
        folder_ = kMasterFile;
        current_.reset();
        return reply(sw::kOk);
      }
      if (c.data == kCardManager) {
        in_manager_ = true;
        current_.reset();
        return reply({0x6F, 0x03, 0x84, 0x01, 0x00}, sw::kOk);
      }
      return reply(sw::kFileNotFound);
    }
    if (c.p1 == 0x00 && c.data.empty()) {
      folder_ = kMasterFile;
      current_.reset();
      return reply(sw::kOk);
    }
    if (c.data.size() != 2) return reply(sw::kWrongLength);
    const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    if (c.p1 == 0x00) {
      if (id == 0x1000 || id == 0x1100) {
        folder_ = id;
        current_.reset();
        return reply(sw::kOk);
      }
      if (id == 0x0B0B) return select_ef(id, false);  // the current EF moves
      return reply(sw::kFileNotFound);
    }
    if (c.p1 != 0x02) return reply(sw::kWrongP1P2);
    const Ef* e = ef(id);
    if (e == nullptr || id == 0x0B0B || (e->df != folder_ && id != 0x0B07)) return reply(sw::kFileNotFound);
    return select_ef(id, true);
  }

  uint16_t folder_ = kMasterFile;
  bool in_manager_ = false;
};

const CardRegistration registration("novacard", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<NovaCard>(parse_args(args, with_common_options({"no-admin"})));
});

}  // namespace
}  // namespace vcard::filecard
