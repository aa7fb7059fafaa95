// The DataStore applet's record store (80 20) and PINs 1 to 3 (80 10): numbered records the card
// assigns, one pending object between an allocation and its bind, and the free memory, which
// every allocation takes from and every deletion gives back.
#include <algorithm>

#include "cards/apdu.h"
#include "cards/etoken/personalities.h"

namespace vcard::etoken {

namespace {

// The applet's own status words.
constexpr uint16_t kNotFound = 0x6701, kNoMemory = 0x6702, kWrongPin = 0x6703, kBlocked = 0x6704,
                   kDenied = 0x6709, kOutside = 0x670A, kNoRoom = 0x6F00, kBadLength = 0x6700;
// A listed record takes 7 bytes, so a full page is 36 * 7 = 252 bytes and stays within the 256 of
// a short answer; 37 records would make 259.
constexpr size_t kPage = 36;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Maps a one-byte record id to the FID that write_into matches against a write rule: F0 to FF
// become F000 to F00F, so F3 gives F003, while 25 stays 0025.
uint16_t DataStoreApplet::file_of(uint8_t id) {
  return (id & 0xF0) == 0xF0 ? uint16_t(0xF000 | (id & 0x0F)) : id;
}

// The pending object is left out, so allocating it or writing into it does not move the digest;
// the digest follows binds and deletions.
void DataStoreApplet::feed_digest(std::string& image) const {
  image += "datastore:" + to_hex(label) + "\n";
  for (const auto& [number, r] : records)
    image += std::to_string(number) + " " + std::to_string(r.parent) + " " + std::to_string(r.id) + " " +
             std::to_string(r.protect) + " " + to_hex(r.data) + "\n";
}

// The status bytes are a copy of the live PIN and memory fields, so code that changes those has to
// call this afterwards. Each PIN has one byte in each group of three: the limit of pins[1] is byte
// 14. A block under 30 bytes is left as it is.
void DataStoreApplet::sync_status() {
  if (status.size() < 30) return;
  for (size_t i = 0; i < 3; ++i) {
    status[7 + i] = pins[i].verified ? 1 : 0;
    status[10 + i] = pins[i].counted;
    status[13 + i] = pins[i].limit;
    status[16 + i] = pins[i].minLength;
    status[19 + i] = pins[i].maxLength;
  }
  // Only the 34-byte form has room for the free memory, high byte first: 0x00012345 becomes 00 01
  // 23 45 in bytes 30 to 33.
  if (status.size() == 34)
    for (int i = 0; i < 4; ++i) status[30 + size_t(i)] = uint8_t(free_memory >> (24 - 8 * i));
}

void DataStoreApplet::add_record_commands(EtokenCard& card) {
  auto user = [this] { return pins[0].verified; };
  auto take = [this](size_t n) {
    free_memory -= uint32_t(n);
    sync_status();
  };
  auto give = [this](size_t n) {
    free_memory += uint32_t(n);
    sync_status();
  };
  // Allocate: the pending object. Without room for it (a second copy of a file) 6F00.
  card.on_prefix(kAid, "80 20 10 00", [this, user, take, give](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    if (!user()) return reply(kDenied);
    // The old pending object is paid back before the room is checked, so its bytes count for the
    // new one: with 100 free and 80 pending, a request for 150 fits and leaves 30. If the request
    // still does not fit, the old object is gone all the same.
    if (pending) give(pending->size());
    pending.reset();
    const size_t n = be16(c.data.data());
    if (n > free_memory) return reply(kNoRoom);
    take(n);
    pending = Bytes(n, 0x00);
    return reply(sw::kOk);
  });
  card.on_prefix(kAid, "80 20 40 00", [this, user](const Command& c) {
    // Offset, length, then exactly that many bytes. The test for four comes first because the
    // length is read from bytes 2 and 3.
    if (c.data.size() < 4 || c.data.size() != size_t(be16(&c.data[2])) + 4) return reply(kBadLength);
    if (!user()) return reply(kDenied);
    if (!pending) return reply(kNotFound);
    const size_t offset = be16(c.data.data()), n = be16(&c.data[2]);
    if (offset + n > pending->size()) return reply(kOutside);
    std::copy(c.data.begin() + 4, c.data.end(), pending->begin() + long(offset));
    return reply(sw::kOk);
  });
  // A bind commits the pending object: it is the write into the record's file.
  card.on_prefix(kAid, "80 20 50 00", [this, &card, user, give](const Command& c) {
    if (!user()) return reply(kDenied);
    if (!pending) return reply(kNotFound);
    if (c.data.size() == 4 && c.data[0] == 0x01) {
      // The lowest unused number from record_base up, so a deleted number is given again: with
      // base 1 and 1, 2 and 4 in use, the new record is 3. If none is left up to FFFE, the pending
      // object stays.
      uint32_t n = record_base;
      while (n <= 0xFFFE && records.count(uint16_t(n)) != 0) ++n;
      if (n > 0xFFFE) return reply(kNoMemory);
      // write_into may throw CardPulled before or after it runs the function, so the record and
      // the pending object change together inside it. Free memory is not touched, because the
      // allocation already took these bytes.
      card.write_into(file_of(c.data[3]), [&] {
        records[uint16_t(n)] = Record{c.data[2], c.data[3], uint8_t(c.data[1] != 0 ? 1 : 0), std::move(*pending)};
        pending.reset();
      });
      return reply(Bytes{uint8_t(n >> 8), uint8_t(n)}, sw::kOk);
    }
    if (c.data.size() == 3 && c.data[0] == 0x00) {
      const auto r = records.find(be16(&c.data[1]));
      if (r == records.end()) return reply(kNotFound);
      card.write_into(file_of(r->second.id), [&] {
        // Has to precede the move, while the record still has its old size. Replacing 100 bytes by
        // 60 took 60 at the allocation and gives 100 here, so 40 more are free in the end.
        give(r->second.data.size());
        r->second.data = std::move(*pending);
        pending.reset();
      });
      return reply(sw::kOk);
    }
    return reply(kBadLength);
  });
  card.on_prefix(kAid, "80 20 20 00", [this, user, give](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    if (!user()) return reply(kDenied);
    const auto r = records.find(be16(c.data.data()));
    if (r == records.end()) return reply(kNotFound);
    give(r->second.data.size());
    records.erase(r);
    return reply(sw::kOk);
  });
  card.on_prefix(kAid, "80 20 30 00", [this, user](const Command& c) {
    if (c.data.size() != 6) return reply(kBadLength);
    const auto r = records.find(be16(c.data.data()));
    if (r == records.end()) return reply(kNotFound);
    if (r->second.protect != 0 && !user()) return reply(kDenied);
    const size_t offset = be16(&c.data[2]), n = be16(&c.data[4]);
    if (offset + n > r->second.data.size()) return reply(kOutside);
    return reply(r->second.data.data() + offset, n, sw::kOk);
  });
  // The records from a number on, ascending, 36 a page.
  card.on_prefix(kAid, "80 20 60 00", [this](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    Bytes page;
    size_t count = 0;
    // The asked number itself is included, so the next page is asked for with the last number plus
    // one. Past the last record the answer is an empty page with success.
    for (auto it = records.lower_bound(be16(c.data.data())); it != records.end() && count < kPage; ++it, ++count) {
      const size_t n = it->second.data.size();
      page.insert(page.end(), {uint8_t(it->first >> 8), uint8_t(it->first), it->second.parent, it->second.id,
                               it->second.protect, uint8_t(n >> 8), uint8_t(n)});
    }
    return reply(page, sw::kOk);
  });
  card.on_reset([this, give] {
    // An object that was not bound is lost with the reset, and its bytes must go back first or the
    // free memory would shrink for good.
    if (pending) give(pending->size());
    pending.reset();
  });
}

void DataStoreApplet::add_pin_commands(EtokenCard& card) {
  // reference, length, PIN: the PIN object of the reference (0 to 2).
  auto parse = [this](const Command& c, PinObject*& pin, Bytes& value) {
    // A reference above 2 is answered like a bad length. For example 01 04 31 32 33 34 selects
    // pins[1] with a four-byte value.
    if (c.data.size() < 2 || c.data[0] > 2 || c.data.size() != size_t(c.data[1]) + 2) return false;
    pin = &pins[c.data[0]];
    value.assign(c.data.begin() + 2, c.data.end());
    return true;
  };
  card.on_prefix(kAid, "80 10 10 00", [this, parse](const Command& c) {
    PinObject* pin = nullptr;
    Bytes value;
    if (!parse(c, pin, value)) return reply(kBadLength);
    const auto outcome = pin->present(value);
    // Runs before the outcome is looked at, so the status block is also current after a wrong or
    // blocked attempt.
    sync_status();
    if (outcome == PinObject::Outcome::blocked) return reply(kBlocked);
    return reply(outcome == PinObject::Outcome::wrong ? kWrongPin : sw::kOk);
  });
  card.on_prefix(kAid, "80 10 20 00", [this, parse](const Command& c) {
    PinObject* pin = nullptr;
    Bytes value;
    if (!parse(c, pin, value)) return reply(kBadLength);
    // The change carries only the new value; the proof of the old one is that this same PIN is
    // verified now. No sync is needed, since the value is not in the status block.
    if (!pin->verified) return reply(kDenied);
    if (value.size() < pin->minLength || value.size() > pin->maxLength) return reply(kBadLength);
    pin->value = value;
    return reply(sw::kOk);
  });
  card.on_prefix(kAid, "80 10 30 00", [this](const Command&) {
    for (auto& p : pins) p.verified = false;
    sync_status();
    return reply(sw::kOk);
  });
  card.on_reset([this] {
    for (auto& p : pins) p.verified = false;
    sync_status();
  });
}

}  // namespace vcard::etoken
