// card:morphokst[,pins=PIN][,tries=N][,t0] — the Morpho KST card: the application F6 "MorphoKst" 01
// with class-80 commands; folders "A" to "D", files 1 to 10 in every folder, empty at first and
// sized by 80 D2 (up to 4096 bytes; 80 D2 00 00 empties a file); one PIN (an 8-byte block padded
// with '7').
//   00 A4 04 00 app          select the application     80 CA 01 00 04 / 80 CA 02 00 02  number, folder count
//   80 20 00 00 block        verify (without data: log out)   80 24 00 00 block  set a new PIN (after verify)
//   80 A2 00 00 name 00..    open a folder    80 0C 00 00  clear it
//   80 A4 00 nn              select file nn (00 none)   80 B2 00 00 02  its size   80 D2 hh ll  set its size
//   80 B0 hh ll n / 80 D0 hh ll data   read, write
// Blocked: 63C0. Missing login: 6985. Past the end: 6A80. No folder or file: 6A82.
#include "cards/filecard/store.h"

namespace vcard::filecard {
namespace {

const Bytes kApplication = {0xF6, 'M', 'o', 'r', 'p', 'h', 'o', 'K', 's', 't', 0x01};
constexpr std::size_t kMaxFile = 4096;

class KstCard : public FileCardStore {
 public:
  explicit KstCard(const std::map<std::string, std::string>& args) : FileCardStore(named_atr("MORPHOKST"), args) {
    Bytes b(8, '7');
    std::copy(user_pin_text().begin(), user_pin_text().end(), b.begin());
    user_.value = b;
    for (char f = 'A'; f <= 'D'; ++f)
      for (unsigned n = 1; n <= 10; ++n) files_[{f, n}] = File{{}, false, kMaxFile};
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
      case 0xCA:
        if (c.p1 == 0x01) return reply(card_number("morphokst"), sw::kOk);
        return reply({0x00, 0x04}, sw::kOk);
      case 0x20:
        if (c.data.empty()) {
          user_.verified = false;
          return reply(sw::kOk);
        }
        if (c.data.size() != 8) return reply(sw::kWrongLength);
        return verify(user_, c.data, 0x63C0);
      case 0x24:
        if (c.data.size() != 8) return reply(sw::kWrongLength);
        if (!user_.verified) return reply(0x6985);
        user_.value = c.data;
        return reply(sw::kOk);
      case 0xA2:
        if (c.data.size() != 2 || c.data[1] != 0 || c.data[0] < 'A' || c.data[0] > 'D') return reply(sw::kFileNotFound);
        folder_ = static_cast<char>(c.data[0]);
        file_ = 0;
        return reply(sw::kOk);
      case 0x0C:
        if (!folder_) return reply(sw::kFileNotFound);
        if (!user_.verified) return reply(0x6985);
        for (auto& [key, f] : files_)
          if (key.first == folder_) f.data.clear();
        return reply(sw::kOk);
      case 0xA4:
        if (c.p2 == 0) {
          file_ = 0;
          return reply(sw::kOk);
        }
        if (find(c.p2) == nullptr) return reply(sw::kFileNotFound);
        file_ = c.p2;
        return reply(sw::kOk);
      default: return file_command(c);
    }
  }

 private:
  File* find(unsigned number) {
    if (!folder_ || number == 0) return nullptr;
    auto it = files_.find({folder_, number});
    return it == files_.end() ? nullptr : &it->second;
  }

  Bytes file_command(const Command& c) {
    File* f = find(file_);
    if (f == nullptr) return reply(sw::kFileNotFound);
    switch (c.ins) {
      case 0xB2: return reply({static_cast<uint8_t>(f->data.size() >> 8), static_cast<uint8_t>(f->data.size())}, sw::kOk);
      case 0xD2:
        if (!user_.verified) return reply(0x6985);
        if (c.p1p2() > f->max) return reply(sw::kWrongData);
        f->data.resize(c.p1p2(), 0);
        return reply(sw::kOk);
      case 0xB0:
        if (needs_pin_to_read(file_, *f) && !user_.verified) return reply(0x6985);
        return read(*f, c.p1p2(), c.ne, sw::kWrongData);
      case 0xD0:
        if (!user_.verified) return reply(0x6985);
        return reply(write(*f, c.p1p2(), c.data, sw::kWrongData));
      default: return reply(sw::kInsNotSupported);
    }
  }

  std::map<std::pair<char, unsigned>, File> files_;
  char folder_ = 0;
  unsigned file_ = 0;
};

const CardRegistration registration("morphokst", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<KstCard>(parse_args(args, with_common_options({})));
});

}  // namespace
}  // namespace vcard::filecard
