// The emulated card's commands, from the card's side: applets by identifier, PIN logins, folders
// and files by name, hashing, GOST key pairs, signatures and agreement. Commands that change the
// card or use its keys need the user's login; restoring defaults and clearing tries need the
// administrator.
#include "carriers/cards/fkcemu/card.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "azu/crypto/ec.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/key_material.h"
#include "azu/asn1/pkcs.h"
#include "azu/asn1/rt.h"
#include "azu/crypto/params.h"
#include "azu/crypto/rsa.h"
#include "azu/crypto/sespake.h"
#include "azu/support/trace.h"
#include "carriers/cards/fkc/fkchdimg.h"

namespace carriers::fkcemu {

namespace {

constexpr uint16_t kOk = 0x9000, kWrongLength = 0x6700, kLoginUser = 0x6702, kLoginAdmin = 0x6701,
                   kDenied = 0x6982, kConditions = 0x6985, kBadData = 0x6A80, kUnsupported = 0x6A81,
                   kNotFound = 0x6A82, kNoRoom = 0x6A84, kWrongP1P2 = 0x6A86, kNoData = 0x6A88,
                   kExists = 0x6A89, kNoDefault = 0x6A70, kBadIns = 0x6D00, kDamaged = 0x6F00;
constexpr uint8_t kRoleUser = 0x20, kRoleAdmin = 0x10;
constexpr uint8_t kPinMode = 2, kSespakeMode = 3;
constexpr size_t kFileMax = 0x7FFF;
constexpr uint8_t kRsaKind = 5;  // a key's kind on the card: 1 GOST R 34.10-2001, 0 2012, 5 RSA

Bytes sw(uint16_t s) { return {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)}; }
Bytes ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

// A parsed short or extended command.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  bool parse(const Bytes& c) {
    if (c.size() < 4) return false;
    cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    if (c.size() <= 5) return true;
    size_t lc = c[4], at = 5;
    if (lc == 0 && c.size() >= 7) {
      lc = static_cast<size_t>(c[5]) << 8 | c[6];
      at = 7;
    }
    if (at + lc > c.size()) return false;
    data.assign(c.begin() + at, c.begin() + at + lc);
    return true;
  }
  ~Apdu() { azu::crypto::wipe(data.data(), data.size()); }
};

// The value of a template element of the given tag and length (after the template's two-byte lead).
const uint8_t* tlv_value(const Bytes& t, uint8_t tag, size_t len) {
  for (size_t i = 2; i + 2 <= t.size(); i += 2 + t[i + 1])
    if (t[i] == tag && t[i + 1] == len && i + 2 + len <= t.size()) return t.data() + i + 2;
  return nullptr;
}
void take_tlv(const Bytes& t, uint8_t tag, uint8_t& out) {
  if (const uint8_t* v = tlv_value(t, tag, 1)) out = *v;
}
uint32_t take_tlv32(const Bytes& t, uint8_t tag) {
  uint32_t v = 0;
  if (const uint8_t* p = tlv_value(t, tag, 4)) memcpy(&v, p, 4);
  return v;
}

// The answer length a command allows: its Le (short 00 is 256, extended 0000 is 65536); 256 when
// it has none.
size_t room_of(const Bytes& c) {
  auto wide = [](uint8_t hi, uint8_t lo) -> size_t {
    const size_t e = static_cast<size_t>(hi) << 8 | lo;
    return e != 0 ? e : 65536;
  };
  if (c.size() == 5) return c[4] != 0 ? c[4] : 256;
  if (c.size() < 7) return 256;
  if (c[4] == 0) {
    if (c.size() == 7) return wide(c[5], c[6]);
    const size_t lc = static_cast<size_t>(c[5]) << 8 | c[6];
    return c.size() == 9 + lc ? wide(c[7 + lc], c[8 + lc]) : 256;
  }
  return c.size() == 6u + c[4] && c.back() != 0 ? c.back() : 256;
}

// RSA keys are kept as their numbers, each with a two-byte length: n, e, d, p, q, dp, dq, qinv.
azu::SecureBytes pack_rsa(const azu::crypto::RsaPrivateKey& k) {
  azu::SecureBytes out;
  auto put = [&](const uint8_t* p, size_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), p, p + n);
  };
  put(k.n.data(), k.n.size());
  put(k.e.data(), k.e.size());
  for (const azu::SecureBytes* v : {&k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}) put(v->data(), v->size());
  return out;
}

bool unpack_rsa(const azu::SecureBytes& b, azu::crypto::RsaPrivateKey& k) {
  size_t at = 0;
  auto take = [&](auto& v) {
    if (at + 2 > b.size()) return false;
    const size_t n = static_cast<size_t>(b[at]) << 8 | b[at + 1];
    if (at + 2 + n > b.size()) return false;
    v.assign(b.begin() + static_cast<long>(at + 2), b.begin() + static_cast<long>(at + 2 + n));
    at += 2 + n;
    return true;
  };
  return take(k.n) && take(k.e) && take(k.d) && take(k.p) && take(k.q) && take(k.dp) && take(k.dq) && take(k.qinv) &&
         at == b.size();
}

// The DER RSAPublicKey (RFC 8017) of a key.
Bytes rsa_public_der(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
  auto integer = [](const std::vector<uint8_t>& be, std::vector<uint8_t>& out) {
    size_t skip = 0;
    while (skip + 1 < be.size() && be[skip] == 0) ++skip;
    out.clear();
    if (skip < be.size() && (be[skip] & 0x80)) out.push_back(0);
    out.insert(out.end(), be.begin() + static_cast<long>(skip), be.end());
    return ASN1BigInt{static_cast<uint32_t>(out.size()), out.data()};
  };
  std::vector<uint8_t> ni, ei;
  const ASN1RSAPublicKey k{integer(n, ni), integer(e, ei)};
  int st = 0;
  Bytes der = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return azu::asn1::enc_RSAPublicKey(w, k, ASN1_EXPLICIT); }, &st);
  return st < 0 ? Bytes{} : der;
}

}  // namespace

EmulatedCard::EmulatedCard(std::string name) : name_(std::move(name)), dir_(card_dir(name_)) {}

EmulatedCard::~EmulatedCard() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::vector<uint8_t> EmulatedCard::atr() const { return card_atr(); }

