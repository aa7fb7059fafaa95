// What the functional key carrier models share, computed with OpenSSL and the GOST engine
// directly: the model options, the SESPAKE B side per role (verifier, the three counters, a fixed
// beta for published examples), the secure-messaging session that a good exchange opens (keys
// derived from K as the key carrier core derives them, wrapping through vcard::SmCodec), GOST R
// 34.10 key pairs with signing and VKO, and folders holding files by name. A model adds its
// applet's command set and speaks its byte order through the conversions below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/apdu.h"
#include "cards/card.h"
#include "cards/peer/sespake_card.h"
#include "cards/rutoken/gost_keys.h"
#include "cards/sm_codec.h"

namespace vcard::fkc {

inline constexpr uint8_t kRoleAdmin = 0x10, kRoleUser = 0x20;
// The parameter-set number of a role without a password.
inline constexpr uint32_t kNoPassword = 255;

// ---- the model "fkc" ---------------------------------------------------------------------------

// The kit has one model "fkc"; the first item of its arguments names the card and the rest are its
// options ("fkc:gemalto,fdc=10/10" makes the card "gemalto" with "fdc=10/10"). Each card registers
// itself in its unit with a static FkcRegistration.
using FkcFactory = std::function<std::unique_ptr<Card>(const std::string& options)>;
void register_fkc_card(const std::string& kind, FkcFactory factory);
struct FkcRegistration {
  FkcRegistration(const char* kind, FkcFactory factory) { register_fkc_card(kind, std::move(factory)); }
};

// ---- options --------------------------------------------------------------------------------

// The options every model takes ("user=PW,admin=PW,set=N,index=N,counters=A/B/C,beta=HEX,salt=HEX,
// no-user-password,no-admin-password"); fault=PREFIX[@N]:ACTION items are taken out before by
// vcard::make_card. A model's own keys come back in `own`.
struct Options {
  std::string user = "Sesame-1";
  std::string admin = "Admin-123";
  uint32_t set = 1;
  uint8_t index = 1;
  uint32_t counters[3] = {10, 10, 10};
  Bytes beta;  // big-endian; empty: drawn for every exchange
  Bytes salt;  // both verifiers' salt as the card reports it (16 bytes); empty: drawn per role
  bool no_user = false, no_admin = false;
  std::map<std::string, std::string> own;
};
// Throws std::invalid_argument on a key that is neither common nor in model_keys, or a bad value.
Options parse_options(const std::string& args, const std::vector<std::string>& model_keys = {});

// ---- byte order -------------------------------------------------------------------------------

enum class Order { big, little };
// A value between the card's order and big-endian (the same operation both ways).
Bytes ordered(Bytes value, Order order);
// X || Y with each coordinate (half of the bytes) in the given order.
Bytes ordered_point(const Bytes& xy, Order order);

// ---- SESPAKE ------------------------------------------------------------------------------------

struct SespakeResult {
  uint32_t status = 0;  // 0, 0x8010006B (wrong u1 or MAC_A, counted), 0x8010006C (a counter is spent)
  Bytes data;           // u2 (X || Y big-endian) or MAC_B
};

// One role's password data on the card. The salt is kept as the card reports it (the protocol
// salt reversed).
class Role {
 public:
  bool has_password() const { return responder_.verifier.paramset != kNoPassword; }
  const sespake::Verifier& verifier() const { return responder_.verifier; }
  const uint32_t* counters() const { return responder_.counters; }
  uint32_t paramset() const { return responder_.verifier.paramset; }
  const Bytes& card_salt() const { return responder_.verifier.salt; }
  uint8_t index() const { return responder_.verifier.index; }
  std::size_t coord_len() const { return has_password() ? sespake::coord_len(paramset()) : 0; }
  // Whether K takes the cofactor (RFC 8133): the card follows what its module reports to the core.
  void set_cofactor(bool on) { responder_.verifier.cofactor = on; }

  // A verifier made on the card from a password (the model's initial one) on a fresh salt.
  void set_password(uint32_t paramset, const std::string& password, uint8_t index, const Bytes& card_salt = {});
  // The verifier the host sends (parameter set, index, salt as the card keeps it, Q_PW X || Y
  // big-endian of the set's coordinate length); the counters start again. False for a set the
  // card lacks or a point of the wrong length or off the curve.
  bool set_verifier(uint32_t paramset, uint8_t index, const Bytes& card_salt, const Bytes& qpw_xy);
  void clear_password();
  void set_counters(const uint32_t limits[3]);
  void set_beta(const Bytes& beta_be) { responder_.fixed_beta = beta_be; }

  // Step 1: u1 (X || Y big-endian) in, u2 out.
  SespakeResult first(const Bytes& u1_xy);
  // Step 2: MAC_A in, MAC_B out; K() then holds the shared key.
  SespakeResult second(const Bytes& mac_a);
  const Bytes& K() const { return responder_.key(); }
  void forget() { responder_.forget(); }

