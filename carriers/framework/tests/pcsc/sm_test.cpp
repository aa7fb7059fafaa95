// Secure-messaging steps, padding and TLV searches, byte by byte.
#include <gtest/gtest.h>

#include "rig.h"

using namespace pcsctest;
using namespace carriers::pcsc;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Sm : ::testing::Test {
  // Eight-byte MACs are the default here. Envelope tests that need four bytes call reset again,
  // and must do so before they build any expected bytes.
  void SetUp() override { SmFake::reset(8); }
  Bytes wrap_iso(const SmSession& s, const Bytes& apdu, uint32_t want = 0) {
    Bytes out(256);
    uint64_t len = out.size();
    EXPECT_EQ(MakeSecureCommandISO(s, apdu.data(), apdu.size(), out.data(), &len), want);
    // When a failure is expected the result is empty, because len then describes no output.
    out.resize(want == 0 ? len : 0);
    return out;
  }
  Bytes wrap_envelope(const SmSession& s, const Bytes& apdu, uint32_t want = 0) {
    Bytes out(256);
    uint64_t len = out.size();
    EXPECT_EQ(MakeSecureCommand(s, apdu.data(), apdu.size(), out.data(), &len), want);
    out.resize(want == 0 ? len : 0);
    return out;
  }
};

// Both rules add at least the 80 marker, so a full block grows by another one: 8 becomes 16 and 16
// becomes 24. They differ only at the low end, where the envelope form never goes below 16 bytes:
// 7 gives 16 there but 8 under ISO.
TEST_F(Sm, PaddingRules) {
  struct Case {
    uint64_t n, envelope, iso;
  } cases[] = {{0, 16, 8}, {1, 16, 8}, {5, 16, 8}, {7, 16, 8}, {8, 16, 16}, {15, 16, 16}, {16, 24, 24}, {20, 24, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(sizeWithPadding(c.n), c.envelope);
    Bytes b(64, 0xEE);
    EXPECT_EQ(addPaddingISO(b.data(), c.n), c.iso);
  }
  // Removal: envelope over at most 15 zero bytes, never to length 0; ISO over any zeros.
  EXPECT_EQ(lengthWithoutPadding(hx("01 02 80 00 00").data(), 5), 2u);
  // A result of 0 stands for a refusal, so a text that would be empty after removal cannot be told
  // from one without a marker.
  EXPECT_EQ(lengthWithoutPadding(hx("80 00 00").data(), 3), 0u);
  EXPECT_EQ(lengthWithoutPadding(hx("01 02 03").data(), 3), 0u);
  Bytes sixteen_zeros = concat({hx("01 80"), Bytes(16, 0)});
  EXPECT_EQ(lengthWithoutPadding(sixteen_zeros.data(), sixteen_zeros.size()), 0u);
  // Fifteen zeros is the longest run envelope padding can write: an empty text becomes 80 and 15
  // zeros. One more zero is therefore refused by the envelope rule, while the ISO rule still finds
  // the marker and returns 1.
  Bytes fifteen_zeros = concat({hx("01 80"), Bytes(15, 0)});
  EXPECT_EQ(lengthWithoutPadding(fifteen_zeros.data(), fifteen_zeros.size()), 1u);
  EXPECT_EQ(getNonPaddedLength(sixteen_zeros.data(), sixteen_zeros.size()), 1u);
  EXPECT_EQ(getNonPaddedLength(hx("80 00").data(), 2), 0u);
  EXPECT_EQ(getNonPaddedLength(hx("01 00").data(), 2), 0u);
}

TEST_F(Sm, EnvelopeCommandWithPaddingAndAFourByteMac) {
  SmFake::reset(4);
  const SmSession s = SmFake::session(1);
  Bytes apdu = hx("00 B0 00 00 10");
  // Padding is applied twice. The 5-byte APDU grows to 16, the MAC over those 16 bytes makes 20,
  // and the second padding makes 24, which is the 18 in the outer header. Only the 24-byte field
  // is encrypted; the header stays readable.
  Bytes p = concat({apdu, hx("80"), Bytes(10, 0)});
  ASSERT_EQ(p.size(), 16u);
  Bytes field = concat({p, SmFake::mac_of(p.data(), p.size(), 4), hx("80 00 00 00")});
  ASSERT_EQ(field.size(), 24u);
  EXPECT_EQ(hexs(wrap_envelope(s, apdu)), hexs(concat({hx("84 00 00 00 18"), SmFake::crypt(field)})));
  EXPECT_EQ(SmFake::mac_inputs, std::vector<Bytes>{p});
  EXPECT_EQ(SmFake::mac_calls, 1);
}

TEST_F(Sm, EnvelopeLongestCommands) {
  SmFake::reset(4);
  for (uint32_t padding : {0u, 1u}) {
    SCOPED_TRACE(padding);
    // Without padding, 246 bytes plus a 4-byte MAC and a 5-byte header make exactly 255. With
    // padding, 234 grows to 240, the MAC makes 244, the second padding 248 and the header 253.
    size_t longest = padding ? 234 : 246;
    EXPECT_EQ(wrap_envelope(SmFake::session(padding), Bytes(longest, 0x41)).size() <= 255, true);
    wrap_envelope(SmFake::session(padding), Bytes(longest + 1, 0x41), 0x80090005u);
  }
}

TEST_F(Sm, IsoCommandWithDataAndLe) {
  const SmSession s = SmFake::session(1);
  Bytes crypt = SmFake::crypt(hx("A1 A2 A3 80 00 00 00 00"));
  Bytes obj87 = concat({hx("87 09 01"), crypt});
  // With padding on, the header is filled to a block of its own before the objects follow. The MAC
  // input itself ends unpadded after the Le object, at 8 + 11 + 3 = 22 bytes.
  Bytes mac_input = concat({hx("00 A4 04 00 80 00 00 00"), obj87, hx("97 01 00")});
  // Lc is 18, or 24: 11 bytes of object 87, 3 for the Le object and 10 for the MAC object. The
  // final 00 is absent because the plain Le travels only inside object 97 here.
  Bytes want = concat({hx("00 A4 04 00 18"), obj87, hx("97 01 00 8E 08"), SmFake::mac_of(mac_input.data(), mac_input.size(), 8)});
  EXPECT_EQ(hexs(wrap_iso(s, hx("00 A4 04 00 03 A1 A2 A3 00"))), hexs(want));
  EXPECT_EQ(SmFake::mac_inputs, std::vector<Bytes>{mac_input});
}

TEST_F(Sm, IsoCommandShapes) {
  const SmSession plain = SmFake::session(0);
  // No data and no Le: the header, Lc 0A and the MAC of the header alone.
  Bytes h = hx("80 CA 01 02");
  // Without padding the MAC input is the bare four header bytes, not a filled block. Lc 0A counts
  // the 8E tag, its length byte and 8 MAC bytes.
  EXPECT_EQ(hexs(wrap_iso(plain, h)), hexs(concat({hx("80 CA 01 02 0A 8E 08"), SmFake::mac_of(h.data(), 4, 8)})));
  // 127 data bytes make L87 128, written 81 80; 229 with padding the longest command.
  Bytes c127 = concat({hx("00 D6 00 00 7F"), Bytes(127, 0x33)});
  Bytes w = wrap_iso(plain, c127);
  // L87 counts the indicator byte too, so 127 data bytes give 128, the first value that needs the
  // 81 prefix. The object then takes 131 bytes, and with 10 for the MAC object Lc is 141, or 8D.
  EXPECT_EQ(hexs(Bytes(w.begin(), w.begin() + 9)), hexs(hx("00 D6 00 00 8D 87 81 80 00")));
  EXPECT_EQ(w.size(), 4u + 1 + 4 + 127 + 10);
  Bytes c229 = concat({hx("00 D6 00 00 E5"), Bytes(229, 0x33)});
  w = wrap_iso(SmFake::session(1), c229);
  // 229 bytes pad to 232, and the indicator makes 233, or E9. The object takes 236 bytes, the MAC
  // object 10, so Lc is 246, or F6, and the whole command 251.
  EXPECT_EQ(hexs(Bytes(w.begin(), w.begin() + 9)), hexs(hx("00 D6 00 00 F6 87 81 E9 01")));
  EXPECT_EQ(w.size(), 251u);
  // The MAC covers the object as written.
  EXPECT_EQ(hexs(Bytes(SmFake::mac_inputs.back().begin() + 8, SmFake::mac_inputs.back().begin() + 11)),
            hexs(hx("87 81 E9")));
  // Malformed plain commands.
  for (const char* bad : {"00 A4 04", "00 A4 04 00 00 11", "00 A4 04 00 03 01 02", "00 A4 04 00 02 01 02 03 04"})
    wrap_iso(plain, hx(bad), 0x80090005u);
  wrap_iso(plain, Bytes(235, 1), 0x80090005u);
}

// An ISO answer as the card builds it: 87 (when data), 99 with the status, 8E with the MAC, 90 00.
Bytes iso_answer(const Bytes& data, const Bytes& sw, bool padding, bool flip = false) {
  Bytes obj87;
  if (!data.empty()) {
    Bytes plain = data;
    if (padding) {
      plain.push_back(0x80);
      while (plain.size() % 8) plain.push_back(0);
    }
    Bytes c = SmFake::crypt(plain);
    obj87 = {0x87};
    // A length of 128 or more needs the prefix byte 81. 200 unpadded bytes give 201, written 81
    // C9.
    if (c.size() + 1 >= 128) obj87.push_back(0x81);
    obj87.push_back(static_cast<uint8_t>(c.size() + 1));
    obj87.push_back(padding ? 0x01 : 0x00);
    obj87.insert(obj87.end(), c.begin(), c.end());
  }
  Bytes obj99 = concat({hx("99 02"), sw});
  Bytes in = concat({obj87, obj99});
  // The MAC covers objects 87 and 99 as written, but not the trailing 90 00, which travels outside
  // the protection.
  Bytes mac = SmFake::mac_of(in.data(), in.size(), 8);
  // The flip comes after the MAC is computed, so everything but the comparison succeeds. It hits
  // the last byte, so a comparison that stops early would be noticed.
  if (flip) mac[7] ^= 0x80;
  return concat({obj87, obj99, hx("8E 08"), mac, hx("90 00")});
}

TEST_F(Sm, IsoAnswers) {
  // A null plain text means that only the length is checked; failing cases never compare theirs.
  // The status word handed out is the one from object 99, such as 62 83, and not the outer 90 00.
  // The padding indicator has to agree with the session in both directions.
  struct Case {
    const char* name;
    Bytes answer;
    uint32_t padding;
    uint32_t status;
    const char* plain;
  } cases[] = {
      {"no data", iso_answer({}, hx("90 00"), false), 0, 0, "9000"},
      {"data, padding", iso_answer(hx("01 02 03"), hx("62 83"), true), 1, 0, "0102036283"},
      {"200 bytes", iso_answer(Bytes(200, 7), hx("90 00"), false), 0, 0, nullptr},
      {"flipped MAC", iso_answer(hx("01"), hx("90 00"), false, true), 0, 0x80090005u, ""},
      {"indicator 01 without padding", iso_answer(hx("01 02 03"), hx("90 00"), true), 0, 0x80090005u, ""},
      {"indicator 00 with padding", iso_answer(hx("01 02 03"), hx("90 00"), false), 1, 0x80090005u, ""},
      {"short", hx("99 02 90 00 8E 08 01 02"), 0, 0x80090005u, ""},
      {"L87 0", hx("87 00 99 02 90 00 8E 08 00 00 00 00 00 00 00 00 90 00"), 0, 0x80090005u, ""},
      {"object beyond the answer", hx("87 20 00 01 02"), 0, 0x80090005u, ""},
      {"trailing byte", concat({iso_answer({}, hx("90 00"), false), hx("00")}), 0, 0x80090005u, ""},
  };
  // Bad padding: a well-MACed object whose plain text has no 80 marker.
  Bytes bad = SmFake::crypt(hx("01 02 03 04 05 06 07 08"));
  // The MAC is computed over the faulty object, so it verifies and the refusal can only come from
  // the padding removal.
  Bytes obj = concat({hx("87 09 01"), bad, hx("99 02 90 00")});
  Bytes bad_padding = concat({obj, hx("8E 08"), SmFake::mac_of(obj.data(), obj.size(), 8), hx("90 00")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(300);
    uint64_t len = out.size();
    EXPECT_EQ(MakeDecryptedAnswerISO(SmFake::session(c.padding), c.answer.data(), c.answer.size(), out.data(), &len),
              c.status);
    if (c.status == 0 && c.plain != nullptr) EXPECT_EQ(hexs(Bytes(out.begin(), out.begin() + len)), hexs(hx(c.plain)));
    if (c.status == 0 && c.plain == nullptr) EXPECT_EQ(len, 202u);
  }
  Bytes out(300);
  uint64_t len = out.size();
  EXPECT_EQ(MakeDecryptedAnswerISO(SmFake::session(1), bad_padding.data(), bad_padding.size(), out.data(), &len),
            0x80090005u);
  // A short caller buffer learns the length.
  Bytes a = iso_answer(hx("01 02 03"), hx("90 00"), false);
  // The buffer really has 300 bytes, but only the stated capacity counts. Three data bytes and the
  // two status bytes need 5.
  len = 4;
  EXPECT_EQ(MakeDecryptedAnswerISO(SmFake::session(0), a.data(), a.size(), out.data(), &len), 0x80100008u);
  EXPECT_EQ(len, 5u);
}

Bytes envelope_answer(const Bytes& q_plain, bool padding, uint64_t m, bool flip = false) {
  Bytes q = q_plain;
  if (padding) {
    uint64_t n = q.size();
    // The buffer is enlarged first, since addPadding writes behind the n bytes of text, and n is
    // taken before the resize. For 01 02 90 00 with a 4-byte MAC the sizes run 4, 16, 20, 24, and
    // the clear 90 00 makes 26.
    q.resize(sizeWithPadding(n));
    addPadding(q.data(), n);
  }
  Bytes mac = SmFake::mac_of(q.data(), q.size(), m);
  if (flip) mac[0] ^= 1;
  Bytes f = concat({q, mac});
  if (padding) {
    uint64_t n = f.size();
    f.resize(sizeWithPadding(n));
    addPadding(f.data(), n);
  }
  return concat({SmFake::crypt(f), hx("90 00")});
}

TEST_F(Sm, EnvelopeAnswers) {
  SmFake::reset(4);
  Bytes not_9000 = envelope_answer(hx("90 00"), false, 4);
  // Only the outer status word changes; the encrypted part stays valid. The answer must be refused
  // on that word alone.
  not_9000[not_9000.size() - 2] = 0x6A;
  struct Case {
    const char* name;
    Bytes answer;
    uint32_t padding;
    uint32_t status;
  } cases[] = {
      {"padding", envelope_answer(hx("01 02 90 00"), true, 4), 1, 0},
      {"no padding", envelope_answer(hx("01 02 90 00"), false, 4), 0, 0},
      {"flipped MAC", envelope_answer(hx("01 02 90 00"), false, 4, true), 0, 0x8010006Au},
      {"not 9000", not_9000, 0, 0x8010006Au},
      {"short", hx("01 02 03 90 00"), 0, 0x8010006Au},
      {"bad padding", concat({SmFake::crypt(Bytes(16, 0x41)), hx("90 00")}), 1, 0x8010006Au},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(64);
    uint64_t len = out.size();
    // The count restarts for each case, so the check below sees the MAC calls of a single unwrap.
    SmFake::mac_calls = 0;
    EXPECT_EQ(MakeDecryptedAnswer(SmFake::session(c.padding), c.answer.data(), c.answer.size(), out.data(), &len),
              c.status);
    if (c.status == 0) {
      EXPECT_EQ(hexs(Bytes(out.begin(), out.begin() + len)), "01029000");
      EXPECT_EQ(SmFake::mac_calls, 1);
    }
  }
}

TEST_F(Sm, WipesEveryPlainBuffer) {
  // The vector is static so that the hook can reach it without a capture.
  static std::vector<std::pair<size_t, bool>> wipes;
  wipes.clear();
  carriers::testing::set_transport_wipe_hook([](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    // The content is judged while the hook runs, because the buffer may be gone once the send
    // function returns. An entry is true only if all n bytes were already zero at that moment.
    wipes.emplace_back(n, std::all_of(b, b + n, [](uint8_t v) { return v == 0; }));
  });
  wrap_iso(SmFake::session(1), hx("00 20 00 01 04 31 32 33 34"));
  size_t after_command = wipes.size();
  EXPECT_GE(after_command, 2u);  // the plain data and the MAC input
  wrap_envelope(SmFake::session(1), hx("00 20 00 01 04 31 32 33 34"));
  EXPECT_GE(wipes.size(), after_command + 2);  // the padded APDU and the field before encryption
  Bytes a = iso_answer(hx("31 32 33"), hx("90 00"), true);
  Bytes out(32);
  uint64_t len = out.size();
  size_t before = wipes.size();
  EXPECT_EQ(MakeDecryptedAnswerISO(SmFake::session(1), a.data(), a.size(), out.data(), &len), 0u);
  EXPECT_GE(wipes.size(), before + 2);  // the MAC input and the decrypted work buffer
  // The hook is removed before the checks so that no later test writes into this list.
  carriers::testing::set_transport_wipe_hook(nullptr);
  for (const auto& [n, zero] : wipes) EXPECT_TRUE(zero) << n;
}

TEST(Tlv, SimpleAndBerSearches) {
  uint8_t out[8];
  auto simple = [&](const char* buf, uint8_t tag, uint64_t cap = sizeof(out)) {
    Bytes b = hx(buf);
    // The search record only points at the bytes, so b has to live until the result has been read.
    TSimpleTlvSearch r{tag, b.size(), b.data(), cap, out};
    uint32_t st = simple_tlv_search(&r);
    return st == 0 ? hexs(Bytes(out, out + r.out_len)) : "st " + std::to_string(st);
  };
  EXPECT_EQ(simple("82 01 38 83 02 3F 00", 0x83), "3F00");
  // The length byte 05 claims more than the two bytes left, so the search ends as not found. A
  // value larger than the output, like 3F 00 for a capacity of 1 below, gives the same status 2.
  EXPECT_EQ(simple("82 05 38 83", 0x83), "st 2");
  EXPECT_EQ(simple("82 01 38 83 02 3F 00", 0x84), "st 2");
  EXPECT_EQ(simple("82 01 38 83 02 3F 00", 0x83, 1), "st 2");
  EXPECT_EQ(simple("FF 01 38 83 02 3F 00", 0x83), "st 2");
  EXPECT_EQ(simple("82 FF 38", 0x83), "st 2");

  auto ber = [&](const char* buf, uint8_t cls, uint8_t number, uint8_t inner) {
    Bytes b = hx(buf);
    // The class argument is the top three bits of the first tag byte and the number its low five:
    // 62 is 011 00010, so 3 and 2. When the low five bits are all set, as in 7F 20, the number
    // comes from the second byte.
    TBerTlvSearch r{cls, number, inner, b.size(), b.data(), sizeof(out), out};
    uint32_t st = ber_tlv_search(&r);
    return st == 0 ? hexs(Bytes(out, out + r.out_len)) : "st " + std::to_string(st);
  };
  EXPECT_EQ(ber("62 07 82 01 38 83 02 3F 00", 3, 2, 0x83), "3F00");
  EXPECT_EQ(ber("62 81 07 82 01 38 83 02 3F 00", 3, 2, 0x83), "3F00");
  EXPECT_EQ(ber("62 82 00 07 82 01 38 83 02 3F 00", 3, 2, 0x83), "3F00");
  EXPECT_EQ(ber("62 07 82 01 38 83 02 3F 00", 3, 3, 0x83), "st 2");
  // 89 announces nine length bytes and 84 four. Both forms are refused, while 81 and 82 above are
  // read.
  EXPECT_EQ(ber("62 89 00", 3, 2, 0x83), "st 2");
  EXPECT_EQ(ber("62 84 00 00", 3, 2, 0x83), "st 2");
  // A long tag: the second byte must have bits 7 and 3-0 clear, so 5F 2D is refused and 7F 20 taken.
  EXPECT_EQ(ber("5F 2D 04 83 02 3F 00", 2, 0x2D, 0x83), "st 2");
  EXPECT_EQ(ber("7F 20 04 83 02 3F 00", 3, 0x20, 0x83), "3F00");
  EXPECT_EQ(ber("", 3, 2, 0x83), "st 2");
}

}  // namespace
