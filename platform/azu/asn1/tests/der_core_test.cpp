// The DER reader and writer, the element codecs and the C facade calls.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "azu/asn1/asn1.h"
#include "azu/support/callctx.h"
#include "test_helpers.h"

namespace {

using namespace azu::asn1;
using asn1test::Bytes;
using asn1test::hex;
using asn1test::to_hex;

struct Env {
  Arena arena;
  Diag diag;
  DecodeEnv env{&arena, &diag, false};
};

Bytes enc(const std::function<int(Writer&)>& f, int* st = nullptr) {
  int s = 0;
  Bytes out = encode_to_vector(f, &s);
  if (st) *st = s;
  else EXPECT_EQ(s, ASN1_OK);
  return out;
}

TEST(DerReader, HeaderRules) {
  struct Case { const char* der; int status; ASN1TAG tag; size_t hlen; size_t clen; } cases[] = {
      {"04 03 01 02 03", ASN1_OK, ASN1_TAG_OCTET_STRING, 2, 3},
      {"04 81 80", ASN1_OK, ASN1_TAG_OCTET_STRING, 3, 128},
      {"04 84 01 00 00 00", ASN1_OK, ASN1_TAG_OCTET_STRING, 6, 0x1000000},
      {"04 81 7F", ASN1_E_BAD_LENGTH, 0, 0, 0},           // short form required
      {"04 82 00 80", ASN1_E_BAD_LENGTH, 0, 0, 0},        // leading zero length octet
      {"04 85 01 00 00 00 00", ASN1_E_BAD_LENGTH, 0, 0, 0},  // more than 4 length octets
      {"04 FF", ASN1_E_BAD_LENGTH, 0, 0, 0},
      {"30 80", ASN1_E_BAD_LENGTH, 0, 0, 0},  // indefinite, not allowed here
      {"04 80", ASN1_E_BAD_LENGTH, 0, 0, 0},  // indefinite primitive: never
      {"9F 1F 00", ASN1_OK, ASN1_CTX(31), 3, 0},
      {"BF 81 00 00", ASN1_OK, ASN1_CTXC(128), 4, 0},
      {"5F 81 80 00 00", ASN1_OK, ASN1_TAG(1, 0, 16384), 5, 0},
      {"9F 1E 00", ASN1_E_BAD_TAG, 0, 0, 0},   // number below 31 in the long form
      {"9F 80 1F 00", ASN1_E_BAD_TAG, 0, 0, 0},  // leading zero septet
      {"9F FF FF FF FF 7F 00", ASN1_E_BAD_TAG, 0, 0, 0},  // number too large
      {"9F 81", ASN1_E_TRUNCATED, 0, 0, 0},
      {"04", ASN1_E_TRUNCATED, 0, 0, 0},
      {"04 82 01", ASN1_E_TRUNCATED, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.der);
    Bytes b = hex(c.der);
    Header h;
    ASSERT_EQ(parse_header(b.data(), b.size(), h, false, false), c.status);
    if (c.status == ASN1_OK) {
      EXPECT_EQ(h.tag, c.tag);
      EXPECT_EQ(h.header_len, c.hlen);
      EXPECT_EQ(h.content_len, c.clen);
      // The writer makes the same header.
      Writer w;
      ASSERT_EQ(w.put_header(h.tag, h.content_len), static_cast<int>(c.hlen));
      EXPECT_EQ(to_hex(w.bytes()), to_hex(Bytes(b.begin(), b.begin() + static_cast<long>(c.hlen))));
    }
  }
}

TEST(DerReader, LengthsCheckedAgainstRemainingBytes) {
  Env e;
  // The outer length claims more than there is; an inner length runs past its parent.
  for (const char* der : {"30 05 02 01 01", "30 03 04 05 00 00 00 00 00", "30 84 7F FF FF FF 00"}) {
    SCOPED_TRACE(der);
    Bytes b = hex(der);
    Reader r(b.data(), b.size(), &e.env);
    e.diag.clear();
    int st = r.seq(ASN1_TAG_SEQUENCE, [&](Reader& in) {
      const uint8_t* p;
      size_t n;
      return in.raw(p, n);
    });
    EXPECT_EQ(st, ASN1_E_TRUNCATED);
  }
}

// n nested SEQUENCEs around an empty one.
Bytes nested(int n) {
  return enc([&](Writer& w) {
    size_t mark = w.size();
    for (int i = 0; i < n; ++i) AZU_ASN1_TRY(w.wrap(ASN1_TAG_SEQUENCE, mark));
    return static_cast<int>(w.size() - mark);
  });
}

int walk(Reader& r) {
  if (r.at_end()) return ASN1_OK;
  return r.seq(ASN1_TAG_SEQUENCE, [](Reader& in) { return walk(in); });
}

TEST(DerReader, NestingLimit) {
  for (int depth : {ASN1_MAX_DEPTH, ASN1_MAX_DEPTH + 1, 5000}) {
    Bytes b = nested(depth);
    Env e;
    Reader r(b.data(), b.size(), &e.env);
    EXPECT_EQ(walk(r), depth <= ASN1_MAX_DEPTH ? ASN1_OK : ASN1_E_TOO_DEEP) << depth;
    // Open types and the tree printer stop too.
    std::string text;
    EXPECT_EQ(print_tree(b.data(), b.size(), text), depth <= ASN1_MAX_DEPTH ? ASN1_OK : ASN1_E_TOO_DEEP);
  }
}

TEST(DerReader, ContextTagsIgnoreTheConstructedBit) {
  Env e;
  for (const char* der : {"80 01 07", "A0 03 02 01 07"}) {
    Bytes b = hex(der);
    Reader r(b.data(), b.size(), &e.env);
    EXPECT_TRUE(r.next_is(ASN1_CTX(0)));
    EXPECT_TRUE(r.next_is(ASN1_CTXC(0)));
    EXPECT_FALSE(r.next_is(ASN1_CTX(1)));
  }
  // Universal tags compare exactly.
  Bytes b = hex("24 00");
  Reader r(b.data(), b.size(), &e.env);
  EXPECT_FALSE(r.next_is(ASN1_TAG_OCTET_STRING));
}

TEST(DerReader, IndefiniteLengthOnlyWhereAllowed) {
  // SEQUENCE { [0] (indefinite) { INTEGER 5 }, OCTET STRING 'AB' } given as the contents of an
  // implicitly tagged record of indefinite length.
  Bytes b = hex("A0 80 02 01 05 00 00 04 01 AB 00 00 FF");
  Env e;
  Reader top(b.data(), b.size(), &e.env);
  int64_t v = 0;
  ASN1DynOctStr s{};
  int st = top.with(ASN1_TAG_SEQUENCE, ASN1_IMPLICIT, ASN1_INDEFINITE_LENGTH, [&](Reader& in) {
    AZU_ASN1_TRY(in.seq(ASN1_CTX(0), [&](Reader& a) { return get_int64(a, v); }));
    return get_octets(in, s);
  });
  ASSERT_EQ(st, ASN1_OK);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(top.pos(), b.size() - 1);
  // An explicit decode of the same element refuses indefinite lengths.
  Bytes c = hex("30 80 02 01 05 00 00");
  Reader r2(c.data(), c.size(), &e.env);
  EXPECT_EQ(r2.seq(ASN1_TAG_SEQUENCE, [&](Reader& in) { return get_int64(in, v); }), ASN1_E_BAD_LENGTH);
  // A missing end-of-contents marker is a truncation.
  Bytes d = hex("02 01 05 00");
  Reader r3(d.data(), d.size(), &e.env);
  EXPECT_LT(r3.with(ASN1_TAG_SEQUENCE, ASN1_IMPLICIT, ASN1_INDEFINITE_LENGTH,
                    [&](Reader& in) { return get_int64(in, v); }),
            0);
}

TEST(DerWriter, CallerBufferOverflowAndGrowing) {
  uint8_t buf[8];
  Diag d;
  Writer small(buf, sizeof buf, &d);
  ASN1DynOctStr s{10, reinterpret_cast<const uint8_t*>("0123456789")};
  EXPECT_EQ(put_octets(small, s), ASN1_E_BUFFER_OVERFLOW);
  Writer exact(buf, sizeof buf, &d);
  ASN1DynOctStr six{6, reinterpret_cast<const uint8_t*>("012345")};
  EXPECT_EQ(put_octets(exact, six), 8);
  EXPECT_EQ(exact.data(), buf);  // written back to front: the encoding ends at the buffer's end
  // Growing: far past the first block, bytes kept in order.
  Writer w;
  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(put_octets(w, big.data(), big.size()), static_cast<int>(big.size() + 5));
  Bytes out = w.bytes();
  EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 5)), "04 83 01 86 A0");
  EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin() + 5));
}