bool EmulatedCard::present() const {
  struct stat st {};
  return stat((dir_ + "/card").c_str(), &st) == 0 && stat((dir_ + "/ejected").c_str(), &st) != 0;
}

void EmulatedCard::forget_session() {
  applet_path_.clear();
  applet_ = Applet{};
  damaged_ = false;
  logged_ = 0;
  folder_.clear();
  file_.clear();
  listing_ = 0;
  hash_ = {};
  exchange_ = {};
  import_ = {};
  two_step_.clear();
  pending_.clear();
}

void EmulatedCard::power_on() {
  forget_session();
  sm_.reset();
}
void EmulatedCard::reset() {
  forget_session();
  sm_.reset();
}
void EmulatedCard::power_off() {
  forget_session();
  sm_.reset();
}

// In SESPAKE mode a login counts only for commands that come under its session.
bool EmulatedCard::logged(uint8_t role) const {
  return (logged_ & role) != 0 && (applet_.kind != kSespakeMode || secured_);
}

void EmulatedCard::begin_transaction() {
  if (depth_++ != 0) return;
  lock_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
  reload();
}

void EmulatedCard::end_transaction() {
  if (depth_ == 0 || --depth_ != 0) return;
  if (lock_fd_ >= 0) {
    flock(lock_fd_, LOCK_UN);
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

// The state another process may have changed since this one last looked.
void EmulatedCard::reload() {
  card_ok_ = load_card(dir_, card_);
  if (applet_path_.empty()) return;
  Applet fresh;
  damaged_ = !load_applet(applet_path_, fresh);
  if (!damaged_) applet_ = std::move(fresh);
}

bool EmulatedCard::save() { return save_applet(applet_path_, applet_) == 0; }

std::vector<uint8_t> EmulatedCard::transmit(const std::vector<uint8_t>& capdu) {
  const bool own = depth_ == 0;
  if (own) begin_transaction();
  Bytes answer;
  const size_t room = room_of(capdu);
  try {
    if (capdu.size() >= 4 && capdu[0] == 0x00 && capdu[1] == 0xC0) {
      answer = get_response(room);
    } else {
      pending_.clear();
      answer = chained(run(capdu), room);
    }
  } catch (const std::exception&) {  // a failed allocation or the like: the card answers, the lock is let go
    answer = sw(kDamaged);
  }
  if (own) end_transaction();
  if (answer.size() >= 2)
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "fkcemu %s: %02X %02X %02X %02X nc=%zu ne=%zu -> %02X%02X", name_.c_str(),
                  capdu.size() > 0 ? capdu[0] : 0, capdu.size() > 1 ? capdu[1] : 0, capdu.size() > 2 ? capdu[2] : 0,
                  capdu.size() > 3 ? capdu[3] : 0, capdu.size(), answer.size(), answer[answer.size() - 2],
                  answer[answer.size() - 1]);
  return answer;
}

// An answer longer than the command allows goes out in pieces: the first with 61xx, the rest
// through GET RESPONSE.
Bytes EmulatedCard::chained(Bytes answer, size_t room) {
  if (answer.size() < 2 || answer.size() - 2 <= room) return answer;
  const size_t data = answer.size() - 2;
  pending_.assign(answer.begin() + static_cast<long>(room), answer.begin() + static_cast<long>(data));
  azu::crypto::wipe(answer.data() + room, answer.size() - room);
  answer.resize(room);
  const size_t rest = pending_.size();
  answer.insert(answer.end(), {0x61, static_cast<uint8_t>(rest >= 256 ? 0 : rest)});
  return answer;
}

Bytes EmulatedCard::get_response(size_t room) {
  if (pending_.empty()) return sw(kConditions);
  const size_t n = std::min(room, pending_.size());
  Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(n));
  azu::SecureBytes rest(pending_.begin() + static_cast<long>(n), pending_.end());
  pending_.swap(rest);
  const size_t left = pending_.size();
  if (left == 0) return ok(out);
  out.insert(out.end(), {0x61, static_cast<uint8_t>(left >= 256 ? 0 : left)});
  return out;
}

// A secure command: a wrong one ends the session and its login (plain 6988); the answer of a good
// one goes back under the session.
Bytes EmulatedCard::run_secure(const Bytes& capdu) {
  std::shared_ptr<CardSm> s = sm_;
  Bytes plain;
  if (s == nullptr || !s->unwrap(capdu, plain)) {
    sm_.reset();
    logged_ = 0;
    return sw(0x6988);
  }
  if (plain.size() >= 4)
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "fkcemu %s: inside %02X %02X %02X %02X", name_.c_str(), plain[0], plain[1], plain[2],
                  plain[3]);
  secured_ = true;
  Bytes answer;
  try {
    answer = run(plain);
  } catch (...) {
    secured_ = false;
    azu::crypto::wipe(plain.data(), plain.size());
    throw;
  }
  secured_ = false;
  azu::crypto::wipe(plain.data(), plain.size());
  Bytes out = s->wrap(answer);
  azu::crypto::wipe(answer.data(), answer.size());
  return out;
}

