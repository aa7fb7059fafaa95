// The GOST-2 and FKN applets' file system (80 4C), user PIN (80 0A, 80 38 10), key pairs (80 1C,
// 80 3E 10, 80 5C), GOST-2's hashing (80 3E 30/40/50) and FKN's factory reset (80 72).
#include <openssl/rand.h>

#include <algorithm>

#include "cards/apdu.h"
#include "cards/etoken/personalities.h"

namespace vcard::etoken {

namespace {

// The applets' own status words.
constexpr uint16_t kWrongPin = 0x6701, kBlocked = 0x6703, kMustChange = 0x671F, kNotFound = 0x6A82,
                   kExists = 0x6A89, kNoMemory = 0x6A84, kDenied = 0x6900, kNotEmpty = 0x6712, kBadCode = 0x670B,
                   kBadLength = 0x6700, kOutside = 0x6B00;
// An entry's record is 7 bytes, so a full page is 252 bytes and fits a short answer.
constexpr size_t kPage = 36;
constexpr size_t kMaxSize = 0x7FEA;

using Path = std::vector<uint16_t>;

// The path is taken by value, so the caller's current_path is not changed by building a child's
// path.
Path child(Path p, uint16_t fid) {
  p.push_back(fid);
  return p;
}
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The 7-byte record of an entry: FID, type, 00, the access word's low byte, size.
Bytes record_of(uint16_t fid, const Gost2Applet::Entry& e) {
  Bytes r;
  put16(r, fid);
  r.insert(r.end(), {e.type, 0x00, uint8_t(e.access)});
  // A directory reports size 0. A file 0102 with access 0009 and 300 bytes gives 01 02 01 00 09 01
  // 2C; the access word's high byte is not shown.
  put16(r, uint16_t(e.type == 1 ? e.data.size() : 0));
  return r;
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

}  // namespace

// Copies the PIN state into record 00 and has to follow each change of it; a record under 22 bytes
// is left alone.
void Gost2Applet::sync_pin_record() {
  Bytes& info = records[0x00];
  if (info.size() < 22) return;
  info[11] = user_pin.verified ? 1 : 0;
  info[12] = user_pin.limit;
  info[13] = user_pin.counted;
  // The minimum length sits in the top three bits as its excess over 6, which leaves room for 6 to
  // 13; the low five bits are kept. A minimum of 8 is stored as 2 << 5 = 0x40.
  info[21] = uint8_t((info[21] & 0x1F) | ((user_pin.minLength - 6) << 5));
}

void Gost2Applet::feed_digest(std::string& image) const {
  image += "gost2:" + to_hex(aid_) + "\n";
  for (const auto& [path, e] : tree) {
    for (uint16_t id : path) image += to_hex(Bytes{uint8_t(id >> 8), uint8_t(id)});
    image += " " + std::to_string(e.type) + " " + std::to_string(e.access) + " " + to_hex(e.data) + "\n";
  }
  // Of a key pair only the number goes in, so adding or deleting a pair shows in the digest but
  // its kind and key material do not.
  for (const auto& [number, key] : keys.keys) image += "key " + std::to_string(number) + "\n";
}

void Gost2Applet::add_file_commands(EtokenCard& card) {
  // The root is the entry with the empty path. It has to exist before the first command, because
  // the handlers look up current_path with at(), which throws on a missing entry.
  tree[Path{}] = Entry{2, dir_access, {}, {}};
  // Bit 01 of the access word opens reading and bit 08 writing to everyone; without the bit the
  // user has to be verified. Access 0001 is thus readable by all and writable only after login.
  auto readable = [this](const Entry& e) { return (e.access & 0x01) != 0 || user_verified(); };
  auto writable = [this](const Entry& e) { return (e.access & 0x08) != 0 || user_verified(); };

  card.on_prefix(aid_, "80 4C 80 01", [this](const Command&) {
    current_path.clear();
    return reply(record_of(0x3F00, tree.at(Path{})), sw::kOk);
  });
  card.on_prefix(aid_, "80 4C 80 02", [this](const Command& c) {
    if (c.data.empty() || c.data.size() % 2 != 0) return reply(kBadLength);
    Path p;
    // The path is absolute and leaves out the root: 10 00 10 01 means entry 1001 in directory
    // 1000, whatever is selected now. If it is not found, the old selection stays.
    for (size_t i = 0; i < c.data.size(); i += 2) p.push_back(be16(&c.data[i]));
    const auto e = tree.find(p);
    if (e == tree.end()) return reply(kNotFound);
    current_path = p;
    return reply(record_of(p.back(), e->second), sw::kOk);
  });
  // Creation: a directory at once; a file in three steps (start, size, name and access).
  auto make = [this, writable](uint16_t fid, Entry e) {
    // All the checks come before the first change, so a refused creation leaves the tree and the
    // memory as they were. Only file contents cost memory; a directory is free.
    Entry& dir = tree.at(current_path);
    if (dir.type != 2) return reply(kDenied);
    if (!writable(dir)) return reply(kDenied);
    if (tree.count(child(current_path, fid)) != 0 || fid == 0x3F00) return reply(kExists);
    if (e.data.size() > free_memory) return reply(kNoMemory);
    free_memory -= uint32_t(e.data.size());
    // Each entry is held twice, as a FID in its parent's children and under its full path in the
    // tree. Listing and deletion rely on both being there, so they must be changed together.
    dir.children.push_back(fid);
    tree[child(current_path, fid)] = std::move(e);
    return reply(sw::kOk);
  };
  card.on_prefix(aid_, "80 4C 40 00", [this, make](const Command& c) {
    if (c.data.size() != 4) return reply(kBadLength);
    return make(be16(&c.data[0]), Entry{2, be16(&c.data[2]), {}, {}});
  });
  card.on_prefix(aid_, "80 4C 10 00", [this](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    const uint16_t v = be16(c.data.data());
    // Only the upper limit is checked here; whether the size fits the free memory is decided when
    // the file is made by 30 01.
    if (v > kMaxSize) return reply(kNoMemory);
    pending_size = v;
    return reply(sw::kOk);
  });
  card.on_prefix(aid_, "80 4C 30 01", [this, make](const Command& c) {
    if (c.data.size() != 4) return reply(kBadLength);
    if (!pending_size) return reply(sw::kConditionsNotSatisfied);
    const size_t size = *pending_size;
    // The size is used up before the creation is tried, so after a refusal, such as an existing
    // FID, the host has to send 10 00 again.
    pending_size.reset();
    return make(be16(&c.data[0]), Entry{1, be16(&c.data[2]), Bytes(size, 0x00), {}});
  });
  card.on_prefix(aid_, "80 4C 50 00", [this, writable](const Command&) {
    if (current_path.empty()) return reply(kDenied);
    const Entry& e = tree.at(current_path);
    if (!writable(e)) return reply(kDenied);
    if (!e.children.empty()) return reply(kNotEmpty);
    free_memory += uint32_t(e.data.size());
    // The parent's path is copied while current_path is still whole. Erasing the entry ends the
    // reference e, so its size is given back before that, and the selection then moves to the
    // parent so that it names an existing entry.
    const Path parent(current_path.begin(), current_path.end() - 1);
    auto& siblings = tree.at(parent).children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), current_path.back()));
    tree.erase(current_path);
    current_path = parent;
    return reply(sw::kOk);
  });
  // Listing: 36 entries a page, after the FID asked for.
  card.on_prefix(aid_, "80 4C 70", [this](const Command& c) {
    const Entry& dir = tree.at(current_path);
    if (dir.type != 2) return reply(kDenied);
    size_t from = 0;
    // With P2 00 the listing goes on after the FID given; with another P2 it starts at the first
    // child. Children come in order of creation: of 40, the first page has 36, and asking with the
    // 36th FID brings the other 4.
    if (c.p2 == 0x00) {
      if (c.data.size() != 2) return reply(kBadLength);
      const auto it = std::find(dir.children.begin(), dir.children.end(), be16(c.data.data()));
      if (it == dir.children.end()) return reply(kNotFound);
      from = size_t(it - dir.children.begin()) + 1;
    }
    Bytes page;
    for (size_t i = from; i < dir.children.size() && i < from + kPage; ++i) {
      const Bytes r = record_of(dir.children[i], tree.at(child(current_path, dir.children[i])));
      page.insert(page.end(), r.begin(), r.end());
    }
    return reply(page, sw::kOk);
  });
  card.on_prefix(aid_, "80 4C 60 00", [this, readable](const Command& c) {
    if (c.data.size() != 4) return reply(kBadLength);
    const Entry& e = tree.at(current_path);
    if (e.type != 1) return reply(kNotFound);
    if (!readable(e)) return reply(kDenied);
    // The length is the single byte 3, so one read brings at most 255 bytes; byte 2 is not looked
    // at.
    const size_t offset = be16(c.data.data()), n = c.data[3];
    if (offset + n > e.data.size()) return reply(kOutside);
    return reply(e.data.data() + offset, n, sw::kOk);
  });
  card.on_prefix(aid_, "80 4C 20 02", [this, &card, writable](const Command& c) {
    if (c.data.size() < 4 || c.data.size() != size_t(c.data[3]) + 4) return reply(kBadLength);
    Entry& e = tree.at(current_path);
    if (e.type != 1) return reply(kNotFound);
    if (!writable(e)) return reply(kDenied);
    const size_t offset = be16(c.data.data()), n = c.data[3];
    if (offset + n > e.data.size()) return reply(kOutside);
    // The checks are done by now, so the function only copies. A write rule is matched by the last
    // FID of the path alone, whatever directory the file is in, and may end the command with
    // CardPulled.
    card.write_into(current_path.empty() ? 0x3F00 : current_path.back(),
                    [&] { std::copy(c.data.begin() + 4, c.data.end(), e.data.begin() + long(offset)); });
    return reply(sw::kOk);
  });
  card.on_reset([this] {
    // After a reset the root is selected again, and a size sent without its 30 01 is forgotten.
    current_path.clear();
    pending_size.reset();
  });
}