TEST(DerWriter, ExplicitAndImplicitTagging) {
  ASN1AlgorithmIdentifier a{};
  a.algorithm = oid("1.2.643.7.1.1.1.1");
  // Explicit: the record's tag, length and contents; implicit: the contents only; a caller puts
  // its own context tag around them.
  EXPECT_EQ(to_hex(enc([&](Writer& w) { return enc_AlgorithmIdentifier(w, a, ASN1_EXPLICIT); })),
            "30 0A 06 08 2A 85 03 07 01 01 01 01");
  EXPECT_EQ(to_hex(enc([&](Writer& w) { return enc_AlgorithmIdentifier(w, a, ASN1_IMPLICIT); })),
            "06 08 2A 85 03 07 01 01 01 01");
  Bytes tagged = enc([&](Writer& w) {
    return put_wrapped(w, ASN1_CTXC(0), [&] { return enc_AlgorithmIdentifier(w, a, ASN1_IMPLICIT); });
  });
  EXPECT_EQ(to_hex(tagged), "A0 0A 06 08 2A 85 03 07 01 01 01 01");
  Env e;
  Reader r(tagged.data(), tagged.size(), &e.env);
  ASN1AlgorithmIdentifier back{};
  ASSERT_EQ(r.seq(ASN1_CTX(0), [&](Reader& in) { return dec_AlgorithmIdentifier(in, back, ASN1_IMPLICIT, Reader::kAllContents); }),
            ASN1_OK);
  EXPECT_TRUE(back.algorithm == a.algorithm);
}

