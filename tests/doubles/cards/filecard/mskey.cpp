// mskey[:folders=AB][,pins=USER][,tries=N][,t0] — the MS_KEY card: the applet "MSKEYKC" with
// folders of fixed-size EFs 00(base + n) (base = (letter - 'A') x 16, n = 1 to 6) and the shared
// EF 0007; one user PIN (reference 7D, an 8-byte block padded with '7').
//   00 A4 04 0C "MSKEYKC"           select the applet
//   00 A4 00 04 00 id FF            select an EF with FCP: 62 L 80 02 size 82 01 01 83 02 id
//   00 A4 00 0C 00 id               select without an answer
//   00 CA 00 01 04                  card number
//   00 20 00 7D block / 00 24 01 7D block / 80 52 00 7D   verify, change (after verify), log out
//   00 B0 / 00 D6                   read and update the current EF
// Blocked: 63C0. Missing login: 6982. Past the end: 6B00.
#include <stdexcept>

#include "cards/filecard/iso_fs.h"

namespace vcard::filecard {
namespace {

const Bytes kApplet = {'M', 'S', 'K', 'E', 'Y', 'K', 'C'};
constexpr uint16_t kApp = 0;  // the applet's EFs live in no dedicated file

class MsKeyCard : public IsoFsCard {
 public:
  MsKeyCard(const std::map<std::string, std::string>& args)
      : IsoFsCard(named_atr("MSKEY"), args, Template::kFcp62) {
    user_.value = ascii_block(user_pin_text(), '7');
    std::string folders = args.count("folders") ? args.at("folders") : "AB";
    for (char l : folders) {
      if (l < 'A' || l > 'P') throw std::invalid_argument("mskey: folders are letters A to P");
      for (unsigned n = 1; n <= 6; ++n) add_ef(static_cast<uint16_t>(((l - 'A') * 16 + n) & 0xFF), kApp, n, fixed_size(n));
    }
    add_ef(0x0007, kApp, 7, fixed_size(7));
  }

 protected:
  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4) return select(c);
    if (c.cla == 0x00 && c.ins == 0xCA && c.p1p2() == 0x0001) return reply(card_number("mskey"), sw::kOk);
    if (c.cla == 0x00 && c.ins == 0x20 && c.p1p2() == 0x007D) {
      if (c.data.size() != 8) return reply(sw::kWrongLength);
      return verify(user_, c.data, 0x63C0);
    }
    if (c.cla == 0x00 && c.ins == 0x24 && c.p1p2() == 0x017D) {
      if (c.data.size() != 8) return reply(sw::kWrongLength);
      if (!user_.verified) return reply(0x6982);
      user_.value = c.data;
      return reply(sw::kOk);
    }
    if (c.cla == 0x80 && c.ins == 0x52) {
      user_.verified = false;
      return reply(sw::kOk);
    }
    if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return binary(c, 0x6982, 0x6B00);
    return reply(sw::kInsNotSupported);
  }

 private:
  Bytes select(const Command& c) {
    if (c.p1 == 0x04) {
      if (c.data != kApplet) return reply(sw::kFileNotFound);
      current_.reset();
      return reply(sw::kOk);
    }
    if (c.p1 != 0x00 || c.data.size() != 2) return reply(sw::kWrongP1P2);
    return select_ef(static_cast<uint16_t>(c.data[0] << 8 | c.data[1]), c.p2 != 0x0C);
  }
};

const CardRegistration registration("mskey", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<MsKeyCard>(parse_args(args, with_common_options({"folders"})));
});

}  // namespace
}  // namespace vcard::filecard
