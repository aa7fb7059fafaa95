// The GOST applet's objects (80 12) with their 32-bit-tagged attributes (80 13), and its PINs
// 1 (administrator) and 2 (user) (80 10, 80 15).
#include <algorithm>

#include "cards/apdu.h"
#include "cards/etoken/personalities.h"

namespace vcard::etoken {

namespace {

// The applet's own status words.
constexpr uint16_t kWrongPin = 0x6DA0, kBlocked = 0x6DA4, kNotFound = 0x6D12, kNoMemory = 0x6D06,
                   kDenied = 0x6D10, kNobody = 0x6E01, kBadLength = 0x6700;
constexpr uint32_t kContent = 0x11, kPrivate = 0x02;

// Reads two bytes unchecked, so callers test the data length first. The bytes 01 2C give 300.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened to 32 bits before its shift, because a top byte of 80 or more shifted by 24
// would not fit an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Only a one-byte value of 01 under tag 02 makes an object private; without that attribute, or
// with any other value, its content is readable without a PIN.
bool is_private(const GostApplet::Object& o) {
  for (const auto& [tag, value] : o.attributes)
    if (tag == kPrivate && value.size() == 1 && value[0] == 0x01) return true;
  return false;
}

// Counts value bytes only, not tags or lengths. The attribute write charges free_memory by the
// same measure, so deleting an object returns what its writes took.
size_t size_of(const GostApplet::Object& o) {
  size_t n = 0;
  for (const auto& a : o.attributes) n += a.second.size();
  return n;
}

}  // namespace

// Copies the PIN and memory state into the status bytes. Nothing here updates them on the fly, so
// a handler that changes a verified flag, a try counter or free_memory has to call this
// afterwards. A status shorter than 24 bytes is left alone.
void GostApplet::sync_status() {
  if (status.size() < 24) return;
  status[0] = pins[1].verified || pins[0].verified ? 1 : 0;
  // Two bytes hold the free memory, high byte first, capped rather than wrapped: 70000 is shown as
  // FF FF, not as 11 70.
  status[9] = uint8_t(std::min<uint32_t>(free_memory, 0xFFFF) >> 8);
  status[10] = uint8_t(std::min<uint32_t>(free_memory, 0xFFFF));
  status[11] = pins[1].limit;
  status[12] = pins[1].counted;
  status[13] = pins[0].counted;
}

// The handlers keep this pointer, so the applet must stay at its address for as long as the card
// can call them.
void GostApplet::add_object_commands(EtokenCard& card) {
  auto user = [this] { return pins[1].verified; };
  card.on_prefix(kAid, "80 12 10 00 01 01", [this](const Command&) {
    // After a 00 byte and the two-byte count come three bytes per object. A single object 1 of
    // type 02 gives 00 00 01 00 01 02.
    Bytes answer{0x00, uint8_t(objects.size() >> 8), uint8_t(objects.size())};
    for (const auto& [n, o] : objects) answer.insert(answer.end(), {uint8_t(n >> 8), uint8_t(n), o.type});
    return reply(answer, sw::kOk);
  });
  card.on_prefix(kAid, "80 12 20 00", [this, user](const Command& c) {
    if (c.data.size() != 1) return reply(kBadLength);
    if (!user()) return reply(kDenied);
    // Numbers come from a running counter, so deleting an object does not hand its number to the
    // next one created.
    const uint16_t n = next_object++;
    objects[n] = Object{c.data[0], {}};
    return reply(Bytes{uint8_t(n >> 8), uint8_t(n)}, sw::kOk);
  });
  card.on_prefix(kAid, "80 12 30 00", [this, user](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    // The PIN is tested before the lookup, so without it the answer is the same whether or not the
    // object exists.
    if (!user()) return reply(kDenied);
    const auto o = objects.find(be16(c.data.data()));
    if (o == objects.end()) return reply(kNotFound);
    // The size must be taken before erase(), which invalidates the iterator.
    free_memory += uint32_t(size_of(o->second));
    objects.erase(o);
    sync_status();
    return reply(sw::kOk);
  });
  // The attribute list: tag (big-endian), length, value; a private object's content only after
  // the user PIN.
  card.on_prefix(kAid, "80 13 40 00", [this, user](const Command& c) {
    if (c.data.size() != 2) return reply(kBadLength);
    const auto o = objects.find(be16(c.data.data()));
    if (o == objects.end()) return reply(kNotFound);
    // Without the user PIN a private object still lists its other attributes; just the content
    // entry is dropped, and no error tells the reader so.
    const bool hide = is_private(o->second) && !user();
    Bytes answer;
    for (const auto& [tag, value] : o->second.attributes) {
      if (hide && tag == kContent) continue;
      answer.insert(answer.end(), {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag),
                                   uint8_t(value.size() >> 8), uint8_t(value.size())});
      answer.insert(answer.end(), value.begin(), value.end());
    }
    return reply(answer, sw::kOk);
  });
  // One attribute: eight bytes (the tag big-endian, 00 00 and the length) before the value.
  card.on_prefix(kAid, "80 13 20 00", [this, user](const Command& c) {
    if (c.data.size() != 6) return reply(kBadLength);
    const auto o = objects.find(be16(c.data.data()));
    if (o == objects.end()) return reply(kNotFound);
    // The tag arrives little-endian and is answered big-endian: 11 00 00 00 in the command comes
    // back as 00 00 00 11.
    const uint32_t tag = le32(&c.data[2]);
    // Here private content is refused outright, unlike in the attribute list, which silently
    // leaves it out.
    if (tag == kContent && is_private(o->second) && !user()) return reply(kDenied);
    for (const auto& [t, value] : o->second.attributes)
      if (t == tag) {
        Bytes answer{uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag), 0x00, 0x00,
                     uint8_t(value.size() >> 8), uint8_t(value.size())};
        answer.insert(answer.end(), value.begin(), value.end());
        return reply(answer, sw::kOk);
      }
    return reply(kNotFound);
  });
  card.on_prefix(kAid, "80 13 30 00", [this, user](const Command& c) {
    // Data is the object number (2), the tag (4, little-endian), the value length (2, big-endian)
    // and the value, so a 3-byte value needs 11 bytes. The test for 8 comes first because the
    // length is read from bytes 6 and 7.
    if (c.data.size() < 8 || c.data.size() != size_t(be16(&c.data[6])) + 8) return reply(kBadLength);
    if (!user()) return reply(kDenied);
    const auto o = objects.find(be16(c.data.data()));
    if (o == objects.end()) return reply(kNotFound);
    const uint32_t tag = le32(&c.data[2]);
    Bytes value(c.data.begin() + 8, c.data.end());
    auto& attrs = o->second.attributes;
    auto it = std::find_if(attrs.begin(), attrs.end(), [tag](const auto& a) { return a.first == tag; });
    const size_t old = it != attrs.end() ? it->second.size() : 0;
    // Only growth needs room. The first comparison keeps the unsigned subtraction from wrapping
    // when the new value is shorter than the old one.
    if (value.size() > old && value.size() - old > free_memory) return reply(kNoMemory);
    // With 100 bytes free, replacing 10 bytes by 30 leaves 80; replacing 30 by 10 leaves 120.
    free_memory = uint32_t(free_memory + old - value.size());
    if (it != attrs.end())
      it->second = std::move(value);
    else
      attrs.emplace_back(tag, std::move(value));
    sync_status();
    return reply(sw::kOk);
  });
}

