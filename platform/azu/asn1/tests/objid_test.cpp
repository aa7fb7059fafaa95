// Object identifier records: text and contents round trips and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "azu/asn1/objid.h"

namespace {

std::vector<uint8_t> encode(const ASN1OBJID& o) {
  std::vector<uint8_t> out(ASN1_OBJID_MAX_CONTENT);
  int n = asn1_objid_encode(&o, out.data(), out.size());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? n : 0);
  return out;
}

TEST(ObjId, TextAndContentsRoundTrip) {
  struct Case { const char* text; std::vector<uint8_t> der; } cases[] = {
      {"1.2.643.7.1.1.1.1", {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01}},
      {"1.2.840.113549.1.9.4", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04}},
      {"2.999.3", {0x88, 0x37, 0x03}},
      {"0.0", {0x00}},
      {"2.5.29.37", {0x55, 0x1D, 0x25}},
      {"1.2.4294967295", {0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASN1OBJID o{};
    ASSERT_EQ(asn1_objid_from_text(&o, c.text, static_cast<size_t>(-1)), ASN1_OK);
    EXPECT_EQ(encode(o), c.der);
    ASN1OBJID back{};
    ASSERT_EQ(asn1_objid_decode(&back, c.der.data(), c.der.size()), ASN1_OK);
    EXPECT_TRUE(back == o);
    EXPECT_EQ(azu::asn1::oid_to_text(back), c.text);
  }
}

TEST(ObjId, BadTextRefused) {
  for (const char* t : {"", "1", "1.", ".1.2", "1..2", "3.1", "1.40", "01.2", "1.02", "1.2.4294967296",
                        "1.2.-3", "1.2 ", "+1.2", "1.2.a"}) {
    ASN1OBJID o{};
    EXPECT_EQ(asn1_objid_from_text(&o, t, static_cast<size_t>(-1)), ASN1_E_BAD_OID) << t;
  }
}

TEST(ObjId, BadContentsRefused) {
  std::vector<std::vector<uint8_t>> bad = {
      {},                                   // empty
      {0x2A, 0x85},                         // unterminated sub-identifier
      {0x2A, 0x80, 0x01},                   // leading 0x80 (non-minimal)
      {0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, // 2^32
  };
  for (const auto& b : bad) {
    ASN1OBJID o{};
    EXPECT_EQ(asn1_objid_decode(&o, b.data(), b.size()), ASN1_E_BAD_OID);
  }
}

TEST(ObjId, ArcLimit) {
  std::string text = "1.2";
  for (int i = 2; i < 128; ++i) text += ".7";
  ASN1OBJID o{};
  ASSERT_EQ(asn1_objid_from_text(&o, text.c_str(), static_cast<size_t>(-1)), ASN1_OK);
  EXPECT_EQ(o.count, 128u);
  auto der = encode(o);
  ASN1OBJID back{};
  ASSERT_EQ(asn1_objid_decode(&back, der.data(), der.size()), ASN1_OK);
  EXPECT_TRUE(back == o);
  // 129 arcs: refused from text and from contents.
  EXPECT_EQ(asn1_objid_from_text(&o, (text + ".7").c_str(), static_cast<size_t>(-1)), ASN1_E_BAD_OID);
  der.push_back(0x07);
  EXPECT_EQ(asn1_objid_decode(&back, der.data(), der.size()), ASN1_E_BAD_OID);
  char small[4];
  EXPECT_EQ(asn1_objid_to_text(&o, small, sizeof small), ASN1_E_BUFFER_OVERFLOW);
  uint8_t tiny[3];
  EXPECT_EQ(asn1_objid_encode(&o, tiny, sizeof tiny), ASN1_E_BUFFER_OVERFLOW);
}

}  // namespace
