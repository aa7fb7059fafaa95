// The ZIRiziduz card model: image, file system, security objects, tickets and the saved state.
#include "cards/etoken/ziriziduz_model.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cards/etoken/etoken_card.h"
#include "cards/etoken/helpers.h"
#include "cards/etoken/personalities.h"
#include "cards/peer/des3.h"
#include "cards/tlv.h"

namespace vcard::etoken {

namespace {

// Two of these names cover more than they say: 6985 also answers a login without a challenge or
// with data of the wrong length.
constexpr uint16_t kSecurity = 0x6982, kBlocked = 0x6983, kNotEmpty = 0x6985, kExists = 0x6A89,
                   kNoReference = 0x6A88, kWrongData = 0x6A80, kOutside = 0x6B00;
const FilePath kMf{0x3F00};
const FilePath kPrivate{0x3F00, 0x3000, 0x3002};
const FilePath kBase{0x3F00, 0x3000, 0x3002, 0x5000};

FilePath parent_of(FilePath p) {
  // The parent of 3F00 is 3F00 itself, so walking up cannot produce an empty path.
  if (p.size() > 1) p.pop_back();
  return p;
}

FilePath child_of(FilePath p, uint16_t id) {
  p.push_back(id);
  return p;
}

// A missing attribute reads as FF, the condition that meets() refuses whatever is verified, so
// short attribute lists close access instead of opening it.
uint8_t condition_at(const Bytes& attributes, size_t index) { return index < attributes.size() ? attributes[index] : 0xFF; }

Bytes id_bytes(uint16_t id) { return {uint8_t(id >> 8), uint8_t(id)}; }

uint16_t number_of(const Bytes& v) {
  uint32_t n = 0;
  // Reads at most four bytes, big-endian, and keeps the low 16 bits: 00 00 08 00 gives 2048.
  for (size_t i = 0; i < v.size() && i < 4; ++i) n = n << 8 | v[i];
  return uint16_t(n);
}

// The returned pointer leads into holder, so the caller's holder must live as long as the pointer
// is used. The outer list may be a temporary.
const Tlv* inside(const std::optional<std::vector<Tlv>>& outer, uint32_t tag, std::optional<std::vector<Tlv>>& holder,
                  uint32_t inner) {
  if (!outer) return nullptr;
  const Tlv* t = find_tlv(*outer, tag);
  if (t == nullptr) return nullptr;
  holder = read_tlvs(t->value);
  if (!holder) return nullptr;
  return find_tlv(*holder, inner);
}

// The PIN's key: the first 16 bytes of its SHA-1, two-key triple DES.
Bytes key_of_pin(const Bytes& pin) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(pin.data(), pin.size(), digest);
  return Bytes(digest, digest + 16);
}

// An empty field would vanish between two spaces when load reads the line with >>, and the later
// fields would shift; the dash holds its place.
std::string hex_or_dash(const Bytes& b) { return b.empty() ? "-" : to_hex(b); }
Bytes from_field(const std::string& s) { return s == "-" ? Bytes{} : from_hex(s); }

// The composite references a set of verified ones meets.
bool meets(const std::set<uint8_t>& v, uint8_t c) {
  // 00 is free and FF is closed. 24 needs the user PIN or the fingerprint, 25 needs both: with
  // just 20 verified, 24 is met and 25 is not. Other values stand for themselves.
  if (c == 0x00) return true;
  if (c == 0xFF) return false;
  if (c == 0x24) return v.count(0x20) || v.count(0x23);
  if (c == 0x25) return v.count(0x20) && v.count(0x23);
  return v.count(c) != 0;
}

}  // namespace

bool ZiriziduzModel::met(uint8_t condition) const { return meets(verified, condition); }

// Ends what belongs to one session: logins, selection, the pending challenge and an armed unblock.
// Files, try counters and tickets remain, so a ticket can still be used after a reset.
void ZiriziduzModel::drop_session() {
  verified.clear();
  current = kMf;
  current_pin = 0x20;
  challenge.reset();
  unblock_armed = false;
  isd_selected = false;
}

