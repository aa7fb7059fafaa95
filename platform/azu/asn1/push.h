// An incremental BER tokenizer for input that arrives in slices of any size (streamed message
// decoders). Bytes are pushed as they come; the caller's parser walks them with enter/end/whole
// and consumes content octets itself. Definite and indefinite lengths, nesting to depth 64, and
// every definite length bounded by the innermost definite parent.
//
// Results: 0 (done), kNeed (more input is needed; nothing consumed), kOpen (frame_end: the
// frame goes on) or a negative ASN1_E_* status (ASN1_E_BAD_TAG, ASN1_E_STRING_OVERFLOW for an
// element over its cap, ASN1_E_TOO_DEEP, ASN1_E_BAD_LENGTH for everything else malformed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/asn1/errors.h"

namespace azu::asn1 {

struct PushHeader {
  uint8_t tag0 = 0;  // the first identifier octet
  bool constructed = false;
  size_t hlen = 0;   // identifier and length octets
  bool indefinite = false;
  uint64_t clen = 0;  // contents length when definite
};

// The identifier and length at p[0..n): 0, PushTokenizer::kNeed or a negative status.
int parse_push_header(const uint8_t* p, size_t n, PushHeader& h);

class PushTokenizer {
 public:
  static constexpr int kNeed = 1;
  static constexpr int kOpen = 2;
  static constexpr size_t kMaxDepth = 64;

  PushTokenizer() = default;
  PushTokenizer(const PushTokenizer&) = delete;
  PushTokenizer& operator=(const PushTokenizer&) = delete;
  ~PushTokenizer();

  // Appends a slice; final says no more input follows (an indefinite element is then walked
  // at once instead of waiting for the buffer to grow).
  void push(const uint8_t* p, size_t n, bool final);
  // Drops the consumed bytes once they are the larger part of the buffer.
  void compact();
  // Wipes and frees the buffer.
  void release();

  size_t avail() const { return buf_.size() - head_; }
  const uint8_t* at() const { return buf_.data() + head_; }
  uint64_t pos() const { return pos_; }  // absolute offset of at()
  void consume(size_t n) {
    head_ += n;
    pos_ += n;
  }
  size_t depth() const { return stack_.size(); }
  int top_kind() const { return stack_.empty() ? -1 : stack_.back().kind; }
  // The innermost definite end (UINT64_MAX when none).
  uint64_t limit() const;

  // The header at the cursor, not consumed.
  int peek(PushHeader& h) const { return parse_push_header(at(), avail(), h); }
  // Enters the constructed element at the cursor if its first identifier octet is tag0.
  int enter(uint8_t tag0, int kind);
  // Enters the element whose header h was peeked at the cursor.
  int open(const PushHeader& h, int kind);
  // The current frame's end: 0 (ended and left; an end-of-contents pair consumed), kOpen, kNeed.
  int frame_end();
  // The next element whole (at most max bytes): 0 with p/n pointing into the buffer (valid until
  // the next push or compact), consumed.
  int whole(size_t max, const uint8_t*& p, size_t& n);
  // Consumes the header of the primitive element h (peeked at the cursor) after checking that
  // its contents fit in the parent; its contents are then the caller's to consume.
  int begin_primitive(const PushHeader& h);

 private:
  struct Frame {
    int kind;
    bool indefinite;
    uint64_t end;
  };
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  uint64_t pos_ = 0;
  std::vector<Frame> stack_;
  size_t retry_at_ = 0;
  bool final_ = false;
};

}  // namespace azu::asn1
