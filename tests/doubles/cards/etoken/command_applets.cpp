// The applets of the four command families (DataStore, GOST-2, FKN, GOST), the JaCarta-3
// application manager and the elementary files they share.
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "cards/apdu.h"
#include "cards/etoken/helpers.h"
#include "cards/etoken/personalities.h"

namespace vcard::etoken {

namespace {

// Lowest byte first: 0x00010203 is stored as 03 02 01 00. The caller must leave four bytes from at
// on.
void put_le32(Bytes& to, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) to[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

// The applet must have been added before, since on_prefix throws for an unknown AID. Empty data
// gives a bare 9000.
void add_echo(EtokenCard& card, const Bytes& aid) {
  card.on_prefix(aid, "80 EE 00 00", [](const Command& c) { return reply(c.data, sw::kOk); });
}

// ---- Elementary files ----------------------------------------------------------------------------

void IsoFiles::install(EtokenCard& card, const Bytes& aid) {
  // The fifth byte of the pattern is Lc, so a SELECT with another data length is not taken here.
  // The handlers keep this pointer, so the IsoFiles object must stay in place as long as the card
  // can call them.
  card.on_prefix(aid, "00 A4 02 0C 02", [this](const Command& c) { return select(c); });
  card.on_prefix(aid, "00 B0", [this](const Command& c) { return read(c); });
  card.on_reset([this] { current_.reset(); });
}

Bytes IsoFiles::select(const Command& c) {
  // Still needed although the pattern ends in 02: the five bytes 00 A4 02 0C 02 alone parse as Le
  // 2 with no data.
  if (c.data.size() != 2) return reply(sw::kWrongLength);
  const uint16_t fid = uint16_t(c.data[0] << 8 | c.data[1]);
  // An unknown identifier leaves the file selected before as the current one.
  if (efs.count(fid) == 0) return reply(sw::kFileNotFound);
  current_ = fid;
  return reply(sw::kOk);
}

Bytes IsoFiles::read(const Command& c) {
  if (!current_) return reply(0x6986);  // no current EF
  if (!c.has_le || !c.data.empty()) return reply(sw::kWrongLength);
  // select stored only identifiers found in efs; at() throws if the entry has been removed since.
  const Bytes& ef = efs.at(*current_);
  const size_t offset = c.p1p2();
  // The top bit of P1 is refused, so offsets end at 7FFF. An empty file has no valid offset, not
  // even 0.
  if ((c.p1 & 0x80) != 0 || offset >= ef.size()) return reply(sw::kWrongP1P2);
  // A read past the end is cut short and still answers 9000: 10 bytes in the file, offset 6 and Ne
  // 256 give 4 bytes.
  const size_t n = std::min<size_t>(c.ne, ef.size() - offset);
  return reply(ef.data() + offset, n, sw::kOk);
}

// Byte i holds the low eight bits of i, so the content shows the offset it was read from and
// repeats after 256 bytes.
Bytes IsoFiles::pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
  return b;
}

// ---- DataStore -----------------------------------------------------------------------------------

const Bytes DataStoreApplet::kAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x03, 0x01};

// The login of an applet lasts until another applet is selected (the JaCarta-3 manager's memory
// query apart, after which the library selects the applet again).
static void on_selection_elsewhere(EtokenCard& card, const Bytes& aid, std::function<void()> drop) {
  // The login is dropped when this applet is selected again, not when it is left: the hook runs
  // before the selection moves, so current() still names the applet in use until then. Selecting
  // the same applet twice, or coming back from the manager, keeps the login. With no current
  // applet nothing is dropped here.
  card.on_select(aid, [&card, aid, drop](const Command&) -> std::optional<Bytes> {
    const auto current = card.current();
    if (current && *current != aid && *current != JaCarta3Manager::kAid) drop();
    // No answer from the hook lets the normal selection go on.
    return std::nullopt;
  });
}

void DataStoreApplet::install(EtokenCard& card) {
  // The applet has to exist before the add_ methods and files.install attach handlers to it.
  card.add_applet(kAid);
  const Options& o = card.options();
  record_base = uint16_t(o.record_base);
  // Three values, so pins must not hold more than three entries; the copy takes exactly eight
  // characters from each.
  const char* values[] = {"12345678", "87654321", "11111111"};
  for (size_t i = 0; i < pins.size(); ++i) {
    pins[i].value = Bytes(values[i], values[i] + 8);
    pins[i].limit = uint8_t(o.tries);
    pins[i].minLength = 4;
    pins[i].maxLength = 32;
  }
  add_pin_commands(card);
  add_record_commands(card);
  add_status_commands(card);
  add_label_commands(card);
  files.install(card, kAid);
  on_selection_elsewhere(card, kAid, [this] {
    for (auto& p : pins) p.verified = false;
    sync_status();
  });
}

void DataStoreApplet::add_status_commands(EtokenCard& card) {
  card.on_prefix(kAid, "80 30 30 00", [this](const Command&) { return reply(status, sw::kOk); });
  card.on_prefix(kAid, "80 30 40 00", [this](const Command&) {
    // Highest byte first, unlike the manager's record: 0x00012000 is sent as 00 01 20 00.
    return reply({uint8_t(free_memory >> 24), uint8_t(free_memory >> 16), uint8_t(free_memory >> 8),
                  uint8_t(free_memory)},
                 sw::kOk);
  });
}

void DataStoreApplet::add_label_commands(EtokenCard& card) {
  card.on_prefix(kAid, "80 30 10 00", [this](const Command&) { return reply(label, sw::kOk); });
  card.on_prefix(kAid, "80 30 20 00", [this](const Command& c) {
    // The new label replaces the old one whole, so a command without data clears it.
    label = c.data;
    return reply(sw::kOk);
  });
}

// ---- GOST-2 and FKN ------------------------------------------------------------------------------

const Bytes Gost2Applet::kAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x01, 0x01};
const Bytes FknApplet::kAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x01, 0x03};