Bytes EmulatedCard::run(const Bytes& capdu) {
  if (!secured_ && !capdu.empty() && capdu[0] == 0x84) return run_secure(capdu);
  Apdu a;
  if (!a.parse(capdu)) return sw(kWrongLength);
  if (a.cla != 0x00) return sw(0x6E00);
  if (!card_ok_) return sw(kDamaged);
  if (a.ins == 0xA4 && a.p1 == 0x04) return select_applet(a.data);
  if (applet_path_.empty()) return sw(kConditions);
  if (damaged_) return sw(kDamaged);
  switch (a.ins) {
    case 0xA4: return a.p1 == 0x01 ? select_folder(a.data) : a.p1 == 0x00 ? list_folder(a.p2) : select_file(a.data, a.p2);
    case 0xCA: return get_data(a.p2, a.data);
    case 0xDA: return put_default(a.data);
    case 0x20: return verify(a.data);
    case 0x22:
      logged_ = 0;
      if (!secured_) sm_.reset();
      return sw(kOk);
    case 0x24:
      if (a.p1 == 0x01 && (a.p2 == 0x03 || a.p2 == 0x83)) return import_key(a.p2 == 0x83, a.data);
      return change(a.p2, a.data);
    case 0x26: return clear_tries(a.data);
    case 0xE0: return create(a.data);
    case 0xE4: return remove(a.p1);
    case 0xB0: return read(static_cast<size_t>(a.p1) << 8 | a.p2, capdu);
    case 0xD0: return write(static_cast<size_t>(a.p1) << 8 | a.p2, a.data);
    case 0x0A: return resize(a.data);
    case 0xEA: return hash(a.p1, a.data);
    case 0x46: return a.p1 == 0x00 ? generate(a.data) : a.p1 == 0x01 ? generate_rsa(a.data) : sw(kUnsupported);
    case 0x2A:
      if (a.p1 == 0x9E && a.p2 == 0x9A) return sign(a.data);
      if (a.p1 == 0x9E && a.p2 == 0x9C) return sign_first(a.data);
      if (a.p1 == 0x9E && a.p2 == 0x9D) return sign_second(a.data);
      if (a.p1 == 0x9F && a.p2 == 0x9A) return rsa_private(a.data);
      if (a.p1 == 0x80) return agree(a.data, a.p2 == 0x02);
      return sw(kUnsupported);
    case 0x80:
      switch (a.p1) {
        case 0x40: return sespake_first(kRoleUser, a.data);
        case 0x60: return sespake_first(kRoleAdmin, a.data);
        case 0x50: return sespake_second(kRoleUser, a.data);
        case 0x70: return sespake_second(kRoleAdmin, a.data);
        default: return sw(kWrongP1P2);
      }
    default: return sw(kBadIns);
  }
}

// ---- applets and PINs ----

Bytes EmulatedCard::select_applet(const Bytes& d) {
  if (d.size() < 3 || d.back() != 0) return sw(kWrongLength);
  const uint8_t kind = d[0], functional = d[1];
  const std::string id(d.begin() + 2, d.end() - 1);
  if (strlen(id.c_str()) != id.size()) return sw(kBadData);
  const std::string path = dir_ + "/" + applet_file_name(id);
  const uint8_t kept = path == applet_path_ ? logged_ : 0;  // a login outlives a selection of its applet
  if (path != applet_path_) sm_.reset();
  forget_session();
  if (kind != kPinMode && kind != kSespakeMode) return sw(kUnsupported);
  applet_path_ = path;
  logged_ = kept;
  struct stat st {};
  if (stat(applet_path_.c_str(), &st) != 0) {
    applet_ = Applet{};
    applet_.id = id;
    applet_.kind = kind;
    applet_.functional = functional;
    applet_.user = card_.user;
    applet_.admin = card_.admin;
    applet_.user_v = card_.user_v;
    applet_.admin_v = card_.admin_v;
    if (kind == kSespakeMode && (applet_.user_v.paramset == 0 || applet_.admin_v.paramset == 0)) {
      forget_session();
      return sw(kUnsupported);  // a card made before it kept verifiers
    }
    if (!save()) return sw(kDamaged);
  } else if (!load_applet(applet_path_, applet_)) {
    damaged_ = true;
    return sw(kDamaged);
  }
  if (applet_.kind == kSespakeMode) {
    Bytes body{0x17, 0x01, applet_.kind};
    for (const auto& [base, v] : {std::pair<uint8_t, const Verifier*>{0x20, &applet_.user_v}, {0x30, &applet_.admin_v}}) {
      body.insert(body.end(), {base, 0x01, v->paramset, static_cast<uint8_t>(base + 1), 0x01, v->index,
                               static_cast<uint8_t>(base + 3), 0x10});
      body.insert(body.end(), v->salt.begin(), v->salt.end());
    }
    body.insert(body.begin(), {0x86, static_cast<uint8_t>(body.size())});
    return ok(body);
  }
  return ok({0x86, 0x15, 0x17, 0x01, applet_.kind, 0x22, 0x01, 32, 0x24, 0x01, 6, 0x32, 0x01, 32, 0x34, 0x01, 8,
             0x42, 0x01, 0, 0x44, 0x01, 0});
}

Pin* EmulatedCard::pin_of(uint8_t role) {
  if ((role & 0xF0) == kRoleUser) return &applet_.user;
  if ((role & 0xF0) == kRoleAdmin) return &applet_.admin;
  return nullptr;
}

Verifier* EmulatedCard::verifier_of(uint8_t role) {
  if (applet_.kind != kSespakeMode) return nullptr;
  return role == kRoleUser ? &applet_.user_v : role == kRoleAdmin ? &applet_.admin_v : nullptr;
}

// u1 in (transaction id, X, Y), u2 out. The card runs the host's computations with -Q_PW in place
// of Q_PW: u2 = beta * P + Q_PW and K = H((c * beta) * (u1 + Q_PW)).
Bytes EmulatedCard::sespake_first(uint8_t role, const Bytes& d) {
  exchange_ = {};
  sm_.reset();
  Verifier* v = verifier_of(role);
  if (v == nullptr) return sw(kConditions);
  if (v->tries == 0) return sw(0x63C0);
  LPCRYPT_PARAMS params = curve_params(v->paramset, false);
  if (params == nullptr || params->curve == nullptr) return sw(kDamaged);
  const size_t n = params->curve->coord_len;
  if (d.size() != 4 + 2 * n) return sw(kWrongLength);
  uint8_t in[128] = {}, out[128] = {};
  memcpy(in, d.data() + 4, n);
  memcpy(in + 64, d.data() + 4 + n, n);
  ELLIPTIC_POINT *u1 = nullptr, *qpw = nullptr, *neutral = nullptr, *minus = nullptr, *u2 = nullptr;
  KEY_MATERIAL* beta = nullptr;
  int at_infinity = 0;
  uint16_t answer = kOk;
  if (convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, in, &u1) != 0 || !IsEllipticPoint_Common(u1)) {
    answer = kBadData;
  } else if (convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, v->point.data(), &qpw) != 0 ||
             CreateEllipticNeutralPoint(params, &neutral) != 0 || EllipticPointSub(neutral, qpw, &minus) != 0 ||
             create_alpha(nullptr, params, &beta) != 0 || create_u1(params, beta, minus, &u2) != 0 ||
             convert_point_to_rdr(u2, ELLIPTIC_FORM_WEIERSTRASS, out, nullptr) != 0) {
    answer = kDamaged;
  } else if (make_sespake_key(params, 1, minus, u1, beta, exchange_.K, &at_infinity) != 0 && !at_infinity) {
    answer = kDamaged;
  }
  if (at_infinity) exchange_.K.assign(32, 0);  // no key: MAC_A cannot match
  DestroyEllipticPoint(u1);
  DestroyEllipticPoint(qpw);
  DestroyEllipticPoint(neutral);
  DestroyEllipticPoint(minus);
  DestroyEllipticPoint(u2);
  DestroyKeyMaterial(beta);
  if (answer != kOk) {
    exchange_ = {};
    return sw(answer);
  }
  exchange_.role = role;
  exchange_.id.assign(d.begin(), d.begin() + 4);
  exchange_.u1.assign(in, in + 128);
  exchange_.u2.assign(out, out + 128);
  Bytes reply(out, out + n);
  reply.insert(reply.end(), out + 64, out + 64 + n);
  return ok(reply);
}

