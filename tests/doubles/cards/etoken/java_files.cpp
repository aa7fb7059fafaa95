// The Java and Zivud applets' file tree, PIN objects and key objects.
//
// Access bytes: in an elementary file byte 1 guards reading, 2 writing, 3 resizing, 4 deleting,
// 5 changing the conditions; in a directory byte 1 guards creating inside and byte 2 deleting
// inside; in a key object byte 2 guards the private-key operation and byte 3 the attribute
// writes. 00 is free, FF never, anything else the first reference of a PIN that must be verified.
#include <map>

#include "cards/apdu.h"
#include "cards/etoken/etoken_card.h"
#include "cards/etoken/helpers.h"
#include "cards/etoken/personalities.h"
#include "cards/peer/pin_keys.h"

namespace vcard::etoken {

namespace {

using Path = std::vector<uint16_t>;

constexpr uint16_t kSecurity = 0x6982;
// The first three are PIN references and serve equally as access bytes, which allowed() looks up
// in pins. The last names the key object in commands and is no PIN.
constexpr uint8_t kUser = 0x11, kUser2 = 0x1A, kAdmin = 0x21, kKeyObject = 0x31;
const Path kApp{0x3F00, 0x6666, 0x5000};
const Path kPkcs11{0x3F00, 0x6666, 0x5000, 0x0220};
const Bytes kFree(5, 0x00);

// The command prefixes in which the two applets differ. The tables below are filled by position
// and all fields have one type, so a swapped entry would still compile.
struct Codes {
  const char *select_mf, *select_path, *list, *read, *write, *remove, *create;
  const char *pin_query, *key_query, *challenge, *login, *set_key, *decrypt;
};
const Codes kJava{"00 A4 00 04", "00 A4 08 04", "80 01", "80 18", "80 15", "00 E4", "80 16",
                  "80 07 00", "80 07 00 31", "80 17 00 00", "80 11 00", "80 0F 00", "80 0C 03 31"};
// The same bytes can mean different commands in the two tables: 80 01 lists a directory in Java
// but removes an entry in Zivud. A handler must therefore take its prefix from the table that
// matches the applet.
const Codes kZivud{"80 03 00 04", "80 03 08 04", "80 0D", "80 1C", "80 1B", "80 01", "80 09",
                   "80 14 00", "80 14 00 31", "80 12 00 00", "80 10 00", "80 18 00", "80 19 03 31"};

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The records of command data: tag, length (FF and two bytes), value; the first of each tag.
std::optional<std::map<uint8_t, Bytes>> records(const Bytes& d) {
  // Empty data gives an empty map, not nullopt, so callers still have to test for each tag they
  // need. For example 09 02 00 64 yields tag 09 with the value 00 64.
  std::map<uint8_t, Bytes> out;
  for (size_t at = 0; at < d.size();) {
    const uint8_t tag = d[at++];
    if (at >= d.size()) return std::nullopt;
    size_t n = d[at++];
    // The long form: 10 FF 01 00 announces a value of 256 bytes under tag 10.
    if (n == 0xFF) {
      if (d.size() - at < 2) return std::nullopt;
      n = be16(&d[at]);
      at += 2;
    }
    // Compares with the bytes that remain, so a record that claims more than is there rejects the
    // whole data.
    if (n > d.size() - at) return std::nullopt;
    out.emplace(tag, Bytes(d.begin() + long(at), d.begin() + long(at + n)));
    at += n;
  }
  return out;
}


// Two bytes, high byte first: 300 becomes 01 2C. Higher bits are dropped.
Bytes two(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

Path child(Path p, uint16_t id) {
  p.push_back(id);
  return p;
}

}  // namespace

// A condition that names no entry of pins counts as refused, so a mistyped reference locks a file
// rather than opening it. Only the base references are entries: 12 is a key slot in FIPS mode but
// never satisfies a condition.
bool JavaApplet::allowed(uint8_t condition) const {
  if (condition == 0x00) return true;
  if (condition == 0xFF) return false;
  const auto p = pins.find(condition);
  return p != pins.end() && p->second.verified;
}

// Splits a reference into the PIN it belongs to and the key slot it addresses. In FIPS mode each
// user PIN covers five references, so 13 means slot 2 of PIN 11. Otherwise only the base reference
// is valid and stands for slot 3, the slot a login then uses.
std::optional<std::pair<uint8_t, size_t>> JavaApplet::pin_of(uint8_t reference) const {
  if (reference == kAdmin) return std::make_pair(kAdmin, size_t(3));
  for (uint8_t base : {kUser, kUser2}) {
    // The second user PIN exists only in FIPS mode; without this test its reference would resolve
    // to a missing entry.
    if (pins.count(base) == 0) continue;
    if (!fips && reference == base) return std::make_pair(base, size_t(3));
    if (fips && reference >= base && reference < base + 5) return std::make_pair(base, size_t(reference - base));
  }
  return std::nullopt;
}

// Builds the initial state in dependency order: the fips flag first, since the files and PINs
// depend on it, and the imported keys last, since they go below the PKCS#11 directory created
// here.
void JavaApplet::build_tree(const EtokenCard& card) {
  const Options& o = card.options();
  fips = o.fips;
  tree.root.access = kFree;
  tree.put_dir(kApp, kFree);
  // Anyone may read this file and nobody may alter it. Its second byte tells a reader whether the
  // applet is in FIPS mode.
  tree.put_file(child(kApp, 0x000A), {0x01, uint8_t(fips ? 0x01 : 0x00)}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  tree.put_file(child(kApp, 0x000F), salt, {0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  // Starts empty, so it has to be resized under the user PIN before a label can be written.
  tree.put_file(child(kApp, 0x0002), {}, {0x00, kUser, kUser, kUser, 0xFF});
  tree.put_dir(kPkcs11, Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF});
  const Bytes pinBytes(pin.begin(), pin.end());
  KeyPin user;
  // All five slots are derived from the PIN and the salt, so that set_key can later replace them
  // one by one.
  for (uint8_t k = 0; k < 5; ++k) user.keys[k] = pin_slot_key(pin, salt, k);
  user.limit = uint8_t(o.tries);
  pins[kUser] = user;
  KeyPin admin;
  // Login reads slot 0 in FIPS mode and slot 3 otherwise; filling both with the same key lets the
  // administrator log in either way.
  admin.keys[0] = admin.keys[3] = md5_pin_key(Bytes{'8', '7', '6', '5', '4', '3', '2', '1'});
  admin.limit = uint8_t(o.tries);
  pins[kAdmin] = admin;
  if (fips) {
    KeyPin second;
    // Random keys mean that no PIN text matches this entry until set_key has replaced them.
    for (auto& k : second.keys) k = random_bytes(24);
    second.limit = uint8_t(o.tries);
    pins[kUser2] = second;
  }
  uint16_t index = 0;
  for (const ImportItem& item : o.imports) personalise(RsaKey::from_pem(item.key), certificate_der(item.cert), index++);
}

// Lays out one imported key pair as a certificate directory and a key directory with the same id.
// Index 0 gives the id 4B 31 and the directories 1001 and 3001, index 1 gives 4B 32, 1002 and
// 3002.
void JavaApplet::personalise(const RsaKey& key, const Bytes& certificate, uint16_t index) {
  const Bytes id{0x4B, uint8_t('1' + index)};
  const Bytes dirAccess{0x00, 0x00, 0xFF, 0x00, 0xFF};
  const Path certDir = child(kPkcs11, uint16_t(0x1001 + index)), keyDir = child(kPkcs11, uint16_t(0x3001 + index));
  tree.put_dir(certDir, dirAccess);
  // The id follows its length byte: for index 0 the file holds 00 00 02 4B 31.
  Bytes certAttributes{0x00, 0x00, uint8_t(id.size())};
  certAttributes.insert(certAttributes.end(), id.begin(), id.end());
  tree.put_file(child(certDir, 0x0001), certAttributes, {0x00, 0x00, 0x00, 0x00, 0xFF});
  tree.put_file(child(certDir, 0x0002), certificate, {0x00, 0x00, kUser, kUser, 0xFF});
  // The reference is kept while a file is added below and used again at the end, so nodes must not
  // move in memory when the tree grows.
  TreeNode& k = tree.put_dir(keyDir, dirAccess);
  Bytes keyAttributes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, uint8_t(id.size())};
  keyAttributes.insert(keyAttributes.end(), id.begin(), id.end());
  tree.put_file(child(keyDir, 0x0001), keyAttributes, {0x00, kUser, kUser, kUser, 0xFF});
  KeyObject object;
  // A 1024-bit modulus has 128 bytes and gets 3, a 2048-bit one has 256 and gets 7. Key generation
  // tells the sizes apart by the bit 04, set only in 7.
  object.size_code = key.n.size() > 128 ? 7 : 3;
  // The private-key operation needs the user PIN, and FF in byte 3 means the imported key's
  // attributes can never be rewritten.
  object.access = {0x00, kUser, 0xFF, 0xFF, 0xFF};
  object.key = key;
  k.key_object = object;
}

// Reading, writing, resizing, listing, removing and creating take no path: they act on
// tree.current, which a select or a create sets beforehand.
void JavaApplet::add_file_commands(EtokenCard& card) {
  const Codes& x = zivud ? kZivud : kJava;
  const auto answer_select = [this](const Path& p) {
    TreeNode* n = tree.find(p);
    if (n == nullptr) return reply(sw::kFileNotFound);
    // Moved only once the path is known to exist, so a failed select keeps the earlier position.
    tree.current = p;
    Bytes a;
    put_record(a, 0x01, {uint8_t(n->dir ? 1 : 2)});
    // A directory reports size 0; for a file this is its current length.
    put_record(a, 0x03, two(n->dir ? 0 : n->data.size()));
    put_record(a, 0x04, n->access);
    return reply(a, sw::kOk);
  };
  card.on_prefix(aid(), x.select_mf, [answer_select](const Command&) { return answer_select(Path{0x3F00}); });
  card.on_prefix(aid(), x.select_path, [answer_select](const Command& c) {
    if (c.data.empty() || c.data.size() % 2 != 0) return reply(sw::kWrongLength);
    // The path in the data starts below the root: 66 66 50 00 selects 3F00/6666/5000.
    Path p{0x3F00};
    for (size_t i = 0; i < c.data.size(); i += 2) p.push_back(be16(&c.data[i]));
    return answer_select(p);
  });
  card.on_prefix(aid(), x.list, [this](const Command& c) {
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->dir) return reply(0x6986);
    const auto r = records(c.data);
    if (!r || r->count(0x09) == 0 || r->at(0x09).size() != 2) return reply(sw::kWrongData);
    const size_t offset = be16(r->at(0x09).data());
    std::vector<uint16_t> ids;
    // The ids are filtered by kind before paging, so the offset counts only directories (P1 = 1)
    // or only files (any other P1).
    for (const auto& n : d->children)
      if (n->dir == (c.p1 == 1)) ids.push_back(n->fid);
    Bytes page;
    // A page holds up to 100 ids. With 250 matches, offset 0 returns 100 and sets record 0B to 1,
    // while offset 200 returns the last 50 and sets it to 0. An offset past the end gives an empty
    // page.
    for (size_t i = offset; i < ids.size() && i < offset + 100; ++i) {
      const Bytes b = two(ids[i]);
      page.insert(page.end(), b.begin(), b.end());
    }
    Bytes a;
    put_record(a, 0x0A, page);
    put_record(a, 0x0B, {uint8_t(ids.size() > offset + 100 ? 1 : 0)});
    return reply(a, sw::kOk);
  });
  card.on_prefix(aid(), x.read, [this](const Command& c) {
    TreeNode* f = tree.current_node();
    const auto r = records(c.data);
    if (f == nullptr || f->dir) return reply(0x6986);
    if (!r || r->count(0x0E) == 0 || r->at(0x0E).size() != 2) return reply(sw::kWrongData);
    if (!allowed(f->access[0])) return reply(kSecurity);
    const size_t offset = be16(r->at(0x0E).data()), n = c.ne;
    // There are no short reads: in a 10-byte file, offset 8 with Le 3 is refused, not cut to 2
    // bytes.
    if (offset + n > f->data.size()) return reply(sw::kWrongP1P2);
    return reply(f->data.data() + offset, n, sw::kOk);
  });
  card.on_prefix(aid(), x.write, [this](const Command& c) {
    TreeNode* f = tree.current_node();
    const auto r = records(c.data);
    if (f == nullptr || f->dir) return reply(0x6986);
    if (!r || r->count(0x0E) == 0 || r->count(0x10) == 0 || r->at(0x0E).size() != 2) return reply(sw::kWrongData);
    if (!allowed(f->access[1])) return reply(kSecurity);
    const size_t offset = be16(r->at(0x0E).data());
    const Bytes& d = r->at(0x10);
    // Writing never extends a file; its length is fixed at creation or by the resize command.
    if (offset + d.size() > f->data.size()) return reply(sw::kWrongP1P2);
    std::copy(d.begin(), d.end(), f->data.begin() + long(offset));
    return reply(sw::kOk);
  });
  const auto resize = [this](const Command& c) {
    TreeNode* f = tree.current_node();
    const auto r = records(c.data);
    if (f == nullptr || f->dir) return reply(0x6986);
    if (!r || r->count(0x03) == 0 || r->at(0x03).size() != 2) return reply(sw::kWrongData);
    if (!allowed(f->access[2])) return reply(kSecurity);
    label_size = be16(r->at(0x03).data());
    // Growing pads with zeros and shrinking cuts off the tail; the bytes in between keep their
    // values.
    f->data.resize(label_size, 0x00);
    return reply(sw::kOk);
  };
  // The Zivud label layer resizes with 80 17; the Java file system and label layer with 80 1A.
  card.on_prefix(aid(), zivud ? "80 17 00 00 04" : "80 1A 00 00", resize);
  card.on_prefix(aid(), x.remove, [this](const Command& c) {
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->dir || c.data.size() != 2) return reply(sw::kWrongData);
    TreeNode* f = d->child(be16(c.data.data()));
    if (f == nullptr) return reply(sw::kFileNotFound);
    // A file must satisfy both the directory's deletion byte and its own. A subdirectory answers
    // only to the parent's byte, but the next test requires it to be empty.
    if (!allowed(d->access[1]) || (!f->dir && !allowed(f->access[3]))) return reply(kSecurity);
    if (f->dir && !f->children.empty()) return reply(sw::kConditionsNotSatisfied);
    d->remove(f->fid);
    return reply(sw::kOk);
  });
  card.on_prefix(aid(), x.create, [this](const Command& c) {
    TreeNode* d = tree.current_node();
    const auto r = records(c.data);
    if (d == nullptr || !d->dir) return reply(0x6986);
    if (!r || r->count(0x01) == 0 || r->count(0x02) == 0 || r->count(0x04) == 0 || r->at(0x02).size() != 2 ||
        r->at(0x04).size() != 5)
      return reply(sw::kWrongData);
    if (!allowed(d->access[0])) return reply(kSecurity);
    const bool dir = r->at(0x01) == Bytes{0x01};
    const uint16_t fid = be16(r->at(0x02).data());
    // A key directory has an id of the form 3xxx and lies below the PKCS#11 directory. The size
    // test must come first, because std::equal reads four elements of the current path.
    const bool keyDir = dir && (fid & 0xF000) == 0x3000 && tree.current.size() >= 4 &&
                        std::equal(kPkcs11.begin(), kPkcs11.end(), tree.current.begin());
    // In FIPS mode a key directory must come with record 05; its presence is checked, its content
    // is not used.
    if (fips && keyDir && r->count(0x05) == 0) return reply(sw::kWrongData);
    if (d->child(fid) != nullptr) return reply(0x6A89);
    const size_t size = dir || r->count(0x03) == 0 ? 0 : be16(r->at(0x03).data());
    TreeNode& n = d->add(fid, dir, r->at(0x04), size);
    if (!dir && r->count(0x10) != 0) {
      const Bytes& content = r->at(0x10);
      // Content is cut to the size given in record 03: six bytes for a file of size 4 store the
      // first four.
      std::copy(content.begin(), content.begin() + long(std::min(content.size(), n.data.size())), n.data.begin());
    }
    // The new node becomes the current one, so following commands can act on it without a select.
    // Creating a sibling needs the parent selected again.
    tree.current.push_back(fid);
    return reply(sw::kOk);
  });
  // Only the position goes back to the root; files and keys survive a reset.
  card.on_reset([this] { tree.current = Path{0x3F00}; });
}

void JavaApplet::add_pin_commands(EtokenCard& card) {
  const Codes& x = zivud ? kZivud : kJava;
  // Registered ahead of the PIN query, whose shorter prefix also matches these bytes.
  card.on_prefix(aid(), x.key_query, [this](const Command&) {
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->key_object) return reply(sw::kFileNotFound);
    Bytes a;
    put_record(a, 0x1A, {0x05, d->key_object->size_code, 0x00});
    return reply(a, sw::kOk);
  });
  card.on_prefix(aid(), x.pin_query, [this](const Command& c) {
    const auto p = pins.find(c.p2);
    if (p == pins.end()) return reply(sw::kFileNotFound);
    Bytes a;
    // Tries left: limit 10 with 3 counted gives 7. A blocked PIN reports 0.
    put_record(a, 0x23, {uint8_t(p->second.blocked() ? 0 : p->second.limit - p->second.counted)});
    // The low half holds the limit, so 10 is sent as 3A.
    put_record(a, 0x06, {uint8_t(0x30 | (p->second.limit & 0x0F))});
    put_record(a, 0x20, {uint8_t(p->second.verified ? 1 : 0)});
    return reply(a, sw::kOk);
  });
  card.on_prefix(aid(), x.challenge, [this](const Command& c) {
    if (!c.has_le || c.ne > 32) return reply(sw::kWrongLength);
    // Kept for the next login, which accepts it only if it is 8 bytes long, although up to 32 can
    // be requested.
    last_challenge = random_bytes(c.ne);
    return reply(last_challenge, sw::kOk);
  });
  // Challenge and response: the host proves knowledge of the PIN key by a 3DES MAC over the last
  // challenge, so the PIN itself is not sent. A fresh challenge is needed before each attempt.
  card.on_prefix(aid(), x.login, [this](const Command& c) {
    const auto p = pins.find(c.p2);
    const auto r = records(c.data);
    if (p == pins.end()) return reply(sw::kFileNotFound);
    if (!r || r->count(0x10) == 0 || last_challenge.size() != 8) return reply(sw::kWrongData);
    KeyPin& pin = p->second;
    // A blocked PIN is refused before any comparison, so even the right key no longer helps.
    if (pin.blocked()) return reply(0x6983);
    const Bytes expected = des3_mac_zero(pin.keys[fips ? 0 : 3], last_challenge);
    // Cleared before the comparison, so a challenge serves one attempt, whether that succeeds or
    // fails.
    last_challenge.clear();
    if (r->at(0x10) != expected) {
      ++pin.counted;
      if (pin.blocked()) return reply(0x6983);
      // The last digit is the number of tries left: the third miss out of 10 answers 63C7. The cap
      // of 15 keeps larger numbers from spilling into the other digits.
      return reply(uint16_t(0x63C0 | std::min(15, pin.limit - pin.counted)));
    }
    pin.counted = 0;
    pin.verified = true;
    // A user login also gives the peer that PIN's keys for secure messaging; an administrator
    // login leaves the peer's keys alone.
    if (c.p2 != kAdmin) {
      verified_last = c.p2;
      peer->set_keys(pin.keys);
    }
    return reply(sw::kOk);
  });
  // Replaces one key slot, for a PIN change or for an unblock. The administrator may do both; a
  // plain change is also open to the PIN's own holder. In FIPS mode a plain change must arrive
  // through secure messaging, and either verified user PIN may then change the keys of both.
  const auto set_key = [this](const Command& c, bool unblock) {
    const auto target = pin_of(c.p2);
    const auto r = records(c.data);
    if (!target) return reply(sw::kFileNotFound);
    if (!r || r->count(0x10) == 0 || r->at(0x10).size() != 24) return reply(sw::kWrongData);
    // pin_of() has confirmed that a user PIN exists and build_tree() has set the administrator's,
    // so the lookup does not add an entry.
    KeyPin& pin = pins[target->first];
    const bool user_set = target->first == kUser || target->first == kUser2;
    bool may = pins[kAdmin].verified;
    if (!unblock) {
      may = may || pin.verified;
      if (fips) {
        if (!in_sm) return reply(kSecurity);
        may = may || (user_set && (pins[kUser].verified || pins[kUser2].verified));
      }
    }
    if (!may) return reply(kSecurity);
    pin.keys[target->second] = r->at(0x10);
    // Both login slots change together, otherwise the old administrator key would stay valid in
    // one of the modes.
    if (target->first == kAdmin) pin.keys[0] = pin.keys[3] = r->at(0x10);
    // Unblocking restores the tries but verifies nothing: a login with the new key must follow.
    if (unblock) pin.counted = 0;
    return reply(sw::kOk);
  };
  // Registered before the general key change, whose prefix is the start of this one.
  card.on_prefix(aid(), std::string(x.set_key) + " 31", [this](const Command& c) {
    // An attribute of key object 31 (Java): byte 3 of the object's conditions guards it.
    TreeNode* d = tree.current_node();
    if (zivud || d == nullptr || !d->key_object) return reply(sw::kFileNotFound);
    if (fips && !in_sm) return reply(kSecurity);
    if (!allowed(d->key_object->access[2])) return reply(kSecurity);
    const auto r = records(c.data);
    // One component per command, so a complete key is loaded by several of them; until then the
    // private-key operation answers file not found.
    if (!r || r->size() != 1) return reply(sw::kWrongData);
    RsaKey& k = d->key_object->key;
    // The order of this array is the tag assignment: 28 is e, 29 is n, 2A is dp, and so on up to
    // 2E for qinv.
    Bytes* field[] = {&k.e, &k.n, &k.dp, &k.dq, &k.p, &k.q, &k.qinv};
    const uint8_t tag = r->begin()->first;
    // Keeps the index into the array above between 0 and 6.
    if (tag < 0x28 || tag > 0x2E) return reply(sw::kWrongData);
    *field[tag - 0x28] = r->begin()->second;
    return reply(sw::kOk);
  });
  card.on_prefix(aid(), x.set_key, [set_key](const Command& c) { return set_key(c, false); });
  if (!zivud) card.on_prefix(aid(), "80 13 00", [set_key](const Command& c) { return set_key(c, true); });
  // Ends the login state but keeps the try counters, so a reset does not give back used tries.
  card.on_reset([this] {
    for (auto& [ref, pin] : pins) pin.verified = false;
    last_challenge.clear();
    verified_last.reset();
  });
}

