// inpaspot, inpaspot1, inpaspot2[:folders=1..4][,max-file=N][,pin-flags=HEX][,min=N][,today=N]
//   [,pins=PIN][,tries=N][,t0] — the InPaSpot card: the application F6 "CINPASPOT" 01 with class-80
// commands; folders "A" to "D" (the first N); files 1 to 10 in every folder, empty at first and
// grown by 80 E8 up to max-file bytes (4096); one PIN (an 8-byte block padded with '7'). With
// pin-flags 02 every PIN block is followed by the day count, which must be the card's (today=N, by
// default from its clock in UTC: day of the year + whole part of (year - 2016) x 365.2425).
//   80 C2 03 00 09  PIN parameters (flags, 8 bytes; byte 4 the minimum length with flag 04)
//   80 C2 00 00 02  folder count    80 C4 00 00 04  card number
//   80 20 / 80 22 / 80 24   verify, log out, set a new PIN (after verify)
//   80 D0 name 00.. open folder     80 D4  clear it
//   80 E0 00 nn 04  open file (bytes 3 and 4 its size)   80 E2 close   80 E4 00 nn delete
//   80 E6 00 00 02  size   80 E8 hh ll 02  resize (the size granted)   80 EA / 80 EC read, write
// Blocked: 6983. Missing login: 6982. Past the end: 6B00. No folder or file open: 6985.
#include <ctime>
#include <stdexcept>

#include "cards/filecard/store.h"

namespace vcard::filecard {
namespace {

const Bytes kApplication = {0xF6, 'C', 'I', 'N', 'P', 'A', 'S', 'P', 'O', 'T', 0x01};

uint32_t today_of_clock() {
  const time_t t = time(nullptr);
  struct tm utc {};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900 < 2016 ? 2016 : utc.tm_year + 1900;
  return static_cast<uint32_t>(utc.tm_yday + 1) + static_cast<uint32_t>((year - 2016) * 3652425LL / 10000);
}

class InPaSpotCard : public FileCardStore {
 public:
  InPaSpotCard(const std::string& model, const std::map<std::string, std::string>& args)
      : FileCardStore(named_atr(model == "inpaspot" ? "INPASPOT" : model == "inpaspot1" ? "INPASPOT1" : "INPASPOT2"),
                      args),
        model_(model) {
    user_.value = block(user_pin_text());
    const unsigned folders = args.count("folders") ? static_cast<unsigned>(std::stoul(args.at("folders"))) : 4;
    if (folders < 1 || folders > 4) throw std::invalid_argument("inpaspot: folders=1..4");
    max_ = args.count("max-file") ? std::stoul(args.at("max-file")) : 4096;
    if (args.count("pin-flags")) flags_ = static_cast<uint8_t>(std::stoul(args.at("pin-flags"), nullptr, 16));
    if (args.count("min")) params_[3] = static_cast<uint8_t>(std::stoul(args.at("min")));
    if (args.count("today")) today_ = static_cast<uint32_t>(std::stoul(args.at("today")));
    for (unsigned f = 0; f < folders; ++f)
      for (unsigned n = 1; n <= 10; ++n) files_[{char('A' + f), n}] = File{{}, false, max_};
  }

 protected:
  void session_ended() override {
    folder_ = 0;
    file_ = 0;
  }