// MAC_A in (transaction id, 32 bytes), MAC_B out; the role is logged in. A MAC_A that does not
// match counts down the role's tries.
Bytes EmulatedCard::sespake_second(uint8_t role, const Bytes& d) {
  Exchange x = std::move(exchange_);
  exchange_ = {};
  Verifier* v = verifier_of(role);
  if (v == nullptr || x.role != role || x.K.empty()) return sw(kConditions);
  if (d.size() != 36) return sw(kWrongLength);
  if (!std::equal(x.id.begin(), x.id.end(), d.begin())) return sw(kConditions);
  LPCRYPT_PARAMS params = curve_params(v->paramset, false);
  ELLIPTIC_POINT *u1 = nullptr, *u2 = nullptr;
  const Bytes salt(v->salt.rbegin(), v->salt.rend());
  uint8_t want[32] = {}, mac_b[32] = {};
  bool made = convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, x.u1.data(), &u1) == 0 &&
              convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, x.u2.data(), &u2) == 0 &&
              compute_sespake_hmac(1, x.K, v->index, salt.data(), salt.size(), u1, u2, params->curve->coord_len, want) == 0 &&
              compute_sespake_hmac(2, x.K, v->index, salt.data(), salt.size(), u1, u2, params->curve->coord_len, mac_b) == 0;
  DestroyEllipticPoint(u1);
  DestroyEllipticPoint(u2);
  const bool matches = made && CmpMemory(want, d.data() + 4, sizeof want) == 0;
  azu::crypto::wipe(want, sizeof want);
  if (!made) return sw(kDamaged);
  if (!matches) {
    azu::crypto::wipe(mac_b, sizeof mac_b);
    if (v->tries > 0) --v->tries;
    save();
    return sw(static_cast<uint16_t>(0x63C0 | v->tries));
  }
  v->tries = kMaxTries;
  save();
  sm_ = CardSm::from_key(x.K);
  if (sm_ == nullptr) {
    azu::crypto::wipe(mac_b, sizeof mac_b);
    return sw(kDamaged);
  }
  logged_ |= role;
  Bytes reply(mac_b, mac_b + 32);
  azu::crypto::wipe(mac_b, sizeof mac_b);
  return ok(reply);
}

Bytes EmulatedCard::verify(const Bytes& d) {
  if (d.empty()) return sw(kWrongLength);
  if (applet_.kind == kSespakeMode) return sw(kConditions);  // the password is only proved by an exchange
  Pin* p = pin_of(d[0]);
  if (p == nullptr) return sw(kWrongP1P2);
  if (p->tries == 0) return sw(0x63C0);
  const size_t min = (d[0] & 0xF0) == kRoleAdmin ? 8 : 6;
  const size_t n = d.size() - 1;
  if (n >= min && n <= 32 && pin_matches(*p, d.data() + 1, n)) {
    p->tries = kMaxTries;
    save();
    logged_ |= (d[0] & 0xF0);
    return ok({p->tries});
  }
  --p->tries;
  save();
  logged_ &= static_cast<uint8_t>(~(d[0] & 0xF0));
  return sw(static_cast<uint16_t>(0x63C0 | p->tries));
}

Bytes EmulatedCard::change(uint8_t p2, const Bytes& d) {
  if (p2 == 0x08) {
    if (d.empty()) return sw(kWrongLength);
    const uint8_t role = d[0] & 0xF0;
    Pin* p = pin_of(role);
    if (p == nullptr) return sw(kWrongP1P2);
    if (!logged(role) && !logged(kRoleAdmin)) return sw(role == kRoleAdmin ? kLoginAdmin : kLoginUser);
    const size_t n = d.size() - 1, min = role == kRoleAdmin ? 8 : 6;
    if (n < min || n > 32) return sw(kWrongLength);
    *p = make_pin(std::string(d.begin() + 1, d.end()));
    return save() ? sw(kOk) : sw(kDamaged);
  }
  if (p2 == 0x18) {  // the default user credentials again
    if (!logged(kRoleAdmin)) return sw(kLoginAdmin);
    applet_.user = card_.user;
    logged_ &= static_cast<uint8_t>(~kRoleUser);
    return save() ? sw(kOk) : sw(kDamaged);
  }
  return sw(kUnsupported);
}

Bytes EmulatedCard::clear_tries(const Bytes& d) {
  if (d.size() != 1) return sw(kWrongLength);
  if (!logged(kRoleAdmin)) return sw(kLoginAdmin);
  Pin* p = pin_of(d[0]);
  if (p == nullptr) return sw(kWrongP1P2);
  p->tries = kMaxTries;
  return save() ? sw(kOk) : sw(kDamaged);
}

// ---- data objects ----