// FknApplet runs this as well, so handlers are attached to aid_ rather than kAid. The comparisons
// with kAid keep the forced PIN change and the hash commands to the applet that carries that AID.
void Gost2Applet::install(EtokenCard& card) {
  card.add_applet(aid_);
  const Options& o = card.options();
  user_pin.value = Bytes{'1', '2', '3', '4', '5', '6', '7', '8'};
  user_pin.limit = uint8_t(o.tries);
  user_pin.mustChange = o.must_change && aid_ == kAid;
  keys.capacity = o.keys;
  // Without the option free_memory keeps the value it already has.
  if (o.memory) free_memory = *o.memory;
  add_record_commands(card);
  add_random_commands(card);
  add_sespake_commands(card);
  add_session_commands(card);
  add_file_commands(card);
  add_pin_commands(card);
  add_key_commands(card);
  if (aid_ == kAid) add_hash_commands(card);
  files.install(card, aid_);
  on_selection_elsewhere(card, aid_, [this] {
    user_pin.verified = false;
    sync_pin_record();
  });
}

void Gost2Applet::add_record_commands(EtokenCard& card) {
  card.on_prefix(aid_, "80 38 20", [this](const Command& c) {
    // P2 names the record. find is used so that asking for a missing one does not create it.
    const auto r = records.find(c.p2);
    if (c.p1 != 0x20 || r == records.end()) return reply(sw::kWrongP1P2);
    return reply(r->second, sw::kOk);
  });
  card.on_prefix(aid_, "80 38 30 01", [this](const Command& c) {
    // Only record 01 can be written this way; 80 38 20 01 then reads it back.
    records[0x01] = c.data;
    return reply(sw::kOk);
  });
}

void Gost2Applet::add_random_commands(EtokenCard& card) {
  // The answer is 32 bytes whatever Le asks for.
  card.on_prefix(aid_, "80 3E D0 00", [](const Command&) { return reply(random_bytes(32), sw::kOk); });
}

void Gost2Applet::add_sespake_commands(EtokenCard& card) {
  // 80 4E 10 P2 Lc [role] 01 point(64) Le: the card's point; 80 4E 20 00 20 confirmation(32) Le:
  // the card's confirmation.
  card.on_prefix(aid_, "80 4E 10", [this](const Command& c) {
    // 66 bytes mean a role byte comes first, which moves the 01 mark to index 1; with 65 it is at
    // index 0. The size is tested before the mark, so short data is never indexed.
    const size_t with_role = c.data.size() == 66 ? 1 : 0;
    if ((c.data.size() != 65 && c.data.size() != 66) || c.data[with_role] != 0x01) return reply(sw::kWrongData);
    // The first step is accepted at any time and starts the exchange over. The answer is the
    // stored card_point, whatever point came in.
    sespake_step = 1;
    sespake_p2 = c.p2;
    return reply(card_point, sw::kOk);
  });
  card.on_prefix(aid_, "80 4E 20 00", [this](const Command& c) {
    // Only a confirmation right after the first step is taken; once it succeeds the step is 2, and
    // repeating it gives 6985.
    if (sespake_step != 1) return reply(sw::kConditionsNotSatisfied);
    if (c.data.size() != 32) return reply(sw::kWrongData);
    sespake_step = 2;
    return reply(card_confirmation, sw::kOk);
  });
  card.on_prefix(aid_, "80 4E 30 00", [this](const Command& c) {
    if (c.data.size() != 1 || (c.data[0] != 0 && c.data[0] != 2 && c.data[0] != 3)) return reply(sw::kWrongData);
    // Indexing creates record 00 if it is absent. A record under 24 bytes has no byte 23, so it
    // stays unchanged and the command still answers 9000.
    Bytes& info = records[0x00];
    if (info.size() > 23) info[23] = c.data[0];
    return reply(sw::kOk);
  });
  // A reset sends the exchange back to its start, so a confirmation left over from before it is
  // refused.
  card.on_reset([this] { sespake_step = 0; });
}

