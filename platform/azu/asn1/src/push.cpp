// The incremental BER tokenizer.
#include "azu/asn1/push.h"

#include <algorithm>
#include <cstring>

namespace azu::asn1 {

namespace {

// Length of the whole element at p[0..n), indefinite ones walked to their end-of-contents.
int whole_len(const uint8_t* p, size_t n, size_t& total, size_t depth) {
  if (depth > PushTokenizer::kMaxDepth) return ASN1_E_TOO_DEEP;
  PushHeader h;
  int st = parse_push_header(p, n, h);
  if (st) return st;
  if (!h.indefinite) {
    if (h.clen > n - h.hlen) return PushTokenizer::kNeed;
    total = h.hlen + static_cast<size_t>(h.clen);
    return 0;
  }
  size_t at = h.hlen;
  for (;;) {
    if (n - at < 2) return PushTokenizer::kNeed;
    if (p[at] == 0 && p[at + 1] == 0) {
      total = at + 2;
      return 0;
    }
    size_t child = 0;
    st = whole_len(p + at, n - at, child, depth + 1);
    if (st) return st;
    at += child;
  }
}

}  // namespace

int parse_push_header(const uint8_t* p, size_t n, PushHeader& h) {
  if (n < 1) return PushTokenizer::kNeed;
  h = PushHeader{};
  h.tag0 = p[0];
  h.constructed = (p[0] & 0x20) != 0;
  size_t i = 1;
  if ((p[0] & 0x1F) == 0x1F) {
    for (size_t k = 0;; ++k) {
      if (i >= n) return PushTokenizer::kNeed;
      if (k >= 4) return ASN1_E_BAD_LENGTH;
      uint8_t b = p[i++];
      if (!(b & 0x80)) break;
    }
  }
  if (i >= n) return PushTokenizer::kNeed;
  uint8_t l = p[i++];
  if (l < 0x80) {
    h.clen = l;
  } else if (l == 0x80) {
    if (!h.constructed) return ASN1_E_BAD_LENGTH;
    h.indefinite = true;
  } else {
    size_t k = l & 0x7F;
    if (k > 4) return ASN1_E_STRING_OVERFLOW;
    if (n - i < k) return PushTokenizer::kNeed;
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) v = (v << 8) | p[i + j];
    i += k;
    h.clen = v;
  }
  h.hlen = i;
  return 0;
}

PushTokenizer::~PushTokenizer() { release(); }

void PushTokenizer::push(const uint8_t* p, size_t n, bool final) {
  if (n) buf_.insert(buf_.end(), p, p + n);
  final_ = final;
}

void PushTokenizer::compact() {
  if (head_ > buf_.size() / 2) {
    std::fill(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_), 0);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void PushTokenizer::release() {
  std::fill(buf_.begin(), buf_.end(), 0);
  std::vector<uint8_t>().swap(buf_);
  head_ = 0;
}

uint64_t PushTokenizer::limit() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
    if (!it->indefinite) return it->end;
  return UINT64_MAX;
}

int PushTokenizer::frame_end() {
  const Frame& f = stack_.back();
  if (!f.indefinite) {
    if (pos_ == f.end) {
      stack_.pop_back();
      return 0;
    }
    return kOpen;
  }
  if (avail() < 2) {
    if (avail() == 1 && at()[0] != 0) return kOpen;
    return kNeed;
  }
  if (at()[0] == 0 && at()[1] == 0) {
    consume(2);
    stack_.pop_back();
    return 0;
  }
  if (at()[0] == 0) return ASN1_E_BAD_LENGTH;
  return kOpen;
}

int PushTokenizer::enter(uint8_t tag0, int kind) {
  PushHeader h;
  int st = peek(h);
  if (st) return st;
  if (h.tag0 != tag0) return ASN1_E_BAD_TAG;
  return open(h, kind);
}

int PushTokenizer::open(const PushHeader& h, int kind) {
  if (stack_.size() >= kMaxDepth) return ASN1_E_TOO_DEEP;
  uint64_t lim = limit();
  uint64_t end = pos_ + h.hlen + h.clen;
  if (!h.indefinite && (end > lim || end < pos_)) return ASN1_E_BAD_LENGTH;
  if (h.indefinite && pos_ + h.hlen + 2 > lim) return ASN1_E_BAD_LENGTH;
  consume(h.hlen);
  stack_.push_back({kind, h.indefinite, end});
  return 0;
}

int PushTokenizer::begin_primitive(const PushHeader& h) {
  if (pos_ + h.hlen + h.clen > limit()) return ASN1_E_BAD_LENGTH;
  consume(h.hlen);
  return 0;
}

int PushTokenizer::whole(size_t max, const uint8_t*& p, size_t& n) {
  PushHeader h;
  int st = peek(h);
  if (st) return st;
  if (!h.indefinite) {
    if (h.hlen + h.clen > max) return ASN1_E_STRING_OVERFLOW;
    if (pos_ + h.hlen + h.clen > limit()) return ASN1_E_BAD_LENGTH;
    if (avail() < h.hlen + h.clen) return kNeed;
    n = h.hlen + static_cast<size_t>(h.clen);
  } else {
    // Walked again only once the buffered input has doubled, so feeding one byte at a time
    // stays linear.
    if (!final_ && avail() < retry_at_) return kNeed;
    size_t total = 0;
    st = whole_len(at(), std::min(avail(), max), total, stack_.size());
    if (st == kNeed) {
      if (avail() >= max) return ASN1_E_STRING_OVERFLOW;
      retry_at_ = avail() * 2;
      return kNeed;
    }
    if (st) return st;
    if (pos_ + total > limit()) return ASN1_E_BAD_LENGTH;
    n = total;
  }
  retry_at_ = 0;
  p = at();
  consume(n);
  return 0;
}

}  // namespace azu::asn1