Bytes EmulatedCard::get_data(uint8_t p2, const Bytes& d) {
  switch (p2) {
    case 0x01: return sw(kNoDefault);
    case 0x03: return ok({0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x03, 0x00, 0x00});  // imports keys; agreement answered in the clear
    case 0x05: return ok({0, 0, 0, 0x23});  // the user and the administrator passwords; the user's is the main one
    case 0x06: return ok({0x01, 0x01, 0x01, 0x01});  // folders made on the card and named as their containers, keys on the card
    case 0x14: return ok({0x00, kSmType});  // no padding, the session type
    case 0x80:  // the three SESPAKE counters of the user (80) or the administrator (40), little-endian
    case 0x40: {
      const Verifier* v = verifier_of(p2 == 0x80 ? kRoleUser : kRoleAdmin);
      if (v == nullptr) return sw(kUnsupported);
      Bytes c;
      for (int i = 0; i < 3; ++i) c.insert(c.end(), {v->tries, 0, 0, 0});
      return ok(c);
    }
    case 0xC0: {  // the password type of a role: its number and the applet's kind (PIN 2, SESPAKE 3)
      if (d.size() != 4) return sw(kWrongLength);
      const uint8_t role = d[3];
      if (role != kRoleUser && role != kRoleAdmin) return sw(kWrongP1P2);
      return ok({0x00, 0x00, 0x00, static_cast<uint8_t>(role | applet_.kind)});
    }
    case 0xB0: return ok({0x07, 0x01, 0x02, 0x03, 0x04, 0x09, 0x0A, 0x0B});
    case 0xB1: return ok({0x04, 0x04, 0x00, 0x08, 0x00, 0x0C, 0x00, 0x10, 0x00});  // RSA 1024 to 4096 bits
    case 0xE0: return rsa_public(d);
    case 0xF0: {
      static const char digits[] = "0123456789ABCDEF";
      Bytes u{'F', 'K', 'C', 'E', 'M', 'U', '_'};
      for (uint8_t b : card_.serial) {
        u.push_back(static_cast<uint8_t>(digits[b >> 4]));
        u.push_back(static_cast<uint8_t>(digits[b & 15]));
      }
      return ok(u);
    }
    case 0xA0: return ok(Bytes(applet_.default_folder.begin(), applet_.default_folder.end()));
    case 0xD0: return public_key(d);
    default: return sw(kNoData);
  }
}

Bytes EmulatedCard::put_default(const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  applet_.default_folder.assign(d.begin(), d.end());
  return save() ? sw(kOk) : sw(kDamaged);
}

// ---- folders and files ----

// The open folder; the applet's root (the folder named "") while none is open.
Folder* EmulatedCard::folder() {
  if (folder_.empty()) return &applet_.folders[""];
  auto it = applet_.folders.find(folder_);
  return it == applet_.folders.end() ? nullptr : &it->second;
}

Bytes EmulatedCard::select_folder(const Bytes& d) {
  const std::string name(d.begin(), d.end());
  if (name.empty() || applet_.folders.count(name) == 0) return sw(kNotFound);
  folder_ = name;
  file_.clear();
  return sw(kOk);
}

Bytes EmulatedCard::list_folder(uint8_t p2) {
  if (p2 == 0x00) listing_ = 0;
  std::vector<const std::string*> names;
  for (const auto& [name, f] : applet_.folders)
    if (!name.empty()) names.push_back(&name);
  if (listing_ >= names.size()) return sw(kNotFound);
  const std::string& name = *names[listing_++];
  return ok(Bytes(name.begin(), name.end()));
}

Bytes EmulatedCard::select_file(const Bytes& d, uint8_t) {
  Folder* f = folder();
  if (f == nullptr) return sw(kConditions);
  const std::string name(d.begin(), d.end());
  auto it = f->files.find(name);
  if (it == f->files.end()) return sw(kNotFound);
  file_ = name;
  const size_t n = it->second.size();
  return ok({0x81, 0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

Bytes EmulatedCard::create(const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() < 4 || d[0] != 0x85 || d[1] + 2u != d.size() || d[1] < 2) return sw(kBadData);
  const std::string name(d.begin() + 3, d.end());
  if (name.empty() || strlen(name.c_str()) != name.size()) return sw(kBadData);
  if (d[2] == 0x01) {
    if (applet_.folders.count(name) != 0) return sw(kExists);
    if (applet_.folders.size() >= 32) return sw(kNoRoom);
    applet_.folders[name];
    folder_ = name;
  } else {
    Folder* f = folder();
    if (f == nullptr) return sw(kConditions);
    if (f->files.count(name) != 0) return sw(kExists);
    f->files[name];
    file_ = name;
  }
  return save() ? sw(kOk) : sw(kDamaged);
}

Bytes EmulatedCard::remove(uint8_t p1) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  Folder* f = folder();
  if (f == nullptr) return sw(kConditions);
  if (p1 == 0x00) {
    if (folder_.empty()) return sw(kConditions);
    applet_.folders.erase(folder_);
    folder_.clear();
  } else {
    if (f->files.erase(file_) == 0) return sw(kNotFound);
  }
  file_.clear();
  return save() ? sw(kOk) : sw(kDamaged);
}

Bytes* EmulatedCard::file() {
  Folder* f = folder();
  if (f == nullptr) return nullptr;
  auto it = f->files.find(file_);
  return it == f->files.end() ? nullptr : &it->second;
}

Bytes EmulatedCard::read(size_t offset, const Bytes& capdu) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  Bytes* f = file();
  if (f == nullptr) return sw(kConditions);
  size_t want = capdu.size() == 5 ? capdu[4] : 256;
  if (want == 0) want = 256;
  if (offset > f->size()) return sw(0x6B00);
  const size_t n = std::min(want, f->size() - offset);
  return ok(Bytes(f->begin() + static_cast<long>(offset), f->begin() + static_cast<long>(offset + n)));
}

Bytes EmulatedCard::write(size_t offset, const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  Bytes* f = file();
  if (f == nullptr) return sw(kConditions);
  if (offset + d.size() > kFileMax) return sw(kNoRoom);
  if (offset + d.size() > f->size()) f->resize(offset + d.size(), 0);
  std::copy(d.begin(), d.end(), f->begin() + static_cast<long>(offset));
  if (!save()) return sw(kDamaged);
  return ok({static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())});
}

Bytes EmulatedCard::resize(const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() != 2) return sw(kWrongLength);
  Bytes* f = file();
  if (f == nullptr) return sw(kConditions);
  const size_t n = static_cast<size_t>(d[0]) << 8 | d[1];
  if (n > kFileMax) return sw(kNoRoom);
  f->resize(n, 0);
  return save() ? sw(kOk) : sw(kDamaged);
}

