// The cards "fkc:gemalto" and "fkc:nxp": one functional key carrier applet (class 00, values
// big-endian) on two platforms. The Gemalto card also has a card manager (an empty AID) that
// answers its secure-channel data (GET DATA 00 67, option scp=) and its fault-detection counter
// (GET DATA 01 FF, option fdc=MAX/CURRENT); its selection answer carries the maximum. Commands that
// change the card come in the envelope format, padded, under the session a SESPAKE exchange opens.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cards/fkc/gemalto_card.h"

namespace vcard::fkc {

namespace {

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kLoginAdmin = 0x6701, kLoginUser = 0x6702;
constexpr uint16_t kNoRoom = 0x6A84, kExists = 0x6A89, kNotFound = 0x6A82, kWrongData = 0x6A80;
constexpr uint16_t kWrongLength = 0x6700, kBadP1P2 = 0x6B00, kUnknownIns = 0x6D00;
constexpr std::size_t kFolderNameMax = 96;
constexpr std::size_t kFileMax = 0x7FFF;

struct Platform {
  const char* kind;
  Bytes atr;
  Bytes aid;
  bool card_manager;       // the secure-channel and fault-counter data, and the maximum in the selection
  std::size_t sespake_lead;
  std::size_t key_number_length;
};

Bytes atr_of(const char* historical) {
  Bytes atr{0x3B, 0x86, 0x80, 0x01};
  atr.insert(atr.end(), historical, historical + 6);
  uint8_t tck = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

const Platform& gemalto() {
  static const Platform p{"gemalto", atr_of("GEMFKC"), {'Z', 'e', 'V', 'u', 'v', 'I', 'Z', 'U', 0x01}, true, 1, 2};
  return p;
}
const Platform& nxp() {
  static const Platform p{"nxp", atr_of("NXPFKC"), {0xA0, 0x00, 0x00, 0x00, 0x03, 0x01}, false, 0, 1};
  return p;
}

Bytes u32_be(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
Bytes part(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

class GemaltoCard final : public GemaltoFamilyCard {
 public:
  GemaltoCard(const Platform& p, const Options& o)
      : GemaltoFamilyCard(p.atr), p_(p), core_(o), serial_(8), manager_(o.own) {
    for (uint8_t r : {kRoleUser, kRoleAdmin}) core_.role(r).set_cofactor(false);
    core_.set_session_form(0, SmFormat::envelope, true);
    if (RAND_bytes(serial_.data(), static_cast<int>(serial_.size())) != 1) throw std::runtime_error("fkc: no serial");
    if (p_.card_manager) {
      add_applet({});
      on_class({}, 0x00, 0xFF, [this](const Command& c) { return manager(c); });
    }
    add_applet(p_.aid);
    on_class(p_.aid, 0x00, 0xFF, [this](const Command& c) { return run(c, false); });
    on_reset([this] {
      core_.drop();
      core_.close_folder();
      transaction_.reset();
    });
  }

  FkcCardCore& core() override { return core_; }

  Bytes transmit(const Bytes& capdu) override {
    // A secure command goes through the session before the applet's handlers see it.
    if (!capdu.empty() && capdu[0] == 0x84 && current() == p_.aid) {
      return core_.run_secure(capdu, [this](const Command& inner) { return run(inner, true); });
    }
    Bytes answer = AppletCard::transmit(capdu);
    // A SELECT of the applet answers its SESPAKE data.
    if (capdu.size() >= 5 && capdu[0] == 0x00 && capdu[1] == 0xA4 && capdu[2] == 0x04 && status_of(answer) == kOk &&
        current() == p_.aid && answer.size() == 2)
      return ok(selection());
    return answer;
  }

 private:
  // ---- the card manager ----
  struct Fdc {
    uint32_t max = 10, current = 10;
  };
  static Fdc fdc_of(const std::map<std::string, std::string>& own) {
    Fdc f;
    auto it = own.find("fdc");
    if (it == own.end()) return f;
    const std::size_t slash = it->second.find('/');
    try {
      if (slash == std::string::npos) throw std::invalid_argument("slash");
      f.max = static_cast<uint32_t>(std::stoul(it->second.substr(0, slash)));
      f.current = static_cast<uint32_t>(std::stoul(it->second.substr(slash + 1)));
    } catch (const std::exception&) {
      throw std::invalid_argument("fkc:gemalto: fdc=MAX/CURRENT");
    }
    if (f.max > 255 || f.current > 255) throw std::invalid_argument("fkc:gemalto: fdc values are bytes");
    return f;
  }
  static Bytes scp_of(const std::map<std::string, std::string>& own) {
    auto it = own.find("scp");
    const std::string v = it == own.end() ? "03" : it->second;
    if (v == "03") return {0xA0, 0x03, 0x80, 0x01, 0x03};
    if (v == "two") return {0xA0, 0x03, 0x80, 0x01, 0x03, 0xA0, 0x03, 0x80, 0x01, 0x02};
    if (v == "none") return {0x61, 0x00};
    throw std::invalid_argument("fkc:gemalto: scp=03|none|two");
  }
  struct Manager {
    Fdc fdc;
    Bytes scp;
    explicit Manager(const std::map<std::string, std::string>& own) : fdc(fdc_of(own)), scp(scp_of(own)) {}
  };

  Bytes manager(const Command& c) {
    if (c.ins != 0xCA) return sw(kUnknownIns);
    if (c.p1p2() == 0x0067) return ok(manager_.scp);
    if (c.p1p2() == 0x01FF) return ok({0x01, 0x01, static_cast<uint8_t>(manager_.fdc.current)});
    return sw(0x6A88);
  }

  // ---- selection ----
  Bytes selection() {
    Bytes a;
    for (uint8_t r : {kRoleUser, kRoleAdmin}) {
      Role& role = core_.role(r);
      a.push_back(static_cast<uint8_t>(role.paramset()));
      a.push_back(role.index());
      const Bytes salt = role.has_password() ? role.card_salt() : Bytes(16, 0);
      a.insert(a.end(), salt.begin(), salt.end());
    }
    // Gemalto: the maximum fault count and two unused bytes; NXP: two bytes not used.
    if (p_.card_manager) a.push_back(static_cast<uint8_t>(manager_.fdc.max));
    a.insert(a.end(), {0x00, 0x00});
    return a;
  }

  // ---- commands ----
  bool session_of(uint8_t role) const { return core_.session_role() == role; }
  uint16_t need(uint8_t role) const { return role == kRoleAdmin ? kLoginAdmin : kLoginUser; }

  Bytes run(const Command& c, bool secured) {
    switch (c.ins) {
      case 0xCA: return get_data(c);
      case 0xA4: return select(c);
      case 0xB0: return read(c);
      case 0x22: core_.drop(); return ok();
      case 0x80: return sespake(c);
      default: break;
    }
    // Everything else changes the card: only under the user's session (passwords: see below).
    if (!secured && c.ins != 0x24) return sw(kLoginUser);
    switch (c.ins) {
      case 0x24: return set_verifier(c, secured);
      case 0xE0: return create_folder(c);
      case 0xE4: return c.p1 == 0 ? delete_folder() : delete_header();
      case 0xDA: return set_default(c);
      case 0xD0: return write(c);
      case 0x0A: return resize(c);
      case 0x46: return generate(c);
      case 0x2A: return crypto(c);
      default: return sw(kUnknownIns);
    }
  }

  Bytes get_data(const Command& c) {
    switch (c.p1p2()) {
      case 0x0180: case 0x0140: {
        const uint32_t* n = core_.role(c.p2 == 0x80 ? kRoleUser : kRoleAdmin).counters();
        Bytes out;
        for (int i = 0; i < 3; ++i) {
          Bytes w = u32_be(n[i]);
          out.insert(out.end(), w.begin(), w.end());
        }
        return ok(out);
      }
      case 0x0105: {
        uint8_t flags = 0;
        if (!core_.role(kRoleUser).has_password()) flags |= 0x01;
        if (!core_.role(kRoleAdmin).has_password()) flags |= 0x02;
        return ok({flags, 0x00});
      }
      case 0x009F: return ok(serial_);
      case 0x01A0: return ok(Bytes(core_.default_folder.begin(), core_.default_folder.end()));
      default: return sw(0x6A88);
    }
  }

  Folder* folder() { return core_.current_folder(); }

  Bytes select(const Command& c) {
    if (c.p1 == 0x01) {
      const std::string name(c.data.begin(), c.data.end());
      return core_.select_folder(name) ? ok() : sw(kNotFound);
    }
    if (c.p1 == 0x00) {  // the folders in turn: 00 the first, 02 the next
      auto& all = core_.folders();
      if (c.p2 == 0x00) listed_ = 0;
      if (listed_ >= all.size()) return sw(kNotFound);
      auto it = std::next(all.begin(), static_cast<long>(listed_++));
      return ok(Bytes(it->first.begin(), it->first.end()));
    }
    if (c.p1 == 0x02) {
      Folder* f = folder();
      if (f == nullptr) return sw(kNotFound);
      auto it = f->files.find("header.key");
      if (it == f->files.end()) return sw(kNotFound);
      const std::size_t n = it->second.size();
      return ok({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    return sw(kBadP1P2);
  }

  Bytes* header_file() {
    Folder* f = folder();
    if (f == nullptr) return nullptr;
    auto it = f->files.find("header.key");
    return it == f->files.end() ? nullptr : &it->second;
  }

  Bytes read(const Command& c) {
    Bytes* file = header_file();
    if (file == nullptr) return sw(kNotFound);
    const std::size_t off = c.p1p2();
    if (off > file->size()) return sw(kBadP1P2);
    const std::size_t n = std::min<std::size_t>(c.ne, file->size() - off);
    return ok(part(*file, off, n));
  }

  // The verifier of a role (P2 05 the user, 24 the administrator): set by that role's session or
  // the administrator's.
  Bytes set_verifier(const Command& c, bool secured) {
    if (c.p1 != 0x01 || (c.p2 != 0x05 && c.p2 != 0x24)) return sw(kBadP1P2);
    const uint8_t role = c.p2 == 0x05 ? kRoleUser : kRoleAdmin;
    if (!secured || (!session_of(role) && !session_of(kRoleAdmin))) return sw(need(role));
    if (c.data.size() < 18) return sw(kWrongLength);
    const uint32_t set = c.data[0];
    const std::size_t n = sespake::coord_len(set);
    if (n == 0 || c.data.size() != 18 + 2 * n) return sw(kWrongData);
    if (!core_.role(role).set_verifier(set, c.data[1], part(c.data, 2, 16), part(c.data, 18, 2 * n)))
      return sw(kWrongData);
    return ok();
  }

  Bytes create_folder(const Command& c) {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    if (c.data.empty() || c.data.size() > kFolderNameMax) return sw(kWrongData);
    const std::string name(c.data.begin(), c.data.end());
    if (!core_.create_folder(name)) return sw(kExists);
    core_.folders()[name].files["header.key"];
    return ok();
  }

  Bytes delete_folder() {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    return core_.delete_current_folder() ? ok() : sw(kNotFound);
  }

  Bytes delete_header() {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    Folder* f = folder();
    if (f == nullptr || f->files.erase("header.key") == 0) return sw(kNotFound);
    return ok();
  }

  Bytes set_default(const Command& c) {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    core_.default_folder.assign(c.data.begin(), c.data.end());
    return ok();
  }

  Bytes write(const Command& c) {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    Bytes* file = header_file();
    if (file == nullptr) return sw(kNotFound);
    const std::size_t off = c.p1p2();
    if (off + c.data.size() > kFileMax) return sw(kNoRoom);
    if (file->size() < off + c.data.size()) file->resize(off + c.data.size(), 0);
    std::copy(c.data.begin(), c.data.end(), file->begin() + static_cast<long>(off));
    const std::size_t n = c.data.size();
    return ok({static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }

  Bytes resize(const Command& c) {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    Folder* f = folder();
    if (f == nullptr) return sw(kNotFound);
    if (c.data.size() != 2) return sw(kWrongLength);
    const std::size_t n = static_cast<std::size_t>(c.data[0]) << 8 | c.data[1];
    if (n > kFileMax) return sw(kNoRoom);
    f->files["header.key"].resize(n, 0);
    return ok();
  }

  Bytes generate(const Command& c) {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    if (folder() == nullptr) return sw(kNotFound);
    // The key keeps the number the host gives: its place in the container.
    if (!core_.generate_key_at(c.p1, c.p2)) return sw(kWrongData);
    Bytes out = core_.key(c.p2)->public_point();
    for (std::size_t i = p_.key_number_length; i > 0; --i) out.push_back(static_cast<uint8_t>(c.p2 >> (8 * (i - 1))));
    return ok(out);
  }

  Bytes crypto(const Command& c) {
    if (!session_of(kRoleUser)) return sw(kLoginUser);
    if (c.p1 == 0x80 && (c.p2 == 0x00 || c.p2 == 0x02)) return agree(c);
    if (c.p1 == 0x9E && c.p2 == 0x9C) return sign_first(c);
    if (c.p1 == 0x9E && c.p2 == 0x9D) return sign_second(c);
    return sw(kBadP1P2);
  }

  // Slot, UKM length, UKM (big-endian), the peer's X and Y, then a mask of the result's length
  // added word by word.
  Bytes agree(const Command& c) {
    const Bytes& d = c.data;
    if (d.size() < 2 || d.size() < 2u + d[1]) return sw(kWrongLength);
    auto key = core_.key(d[0]);
    if (key == nullptr) return sw(kNotFound);
    const std::size_t n = key->coord_len(), u = d[1];
    if (d.size() < 2 + u + 2 * n) return sw(kWrongLength);
    const Bytes ukm = ordered(part(d, 2, u), Order::little);
    Bytes result = key->agree(part(d, 2 + u, 2 * n), ukm);
    if (result.empty()) return sw(kWrongData);
    const Bytes mask = part(d, 2 + u + 2 * n, d.size() - 2 - u - 2 * n);
    if (!mask.empty()) {
      if (mask.size() != result.size() || mask.size() % 4 != 0) return sw(kWrongLength);
      for (std::size_t i = 0; i < result.size(); i += 4) {
        uint32_t a = 0, b = 0;
        std::memcpy(&a, result.data() + i, 4);
        std::memcpy(&b, mask.data() + i, 4);
        a += b;
        std::memcpy(result.data() + i, &a, 4);
      }
    }
    return ok(result);
  }

  // The two-step signature: step 1 answers r, s and zeros, each of the digest's length, and keeps
  // the transaction; step 2 checks it and answers D (the host's value, each byte XOR 5A).
  Bytes sign_first(const Command& c) {
    const Bytes& d = c.data;
    if (d.size() < 6) return sw(kWrongLength);
    auto key = core_.key(d[0]);
    if (key == nullptr) return sw(kNotFound);
    const Bytes digest = part(d, 5, d.size() - 5);
    if (digest.size() != key->coord_len()) return sw(kWrongLength);
    Bytes out = key->sign(ordered(digest, Order::little));
    out.insert(out.end(), digest.size(), 0x00);
    transaction_ = part(d, 1, 4);
    return ok(out);
  }

  Bytes sign_second(const Command& c) {
    const Bytes& d = c.data;
    const bool same = transaction_ && d.size() > 5 && part(d, 1, 4) == *transaction_;
    transaction_.reset();
    if (!same) return sw(kWrongData);
    Bytes out = part(d, 5, d.size() - 5);
    for (uint8_t& b : out) b ^= 0x5A;
    return ok(out);
  }

  // 80 40/60 01: step 1 of the user or the administrator (id, X, Y); 80 50/70 00: step 2 (id,
  // MAC_A). A wrong MAC_A answers 63Cx with the first counter left.
  Bytes sespake(const Command& c) {
    const bool first = c.p1 == 0x40 || c.p1 == 0x60;
    const uint8_t role = c.p1 == 0x40 || c.p1 == 0x50 ? kRoleUser : c.p1 == 0x60 || c.p1 == 0x70 ? kRoleAdmin : 0;
    if (role == 0 || c.p2 != (first ? 0x01 : 0x00)) return sw(kBadP1P2);
    Role& r = core_.role(role);
    if (c.data.size() < 4) return sw(kWrongLength);
    const Bytes id = part(c.data, 0, 4);
    const Bytes rest = part(c.data, 4, c.data.size() - 4);
    if (first) {
      if (!r.has_password()) return sw(0x6A88);
      exchange_ = id;
      SespakeResult s = core_.first(role, rest);
      if (s.status == 0x8010006Cu) return sw(0x63C0);
      if (s.status != 0) return sw(kWrongData);
      Bytes out(p_.sespake_lead, 0x04);
      out.insert(out.end(), s.data.begin(), s.data.end());
      return ok(out);
    }
    const bool same = exchange_ && *exchange_ == id;
    exchange_.reset();
    if (!same || rest.size() != 32) {
      core_.drop();
      return sw(kWrongData);
    }
    SespakeResult s = core_.second(role, rest);
    if (s.status != 0) {
      const uint32_t left = r.counters()[0];
      return sw(static_cast<uint16_t>(0x63C0 | (left > 15 ? 15 : left)));
    }
    return ok(s.data);
  }

  const Platform& p_;
  FkcCardCore core_;
  Bytes serial_;
  Manager manager_;
  std::size_t listed_ = 0;
  std::optional<Bytes> transaction_, exchange_;
};

std::unique_ptr<GemaltoFamilyCard> make(const Platform& p, const std::string& options) {
  std::vector<std::string> own;
  if (p.card_manager) own = {"fdc", "scp"};
  return std::make_unique<GemaltoCard>(p, parse_options(options, own));
}

const FkcRegistration gemalto_registration("gemalto", [](const std::string& o) { return make(gemalto(), o); });
const FkcRegistration nxp_registration("nxp", [](const std::string& o) { return make(nxp(), o); });

}  // namespace

std::unique_ptr<GemaltoFamilyCard> make_gemalto_family(const std::string& kind, const std::string& options) {
  if (kind == "gemalto") return make(gemalto(), options);
  if (kind == "nxp") return make(nxp(), options);
  throw std::invalid_argument("fkc: no card " + kind);
}

}  // namespace vcard::fkc