// Starts the card anew from config. The odd attribute positions of the user directories hold the
// configured login type, and the methods below look up position 1 to create in or delete a
// directory, 3 to write a file and 7 to use a key.
void ZiriziduzModel::build_image() {
  files.clear();
  objects.clear();
  fingers.clear();
  const uint8_t lt = config.login_type;
  const Bytes free_dir{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes user_dir{0x00, lt, 0x00, lt, 0x00, lt, 0x00, lt, 0x00, lt, 0x00, lt};
  files[kMf] = Node{kDf, free_dir, {}, {}, 0, {}, {}};
  files[{0x3F00, 0x3000}] = Node{kDf, free_dir, {}, {}, 0, {}, {}};
  Bytes info(128, 0x00);
  // The label fills the first 32 bytes at most; a longer one is cut and a shorter one is followed
  // by zeros.
  std::copy_n(config.label.begin(), std::min<size_t>(config.label.size(), 32), info.begin());
  info[97] = 4;
  // Position 1 is 00 and position 3 the login type: anyone may read this file, but writing needs
  // the login.
  files[{0x3F00, 0x3000, 0xC000}] = Node{kEf, {0x00, 0x00, 0x00, lt, 0x00, lt, 0x00, lt}, {}, info, 128, {}, {}};
  files[{0x3F00, 0x3000, 0x3001}] = Node{kDf, user_dir, {}, {}, 0, {}, {}};
  files[kPrivate] = Node{kDf, user_dir, {}, {}, 0, {}, {}};
  if (config.with_base) files[kBase] = Node{kDf, user_dir, {}, {}, 0, {}, {}};
  const auto pin = [&](const std::string& p) {
    SecurityObject o;
    o.pin.assign(p.begin(), p.end());
    o.left = o.max = config.tries;
    return o;
  };
  objects[0x01] = pin(config.global_pin);
  objects[0x10] = pin(config.admin_pin);
  objects[0x20] = pin(config.user_pin);
  SecurityObject bio;
  bio.kind = 16;
  bio.left = bio.max = config.bio_tries;
  objects[0x23] = bio;
  // The composites carry no PIN or counter of their own. pin_for and fcp redirect both to object
  // 20, and meets() works out their state.
  SecurityObject composite;
  composite.kind = 15;
  objects[0x24] = composite;
  objects[0x25] = composite;
  drop_session();
}

// Null when the current path is no file, as after selecting the fingerprint object.
ZiriziduzModel::Node* ZiriziduzModel::current_node() {
  auto it = files.find(current);
  return it == files.end() ? nullptr : &it->second;
}

FilePath ZiriziduzModel::directory_of_current() const {
  auto it = files.find(current);
  // An elementary file, a key file or a path without a file stands for the directory above it.
  if (it != files.end() && it->second.kind == kDf) return current;
  return parent_of(current);
}

ZiriziduzModel::SecurityObject* ZiriziduzModel::pin_for(uint8_t reference) {
  // A login through a composite reference is checked against the user PIN, object 20.
  if (reference == 0x24 || reference == 0x25) reference = 0x20;
  auto it = objects.find(reference);
  // Objects of another kind, such as the fingerprint, hold no PIN to compare and count as absent
  // here.
  return it == objects.end() || it->second.kind != 1 ? nullptr : &it->second;
}

// A positive delta gives memory back, a negative one takes it. The applet's counter is four bytes,
// big-endian, and stops at zero instead of wrapping; without an applet or with another length
// nothing happens.
void ZiriziduzModel::memory_changed(long delta) {
  if (applet_ == nullptr || applet_->memory_free.size() != 4) return;
  Bytes& m = applet_->memory_free;
  long v = long(m[0]) << 24 | long(m[1]) << 16 | long(m[2]) << 8 | long(m[3]);
  v = std::max(0L, v + delta);
  m = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// ---- selection -------------------------------------------------------------------------------

Bytes ZiriziduzModel::fcp(const FilePath& path) const {
  Bytes inner;
  // Security objects answer under 3F00/00xx and are looked up before the files, so an object hides
  // a file of the same path.
  if (path.size() == 2 && path[0] == 0x3F00 && (path[1] >> 8) == 0 && objects.count(uint8_t(path[1]))) {
    const SecurityObject& o = objects.at(uint8_t(path[1]));
    const SecurityObject& counted = o.kind == 15 ? objects.at(0x20) : o;
    // Tries left sit in the high nibble and the limit in the low one: 3 of 10 gives 3A. Composites
    // report the user PIN's counters.
    append_tlv(inner, 0x85, Bytes{0x00, 0x00, o.kind, 0x00, uint8_t(counted.left << 4 | (counted.max & 0x0F))});
    return tlv(0x62, inner);
  }
  // at() throws for an unknown path, so callers make sure that the file exists.
  const Node& n = files.at(path);
  append_tlv(inner, 0x83, id_bytes(path.back()));
  append_tlv(inner, 0x87, Bytes{uint8_t(n.kind == kEf ? 0x01 : n.kind == kKey ? 0x08 : 0x38)});
  // Directories report size 0. For a key file this is the key length in bytes.
  append_tlv(inner, 0x80, id_bytes(n.kind == kDf ? 0 : n.size));
  if (n.kind == kKey) append_tlv(inner, 0x85, n.info);
  append_tlv(inner, 0x86, n.attributes);
  if (!n.name.empty()) append_tlv(inner, 0x84, n.name);
  return tlv(0x62, inner);
}

Bytes ZiriziduzModel::select_path(const FilePath& path) {
  if (path.empty() || path[0] != 0x3F00) return reply(0x6A82);
  const bool object = path.size() == 2 && (path[1] >> 8) == 0 && objects.count(uint8_t(path[1]));
  // Refused before anything is assigned, so a failed selection keeps the previous one.
  if (!object && files.count(path) == 0) return reply(0x6A82);
  // Choosing a PIN object moves the file selection to 3F00 and notes the reference in current_pin,
  // where the later PIN commands find it.
  current = object ? kMf : path;
  if (object) current_pin = uint8_t(path[1]);
  if (object && path[1] == 0x23) current = path;  // the fingerprint object answers 80 48 itself
  return reply(fcp(path), sw::kOk);
}

Bytes ZiriziduzModel::select_name(const Bytes& name) {
  for (const auto& [path, node] : files)
    if (path.size() == kBase.size() + 1 && std::equal(kBase.begin(), kBase.end(), path.begin()) && node.name == name) {
      current = path;
      Bytes inner;
      append_tlv(inner, 0x83, id_bytes(path.back()));
      return reply(tlv(0x62, inner), sw::kOk);
    }
  return reply(0x6A82);
}

Bytes ZiriziduzModel::select_fid(uint16_t fid) {
  const FilePath dir = directory_of_current();
  // Children come before siblings: from 3F00/3000, identifier 3001 is tried as 3F00/3000/3001 and
  // then as 3F00/3001. The second path also finds the current directory by its own identifier.
  for (const FilePath& p : {child_of(dir, fid), child_of(parent_of(dir), fid)})
    if (files.count(p)) {
      current = p;
      return reply(fcp(p), sw::kOk);
    }
  return reply(0x6A82);
}

Bytes ZiriziduzModel::list(uint8_t p1) {
  const FilePath dir = directory_of_current();
  // The codes are those create takes in P1 and fcp reports in 87; zero marks an unknown one.
  const uint8_t kind = p1 == 0x01 ? kEf : p1 == 0x08 ? kKey : p1 == 0x38 ? kDf : 0;
  if (kind == 0) return reply(0x6A86);
  Bytes answer;
  for (const auto& [path, node] : files) {
    // One level longer with the same beginning means a direct child; deeper descendants are left
    // out.
    if (path.size() != dir.size() + 1 || !std::equal(dir.begin(), dir.end(), path.begin()) || node.kind != kind) continue;
    Bytes v = id_bytes(path.back());
    // A directory's name follows its two identifier bytes with no tag or length, so it is whatever
    // remains of the D2 value.
    if (kind == kDf) v.insert(v.end(), node.name.begin(), node.name.end());
    append_tlv(answer, 0xD2, v);
  }
  return reply(answer, sw::kOk);
}

// ---- contents --------------------------------------------------------------------------------

Bytes ZiriziduzModel::read(const Command& c) {
  Node* n = current_node();
  if (n == nullptr || n->kind != kEf) return reply(0x6986);
  if (!met(condition_at(n->attributes, 1))) return reply(kSecurity);
  const size_t offset = c.p1p2();
  // An offset equal to the size passes and yields an empty answer; one byte further gives 6B00.
  if (offset > n->data.size()) return reply(kOutside);
  // Reading past the end is shortened, not refused: 16 bytes asked at offset 120 of a 128-byte
  // file return 8.
  const size_t count = std::min<size_t>(c.ne, n->data.size() - offset);
  return reply(Bytes(n->data.begin() + long(offset), n->data.begin() + long(offset + count)), sw::kOk);
}

Bytes ZiriziduzModel::update(const Command& c) {
  Node* n = current_node();
  if (n == nullptr || n->kind != kEf) return reply(0x6986);
  if (!met(condition_at(n->attributes, 3))) return reply(kSecurity);
  const size_t offset = c.p1p2();
  // A write must fit as a whole, unlike a read. It does not enlarge the file; resize does that.
  if (offset + c.data.size() > n->data.size()) return reply(kOutside);
  std::copy(c.data.begin(), c.data.end(), n->data.begin() + long(offset));
  return reply(sw::kOk);
}

Bytes ZiriziduzModel::resize(const Command& c) {
  Node* n = current_node();
  if (n == nullptr || n->kind != kEf) return reply(0x6986);
  if (!met(condition_at(n->attributes, 3))) return reply(kSecurity);
  if (c.data.size() < 2) return reply(sw::kWrongLength);
  const uint16_t size = uint16_t(c.data[0] << 8 | c.data[1]);
  // Charged before n->size changes, as the difference needs the old size: growing from 100 to 150
  // takes 50 bytes.
  memory_changed(long(n->size) - long(size));
  n->size = size;
  // New bytes are zero; shrinking cuts the end off for good.
  n->data.resize(size, 0x00);
  return reply(sw::kOk);
}

Bytes ZiriziduzModel::remove() {
  Node* n = current_node();
  if (n == nullptr || current == kMf) return reply(0x6986);
  // Position 1 for a directory, 7 for a key file, 3 for an elementary file.
  const uint8_t condition = condition_at(n->attributes, n->kind == kDf ? 1 : n->kind == kKey ? 7 : 3);
  if (!met(condition)) return reply(kSecurity);
  // The files are a flat map of paths, so erasing a directory with children would leave entries
  // without a parent.
  for (const auto& [path, node] : files)
    if (path.size() == current.size() + 1 && std::equal(current.begin(), current.end(), path.begin()))
      return reply(kNotEmpty);
  // Returns what create charged, the size plus 32 bytes. It has to precede the erase, after which
  // n is dangling.
  memory_changed(long(n->size) + 32);
  files.erase(current);
  current = parent_of(current);
  return reply(sw::kOk);
}

Bytes ZiriziduzModel::rewrite_attributes(const Command& c) {
  Node* n = current_node();
  if (n == nullptr) return reply(0x6986);
  // Keeps the parsed inner list alive while rules points into it.
  std::optional<std::vector<Tlv>> holder;
  const Tlv* rules = inside(read_tlvs(c.data), 0x62, holder, 0x86);
  if (rules == nullptr) return reply(kWrongData);
  n->attributes = rules->value;
  return reply(sw::kOk);
}

Bytes ZiriziduzModel::create(const Command& c) {
  const FilePath dir = directory_of_current();
  // The parent's position 1 decides, and it is checked before the data are parsed.
  if (!met(condition_at(files.at(dir).attributes, 1))) return reply(kSecurity);
  const auto top = read_tlvs(c.data);
  if (!top) return reply(kWrongData);
  const Tlv* outer = find_tlv(*top, 0x62);
  if (outer == nullptr) return reply(kWrongData);
  const auto fields = read_tlvs(outer->value);
  const Tlv* id = fields ? find_tlv(*fields, 0x83) : nullptr;
  if (id == nullptr || id->value.size() != 2) return reply(kWrongData);
  const FilePath path = child_of(dir, number_of(id->value));
  // A duplicate is refused, as the assignment at the end would otherwise replace the existing file
  // silently.
  if (files.count(path)) return reply(kExists);
  Node n;
  n.kind = c.p1 == 0x01 ? kEf : c.p1 == 0x08 ? kKey : c.p1 == 0x38 ? kDf : 0;
  if (n.kind == 0) return reply(0x6A86);
  // The optional fields keep the node's defaults when absent; for a key file the size also selects
  // the curve.
  if (const Tlv* t = find_tlv(*fields, 0x80)) n.size = number_of(t->value);
  if (const Tlv* t = find_tlv(*fields, 0x86)) n.attributes = t->value;
  if (const Tlv* t = find_tlv(*fields, 0x84)) n.name = t->value;
  if (const Tlv* t = find_tlv(*fields, 0x85)) n.info = t->value;
  if (n.kind == kEf) n.data.assign(n.size, 0x00);
  if (n.kind == kKey) {
    // The third info byte is read next, so a shorter info is refused first.
    if (n.info.size() < 3) return reply(kWrongData);
    const bool elliptic = n.info[2] == 0x30;
    const Tlv* keyTemplate = find_tlv(*fields, elliptic ? 0xE1 : 0x71);
    const auto parts = keyTemplate ? read_tlvs(keyTemplate->value) : std::nullopt;
    // The key template must be there even when it carries no private part, as for a file that
    // generate will fill.
    if (!parts) return reply(kWrongData);
    const auto part = [&](uint32_t tag) {
      const Tlv* t = find_tlv(*parts, tag);
      return t ? t->value : Bytes{};
    };
    const Bytes secret = part(elliptic ? 0x96 : 0x92);
    // Without a private part the file is created with an empty key.
    if (!secret.empty()) {
      // Private components travel only under secure messaging.
      if (!secured) return reply(kSecurity);
      try {
        if (elliptic) {
          const std::string curve = zirkeys::curve_of_length(n.size);
          if (curve.empty()) return reply(kWrongData);
          n.key = zirkeys::import_ec(curve, secret, part(0x97));
        } else {
          const Bytes pq = part(0x93), crt = part(0x94);
          // 93 holds p and q joined, 94 holds dp, dq and qinv joined, all of equal length within
          // their element: 256 bytes split into two of 128, 384 into three of 128.
          if (pq.size() % 2 != 0 || crt.size() % 3 != 0) return reply(kWrongData);
          const size_t h = pq.size() / 2, t = crt.size() / 3;
          n.key = zirkeys::import_rsa(part(0x91), part(0x90), secret, Bytes(pq.begin(), pq.begin() + long(h)),
                                      Bytes(pq.begin() + long(h), pq.end()), Bytes(crt.begin(), crt.begin() + long(t)),
                                      Bytes(crt.begin() + long(t), crt.begin() + long(2 * t)),
                                      Bytes(crt.begin() + long(2 * t), crt.end()));
        }
      } catch (const std::runtime_error&) {
        return reply(kWrongData);
      }
    }
  }
  // Comes after the last refusal, so a failed creation neither uses memory nor leaves a file. The
  // 32 bytes of overhead must match those remove gives back.
  memory_changed(-long(n.size) - 32);
  files[path] = std::move(n);
  return reply(sw::kOk);
}

// ---- security objects ------------------------------------------------------------------------

Bytes ZiriziduzModel::pin_key(const SecurityObject& object) const { return key_of_pin(object.pin); }

Bytes ZiriziduzModel::new_ticket(SecurityObject& object) {
  // The first 4 bytes identify the ticket and the other 16 are its triple-DES key, as ticket_login
  // splits them. The card stores its own copy with the object.
  Bytes ticket = random_bytes(20);
  object.tickets.push_back(ticket);
  return ticket;
}

Bytes ZiriziduzModel::verify_encrypted(const Command& c) {
  SecurityObject* o = pin_for(current_pin);
  const std::optional<Bytes> last = challenge;
  // Cleared before any check, so a challenge serves one attempt whether it succeeds or not.
  challenge.reset();
  if (o == nullptr) return reply(kNoReference);
  // Neither a wrong length nor a missing challenge costs a try.
  if (c.data.size() != 16 || !last) return reply(kNotEmpty);
  if (o->left == 0) return reply(kBlocked);
  const Bytes plain = des3::cbc(false, pin_key(*o), {}, c.data);
  // The second plaintext block must equal the 8-byte challenge; the first block is not compared.
  if (CRYPTO_memcmp(plain.data() + 8, last->data(), 8) != 0) {
    --o->left;
    return reply(uint16_t(0x63C0 | o->left));
  }
  o->left = o->max;
  // Logins through the composites are recorded as 20, the PIN actually checked.
  verified.insert(current_pin == 0x24 || current_pin == 0x25 ? 0x20 : current_pin);
  // P1 02 asks for a ticket with the login; otherwise the status alone is returned.
  if (c.p1 != 0x02) return reply(sw::kOk);
  Bytes block = new_ticket(*o);
  // Four random bytes bring the 20-byte ticket to 24, three whole DES blocks.
  const Bytes tail = random_bytes(4);
  block.insert(block.end(), tail.begin(), tail.end());
  return reply(des3::cbc(false, pin_key(*o), {}, block), sw::kOk);
}

Bytes ZiriziduzModel::verify_plain(const Command& c) {
  SecurityObject* o = pin_for(current_pin);
  if (o == nullptr) return reply(kNoReference);
  if (o->left == 0) return reply(kBlocked);
  // The length is compared first, which keeps the memory comparison within both buffers. A wrong
  // length costs a try like a wrong PIN.
  if (c.data.size() != o->pin.size() || CRYPTO_memcmp(c.data.data(), o->pin.data(), o->pin.size()) != 0) {
    --o->left;
    return reply(uint16_t(0x63C0 | o->left));
  }
  o->left = o->max;
  verified.insert(current_pin);
  return reply(sw::kOk);
}

// 80 82 03 00 (a PIN's card ticket) and 00 22 03 00 (the fingerprint object's): the ticket's id,
// then the last challenge enciphered under its key.
Bytes ZiriziduzModel::ticket_login(const Command& c, bool biometric) {
  const std::optional<Bytes> last = challenge;
  // Spent here as in verify_encrypted, so an answer cannot be presented a second time.
  challenge.reset();
  // 4 bytes of ticket id followed by the 8-byte enciphered challenge.
  if (c.data.size() != 12 || !last) return reply(kNotEmpty);
  for (auto& [reference, object] : objects) {
    // Kind 16 is the fingerprint object: its tickets work with 00 22 03 00 alone, those of the
    // PINs with 80 82 03 00 alone.
    if ((object.kind == 16) != biometric) continue;
    for (const Bytes& t : object.tickets) {
      if (!std::equal(t.begin(), t.begin() + 4, c.data.begin())) continue;
      const Bytes want = des3::cbc(true, Bytes(t.begin() + 4, t.end()), {}, *last);
      // The first ticket with a matching id decides; a wrong cryptogram ends the search, and the
      // try counters stay as they are.
      if (CRYPTO_memcmp(want.data(), c.data.data() + 4, 8) != 0) return reply(kSecurity);
      verified.insert(reference);
      return reply(sw::kOk);
    }
  }
  return reply(kSecurity);
}

Bytes ZiriziduzModel::external_authenticate(const Command& c) {
  if (c.p1 == 0x03) return ticket_login(c, false);
  return reply(kNoReference);
}

Bytes ZiriziduzModel::security_status() {
  Bytes answer;
  // Works on a copy, so composites are reported but do not enter the real set of logins.
  std::set<uint8_t> listed = verified;
  for (uint8_t composite : {0x24, 0x25})
    if (met(composite)) listed.insert(composite);
  // Three bytes per reference, in ascending order: with just 20 verified the answer is 00 00 20 00
  // 00 24, because 24 is met by the user PIN alone.
  for (uint8_t r : listed) answer.insert(answer.end(), {0x00, 0x00, r});
  return reply(answer, sw::kOk);
}

Bytes ZiriziduzModel::logout(const Command& c) {
  // The last data byte is the reference, so the three-byte form of security_status fits too. Empty
  // data log nothing out.
  if (!c.data.empty()) verified.erase(c.data.back());
  return reply(sw::kOk);
}

// 80 24: a new PIN (62 { 81 PIN }, under secure messaging), an enrolment (62 { 81, 82, 83, 84 })
// or an erasure (62 { EA }).
Bytes ZiriziduzModel::put_data(const Command& c) {
  const auto top = read_tlvs(c.data);
  const Tlv* outer = top ? find_tlv(*top, 0x62) : nullptr;
  const auto fields = outer ? read_tlvs(outer->value) : std::nullopt;
  if (!fields) return reply(kWrongData);
  // The order of the tests tells the three uses apart. An enrolment also carries 81, so 83 has to
  // be looked for before 81 is taken as a new PIN.
  if (const Tlv* erase = find_tlv(*fields, 0xEA)) {
    if (!verified.count(0x20)) return reply(kSecurity);
    for (uint8_t f : erase->value) fingers.erase(f);
    return reply(sw::kOk);
  }
  if (const Tlv* finger = find_tlv(*fields, 0x83)) {
    if (!verified.count(0x20)) return reply(kSecurity);
    if (finger->value.size() != 1 || finger->value[0] < 1 || finger->value[0] > 10) return reply(kWrongData);
    Finger f;
    const Tlv* pub = find_tlv(*fields, 0x81);
    const Tlv* tmpl = find_tlv(*fields, 0x82);
    if (pub == nullptr || tmpl == nullptr) return reply(kWrongData);
    // Starts with the reader's layout, where 82 is the public part, and one of the two fields is
    // replaced below: templ by the capture, or public_data by the plain 81 value.
    f.public_data = tmpl->value;
    f.templ = tmpl->value;
    // A reader's enrolment: 81 { 91 value, 7F 2E { 81 capture } } with 82 the information template.
    const auto reader = read_tlvs(pub->value);
    const Tlv* captured = reader ? find_tlv(*reader, 0x7F2E) : nullptr;
    if (captured != nullptr) {
      const auto in = read_tlvs(captured->value);
      const Tlv* data = in ? find_tlv(*in, 0x81) : nullptr;
      if (data == nullptr) return reply(kWrongData);
      f.templ = data->value;
    } else {
      f.public_data = pub->value;
    }
    fingers[finger->value[0]] = f;
    return reply(sw::kOk);
  }
  const Tlv* pin = find_tlv(*fields, 0x81);
  if (pin == nullptr) return reply(kWrongData);
  if (!secured) return reply(kSecurity);
  SecurityObject* o = pin_for(current_pin);
  if (o == nullptr) return reply(kNoReference);
  const uint8_t reference = current_pin == 0x24 || current_pin == 0x25 ? 0x20 : current_pin;
  // An armed unblock replaces the login once. It is spent after the messaging and reference
  // checks, so a command refused by those leaves it armed.
  if (unblock_armed) {
    unblock_armed = false;
  } else if (!verified.count(reference)) {
    return reply(kSecurity);
  }
  o->pin = pin->value;
  o->left = o->max;
  // Tickets issued under the former PIN stop working with the change.
  o->tickets.clear();
  return reply(sw::kOk);
}

// ---- state -----------------------------------------------------------------------------------

std::string ZiriziduzModel::digest() const {
  Bytes all;
  const auto add = [&](const Bytes& b) {
    // The length before each field keeps the borders apart: 01 | 02 03 and 01 02 | 03 would
    // otherwise hash alike.
    all.insert(all.end(), {uint8_t(b.size() >> 24), uint8_t(b.size() >> 16), uint8_t(b.size() >> 8), uint8_t(b.size())});
    all.insert(all.end(), b.begin(), b.end());
  };
  // Covers the files alone: PINs, counters, tickets, fingers and the session do not change the
  // digest.
  for (const auto& [path, n] : files) {
    Bytes p;
    for (uint16_t id : path) p.insert(p.end(), {uint8_t(id >> 8), uint8_t(id)});
    add(p);
    add(Bytes{n.kind, uint8_t(n.size >> 8), uint8_t(n.size)});
    add(n.attributes);
    add(n.name);
    add(n.info);
    add(n.data);
    add(n.key);
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(all.data(), all.size(), digest);
  return to_hex(digest, sizeof digest);
}

// One line per file, security object and finger; fields in hex, "-" for empty.
void ZiriziduzModel::save(const std::string& path) const {
  std::ofstream out(path);
  out << "ziriziduz-state 1\n";
  for (const auto& [p, n] : files) {
    Bytes id;
    for (uint16_t f : p) id.insert(id.end(), {uint8_t(f >> 8), uint8_t(f)});
    // The kind is a byte, which a stream would print as a character, hence the int.
    out << "file " << to_hex(id) << ' ' << int(n.kind) << ' ' << n.size << ' ' << hex_or_dash(n.attributes) << ' '
        << hex_or_dash(n.name) << ' ' << hex_or_dash(n.info) << ' ' << hex_or_dash(n.data) << ' ' << hex_or_dash(n.key)
        << '\n';
  }
  for (const auto& [r, o] : objects) {
    Bytes tickets;
    // Joined without separators; load cuts them apart again every 20 bytes, the length new_ticket
    // makes.
    for (const Bytes& t : o.tickets) tickets.insert(tickets.end(), t.begin(), t.end());
    out << "object " << int(r) << ' ' << int(o.kind) << ' ' << int(o.left) << ' ' << int(o.max) << ' '
        << hex_or_dash(o.pin) << ' ' << hex_or_dash(tickets) << '\n';
  }
  for (const auto& [f, v] : fingers) out << "finger " << int(f) << ' ' << hex_or_dash(v.public_data) << ' ' << hex_or_dash(v.templ) << '\n';
  // A stream stays failed after an error, so this one test also catches a file that could not be
  // opened.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void ZiriziduzModel::load(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // The header is checked before anything is cleared, so a foreign file leaves the model as it
  // was.
  if (!std::getline(in, line) || line != "ziriziduz-state 1") throw std::runtime_error("not a saved ZIRiziduz state: " + path);
  files.clear();
  objects.clear();
  fingers.clear();
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string what;
    s >> what;
    if (what == "file") {
      std::string id, attributes, name, info, data, key;
      int kind = 0;
      unsigned size = 0;
      s >> id >> kind >> size >> attributes >> name >> info >> data >> key;
      const Bytes raw = from_hex(id);
      FilePath p;
      for (size_t i = 0; i + 1 < raw.size(); i += 2) p.push_back(uint16_t(raw[i] << 8 | raw[i + 1]));
      // The line has name, info, data, while the node takes name, data, size, info. Changing one
      // order means adapting save and this line together.
      files[p] = Node{uint8_t(kind), from_field(attributes), from_field(name), from_field(data), uint16_t(size),
                      from_field(info), from_field(key)};
    } else if (what == "object") {
      int r = 0, kind = 0, left = 0, max = 0;
      std::string pin, tickets;
      s >> r >> kind >> left >> max >> pin >> tickets;
      SecurityObject o{uint8_t(kind), from_field(pin), uint8_t(left), uint8_t(max), {}};
      const Bytes t = from_field(tickets);
      // Takes whole tickets of 20 bytes; a shorter rest is ignored.
      for (size_t i = 0; i + 20 <= t.size(); i += 20) o.tickets.emplace_back(t.begin() + long(i), t.begin() + long(i + 20));
      objects[uint8_t(r)] = o;
    } else if (what == "finger") {
      int f = 0;
      std::string pub, templ;
      s >> f >> pub >> templ;
      fingers[uint8_t(f)] = Finger{from_field(pub), from_field(templ)};
    } else if (!what.empty()) {
      throw std::runtime_error("bad line in " + path + ": " + line);
    }
  }
  // The session is not part of the saved state, so loading ends with no logins and 3F00 selected.
  drop_session();
}

// ---- commands --------------------------------------------------------------------------------

void ZiriziduzModel::install(EtokenCard& card, ZiriziduzApplet& applet) {
  // Kept as a plain pointer for memory_changed, and the handlers below capture this: applet and
  // model must outlive their use by the card.
  applet_ = &applet;
  const Bytes& aid = ZiriziduzApplet::kAid;
  build_image();
  card.on_select(aid, [this](const Command&) -> std::optional<Bytes> {
    drop_session();
    return std::nullopt;
  });
  card.on_reset([this] { drop_session(); });
  // Binds methods that take the command as their sole argument; the others need a lambda to adapt
  // the call.
  const auto on = [&](const char* prefix, Bytes (ZiriziduzModel::*f)(const Command&)) {
    card.on_prefix(aid, prefix, [this, f](const Command& c) { return (this->*f)(c); });
  };
  card.on_prefix(aid, "80 A4 08 0C", [this](const Command& c) {
    FilePath p;
    // Two bytes per identifier, high byte first; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < c.data.size(); i += 2) p.push_back(uint16_t(c.data[i] << 8 | c.data[i + 1]));
    return select_path(p);
  });
  card.on_prefix(aid, "80 A4 04 0C", [this](const Command& c) { return select_name(c.data); });
  card.on_prefix(aid, "80 A4 00 0C", [this](const Command& c) {
    return c.data.size() == 2 ? select_fid(uint16_t(c.data[0] << 8 | c.data[1])) : reply(sw::kWrongLength);
  });
  // The kit's elementary files by identifier (00 A4 02 0C), kept as files of 3F00.
  card.on_prefix(aid, "00 A4 02 0C", [this, &applet](const Command& c) {
    if (c.data.size() != 2) return reply(sw::kWrongLength);
    const uint16_t fid = uint16_t(c.data[0] << 8 | c.data[1]);
    const FilePath p{0x3F00, fid};
    // Copied from the kit at the first selection and used from the copy afterwards, so updates do
    // not reach applet.files. The added entry also changes digest().
    if (!files.count(p)) {
      auto it = applet.files.efs.find(fid);
      if (it == applet.files.efs.end()) return reply(0x6A82);
      files[p] = Node{kEf, {0x00, 0x00, 0x00, 0x00}, {}, it->second, uint16_t(it->second.size()), {}, {}};
    }
    current = p;
    return reply(sw::kOk);
  });
  card.on_prefix(aid, "80 E8 00 00", [this](const Command& c) { return rewrite_attributes(c); });
  card.on_prefix(aid, "80 30", [this](const Command& c) { return list(c.p1); });
  card.on_prefix(aid, "00 B0", [this](const Command& c) { return read(c); });
  // An update is one write into the selected file, where the card's write rules may cut it.
  card.on_prefix(aid, "00 D6", [this, &card](const Command& c) {
    Bytes answer;
    // The update's reply is carried out of the callback through answer.
    card.write_into(current.back(), [&] { answer = update(c); });
    return answer;
  });
  card.on_prefix(aid, "80 32 00 01", [this](const Command& c) { return resize(c); });
  card.on_prefix(aid, "00 E4", [this](const Command&) { return remove(); });
  card.on_prefix(aid, "00 E0", [this](const Command& c) { return create(c); });
  card.on_prefix(aid, "00 84 00 00", [this](const Command& c) {
    // A refused request leaves an earlier challenge in force.
    if (!c.has_le || c.ne != 8) return reply(sw::kWrongLength);
    // One slot serves both login methods: a new challenge replaces the old one, and either login
    // uses it up.
    challenge = random_bytes(8);
    return reply(*challenge, sw::kOk);
  });
  card.on_prefix(aid, "80 20", [this](const Command& c) { return verify_encrypted(c); });
  card.on_prefix(aid, "00 20 00 00", [this](const Command& c) { return verify_plain(c); });
  card.on_prefix(aid, "80 82", [this](const Command& c) { return external_authenticate(c); });
  card.on_prefix(aid, "80 CE 00 00", [this](const Command&) { return security_status(); });
  card.on_prefix(aid, "80 28 00 00", [this](const Command& c) { return logout(c); });
  card.on_prefix(aid, "80 24 00 00", [this](const Command& c) { return put_data(c); });
  card.on_prefix(aid, "80 2C 00 00", [this](const Command&) {
    // Arms the next PIN change as an unblock; the administrator must be verified.
    if (!verified.count(0x10)) return reply(kSecurity);
    // Stays set until put_data spends it or the session is dropped.
    unblock_armed = true;
    return reply(sw::kOk);
  });
  on("00 22 02 00", &ZiriziduzModel::match_on_card);
  card.on_prefix(aid, "00 22 03 00", [this](const Command& c) { return ticket_login(c, true); });
  // P1 is left open in the pattern, since read_public takes it as the finger number.
  card.on_prefix(aid, "80 48 .. 00", [this](const Command& c) { return read_public(c); });
  on("00 47 00 00", &ZiriziduzModel::generate);
  on("00 2A", &ZiriziduzModel::sign);
  on("80 4A 00 00", &ZiriziduzModel::agree);
  card.on_prefix(aid, "80 CB 01 ..", [this](const Command& c) { return capabilities(c); });
  card.on_prefix(aid, "00 CB 00 B1", [this](const Command&) {
    // A configured status other than 9000 is returned alone, without the eight bytes.
    if (config.applet_status != 0x9000) return reply(config.applet_status);
    Bytes answer(8, 0x00);
    answer[6] = config.applet_bytes[0];
    answer[7] = config.applet_bytes[1];
    return reply(answer, sw::kOk);
  });
  // The issuer security domain answers its one command; the applet's commands wait for the
  // applet's selection.
  // Only with `isd`: else the token probe would find a Java card manager on this profile.
  if (!config.with_isd) return;
  static const Bytes kIsd{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};
  card.add_applet(kIsd);
  card.on_prefix(kIsd, "80 CA 00 B1", [this](const Command&) {
    Bytes answer(8, 0x00);
    answer[6] = config.isd_bytes[0];
    answer[7] = config.isd_bytes[1];
    return reply(answer, sw::kOk);
  });
  card.on_class(kIsd, 0x00, 0x00, [](const Command&) { return reply(sw::kInsNotSupported); });
}

Bytes ZiriziduzModel::capabilities(const Command& c) {
  // P2 selects the table, and the configured bytes are returned as they stand.
  if (c.p2 == 0x88) return reply(config.key_sizes, sw::kOk);
  if (c.p2 == 0x80) return reply(config.algorithms, sw::kOk);
  return reply(0x6A88);
}

}  // namespace vcard::etoken