void Gost2Applet::add_pin_commands(EtokenCard& card) {
  // The 80 0A login and change are added only under this class's own AID; the logout and the reset
  // below serve any applet that calls this method.
  if (aid_ == kAid) {
    // 80 0A 10 00: login; 80 0A 20 00: change (FKN's 80 0A 20 00 is its verifier store).
    auto pin_of = [](const Command& c, Bytes& pin) {
      if (c.data.size() < 2 || c.data[0] != 0x02 || c.data.size() != size_t(c.data[1]) + 2) return false;
      pin.assign(c.data.begin() + 2, c.data.end());
      return true;
    };
    card.on_prefix(aid_, "80 0A 10 00", [this, pin_of](const Command& c) {
      Bytes pin;
      if (!pin_of(c, pin)) return reply(kBadLength);
      const auto outcome = user_pin.present(pin);
      sync_pin_record();
      if (outcome == PinObject::Outcome::blocked) return reply(kBlocked);
      if (outcome == PinObject::Outcome::wrong) return reply(kWrongPin);
      // 671F comes only after a PIN that was neither wrong nor blocked, so the host can go on to
      // the change, which clears the flag.
      return reply(user_pin.mustChange ? kMustChange : sw::kOk);
    });
    card.on_prefix(aid_, "80 0A 20 00", [this, pin_of](const Command& c) {
      Bytes pin;
      if (!pin_of(c, pin)) return reply(kBadLength);
      if (!user_pin.verified) return reply(kDenied);
      if (pin.size() < user_pin.minLength || pin.size() > user_pin.maxLength) return reply(kBadLength);
      user_pin.value = pin;
      user_pin.mustChange = false;
      return reply(sw::kOk);
    });
  }
  card.on_prefix(aid_, "80 38 10 00", [this](const Command&) {
    user_pin.verified = false;
    sync_pin_record();
    return reply(sw::kOk);
  });
  card.on_reset([this] {
    user_pin.verified = false;
    sync_pin_record();
  });
}

