// fkc:rutoken and fkc:rutoken-nfc: the Rutoken functional key carrier in a reader and over NFC, on
// FkcCardCore. Class 80 commands with simple TLV answers; coordinates, digests, UKM and signature
// halves go least significant byte first. Folders hold the files 00 (certificate), 02 (header) and
// 03 (default) and are bound to the user block F0 02; the administrator block is F0 01. What changes the card needs a user session. Under a session commands come in the envelope form
// (84 00 00 00) of session type 0. `t0` gives a T=0 ATR and long answers through 61xx; `salt=HEX`
// fixes the user's salt (RFC 8133's example).
#include <cstring>
#include <stdexcept>

#include "cards/applet_card.h"
#include "cards/fkc/fkc_core.h"
#include "cards/t0.h"

namespace vcard::fkc {

namespace {

constexpr uint16_t kAdminBlock = 0xF001, kUserBlock = 0xF002;
constexpr uint16_t kNeedsUser = 0x6982, kBlocked = 0x6983, kWrongMac = 0x6996, kExists = 0x6A89;
constexpr size_t kAgreed = 32;
const Bytes kAid = {0xF0, 'R', 'U', 'T', 'F', 'K', 'C'};

// One ATR length for both protocols, so one mask (FF 00 00 FF*8 00) matches both forms: T=1 with
// its check byte, or T=0 with a ninth historical byte in its place.
Bytes atr_of(const std::string& historical, bool t0) {
  Bytes a{0x3B, static_cast<uint8_t>(t0 ? 0x89 : 0x88), static_cast<uint8_t>(t0 ? 0x00 : 0x01)};
  a.insert(a.end(), historical.begin(), historical.end());
  if (t0) {
    a.push_back('0');
    return a;
  }
  uint8_t tck = 0;
  for (size_t i = 1; i < a.size(); ++i) tck ^= a[i];
  a.push_back(tck);
  return a;
}

void put(Bytes& out, uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// The value of the first element with the tag (one-byte tags and lengths), or nothing.
std::optional<Bytes> find(const Bytes& d, uint8_t tag) {
  for (size_t i = 0; i + 2 <= d.size();) {
    const size_t n = d[i + 1];
    if (i + 2 + n > d.size()) return std::nullopt;
    if (d[i] == tag) return Bytes(d.begin() + static_cast<long>(i + 2), d.begin() + static_cast<long>(i + 2 + n));
    i += 2 + n;
  }
  return std::nullopt;
}

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

uint16_t sw_of(uint32_t status) {
  return status == 0x8010006Cu ? kBlocked : status == 0 ? sw::kOk : kWrongMac;
}

class RutokenFkc : public AppletCard {
 public:
  RutokenFkc(const Options& o, const std::string& historical, bool t0)
      : AppletCard(atr_of(historical, t0)), core_(o), t0_(t0) {
    core_.role(kRoleUser).set_cofactor(false);
    core_.role(kRoleAdmin).set_cofactor(false);
    // salt=HEX: the user's salt as the card keeps it, for RFC 8133's example.
    if (auto it = o.own.find("salt"); it != o.own.end() && !o.no_user) {
      const Bytes salt = from_hex(it->second);
      if (salt.size() != 16) throw std::invalid_argument("fkc:rutoken: salt=HEX of 16 bytes");
      core_.role(kRoleUser).set_password(o.set, o.user, 1, salt);
    }
    core_.set_session_form(0, SmFormat::envelope, false);
    add_applet(kAid);
    set_default(kAid);
    on_class(kAid, 0x84, 0xFF, [this](const Command& c) { return secure(c); });
    on_class(kAid, 0x00, 0x00, [this](const Command& c) { return run(c, false); });
    on_reset([this] {
      core_.drop();
      chain_.clear();
    });
  }

  Bytes transmit(const Bytes& capdu) override {
    auto c = parse(capdu);
    if (t0_ && c)
      if (auto r = chain_.answer(*c)) return *r;
    Bytes a = AppletCard::transmit(capdu);
    if (!t0_ || !c || a.size() <= 2) return a;
    const uint16_t status = status_of(a);
    a.resize(a.size() - 2);
    if (c->apdu_case == 2 && c->ne == a.size()) return reply(a, status);
    return chain_.begin(std::move(a), status);
  }

 private:
  Bytes secure(const Command& c) {
    Session* s = core_.session();
    std::optional<Bytes> plain = s != nullptr ? s->unwrap(build(c)) : std::nullopt;
    auto inner = plain ? parse(*plain) : std::nullopt;
    if (!inner) {
      core_.end_session();
      return sw(sw::kSmObjectsWrong);
    }
    return s->wrap(run(*inner, true));
  }

  bool user_session(bool secured) const { return secured && core_.session_role() == kRoleUser; }

  Bytes run(const Command& c, bool secured) {
    if (c.cla == 0x00 && c.ins == 0xCA && c.p1p2() == 0x018C) return ok({0x00, 0x00, 0x00, 0x00, 0x20});
    if (c.cla != 0x80) return sw(sw::kClaNotSupported);
    switch (c.ins) {
      case 0x21: return c.p1p2() == 0x0100 ? ok(information()) : sw(sw::kWrongP1P2);
      case 0x22: return folders(c, secured);
      case 0x23: return keys(c, secured);
      case 0x24: return blocks(c, secured);
      case 0x25: return crypto(c, secured);
      case 0x26: return files(c, secured);
      default: return sw(sw::kInsNotSupported);
    }
  }

  Bytes information() {
    Bytes d;
    for (uint8_t tag : {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x73, 0x75, 0x4D, 0x4E}) put(d, tag, {0x01});
    const uint8_t state = (core_.role(kRoleAdmin).has_password() ? 0x01 : 0) | (core_.role(kRoleUser).has_password() ? 0x02 : 0);
    put(d, 0x4A, {state, 0x02});   // keys are made on the card (bit 1); none imported (bit 0)
    put(d, 0x4C, {0x52, 0x54, 0x46, 0x4B, 0x0A, 0x1B, 0x2C, 0x3D});
    put(d, 0x76, {kUserBlock >> 8, kUserBlock & 0xFF});
    return d;
  }

  // The role of a block id from the command's tag 70, or 0.
  uint8_t role_of(const Bytes& data) const {
    auto id = find(data, 0x70);
    if (!id || id->size() != 2) return 0;
    const uint16_t v = static_cast<uint16_t>((*id)[0] << 8 | (*id)[1]);
    return v == kAdminBlock ? kRoleAdmin : v == kUserBlock ? kRoleUser : 0;
  }

  Bytes blocks(const Command& c, bool secured) {
    switch (c.p1p2()) {
      case 0x0200: {   // the block
        const uint8_t r = role_of(c.data);
        if (r == 0) return sw(sw::kFileNotFound);
        Role& role = core_.role(r);
        Bytes d;
        put(d, 0x70, find(c.data, 0x70).value());
        put(d, 0x8A, {0x01});
        put(d, 0x53, {static_cast<uint8_t>(role.has_password() ? role.paramset() : 0)});
        put(d, 0x65, role.has_password() ? role.card_salt() : Bytes(16, 0));
        put(d, 0x64, {role.index()});
        put(d, 0x41, be32(role.counters()[0]));
        put(d, 0x44, be32(role.counters()[1]));
        put(d, 0x45, {static_cast<uint8_t>(role.counters()[2])});
        put(d, 0x52, {0x01});
        return ok(d);
      }
      case 0x0000: {   // a new verifier, under a session
        const uint8_t r = role_of(c.data);
        auto set = find(c.data, 0x53), index = find(c.data, 0x64), salt = find(c.data, 0x65), point = find(c.data, 0x63);
        if (r == 0 || !set || !index || !salt || !point || set->size() != 1 || index->size() != 1)
          return sw(sw::kWrongData);
        if (!secured || core_.session_role() == 0) return sw(kNeedsUser);
        if (!core_.role(r).set_verifier((*set)[0], (*index)[0], *salt, ordered_point(*point, Order::little)))
          return sw(sw::kWrongData);
        return ok();
      }
      case 0x0300: case 0x0301: return sespake(c);
      case 0x0600:
        core_.drop();
        return ok();
      default: return sw(sw::kWrongP1P2);
    }
  }

  Bytes sespake(const Command& c) {
    const uint8_t r = role_of(c.data);
    auto id = find(c.data, 0x67);
    if (r == 0 || !id || id->size() != 4) return sw(sw::kWrongData);
    if (c.p2 == 0x00) {
      auto u1 = find(c.data, 0x66);
      if (!u1 || u1->size() != 64) return sw(sw::kWrongData);
      session_id_ = *id;
      const SespakeResult res = core_.first(r, ordered_point(*u1, Order::little));
      if (res.status != 0) return sw(sw_of(res.status));
      Bytes d;
      put(d, 0x68, ordered_point(res.data, Order::little));
      return ok(d);
    }
    auto mac = find(c.data, 0x69);
    if (!mac || *id != session_id_) return sw(sw::kWrongData);
    const SespakeResult res = core_.second(r, *mac);
    if (res.status != 0) return sw(sw_of(res.status));
    Bytes d;
    put(d, 0x69, res.data);
    return ok(d);
  }

  Bytes folders(const Command& c, bool secured) {
    auto name_of = [&]() -> std::optional<std::string> {
      auto v = find(c.data, 0x51);
      if (!v || v->empty()) return std::nullopt;
      return std::string(v->begin(), v->end());
    };
    switch (c.p1p2()) {
      case 0x0100: case 0x0101: {   // the first and the next folder
        if (c.p2 == 0x00) listed_ = 0;
        if (listed_ >= core_.folders().size()) return sw(sw::kFileNotFound);
        auto it = core_.folders().begin();
        std::advance(it, static_cast<long>(listed_++));
        Bytes d;
        put(d, 0x51, Bytes(it->first.begin(), it->first.end()));
        return ok(d);
      }
      case 0x0000: {
        auto name = name_of();
        if (!name) return sw(sw::kWrongData);
        if (!user_session(secured)) return sw(kNeedsUser);
        return core_.create_folder(*name) ? ok() : sw(kExists);
      }
      case 0x0200: case 0x0500: {
        auto name = name_of();
        if (!name) return sw(sw::kWrongData);
        if (!core_.select_folder(*name)) return sw(sw::kFileNotFound);
        Bytes d;
        put(d, 0x51, Bytes(name->begin(), name->end()));
        put(d, 0x8A, {0x01});
        put(d, 0x70, {kUserBlock >> 8, kUserBlock & 0xFF});
        return ok(d);
      }
      case 0x0501: return user_session(secured) && core_.current_folder() != nullptr ? ok() : sw(kNeedsUser);
      case 0x0300:
        if (!user_session(secured)) return sw(kNeedsUser);
        return core_.delete_current_folder() ? ok() : sw(0x6986);
      default: return sw(sw::kWrongP1P2);
    }
  }

  Bytes* file(uint8_t number) {
    Folder* f = core_.current_folder();
    if (f == nullptr || (number != 0x00 && number != 0x02 && number != 0x03)) return nullptr;
    return &f->files[std::to_string(number)];
  }

  Bytes files(const Command& c, bool secured) {
    Bytes* f = file(c.p2);
    if (f == nullptr) return sw(sw::kFileNotFound);
    auto offset = [&]() { return c.data.size() >= 2 ? static_cast<size_t>(c.data[0] << 8 | c.data[1]) : SIZE_MAX; };
    switch (c.p1) {
      case 0x04: case 0x05: {   // select: the size
        Bytes d;
        put(d, 0x80, {static_cast<uint8_t>(f->size() >> 8), static_cast<uint8_t>(f->size())});
        return ok(d);
      }
      case 0x00: case 0x01: {   // read
        const size_t at = offset();
        if (at > f->size()) return sw(sw::kWrongP1P2);
        const size_t n = std::min<size_t>(c.ne == 0 ? 256 : c.ne, f->size() - at);
        return ok(Bytes(f->begin() + static_cast<long>(at), f->begin() + static_cast<long>(at + n)));
      }
      case 0x02: {   // write
        const size_t at = offset();
        if (at == SIZE_MAX) return sw(sw::kWrongLength);
        if (!user_session(secured)) return sw(kNeedsUser);
        if (f->size() < at + c.data.size() - 2) f->resize(at + c.data.size() - 2);
        std::copy(c.data.begin() + 2, c.data.end(), f->begin() + static_cast<long>(at));
        return ok();
      }
      case 0x03: {   // resize
        const size_t size = offset();
        if (size == SIZE_MAX) return sw(sw::kWrongLength);
        if (!user_session(secured)) return sw(kNeedsUser);
        f->resize(size);
        return ok();
      }
      default: return sw(sw::kWrongP1P2);
    }
  }

  Bytes keys(const Command& c, bool secured) {
    if (!user_session(secured)) return sw(kNeedsUser);
    if (c.p1 == 0x03) {
      auto curve = find(c.data, 0x53);
      if (!curve || curve->size() != 1 || !find(c.data, 0x52) || !find(c.data, 0x58)) return sw(sw::kWrongData);
      // The key takes the number the host gives (the container's slot, 0 among them).
      Folder* f = core_.current_folder();
      if (f == nullptr) return sw(0x6986);
      try {
        f->keys[c.p2] = std::make_shared<KeyPair>((*curve)[0]);
      } catch (const std::invalid_argument&) {
        return sw(sw::kWrongData);
      }
      return ok();
    }
    if (c.p1 != 0x04) return sw(sw::kWrongP1P2);
    auto k = core_.key(c.p2);
    if (!k) return sw(sw::kFileNotFound);
    Bytes d = ordered_point(k->public_point(), Order::little);
    d.push_back(c.p2);
    return ok(d);
  }

  Bytes crypto(const Command& c, bool secured) {
    if (!user_session(secured)) return sw(kNeedsUser);
    auto k = core_.key(c.p2);
    if (!k) return sw(sw::kFileNotFound);
    const size_t n = k->coord_len();
    if (c.p1 == 0x00) {   // a digest, least significant byte first as the hash wrote it
      if (c.data.size() != n) return sw(sw::kWrongLength);
      const Bytes rs = k->sign(c.data);
      Bytes d = ordered(Bytes(rs.begin(), rs.begin() + static_cast<long>(n)), Order::little);
      const Bytes s = ordered(Bytes(rs.begin() + static_cast<long>(n), rs.end()), Order::little);
      d.insert(d.end(), s.begin(), s.end());
      return ok(d);
    }
    if (c.p1 != 0x05 || c.data.size() < 2 * n) return sw(sw::kWrongData);
    const Bytes peer = ordered_point(Bytes(c.data.begin(), c.data.begin() + static_cast<long>(2 * n)), Order::little);
    // The UKM, then the mask of the 32-byte agreed key when one follows; the mask is added word by
    // word (32-bit, least significant byte first).
    const size_t rest = c.data.size() - 2 * n, masked = rest > kAgreed ? kAgreed : 0;
    const Bytes ukm(c.data.begin() + static_cast<long>(2 * n), c.data.end() - static_cast<long>(masked));
    Bytes key = k->agree(peer, ukm);
    if (key.empty() || (masked != 0 && key.size() != kAgreed)) return sw(sw::kWrongData);
    for (size_t i = 0; masked != 0 && i < kAgreed; i += 4) {
      uint32_t a = 0, b = 0;
      for (int j = 3; j >= 0; --j) {
        a = a << 8 | key[i + j];
        b = b << 8 | c.data[2 * n + ukm.size() + i + j];
      }
      a += b;
      for (int j = 0; j < 4; ++j) key[i + j] = static_cast<uint8_t>(a >> (8 * j));
    }
    return ok(key);
  }

  FkcCardCore core_;
  bool t0_;
  GetResponseChain chain_;
  size_t listed_ = 0;
  Bytes session_id_;
};

std::unique_ptr<Card> make(const std::string& args, const std::string& historical) {
  const Options o = parse_options(args, {"t0", "salt"});
  return std::make_unique<RutokenFkc>(o, historical, o.own.count("t0") != 0);
}

const FkcRegistration reader("rutoken", [](const std::string& args) { return make(args, "RUTFKC01"); });
const FkcRegistration nfc("rutoken-nfc", [](const std::string& args) { return make(args, "RUTFKCNF"); });

}  // namespace

}  // namespace vcard::fkc
