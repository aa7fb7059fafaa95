#include "cards/fkc/fkc_core.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vcard::fkc {

namespace {

constexpr uint32_t kWrong = 0x8010006Bu;

unsigned number_of(const std::string& key, const std::string& text, unsigned max) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || v > max) throw std::invalid_argument("fkc model: bad " + key + "=" + text);
  return static_cast<unsigned>(v);
}

// The carrier encoding of the SESPAKE peer (X big-endian at 0, Y at 64) of X || Y big-endian.
bool to_carrier(const Bytes& xy, std::size_t len, uint8_t out[128]) {
  std::memset(out, 0, 128);
  if (len == 0 || xy.size() != 2 * len) return false;
  std::memcpy(out, xy.data(), len);
  std::memcpy(out + 64, xy.data() + len, len);
  return true;
}

Bytes from_carrier(const uint8_t in[128], std::size_t len) {
  Bytes xy(in, in + len);
  xy.insert(xy.end(), in + 64, in + 64 + len);
  return xy;
}

// The kit's key letters of the carriers' curve ids.
char letter_of(uint32_t curve) {
  switch (curve) {
    case 1: return 'B';
    case 2: return 'A';
    case 3: return 'C';
    case 4: return 'E';
    case 9: return 'F';
    case 10: return 'G';
    case 11: return 'H';
    default: return 0;
  }
}

}  // namespace

// ---- options ----

Options parse_options(const std::string& args, const std::vector<std::string>& model_keys) {
  std::vector<std::string> allowed = {"user", "admin", "set", "index", "counters", "beta", "salt", "no-user-password",
                                      "no-admin-password"};
  allowed.insert(allowed.end(), model_keys.begin(), model_keys.end());
  Options o;
  for (const auto& [key, value] : parse_args(args, allowed)) {
    if (key == "user") {
      o.user = value;
    } else if (key == "admin") {
      o.admin = value;
    } else if (key == "set") {
      o.set = number_of(key, value, 255);
      if (sespake::coord_len(o.set) == 0) throw std::invalid_argument("fkc model: no curve for set=" + value);
    } else if (key == "index") {
      // RFC 8133 publishes the point Q_1 only.
      if (number_of(key, value, 255) != 1) throw std::invalid_argument("fkc model: only index=1 is known");
    } else if (key == "counters") {
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i) {
        std::size_t end = value.find('/', at);
        if ((end == std::string::npos) != (i == 2)) throw std::invalid_argument("fkc model: counters=A/B/C");
        o.counters[i] = number_of(key, value.substr(at, end == std::string::npos ? std::string::npos : end - at), 255);
        at = end + 1;
      }
    } else if (key == "beta") {
      o.beta = from_hex(value);
    } else if (key == "salt") {
      o.salt = from_hex(value);
      if (o.salt.size() != 16) throw std::invalid_argument("fkc model: salt=HEX takes 16 bytes");
    } else if (key == "no-user-password") {
      o.no_user = true;
    } else if (key == "no-admin-password") {
      o.no_admin = true;
    } else {
      o.own[key] = value;
    }
  }
  return o;
}

// ---- byte order ----

Bytes ordered(Bytes value, Order order) {
  if (order == Order::little) std::reverse(value.begin(), value.end());
  return value;
}

