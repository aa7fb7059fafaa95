/*
 * Models a Rutoken card that answers command APDUs from a file tree, two PINs and GOST keys held
 * in memory. transmit() parses a command, lets a pending reply chain or an open PIN-pad
 * transaction have its say, and passes the rest to answer(), which routes it to the Micron applet,
 * the PIN-pad device or a file, PIN or key handler. The handlers share the current folder and
 * file, the verified flags, the chosen key and the hash state, so a host selects, verifies and
 * sets the environment before it reads or signs. The constructor builds a default tree, load()
 * replaces it from a state file if there is one, and power_on() then points the session at the
 * result. save() writes everything lasting back.
 */
#include "cards/rutoken/rutoken_card.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/rand.h>

#include "cards/openssl_gost.h"
#include "cards/rutoken/micron_applet.h"
#include "cards/rutoken/status.h"

namespace vcard::rutoken {

namespace {

// select() compares the whole value, so a shortened AID does not match.
const Bytes kAid = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};

// The t0 flag makes transmit() hand reply data out through the chain, and code is the second byte
// of the GET DATA 89 answer.
struct ModelInfo {
  const char* name;
  const char* atr;
  bool t0;
  uint8_t code;
};

const ModelInfo kModels[] = {
    {"s", "3B6F00FF00567275546F6B6E73302000009000", true, 0x00},
    {"ecp", "3B8B015275746F6B656E20445320C1", false, 0x01},
    {"lite", "3B8B015275746F6B656E6C697465C2", false, 0x02},
    {"ecp-sc", "3B9C96005275746F6B656E4543507363", true, 0x04},
    {"lite-sc2", "3B9E96005275746F6B656E4C697465534332", true, 0x05},
    {"pinpad", "3B8B01527450494E5061642020329C", false, 0x06},
    {"fkc-old", "3B8B015275746F6B656E20454350A0", false, 0x07},
    {"nfc", "3B9C968011405275746F6B656E4543507363C0", false, 0x0A},
    {"2151", "3B18967275746F6B656E6D", true, 0x08},
    {"2151-sc", "3B1A967275746F6B656E6D7363", true, 0x09},
};

// Throws for an unknown name, so the reference it returns always points into the static table.
const ModelInfo& model_info(const std::string& name) {
  for (const ModelInfo& m : kModels)
    if (name == m.name) return m;
  throw std::invalid_argument("unknown Rutoken model \"" + name + "\"");
}

// Folders of the crypto objects under 1000/1000: kind 6 (21), 1 (22), 2 (23), 4 (24), 3 (25).
uint16_t crypto_folder(uint8_t tag) {
  switch (tag) {
    case 0x21: return 0x6001;
    case 0x22: return 0x6003;
    case 0x23: return 0x6004;
    case 0x24: return 0x6006;
    case 0x25: return 0x6007;
    default: return 0;
  }
}

// Maps the first two security bytes of a key to its parameter set letter. Bit 0x40 of t picks the
// 512-bit family: code 0x20 gives 'A' with t = 0x03 but 'F' with t = 0x43. A result of 0 means the
// pair names no set, and callers must test for it before they use the letter.
char letter_of(uint8_t t, uint8_t c) {
  bool big = (t & 0x40) != 0;
  switch (c) {
    case 0x20: return big ? 'F' : 'A';
    case 0x30: return big ? 'G' : 'B';
    case 0x40: return big ? 'H' : 'C';
    case 0x50: return big ? 0 : 'E';
    case 0x10: return big ? 0 : 'T';
    default: return 0;
  }
}

const Bytes kOrdinaryAttributes = {0x42, 0x00, 0x02, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
const Bytes kFolderAttributes = {0x43, 0x02, 0x02, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

// Returns the first match, so ids have to be unique within a folder; create_file() sees to that
// for new files. The pointer is borrowed from the folder's list and dies when the node is erased.
Node* Node::child(uint16_t want) const {
  for (const auto& c : children)
    if (c->id == want) return c.get();
  return nullptr;
}

// The first item is the model only if it has no '='. So "ecp,tries=5" gives model "ecp" and leaves
// "tries=5" to parse, while "tries=5" alone keeps the default model.
Options parse_options(const std::string& args) {
  Options o;
  std::string rest = args;
  std::string first = rest.substr(0, rest.find(','));
  if (!first.empty() && first.find('=') == std::string::npos) {
    o.model = first;
    rest = rest.find(',') == std::string::npos ? std::string() : rest.substr(rest.find(',') + 1);
  }
  // Called only for its exception, so a misspelt model fails here and not later in atr() or t0().
  model_info(o.model);
  auto a = parse_args(rest, {"serial", "user-pin", "admin-pin", "tries", "personal", "policy", "version",
                             "properties", "label", "pkcs-key", "pkcs-cert", "confirm", "display", "state", "memory",
                             "pin-min", "micron-user-pin", "micron-admin-pin", "micron-tries", "micron-blank"});
  if (a.count("serial")) o.serial = static_cast<uint32_t>(std::stoul(a["serial"], nullptr, 16));
  // A PIN chosen by the caller counts as personalised, just as if "personal" had been given;
  // get_data() reports this as a flag.
  if (a.count("user-pin")) {
    o.user_pin = a["user-pin"];
    o.personal = true;
  }
  if (a.count("admin-pin")) o.admin_pin = a["admin-pin"];
  if (a.count("tries")) o.tries = static_cast<unsigned>(std::stoul(a["tries"]));
  if (a.count("personal")) o.personal = true;
  // Only two bits are kept: bit 0 lets the administrator change the user PIN, bit 1 lets the user
  // do it. change_reference() reads them.
  if (a.count("policy")) o.policy = static_cast<unsigned>(std::stoul(a["policy"])) & 3u;
  if (a.count("version")) o.version = static_cast<uint8_t>(std::stoul(a["version"]));
  if (a.count("properties")) {
    if (a["properties"] == "none") o.properties.reset();
    else o.properties = from_hex(a["properties"]);
  }
  if (a.count("label")) o.label = a["label"];
  if (a.count("pkcs-key")) o.pkcs_key = a["pkcs-key"];
  if (a.count("pkcs-cert")) o.pkcs_cert = a["pkcs-cert"];
  if (a.count("confirm")) o.confirm = a["confirm"] != "no";
  if (a.count("display")) o.display = a["display"];
  if (a.count("state")) o.state = a["state"];
  if (a.count("memory")) o.memory = static_cast<uint32_t>(std::stoul(a["memory"]));
  if (a.count("pin-min")) o.pin_min = static_cast<uint8_t>(std::stoul(a["pin-min"]));
  // The Micron settings fall back to the card's own, so these lines must stay below the ones that
  // fill user_pin, admin_pin and tries.
  o.micron_user_pin = a.count("micron-user-pin") ? a["micron-user-pin"] : o.user_pin;
  o.micron_admin_pin = a.count("micron-admin-pin") ? a["micron-admin-pin"] : o.admin_pin;
  o.micron_tries = a.count("micron-tries") ? static_cast<unsigned>(std::stoul(a["micron-tries"])) : o.tries;
  o.micron_blank = a.count("micron-blank") != 0;
  // load() needs to know which options were really given, because a given option can override the
  // state file while a default must not.
  for (const auto& [key, value] : a) o.given.insert(key);
  // The counter is reported in the low four bits of the status 63Cx. With 15 tries 63C0 becomes
  // 63CF; 16 would spill over into 63D0.
  if (o.tries == 0 || o.tries > 15) throw std::invalid_argument("tries must be 1 to 15");
  return o;
}

namespace {

std::unique_ptr<Node> folder(uint16_t id, Node* parent) {
  auto n = std::make_unique<Node>();
  n->id = id;
  n->df = true;
  n->descriptor = 0x38;
  n->attributes = kFolderAttributes;
  n->parent = parent;
  return n;
}

Node* add(Node* parent, std::unique_ptr<Node> n) { return add_child(parent, std::move(n)); }

}  // namespace

// The order of the steps matters. The Micron applet and the PINs must exist before load(), which
// fills them in and compares their option values with the stored ones, and power_on() must come
// last because load() replaces the tree that current_df_ points into.
RutokenCard::RutokenCard(Options options) : options_(std::move(options)) {
  mf_ = folder(0x3F00, nullptr);
  if (s_dialect()) {
    Node* a = add(mf_.get(), folder(0x0000, nullptr));
    Node* b = add(a, folder(0x0000, nullptr));
    add(b, folder(0x0002, nullptr));
    if (!options_.label.empty()) {
      auto f = std::make_unique<Node>();
      f->id = 0x1000;
      f->attributes = kOrdinaryAttributes;
      // In this dialect the label file has a five-byte header whose last byte is the label length,
      // so a label of 4 characters makes a file of 9 bytes.
      f->data = {'T', 'N', 0x01, 0x00, static_cast<uint8_t>(options_.label.size())};
      f->data.insert(f->data.end(), options_.label.begin(), options_.label.end());
      f->size = static_cast<uint16_t>(f->data.size());
      add(b, std::move(f));
    }
  } else {
    Node* app = add(mf_.get(), folder(0x1000, nullptr));
    Node* objects = add(app, folder(0x1000, nullptr));
    for (uint16_t id : {0x6001, 0x6002, 0x6003, 0x6004, 0x6005, 0x6006, 0x6007}) add(objects, folder(id, nullptr));
    Node* pkcs = add(app, folder(0x1001, nullptr));
    add(pkcs, folder(0x8001, nullptr));
    add(app, folder(0x1003, nullptr));
    add(app, folder(0x1004, nullptr));
    if (!options_.label.empty()) {
      auto f = std::make_unique<Node>();
      f->id = 0x1000;
      f->attributes = kOrdinaryAttributes;
      uint16_t n = static_cast<uint16_t>(options_.label.size());
      // Here the header is eight bytes and ends in a little-endian 16-bit length: a label of 300
      // characters (0x012C) is stored with 2C 01.
      f->data = {'T', 'N', 0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
      f->data.insert(f->data.end(), options_.label.begin(), options_.label.end());
      f->size = static_cast<uint16_t>(f->data.size());
      add(objects, std::move(f));
    }
  }
  if (!s_dialect() && !options_.pkcs_key.empty()) seed_pkcs_pair();
  if (options_.model == "2151" || options_.model == "2151-sc")
    micron_ = std::make_unique<MicronApplet>(options_.micron_user_pin, options_.micron_admin_pin,
                                             options_.micron_tries, !options_.micron_blank);
  // The index is the P2 value of VERIFY and CHANGE REFERENCE DATA: 1 is the administrator, 2 the
  // user. Index 0 is not a PIN, so handlers check P2 before they use it.
  pins_[1] = Pin{options_.admin_pin, options_.tries, options_.tries, false};
  pins_[2] = Pin{options_.user_pin, options_.tries, options_.tries, false};
  // Slots 1 and 2 remember the options behind the card's PINs, 3 and 4 those behind Micron
  // sanctions 11 and 9. save() stores them so that a later run can tell a repeated option from a
  // new one.
  pin_origin_[1] = options_.admin_pin;
  pin_origin_[2] = options_.user_pin;
  pin_origin_[3] = options_.micron_admin_pin;
  pin_origin_[4] = options_.micron_user_pin;
  load();
  power_on();
}

// One key pair as PKCS #11 software leaves it: the key-pair object 0201 in 1000/1001 naming key
// object 00FE, the private key in 1000/1000/6002 and its public key in the public-key folder
// (agreement allowed), and the certificate object 0301 in 1000/1001/8001. Both objects carry the
// pair's identifier as record 2 (tag and length little-endian); the certificate is record 8.
void RutokenCard::seed_pkcs_pair() {
  GostKey k = read_private_pem(options_.pkcs_key);
  const uint8_t id = kPkcsKeyId;
  const uint8_t size = static_cast<uint8_t>(key_size(k.letter));
  // The 0x40 bit marks a 64-byte key, in the form letter_of() expects.
  const uint8_t t = size == 32 ? 0x03 : 0x43;
  uint8_t code = 0;
  // Runs letter_of() backwards by trying each code: a 256-bit key with letter 'B' ends with code
  // 0x30. The code stays 0 if none fits, and later letter_of() then yields 0.
  for (uint8_t c : {0x20, 0x30, 0x40, 0x50})
    if (letter_of(t, c) == k.letter) code = c;
  auto key_node = [&](bool pub) {
    auto n = std::make_unique<Node>();
    n->id = id;
    n->descriptor = 0x10;
    n->size = pub ? static_cast<uint16_t>(2 * size) : size;
    // The first two bytes are what letter_of() takes later, and bit 0 of the third is what pso()
    // demands before it agrees on a key.
    n->security = {static_cast<uint8_t>(pub ? t + 0x10 : t), code, 0x01, static_cast<uint8_t>(pub ? 0xFF : 0xAA), 0, 0};
    n->attributes = pub ? Bytes{0x46, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}
                        : Bytes{0x47, 0x02, 0x02, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    n->data = pub ? k.pub : k.priv;
    return n;
  };
  add(find({0x1000, 0x1000, 0x6002}), key_node(false));
  add(find({0x1000, 0x1000, 0x6003}), key_node(true));
  const Bytes identifier = {0x5A, 0x02, 0x01, static_cast<uint8_t>(options_.serial >> 24), static_cast<uint8_t>(options_.serial)};
  // Appends one record: a four-byte header, then the value. Record 2 with its five-byte identifier
  // starts 02 00 05 00 and takes nine bytes.
  auto record = [](Bytes& out, uint16_t tag, const Bytes& value) {
    out.insert(out.end(), {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(value.size()),
                           static_cast<uint8_t>(value.size() >> 8)});
    out.insert(out.end(), value.begin(), value.end());
  };
  auto object = [&](uint16_t oid, uint16_t key, bool with_cert) {
    auto n = std::make_unique<Node>();
    n->id = oid;
    n->attributes = kOrdinaryAttributes;
    // The fixed part is ten bytes: eight zeros and the key object's number, low byte first. The
    // certificate object passes 0 because it names no key.
    n->data.assign(8, 0);
    n->data.push_back(static_cast<uint8_t>(key));
    n->data.push_back(static_cast<uint8_t>(key >> 8));
    record(n->data, 1, Bytes{0x01});
    record(n->data, 2, identifier);
    if (with_cert) record(n->data, 8, read_certificate_der(options_.pkcs_cert));
    // read_binary() bounds its reads by size, so size is taken only after the last record has been
    // appended.
    n->size = static_cast<uint16_t>(n->data.size());
    return n;
  };
  add(find({0x1000, 0x1001}), object(0x0201, id, false));
  if (!options_.pkcs_cert.empty()) add(find({0x1000, 0x1001, 0x8001}), object(0x0301, 0, true));
}

RutokenCard::~RutokenCard() = default;

Bytes RutokenCard::atr() const { return from_hex(model_info(options_.model).atr); }
bool RutokenCard::t0() const { return model_info(options_.model).t0; }

// Clears the card's own two PINs only. The Micron applet keeps its sanctions separately, so
// callers that leave both applets must drop both.
void RutokenCard::drop_rights() {
  pins_[1].verified = false;
  pins_[2].verified = false;
}

// Ends the session without touching what a real card remembers: files, try counters and the stored
// agreement environments stay. A hash_mode_ of -1 means no hash has been chosen, which pso()
// checks before it takes data.
void RutokenCard::power_on() {
  drop_rights();
  micron_selected_ = false;
  if (micron_) micron_->drop_rights();
  current_df_ = mf_.get();
  current_ef_ = nullptr;
  applet_selected_ = true;
  sign_key_ = 0;
  vko_current_.reset();
  hash_mode_ = -1;
  hash_data_.clear();
  chain_.clear();
  tx_ = DeviceTransaction{};
}

// The two dialects order 16-bit ids and sizes differently. The bytes 00 10 read as 0x1000 in the s
// dialect and as 0x0010 in the others; put16() is the inverse.
uint16_t RutokenCard::get16(const uint8_t* p) const {
  return s_dialect() ? static_cast<uint16_t>(p[1] << 8 | p[0]) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void RutokenCard::put16(Bytes& out, uint16_t v) const {
  if (s_dialect()) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  } else {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}

// An empty path gives the root itself. A missing step, or a file in the middle of the path, gives
// null.
Node* find_path(Node* root, const std::vector<uint16_t>& path) {
  Node* n = root;
  for (uint16_t id : path) {
    if (n == nullptr || !n->df) return nullptr;
    n = n->child(id);
  }
  return n;
}

Node* RutokenCard::find(const std::vector<uint16_t>& path) const {
  return find_path(mf_.get(), path);
}

// Builds the file description SELECT returns, with one-byte lengths. Folders report a fixed size
// of 0x0010. For a file with 15 attribute bytes and no security element the inside is 4 + 4 + 4 +
// 17 = 29 bytes, so the reply starts 62 1D.
Bytes RutokenCard::fcp(const Node& n) const {
  Bytes in;
  in.push_back(0x80);
  in.push_back(0x02);
  put16(in, n.df ? static_cast<uint16_t>(0x0010) : n.size);
  in.insert(in.end(), {0x82, 0x02, n.descriptor, 0x00, 0x83, 0x02});
  put16(in, n.id);
  if (!n.security.empty()) {
    in.push_back(0x85);
    in.push_back(static_cast<uint8_t>(n.security.size()));
    in.insert(in.end(), n.security.begin(), n.security.end());
  }
  in.push_back(0x86);
  in.push_back(static_cast<uint8_t>(n.attributes.size()));
  in.insert(in.end(), n.attributes.begin(), n.attributes.end());
  Bytes out = {0x62, static_cast<uint8_t>(in.size())};
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

// Walks up from the node, so the folder 1000/1004 counts as inside itself. If that folder does not
// exist root is null, and as p is never null inside the loop the answer is false.
bool RutokenCard::in_native_root(const Node& n) const {
  const Node* root = find({0x1000, 0x1004});
  for (const Node* p = &n; p != nullptr; p = p->parent)
    if (p == root) return true;
  return false;
}

// Marks ordinary files whose first attribute byte is 0x43; reading and writing these takes the
// user PIN. Folders and key objects never count here, and other checks cover them.
bool RutokenCard::protected_node(const Node& n) const {
  return !n.df && n.descriptor == 0x01 && !n.attributes.empty() && n.attributes[0] == 0x43;
}

Node* RutokenCard::key_object(int tag, uint8_t id) const {
  Node* dir = find({0x1000, 0x1000, crypto_folder(static_cast<uint8_t>(tag))});
  return dir != nullptr ? dir->child(id) : nullptr;
}

// The private key a signature or agreement names: a native key, else a PKCS #11 object's key.
Node* RutokenCard::private_key(uint8_t id) const {
  if (Node* n = key_object(0x23, id)) return n;
  Node* dir = find({0x1000, 0x1000, 0x6002});
  return dir != nullptr ? dir->child(id) : nullptr;
}

// Charges 32 for a folder and 16 plus its size for a file. A fresh s-dialect card with a
// four-character label uses 4 * 32 + 16 + 9 = 153. create_file() adds the same charges for a new
// node, so the two must change together.
uint32_t RutokenCard::used_memory(const Node& n) const {
  uint32_t total = n.df ? 32u : 16u + n.size;
  for (const auto& c : n.children) total += used_memory(*c);
  return total;
}

// A waiting reply chain is asked first, so fetching the rest of a T=0 answer needs no marker and
// does not reach the handlers. The state is saved before the reply goes out, which means a spent
// PIN try is already on disk when the host learns of it.
Bytes RutokenCard::transmit(const Bytes& capdu) {
  auto c = parse(capdu);
  if (!c) return reply(kWrongLength);
  if (auto waiting = chain_.answer(*c)) return *waiting;
  // Inside a PIN-pad transaction every command but a marker must stand right behind its marker.
  if (tx_.open && !(c->cla == 0x80 && c->ins == 0x66) && !marker_admits(capdu)) return reply(kConditions);
  Bytes a = answer(*c);
  if (c->ins != 0xB0 || a.size() > 2) save();
  // Under T=0 a reply with data is not returned at once: the body goes to the chain together with
  // its status, and the host fetches it with later commands. A bare status is two bytes and passes
  // straight through.
  if (t0() && a.size() > 2) {
    uint16_t status = status_of(a);
    return chain_.begin(Bytes(a.begin(), a.end() - 2), status);
  }
  return a;
}

Bytes RutokenCard::answer(const Command& c) {
  // Selection by AID is tested before the Micron branch, otherwise a host could never leave that
  // applet.
  if (c.ins == 0xA4 && c.p1 == 0x04) return select(c);
  if (micron_selected_) return micron_->answer(c);
  if (!applet_selected_) return reply(sw::kInsNotSupported);
  // The 2151 keeps its keys in the Micron applet.
  if (micron_ && (c.ins == 0x46 || c.ins == 0x22 || c.ins == 0x2A)) return reply(sw::kInsNotSupported);
  if (c.cla == 0x80 && c.ins == 0x40) {
    // Logs out both PINs without moving the current folder or file.
    drop_rights();
    return reply(sw::kOk);
  }
  if (c.cla == 0x80 && (c.ins == 0x64 || c.ins == 0x65 || c.ins == 0x66)) return device(c);
  // While a transaction is open, hashing and signing go to the device versions, which show the
  // data and ask for confirmation. These tests must precede the switch, which would send the same
  // commands to pso().
  if (tx_.open && c.ins == 0x2A && c.p1 == 0x90 && c.p2 == 0x80) return device_hash(c);
  if (tx_.open && c.ins == 0x2A && c.p1 == 0x9E && c.p2 == 0x9A) return device_sign();
  // Class 0x10 marks a piece with more to follow, and only the 2A command supports it.
  if (c.cla != 0x00 && !(c.cla == 0x10 && c.ins == 0x2A)) return reply(sw::kClaNotSupported);
  switch (c.ins) {
    case 0xA4: return select(c);
    case 0xB0: return read_binary(c);
    case 0xD6: return update_binary(c);
    case 0xE0: return create_file(c);
    case 0xE4: return delete_file(c);
    case 0x20: return verify(c);
    case 0x24: return change_reference(c);
    case 0x2C: return reset_counter(c);
    case 0xCA: return get_data(c);
    case 0x46: return generate(c);
    case 0x22: return mse(c);
    case 0x2A: return pso(c);
    default: return reply(sw::kInsNotSupported);
  }
}

Bytes RutokenCard::select(const Command& c) {
  Node* target = nullptr;
  if (c.p1 == 0x04) {
    if (micron_) {
      // Either applet's selection drops the other's verified PINs and sanctions.
      drop_rights();
      micron_->drop_rights();
      micron_selected_ = c.data == kMicronAid;
      if (micron_selected_) {
        applet_selected_ = false;
        return reply(sw::kOk);
      }
    }
    // A wrong AID leaves no applet selected, so answer() refuses further commands until a right
    // one is selected or the card is powered on again.
    applet_selected_ = c.data == kAid;
    if (!applet_selected_) return reply(kNotFound);
    current_df_ = mf_.get();
    current_ef_ = nullptr;
    return reply(sw::kOk);
  }
  if (c.p1 == 0x03) {
    // The root has no parent, so going up from there stays put and still succeeds.
    if (current_df_->parent != nullptr) current_df_ = current_df_->parent;
    current_ef_ = nullptr;
    return reply(sw::kOk);
  }
  if (c.p1 == 0x08) {
    if (c.data.empty() || c.data.size() % 2 != 0) return reply(kBadParams);
    std::vector<uint16_t> path;
    for (size_t i = 0; i < c.data.size(); i += 2) path.push_back(get16(&c.data[i]));
    target = find(path);
  } else if (c.p1 == 0x00 && c.p2 == 0x04 && c.data.empty()) {
    // P2 04 without data starts a listing of the current folder, and P2 06 with the previous id
    // continues it.
    target = current_df_->children.empty() ? nullptr : current_df_->children.front().get();
  } else if (c.p1 == 0x00 && c.p2 == 0x06 && c.data.size() == 2) {
    uint16_t prev = get16(c.data.data());
    auto& kids = current_df_->children;
    // Both an unknown previous id and the last child leave target null, so the host gets "not
    // found", which ends its listing.
    for (size_t i = 0; i < kids.size(); ++i)
      if (kids[i]->id == prev) target = i + 1 < kids.size() ? kids[i + 1].get() : nullptr;
  } else if (c.p1 == 0x00 && c.data.size() == 2) {
    uint16_t id = get16(c.data.data());
    target = id == 0x3F00 ? mf_.get() : current_df_->child(id);
  } else {
    return reply(kBadParams);
  }
  if (target == nullptr) return reply(kNotFound);
  if (target->df) {
    current_df_ = target;
    current_ef_ = nullptr;
  } else {
    // Selecting a file also moves the current folder to the file's parent, so after a select by
    // path, relative ids are looked up beside that file.
    current_df_ = target->parent;
    current_ef_ = target;
  }
  return reply(fcp(*target), sw::kOk);
}

Bytes RutokenCard::read_binary(const Command& c) {
  // Only descriptor 0x01 is readable, which keeps key objects (0x10) out of READ BINARY.
  if (current_ef_ == nullptr || current_ef_->descriptor != 0x01) return reply(kConditions);
  if (protected_node(*current_ef_) && !pins_[2].verified) return reply(kSecurity);
  size_t off = c.p1p2();
  // An offset equal to the size is allowed and gives no bytes with the end-of-file status. In a
  // file of 10 bytes, offset 8 with no expected length wants 256, returns 2 and also reports end
  // of file.
  if (off > current_ef_->size) return reply(kWrongOffset);
  size_t want = c.ne == 0 ? 256 : c.ne;
  size_t n = std::min(want, current_ef_->size - off);
  Bytes out(current_ef_->data.begin() + static_cast<long>(off), current_ef_->data.begin() + static_cast<long>(off + n));
  return reply(out, n < want ? kEndOfFile : sw::kOk);
}

Bytes RutokenCard::update_binary(const Command& c) {
  if (current_ef_ == nullptr || current_ef_->descriptor != 0x01) return reply(kConditions);
  if (protected_node(*current_ef_) && !pins_[2].verified) return reply(kSecurity);
  size_t off = c.p1p2();
  // A write must fit entirely. It never grows the file, and on failure no byte has changed.
  if (off + c.data.size() > current_ef_->size) return reply(kWrongLength);
  std::copy(c.data.begin(), c.data.end(), current_ef_->data.begin() + static_cast<long>(off));
  return reply(sw::kOk);
}

namespace {
// Finds an element directly inside a 62 template and returns a pointer into t, valid as long as t
// is. The outer length must match exactly: in 62 04 80 02 00 10 the 4 agrees with six bytes in
// all, and tag 80 yields the two bytes 00 10. A malformed template gives null, just like a missing
// tag.
const uint8_t* element(const Bytes& t, uint8_t tag, size_t* len) {
  if (t.size() < 2 || t[0] != 0x62 || size_t(t[1]) + 2 != t.size()) return nullptr;
  size_t i = 2;
  while (i + 2 <= t.size()) {
    size_t l = t[i + 1];
    if (i + 2 + l > t.size()) return nullptr;
    if (t[i] == tag) {
      *len = l;
      return &t[i + 2];
    }
    i += 2 + l;
  }
  return nullptr;
}
}  // namespace

Bytes RutokenCard::create_file(const Command& c) {
  size_t l80 = 0, l82 = 0, l83 = 0, l85 = 0, l86 = 0;
  const uint8_t* size = element(c.data, 0x80, &l80);
  const uint8_t* desc = element(c.data, 0x82, &l82);
  const uint8_t* id = element(c.data, 0x83, &l83);
  const uint8_t* sec = element(c.data, 0x85, &l85);
  const uint8_t* attr = element(c.data, 0x86, &l86);
  if (size == nullptr || l80 != 2 || desc == nullptr || l82 < 1 || id == nullptr || l83 != 2 || attr == nullptr)
    return reply(sw::kWrongData);
  bool key = desc[0] == 0x10;
  // Key objects need the user PIN wherever they are made, other files only under 1000/1004.
  if ((in_native_root(*current_df_) || key) && !pins_[2].verified) return reply(kSecurity);
  auto n = std::make_unique<Node>();
  n->id = get16(id);
  n->df = desc[0] == 0x38;
  n->descriptor = desc[0];
  n->attributes.assign(attr, attr + l86);
  if (sec != nullptr) n->security.assign(sec, sec + l85);
  // A key's size is read high byte first in both dialects, unlike a file's: 00 20 is 32 bytes for
  // a key on any model.
  n->size = n->df ? 0 : (key ? static_cast<uint16_t>(size[0] << 8 | size[1]) : get16(size));
  if (current_df_->child(n->id) != nullptr) return reply(kExists);
  if (used_memory(*mf_) + (n->df ? 32u : 16u + n->size) > options_.memory) return reply(kNoRoom);
  // A key object starts without data, and signing treats that as no key. Its value comes later
  // from generate() or change_reference().
  if (!key) n->data.assign(n->size, 0);
  Node* made = add(current_df_, std::move(n));
  // The new node becomes current, so the host can write to it or create inside it without a
  // SELECT.
  if (made->df) {
    current_df_ = made;
    current_ef_ = nullptr;
  } else {
    current_ef_ = made;
  }
  return reply(sw::kOk);
}

Bytes RutokenCard::delete_file(const Command& c) {
  Node* victim = nullptr;
  if (c.data.size() == 2) {
    victim = current_df_->child(get16(c.data.data()));
  } else if (c.data.empty()) {
    // Without data the current file goes, or else the current folder. The root is never chosen, so
    // the victim always has a parent below.
    victim = current_ef_ != nullptr ? current_ef_ : (current_df_ != mf_.get() ? current_df_ : nullptr);
  } else {
    return reply(sw::kWrongData);
  }
  if (victim == nullptr) return reply(kNotFound);
  if ((in_native_root(*victim) || victim->descriptor == 0x10) && !pins_[2].verified) return reply(kSecurity);
  Node* parent = victim->parent;
  if (current_ef_ == victim) current_ef_ = nullptr;
  // The current folder may lie anywhere inside the victim. Erasing frees the whole subtree, so the
  // session has to move to the surviving parent first.
  for (Node* p = current_df_; p != nullptr; p = p->parent)
    if (p == victim) {
      current_df_ = parent;
      current_ef_ = nullptr;
      break;
    }
  auto& kids = parent->children;
  for (auto it = kids.begin(); it != kids.end(); ++it)
    if (it->get() == victim) {
      kids.erase(it);
      break;
    }
  return reply(sw::kOk);
}

Bytes RutokenCard::verify(const Command& c) {
  if (c.p1 != 0 || (c.p2 != 1 && c.p2 != 2)) return reply(kBadParams);
  Pin& pin = pins_[c.p2];
  // An empty VERIFY only asks for the state and costs no try.
  if (c.data.empty()) {
    if (pin.verified) return reply(sw::kOk);
    if (pin.tries == 0) return reply(kBlocked);
    return reply(static_cast<uint16_t>(0x63C0 | pin.tries));
  }
  if (pin.tries == 0) return reply(kBlocked);
  if (std::string(c.data.begin(), c.data.end()) == pin.value) {
    pin.tries = pin.max;
    pin.verified = true;
    return reply(sw::kOk);
  }
  // A wrong PIN also ends an earlier login. With 3 tries left the failure answers 63C2; the one
  // that reaches zero answers 63C0, and from then on the PIN reports blocked even for the right
  // value.
  pin.verified = false;
  --pin.tries;
  return reply(static_cast<uint16_t>(0x63C0 | pin.tries));
}

Bytes RutokenCard::reset_counter(const Command& c) {
  if (c.p1 != 0x03 || c.p2 != 0x02) return reply(kBadParams);
  if (!pins_[1].verified) return reply(kSecurity);
  // Refills the user's counter only; the PIN's value and login state stay as they were.
  pins_[2].tries = pins_[2].max;
  return reply(sw::kOk);
}

Bytes RutokenCard::change_reference(const Command& c) {
  if (c.p1 != 0x01) return reply(kBadParams);
  if (c.p2 == 0x00) {
    // A key value (80 02 00 L A5 L value) or the agreement environment (A5 1A 7B ...).
    if (c.data.size() == 32 && c.data[4] == 0xA5 && c.data[6] == 0x7B) {
      VkoEnv env{c.data[18], c.data[21], Bytes(c.data.begin() + 24, c.data.end())};
      vko_envs_[c.data[10]] = env;
      return reply(sw::kOk);
    }
    if (c.data.size() < 6 || c.data[0] != 0x80 || c.data[4] != 0xA5 || size_t(c.data[5]) + 6 != c.data.size())
      return reply(sw::kWrongData);
    if (current_ef_ == nullptr || current_ef_->descriptor != 0x10) return reply(kConditions);
    if (!pins_[2].verified) return reply(kSecurity);
    // The value must fill the size fixed when the object was created, since signing later derives
    // lengths from the parameter set.
    if (c.data[5] != current_ef_->size) return reply(kWrongLength);
    current_ef_->data.assign(c.data.begin() + 6, c.data.end());
    return reply(sw::kOk);
  }
  if (c.p2 != 1 && c.p2 != 2) return reply(kBadParams);
  std::string value;
  // The s dialect sends the new PIN bare; the others wrap it in a six-byte header whose last byte
  // is the length.
  if (s_dialect()) {
    value.assign(c.data.begin(), c.data.end());
  } else {
    if (c.data.size() < 6 || c.data[0] != 0x80 || (c.data[4] != 0xA5 && c.data[4] != 0xA6) ||
        size_t(c.data[5]) + 6 != c.data.size())
      return reply(sw::kWrongData);
    value.assign(c.data.begin() + 6, c.data.end());
  }
  if (value.empty()) return reply(sw::kWrongData);
  if (pins_[c.p2].tries == 0 && !pins_[1].verified) return reply(kBlocked);
  // The administrator PIN changes only under its own login. For the user PIN the policy decides:
  // with policy 2 the user may change it but a logged-in administrator may not, with policy 3
  // either may.
  bool allowed = c.p2 == 1 ? pins_[1].verified
                           : ((pins_[1].verified && (options_.policy & 1)) || (pins_[2].verified && (options_.policy & 2)));
  if (!allowed) return reply(kSecurity);
  pins_[c.p2].value = value;
  // A change also refills the counter, which is how an administrator can bring back a blocked user
  // PIN.
  pins_[c.p2].tries = pins_[c.p2].max;
  if (c.p2 == 2) options_.personal = true;
  return reply(sw::kOk);
}

Bytes RutokenCard::get_data(const Command& c) {
  if (c.p1 != 0x01) return reply(kBadParams);
  switch (c.p2) {
    case 0x81: {
      Bytes out = {0x00, 0x00, 0x00, 0x00};
      uint32_t s = options_.serial;
      if (s_dialect()) out.insert(out.end(), {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)});
      else out.insert(out.end(), {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
      return reply(out, sw::kOk);
    }
    case 0x89: {
      // Policy 3 on a personalised card gives 0x0B.
      uint8_t flags = static_cast<uint8_t>((options_.policy & 3) | (options_.personal ? 0x08 : 0));
      Bytes out = {0x20, model_info(options_.model).code, 0x00, 0x00, options_.version, 0x00, flags,
                   0x00, 0x00, 0x00, 0x00, 0x00};
      return reply(out, sw::kOk);
    }
    case 0x8A: {
      uint32_t used = used_memory(*mf_);
      // Clamped at zero, because a state file or seeded objects can exceed the memory option and
      // the unsigned difference would wrap.
      uint32_t free = used < options_.memory ? options_.memory - used : 0;
      Bytes out;
      if (s_dialect()) out = {uint8_t(free), uint8_t(free >> 8), uint8_t(free >> 16), uint8_t(free >> 24)};
      else out = {uint8_t(free >> 24), uint8_t(free >> 16), uint8_t(free >> 8), uint8_t(free)};
      return reply(out, sw::kOk);
    }
    case 0x8C:
      if (!options_.properties) return reply(kNotFound);
      return reply(*options_.properties, sw::kOk);
    case 0x13: {
      Bytes out;
      put16(out, current_df_->id);
      return reply(out, sw::kOk);
    }
    case 0x01:
    case 0x02:
      return reply({0x62, 0x05, 0x85, 0x03, c.p2, options_.pin_min, static_cast<uint8_t>(c.p2 == 2 ? 0x80 : 0x00)},
                   sw::kOk);
    default: {
      // Other tags ask where a kind of crypto object lives. Tag 23 answers 10 00 10 00 60 04, high
      // byte first in both dialects.
      uint16_t f = crypto_folder(c.p2);
      if (f == 0) return reply(kRefData);
      return reply({0x10, 0x00, 0x10, 0x00, static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)}, sw::kOk);
    }
  }
}

// P1 81 reads an existing public key and needs no PIN; P1 80 makes a new pair under the user PIN.
// Both key objects must have been created with the same id beforehand, as this fills them and
// never adds nodes.
Bytes RutokenCard::generate(const Command& c) {
  if (c.p1 != 0x80 && c.p1 != 0x81) return reply(kBadParams);
  Node* pub = key_object(0x22, c.p2);
  if (c.p1 == 0x81) {
    if (pub == nullptr || pub->data.empty()) return reply(kNotFound);
    return reply(pub->data, sw::kOk);
  }
  if (!pins_[2].verified) return reply(kSecurity);
  Node* priv = key_object(0x23, c.p2);
  if (priv == nullptr || pub == nullptr || priv->security.size() < 2) return reply(kNotFound);
  char letter = letter_of(priv->security[0], priv->security[1]);
  // The letter's key length must equal the size the object was created with, so a 512-bit set is
  // refused for a 32-byte object. 'T' is refused for generation as well.
  if (letter == 0 || letter == 'T' || key_size(letter) != priv->size) return reply(sw::kWrongData);
  GostKey k = rutoken::generate(letter);
  priv->data = k.priv;
  pub->data = k.pub;
  return reply(k.pub, sw::kOk);
}

Bytes RutokenCard::mse(const Command& c) {
  if (c.p1 == 0x41 && c.p2 == 0xB6) {
    if (c.data.size() != 6 || c.data[0] != 0x95 || c.data[3] != 0x84) return reply(sw::kWrongData);
    // Only the number is stored. Whether such a key exists is found out when pso() signs.
    sign_key_ = c.data[5];
    return reply(sw::kOk);
  }
  if (c.p1 == 0x41 && c.p2 == 0xAA) {
    if (c.data.size() == 6 && c.data[0] == 0x8B) hash_mode_ = c.data[2];
    else if (c.data.size() == 3 && c.data[0] == 0x80) hash_mode_ = c.data[2];
    else return reply(sw::kWrongData);
    // Choosing a hash discards pieces collected for an unfinished one, which would otherwise leak
    // into the next digest.
    hash_data_.clear();
    return reply(sw::kOk);
  }
  if (c.p1 == 0xF3) {
    auto it = vko_envs_.find(c.p2);
    if (it == vko_envs_.end()) return reply(kRefData);
    vko_current_ = it->second;
    return reply(sw::kOk);
  }
  return reply(kBadParams);
}

Bytes RutokenCard::pso(const Command& c) {
  if (c.p1 == 0x9E && c.p2 == 0x9A) {
    if (!pins_[2].verified) return reply(kSecurity);
    Node* priv = private_key(sign_key_);
    if (priv == nullptr || priv->data.empty() || priv->security.size() < 2) return reply(kRefData);
    char letter = letter_of(priv->security[0], priv->security[1]);
    // The card signs a ready digest, so the input must be as long as the key: 32 bytes for a
    // 256-bit set.
    if (letter == 0 || c.data.size() != key_size(letter)) return reply(kWrongLength);
    GostKey k{letter, priv->data, {}};
    return reply(sign(k, c.data), sw::kOk);
  }
  if (c.p1 == 0x80 && c.p2 == 0x86) {
    if (!pins_[2].verified) return reply(kSecurity);
    if (!vko_current_) return reply(kConditions);
    Node* priv = private_key(vko_current_->key);
    if (priv == nullptr || priv->data.empty() || priv->security.size() < 3) return reply(kRefData);
    if ((priv->security[2] & 0x01) == 0) return reply(kConditions);
    char letter = letter_of(priv->security[0], priv->security[1]);
    // The input is the other side's public key, twice the private key's length: 64 bytes for a
    // 256-bit set.
    if (letter == 0 || c.data.size() != 2 * key_size(letter)) return reply(kWrongLength);
    GostKey k{letter, priv->data, {}};
    Bytes ukm = vko_current_->mode == 0x01 ? Bytes(8, 0) : vko_current_->ukm;
    return reply(agree(k, c.data, ukm, vko_current_->mode == 0x00), sw::kOk);
  }
  if (c.p1 == 0x90 && c.p2 == 0x80) {
    if (hash_mode_ < 0) return reply(kConditions);
    hash_data_.insert(hash_data_.end(), c.data.begin(), c.data.end());
    // Class 0x10 only collects. The final piece, with class 0x00, returns the digest and empties
    // the buffer, while the mode stays for the next message.
    if (c.cla == 0x10) return reply(sw::kOk);
    const char* name = hash_mode_ == 0x02 ? "md_gost12_256" : hash_mode_ == 0x01 ? "md_gost12_512" : "md_gost94";
    Bytes h = ossl::digest(name, hash_data_.data(), hash_data_.size());
    hash_data_.clear();
    return reply(h, sw::kOk);
  }
  return reply(kBadParams);
}

// ---- the PIN-pad device ----

namespace {
// A 32-bit polynomial remainder, fed bit by bit from the top of each byte. The first 32 bits only
// shift in, so from 0 the bytes 01 02 give 0x0102. The register carries over between calls, so
// checking two buffers in turn equals checking them joined.
uint32_t checksum(uint32_t reg, const Bytes& bytes) {
  for (uint8_t byte : bytes)
    for (int b = 7; b >= 0; --b) {
      bool out = (reg & 0x80000000u) != 0;
      reg = reg << 1 | ((byte >> b) & 1u);
      if (out) reg ^= 0xBD7641C6u;
    }
  return reg;
}
}  // namespace

bool RutokenCard::marker_admits(const Bytes& capdu) {
  if (!tx_.marker) return false;
  uint32_t want = *tx_.marker;
  // A marker is used up by the next command whether it matches or not, so each command needs its
  // own.
  tx_.marker.reset();
  // The checksum covers the transaction's random value and then the full command bytes, which ties
  // a marker to one transaction and one command.
  return checksum(checksum(0, tx_.value), capdu) == want;
}

Bytes RutokenCard::device(const Command& c) {
  if (options_.model != "pinpad") return reply(sw::kInsNotSupported);
  if (c.ins == 0x64) {
    if (c.data.size() != 6 || c.data[0] != 0x80 || c.data[3] != 0x84) return reply(sw::kWrongData);
    if (!pins_[2].verified) return reply(kSecurity);
    // Starting again discards the old transaction with its marker, collected data and last digest.
    tx_ = DeviceTransaction{};
    tx_.open = true;
    tx_.alg = c.data[2];
    tx_.value.assign(16, 0);
    if (RAND_bytes(tx_.value.data(), 16) != 1) return reply(0x6F00);
    sign_key_ = c.data[5];
    return reply(tx_.value, sw::kOk);
  }
  if (c.ins == 0x66) {
    // The data is the 16-byte value handed out at the start, then a four-byte checksum, high byte
    // first.
    if (!tx_.open || c.data.size() != 20 || !std::equal(tx_.value.begin(), tx_.value.end(), c.data.begin()))
      return reply(kConditions);
    tx_.marker = static_cast<uint32_t>(c.data[16]) << 24 | static_cast<uint32_t>(c.data[17]) << 16 |
                 static_cast<uint32_t>(c.data[18]) << 8 | c.data[19];
    return reply(sw::kOk);
  }
  // Ends the transaction and succeeds even if none is open. While one is open, transmit() lets
  // this command through only behind a marker.
  tx_ = DeviceTransaction{};
  return reply(sw::kOk);
}

// A piece of the data the device shows and hashes; the last piece of a block answers its digest.
Bytes RutokenCard::device_hash(const Command& c) {
  tx_.block.insert(tx_.block.end(), c.data.begin(), c.data.end());
  if (!options_.display.empty()) {
    // Appends, so the file gathers what was shown across blocks and transactions.
    std::ofstream shown(options_.display, std::ios::binary | std::ios::app);
    shown.write(reinterpret_cast<const char*>(c.data.data()), static_cast<std::streamsize>(c.data.size()));
  }
  if (c.cla == 0x10) return reply(sw::kOk);
  const char* name = tx_.alg == 2 ? "md_gost12_256" : tx_.alg == 1 ? "md_gost12_512" : "md_gost94";
  // Each finished block overwrites the last digest, so a signature covers the latest block alone.
  tx_.last_hash = ossl::digest(name, tx_.block.data(), tx_.block.size());
  tx_.block.clear();
  return reply(tx_.last_hash, sw::kOk);
}

// The user's confirmation, then the signature of the last block's digest.
Bytes RutokenCard::device_sign() {
  if (!pins_[2].verified) return reply(kSecurity);
  if (tx_.last_hash.empty()) return reply(kConditions);
  // A refusal leaves the transaction and its digest in place, unlike a signature, which ends the
  // transaction.
  if (!options_.confirm) return reply(0x6FB3);
  Node* priv = private_key(sign_key_);
  if (priv == nullptr || priv->data.empty() || priv->security.size() < 2) return reply(kRefData);
  char letter = letter_of(priv->security[0], priv->security[1]);
  if (letter == 0 || tx_.last_hash.size() != key_size(letter)) return reply(kWrongLength);
  GostKey k{letter, priv->data, {}};
  Bytes number(tx_.last_hash.rbegin(), tx_.last_hash.rend());  // the digest as a big-endian number
  // Only after the digest has been copied into number may the transaction be reset. From here on
  // commands need no markers.
  tx_ = DeviceTransaction{};
  return reply(sign(k, number), sw::kOk);
}

// ---- state between runs ----

Node* add_child(Node* parent, std::unique_ptr<Node> n) {
  n->parent = parent;
  parent->children.push_back(std::move(n));
  return parent->children.back().get();
}

namespace {
// Writes a folder before its children, because read_node() needs the parent to be there already.
// The root itself gets no line.
void write_nodes(std::ostream& out, const Node& n, const std::string& path, const std::string& prefix) {
  for (const auto& c : n.children) {
    std::string p = path + (path.empty() ? "" : "/") + to_hex(Bytes{uint8_t(c->id >> 8), uint8_t(c->id)});
    // Empty fields become "-", since the reader splits on blanks and would otherwise take the next
    // field for the missing one.
    out << prefix << (c->df ? "D " : "F ") << p << ' ' << to_hex(Bytes{c->descriptor}) << ' ' << c->size << ' '
        << (c->active ? 1 : 0) << ' ' << (c->attributes.empty() ? "-" : to_hex(c->attributes)) << ' '
        << (c->security.empty() ? "-" : to_hex(c->security)) << ' ' << (c->data.empty() ? "-" : to_hex(c->data))
        << '\n';
    if (c->df) write_nodes(out, *c, p, prefix);
  }
}
}  // namespace

void write_tree(std::ostream& out, const Node& root, const std::string& prefix) { write_nodes(out, root, "", prefix); }

// Reads the rest of a line whose kind letter the caller has already consumed. It returns false if
// the line is cut short before the path or descriptor, or if the parent folder is missing.
bool read_node(std::istream& in, bool df, Node& root) {
  std::string path, desc, attr, sec, data;
  unsigned size = 0;
  int active = 1;
  in >> path >> desc >> size >> active >> attr >> sec >> data;
  std::vector<uint16_t> ids;
  // Steps by five: four hex digits and a slash. "1000/6001" gives 0x1000 and 0x6001.
  for (size_t i = 0; i + 4 <= path.size(); i += 5) {
    Bytes b = from_hex(path.substr(i, 4));
    ids.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
  }
  if (ids.empty() || desc.empty()) return false;
  Node* parent = &root;
  for (size_t i = 0; i + 1 < ids.size() && parent != nullptr; ++i) parent = parent->child(ids[i]);
  if (parent == nullptr || !parent->df) return false;
  auto n = std::make_unique<Node>();
  n->id = ids.back();
  n->df = df;
  n->descriptor = from_hex(desc)[0];
  n->size = static_cast<uint16_t>(size);
  n->active = active != 0;
  if (attr != "-") n->attributes = from_hex(attr);
  if (sec != "-") n->security = from_hex(sec);
  if (data != "-") n->data = from_hex(data);
  add_child(parent, std::move(n));
  return true;
}

void RutokenCard::save() const {
  if (options_.state.empty()) return;
  // The state goes to a temporary file first and is renamed over the old one, so a run broken off
  // while writing leaves the previous state whole. The inner block closes the stream before the
  // rename, so buffered data is flushed by then.
  std::string tmp = options_.state + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    // Each PIN with the option it was made from: a later run that gives the same option keeps
    // what the card made of it (a changed PIN), a run that gives another one sets it.
    auto hex_of = [](const std::string& s) { return to_hex(Bytes(s.begin(), s.end())); };
    out << "P1 " << hex_of(pins_[1].value) << ' ' << pins_[1].tries << ' ' << hex_of(pin_origin_[1]) << '\n';
    out << "P2 " << hex_of(pins_[2].value) << ' ' << pins_[2].tries << ' ' << hex_of(pin_origin_[2]) << '\n';
    if (micron_) {
      out << "MO 11 " << hex_of(pin_origin_[3]) << '\n';
      out << "MO 9 " << hex_of(pin_origin_[4]) << '\n';
    }
    out << "personal " << (options_.personal ? 1 : 0) << '\n';
    for (const auto& [id, env] : vko_envs_)
      out << "E " << int(id) << ' ' << int(env.key) << ' ' << int(env.mode) << ' ' << to_hex(env.ukm) << '\n';
    write_tree(out, *mf_, "");
    if (micron_) micron_->save(out);
  }
  std::rename(tmp.c_str(), options_.state.c_str());
}

void RutokenCard::load() {
  if (options_.state.empty()) return;
  std::ifstream in(options_.state);
  // No file means a first run, which keeps the tree and PINs the constructor made.
  if (!in) return;
  // The stored tree replaces the default one entirely, so with an existing state file the label
  // and PKCS options add nothing to the card.
  mf_ = folder(0x3F00, nullptr);
  if (micron_) micron_->clear_tree();
  std::string kind;
  while (in >> kind) {
    if (kind == "M" && micron_) {
      std::string df;
      in >> df;
      if (!read_node(in, df == "D", micron_->root())) throw std::runtime_error("card model: damaged state file " + options_.state);
      continue;
    }
    if (kind == "MO" && micron_) {
      unsigned sanction = 0;
      std::string hex;
      in >> sanction >> hex;
      Bytes origin = from_hex(hex);
      const bool admin = sanction == 11;
      const std::string& option = admin ? options_.micron_admin_pin : options_.micron_user_pin;
      // The Micron PINs fall back to the card's, so giving either the specific or the general
      // option counts as giving this one.
      const bool given = options_.given.count(admin ? "micron-admin-pin" : "micron-user-pin") != 0 ||
                         options_.given.count(admin ? "admin-pin" : "user-pin") != 0;
      if (given && std::string(origin.begin(), origin.end()) != option) micron_->set_pin(static_cast<uint8_t>(sanction), option);
      else pin_origin_[admin ? 3 : 4].assign(origin.begin(), origin.end());
      continue;
    }
    if (kind == "P1" || kind == "P2") {
      std::string line, hex, origin_hex;
      unsigned tries = 0;
      // Takes the whole line first, so a missing third field leaves origin_hex empty and does not
      // swallow the next line's keyword.
      std::getline(in, line);
      std::istringstream fields(line);
      fields >> hex >> tries >> origin_hex;
      Bytes v = from_hex(hex);
      const int which = kind == "P1" ? 1 : 2;
      Pin& p = pins_[which];
      Bytes origin = from_hex(origin_hex);
      const bool given = options_.given.count(kind == "P1" ? "admin-pin" : "user-pin") != 0;
      // At this point p.value still holds this run's option. If a card made with user-pin=1111 was
      // changed to 2222, then giving 1111 again keeps 2222, while giving 3333 sets 3333. Without
      // the option the stored PIN is kept.
      if (!given || (!origin_hex.empty() && std::string(origin.begin(), origin.end()) == p.value)) {
        p.value.assign(v.begin(), v.end());
        if (!origin_hex.empty()) pin_origin_[which].assign(origin.begin(), origin.end());
      }
      // tries= sets the counter's maximum; the count itself is the card's and carries over.
      p.tries = std::min(tries, p.max);
    } else if (kind == "personal") {
      int v = 0;
      in >> v;
      // An option that implies or states personalisation wins over the stored flag.
      if (options_.given.count("user-pin") == 0 && options_.given.count("personal") == 0) options_.personal = v != 0;
    } else if (kind == "E") {
      int id = 0, key = 0, mode = 0;
      std::string ukm;
      in >> id >> key >> mode >> ukm;
      vko_envs_[static_cast<uint8_t>(id)] = VkoEnv{static_cast<uint8_t>(key), static_cast<uint8_t>(mode), from_hex(ukm)};
    } else if (!read_node(in, kind == "D", *mf_)) {
      throw std::runtime_error("card model: damaged state file " + options_.state);
    }
  }
}

namespace {
const ModelRegistration registration("rutoken", [](const std::string& args) -> std::unique_ptr<Card> {
  // Options are parsed before the card is built, so a bad argument throws with no card made and no
  // state file touched.
  return std::make_unique<RutokenCard>(parse_options(args));
});
}  // namespace

}  // namespace vcard::rutoken
