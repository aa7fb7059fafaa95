// A minimal forward walk over DER elements, for the few small records the clients read by hand
// (ESS certificate identifiers, response envelopes). Every length is checked against its parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace azu::pki {

struct DerElement {
  uint8_t tag = 0;
  const uint8_t* start = nullptr;    // first byte of the header
  const uint8_t* content = nullptr;
  size_t length = 0;                 // of the content
  size_t total() const { return static_cast<size_t>(content - start) + length; }
};

// Reads the element at p (p < end). False on a malformed or overlong element, multi-byte tags and
// indefinite lengths included.
inline bool der_read(const uint8_t* p, const uint8_t* end, DerElement& e) {
  if (p == nullptr || p >= end || end - p < 2) return false;
  e.start = p;
  e.tag = p[0];
  if ((e.tag & 0x1F) == 0x1F) return false;
  size_t n = p[1];
  const uint8_t* q = p + 2;
  if (n & 0x80) {
    size_t k = n & 0x7F;
    if (k == 0 || k > 4 || static_cast<size_t>(end - q) < k) return false;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = (n << 8) | q[i];
    q += k;
  }
  if (static_cast<size_t>(end - q) < n) return false;
  e.content = q;
  e.length = n;
  return true;
}

// The children of a constructed element; false when they do not fill it exactly.
inline bool der_children(const DerElement& parent, std::vector<DerElement>& out) {
  out.clear();
  const uint8_t* p = parent.content;
  const uint8_t* end = parent.content + parent.length;
  while (p < end) {
    DerElement e;
    if (!der_read(p, end, e)) return false;
    out.push_back(e);
    p = e.content + e.length;
  }
  return true;
}

}  // namespace azu::pki
