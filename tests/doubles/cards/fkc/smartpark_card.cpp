// The model "fkc:smartpark[,slots-full][,OPTION...]": the SmartPark applet "SMARTPARK_FKC" over the
// functional carriers' card core. Folders live in sixteen slot files F300 to F30F (F310 answers
// 6A82, the card's end), each with "header.key" (F20B); "def.key" (F103, the default container's
// name) is the card's, at the applet's root. Both keep a 2-byte length prefix before their
// content. Keys are imported through F203. Digests, UKM, key values and signature halves cross the
// card least significant byte first, points most significant first. Commands that change the card
// need the session a SESPAKE exchange opens (envelope form, type 0, no padding); plain, they answer
// 6982. slots-full fills every slot with a folder of its own.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cards/applet_card.h"
#include "cards/fkc/fkc_core.h"

namespace vcard::fkc {

namespace {

const Bytes kAid = {'S', 'M', 'A', 'R', 'T', 'P', 'A', 'R', 'K', '_', 'F', 'K', 'C'};
const Bytes kAtr = from_hex("3B8880015350524B464B43316C");
constexpr uint16_t kFirstSlot = 0xF300;
constexpr std::size_t kSlots = 16;
constexpr uint16_t kHeaderFile = 0xF20B, kDefFile = 0xF103, kImportFile = 0xF203;
constexpr std::size_t kHeaderAllocation = 0x1000, kDefAllocation = 0x100, kImportAllocation = 0x40;
constexpr uint16_t kNeedsSession = 0x6982, kBlocked = 0x6983, kFreeSlot = 0x6A88;

Bytes be16(std::size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }

// The record kind of a parameter set: 21 for the 256-bit sets, 32 for the 512-bit ones.
uint8_t record_kind(uint32_t set) { return sespake::coord_len(set) == 64 ? 32 : 21; }

std::size_t allocation_of(uint16_t id) {
  return id == kHeaderFile ? kHeaderAllocation : id == kDefFile ? kDefAllocation : kImportAllocation;
}

// a - b or a + b in 32-bit words, least significant byte first (the key import's masked value
// less its mask; an agreed key plus the caller's mask).
Bytes words(const Bytes& a, const Bytes& b, bool subtract) {
  Bytes out(a.size());
  for (std::size_t at = 0; at < a.size(); at += 4) {
    uint32_t x = 0, y = 0;
    const std::size_t n = std::min<std::size_t>(4, a.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      x |= uint32_t(a[at + i]) << (8 * i);
      y |= uint32_t(b[at + i]) << (8 * i);
    }
    const uint32_t w = subtract ? x - y : x + y;
    for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(w >> (8 * i));
  }
  return out;
}

class SmartParkCard final : public AppletCard {
 public:
  explicit SmartParkCard(const Options& o) : AppletCard(kAtr), options_(o), core_(o) {
    core_.set_session_form(0, SmFormat::envelope, false);
    for (uint8_t r : {kRoleUser, kRoleAdmin}) core_.role(r).set_cofactor(false);
    if (o.own.count("slots-full"))
      for (std::size_t i = 0; i < kSlots; ++i) make_folder(i, "full-" + std::to_string(i));
    add_applet(kAid);
    set_default(kAid);
    on_reset([this] { forget(); });
    on_prefix(kAid, "84 00 00 00", [this](const Command& c) { return secured(c); });
    on_class(kAid, 0x00, 0xFF, [this](const Command& c) { return run(c, false); });
    on_class(kAid, 0x80, 0xFF, [this](const Command& c) { return run(c, false); });
  }

 private:
  void forget() {
    core_.drop();
    pending_slot_.reset();
    current_file_ = 0;
    in_folder_ = false;
    import_value_.clear();
  }

  void make_folder(std::size_t slot, const std::string& name) {
    core_.create_folder(name);
    Folder& f = core_.folders()[name];
    f.files["header.key"] = Bytes(kHeaderAllocation, 0);
    slots_[slot] = name;
  }

  // ---- secure messaging ----

  Bytes secured(const Command& c) {
    Session* s = core_.session();
    const auto plain = s != nullptr ? s->unwrap(build(c)) : std::nullopt;
    const auto inner = plain ? parse(*plain) : std::nullopt;
    if (!inner) {
      core_.end_session();
      return sw(sw::kSmObjectsWrong);
    }
    return s->wrap(run(*inner, true));
  }