 private:
  sespake::Responder responder_;
};

// ---- secure messaging -----------------------------------------------------------------------------

// The session types of the key carrier core that a card can answer here: 0 (KDF_TREE
// HMAC-Streebog-256 "key expansion" into GOST 28147-89 counter mode and MAC keys) and 1 with
// GOST 28147-89 for both (HMAC-Streebog-256 of K over the encryption and MAC labels). Both on
// S-box set Z, a zero IV and the 4-byte MAC.
struct SessionKeys {
  Bytes enc, mac;
};
// Throws std::invalid_argument for another type.
SessionKeys derive_session_keys(uint32_t type, const Bytes& K);

class Session {
 public:
  Session(uint32_t type, SmFormat format, bool padding, const Bytes& K, uint8_t role);
  uint8_t role() const { return role_; }
  uint32_t type() const { return type_; }
  // The plain command inside a secure one, or nothing (the card then answers a plain 6988).
  std::optional<Bytes> unwrap(const Bytes& wrapped) { return codec_.unwrap_command(wrapped); }
  Bytes wrap(const Bytes& plain) { return codec_.wrap_answer(plain); }

 private:
  uint32_t type_;
  uint8_t role_;
  SmCodec codec_;
};

// ---- keys -------------------------------------------------------------------------------------

// A GOST R 34.10-2012 key pair on a carriers' curve id (the SESPAKE parameter-set numbering:
// 1 to 4 256-bit, 9 to 11 512-bit), made by the engine (the kit's GOST key helpers).
class KeyPair {
 public:
  // Throws std::invalid_argument for a curve the card lacks.
  explicit KeyPair(uint32_t curve);
  // The pair of a given private scalar (big-endian, the curve's key size); throws
  // std::invalid_argument for a curve the card lacks or a scalar of another length.
  KeyPair(uint32_t curve, const Bytes& private_be);
  uint32_t curve() const { return curve_; }
  std::size_t coord_len() const { return key_.pub.size() / 2; }
  // The public point, X || Y big-endian.
  const Bytes& public_point() const { return key_.pub; }
  // The signature of a digest given as the hash function wrote it (the bytes of `openssl dgst
  // -binary`): r || s big-endian, each of the coordinate length.
  Bytes sign(const Bytes& digest) const;
  // VKO GOST R 34.10-2012 (Streebog-256) with the peer's point (X || Y big-endian) and the UKM as
  // `openssl pkeyutl -derive -pkeyopt ukmhex:` takes it. Empty when the point is not on the curve.
  Bytes agree(const Bytes& peer_xy, const Bytes& ukm) const;
  // The public key as PEM, for tests that check with the openssl CLI.
  std::string public_pem() const;

 private:
  uint32_t curve_;
  rutoken::GostKey key_;
};

// ---- folders and files ----------------------------------------------------------------------------

struct Folder {
  std::map<std::string, Bytes> files;
  std::map<uint8_t, std::shared_ptr<KeyPair>> keys;
};

// ---- the core ---------------------------------------------------------------------------------------

class FkcCardCore {
 public:
  explicit FkcCardCore(const Options& options);

  Role& role(uint8_t role);  // kRoleUser or kRoleAdmin; throws std::invalid_argument otherwise
  bool known_role(uint8_t role) const { return role == kRoleUser || role == kRoleAdmin; }

  // The secure-messaging form the model answers with; a good step 2 opens a session of it.
  void set_session_form(uint32_t type, SmFormat format, bool padding);
  // SESPAKE steps of a role: a first step ends the session in force.
  SespakeResult first(uint8_t role, const Bytes& u1_xy);
  SespakeResult second(uint8_t role, const Bytes& mac_a);
  Session* session() { return session_.get(); }
  // The role whose session is on (0: none).
  uint8_t session_role() const { return session_ ? session_->role() : 0; }
  void end_session() { session_.reset(); }
  // Drops the session and every exchange in progress (power-on, reset, logout).
  void drop();
  // A secure command unwrapped under the session, run, and its answer wrapped. One that does not
  // unwrap, or comes with no session, answers a plain 6988 and ends the session.
  Bytes run_secure(const Bytes& capdu, const std::function<Bytes(const Command& inner)>& run);

  // Folders by name; the current one is null when none is selected.
  std::map<std::string, Folder>& folders() { return folders_; }
  bool create_folder(const std::string& name);  // false when it exists
  bool select_folder(const std::string& name);  // false when there is none
  bool delete_current_folder();
  void close_folder() { current_.clear(); }
  Folder* current_folder();
  const std::string& current_folder_name() const { return current_; }
  std::string default_folder;

  // A new key pair in the current folder under the first free number from 1 (or the given one);
  // nothing when no folder is selected or the curve is not offered.
  std::optional<uint8_t> generate_key(uint32_t curve, uint8_t wanted = 0);
  // A new key pair in the current folder under exactly that number (0 among them), replacing one
  // there; false when no folder is selected or the curve is not offered.
  bool generate_key_at(uint32_t curve, uint8_t number);
  std::shared_ptr<KeyPair> key(uint8_t number);

 private:
  std::map<uint8_t, Role> roles_;
  uint32_t sm_type_ = 0;
  SmFormat sm_format_ = SmFormat::envelope;
  bool sm_padding_ = false;
  std::unique_ptr<Session> session_;
  std::map<std::string, Folder> folders_;
  std::string current_;
};

}  // namespace vcard::fkc