void Gost2Applet::add_key_commands(EtokenCard& card) {
  card.on_prefix(aid_, "80 1C 50 00", [this](const Command& c) {
    if (c.data.size() < 2 || (c.data[0] != 1 && c.data[0] != 2)) return reply(sw::kWrongData);
    if (!user_verified()) return reply(kDenied);
    // Checked before a number is searched for. The numbers are single bytes, so the capacity has
    // to stay at 255 or below for the search to find one between 1 and 255.
    if (keys.keys.size() >= keys.capacity) return reply(kNoMemory);
    // The lowest unused number is taken, so a deleted one comes back: with 1 and 3 in use the new
    // pair is 2.
    uint8_t n = 1;
    while (keys.keys.count(n) != 0) ++n;
    keys.keys[n] = GostKey::generate(c.data[0]);
    return reply(Bytes{n}, sw::kOk);
  });
  card.on_prefix(aid_, "80 1C 60 00", [this](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    if (!user_verified()) return reply(kDenied);
    // The kind is tested first, so a request for a kind other than 3 erases nothing.
    if (c.data[0] != 3 || keys.keys.erase(c.data[1]) == 0) return reply(kNotFound);
    return reply(sw::kOk);
  });
  card.on_prefix(aid_, "80 1C 70 00", [this](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    const auto k = keys.keys.find(c.data[1]);
    if (c.data[0] != 3 || k == keys.keys.end()) return reply(kNotFound);
    return reply(k->second->publicKey(), sw::kOk);
  });
  // The records of the asked kind from the given number on: number, kind, 00, 00.
  card.on_prefix(aid_, "80 1C 10 00", [this](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    Bytes list;
    // A kind other than 3 gives an empty list with success, not an error.
    if (c.data[0] == 3)
      for (auto it = keys.keys.lower_bound(c.data[1]); it != keys.keys.end(); ++it)
        list.insert(list.end(), {it->first, it->second->kind(), 0x00, 0x00});
    return reply(list, sw::kOk);
  });
  card.on_prefix(aid_, "80 3E 10 01", [this](const Command& c) {
    // Key number, a length L, L bytes, then the 32-byte hash: 2 + L + 32 in all. With L = 5 that
    // is 39 bytes, and the hash is bytes 7 to 38; the L bytes are not used for the signature.
    if (c.data.size() < 34 || c.data.size() != size_t(c.data[1]) + 34) return reply(kBadLength);
    if (!user_verified()) return reply(kDenied);
    const auto k = keys.keys.find(c.data[0]);
    if (k == keys.keys.end()) return reply(kNotFound);
    return reply(k->second->sign(Bytes(c.data.end() - 32, c.data.end())), sw::kOk);
  });
  card.on_prefix(aid_, "80 5C 10 04", [this](const Command& c) {
    // The 75 bytes are key number, kind and 01, then 64 bytes and 8 bytes that go to agree() as
    // its two arguments.
    if (c.data.size() != 75 || c.data[2] != 0x01) return reply(kBadLength);
    if (!user_verified()) return reply(kDenied);
    const auto k = keys.keys.find(c.data[0]);
    if (k == keys.keys.end() || k->second->kind() != c.data[1]) return reply(kNotFound);
    Bytes answer = k->second->agree(Bytes(c.data.begin() + 3, c.data.begin() + 67), Bytes(c.data.begin() + 67, c.data.end()));
    // 32 random bytes follow the result, so two answers to the same command differ in their tail
    // and only the front can be compared.
    const Bytes filler = random_bytes(32);
    answer.insert(answer.end(), filler.begin(), filler.end());
    return reply(answer, sw::kOk);
  });
}