TEST(DerElements, Integers) {
  struct Case { int64_t v; const char* der; } cases[] = {
      {0, "02 01 00"}, {127, "02 01 7F"}, {128, "02 02 00 80"}, {-128, "02 01 80"}, {-129, "02 02 FF 7F"},
      {256, "02 02 01 00"}, {INT64_MAX, "02 08 7F FF FF FF FF FF FF FF"}, {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes b = enc([&](Writer& w) { return put_int64(w, c.v); });
    EXPECT_EQ(to_hex(b), c.der);
    Env e;
    Reader r(b.data(), b.size(), &e.env);
    int64_t back = 1;
    ASSERT_EQ(get_int64(r, back), ASN1_OK);
    EXPECT_EQ(back, c.v);
  }
  for (const char* bad : {"02 00", "02 02 00 7F", "02 02 FF 80", "02 09 01 00 00 00 00 00 00 00 00"}) {
    Bytes b = hex(bad);
    Env e;
    Reader r(b.data(), b.size(), &e.env);
    int64_t v;
    EXPECT_EQ(get_int64(r, v), ASN1_E_BAD_VALUE) << bad;
  }
  // Big integers: any size, minimal two's complement.
  Bytes big = hex("02 09 00 FF EE DD CC BB AA 99 88");
  Env e;
  Reader r(big.data(), big.size(), &e.env);
  ASN1BigInt bi{};
  ASSERT_EQ(get_bigint(r, bi), ASN1_OK);
  EXPECT_EQ(bi.numocts, 9u);
  EXPECT_EQ(to_hex(enc([&](Writer& w) { return put_bigint(w, bi); })), to_hex(big));
  ASN1BigInt padded{3, hex("00 00 01").data()};
  Bytes pd = hex("00 00 01");
  padded.data = pd.data();
  int st;
  enc([&](Writer& w) { return put_bigint(w, padded); }, &st);
  EXPECT_EQ(st, ASN1_E_BAD_VALUE);
}

TEST(DerElements, BooleanNullStringsAndBmp) {
  Env e;
  struct Bad { const char* der; } bad[] = {{"01 01 01"}, {"01 02 00 00"}, {"05 01 00"}};
  for (const auto& c : bad) {
    Bytes b = hex(c.der);
    Reader r(b.data(), b.size(), &e.env);
    bool v;
    int st = b[0] == 1 ? get_bool(r, v) : get_null(r);
    EXPECT_EQ(st, ASN1_E_BAD_VALUE) << c.der;
  }
  struct S { StringKind kind; ASN1TAG tag; const char* der; bool ok; } strings[] = {
      {StringKind::Utf8, ASN1_TAG_UTF8_STRING, "0C 04 D0 90 D0 91", true},
      {StringKind::Utf8, ASN1_TAG_UTF8_STRING, "0C 02 C0 80", false},      // overlong
      {StringKind::Utf8, ASN1_TAG_UTF8_STRING, "0C 03 ED A0 80", false},   // surrogate
      {StringKind::Utf8, ASN1_TAG_UTF8_STRING, "0C 01 D0", false},         // cut sequence
      {StringKind::Utf8, ASN1_TAG_UTF8_STRING, "0C 03 61 00 62", false},   // embedded NUL
      {StringKind::Ia5, ASN1_TAG_IA5_STRING, "16 03 61 62 63", true},
      {StringKind::Ia5, ASN1_TAG_IA5_STRING, "16 01 80", false},
      {StringKind::Printable, ASN1_TAG_PRINTABLE_STRING, "13 05 41 20 27 3F 3D", true},
      {StringKind::Printable, ASN1_TAG_PRINTABLE_STRING, "13 01 40", false},  // '@'
  };
  for (const auto& c : strings) {
    Bytes b = hex(c.der);
    Reader r(b.data(), b.size(), &e.env);
    const char* s = nullptr;
    int st = get_string(r, c.kind, s, c.tag);
    EXPECT_EQ(st == ASN1_OK, c.ok) << c.der;
    if (st == ASN1_OK) {
      EXPECT_EQ(to_hex(enc([&](Writer& w) { return put_string(w, c.kind, s, c.tag); })), c.der);
    }
  }
  Bytes bmp = hex("1E 04 04 10 00 41");
  Reader r(bmp.data(), bmp.size(), &e.env);
  const uint8_t* p;
  size_t n;
  ASSERT_EQ(r.primitive(ASN1_TAG_BMP_STRING, p, n), ASN1_OK);
  ASN1BMPString u{};
  ASSERT_EQ(dec_bmp(r, p, n, u), ASN1_OK);
  ASSERT_EQ(u.nchars, 2u);
  EXPECT_EQ(u.data[0], 0x0410);
  EXPECT_EQ(u.data[1], 0x0041);
  EXPECT_EQ(to_hex(enc([&](Writer& w) { return put_wrapped(w, ASN1_TAG_BMP_STRING, [&] { return enc_bmp(w, u); }); })),
            to_hex(bmp));
  Bytes odd = hex("00 41 00");
  EXPECT_EQ(dec_bmp(r, odd.data(), odd.size(), u), ASN1_E_BAD_VALUE);
}

TEST(DerElements, Times) {
  struct Case { bool generalized; const char* text; bool ok; ASN1DateTime t; } cases[] = {
      {false, "491231235959Z", true, {2049, 12, 31, 23, 59, 59, 0}},
      {false, "500101000000Z", true, {1950, 1, 1, 0, 0, 0, 0}},
      {false, "240229120000Z", true, {2024, 2, 29, 12, 0, 0, 0}},
      {false, "230229120000Z", false, {}},
      {false, "2402291200Z", false, {}},
      {false, "240229120000+0300", false, {}},
      {true, "20240101000000Z", true, {2024, 1, 1, 0, 0, 0, 0}},
      {true, "20240101000000.5Z", true, {2024, 1, 1, 0, 0, 0, 500000000}},
      {true, "20240101000000.123456789Z", true, {2024, 1, 1, 0, 0, 0, 123456789}},
      {true, "20240101000000.50Z", false, {}},  // trailing zero
      {true, "20240101000000.Z", false, {}},
      {true, "20240101000000,5Z", false, {}},
      {true, "20240101000000", false, {}},
      {true, "20241301000000Z", false, {}},
      {true, "20240101246000Z", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Env e;
    Reader r(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text), &e.env);
    ASN1DateTime t{};
    const auto* p = reinterpret_cast<const uint8_t*>(c.text);
    int st = c.generalized ? dec_generalized_time(r, p, std::strlen(c.text), t)
                           : dec_utc_time(r, p, std::strlen(c.text), t);
    ASSERT_EQ(st == ASN1_OK, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.year, c.t.year);
    EXPECT_EQ(t.day, c.t.day);
    EXPECT_EQ(t.nanosecond, c.t.nanosecond);
    Bytes out = enc([&](Writer& w) { return c.generalized ? enc_generalized_time(w, t) : enc_utc_time(w, t); });
    EXPECT_EQ(std::string(out.begin(), out.end()), c.text);
  }
  int st;
  ASN1DateTime late{2050, 1, 1, 0, 0, 0, 0};
  enc([&](Writer& w) { return enc_utc_time(w, late); }, &st);
  EXPECT_EQ(st, ASN1_E_BAD_VALUE);
}

// The named-bit writers: a string built from empty with set/clear is minimal (the version 1/2
// header and key attribute writers); a fixed-length string keeps its length (the version 4 writer).
TEST(DerElements, NamedBits) {
  auto trimmed = [](std::initializer_list<std::pair<uint32_t, bool>> ops) {
    ASN1NamedBits b{};
    for (auto [bit, on] : ops) on ? asn1_bits_set(&b, bit) : asn1_bits_clear(&b, bit);
    Bytes der = enc([&](Writer& w) { return put_bits(w, b.numbits, b.data); });
    return to_hex(Bytes(der.begin() + 2, der.end()));
  };
  // Container attributes: password alone; password without keys; password with backup copies.
  EXPECT_EQ(trimmed({{0, true}, {1, false}, {2, false}}), "07 80");
  EXPECT_EQ(trimmed({{0, true}, {1, false}, {2, true}}), "05 A0");
  EXPECT_EQ(trimmed({{0, true}, {1, true}, {2, false}}), "06 C0");
  // Key attributes: exportable exchange key; signature key without flags; key spec 0.
  EXPECT_EQ(trimmed({{0, true}, {1, false}, {2, true}, {3, false}, {6, false}}), "05 A0");
  EXPECT_EQ(trimmed({{0, false}, {1, false}, {5, false}, {2, false}, {3, false}, {6, false}}), "00");
  EXPECT_EQ(trimmed({{0, false}, {1, false}, {2, true}, {3, true}, {6, false}}), "04 30");
  // Clearing the last bit also drops the zero bits before it: still the minimal form.
  EXPECT_EQ(trimmed({{0, true}, {2, true}, {2, false}}), "07 80");
  EXPECT_EQ(trimmed({{0, true}, {2, true}, {0, false}}), "05 20");
  // Fixed length: 5 bits whatever is set.
  auto fixed = [](uint8_t byte) {
    Bytes der = enc([&](Writer& w) { return put_bits(w, 5, &byte); });
    return to_hex(Bytes(der.begin() + 2, der.end()));
  };
  EXPECT_EQ(fixed(0xC0), "03 C0");
  EXPECT_EQ(fixed(0x80), "03 80");
  EXPECT_EQ(fixed(0xFF), "03 F8");  // unused bits written as zero
  // A named-bit decoder taking one content byte refuses two, with the constraint text.
  Env e;
  Bytes two = hex("03 03 07 80 00");
  Reader r(two.data(), two.size(), &e.env);
  ASN1NamedBits nb{};
  EXPECT_EQ(get_named_bits(r, nb, 1), ASN1_E_CONSTRAINT);
  EXPECT_EQ(e.diag.field, "pvalue->numbits");
  // DER: unused bits must be zero; the unused count at most 7 and 0 for an empty string.
  for (const char* bad : {"03 02 07 81", "03 02 08 00", "03 01 01", "03 00"}) {
    Bytes b = hex(bad);
    Env e2;
    Reader r2(b.data(), b.size(), &e2.env);
    ASN1DynBitStr bs{};
    EXPECT_EQ(get_bits(r2, bs), ASN1_E_BAD_VALUE) << bad;
  }
}

// Worked encodings of the container module's records, built with the element codecs.
TEST(DerElements, WorkedEncodings) {
  auto seq = [](const std::function<int(Writer&)>& body) {
    return to_hex(enc([&](Writer& w) { return put_wrapped(w, ASN1_TAG_SEQUENCE, [&] { return body(w); }); }));
  };
  // Two 256-bit key lengths.
  EXPECT_EQ(seq([](Writer& w) {
              AZU_ASN1_TRY(put_int64(w, 256));
              return put_int64(w, 256);
            }),
            "30 08 02 02 01 00 02 02 01 00");
  // The default-container name "abc" as UTF8String, the container name as IA5String.
  EXPECT_EQ(seq([](Writer& w) { return put_string(w, StringKind::Utf8, "abc", ASN1_TAG_UTF8_STRING); }),
            "30 05 0C 03 61 62 63");
  EXPECT_EQ(seq([](Writer& w) { return put_string(w, StringKind::Ia5, "abc", ASN1_TAG_IA5_STRING); }),
            "30 05 16 03 61 62 63");
  // Two parts, both needed, named a and b.
  EXPECT_EQ(seq([](Writer& w) {
              AZU_ASN1_TRY(put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
                AZU_ASN1_TRY(put_string(w, StringKind::Ia5, "b", ASN1_TAG_IA5_STRING));
                return put_string(w, StringKind::Ia5, "a", ASN1_TAG_IA5_STRING);
              }));
              AZU_ASN1_TRY(put_int64(w, 2));
              return put_int64(w, 2);
            }),
            "30 0E 02 01 02 02 01 02 30 06 16 01 61 16 01 62");
  // An empty certificate list.
  EXPECT_EQ(to_hex(enc([](Writer& w) { return put_set_of(w, 0, [](Writer&, size_t) { return 0; }); })), "31 00");
}