  Bytes run(const Command& c, bool secure) {
    if (c.cla == 0x00) {
      switch (c.ins) {
        case 0xA4: return c.p1 == 0x04 ? select_applet(c) : select_file(c);
        case 0xB0: return read(c);
        case 0xD6: return secure ? write(c) : sw(kNeedsSession);
      }
      return sw(sw::kInsNotSupported);
    }
    switch (c.ins) {
      case 0x18: return ok();
      case 0x80: return counters(c);
      case 0x84: return sespake(c);
      case 0x88: forget(); return ok();
      case 0xA4: return select_slot(c);
      case 0xB0: return query(c);
      case 0xB2: return record(c);
      case 0xFE: return ok(Bytes{0x53, 0x50, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x01});
    }
    if (!secure) {
      switch (c.ins) {
        case 0x2A: case 0x2C: case 0x46: case 0x82: case 0x86: case 0x8A: case 0x8E: case 0xDA: return sw(kNeedsSession);
      }
      return sw(sw::kInsNotSupported);
    }
    switch (c.ins) {
      case 0x2A: return sign(c);
      case 0x2C: return clear_tries();
      case 0x46: return c.p1 == 0x01 ? imported_public() : generate(c);
      case 0x82: return agree(c);
      case 0x86: return set_verifier(c);
      case 0x8A: return delete_folder();
      case 0x8E: return import(c);
      case 0xDA: return name_folder(c);
    }
    return sw(sw::kInsNotSupported);
  }

  // ---- selection ----

  Bytes select_applet(const Command& c) {
    // Selecting the applet again keeps the session: the module does it before every folder scan.
    if (c.data != kAid) return sw(sw::kFileNotFound);
    current_file_ = 0;
    in_folder_ = false;
    return ok();
  }

  Bytes select_slot(const Command& c) {
    if (c.p1 != 0x00 || c.data.size() != 2) return sw(sw::kWrongP1P2);
    const std::size_t id = std::size_t(c.data[0]) << 8 | c.data[1];
    current_file_ = 0;
    if (id < kFirstSlot || id >= kFirstSlot + kSlots) return sw(sw::kFileNotFound);
    const auto& name = slots_[id - kFirstSlot];
    if (!name) {
      pending_slot_ = id - kFirstSlot;
      return sw(kFreeSlot);
    }
    pending_slot_.reset();
    in_folder_ = core_.select_folder(*name);
    return ok(Bytes(name->begin(), name->end()));
  }

  Bytes select_file(const Command& c) {
    if (c.data.size() != 2) return sw(sw::kWrongP1P2);
    const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    if (id != kHeaderFile && id != kDefFile && id != kImportFile) return sw(sw::kFileNotFound);
    if (id == kHeaderFile && folder() == nullptr) return sw(sw::kFileNotFound);
    current_file_ = id;
    const Bytes size = be16(allocation_of(id));
    return ok(Bytes{0x62, 0x07, 0x80, 0x02, size[0], size[1], 0x82, 0x01, 0x01});
  }

  Folder* folder() { return in_folder_ ? core_.current_folder() : nullptr; }
  std::shared_ptr<KeyPair> key(uint8_t number) { return folder() != nullptr ? core_.key(number) : nullptr; }

  Bytes* current_content() {
    if (current_file_ == kDefFile) return &default_file_;
    Folder* f = folder();
    if (f == nullptr || current_file_ != kHeaderFile) return nullptr;
    return &f->files["header.key"];
  }

  Bytes read(const Command& c) {
    Bytes* file = current_content();
    if (file == nullptr) return sw(sw::kConditionsNotSatisfied);
    const std::size_t at = c.p1p2();
    if (c.p1 & 0x80 || at >= file->size()) return sw(sw::kWrongP1P2);
    const std::size_t n = std::min<std::size_t>(c.ne == 0 ? 256 : c.ne, file->size() - at);
    return ok(slice(*file, at, n));
  }

