/*
 * Converts between raw command bytes and Command, and puts status words at the end of answers.
 * parse tells the forms apart by the total length and the fifth byte, and checks each length field
 * against the size before it copies data. build writes the same layout back, and status_of reads
 * the two bytes that the reply overloads append.
 */
#include "cards/apdu.h"

namespace vcard {

namespace {

// An Le byte of 00 stands for 256, as 0 could not be a useful length; 10 hex gives 16.
uint32_t short_le(uint8_t b) { return b == 0 ? 256 : b; }
uint32_t extended_le(uint8_t hi, uint8_t lo) {
  uint32_t v = static_cast<uint32_t>(hi << 8 | lo);
  return v == 0 ? 65536 : v;
}

}  // namespace

std::optional<Command> parse(const Bytes& a) {
  if (a.size() < 4) return std::nullopt;
  Command c;
  c.cla = a[0];
  c.ins = a[1];
  c.p1 = a[2];
  c.p2 = a[3];
  const std::size_t n = a.size();
  if (n == 4) return c;
  if (n == 5) {
    c.apdu_case = 2;
    c.has_le = true;
    c.ne = short_le(a[4]);
    return c;
  }
  // A nonzero fifth byte is a short Lc. With Lc 2 the total must be 7, or 8 when an Le byte
  // follows the data.
  if (a[4] != 0) {
    const std::size_t lc = a[4];
    if (n != 5 + lc && n != 6 + lc) return std::nullopt;
    c.data.assign(a.begin() + 5, a.begin() + 5 + lc);
    c.apdu_case = 3;
    if (n == 6 + lc) {
      c.apdu_case = 4;
      c.has_le = true;
      c.ne = short_le(a[n - 1]);
    }
    return c;
  }
  // Extended forms: 00 then two bytes.
  if (n < 7) return std::nullopt;
  c.extended = true;
  if (n == 7) {
    c.apdu_case = 2;
    c.has_le = true;
    c.ne = extended_le(a[5], a[6]);
    return c;
  }
  const std::size_t lc = static_cast<std::size_t>(a[5] << 8 | a[6]);
  // Example: 00 01 00 gives Lc 256, so the total must be 263, or 265 with a two-byte Le.
  if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return std::nullopt;
  c.data.assign(a.begin() + 7, a.begin() + 7 + lc);
  c.apdu_case = 3;
  if (n == 9 + lc) {
    c.apdu_case = 4;
    c.has_le = true;
    c.ne = extended_le(a[n - 2], a[n - 1]);
  }
  return c;
}

Bytes build(const Command& c) {
  Bytes out = c.header();
  // One form covers both length fields, so a large Ne also widens Lc.
  const bool ext = c.extended || c.data.size() > 255 || (c.has_le && c.ne > 256);
  if (!c.data.empty()) {
    if (ext) {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(c.data.size() >> 8));
    }
    out.push_back(static_cast<uint8_t>(c.data.size()));
    out.insert(out.end(), c.data.begin(), c.data.end());
  }
  if (c.has_le) {
    if (ext) {
      // The 00 marker is written once: with data it already stands before Lc. The casts turn Ne
      // 65536 into 00 00 and a short 256 into 00, which parse reads back.
      if (c.data.empty()) out.push_back(0);
      out.push_back(static_cast<uint8_t>(c.ne >> 8));
    }
    out.push_back(static_cast<uint8_t>(c.ne));
  }
  return out;
}

Bytes reply(uint16_t status) { return {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)}; }

Bytes reply(const uint8_t* data, std::size_t size, uint16_t status) {
  Bytes out(data, data + size);
  out.push_back(static_cast<uint8_t>(status >> 8));
  out.push_back(static_cast<uint8_t>(status));
  return out;
}

Bytes reply(const Bytes& data, uint16_t status) { return reply(data.data(), data.size(), status); }

uint16_t status_of(const Bytes& r) {
  if (r.size() < 2) return 0;
  return static_cast<uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

}  // namespace vcard