// ---- hashing ----

Bytes EmulatedCard::hash(uint8_t p1, const Bytes& d) {
  if (p1 == 0x00) {
    if (d.size() != 4) return sw(kWrongLength);
    uint32_t alg = 0;
    memcpy(&alg, d.data(), 4);
    hash_ = HashSession{};
    if (azu::crypto::Hash::create(alg, hash_.h) != 0) return sw(kBadData);
    hash_.running = true;
    return sw(kOk);
  }
  if (p1 == 0x01) {
    if (!hash_.running) return sw(kConditions);
    if (d.size() < 3 || d[0] + 3u != d.size()) return sw(kWrongLength);
    hash_.h.update(azu::crypto::ByteView(d.data() + 3, d[0]));
    return ok({0x00, d[0]});
  }
  if (p1 == 0x02) {
    if (!hash_.running) return sw(kConditions);
    hash_.value = hash_.h.final();
    hash_.h = azu::crypto::Hash();
    hash_.running = false;
    Bytes out{static_cast<uint8_t>(hash_.value.size())};
    out.insert(out.end(), hash_.value.begin(), hash_.value.end());
    return ok(out);
  }
  return sw(kWrongP1P2);
}

// ---- keys ----

Key* EmulatedCard::key(uint8_t use) {
  Folder* f = folder();
  if (f == nullptr || use < 1 || use > 2) return nullptr;
  return &f->keys[use - 1];
}

Key* EmulatedCard::key_numbered(uint8_t number) {
  Folder* f = folder();
  if (f == nullptr) return nullptr;
  for (Key& k : f->keys)
    if (k.present && k.order == number) return &k;
  return nullptr;
}

namespace {
// A key's number: its place in the container (kept when the key is made again).
uint8_t order_in(const Folder& f, const Key& k) {
  if (k.present) return k.order;
  uint8_t order = 0;
  for (const Key& other : f.keys) order = static_cast<uint8_t>(order + (other.present ? 1 : 0));
  return order;
}
}  // namespace

Bytes EmulatedCard::generate(const Bytes& t) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (t.size() != 26 || t[0] != 0x86) return sw(kBadData);
  uint8_t slot = 0, curve = 0, kind = 0, exch = 0, agree = 0, perm = 0;
  take_tlv(t, 0x20, slot);
  take_tlv(t, 0x21, curve);
  take_tlv(t, 0x22, kind);
  take_tlv(t, 0x24, exch);
  take_tlv(t, 0x25, agree);
  take_tlv(t, 0x28, perm);
  Key* k = key(slot);
  if (k == nullptr) return sw(kConditions);
  LPCRYPT_PARAMS params = curve_params(curve, exch != 0);
  if (params == nullptr) return sw(kBadData);
  const uint32_t algid = take_tlv32(t, 0x23);
  KEY_MATERIAL* m = nullptr;
  if (GenerateEllipticKeyMaterial(params, algid, &m) != 0) return sw(kDamaged);
  azu::SecureBytes d;
  KEY_MATERIAL* pub = nullptr;
  uint32_t st = UnmaskKeyMaterial(m, d);
  if (st == 0) st = public_from_private(m, &pub);
  const uint8_t* pb = nullptr;
  size_t pl = 0;
  if (st == 0) st = KeyMaterialPublicBytes(pub, &pb, &pl);
  const size_t n = params->curve->coord_len;
  Bytes point(128, 0);
  if (st == 0 && pl == 2 * n) {
    std::reverse_copy(pb, pb + n, point.begin());
    std::reverse_copy(pb + n, pb + 2 * n, point.begin() + 64);
  } else {
    st = 0x80090020u;
  }
  DestroyKeyMaterial(pub);
  DestroyKeyMaterial(m);
  if (st != 0) return sw(kDamaged);
  const uint8_t order = order_in(*folder(), *k);
  *k = Key{};
  k->present = true;
  k->order = order;
  k->curve = curve;
  k->exchange = exch;
  k->agree = agree;
  k->permissions = perm;
  k->kind = kind;
  k->algid = algid;
  k->d = std::move(d);
  k->point = point;
  if (!save()) return sw(kDamaged);
  Bytes out(point.begin(), point.begin() + static_cast<long>(n));
  out.insert(out.end(), point.begin() + 64, point.begin() + 64 + static_cast<long>(n));
  return ok(out);  // the key number stays the host's: the key's place in the container
}

namespace {
// The material of a stored key (destroyed by the caller).
KEY_MATERIAL* material_of(const Key& k) {
  LPCRYPT_PARAMS params = curve_params(k.curve, k.exchange != 0);
  if (params == nullptr) return nullptr;
  KEY_MATERIAL* m = nullptr;
  if (CreateKeyMaterial(k.d.data(), k.d.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, &m) != 0)
    return nullptr;
  KeyMaterialSetAlgorithm(m, k.algid);
  return m;
}
}  // namespace

Bytes EmulatedCard::public_key(const Bytes& d) {
  if (d.size() != 7) return sw(kWrongLength);
  Key* k = key(d[0]);
  if (k == nullptr || !k->present || (k->kind == kRsaKind && (d[3] || d[5]))) return sw(kNotFound);
  const size_t n = k->kind == kRsaKind ? 0 : curve_params(k->curve, k->exchange != 0)->curve->coord_len;
  Bytes b;
  if (d[1]) {
    b.insert(b.end(), {0x20, 0x04});
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&k->algid);
    b.insert(b.end(), a, a + 4);
  }
  if (d[2]) b.insert(b.end(), {0x21, 0x01, k->curve});
  if (d[3]) b.insert(b.end(), {0x25, 0x01, k->curve, 0x26, 0x01, k->exchange});
  if (d[4]) b.insert(b.end(), {0x27, 0x01, k->agree});
  if (d[5]) {
    b.insert(b.end(), {0x22, 0x01, static_cast<uint8_t>(n), 0x23, static_cast<uint8_t>(n)});
    b.insert(b.end(), k->point.begin(), k->point.begin() + static_cast<long>(n));
    b.insert(b.end(), {0x24, static_cast<uint8_t>(n)});
    b.insert(b.end(), k->point.begin() + 64, k->point.begin() + 64 + static_cast<long>(n));
  }
  if (d[6]) b.insert(b.end(), {0x28, 0x01, k->permissions});
  if (b.size() > 250) return sw(kWrongLength);
  Bytes out{0x86, static_cast<uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return ok(out);
}

