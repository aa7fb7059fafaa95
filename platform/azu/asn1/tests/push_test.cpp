// The incremental BER tokenizer: any slicing, indefinite elements, the depth limit and lengths
// bounded by the parent.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "azu/asn1/push.h"
#include "test_helpers.h"

namespace {

using azu::asn1::PushHeader;
using azu::asn1::PushTokenizer;
using asn1test::Bytes;

// Walks SEQUENCE { x } with x whole, the input pushed one byte at a time: the result of whole().
int walk_one_byte(const Bytes& in, Bytes& element) {
  PushTokenizer t;
  bool entered = false;
  for (size_t i = 0; i < in.size(); ++i) {
    t.push(&in[i], 1, i + 1 == in.size());
    if (!entered) {
      int st = t.enter(0x30, 0);
      if (st == PushTokenizer::kNeed) continue;
      if (st) return st;
      entered = true;
    }
    const uint8_t* p;
    size_t n;
    int st = t.whole(1 << 20, p, n);
    if (st == PushTokenizer::kNeed) continue;
    if (st) return st;
    element.assign(p, p + n);
    return 0;
  }
  return PushTokenizer::kNeed;
}

TEST(Push, WholeElementsUnderAnySlicing) {
  struct Row {
    const char* what;
    const char* in;
    const char* element;
    int status;
  } rows[] = {
      {"definite", "3080 0403010203 0000", "0403010203", 0},
      {"indefinite nested", "3080 2480 040161 2480 040162 0000 0000 0000", "2480040161248004016200000000", 0},
      {"child past its parent", "3003 0405010203040506", "", ASN1_E_BAD_LENGTH},
      {"primitive with an indefinite length", "3080 0480 0000", "", ASN1_E_BAD_LENGTH},
      {"five length octets", "3080 048500000000010000", "", ASN1_E_STRING_OVERFLOW},
  };
  for (const Row& r : rows) {
    Bytes el;
    EXPECT_EQ(walk_one_byte(asn1test::hex(r.in), el), r.status) << r.what;
    if (!r.status) {
      EXPECT_EQ(el, asn1test::hex(r.element)) << r.what;
    }
  }
}

TEST(Push, DepthLimitAndCompaction) {
  Bytes deep;
  for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0x30, 0x80});
  PushTokenizer t;
  t.push(deep.data(), deep.size(), false);
  int st = 0;
  size_t entered = 0;
  while ((st = t.enter(0x30, 0)) == 0) ++entered;
  EXPECT_EQ(entered, PushTokenizer::kMaxDepth);
  EXPECT_EQ(st, ASN1_E_TOO_DEEP);

  // Consumed input is dropped as more arrives, so a long primitive passes in constant memory.
  PushTokenizer u;
  Bytes head = asn1test::hex("3080 0483100000");
  u.push(head.data(), head.size(), false);
  ASSERT_EQ(u.enter(0x30, 0), 0);
  PushHeader h;
  ASSERT_EQ(u.peek(h), 0);
  ASSERT_EQ(u.begin_primitive(h), 0);
  Bytes piece(4096, 0xAB);
  uint64_t left = h.clen;
  while (left) {
    u.push(piece.data(), piece.size(), false);
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, u.avail()));
    u.consume(take);
    left -= take;
    u.compact();
    EXPECT_LE(u.avail(), piece.size());
  }
  EXPECT_EQ(u.pos(), head.size() + h.clen);
}

}  // namespace
