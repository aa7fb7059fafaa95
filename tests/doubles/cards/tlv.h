// BER-TLV on the card side (ISO/IEC 7816-4 tags of up to four bytes, definite lengths of up to
// four bytes), for the data objects models read from commands and write into answers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cards/card.h"

namespace vcard {

// A tag is kept as the number its bytes spell: 0x5F2D, 0x9F7F, 0x87.
struct Tlv {
  uint32_t tag = 0;
  Bytes value;
  std::size_t encoded_size = 0;  // tag, length and value as they stood in the input
};

bool tag_is_constructed(uint32_t tag);

// Reads one object at pos and moves pos past it. Nothing (pos unchanged) on a truncated or
// malformed object: a tag or length longer than four bytes, the indefinite form, a value running
// past size. Padding bytes 00 and FF before a tag are not skipped.
std::optional<Tlv> read_tlv(const uint8_t* data, std::size_t size, std::size_t& pos);
// Every object of a sequence, or nothing when any is malformed.
std::optional<std::vector<Tlv>> read_tlvs(const uint8_t* data, std::size_t size);
inline std::optional<std::vector<Tlv>> read_tlvs(const Bytes& b) { return read_tlvs(b.data(), b.size()); }
// The first object of a sequence with the tag, or null.
const Tlv* find_tlv(const std::vector<Tlv>& objects, uint32_t tag);

// The length field in its shortest definite form (81 xx from 128, 82 xxxx from 256, ...).
Bytes tlv_length(std::size_t length);
// tag || length || value.
Bytes tlv(uint32_t tag, const Bytes& value);
// Appends tlv(tag, value) to out.
void append_tlv(Bytes& out, uint32_t tag, const Bytes& value);

}  // namespace vcard