Bytes EmulatedCard::sign(const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() != 3) return sw(kWrongLength);
  Key* k = key_numbered(d[1]);
  if (k == nullptr || !k->present || k->kind == kRsaKind) return sw(kNotFound);
  if (hash_.value.empty() || hash_.value.size() != d[2]) return sw(kConditions);
  KEY_MATERIAL* m = material_of(*k);
  if (m == nullptr) return sw(kDamaged);
  std::vector<uint8_t> s_r;
  const uint32_t st = gost3410_sign_digest(m, hash_.value.data(), hash_.value.size(), s_r);
  DestroyKeyMaterial(m);
  hash_.value.clear();
  if (st != 0 || s_r.size() % 2 != 0) return sw(kDamaged);
  const size_t n = s_r.size() / 2;
  Bytes out(s_r.begin() + static_cast<long>(n), s_r.end());  // r, then s
  out.insert(out.end(), s_r.begin(), s_r.begin() + static_cast<long>(n));
  return ok(out);
}

Bytes EmulatedCard::agree(const Bytes& d, bool wide) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() < 2) return sw(kWrongLength);
  Key* k = key_numbered(d[1]);
  if (k == nullptr || !k->present || k->kind == kRsaKind) return sw(kNotFound);
  LPCRYPT_PARAMS params = curve_params(k->curve, k->exchange != 0);
  const size_t n = params->curve->coord_len;
  size_t at = 2;
  Bytes ukm;
  if (d.size() > 2 + 2 * n) {
    const size_t u = d[2];
    if (3 + u + 2 * n > d.size()) return sw(kWrongLength);
    ukm.assign(d.begin() + 3, d.begin() + 3 + static_cast<long>(u));
    at = 3 + u;
  }
  if (at + 2 * n > d.size()) return sw(kWrongLength);
  uint8_t rdr[128] = {};
  std::copy(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n), rdr);
  std::copy(d.begin() + static_cast<long>(at + n), d.begin() + static_cast<long>(at + 2 * n), rdr + 64);
  const Bytes extra(d.begin() + static_cast<long>(at + 2 * n), d.end());
  ELLIPTIC_POINT* peer = nullptr;
  if (convert_rdr_to_point(params, ELLIPTIC_FORM_WEIERSTRASS, rdr, &peer) != 0) return sw(kBadData);
  std::reverse(ukm.begin(), ukm.end());
  if (ukm.empty()) ukm.assign(1, 1);
  KEY_MATERIAL* m = material_of(*k);
  azu::SecureBytes out;
  uint32_t st = m == nullptr ? 0x80090020u
                : k->kind == 1 ? vko_gost3410_2001(m, peer, ukm.data(), ukm.size(), out)
                               : vko_gost3410_2012(m, peer, ukm.data(), ukm.size(), wide ? 0x8022 : 0x8021, out);
  DestroyKeyMaterial(m);
  DestroyEllipticPoint(peer);
  if (st != 0) return sw(kBadData);
  if (!extra.empty()) {
    if (extra.size() != out.size() || out.size() % 4 != 0) return sw(kWrongLength);
    for (size_t i = 0; i < out.size(); i += 4) {
      uint32_t a = 0, b = 0;
      memcpy(&a, out.data() + i, 4);
      memcpy(&b, extra.data() + i, 4);
      a += b;
      memcpy(out.data() + i, &a, 4);
    }
  }
  Bytes result(out.begin(), out.end());
  result.push_back(0x90);
  result.push_back(0x00);
  return result;
}

// ---- key import, the two-step signature and RSA ----

// Step 1: 31 L and the masked value (most significant byte first), then the key's template. Step
// 2: 31 L and the mask; the key is the value less the mask, word by word (32 bits, modulo 2^32).
Bytes EmulatedCard::import_key(bool second, const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() < 2 || d[0] != 0x31 || d[1] == 0 || d[1] > 64 || d[1] % 4 != 0 || 2u + d[1] > d.size())
    return sw(kBadData);
  const size_t n = d[1];
  azu::SecureBytes part(d.rbegin() + static_cast<long>(d.size() - 2 - n), d.rend() - 2);
  if (!second) {
    const Bytes t(d.begin() + static_cast<long>(2 + n), d.end());
    import_ = {};
    if (t.size() != 26 || t[0] != 0x86) return sw(kBadData);
    Key& k = import_.key;
    uint8_t slot = 0;
    take_tlv(t, 0x20, slot);
    take_tlv(t, 0x21, k.curve);
    take_tlv(t, 0x22, k.kind);
    take_tlv(t, 0x24, k.exchange);
    take_tlv(t, 0x25, k.agree);
    take_tlv(t, 0x28, k.permissions);
    k.algid = take_tlv32(t, 0x23);
    k.order = slot;  // the slot until the second step places the key
    LPCRYPT_PARAMS params = curve_params(k.curve, k.exchange != 0);
    if (params == nullptr || params->curve == nullptr || params->curve->coord_len != n || key(slot) == nullptr)
      return sw(kBadData);
    import_.value = std::move(part);
    import_.open = true;
    return sw(kOk);
  }
  Import im = std::move(import_);
  import_ = {};
  if (!im.open || im.value.size() != n) return sw(kConditions);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0, m = 0;
    memcpy(&v, im.value.data() + i, 4);
    memcpy(&m, part.data() + i, 4);
    v -= m;
    memcpy(im.value.data() + i, &v, 4);
  }
  Key k = std::move(im.key);
  Key* slot = key(k.order);
  if (slot == nullptr) return sw(kConditions);
  k.d = std::move(im.value);
  KEY_MATERIAL* m = material_of(k);
  KEY_MATERIAL* pub = nullptr;
  const uint8_t* pb = nullptr;
  size_t pl = 0;
  uint32_t st = m == nullptr ? 0x80090020u : public_from_private(m, &pub);
  if (st == 0) st = KeyMaterialPublicBytes(pub, &pb, &pl);
  if (st == 0 && pl == 2 * n) {
    k.point.assign(128, 0);
    std::reverse_copy(pb, pb + n, k.point.begin());
    std::reverse_copy(pb + n, pb + 2 * n, k.point.begin() + 64);
  } else {
    st = 0x80090020u;
  }
  DestroyKeyMaterial(pub);
  DestroyKeyMaterial(m);
  if (st != 0) return sw(kBadData);
  k.present = true;
  k.order = order_in(*folder(), *slot);
  *slot = std::move(k);
  return save() ? sw(kOk) : sw(kDamaged);
}

