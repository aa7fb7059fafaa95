#include "cards/tlv.h"

namespace vcard {

namespace {

Bytes tag_bytes(uint32_t tag) {
  Bytes out;
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(tag >> shift);
    if (b || started || shift == 0) {
      out.push_back(b);
      started = true;
    }
  }
  return out;
}

}  // namespace

bool tag_is_constructed(uint32_t tag) {
  Bytes b = tag_bytes(tag);
  return (b[0] & 0x20) != 0;
}

std::optional<Tlv> read_tlv(const uint8_t* data, std::size_t size, std::size_t& pos) {
  std::size_t p = pos;
  if (p >= size) return std::nullopt;
  uint32_t tag = data[p++];
  if ((tag & 0x1F) == 0x1F) {
    for (int n = 1;; ++n) {
      if (p >= size || n > 3) return std::nullopt;
      uint8_t b = data[p++];
      tag = tag << 8 | b;
      if (!(b & 0x80)) break;
    }
  }
  if (p >= size) return std::nullopt;
  std::size_t length = data[p++];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || size - p < count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | data[p++];
  }
  if (size - p < length) return std::nullopt;
  Tlv t;
  t.tag = tag;
  t.value.assign(data + p, data + p + length);
  t.encoded_size = p + length - pos;
  pos = p + length;
  return t;
}

std::optional<std::vector<Tlv>> read_tlvs(const uint8_t* data, std::size_t size) {
  std::vector<Tlv> out;
  std::size_t pos = 0;
  while (pos < size) {
    auto t = read_tlv(data, size, pos);
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}

const Tlv* find_tlv(const std::vector<Tlv>& objects, uint32_t tag) {
  for (const Tlv& t : objects)
    if (t.tag == tag) return &t;
  return nullptr;
}

Bytes tlv_length(std::size_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  Bytes digits;
  for (std::size_t v = length; v; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

void append_tlv(Bytes& out, uint32_t tag, const Bytes& value) {
  Bytes t = tag_bytes(tag);
  Bytes l = tlv_length(value.size());
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), value.begin(), value.end());
}

Bytes tlv(uint32_t tag, const Bytes& value) {
  Bytes out;
  append_tlv(out, tag, value);
  return out;
}

}  // namespace vcard