// A record in the way the container module's codecs are written: an optional context field, a
// sized string, INTEGER DEFAULT 1, written last to first.
struct Sample {
  uint32_t present = 0;
  ASN1DynOctStr mac{};  // [2] IMPLICIT OCTET STRING (SIZE (1..4)) OPTIONAL
  int64_t level = 1;    // INTEGER DEFAULT 1
};

int enc_sample(Writer& w, const Sample& v) {
  return put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
    size_t mark = w.size();
    AZU_ASN1_TRY(put_int64_default(w, v.level, 1));
    if (v.present & 1) AZU_ASN1_TRY(put_octets_sized(w, v.mac, 1, 4, "pvalue->numocts", ASN1_CTX(2)));
    return static_cast<int>(w.size() - mark);
  });
}

int dec_sample(Reader& r, Sample& v) {
  v = Sample{};
  return r.seq(ASN1_TAG_SEQUENCE, [&](Reader& in) {
    AZU_ASN1_TRY(get_optional(in, ASN1_CTX(2), v.present, 1, [&](Reader& x) {
      return get_octets_sized(x, v.mac, 1, 4, "pvalue->numocts", ASN1_CTX(2));
    }));
    return get_int64_default(in, v.level, 1);
  });
}

TEST(DerElements, OptionalDefaultAndSizedFields) {
  Bytes mac = hex("01 02 03 04");
  Sample s;
  EXPECT_EQ(to_hex(enc([&](Writer& w) { return enc_sample(w, s); })), "30 00");  // level 1 left out
  s.level = 2;
  s.present = 1;
  s.mac = ASN1DynOctStr{4, mac.data()};
  Bytes der = enc([&](Writer& w) { return enc_sample(w, s); });
  EXPECT_EQ(to_hex(der), "30 09 82 04 01 02 03 04 02 01 02");
  Env e;
  Sample back;
  Reader r(der.data(), der.size(), &e.env);
  ASSERT_EQ(dec_sample(r, back), ASN1_OK);
  EXPECT_EQ(back.level, 2);
  EXPECT_EQ(back.present, 1u);
  Bytes empty = hex("30 00");
  Reader r0(empty.data(), empty.size(), &e.env);
  ASSERT_EQ(dec_sample(r0, back), ASN1_OK);
  EXPECT_EQ(back.level, 1);
  EXPECT_EQ(back.present, 0u);
  // A 5-byte value: refused both ways, with the field text and the length.
  Bytes five = hex("30 07 82 05 01 02 03 04 05");
  Reader r5(five.data(), five.size(), &e.env);
  EXPECT_EQ(dec_sample(r5, back), ASN1_E_CONSTRAINT);
  EXPECT_EQ(e.diag.text, "constraint violation: pvalue->numocts (5)");
  s.mac.numocts = 0;
  int st;
  enc([&](Writer& w) { return enc_sample(w, s); }, &st);
  EXPECT_EQ(st, ASN1_E_CONSTRAINT);
  // Characters, not bytes: 64 Cyrillic letters pass a 1..64 rule, 65 do not.
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xD0\x90";
  EXPECT_EQ(check_chars(e.diag, name.c_str(), 1, 64, "pvalue->utf8String"), ASN1_OK);
  name += "a";
  e.diag.clear();
  EXPECT_EQ(check_chars(e.diag, name.c_str(), 1, 64, "pvalue->utf8String"), ASN1_E_CONSTRAINT);
  EXPECT_EQ(e.diag.text, "constraint violation: pvalue->utf8String (65)");
  e.diag.clear();
  // An element after the last field.
  Bytes extra = hex("30 06 02 01 02 05 00 00");
  Reader rx(extra.data(), extra.size(), &e.env);
  EXPECT_EQ(dec_sample(rx, back), ASN1_E_TOO_MANY);
}

