// card:mpcosemv[,unit=1], card:gemalto [,pins=USER/ADMIN][,tries=N][,t0] — the MPCOS-EMV and Gemalto
// cards: a master file with the dedicated files "RIRUR" (1000) and "KEYS1" (2000), found by name
// with a 16-byte tag 85 (bytes 3-4 the identifier, 7-8 a file's size). MPCOS-EMV keeps container
// file n at DF + n + 1 and counts offsets in words of 4 bytes (of 1 with unit=1, whose ATR has 0x41
// at byte 13); one user PIN verified as an 8-byte block padded with '7'. Gemalto keeps file n at
// DF + n, files 7 and 8 at 3F03 and 3F04 of the master file, answers the applet
// "ZudaveRozKeyCont", and has a user and an administrator PIN verified as blocks padded with zero
// bytes; "RIRUR" is its root (the module selects no DF there).
//   00 A4 00 0C 3F00 / 00 A4 04 00 name 00 / 00 A4 01 0C id   master file, DF or applet by name, DF by id
//   00 A4 02 00 id 00                an EF of the current DF (or of the master file): 85 10 ...
//   00 20 04 00 block (MPCOS-EMV), 00 20 00 00|01 block (Gemalto)   verify
//   80 24 P1 P2 old new              change (packed digits, padded with '7', Gemalto '8'); P2 01 the
//                                    administrator's PIN, P1 01 the administrator sets the user's
//   80 C0 02 A1 08                   serial number     00 B0 / 00 D6   read, update (P1-P2 in words)
// Blocked: 6983. Missing login: 6982. Past the end: 6A84.
#include <stdexcept>

#include "cards/filecard/iso_fs.h"

namespace vcard::filecard {
namespace {

const Bytes kApplet = {'Z', 'u', 'd', 'a', 'v', 'e', 'R', 'o', 'z', 'K', 'e', 'y', 'C', 'o', 'n', 't'};
constexpr uint16_t kMasterFile = 0x3F00;
const std::map<std::string, uint16_t> kFolders = {{"RIRUR", 0x1000}, {"KEYS1", 0x2000}};

// The text a packed block stands for: its digits without the trailing pad digits.
std::string unpacked(const Bytes& packed, char pad) {
  std::string s;
  for (uint8_t b : packed) {
    s.push_back(static_cast<char>('0' + (b >> 4)));
    s.push_back(static_cast<char>('0' + (b & 0x0F)));
  }
  while (!s.empty() && s.back() == pad) s.pop_back();
  return s;
}

class EmvCard : public IsoFsCard {
 public:
  EmvCard(bool gemalto, const std::map<std::string, std::string>& args)
      : IsoFsCard(gemalto ? named_atr("GEMALTO")
                          : named_atr("MPCOSEMV", args.count("unit") && args.at("unit") == "1" ? 0x41 : 0x34),
                  args, Template::kTag85),
        gemalto_(gemalto),
        pad_(gemalto ? '8' : '7') {
    if (args.count("unit") && (gemalto || args.at("unit") != "1")) throw std::invalid_argument("mpcosemv: unit=1 only");
    unit_ = !gemalto && args.count("unit") ? 1 : 4;
    texts_[0] = user_pin_text();
    texts_[1] = admin_pin_text();
    set_pins();
    for (const auto& [name, df] : kFolders)
      for (unsigned n = 1; n <= 10; ++n) {
        if (gemalto && (n == 7 || n == 8)) continue;
        add_ef(static_cast<uint16_t>(df + n + (gemalto ? 0 : 1)), df, n, fixed_size(n));
      }
    if (gemalto) {
      add_ef(0x3F03, kMasterFile, 7, fixed_size(7));
      add_ef(0x3F04, kMasterFile, 8, fixed_size(8));
    }
  }

