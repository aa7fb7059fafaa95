// The back-to-front DER writer and the SET OF ordering.
#include <algorithm>
#include <cstring>
#include <new>

#include "azu/asn1/der.h"
#include "azu/support/secure.h"

namespace azu::asn1 {

Writer::Writer() = default;

Writer::Writer(uint8_t* buf, size_t cap, Diag* diag)
    : buf_(buf), cap_(buf ? cap : 0), growing_(false), diag_(diag ? diag : &own_diag_) {}

Writer::Writer(Diag* diag) : diag_(diag ? diag : &own_diag_) {}

const uint8_t* Writer::data() const {
  if (growing_) return grow_.empty() ? nullptr : grow_.data() + grow_.size() - len_;
  return buf_ ? buf_ + cap_ - len_ : nullptr;
}

std::vector<uint8_t> Writer::bytes() const {
  const uint8_t* d = data();
  return d ? std::vector<uint8_t>(d, d + len_) : std::vector<uint8_t>();
}

void Writer::reset() {
  if (growing_ && !grow_.empty()) support_secure_wipe(grow_.data(), grow_.size());
  len_ = 0;
}

int Writer::reserve(size_t more) {
  size_t cap = growing_ ? grow_.size() : cap_;
  if (more <= cap - len_) return ASN1_OK;
  if (!growing_) return fail(ASN1_E_BUFFER_OVERFLOW);
  if (more > SIZE_MAX / 2 - len_) return fail(ASN1_E_NO_MEMORY);
  size_t want = std::max<size_t>({cap * 2, len_ + more, 256});
  try {
    std::vector<uint8_t> bigger(want);
    if (len_) std::memcpy(bigger.data() + want - len_, grow_.data() + grow_.size() - len_, len_);
    if (!grow_.empty()) support_secure_wipe(grow_.data(), grow_.size());
    grow_.swap(bigger);
  } catch (const std::bad_alloc&) {
    return fail(ASN1_E_NO_MEMORY);
  }
  return ASN1_OK;
}

int Writer::put(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  if (n > 0x7FFFFFFF) return fail(ASN1_E_BAD_LENGTH);
  AZU_ASN1_TRY(reserve(n));
  len_ += n;
  std::memcpy(const_cast<uint8_t*>(data()), p, n);
  return static_cast<int>(n);
}

int Writer::put_header(ASN1TAG tag, size_t content_len) {
  uint8_t h[16];
  size_t k = sizeof h;
  // Length, minimal definite form.
  if (content_len > 0xFFFFFFFFull) return fail(ASN1_E_BAD_LENGTH);
  if (content_len < 0x80) {
    h[--k] = static_cast<uint8_t>(content_len);
  } else {
    size_t v = content_len, cnt = 0;
    while (v) {
      h[--k] = static_cast<uint8_t>(v & 0xFF);
      v >>= 8;
      ++cnt;
    }
    h[--k] = static_cast<uint8_t>(0x80 | cnt);
  }
  // Identifier.
  uint32_t num = ASN1_TAG_NUMBER(tag);
  uint8_t first = static_cast<uint8_t>((ASN1_TAG_CLASS(tag) << 6) | (ASN1_TAG_CONSTRUCTED(tag) ? 0x20 : 0));
  if (num < 31) {
    h[--k] = static_cast<uint8_t>(first | num);
  } else {
    bool last = true;
    do {
      h[--k] = static_cast<uint8_t>((num & 0x7F) | (last ? 0 : 0x80));
      last = false;
      num >>= 7;
    } while (num);
    h[--k] = static_cast<uint8_t>(first | 0x1F);
  }
  return put(h + k, sizeof h - k);
}

int Writer::wrap(ASN1TAG tag, size_t mark) {
  size_t content = len_ - mark;
  int h = put_header(tag, content);
  if (h < 0) return h;
  if (content + static_cast<size_t>(h) > 0x7FFFFFFF) return fail(ASN1_E_BAD_LENGTH);
  return static_cast<int>(content + static_cast<size_t>(h));
}

int finish_record(Writer& w, size_t mark, ASN1TAG tag, int tagging) {
  if (tagging == ASN1_EXPLICIT) return w.wrap(tag, mark);
  return static_cast<int>(w.size() - mark);
}

bool der_set_less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t m = std::min(a.size(), b.size());
  int c = m ? std::memcmp(a.data(), b.data(), m) : 0;
  if (c) return c < 0;
  // The shorter one is padded with zero octets: the longer is greater only past a non-zero octet.
  if (b.size() > m) return std::any_of(b.begin() + static_cast<long>(m), b.end(), [](uint8_t x) { return x != 0; });
  return false;
}

int put_sorted(Writer& w, std::vector<std::vector<uint8_t>>& encodings) {
  std::stable_sort(encodings.begin(), encodings.end(), der_set_less);
  int total = 0;
  for (size_t i = encodings.size(); i-- > 0;) {
    AZU_ASN1_TRY(w.put(encodings[i].data(), encodings[i].size()));
    total += static_cast<int>(encodings[i].size());
  }
  return total;
}

int put_set(Writer& w, std::vector<std::vector<uint8_t>>& components, ASN1TAG tag) {
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    Header h;
    const auto& c = components[i];
    if (parse_header(c.data(), c.size(), h, false, true) != ASN1_OK || h.header_len + h.content_len != c.size())
      return w.fail(ASN1_E_BAD_VALUE);
    order.emplace_back((static_cast<uint64_t>(ASN1_TAG_CLASS(h.tag)) << 32) | ASN1_TAG_NUMBER(h.tag), i);
  }
  std::stable_sort(order.begin(), order.end());
  size_t mark = w.size();
  for (size_t k = order.size(); k-- > 0;) {
    const auto& c = components[order[k].second];
    AZU_ASN1_TRY(w.put(c.data(), c.size()));
  }
  return w.wrap(tag, mark);
}

}  // namespace azu::asn1
