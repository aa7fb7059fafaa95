// TLV searches over card answers: simple TLV (tag, one length byte, value) and one BER-TLV object
// whose value holds simple-TLV elements.
#include <cstring>

#include "carriers/pcsc.h"

namespace {

// The simple-TLV element of tag in buf[0..n): 0 with the value copied, else 2.
uint32_t find_simple(uint8_t tag, const uint8_t* buf, uint64_t n, uint8_t* out, uint64_t* out_len) {
  uint64_t pos = 0;
  while (pos < n) {
    uint8_t t = buf[pos];
    if (t == 0xFF || pos + 1 >= n) return SUPSYS_ERR_NOT_FOUND;
    uint8_t len = buf[pos + 1];
    if (len == 0xFF || len > n - pos - 2) return SUPSYS_ERR_NOT_FOUND;
    if (t == tag) {
      if (len > *out_len || (len != 0 && out == nullptr)) return SUPSYS_ERR_NOT_FOUND;
      if (len != 0) memcpy(out, buf + pos + 2, len);
      *out_len = len;
      return 0;
    }
    pos += 2u + len;
  }
  return SUPSYS_ERR_NOT_FOUND;
}

}  // namespace

extern "C" {

uint32_t simple_tlv_search(TSimpleTlvSearch* rec) {
  if (rec == nullptr || rec->buf == nullptr) return SUPSYS_ERR_NOT_FOUND;
  return find_simple(rec->tag, rec->buf, rec->buf_len, rec->out, &rec->out_len);
}

uint32_t ber_tlv_search(TBerTlvSearch* rec) {
  if (rec == nullptr || rec->buf == nullptr || rec->buf_len == 0) return SUPSYS_ERR_NOT_FOUND;
  const uint8_t* p = rec->buf;
  uint64_t n = rec->buf_len;
  uint64_t pos = 0;
  uint8_t first = p[pos++];
  uint8_t number = first & 0x1F;
  if (number == 0x1F) {
    if (pos >= n || (p[pos] & 0x8F) != 0) return SUPSYS_ERR_NOT_FOUND;
    number = p[pos++];
  }
  if ((first >> 5) != rec->class_bits || number != rec->tag_number) return SUPSYS_ERR_NOT_FOUND;
  if (pos >= n) return SUPSYS_ERR_NOT_FOUND;
  uint8_t l0 = p[pos++];
  uint64_t len = l0;
  if (l0 >= 0x80) {
    if (l0 > 0x88) return SUPSYS_ERR_NOT_FOUND;
    unsigned count = l0 & 0x7F;
    if (count > n - pos) return SUPSYS_ERR_NOT_FOUND;
    len = 0;
    for (unsigned i = 0; i < count; ++i) len = (len << 8) | p[pos++];
  }
  uint64_t rest = n - pos;
  return find_simple(rec->inner_tag, p + pos, len < rest ? len : rest, rec->out, &rec->out_len);
}

}  // extern "C"
