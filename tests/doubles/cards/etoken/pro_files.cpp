// The PRO token's ISO tree, PIN objects and RSA keys.
//
// Security attributes as the creation templates write them: byte 1 of an elementary file guards
// reading, byte 2 every other operation; byte 1 of a directory guards creating and deleting
// inside. 00 is free, FF never, anything else a PIN reference that must be verified. The card
// keeps no tries counter: the host keeps it in the record file.
#include <cstdio>

#include "cards/apdu.h"
#include "cards/etoken/etoken_card.h"
#include "cards/etoken/helpers.h"
#include "cards/etoken/personalities.h"
#include "cards/peer/pin_keys.h"

namespace vcard::etoken {

namespace {

using Path = std::vector<uint16_t>;

constexpr uint16_t kSecurity = 0x6982;
// The empty identifier is the key under which the handlers below are registered, and install()
// makes it the card's default, so they answer without a SELECT.
const Bytes kProApplet{};
const Path kApp{0x3F00, 0x6666};
const Path kFipsApp{0x3F00, 0x6666, 0x5000};
constexpr uint8_t kUser = 0x01, kAdmin = 0x05, kFipsUser = 0x11, kFipsEnc = 0x12, kFipsSig = 0x13, kShadow = 0x1A;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Works on a by-value copy, so constants such as kApp stay unchanged and calls can be nested.
Path child(Path p, uint16_t id) {
  p.push_back(id);
  return p;
}

// The simple TLV elements from p to end: tag, length (FF and two bytes), value.
std::map<uint8_t, Bytes> elements(const uint8_t* p, const uint8_t* end) {
  // Parsing stops quietly at the first element whose header or value is cut short, and the
  // elements before it are still returned. Callers therefore check for each tag they need. Of a
  // repeated tag the first value stays, because emplace() does not overwrite.
  std::map<uint8_t, Bytes> out;
  while (end - p >= 2) {
    const uint8_t tag = *p++;
    size_t n = *p++;
    // FF 01 00 announces 256 bytes: the two bytes after FF are the length, high byte first.
    if (n == 0xFF) {
      if (end - p < 2) break;
      n = be16(p);
      p += 2;
    }
    // Checked before the copy, so a length larger than the rest cannot read past end.
    if (n > size_t(end - p)) break;
    out.emplace(tag, Bytes(p, p + n));
    p += n;
  }
  return out;
}

// Writes the one-byte length form only, so the value must be shorter than 255 bytes: elements()
// would take a length of FF as the mark of the long form, and 256 would wrap to 00.
Bytes tlv(uint8_t tag, const Bytes& value) {
  Bytes b{tag, uint8_t(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

Bytes two(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

}  // namespace

// A reference that has no PIN object is refused like an unverified one, so a condition naming an
// unknown PIN keeps the file closed.
bool ProApplet::allowed(uint8_t condition) const {
  if (condition == 0x00) return true;
  if (condition == 0xFF) return false;
  const auto p = pins.find(condition);
  return p != pins.end() && p->second.verified;
}

bool ProApplet::user_verified() const { return allowed(fips ? kFipsUser : kUser); }

// Called by install() before the handlers are registered. It sets fips first, because the choice
// of PIN objects, personalise() and the later access checks all depend on it. The non-FIPS layout
// writes to the first four bytes of a copy of the salt, so the salt needs at least four.
void ProApplet::build_tree(const EtokenCard& card) {
  const Options& o = card.options();
  fips = o.fips;
  // Zero in every position opens both reading (access[0]) and the other operations (access[1]);
  // the positions in the notes above count from one, the vector from zero.
  const Bytes free(8, 0x00);
  tree.root.access = free;
  tree.put_dir(kApp, free);
  tree.put_file(child(kApp, 0x0001), Bytes(16, 0x00), free);
  const Bytes pinBytes(pin.begin(), pin.end());
  if (fips) {
    tree.put_dir(kFipsApp, free);
    tree.put_file(child(kFipsApp, 0x0002), Bytes(32, 0x00), free);
    // The salt is padded or cut to 41 bytes (0x29), so the two tries bytes land at offsets 41 and
    // 42 and the record is 43 bytes long.
    Bytes record = salt;
    record.resize(0x29, 0x00);
    record.insert(record.end(), {uint8_t(o.tries), uint8_t(o.tries)});
    tree.put_file(child(kFipsApp, 0x000F), record, free);
    // The second number selects the key derived from PIN and salt. User and signature objects use
    // 1 and so share a key, the encryption object uses 3; these are the same two keys the
    // constructor gives the peer.
    const std::pair<uint8_t, uint8_t> objects[] = {{kFipsUser, 1}, {kFipsEnc, 3}, {kFipsSig, 1}};
    for (const auto& [ref, id] : objects) pins[ref].keys[0] = pin_slot_key(pin, salt, id);
    // Random keys mean that no PIN opens the shadow set at first. A host verifies the user object
    // 11 and then writes keys of its own through set_key below.
    for (uint8_t ref = kShadow; ref < kShadow + 3; ++ref) pins[ref].keys[0] = random_bytes(24);
  } else {
    // The salt and the counter pairs share the start of the record file.
    Bytes record = salt;
    // The counters replace the first four salt bytes in the file only; the salt member, from which
    // the peer's keys are derived, keeps its value. With 15 tries the record starts 0F 0F 0F 0F.
    record[0] = record[1] = uint8_t(o.tries);
    record[2] = record[3] = uint8_t(o.tries);
    tree.put_file(Path{0x3F00, 0x6666, 0x1000, 0x0004}, record, free);
    tree.put_file(Path{0x3F00, 0x6666, 0x1000, 0x0005}, Bytes(32, 0x00), free);
    tree.put_file(Path{0x3F00, 0x6666, 0x1000, 0x0002}, Bytes(32, 0x00), free);
    // Outside FIPS the PIN object's key comes from the PIN alone, without the salt. The
    // administrator's PIN is fixed at 87654321.
    pins[kUser].keys[0] = md5_pin_key(pinBytes);
    pins[kAdmin].keys[0] = md5_pin_key(Bytes{'8', '7', '6', '5', '4', '3', '2', '1'});
  }
  // One index runs over all imports whatever their place, so the identifiers of two containers
  // differ even when they go to different directories.
  uint16_t index = 0;
  for (const ImportItem& item : o.imports)
    personalise(RsaKey::from_pem(item.key), certificate_der(item.cert), item.where.empty() ? (fips ? "fips" : "capi") : item.where,
                index++);
}

// The fips layout stores the key in its own directory and returns early. The other two put it in
// keys, extend the shared key-size table and write a certificate file, then differ in how the key
// file is stored.
void ProApplet::personalise(const RsaKey& key, const Bytes& certificate, const std::string& where, uint16_t index) {
  const Bytes free(8, 0x00);
  const uint8_t u = fips ? kFipsUser : kUser;
  // The first byte leaves reading free, the others ask for the user PIN of the current mode, so a
  // host can list a container before login but not change its key file.
  const Bytes guarded{0x00, u, u, u, u, u, u};
  if (where == "fips") {
    // For index 0 the identifier is 4B 31, the text K1. Certificate and key attributes both carry
    // it, which is what ties the two directories together.
    const Bytes id{0x4B, uint8_t('1' + index)};
    const Path dir{0x3F00, 0x6666, 0x5000, 0x0220};
    const Path cert = child(dir, uint16_t(0x1001 + index)), keyDir = child(dir, uint16_t(0x3001 + index));
    tree.put_dir(dir, free);
    tree.put_dir(cert, free);
    // For index 0 the file reads 00, 01 00, 02 02 4B 31: a zero byte, an empty element 01 and the
    // identifier as element 02.
    Bytes certAttributes{0x00};
    for (const Bytes& t : {tlv(0x01, {}), tlv(0x02, id)}) certAttributes.insert(certAttributes.end(), t.begin(), t.end());
    tree.put_file(child(cert, 0x0001), certAttributes, free);
    tree.put_file(child(cert, 0x0002), certificate, free);
    // The key hangs on the directory node itself. Selecting this directory and sending 00 22 03 33
    // makes it the key of the environment.
    tree.put_dir(keyDir, free).dir_key = key;
    // Six zero bytes, four 01 00 pairs and the identifier as element 05 make 18 bytes.
    Bytes keyAttributes(6, 0x00);
    for (int i = 0; i < 4; ++i) keyAttributes.insert(keyAttributes.end(), {0x01, 0x00});
    const Bytes idElement = tlv(0x05, id);
    keyAttributes.insert(keyAttributes.end(), idElement.begin(), idElement.end());
    tree.put_file(child(keyDir, 0x0001), keyAttributes, guarded);
    return;
  }
  const uint8_t keyIndex = uint8_t(index);
  keys[keyIndex] = key;
  // The key-size table: 16-bit little-endian entries, 0x4000 | length / 8.
  TreeNode* table = tree.find(Path{0x3F00, 0x6666, 0x1001, 0x1001});
  // Starts from the table already there and only ever lengthens it, so the entries of containers
  // written earlier survive.
  Bytes sizes = table != nullptr ? table->data : Bytes{};
  if (sizes.size() < size_t(keyIndex + 1) * 2) sizes.resize(size_t(keyIndex + 1) * 2, 0x00);
  // A 256-byte modulus gives 0x4000 | 32 = 0x4020, stored as 20 40. The entry of key 1 lies at
  // offsets 2 and 3.
  const uint16_t entry = uint16_t(0x4000 | (key.n.size() / 8));
  sizes[keyIndex * 2] = uint8_t(entry);
  sizes[keyIndex * 2 + 1] = uint8_t(entry >> 8);
  tree.put_file(Path{0x3F00, 0x6666, 0x1001, 0x1001}, sizes, free);
  // For index 0 this is "1" in the 0201 layout and "K1" in the other.
  std::string id = where == "0201" ? std::string(1, char('1' + index)) : "K" + std::to_string(index + 1);
  Bytes file{0x00, 0x00, 0x00, 0x00};
  // The length counts the four header bytes too: a certificate of 1000 bytes gives 1004, or
  // 0x03EC, and the file starts 00 00 EC 03. After the certificate come six zero bytes, 'c' and
  // 00, then the identifier closed by 00.
  const size_t length = 4 + certificate.size();
  file[2] = uint8_t(length);
  file[3] = uint8_t(length >> 8);
  file.insert(file.end(), certificate.begin(), certificate.end());
  file.insert(file.end(), 6, 0x00);
  file.insert(file.end(), {'c', 0x00});
  file.insert(file.end(), id.begin(), id.end());
  file.push_back(0x00);
  tree.put_file(Path{0x3F00, 0x6666, 0x1002, uint16_t(0x0001 + index)}, file, free);
  if (where == "0201") {
    Bytes keyFile(16, 0x00);
    // One below the identifier's digit: container "1" stores the character '0' here and has the
    // file identifier 0501.
    keyFile[11] = uint8_t(id[0] - 1);
    tree.put_file(Path{0x3F00, 0x6666, 0x5000, 0x0201, uint16_t(0x0501 + keyIndex)}, keyFile, guarded);
    return;
  }
  const uint16_t fid = uint16_t(0x1001 + index);
  Bytes keyFile(16, 0x00);
  // The index under which keys holds the private key, so a host can get from this file to the key
  // reference.
  keyFile[0] = keyIndex;
  tree.put_file(Path{0x3F00, 0x6666, 0x6000, fid}, keyFile, free);
  // The map file grows by one entry per container. After two imports it reads =K1&1001=K2&1002,
  // each identifier followed by the key file it belongs to.
  TreeNode* map = tree.find(Path{0x3F00, 0x6666, 0x6000, 0xECEC});
  Bytes names = map != nullptr ? map->data : Bytes{};
  char entry_text[8];
  std::snprintf(entry_text, sizeof entry_text, "&%04x", unsigned(fid));
  const std::string add = "=" + id + entry_text;
  names.insert(names.end(), add.begin(), add.end());
  tree.put_file(Path{0x3F00, 0x6666, 0x6000, 0xECEC}, names, free);
}

void ProApplet::add_file_commands(EtokenCard& card) {
  // A failed selection leaves the current file as it was. For the 16-byte file 0001 on a pro4
  // token the answer is 6F 15, then 82 01 01, 83 02 00 01, 80 02 00 10 and 86 08 with eight zero
  // bytes; a directory has no size element. The handlers copy this lambda, as it ends with the
  // function.
  const auto answer_select = [this](const Path& p) {
    TreeNode* n = tree.find(p);
    if (n == nullptr) return reply(sw::kFileNotFound);
    // Without this, READ BINARY would go on answering from the file store after a selection in the
    // tree.
    files.clear_current();
    tree.current = p;
    Bytes inner = tlv(0x82, {uint8_t(n->dir ? 0x38 : 0x01)});
    const Bytes id = tlv(0x83, two(n->fid));
    inner.insert(inner.end(), id.begin(), id.end());
    if (!n->dir) {
      const Bytes size = tlv(pro4 ? 0x80 : 0x81, two(n->data.size()));
      inner.insert(inner.end(), size.begin(), size.end());
    }
    const Bytes attributes = tlv(0x86, n->access);
    inner.insert(inner.end(), attributes.begin(), attributes.end());
    return reply(tlv(0x6F, inner), sw::kOk);
  };
  card.on_prefix(kProApplet, "00 A4 00 00", [answer_select](const Command&) { return answer_select(Path{0x3F00}); });
  // The data is a path below 3F00, two bytes a step: 66 66 50 00 selects 3F00/6666/5000.
  card.on_prefix(kProApplet, "00 A4 08 00", [answer_select](const Command& c) {
    if (c.data.empty() || c.data.size() % 2 != 0) return reply(sw::kWrongLength);
    Path p{0x3F00};
    for (size_t i = 0; i < c.data.size(); i += 2) p.push_back(be16(&c.data[i]));
    return answer_select(p);
  });
  card.on_prefix(kProApplet, "00 A4 02 0C 02", [this](const Command& c) { return files.select(c); });
  card.on_prefix(kProApplet, "00 B0", [this](const Command& c) {
    // A file selected in the store takes precedence for reading; UPDATE BINARY below works on the
    // tree's current file alone.
    if (files.has_current()) return files.read(c);
    TreeNode* f = tree.current_node();
    if (f == nullptr || f->dir) return reply(0x6986);
    if (!allowed(f->access[0])) return reply(kSecurity);
    const size_t offset = c.p1p2(), n = c.ne;
    // A read reaching past the end is refused, not shortened: 32 bytes from a 16-byte file fail
    // even at offset 0.
    if (offset + n > f->data.size()) return reply(sw::kWrongP1P2);
    return reply(f->data.data() + offset, n, sw::kOk);
  });
  card.on_prefix(kProApplet, "00 D6", [this](const Command& c) {
    TreeNode* f = tree.current_node();
    if (f == nullptr || f->dir) return reply(0x6986);
    // A file created with a single attribute byte has no rule for updating, and the missing byte
    // counts as FF.
    if (!allowed(f->access.size() > 1 ? f->access[1] : 0xFF)) return reply(kSecurity);
    const size_t offset = c.p1p2();
    // An update cannot lengthen a file. The check also keeps the copy below inside the buffer.
    if (offset + c.data.size() > f->data.size()) return reply(sw::kWrongP1P2);
    std::copy(c.data.begin(), c.data.end(), f->data.begin() + long(offset));
    return reply(sw::kOk);
  });
  card.on_prefix(kProApplet, "00 E0 00 00", [this](const Command& c) {
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->dir) return reply(0x6986);
    // The length test comes first because the tag test reads the first byte.
    if (c.data.size() < 2 || (c.data[0] != 0x6F && c.data[0] != 0x62)) return reply(sw::kWrongData);
    const auto outer = elements(c.data.data(), c.data.data() + c.data.size());
    if (outer.empty()) return reply(sw::kWrongData);
    // body refers into outer, so outer has to live as long as body is used.
    const Bytes& body = outer.begin()->second;
    const auto e = elements(body.data(), body.data() + body.size());
    if (e.count(0x82) == 0 || e.at(0x82).empty() || e.count(0x83) == 0 || e.at(0x83).size() != 2 || e.count(0x86) == 0)
      return reply(sw::kWrongData);
    if (!allowed(d->access[0])) return reply(kSecurity);
    const bool dir = e.at(0x82)[0] == 0x38;
    const uint16_t fid = be16(e.at(0x83).data());
    if (d->child(fid) != nullptr) return reply(0x6A89);
    const uint8_t sizeTag = pro4 ? 0x80 : 0x81;
    // A directory, or a file whose size element is missing or not two bytes long, gets size 0. The
    // size tag depends on the model, as in the answer to SELECT.
    const size_t size = dir || e.count(sizeTag) == 0 || e.at(sizeTag).size() != 2 ? 0 : be16(e.at(sizeTag).data());
    d->add(fid, dir, e.at(0x86), size);
    // The new node becomes current, so the host can fill a new file at once. To create a sibling
    // it must select the parent again, since a file as current node answers 6986.
    tree.current.push_back(fid);
    return reply(sw::kOk);
  });
  // Deletes a direct child of the current directory. A directory must be emptied first, otherwise
  // the answer is 6981.
  card.on_prefix(kProApplet, "00 E4 00 00 02", [this](const Command& c) {
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->dir || c.data.size() != 2) return reply(sw::kWrongData);
    TreeNode* f = d->child(be16(c.data.data()));
    if (f == nullptr) return reply(sw::kFileNotFound);
    if (!allowed(d->access[0])) return reply(kSecurity);
    if (f->dir && !f->children.empty()) return reply(0x6981);
    d->remove(f->fid);
    return reply(sw::kOk);
  });
  // Lists the children of one kind: directories for P1 00, files for other values. P2 is the
  // number of matches to skip, so a host asks for P2 00, then 28 (40), and so on; past the last
  // match the answer is empty with a success status.
  card.on_prefix(kProApplet, "80 16", [this](const Command& c) {
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->dir) return reply(0x6986);
    Bytes page;
    size_t seen = 0, given = 0;
    for (const auto& n : d->children) {
      if (n->dir != (c.p1 == 0x00)) continue;
      if (seen++ < c.p2) continue;
      // An entry such as 6F 04 86 02 10 01 takes six bytes, so 40 of them make 240 and fit a short
      // answer.
      if (given++ == 40) break;
      const Bytes entry = tlv(0x6F, tlv(0x86, two(n->fid)));
      page.insert(page.end(), entry.begin(), entry.end());
    }
    return reply(page, sw::kOk);
  });
  card.on_reset([this] { tree.current = Path{0x3F00}; });
}

void ProApplet::add_pin_commands(EtokenCard& card) {
  card.on_prefix(kProApplet, "00 CA 01 84", [this](const Command&) {
    Bytes refs;
    for (const auto& [ref, p] : pins)
      if (p.verified) refs.push_back(ref);
    return reply(refs, sw::kOk);
  });
  card.on_prefix(kProApplet, "00 84 00 00", [this](const Command& c) {
    if (!c.has_le || c.ne > 240) return reply(sw::kWrongLength);
    // Kept for the authentication that follows. That command needs exactly eight bytes, so a
    // challenge of another length cannot be answered.
    last_challenge = random_bytes(c.ne);
    return reply(last_challenge, sw::kOk);
  });
  card.on_prefix(kProApplet, "00 82 00", [this](const Command& c) {
    // The top bit of P2 is dropped, so 81 names object 01 and 91 names 11.
    const auto p = pins.find(uint8_t(c.p2 & 0x7F));
    if (p == pins.end()) return reply(0x6A88);
    if (c.data.size() != 8 || last_challenge.size() != 8) return reply(sw::kWrongData);
    const Bytes expected = des3_mac_zero(p->second.keys[0], last_challenge);
    // Cleared before the comparison: a right or a wrong answer uses the challenge up, and the next
    // attempt needs a new one.
    last_challenge.clear();
    if (c.data != expected) return reply(0x6300);
    // The flag holds until a reset; a later wrong answer does not take it back.
    p->second.verified = true;
    // Secure messaging runs under the keys of the set verified last: MAC and encryption objects.
    if (fips && (p->first == kFipsUser || p->first == kShadow))
      peer->set_keys(pins[p->first].keys[0], pins[uint8_t(p->first + 1)].keys[0]);
    return reply(sw::kOk);
  });
  // Changes a key without touching the verified flag or the peer, so secure messaging keeps its
  // keys until 11 or 1A is verified again.
  const auto set_key = [this](uint8_t ref, const Bytes& key, bool need_sm) {
    const auto p = pins.find(ref);
    if (p == pins.end()) return reply(0x6A88);
    if (key.size() != 24) return reply(sw::kWrongData);
    if (need_sm && !in_sm) return reply(kSecurity);
    const bool shadow_set = ref >= kFipsUser && ref <= kShadow + 2;
    // An object may be changed once it is verified itself; on FIPS a verified 11 or 1A also covers
    // 12, 13, 1B and 1C. fips must be tested first, as pins[...] would otherwise add objects 11
    // and 1A to a token that has none.
    const bool may = p->second.verified ||
                     (fips && shadow_set && (pins[kFipsUser].verified || pins[kShadow].verified));
    if (!may) return reply(kSecurity);
    p->second.keys[0] = key;
    return reply(sw::kOk);
  };
  card.on_prefix(kProApplet, "00 24 01", [set_key](const Command& c) { return set_key(uint8_t(c.p2 & 0x7F), c.data, false); });
  // On a FIPS token this form must arrive through the peer, which sets in_sm while the inner
  // command runs.
  card.on_prefix(kProApplet, "90 24", [this, set_key](const Command& c) {
    if (!pro4) return reply(sw::kInsNotSupported);
    return set_key(uint8_t(c.p2 & 0x7F), c.data, fips);
  });
  // The administrator sets another object's key without its old PIN: 83 02 00 01 then 8F 18 and 24
  // bytes replaces the user's. build_tree() makes no object 05 on FIPS, so there the command is
  // refused.
  card.on_prefix(kProApplet, "00 DA 01 6E", [this](const Command& c) {
    if (!allowed(kAdmin)) return reply(kSecurity);
    const auto e = elements(c.data.data(), c.data.data() + c.data.size());
    if (e.count(0x83) == 0 || e.at(0x83).size() != 2 || e.count(0x8F) == 0 || e.at(0x8F).size() != 24)
      return reply(sw::kWrongData);
    const auto p = pins.find(e.at(0x83)[1]);
    if (p == pins.end()) return reply(0x6A88);
    p->second.keys[0] = e.at(0x8F);
    return reply(sw::kOk);
  });
  // A reset ends the login, the open challenge and the choice of key, but keys changed before it
  // stay changed.
  card.on_reset([this] {
    for (auto& [ref, p] : pins) p.verified = false;
    last_challenge.clear();
    environment = nullptr;
  });
}

void ProApplet::add_key_commands(EtokenCard& card) {
  card.on_prefix(kProApplet, "00 22 03 FE", [this](const Command&) {
    environment = nullptr;
    return reply(sw::kOk);
  });
  card.on_prefix(kProApplet, "00 22 01 B8", [this](const Command& c) {
    // References below 3 are refused here, because the subtraction that follows would go negative.
    if (c.data.size() != 3 || c.data[0] != 0x83 || c.data[1] != 0x01 || c.data[2] < 3) return reply(sw::kWrongData);
    // Reference 3 is key 0, 5 is key 1, 7 is key 2.
    const auto k = keys.find(uint8_t((c.data[2] - 3) / 2));
    if (k == keys.end()) return reply(0x6A88);
    // Points into the map, whose entries keep their address when others are added. A failed lookup
    // leaves the earlier choice in place.
    environment = &k->second;
    return reply(sw::kOk);
  });
  card.on_prefix(kProApplet, "00 22 03 33", [this](const Command&) {
    // Takes the key from the directory current now; selecting another file later does not change
    // the environment.
    TreeNode* d = tree.current_node();
    if (d == nullptr || !d->dir_key) return reply(0x6A88);
    environment = &*d->dir_key;
    return reply(sw::kOk);
  });
  card.on_prefix(kProApplet, "00 2A 80 86", [this](const Command& c) {
    // The missing key is reported before the access checks, so a host sees 6985 even without a
    // login.
    if (environment == nullptr) return reply(0x6985);
    if (fips && !in_sm) return reply(kSecurity);
    if (!user_verified()) return reply(kSecurity);
    if (c.data.size() < 2 || c.data[0] != 0x00) return reply(sw::kWrongData);
    // The leading 00 is not part of the cryptogram: for a 256-byte modulus the host sends 257
    // bytes and the last 256 go to the key.
    const Bytes out = environment->private_op(Bytes(c.data.begin() + 1, c.data.end()));
    if (out.empty()) return reply(sw::kWrongData);
    return reply(out, sw::kOk);
  });
}

}  // namespace vcard::etoken