void Gost2Applet::add_hash_commands(EtokenCard& card) {
  card.on_prefix(aid_, "80 3E 30", [this](const Command& c) {
    static const char* const names[] = {nullptr, "md_gost94", "md_gost12_256", "md_gost12_512"};
    // P2 picks the digest by index, and 0 is refused here because its name is null. A start in the
    // middle of a hash drops the running one.
    if (c.p2 < 1 || c.p2 > 3) return reply(sw::kWrongP1P2);
    hash = std::make_unique<ossl::Digest>(names[c.p2]);
    return reply(sw::kOk);
  });
  card.on_prefix(aid_, "80 3E 40 00", [this](const Command& c) {
    if (!hash) return reply(sw::kConditionsNotSatisfied);
    hash->update(c.data.data(), c.data.size());
    return reply(sw::kOk);
  });
  card.on_prefix(aid_, "80 3E 50 00", [this](const Command&) {
    if (!hash) return reply(sw::kConditionsNotSatisfied);
    const Bytes d = hash->final();
    // The finished digest is dropped, so more data or a second 50 00 is refused until a new 80 3E
    // 30.
    hash.reset();
    return reply(d, sw::kOk);
  });
  card.on_reset([this] { hash.reset(); });
}

void FknApplet::add_reset_commands(EtokenCard& card) {
  card.on_prefix(aid_, "80 72 10 00", [this](const Command& c) {
    if (c.data.size() < 2 || c.data[0] != 0x05 || c.data.size() != size_t(c.data[1]) + 2) return reply(kBadLength);
    if (Bytes(c.data.begin() + 2, c.data.end()) != factory_code) return reply(kBadCode);
    tree.clear();
    // Clearing the tree removed the root as well. It has to be put back, and the selection
    // returned to it, before the next command looks up current_path.
    tree[Path{}] = Entry{2, dir_access, {}, {}};
    current_path.clear();
    keys.keys.clear();
    return reply(sw::kOk);
  });
  card.on_reset([this] {
    // The reset handler of add_pin_commands sets verified to false, so where both are installed
    // this one has to run after it for user_auth to take effect.
    user_pin.verified = user_auth;
    sync_pin_record();
  });
}

}  // namespace vcard::etoken