  Bytes write(const Command& c) {
    Bytes* file = current_content();
    if (file == nullptr) return sw(sw::kConditionsNotSatisfied);
    const std::size_t at = c.p1p2();
    if (c.p1 & 0x80) return sw(sw::kWrongP1P2);
    if (at + c.data.size() > file->size()) return sw(0x6A84);
    std::copy(c.data.begin(), c.data.end(), file->begin() + long(at));
    return ok(Bytes{0x00});
  }

  // ---- folders ----

  Bytes name_folder(const Command& c) {
    if (c.p1 != 0x00 || c.p2 != 0x86 || c.data.empty()) return sw(sw::kWrongP1P2);
    const std::string name(c.data.begin(), c.data.end());
    if (!pending_slot_) return sw(sw::kConditionsNotSatisfied);
    if (core_.folders().count(name)) return sw(0x6A89);
    make_folder(*pending_slot_, name);
    in_folder_ = core_.select_folder(name);
    pending_slot_.reset();
    return ok(Bytes{0x00});
  }

  Bytes delete_folder() {
    const std::string name = core_.current_folder_name();
    if (folder() == nullptr || !core_.delete_current_folder()) return sw(sw::kConditionsNotSatisfied);
    in_folder_ = false;
    for (auto& s : slots_)
      if (s && *s == name) s.reset();
    return ok(Bytes{0x00});
  }

  // ---- queries and SESPAKE ----

  static std::optional<uint8_t> role_of(uint8_t p2) {
    if (p2 == 0x01) return kRoleUser;
    if (p2 == 0x02) return kRoleAdmin;
    return std::nullopt;
  }

  Bytes counters(const Command& c) {
    const auto r = role_of(c.p2);
    if (c.p1 != 0x02 || !r) return sw(sw::kWrongP1P2);
    const uint32_t* n = core_.role(*r).counters();
    return ok(cat(cat(Bytes{static_cast<uint8_t>(n[2])}, be32(n[1])), be32(n[0])));
  }

  Bytes query(const Command& c) {
    switch (c.p2) {
      case 0x14: return ok(Bytes{0xC0});                                   // 512-bit keys and sets
      case 0x15: return ok(cat(Bytes{0x01}, Bytes(12, 0)));                // SESPAKE passwords
      case 0x16: return ok(Bytes(13, 0));                                  // session type 0
    }
    return sw(sw::kWrongP1P2);
  }

  Bytes record(const Command& c) {
    const auto r = role_of(c.p2);
    if (!r) return sw(sw::kFileNotFound);
    const Role& role = core_.role(*r);
    Bytes rec(20, 0);
    rec[0] = static_cast<uint8_t>(role.has_password() ? role.paramset() : 0);
    rec[1] = role.index();
    std::copy(role.card_salt().begin(), role.card_salt().end(), rec.begin() + 2);
    rec[18] = role.has_password() ? 1 : 0;
    rec[19] = record_kind(role.paramset());
    return ok(rec);
  }

  Bytes sespake(const Command& c) {
    const auto r = role_of(c.p2);
    if (!r || (c.p1 != 0x01 && c.p1 != 0x02) || c.data.size() < 4) return sw(sw::kWrongP1P2);
    const Bytes id = slice(c.data, 0, 4), rest = slice(c.data, 4, c.data.size() - 4);
    SespakeResult res;
    if (c.p1 == 0x01) {
      exchange_id_ = id;
      res = core_.first(*r, rest);
    } else {
      if (id != exchange_id_) return sw(sw::kConditionsNotSatisfied);
      res = core_.second(*r, rest);
    }
    if (res.status == 0) return ok(res.data);
    const uint32_t left = core_.role(*r).counters()[0];
    if (res.status == 0x8010006Cu || left == 0) return sw(kBlocked);
    return sw(static_cast<uint16_t>(0x63C0 | std::min<uint32_t>(left, 15)));
  }

  Bytes set_verifier(const Command& c) {
    const auto r = role_of(c.p2);
    if (!r || c.data.size() < 18) return sw(sw::kWrongP1P2);
    if (core_.session_role() != *r && core_.session_role() != kRoleAdmin) return sw(kNeedsSession);
    const uint32_t set = c.data[0];
    if (!core_.role(*r).set_verifier(set, c.data[1], slice(c.data, 2, 16), slice(c.data, 18, c.data.size() - 18)))
      return sw(sw::kWrongData);
    return ok(Bytes{0x00});
  }

