// The Java and Zivud applets and the Java card manager.
#include <algorithm>

#include "cards/apdu.h"
#include "cards/etoken/helpers.h"
#include "cards/etoken/personalities.h"
#include "cards/etoken/token_tree.h"
#include "cards/peer/pin_keys.h"

namespace vcard::etoken {

namespace {


Bytes record(uint8_t tag, const Bytes& value) {
  Bytes r;
  put_record(r, tag, value);
  return r;
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

}  // namespace

// ---- Java, Zivud ---------------------------------------------------------------------------------

const Bytes JavaApplet::kAid{0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};
const Bytes JavaApplet::kZivudAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x04, 0x01};

// Derives the keys for slots 1 to 4 and hands them to the secure messaging peer; keys[0] stays
// empty. The loop reads the members pin and salt, as the parameters have been moved from.
JavaApplet::JavaApplet(std::string pin_, Bytes salt_, bool zivud_)
    : zivud(zivud_), pin(std::move(pin_)), salt(std::move(salt_)) {
  std::array<Bytes, 5> keys;
  for (uint8_t slot = 1; slot <= 4; ++slot) keys[slot] = pin_slot_key(pin, salt, slot);
  peer = std::make_unique<JavaSmCard>(keys, zivud ? 0x12 : 0x17);
}

// build_tree() fills the files, the PINs and the fips flag that the command handlers consult when
// they run.
void JavaApplet::install(EtokenCard& card) {
  card.add_applet(aid());
  build_tree(card);
  add_select_rule(card);
  add_sm_commands(card);
  add_file_commands(card);
  add_pin_commands(card);
  add_key_commands(card);
  add_data_commands(card);
  add_label_commands(card);
  add_echo(card, aid());
  files.install(card, aid());
}

void JavaApplet::add_select_rule(EtokenCard& card) {
  card.on_select(aid(), [this](const Command& c) -> std::optional<Bytes> {
    // When select_needs_le is set, a SELECT without Le is refused; otherwise the rule returns no
    // answer of its own.
    if (select_needs_le && !c.has_le) return reply(0x6A86);
    return std::nullopt;
  });
}

// Picks the data object by P2. An unknown P2 gives an empty result, which the command handler
// turns into 6A88.
Bytes JavaApplet::get_data(uint8_t p2) const {
  switch (p2) {
    case 0x11: return record(0x11, version);
    case 0x07: {
      // Object 07 is nested: its value is itself a run of records 01, 04 and 05.
      Bytes inner;
      put_record(inner, 0x01, id);
      put_record(inner, 0x04, manufacturing_date);
      put_record(inner, 0x05, color);
      return record(0x07, inner);
    }
    case 0x13: return record(0x13, be32(memory_total));
    case 0x14: return record(0x14, be32(memory_free));
    default: return {};
  }
}

void JavaApplet::add_data_commands(EtokenCard& card) {
  const std::string get_data_prefix = zivud ? "80 02 01" : "00 CA 01";
  card.on_prefix(aid(), get_data_prefix, [this](const Command& c) {
    const Bytes data = get_data(c.p2);
    if (data.empty()) return reply(0x6A88);  // referenced data not found
    return reply(data, sw::kOk);
  });
  const std::string random_prefix = zivud ? "80 12 00 00" : "80 17 00 00";
  card.on_prefix(aid(), random_prefix, [](const Command& c) {
    // Le is mandatory and at most 32, because it alone says how many bytes to draw.
    if (!c.has_le || c.ne > 32) return reply(sw::kWrongLength);
    return reply(random_bytes(c.ne), sw::kOk);
  });
}

// The label file is one of the tree (0002, resized by the file commands); the change marker
// 80 1B/1D 00 00 12 10 10 value(16) must have an odd first byte.
void JavaApplet::add_label_commands(EtokenCard& card) {
  card.on_prefix(aid(), zivud ? "80 1D 00 00" : "80 1B 00 00", [this](const Command& c) {
    if (c.data.size() != 18 || c.data[0] != 0x10 || c.data[1] != 0x10 || (c.data[2] & 0x01) == 0)
      return reply(sw::kWrongData);
    // Drops the two leading 10 bytes, so 16 bytes are kept.
    volatile_value.assign(c.data.begin() + 2, c.data.end());
    return reply(sw::kOk);
  });
}

// Connects the peer to the card in both directions: protected commands go to peer->transmit(), and
// the peer's inner callback runs the plain command through card.run(), so it meets the same
// handlers as an unprotected one. The callback holds a reference to the card, which must therefore
// outlive it.
void JavaApplet::add_sm_commands(EtokenCard& card) {
  peer->inner = [this, &card](const Bytes& header, const Bytes& data) {
    // Takes 32 off the outer length: 100 leaves 68. Anything up to 32 gives 0 instead of wrapping
    // around.
    const uint32_t ne = peer->last_ne > 32 ? peer->last_ne - 32 : 0;
    // Handlers that demand secure messaging in FIPS mode look at this flag, so it must be set only
    // while the inner command runs.
    in_sm = true;
    Bytes answer = card.run(inner_command(header, data, header[1] == 0xB0 ? std::max<uint32_t>(ne, 1) : ne));
    in_sm = false;
    // Answers to instruction B0 are cut to 231 data bytes plus the status word; others pass whole.
    return header[1] == 0xB0 ? at_most(std::move(answer), 231) : answer;
  };
  card.on_prefix(aid(), zivud ? "80 12 01 00" : "80 17 01 00", [this](const Command& c) { return peer->transmit(build(c)); });
  card.on_class(aid(), 0x04, 0x04, [this, &card](const Command& c) { return card.protected_answer(peer->transmit(build(c))); });
  card.on_reset([this] { peer->reset(); });
}

// ---- Java card manager ---------------------------------------------------------------------------

const Bytes JavaManagerApplet::kAid{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};

void JavaManagerApplet::install(EtokenCard& card) {
  card.add_applet(kAid);
  card.on_prefix(kAid, "80 CA 9F 7F", [this](const Command&) {
    // The tag 9F 7F has two bytes, so record(), which takes a one-byte tag, does not fit. The
    // length is a single byte, which limits cplc to 255 bytes.
    Bytes answer{0x9F, 0x7F, uint8_t(cplc.size())};
    answer.insert(answer.end(), cplc.begin(), cplc.end());
    return reply(answer, sw::kOk);
  });
  card.on_prefix(kAid, "80 CA 00 46", [this](const Command&) { return reply(record(0x46, record46), sw::kOk); });
  card.on_prefix(kAid, "00 CA 00 01", [this](const Command&) { return reply(record(0x01, record01), sw::kOk); });
}

}  // namespace vcard::etoken