  Bytes answer(const Command& c) override {
    if (c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x04) {
      if (c.data != kApplication) return reply(sw::kFileNotFound);
      folder_ = 0;
      file_ = 0;
      return reply(sw::kOk);
    }
    if (c.cla != 0x80) return reply(sw::kClaNotSupported);
    switch (c.ins) {
      case 0xC2:
        if (c.p1 == 0x03) {
          Bytes p = {flags_};
          p.insert(p.end(), params_, params_ + 8);
          return reply(p, sw::kOk);
        }
        return reply({0x00, static_cast<uint8_t>(folder_count())}, sw::kOk);
      case 0xC4: return reply(card_number(model_), sw::kOk);
      case 0x20: return pin_command(c, false);
      case 0x22: user_.verified = false; return reply(sw::kOk);
      case 0x24: return pin_command(c, true);
      case 0xD0: {
        if (c.data.size() != 2 || c.data[1] != 0 || c.data[0] < 'A' || c.data[0] >= 'A' + folder_count())
          return reply(sw::kFileNotFound);
        folder_ = static_cast<char>(c.data[0]);
        file_ = 0;
        return reply(sw::kOk);
      }
      case 0xD4: {
        if (!folder_) return reply(0x6985);
        if (!user_.verified) return reply(0x6982);
        for (auto& [key, f] : files_)
          if (key.first == folder_) f.data.clear();
        return reply(sw::kOk);
      }
      case 0xE0: {
        File* f = find(c.p2);
        if (f == nullptr) return reply(folder_ ? sw::kFileNotFound : 0x6985);
        file_ = c.p2;
        const std::size_t size = f->data.size();
        return reply({0x00, static_cast<uint8_t>(c.p2), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)},
                     sw::kOk);
      }
      case 0xE2: file_ = 0; return reply(sw::kOk);
      case 0xE4: {
        File* f = find(c.p2);
        if (f == nullptr) return reply(sw::kFileNotFound);
        if (!user_.verified) return reply(0x6982);
        f->data.clear();
        return reply(sw::kOk);
      }
      case 0xE6: {
        File* f = find(file_);
        if (f == nullptr) return reply(0x6985);
        return reply({static_cast<uint8_t>(f->data.size() >> 8), static_cast<uint8_t>(f->data.size())}, sw::kOk);
      }
      case 0xE8: {
        File* f = find(file_);
        if (f == nullptr) return reply(0x6985);
        if (!user_.verified) return reply(0x6982);
        const std::size_t granted = std::min<std::size_t>(c.p1p2(), max_);
        f->data.resize(granted, 0);
        return reply({static_cast<uint8_t>(granted >> 8), static_cast<uint8_t>(granted)}, sw::kOk);
      }
      case 0xEA: {
        File* f = find(file_);
        if (f == nullptr) return reply(0x6985);
        if (needs_pin_to_read(file_, *f) && !user_.verified) return reply(0x6982);
        return read(*f, c.p1p2(), c.ne, 0x6B00);
      }
      case 0xEC: {
        File* f = find(file_);
        if (f == nullptr) return reply(0x6985);
        if (!user_.verified) return reply(0x6982);
        return reply(write(*f, c.p1p2(), c.data, 0x6B00));
      }
      default: return reply(sw::kInsNotSupported);
    }
  }

 private:
  static Bytes block(const std::string& pin) {
    Bytes b(8, '7');
    std::copy(pin.begin(), pin.end(), b.begin());
    return b;
  }
  unsigned folder_count() const {
    unsigned n = 0;
    for (const auto& [key, f] : files_) n = std::max<unsigned>(n, unsigned(key.first - 'A' + 1));
    return n;
  }
  File* find(unsigned number) {
    if (!folder_ || number == 0) return nullptr;
    auto it = files_.find({folder_, number});
    return it == files_.end() ? nullptr : &it->second;
  }
  // The PIN block and, with flag 02, the day count, which must be the card's.
  Bytes pin_command(const Command& c, bool change) {
    const bool dated = (flags_ & 0x02) != 0;
    if (c.data.size() != (dated ? 12u : 8u)) return reply(sw::kWrongLength);
    if (dated) {
      const uint32_t day = uint32_t(c.data[8]) << 24 | uint32_t(c.data[9]) << 16 | uint32_t(c.data[10]) << 8 | c.data[11];
      const uint32_t today = today_ != 0 ? today_ : today_of_clock();
      if (day + 1 < today || day > today + 1) return reply(sw::kWrongData);
    }
    const Bytes pin(c.data.begin(), c.data.begin() + 8);
    if (!change) return verify(user_, pin, 0x6983);
    if (!user_.verified) return reply(0x6982);
    user_.value = pin;
    return reply(sw::kOk);
  }

  std::string model_;
  std::map<std::pair<char, unsigned>, File> files_;
  std::size_t max_ = 4096;
  uint8_t flags_ = 0;
  uint8_t params_[8] = {};
  uint32_t today_ = 0;
  char folder_ = 0;
  unsigned file_ = 0;
};

std::unique_ptr<Card> make(const std::string& model, const std::string& args) {
  return std::make_unique<InPaSpotCard>(
      model, parse_args(args, with_common_options({"folders", "max-file", "pin-flags", "min", "today"})));
}

const CardRegistration r0("inpaspot", [](const std::string& a) { return make("inpaspot", a); });
const CardRegistration r1("inpaspot1", [](const std::string& a) { return make("inpaspot1", a); });
const CardRegistration r2("inpaspot2", [](const std::string& a) { return make("inpaspot2", a); });

}  // namespace
}  // namespace vcard::filecard