TEST(DerElements, SetOfSortedOnWriteKeptOnRead) {
  std::vector<Bytes> certs = {hex("04 02 BB 01"), hex("04 01 AA"), hex("04 03 AA 00 01"), hex("04 02 AA 00")};
  Bytes set = enc([&](Writer& w) {
    return put_set_of(w, certs.size(), [&](Writer& one, size_t i) {
      return one.put(certs[i].data(), certs[i].size());
    });
  });
  // X.690 11.6: compared as octet strings padded with zeros: 04 01 AA < 04 02 AA 00 < 04 02 BB 01
  // < 04 03 AA 00 01.
  EXPECT_EQ(to_hex(set), "31 10 04 01 AA 04 02 AA 00 04 02 BB 01 04 03 AA 00 01");
  EXPECT_TRUE(der_set_less(hex("01"), hex("01 01")));
  EXPECT_FALSE(der_set_less(hex("01"), hex("01 00")));
  EXPECT_FALSE(der_set_less(hex("01 00"), hex("01")));
  // A SET OF from elsewhere, out of order: read as it stands, in file order.
  Bytes unsorted = hex("31 07 04 02 BB 01 04 01 AA");
  Env e;
  Reader r(unsorted.data(), unsorted.size(), &e.env);
  ASN1OpenTypeList l{};
  ASSERT_EQ(r.seq(ASN1_TAG_SET, [&](Reader& in) { return in.rest(l); }), ASN1_OK);
  ASSERT_EQ(l.n, 2u);
  EXPECT_EQ(to_hex(l.elem[0].data, l.elem[0].numocts), "04 02 BB 01");
  EXPECT_EQ(to_hex(l.elem[1].data, l.elem[1].numocts), "04 01 AA");
}