// Step 1: the transaction id, the hash handle, the key number and the digest (most significant
// byte first); the answer is r, s and zeros. Step 2: the same transaction id and the host's
// value; the answer is D, the value with every byte XOR 5A.
Bytes EmulatedCard::sign_first(const Bytes& d) {
  two_step_.clear();
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() < 7 || d.size() > 6 + 64) return sw(kWrongLength);
  Key* k = key_numbered(d[5]);
  if (k == nullptr || !k->present || k->kind == kRsaKind) return sw(kNotFound);
  const Bytes digest(d.rbegin(), d.rend() - 6);
  KEY_MATERIAL* m = material_of(*k);
  if (m == nullptr) return sw(kDamaged);
  std::vector<uint8_t> s_r;
  const uint32_t st = gost3410_sign_digest(m, digest.data(), digest.size(), s_r);
  DestroyKeyMaterial(m);
  if (st != 0 || s_r.size() != 2 * digest.size()) return sw(kDamaged);
  const size_t n = digest.size();
  Bytes out(s_r.begin() + static_cast<long>(n), s_r.end());  // r, then s, then the zero third
  out.insert(out.end(), s_r.begin(), s_r.begin() + static_cast<long>(n));
  out.resize(3 * n, 0);
  two_step_.assign(d.begin(), d.begin() + 4);
  return ok(out);
}

Bytes EmulatedCard::sign_second(const Bytes& d) {
  Bytes id = std::move(two_step_);
  two_step_.clear();
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (id.empty() || d.size() < 5 || d.size() > 4 + 64 || !std::equal(id.begin(), id.end(), d.begin()))
    return sw(kConditions);
  Bytes out(d.begin() + 4, d.end());
  for (uint8_t& b : out) b ^= 0x5A;
  return ok(out);
}

// RSA generation: template {30 slot, 21 02 length in bytes, 22 08 public exponent, 23 04 algorithm,
// 25 agreement, 28 permissions}; the answer is the DER public key's length (2 bytes) and the key.
Bytes EmulatedCard::generate_rsa(const Bytes& t) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (t.size() != 31 || t[0] != 0x86) return sw(kBadData);
  uint8_t slot = 0;
  take_tlv(t, 0x30, slot);
  const uint8_t* len = tlv_value(t, 0x21, 2);
  const uint8_t* exponent = tlv_value(t, 0x22, 8);
  Key* k = key(slot);
  if (k == nullptr || len == nullptr || exponent == nullptr) return sw(kBadData);
  const unsigned bits = 8u * (static_cast<unsigned>(len[0]) << 8 | len[1]);
  if (bits < 1024 || bits > 4096 || bits % 1024 != 0) return sw(kBadData);
  uint64_t e = 0;
  memcpy(&e, exponent, 8);
  if (e > 0xFFFFFFFFu) return sw(kBadData);
  azu::crypto::RsaPrivateKey rsa;
  if (azu::crypto::RsaGenerateKey(bits, static_cast<uint32_t>(e), rsa) != 0) return sw(kBadData);
  const Bytes der = rsa_public_der(rsa.n, rsa.e);
  if (der.empty() || der.size() > 0xFFFF) return sw(kDamaged);
  Key fresh;
  fresh.present = true;
  fresh.order = order_in(*folder(), *k);
  fresh.kind = kRsaKind;
  fresh.algid = take_tlv32(t, 0x23);
  take_tlv(t, 0x25, fresh.agree);
  take_tlv(t, 0x28, fresh.permissions);
  fresh.d = pack_rsa(rsa);
  fresh.point = der;
  *k = std::move(fresh);
  if (!save()) return sw(kDamaged);
  Bytes out{static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
  out.insert(out.end(), der.begin(), der.end());
  return ok(out);  // the key number stays the host's, as for GOST keys
}

// The private operation: the key number, the key's slot, the mode, then a block of the modulus
// length; the answer is the block raised to d.
Bytes EmulatedCard::rsa_private(const Bytes& d) {
  if (!logged(kRoleUser)) return sw(kLoginUser);
  if (d.size() < 4) return sw(kWrongLength);
  Key* k = key_numbered(d[1]);
  if (k == nullptr || !k->present || k->kind != kRsaKind) return sw(kNotFound);
  azu::crypto::RsaPrivateKey rsa;
  if (!unpack_rsa(k->d, rsa)) return sw(kDamaged);
  azu::SecureBytes out;
  if (azu::crypto::RsaPrivateRaw(rsa, d.data() + 3, d.size() - 3, out) != 0) return sw(kBadData);
  Bytes answer(out.begin(), out.end());
  answer.insert(answer.end(), {0x90, 0x00});
  return answer;
}

// 86 L | 22 04 the key's length (4 bytes, least significant first) | 23 82 LL LL the DER public
// key | 24 01 agreement allowed.
Bytes EmulatedCard::rsa_public(const Bytes& d) {
  if (d.size() != 1) return sw(kWrongLength);
  Key* k = key(d[0]);
  if (k == nullptr || !k->present || k->kind != kRsaKind) return sw(kNotFound);
  const uint32_t l = static_cast<uint32_t>(k->point.size());
  Bytes b{0x22, 0x04};
  const uint8_t* lb = reinterpret_cast<const uint8_t*>(&l);
  b.insert(b.end(), lb, lb + 4);
  b.insert(b.end(), {0x23, 0x82, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)});
  b.insert(b.end(), k->point.begin(), k->point.end());
  b.insert(b.end(), {0x24, 0x01, k->agree});
  Bytes out{0x86, static_cast<uint8_t>(std::min<size_t>(b.size(), 0xFF))};
  out.insert(out.end(), b.begin(), b.end());
  return ok(out);
}

}  // namespace carriers::fkcemu