 protected:
  void session_ended() override {
    IsoFsCard::session_ended();
    df_ = kMasterFile;
  }

  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4) return select(c);
    if (c.cla == 0x80 && c.ins == 0xC0 && c.p1p2() == 0x02A1) {
      Bytes serial = card_number(gemalto_ ? "gemalto" : "mpcosemv");
      serial.insert(serial.end(), {0x01, 0x02, 0x03, 0x04});
      return reply(serial, sw::kOk);
    }
    if (c.cla == 0x00 && c.ins == 0x20) {
      if (c.data.size() != 8) return reply(sw::kWrongLength);
      if (!gemalto_ && c.p1p2() != 0x0400) return reply(sw::kWrongP1P2);
      if (gemalto_ && c.p1p2() > 0x0001) return reply(sw::kWrongP1P2);
      return verify(c.p2 == 0x01 ? admin_ : user_, c.data, 0x6983);
    }
    if (c.cla == 0x80 && c.ins == 0x24) return change(c);
    if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return binary(c, 0x6982, 0x6A84);
    return reply(sw::kInsNotSupported);
  }

 private:
  void set_pins() {
    user_.value = ascii_block(texts_[0], gemalto_ ? 0 : '7');
    admin_.value = ascii_block(texts_[1], 0);
  }

  // Its holder changes a PIN with the old one; the administrator sets the user's (P1 01).
  Bytes change(const Command& c) {
    if (c.data.size() != 8) return reply(sw::kWrongLength);
    const bool admin_target = c.p2 == 0x01, by_admin = c.p1 == 0x01;
    if ((!gemalto_ && c.p1p2() != 0) || (admin_target && by_admin)) return reply(sw::kWrongP1P2);
    Pin& authority = by_admin || admin_target ? admin_ : user_;
    const std::string& authority_text = texts_[by_admin || admin_target ? 1 : 0];
    if (authority.blocked()) return reply(0x6983);
    const Bytes old(c.data.begin(), c.data.begin() + 4);
    if (old != packed_block(authority_text, pad_)) {
      --authority.tries;
      authority.verified = false;
      return reply(authority.tries == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | authority.tries));
    }
    authority.tries = authority.max;
    texts_[admin_target ? 1 : 0] = unpacked(Bytes(c.data.begin() + 4, c.data.end()), pad_);
    Pin& target = admin_target ? admin_ : user_;
    target.tries = target.max;
    set_pins();
    return reply(sw::kOk);
  }

  Bytes select(const Command& c) {
    if (c.p1 == 0x00 && c.data == Bytes{0x3F, 0x00}) {
      df_ = kMasterFile;
      current_.reset();
      return reply(sw::kOk);
    }
    if (c.p1 == 0x04) {
      if (gemalto_ && c.data == kApplet) {
        df_ = kMasterFile;
        current_.reset();
        return reply(df_answer(kMasterFile), sw::kOk);
      }
      auto it = kFolders.find(std::string(c.data.begin(), c.data.end()));
      if (it == kFolders.end() || df_ != kMasterFile) return reply(sw::kFileNotFound);
      df_ = it->second;
      current_.reset();
      return reply(df_answer(df_), sw::kOk);
    }
    if (c.data.size() != 2) return reply(sw::kWrongLength);
    const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    if (c.p1 == 0x01) {
      for (const auto& [name, df] : kFolders)
        if (df == id && df_ == kMasterFile) {
          df_ = id;
          current_.reset();
          return reply(sw::kOk);
        }
      return reply(sw::kFileNotFound);
    }
    if (c.p1 != 0x02) return reply(sw::kWrongP1P2);
    const Ef* e = ef(id);
    if (e == nullptr || (e->df != df_ && e->df != kMasterFile)) return reply(sw::kFileNotFound);
    return select_ef(id, true);
  }

  bool gemalto_;
  char pad_;
  std::string texts_[2];  // the user's and the administrator's PIN as typed
  uint16_t df_ = kMasterFile;
};

const CardRegistration mpcos("mpcosemv", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<EmvCard>(false, parse_args(args, with_common_options({"unit"})));
});
const CardRegistration gemalto("gemalto", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<EmvCard>(true, parse_args(args, with_common_options({})));
});

}  // namespace
}  // namespace vcard::filecard