  Bytes clear_tries() {
    if (core_.session_role() != kRoleAdmin) return sw(kNeedsSession);
    core_.role(kRoleUser).set_counters(options_.counters);
    return ok(Bytes{0x00});
  }

  // ---- keys ----

  // A folder's keys take the numbers 0 and up, the order in which its container holds them.
  std::optional<uint8_t> add_key(std::shared_ptr<KeyPair> pair) {
    Folder* f = folder();
    if (f == nullptr) return std::nullopt;
    uint8_t number = 0;
    while (f->keys.count(number)) ++number;
    f->keys[number] = std::move(pair);
    return number;
  }

  Bytes generate(const Command& c) {
    if (folder() == nullptr) return sw(sw::kConditionsNotSatisfied);
    std::shared_ptr<KeyPair> pair;
    try {
      pair = std::make_shared<KeyPair>(c.p2);
    } catch (const std::invalid_argument&) {
      return sw(sw::kWrongP1P2);
    }
    const uint8_t number = *add_key(pair);
    return ok(cat(pair->public_point(), Bytes{number}));
  }

  Bytes import(const Command& c) {
    if (c.p1 == 0x01) {
      if (current_file_ != kImportFile || folder() == nullptr) return sw(sw::kConditionsNotSatisfied);
      import_value_ = c.data;
      return ok(Bytes{0x00});
    }
    if (c.p1 != 0x02 || import_value_.empty() || c.data.size() != import_value_.size())
      return sw(sw::kConditionsNotSatisfied);
    Bytes key = ordered(words(import_value_, c.data, true), Order::little);
    import_value_.clear();
    std::shared_ptr<KeyPair> pair;
    try {
      pair = std::make_shared<KeyPair>(c.p2, key);
    } catch (const std::exception&) {
      std::fill(key.begin(), key.end(), 0);
      return sw(sw::kWrongData);
    }
    std::fill(key.begin(), key.end(), 0);
    const uint8_t number = *add_key(pair);
    imported_ = number;
    return ok(cat(pair->public_point(), Bytes{number}));
  }

  Bytes imported_public() {
    const auto k = key(imported_);
    return k ? ok(k->public_point()) : sw(sw::kConditionsNotSatisfied);
  }

  Bytes sign(const Command& c) {
    const auto k = key(c.p1);
    if (!k) return sw(sw::kWrongP1P2);
    if (c.data.size() != k->coord_len()) return sw(sw::kWrongLength);
    const Bytes rs = k->sign(c.data);  // the digest as the hash wrote it
    const std::size_t n = rs.size() / 2;
    return ok(cat(ordered(slice(rs, 0, n), Order::little), ordered(slice(rs, n, n), Order::little)));
  }

  Bytes agree(const Command& c) {
    const auto k = key(c.p1);
    if (!k) return sw(sw::kWrongP1P2);
    constexpr std::size_t kUkm = 8;
    const std::size_t n = k->coord_len();
    if (c.data.size() < kUkm + 2 * n) return sw(sw::kWrongLength);
    const Bytes ukm = slice(c.data, 0, kUkm), peer = slice(c.data, kUkm, 2 * n);
    const Bytes mask = slice(c.data, kUkm + 2 * n, c.data.size() - kUkm - 2 * n);
    Bytes out = k->agree(peer, ukm);
    if (out.empty()) return sw(sw::kWrongData);
    if (!mask.empty()) {
      if (mask.size() != out.size()) return sw(sw::kWrongLength);
      out = words(out, mask, false);
    }
    return ok(out);
  }

  Options options_;
  FkcCardCore core_;
  std::array<std::optional<std::string>, kSlots> slots_;
  std::optional<std::size_t> pending_slot_;
  uint16_t current_file_ = 0;
  bool in_folder_ = false;
  Bytes default_file_ = Bytes(kDefAllocation, 0);
  Bytes exchange_id_, import_value_;
  uint8_t imported_ = 0;
};

const FkcRegistration registration("smartpark", [](const std::string& args) -> std::unique_ptr<Card> {
  return std::make_unique<SmartParkCard>(parse_options(args, {"slots-full"}));
});

}  // namespace

}  // namespace vcard::fkc
