// card:ric, oscar, oscar2, trust, trustd, trusts [,pins=PIN][,tries=N][,t0] — the RIC family: ISO
// 7816-4 cards with one user PIN (an 8-byte block padded with '7').
//   RIC, Oscar: the PIN application 0001 and the card number (00 CA 01 00 04); the folders 0B00 and
//     1F00 with the EFs folder + n (n = 1 to 10); SELECT answers in template 62 (RIC) or 6F (Oscar).
//   Oscar v.2: in each folder the private card file folder + 03 (512 bytes) and the public one
//     folder + 06 (1536 bytes), template 6F.
//   Magistra/Foros (trust, trustd, trusts): the applet "RIRUR" with the folders "A" and "B" (EFs
//     0100 + (letter - 'A') x 16 + n, n = 1 to 6), the EFs 0107 to 010A and the number file 0100.
//   00 A4 00 00 0001 FF / 00 A4 04 0C "RIRUR"   PIN application / applet
//   00 A4 00 04 id 00 / 00 A4 00 0C id           an EF with its FCP / without an answer
//   00 A4 08 04 path                             select by path (ends the login)
//   00 20 00 00 block                            verify
//   00 DC 00 00 / 00 42 00 00 / 00 24 01 00 block   change (RIC / Oscar / Magistra; after verify)
//   80 10 00 00                                  Magistra: the PIN back to "77777777" with its tries
//   00 B0 / 00 D6                                read and update the current EF
// Blocked: 6983. Missing login: 6982. Past the end: 6B00.
#include "cards/filecard/iso_fs.h"

namespace vcard::filecard {
namespace {

const Bytes kApplet = {'R', 'I', 'R', 'U', 'R'};
constexpr uint16_t kPinApplication = 0x0001, kNumberFile = 0x0100;

enum class Variant { kRic, kOscar, kOscar2, kMagistra };

Variant variant_of(const std::string& model) {
  if (model == "ric") return Variant::kRic;
  if (model == "oscar") return Variant::kOscar;
  if (model == "oscar2") return Variant::kOscar2;
  return Variant::kMagistra;
}

std::string nickname_of(const std::string& model) {
  std::string s;
  for (char ch : model) s.push_back(static_cast<char>(toupper(static_cast<unsigned char>(ch))));
  return s;
}

class RicCard : public IsoFsCard {
 public:
  RicCard(const std::string& model, const std::map<std::string, std::string>& args)
      : IsoFsCard(named_atr(nickname_of(model)), args,
                  variant_of(model) == Variant::kRic ? Template::kFcp62
                  : variant_of(model) == Variant::kMagistra ? Template::kFcp62
                                                            : Template::kFci6F),
        model_(model),
        variant_(variant_of(model)) {
    user_.value = ascii_block(user_pin_text(), '7');
    switch (variant_) {
      case Variant::kRic:
      case Variant::kOscar:
        for (uint16_t df : {0x0B00, 0x1F00})
          for (unsigned n = 1; n <= 10; ++n) add_ef(static_cast<uint16_t>(df + n), df, n, fixed_size(n));
        break;
      case Variant::kOscar2:
        for (uint16_t df : {0x0B00, 0x1F00}) {
          add_ef(static_cast<uint16_t>(df + 0x03), df, 2, 512);   // holds the key files
          add_ef(static_cast<uint16_t>(df + 0x06), df, 3, 1536);  // the name and the header
        }
        break;
      case Variant::kMagistra:
        for (unsigned folder : {0u, 1u})
          for (unsigned n = 1; n <= 6; ++n)
            add_ef(static_cast<uint16_t>(0x0100 + folder * 16 + n), 0x0100, n, fixed_size(n));
        for (unsigned n = 7; n <= 10; ++n) add_ef(static_cast<uint16_t>(0x0100 + n), 0x0100, n, fixed_size(n));
        add_ef(kNumberFile, 0x0100, 0, 4);
        efs_.at(kNumberFile).file.data = card_number(model);
        break;
    }
  }

 protected:
  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4) return select(c);
    if (c.cla == 0x00 && c.ins == 0xCA && c.p1p2() == 0x0100 && variant_ != Variant::kMagistra)
      return reply(card_number(model_), sw::kOk);
    if (c.cla == 0x00 && c.ins == 0x20 && c.p1p2() == 0x0000) {
      if (c.data.size() != 8) return reply(sw::kWrongLength);
      return verify(user_, c.data, 0x6983);
    }
    if (c.cla == 0x00 && c.ins == change_ins() && c.p1p2() == change_p1p2()) {
      if (c.data.size() != 8) return reply(sw::kWrongLength);
      if (!user_.verified) return reply(0x6982);
      user_.value = c.data;
      return reply(sw::kOk);
    }
    if (c.cla == 0x80 && c.ins == 0x10 && variant_ == Variant::kMagistra) {
      user_.value = ascii_block("77777777", '7');
      user_.tries = user_.max;
      user_.verified = false;
      return reply(sw::kOk);
    }
    if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return binary(c, 0x6982, 0x6B00);
    return reply(sw::kInsNotSupported);
  }

 private:
  uint8_t change_ins() const {
    return variant_ == Variant::kRic ? 0xDC : variant_ == Variant::kMagistra ? 0x24 : 0x42;
  }
  uint16_t change_p1p2() const { return variant_ == Variant::kMagistra ? 0x0100 : 0x0000; }

  Bytes select(const Command& c) {
    if (c.p1 == 0x04) {
      if (variant_ != Variant::kMagistra || c.data != kApplet) return reply(sw::kFileNotFound);
      current_.reset();
      return reply(sw::kOk);
    }
    if (c.p1 == 0x08) {  // by path from the master file: the login ends
      user_.verified = false;
      current_.reset();
      return reply(sw::kOk);
    }
    if (c.p1 != 0x00 || c.data.size() != 2) return reply(sw::kWrongP1P2);
    const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    if (id == kPinApplication && variant_ != Variant::kMagistra) {
      current_.reset();
      return c.has_le ? reply({0x62, 0x04, 0x83, 0x02, 0x00, 0x01}, sw::kOk) : reply(sw::kOk);
    }
    return select_ef(id, c.p2 == 0x04);
  }

  std::string model_;
  Variant variant_;
};

std::unique_ptr<Card> make(const std::string& model, const std::string& args) {
  return std::make_unique<RicCard>(model, parse_args(args, with_common_options({})));
}

const CardRegistration r0("ric", [](const std::string& a) { return make("ric", a); });
const CardRegistration r1("oscar", [](const std::string& a) { return make("oscar", a); });
const CardRegistration r2("oscar2", [](const std::string& a) { return make("oscar2", a); });
const CardRegistration r3("trust", [](const std::string& a) { return make("trust", a); });
const CardRegistration r4("trustd", [](const std::string& a) { return make("trustd", a); });
const CardRegistration r5("trusts", [](const std::string& a) { return make("trusts", a); });

}  // namespace
}  // namespace vcard::filecard