void GostApplet::add_pin_commands(EtokenCard& card) {
  card.on_prefix(kAid, "80 10 20 00", [this](const Command& c) {
    // Data is the reference, the PIN length and the PIN: 01 04 and four bytes make 6. The
    // reference indexes pins directly, so anything above 1 is stopped here.
    if (c.data.size() < 2 || c.data[0] > 1 || c.data.size() != size_t(c.data[1]) + 2) return reply(kBadLength);
    PinObject& pin = pins[c.data[0]];
    const auto outcome = pin.present(Bytes(c.data.begin() + 2, c.data.end()));
    // Runs before the outcome is examined, so that a failed attempt shows in the status bytes too.
    sync_status();
    if (outcome == PinObject::Outcome::blocked) return reply(kBlocked);
    return reply(outcome == PinObject::Outcome::wrong ? kWrongPin : sw::kOk);
  });
  // reference, old length m, new length n, old PIN, new PIN.
  card.on_prefix(kAid, "80 10 10 00", [this](const Command& c) {
    // With an old PIN of 4 and a new one of 6 bytes the data must be 13 bytes long. The exact
    // match also keeps the two ranges cut out below inside the data.
    if (c.data.size() < 3 || c.data[0] > 1 || c.data.size() != size_t(c.data[1]) + c.data[2] + 3) return reply(kBadLength);
    PinObject& pin = pins[c.data[0]];
    const Bytes old(c.data.begin() + 3, c.data.begin() + 3 + c.data[1]), next(c.data.begin() + 3 + c.data[1], c.data.end());
    // Checked before the old PIN is presented, so a new PIN of unsuitable length never reaches
    // present().
    if (next.size() < pin.minLength || next.size() > pin.maxLength) return reply(kBadLength);
    const auto outcome = pin.present(old);
    sync_status();
    if (outcome == PinObject::Outcome::blocked) return reply(kBlocked);
    if (outcome == PinObject::Outcome::wrong) return reply(kWrongPin);
    pin.value = next;
    return reply(sw::kOk);
  });
  card.on_prefix(kAid, "80 15 20 00 01 01", [this](const Command&) {
    // Must be read before the loop clears the flags, since the answer depends on whether a PIN was
    // verified until now.
    const bool anybody = pins[0].verified || pins[1].verified;
    for (auto& p : pins) p.verified = false;
    sync_status();
    return reply(anybody ? sw::kOk : kNobody);
  });
  // A reset drops the verified flags but leaves the try counters and the objects as they are.
  card.on_reset([this] {
    for (auto& p : pins) p.verified = false;
    sync_status();
  });
}

}  // namespace vcard::etoken
