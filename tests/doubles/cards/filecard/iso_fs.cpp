/*
 * Keeps elementary files in a map by identifier and serves SELECT and BINARY commands on them for
 * the card models built on it. A model fills the map with add_ef; select_ef then records the
 * current identifier, which binary looks up again for each read or write.
 */
#include "cards/filecard/iso_fs.h"

namespace vcard::filecard {

void IsoFsCard::add_ef(uint16_t id, uint16_t df, unsigned number, std::size_t size) {
  efs_[id] = Ef{File{Bytes(size, 0), true, 0}, df, number};
}

IsoFsCard::Ef* IsoFsCard::ef(uint16_t id) {
  auto it = efs_.find(id);
  return it == efs_.end() ? nullptr : &it->second;
}

namespace {
uint8_t hi(std::size_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t lo(std::size_t v) { return static_cast<uint8_t>(v); }

Bytes tag85(uint16_t id, std::size_t size) {
  Bytes v(16, 0);
  v[2] = hi(id);
  v[3] = lo(id);
  v[6] = hi(size);
  v[7] = lo(size);
  Bytes a = {0x85, 0x10};
  a.insert(a.end(), v.begin(), v.end());
  return a;
}
}  // namespace

Bytes IsoFsCard::select_ef(uint16_t id, bool with_answer) {
  Ef* e = ef(id);
  if (e == nullptr) return reply(sw::kFileNotFound);
  // Set only after the lookup succeeds, so a failed SELECT leaves the earlier EF current.
  current_ = id;
  if (!with_answer) return reply(sw::kOk);
  const std::size_t size = e->file.data.size();
  if (template_ == Template::kTag85) return reply(tag85(id, size), sw::kOk);
  const uint8_t tag = template_ == Template::kFcp62 ? 0x62 : 0x6F;
  // The length 0x0B covers three objects: 4 bytes of size, 3 of descriptor and 4 of identifier.
  return reply({tag, 0x0B, 0x80, 0x02, hi(size), lo(size), 0x82, 0x01, 0x01, 0x83, 0x02, hi(id), lo(id)}, sw::kOk);
}

Bytes IsoFsCard::df_answer(uint16_t df) const {
  if (template_ == Template::kTag85) return tag85(df, 0);
  return {0x6F, 0x04, 0x83, 0x02, hi(df), lo(df)};
}

Bytes IsoFsCard::binary(const Command& c, uint16_t missing_login, uint16_t past_end) {
  if (!current_) return reply(0x6986);
  Ef& e = efs_.at(*current_);
  // The top bit of P1 is dropped before scaling: with unit_ 4, P1-P2 0010 means byte 64.
  const std::size_t offset = static_cast<std::size_t>(c.p1p2() & 0x7FFF) * unit_;
  if (c.ins == 0xB0) {
    if (needs_pin_to_read(e.number, e.file) && !user_.verified) return reply(missing_login);
    return read(e.file, offset, c.ne, past_end);
  }
  // Any instruction other than B0 is handled as a write, so callers must filter first.
  if (!user_.verified) return reply(missing_login);
  return reply(write(e.file, offset, c.data, past_end));
}

Bytes IsoFsCard::ascii_block(const std::string& pin, uint8_t pad) {
  Bytes b(8, pad);
  std::copy(pin.begin(), pin.end(), b.begin());
  return b;
}

Bytes IsoFsCard::packed_block(const std::string& pin, uint8_t pad) {
  const Bytes a = ascii_block(pin, pad);
  Bytes p(4);
  // PIN "1234" with pad '7' packs to 12 34 77 77.
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((a[2 * i] & 0x0F) << 4 | (a[2 * i + 1] & 0x0F));
  return p;
}

}  // namespace vcard::filecard
