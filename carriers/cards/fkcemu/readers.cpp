// The local readers of the emulated cards (one per card folder) and the rdrtool commands.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "azu/crypto/random.h"
#include "azu/support/home.h"
#include "carriers/cards/fkcemu/card.h"

namespace carriers::fkcemu {

namespace {

constexpr uint32_t kBadParameter = 87, kNotFound = 2, kExists = 0x80090016u, kFailure = 0x80090020u;
constexpr const char* kPrefix = "FKC Emulator ";
constexpr const char* kSuffix = " 00 00";

bool valid_name(const std::string& card) { return std::regex_match(card, std::regex("[A-Za-z0-9_-]{1,32}")); }

std::vector<std::string> card_names() {
  std::vector<std::string> names;
  const std::string root = std::string(support_home_dir()) + "/fkcemu";
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    struct stat st {};
    if (valid_name(n) && stat((root + "/" + n + "/card").c_str(), &st) == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class Provider final : public rtpcsc::LocalReaderProvider {
 public:
  std::vector<std::string> readers() override {
    std::vector<std::string> r;
    for (const std::string& c : card_names()) r.push_back(reader_name(c));
    return r;
  }
  rtpcsc::LocalCard* card(const std::string& reader) override {
    const std::string p = kPrefix, s = kSuffix;
    if (reader.size() <= p.size() + s.size() || reader.compare(0, p.size(), p) != 0 ||
        reader.compare(reader.size() - s.size(), s.size(), s) != 0)
      return nullptr;
    const std::string name = reader.substr(p.size(), reader.size() - p.size() - s.size());
    if (!valid_name(name)) return nullptr;
    struct stat st {};
    if (stat((card_dir(name) + "/card").c_str(), &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<EmulatedCard>& c = cards_[name];
    if (!c) c = std::make_unique<EmulatedCard>(name);
    return c.get();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<EmulatedCard>> cards_;
};

}  // namespace

const std::vector<uint8_t>& card_atr() {
  static const std::vector<uint8_t> atr{0x3B, 0x86, 0x80, 0x01, 0x46, 0x4B, 0x43, 0x45, 0x4D, 0x55, 0x14};
  return atr;
}

std::string reader_name(const std::string& card) { return kPrefix + card + kSuffix; }

void register_readers() {
  // Kept for the whole process: its cards may still be in use while static objects go.
  static Provider* provider = new Provider;
  rtpcsc::register_local_readers(provider);
}

uint32_t create_card(const std::string& card, const std::string& user_pin, const std::string& admin_pin) {
  if (!valid_name(card) || user_pin.size() < 6 || user_pin.size() > 32 || admin_pin.size() < 8 || admin_pin.size() > 32)
    return kBadParameter;
  const std::string root = std::string(support_home_dir()) + "/fkcemu";
  mkdir(root.c_str(), 0700);
  const std::string dir = card_dir(card);
  if (mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST ? kExists : kFailure;
  CardFile c;
  c.serial.assign(8, 0);
  azu::crypto::system_random(c.serial.data(), c.serial.size());
  c.user = make_pin(user_pin);
  c.admin = make_pin(admin_pin);
  c.user_v = make_verifier(user_pin);
  c.admin_v = make_verifier(admin_pin);
  const uint32_t st = save_card(dir, c);
  if (st != 0) rmdir(dir.c_str());
  return st;
}

uint32_t remove_card(const std::string& card) {
  if (!valid_name(card)) return kBadParameter;
  const std::string dir = card_dir(card);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return kNotFound;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") unlink((dir + "/" + n).c_str());
  }
  closedir(d);
  return rmdir(dir.c_str()) == 0 ? 0 : kFailure;
}

uint32_t eject_card(const std::string& card, bool ejected) {
  if (!valid_name(card)) return kBadParameter;
  const std::string dir = card_dir(card);
  struct stat st {};
  if (stat((dir + "/card").c_str(), &st) != 0) return kNotFound;
  const std::string mark = dir + "/ejected";
  if (!ejected) return unlink(mark.c_str()) == 0 || errno == ENOENT ? 0 : kFailure;
  return write_whole(mark, "");
}

uint32_t list_cards(std::ostream& out) {
  for (const std::string& c : card_names()) {
    out << c << "\t" << reader_name(c) << "\n";
    const std::string dir = card_dir(c);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("applet-", 0) != 0 || n.find('.') != std::string::npos) continue;
      Applet a;
      if (!load_applet(dir + "/" + n, a)) {
        out << "\t?\t" << n << "\tdamaged\n";
        continue;
      }
      out << "\t" << a.id << "\t" << n << "\tkind " << int(a.kind) << "\ttries " << int(a.user.tries) << "/"
          << int(a.admin.tries) << "\n";
    }
    closedir(d);
  }
  return 0;
}

}  // namespace carriers::fkcemu

extern "C" {
__attribute__((constructor)) static void fkcemu_register_readers(void) { carriers::fkcemu::register_readers(); }
}