TEST(DerElements, SetComponentsInTagOrder) {
  // [1] primitive, [0] constructed, a universal INTEGER: ordered by class, then number, not by
  // the first octet (A0 would sort after 81).
  std::vector<Bytes> parts = {hex("81 01 01"), hex("A0 03 02 01 05"), hex("02 01 07")};
  Bytes set = enc([&](Writer& w) { return put_set(w, parts); });
  EXPECT_EQ(to_hex(set), "31 0B 02 01 07 A0 03 02 01 05 81 01 01");
}

TEST(DerFacade, MatchWorksOnAHeaderOnlyPrefix) {
  // A 300-byte SEQUENCE of which only the first 16 bytes were read from the file.
  Bytes whole = enc([](Writer& w) {
    std::vector<uint8_t> v(292, 0x5A);
    return put_wrapped(w, ASN1_TAG_SEQUENCE, [&] { return put_octets(w, v.data(), v.size()); });
  });
  ASSERT_EQ(whole.size(), 300u);
  std::unique_ptr<uint8_t[]> prefix(new uint8_t[16]);
  std::memcpy(prefix.get(), whole.data(), 16);
  asn1test::Ctx ctx;
  ASSERT_EQ(xd_setp(&ctx, prefix.get(), 16), ASN1_OK);
  int hl = 0, cl = 0;
  ASSERT_EQ(xd_match(&ctx, ASN1_TAG_SEQUENCE, &hl, &cl), ASN1_OK);
  EXPECT_EQ(hl, 4);
  EXPECT_EQ(cl, 296);
  EXPECT_EQ(xd_getpos(&ctx), 4u);
  // A 10-byte prefix of a short record, a wrong tag, an incomplete header.
  Bytes name = hex("30 05 16 03 61 62 63");
  xd_setp(&ctx, name.data(), 2);
  ASSERT_EQ(xd_match(&ctx, ASN1_TAG_SEQUENCE, &hl, &cl), ASN1_OK);
  EXPECT_EQ(hl + cl, 7);
  xd_setp(&ctx, name.data() + 2, 5);
  EXPECT_EQ(xd_match(&ctx, ASN1_TAG_SEQUENCE, &hl, &cl), ASN1_E_BAD_TAG);
  xd_setp(&ctx, whole.data(), 3);
  EXPECT_EQ(xd_match(&ctx, ASN1_TAG_SEQUENCE, &hl, &cl), ASN1_E_TRUNCATED);
  Bytes indef = hex("30 80 00 00");
  xd_setp(&ctx, indef.data(), indef.size());
  EXPECT_EQ(xd_match(&ctx, ASN1_TAG_SEQUENCE, &hl, &cl), ASN1_E_BAD_LENGTH);
}