Bytes ordered_point(const Bytes& xy, Order order) {
  const std::size_t n = xy.size() / 2;
  Bytes x = ordered(Bytes(xy.begin(), xy.begin() + static_cast<long>(n)), order);
  Bytes y = ordered(Bytes(xy.begin() + static_cast<long>(n), xy.end()), order);
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

// ---- roles ----

void Role::set_password(uint32_t paramset, const std::string& password, uint8_t index, const Bytes& card_salt) {
  Bytes salt = card_salt;
  if (salt.empty()) {
    salt.assign(16, 0);
    if (RAND_bytes(salt.data(), 16) != 1) throw std::runtime_error("fkc model: no random salt");
  }
  const bool cofactor = responder_.verifier.cofactor;
  responder_.verifier = sespake::make_verifier(paramset, password, salt, index, false);
  responder_.verifier.cofactor = cofactor;
}

bool Role::set_verifier(uint32_t paramset, uint8_t index, const Bytes& card_salt, const Bytes& qpw_xy) {
  const std::size_t n = sespake::coord_len(paramset);
  uint8_t point[128];
  if (index != 1 || card_salt.size() != 16 || !to_carrier(qpw_xy, n, point) || !sespake::on_curve(paramset, point))
    return false;
  responder_.forget();
  sespake::Verifier& v = responder_.verifier;
  v.paramset = paramset;
  v.index = index;
  v.salt = card_salt;
  v.point.assign(point, point + 128);
  std::copy(std::begin(responder_.counter_limits), std::end(responder_.counter_limits), responder_.counters);
  return true;
}

void Role::clear_password() {
  responder_.forget();
  responder_.verifier.paramset = kNoPassword;
  responder_.verifier.point.assign(128, 0);
}

void Role::set_counters(const uint32_t limits[3]) {
  responder_.has_counters = true;
  for (int i = 0; i < 3; ++i) responder_.counters[i] = responder_.counter_limits[i] = limits[i];
}

SespakeResult Role::first(const Bytes& u1_xy) {
  uint8_t in[128], out[128] = {};
  if (!has_password() || !to_carrier(u1_xy, coord_len(), in)) return {kWrong, {}};
  SespakeResult r{responder_.first(in, out), {}};
  if (r.status == 0) r.data = from_carrier(out, coord_len());
  return r;
}

SespakeResult Role::second(const Bytes& mac_a) {
  uint8_t mac_b[32] = {};
  if (mac_a.size() != 32) return {kWrong, {}};
  SespakeResult r{responder_.second(mac_a.data(), mac_b), {}};
  if (r.status == 0) r.data.assign(mac_b, mac_b + 32);
  return r;
}

// ---- secure messaging ----

SessionKeys derive_session_keys(uint32_t type, const Bytes& K) {
  if (type != 0) throw std::invalid_argument("fkc model: session type " + std::to_string(type));
  Bytes both = sespake::kdf_tree(K, "key expansion", 64, 1, 64);
  SessionKeys keys{Bytes(both.begin(), both.begin() + 32), Bytes(both.begin() + 32, both.end())};
  OPENSSL_cleanse(both.data(), both.size());
  return keys;
}

namespace {
SmSessionKeys codec_keys(uint32_t type, const Bytes& K) {
  SessionKeys keys = derive_session_keys(type, K);
  return SmSessionKeys{std::move(keys.enc), std::move(keys.mac), Bytes(8, 0)};
}
}  // namespace

Session::Session(uint32_t type, SmFormat format, bool padding, const Bytes& K, uint8_t role)
    : type_(type), role_(role), codec_(SmConfig{format, padding, sm_keys::kKindGost89}, codec_keys(type, K)) {}

// ---- keys ----

KeyPair::KeyPair(uint32_t curve) : curve_(curve) {
  const char letter = letter_of(curve);
  if (letter == 0) throw std::invalid_argument("fkc model: no curve " + std::to_string(curve));
  key_ = rutoken::generate(letter);
}

Bytes KeyPair::sign(const Bytes& digest) const {
  // The kit's helper takes the digest as a big-endian number; the engine reads the hash's bytes
  // least significant first.
  return rutoken::sign(key_, Bytes(digest.rbegin(), digest.rend()));
}

Bytes KeyPair::agree(const Bytes& peer_xy, const Bytes& ukm) const {
  if (peer_xy.size() != key_.pub.size()) return {};
  try {
    // The helper takes the UKM big-endian; ukmhex gives the engine's order, least significant first.
    return rutoken::agree(key_, peer_xy, Bytes(ukm.rbegin(), ukm.rend()), false);
  } catch (const std::runtime_error&) {
    return {};
  }
}

KeyPair::KeyPair(uint32_t curve, const Bytes& private_be) : curve_(curve) {
  const char letter = letter_of(curve);
  if (letter == 0 || private_be.size() != rutoken::key_size(letter))
    throw std::invalid_argument("fkc model: no key of " + std::to_string(private_be.size()) + " bytes on curve " +
                                std::to_string(curve));
  key_.letter = letter;
  key_.priv = private_be;
  key_.pub = rutoken::public_of(letter, private_be);
}

std::string KeyPair::public_pem() const { return rutoken::public_pem(key_.letter, key_.pub); }

// ---- the core ----

FkcCardCore::FkcCardCore(const Options& options) {
  for (uint8_t r : {kRoleUser, kRoleAdmin}) {
    Role& role = roles_[r];
    role.set_counters(options.counters);
    role.set_beta(options.beta);
    const bool none = r == kRoleUser ? options.no_user : options.no_admin;
    if (none) role.clear_password();
    else role.set_password(options.set, r == kRoleUser ? options.user : options.admin, options.index, options.salt);
  }
}

Role& FkcCardCore::role(uint8_t role) {
  auto it = roles_.find(role);
  if (it == roles_.end()) throw std::invalid_argument("fkc model: no role " + std::to_string(role));
  return it->second;
}

void FkcCardCore::set_session_form(uint32_t type, SmFormat format, bool padding) {
  derive_session_keys(type, Bytes(32, 0));  // refuses a type the card cannot answer
  sm_type_ = type;
  sm_format_ = format;
  sm_padding_ = padding;
}

SespakeResult FkcCardCore::first(uint8_t r, const Bytes& u1_xy) {
  session_.reset();
  for (auto& [_, other] : roles_) other.forget();
  return role(r).first(u1_xy);
}

SespakeResult FkcCardCore::second(uint8_t r, const Bytes& mac_a) {
  session_.reset();
  Role& who = role(r);
  SespakeResult res = who.second(mac_a);
  if (res.status == 0) session_ = std::make_unique<Session>(sm_type_, sm_format_, sm_padding_, who.K(), r);
  return res;
}

void FkcCardCore::drop() {
  session_.reset();
  for (auto& [_, r] : roles_) r.forget();
}

Bytes FkcCardCore::run_secure(const Bytes& capdu, const std::function<Bytes(const Command& inner)>& run) {
  std::optional<Bytes> plain = session_ ? session_->unwrap(capdu) : std::nullopt;
  std::optional<Command> inner = plain ? parse(*plain) : std::nullopt;
  if (plain) OPENSSL_cleanse(plain->data(), plain->size());
  if (!inner) {
    drop();
    return reply(sw::kSmObjectsWrong);
  }
  Bytes answer = run(*inner);
  OPENSSL_cleanse(inner->data.data(), inner->data.size());
  // The command may have ended the session (a logout): its answer then goes plain.
  if (!session_) return answer;
  Bytes wrapped = session_->wrap(answer);
  OPENSSL_cleanse(answer.data(), answer.size());
  return wrapped;
}

bool FkcCardCore::create_folder(const std::string& name) {
  if (name.empty() || folders_.count(name)) return false;
  folders_[name];
  return true;
}

bool FkcCardCore::select_folder(const std::string& name) {
  if (!folders_.count(name)) return false;
  current_ = name;
  return true;
}

Folder* FkcCardCore::current_folder() {
  auto it = folders_.find(current_);
  return it == folders_.end() ? nullptr : &it->second;
}

bool FkcCardCore::delete_current_folder() {
  if (current_folder() == nullptr) return false;
  folders_.erase(current_);
  if (default_folder == current_) default_folder.clear();
  current_.clear();
  return true;
}

std::optional<uint8_t> FkcCardCore::generate_key(uint32_t curve, uint8_t wanted) {
  Folder* f = current_folder();
  if (f == nullptr || letter_of(curve) == 0) return std::nullopt;
  uint8_t number = wanted;
  if (number == 0)
    for (number = 1; f->keys.count(number) && number < 255; ++number) {
    }
  if (f->keys.count(number) && wanted == 0) return std::nullopt;
  f->keys[number] = std::make_shared<KeyPair>(curve);
  return number;
}

bool FkcCardCore::generate_key_at(uint32_t curve, uint8_t number) {
  Folder* f = current_folder();
  if (f == nullptr || letter_of(curve) == 0) return false;
  f->keys[number] = std::make_shared<KeyPair>(curve);
  return true;
}

std::shared_ptr<KeyPair> FkcCardCore::key(uint8_t number) {
  Folder* f = current_folder();
  if (f == nullptr) return nullptr;
  auto it = f->keys.find(number);
  return it == f->keys.end() ? nullptr : it->second;
}

}  // namespace vcard::fkc