void Gost2Applet::add_session_commands(EtokenCard& card) {
  card.on_prefix(aid_, "80 AA 10", [this](const Command& c) {
    // P2 becomes the mode, replacing an earlier one without an error; 80 AA 20 00 or a reset
    // clears it.
    session_mode = c.p2;
    return reply(sw::kOk);
  });
  card.on_prefix(aid_, "80 AA 20 00", [this](const Command&) {
    session_mode.reset();
    return reply(sw::kOk);
  });
  card.on_reset([this] { session_mode.reset(); });
}

void FknApplet::install(EtokenCard& card) {
  dir_access = 0x25;
  user_auth = card.options().user_auth;
  Gost2Applet::install(card);
  add_verifier_commands(card);
  add_reset_commands(card);
  // Set after the shared install has prepared user_pin. The selection hook can still clear it
  // later, when the applet is selected from another one.
  user_pin.verified = user_auth;
}

void FknApplet::add_verifier_commands(EtokenCard& card) {
  // 80 0A 20 00 56: role, prefix(4), index, salt(16), point(64).
  card.on_prefix(aid_, "80 0A 20 00", [this](const Command& c) {
    // 1 + 4 + 1 + 16 + 64 = 86, which is the 56 hex of Lc. The fixed size makes the slices below
    // valid.
    if (c.data.size() != 86) return reply(sw::kWrongLength);
    const uint8_t role = c.data[0];
    if (role != 2 && role != 4) return reply(sw::kWrongData);
    // Bytes 1 to 21 (prefix, index and salt) become a record that 80 38 20 0C or 0D can read; the
    // 64 bytes from 22 on are kept apart by role.
    records[role == 2 ? 0x0C : 0x0D] = Bytes(c.data.begin() + 1, c.data.begin() + 22);
    verifiers[role] = Bytes(c.data.begin() + 22, c.data.end());
    return reply(sw::kOk);
  });
}

// ---- GOST ----------------------------------------------------------------------------------------

const Bytes GostApplet::kAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02};

void GostApplet::install(EtokenCard& card) {
  card.add_applet(kAid);
  const Options& o = card.options();
  // These two values bound the size of pins.
  const char* values[] = {"87654321", "12345678"};
  for (size_t i = 0; i < pins.size(); ++i) {
    pins[i].value = Bytes(values[i], values[i] + 8);
    pins[i].limit = uint8_t(o.tries);
  }
  // Without the option the size is 32768, set on each install.
  free_memory = o.memory.value_or(32768);
  add_status_commands(card);
  add_label_commands(card);
  add_object_commands(card);
  add_pin_commands(card);
  on_selection_elsewhere(card, kAid, [this] {
    for (auto& p : pins) p.verified = false;
    sync_status();
  });
}

void GostApplet::add_status_commands(EtokenCard& card) {
  // Lc and the data byte are part of the pattern, so a request with other data falls through to
  // later rules.
  card.on_prefix(kAid, "80 15 10 00 01 01", [this](const Command&) { return reply(status, sw::kOk); });
  card.on_prefix(kAid, "80 14 40 00 02", [](const Command& c) {
    // The five bytes 80 14 40 00 02 alone match too, but parse as Le 2 without data; this keeps
    // the count from being read out of nothing.
    if (c.data.size() != 2) return reply(sw::kWrongLength);
    // The data is the count, high byte first: 00 10 asks for 16 random bytes.
    return reply(random_bytes(size_t(c.data[0]) << 8 | c.data[1]), sw::kOk);
  });
}

void GostApplet::add_label_commands(EtokenCard& card) {
  card.on_prefix(kAid, "80 17 10 00 01 01", [this](const Command&) {
    // A length byte leads the label here, where DataStoreApplet sends the label bare: 5 characters
    // give 05 and then the characters.
    Bytes answer{uint8_t(label.size())};
    answer.insert(answer.end(), label.begin(), label.end());
    return reply(answer, sw::kOk);
  });
  card.on_prefix(kAid, "80 17 20 00", [this](const Command& c) {
    label = c.data;
    return reply(sw::kOk);
  });
}

// ---- JaCarta-3 application manager ----------------------------------------------------------------

const Bytes JaCarta3Manager::kAid{0xA0, 0x00, 0x00, 0x04, 0x48, 0xFF, 0x00, 0x00};

// 44 data bytes: the 24-bit count at 16, the factor at 20 and the free memory in the last four,
// each little-endian.
Bytes JaCarta3Manager::memory_record() const {
  // Starting from zeros makes the bytes that no field covers read as 00.
  Bytes r(44, 0x00);
  // The mask leaves byte 19 at zero: a count of 0x010203 fills 16 to 19 with 03 02 01 00.
  put_le32(r, 16, count & 0xFFFFFF);
  put_le32(r, 20, factor);
  put_le32(r, 40, free_memory);
  return r;
}

void JaCarta3Manager::install(EtokenCard& card) {
  card.add_applet(kAid);
  // The record is built for each query, so later changes to the counters show in the next answer.
  card.on_prefix(kAid, "80 EC A2 10", [this](const Command&) { return reply(memory_record(), sw::kOk); });
}

}  // namespace vcard::etoken
