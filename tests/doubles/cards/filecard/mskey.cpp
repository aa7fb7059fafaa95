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

#include "cards/filecard/store.h"

namespace vcard::filecard {
namespace {

const Bytes kApplet = {'M', 'S', 'K', 'E', 'Y', 'K', 'C'};

Bytes block_of(const std::string& pin) {
  Bytes b(8, '7');
  std::copy(pin.begin(), pin.end(), b.begin());
  return b;
}

class MsKeyCard : public FileCardStore {
 public:
  MsKeyCard(const std::map<std::string, std::string>& args)
      : FileCardStore(named_atr("MSKEY"), args) {
    user_.value = block_of(user_pin_text());
    std::string folders = args.count("folders") ? args.at("folders") : "AB";
    for (char l : folders) {
      if (l < 'A' || l > 'P') throw std::invalid_argument("mskey: folders are letters A to P");
      for (unsigned n = 1; n <= 6; ++n) files_[static_cast<uint16_t>(((l - 'A') * 16 + n) & 0xFF)] = make(n);
    }
    files_[0x0007] = make(7);
  }

 protected:
  void session_ended() override { current_.reset(); }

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
    if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return binary(c);
    return reply(sw::kInsNotSupported);
  }

 private:
  static File make(unsigned n) { return File{Bytes(fixed_size(n), 0), true, 0}; }
  static unsigned number_of(uint16_t id) { return id == 0x0007 ? 7 : id & 0x0F; }

  Bytes select(const Command& c) {
    if (c.p1 == 0x04) {
      if (c.data != kApplet) return reply(sw::kFileNotFound);
      current_.reset();
      return reply(sw::kOk);
    }
    if (c.p1 != 0x00 || c.data.size() != 2) return reply(sw::kWrongP1P2);
    const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    auto it = files_.find(id);
    if (it == files_.end()) return reply(sw::kFileNotFound);
    current_ = id;
    if (c.p2 == 0x0C) return reply(sw::kOk);
    const std::size_t size = it->second.data.size();
    return reply({0x62, 0x0B, 0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x82, 0x01, 0x01,
                  0x83, 0x02, c.data[0], c.data[1]},
                 sw::kOk);
  }

  Bytes binary(const Command& c) {
    if (!current_) return reply(0x6986);
    File& f = files_.at(*current_);
    const std::size_t offset = c.p1p2() & 0x7FFF;
    if (c.ins == 0xB0) {
      if (needs_pin_to_read(number_of(*current_), f) && !user_.verified) return reply(0x6982);
      return read(f, offset, c.ne, 0x6B00);
    }
    if (!user_.verified) return reply(0x6982);
    return reply(write(f, offset, c.data, 0x6B00));
  }

  std::map<uint16_t, File> files_;
  std::optional<uint16_t> current_;
};

const CardRegistration registration("mskey", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<MsKeyCard>(parse_args(args, with_common_options({"folders"})));
});

}  // namespace
}  // namespace vcard::filecard