TEST(DerFacade, OctetStringsIntoContextOrCallContextMemory) {
  Bytes der = hex("30 0A 04 03 01 02 03 04 03 0A 0B 0C");
  asn1test::Ctx ctx;
  RZ_CALL_CTX_* call = rCreateCallCtx(nullptr);
  ASSERT_NE(call, nullptr);
  xd_setp(&ctx, der.data(), der.size());
  int hl, cl;
  ASSERT_EQ(xd_match(&ctx, ASN1_TAG_SEQUENCE, &hl, &cl), ASN1_OK);
  ASN1DynOctStr a{}, b{};
  ASSERT_EQ(xd_octstr(&ctx, &a, ASN1_EXPLICIT, 0), ASN1_OK);
  ASSERT_EQ(xd_octstr_MP(&ctx, call, RZ_MEM_KEY, &b, ASN1_EXPLICIT, 0), ASN1_OK);
  EXPECT_EQ(to_hex(a.data, a.numocts), "01 02 03");
  EXPECT_EQ(to_hex(b.data, b.numocts), "0A 0B 0C");
  EXPECT_NE(a.data, der.data() + 4);  // a context copy
  EXPECT_NE(b.data, der.data() + 9);
  rFreeMemory(call, const_cast<uint8_t*>(b.data));
  // Implicit mode: contents of a given length at the cursor; in place when asked.
  rtSetDecodeInPlace(&ctx, 1);
  xd_setp(&ctx, der.data() + 4, 3);
  ASSERT_EQ(xd_octstr_MP(&ctx, call, RZ_MEM_MASK, &b, ASN1_IMPLICIT, 3), ASN1_OK);
  EXPECT_EQ(b.data, der.data() + 4);
  xd_setp(&ctx, der.data() + 4, 3);
  EXPECT_EQ(xd_octstr(&ctx, &a, ASN1_IMPLICIT, 4), ASN1_E_TRUNCATED);
  rDestroyCallCtx(call);
}