void JavaApplet::add_key_commands(EtokenCard& card) {
  const Codes& x = zivud ? kZivud : kJava;
  const auto in_key_dir = [this]() -> TreeNode* {
    TreeNode* d = tree.current_node();
    return d != nullptr && d->dir ? d : nullptr;
  };
  card.on_prefix(aid(), x.decrypt, [this](const Command& c) {
    TreeNode* d = tree.current_node();
    // A key object may exist before its components are loaded; an incomplete key is treated like a
    // missing one.
    if (d == nullptr || !d->key_object || !d->key_object->key.complete()) return reply(sw::kFileNotFound);
    if (fips && !in_sm) return reply(kSecurity);
    if (!allowed(d->key_object->access[1])) return reply(kSecurity);
    const auto r = records(c.data);
    if (!r || r->count(0x10) == 0) return reply(sw::kWrongData);
    const Bytes out = d->key_object->key.private_op(r->at(0x10));
    // An empty result is how private_op() reports input it cannot process.
    if (out.empty()) return reply(sw::kWrongData);
    Bytes a;
    put_record(a, 0x10, out);
    return reply(a, sw::kOk);
  });
  // The commands that follow are registered for Java only.
  if (zivud) return;
  const auto object_of = [this](const std::map<uint8_t, Bytes>& r, uint8_t& size) {
    if (r.count(0x1A) == 0 || r.at(0x1A).size() != 3 || r.at(0x1A)[0] != 0x05) return false;
    // Passes the size code out to the caller; record 1A must be three bytes starting with 05, and
    // record 19 must name object 31.
    size = r.at(0x1A)[1];
    return r.count(0x19) != 0 && r.at(0x19) == Bytes{kKeyObject};
  };
  // The status word that refuses a key object's records in the directory, or 0.
  const auto refusal = [this, object_of](const TreeNode* d, const auto& r, uint8_t& size) -> uint16_t {
    if (d == nullptr) return 0x6986;
    if (!r || !object_of(*r, size) || r->count(0x04) == 0) return sw::kWrongData;
    // In FIPS mode a missing secure channel is reported before a missing record 05.
    if (fips && (!in_sm || r->count(0x05) == 0)) return !in_sm ? kSecurity : sw::kWrongData;
    return 0;
  };
  card.on_prefix(aid(), "80 06 00 00", [this, in_key_dir, refusal](const Command& c) {
    TreeNode* d = in_key_dir();
    const auto r = records(c.data);
    uint8_t size = 0;
    if (const uint16_t refused = refusal(d, r, size)) return reply(refused);
    // Creating does not overwrite an existing key object, whereas key generation further down
    // does.
    if (d->key_object) return reply(0x6A89);
    KeyObject o;
    o.size_code = size;
    o.access = r->at(0x04);
    // Conditions that were not sent become FF, that is never: 00 11 is stored as 00 11 FF FF FF.
    o.access.resize(5, 0xFF);
    d->key_object = o;
    return reply(sw::kOk);
  });
  card.on_prefix(aid(), "80 0B 00 31", [this](const Command& c) {
    TreeNode* d = tree.current_node();
    const auto r = records(c.data);
    if (d == nullptr || !d->key_object) return reply(sw::kFileNotFound);
    if (!r || r->count(0x04) == 0 || r->at(0x04).size() != 5) return reply(sw::kWrongData);
    d->key_object->access = r->at(0x04);
    return reply(sw::kOk);
  });
  card.on_prefix(aid(), "80 0A 00 00", [this](const Command& c) {
    TreeNode* d = tree.current_node();
    const auto r = records(c.data);
    if (d == nullptr) return reply(0x6986);
    if (!r || r->count(0x04) == 0 || r->at(0x04).size() != 5) return reply(sw::kWrongData);
    d->access = r->at(0x04);
    return reply(sw::kOk);
  });
  card.on_prefix(aid(), "80 08 00", [this](const Command& c) {
    TreeNode* d = tree.current_node();
    // The public key is readable without a PIN, but only once a modulus is present.
    if (c.p2 != kKeyObject || d == nullptr || !d->key_object || d->key_object->key.n.empty())
      return reply(sw::kFileNotFound);
    Bytes a;
    put_record(a, 0x28, d->key_object->key.e);
    put_record(a, 0x29, d->key_object->key.n);
    return reply(a, sw::kOk);
  });
  card.on_prefix(aid(), "80 19 00 00", [this, in_key_dir, refusal](const Command& c) {
    TreeNode* d = in_key_dir();
    const auto r = records(c.data);
    uint8_t size = 0;
    if (const uint16_t refused = refusal(d, r, size)) return reply(refused);
    // Generating a key counts as creating inside the directory, so the directory's first access
    // byte guards it.
    if (!allowed(d->access[0])) return reply(kSecurity);
    KeyObject o;
    o.size_code = size;
    o.access = {0x00, kUser, 0xFF, 0xFF, 0xFF};
    // Record 04 can change just the condition of the private-key operation, and only when it is
    // two bytes long: 00 1A gives 00 1A FF FF FF. With any other length the user PIN stays
    // required.
    if (r->at(0x04).size() == 2) o.access[1] = r->at(0x04)[1];
    // Size code 7 has the bit 04 set and gives 2048 bits, size code 3 gives 1024.
    o.key = RsaKey::generate((size & 0x04) ? 2048 : 1024);
    d->key_object = o;
    return reply(sw::kOk);
  });
}

}  // namespace vcard::etoken