TEST(DerFacade, EncodeIntoCallerBufferAndErrorDetail) {
  asn1test::Ctx ctx;
  uint8_t buf[6];
  ASN1Gost28147_89_MAC mac{4, {1, 2, 3, 4}};
  ASSERT_EQ(xe_setp(&ctx, buf, sizeof buf), ASN1_OK);
  ASSERT_EQ(asn1E_Gost28147_89_MAC(&ctx, &mac, ASN1_EXPLICIT), 6);
  size_t len;
  EXPECT_EQ(xe_getp(&ctx, &len), buf);
  EXPECT_EQ(to_hex(buf, 6), "04 04 01 02 03 04");
  ASSERT_EQ(xe_setp(&ctx, buf, 5), ASN1_OK);
  EXPECT_EQ(asn1E_Gost28147_89_MAC(&ctx, &mac, ASN1_EXPLICIT), ASN1_E_BUFFER_OVERFLOW);
  // The constraint texts: an empty MAC on writing, a 7-byte IV on reading, a 9-byte one.
  mac.numocts = 0;
  xe_setp(&ctx, nullptr, 0);
  EXPECT_EQ(asn1E_Gost28147_89_MAC(&ctx, &mac, ASN1_EXPLICIT), ASN1_E_CONSTRAINT);
  EXPECT_STREQ(rtGetErrorField(&ctx), "pvalue->numocts");
  EXPECT_EQ(rtGetErrorLength(&ctx), 0);
  EXPECT_STREQ(rtGetErrorText(&ctx), "constraint violation: pvalue->numocts (0)");
  Bytes iv7 = hex("04 07 01 02 03 04 05 06 07");
  ASN1Gost28147_89_IV iv{};
  EXPECT_EQ(asn1test::decode(&ctx, asn1D_Gost28147_89_IV, iv7, iv), ASN1_E_CONSTRAINT);
  EXPECT_EQ(rtGetErrorLength(&ctx), 7);
  Bytes iv9 = hex("04 09 01 02 03 04 05 06 07 08 09");
  EXPECT_EQ(asn1test::decode(&ctx, asn1D_Gost28147_89_IV, iv9, iv), ASN1_E_STRING_OVERFLOW);
  EXPECT_EQ(rtGetErrorLength(&ctx), 9);
  // A MAC of 3 bytes is fine (1..4).
  Bytes mac3 = hex("04 03 01 02 03");
  ASN1Gost28147_89_MAC m3{};
  EXPECT_EQ(asn1test::decode(&ctx, asn1D_Gost28147_89_MAC, mac3, m3), ASN1_OK);
  EXPECT_EQ(m3.numocts, 3u);
}

TEST(DerPrint, TreeOfASmallRecord) {
  Bytes der = hex("30 0F 06 03 55 1D 25 01 01 FF 04 05 30 03 02 01 07");
  std::string text;
  ASSERT_EQ(print_tree(der.data(), der.size(), text), ASN1_OK);
  EXPECT_NE(text.find("SEQUENCE"), std::string::npos);
  EXPECT_NE(text.find("OBJECT IDENTIFIER 2.5.29.37"), std::string::npos);
  EXPECT_NE(text.find("BOOLEAN TRUE"), std::string::npos);
  EXPECT_NE(text.find("OCTET STRING 3003020107"), std::string::npos);
  Bytes cut(der.begin(), der.end() - 1);
  text.clear();
  EXPECT_EQ(print_tree(cut.data(), cut.size(), text), ASN1_E_TRUNCATED);
  EXPECT_NE(text.find("error"), std::string::npos);
}

}  // namespace
