// Tag-value elements, SIMPLE-TLV records, login tickets, and the BER-TLV rules they rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "libapdu/convert.h"
#include "libapdu/exception.h"
#include "libapdu/ticket.h"
#include "libapdu/tlv.h"
#include "ticket_maker.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

namespace {
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Gives false when fn returns normally. An exception of another type is not caught here, so it
// fails the calling test instead of counting as a format error.
bool formatError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const FormatError&) {
    return true;
  }
  return false;
}
}  // namespace

TEST(tlv, BerTlvRules) {
  // The low five bits of 1F are all set, so the tag goes on: 81 has its top bit set and 05 ends
  // it. The bytes are packed lowest first, 1F + 81<<8 + 05<<16 = 0x05811F, and 01 is the length.
  const Bytes a = hex("1F810501AA");
  CBERTLV e(a.data(), a.data() + a.size());
  EXPECT_EQ(e.tag, 0x05811Fu);
  EXPECT_EQ(e.length, 1u);
  // 7F is taken as a whole tag although its low five bits are set, so 49 is read as the length and
  // 73 value bytes must follow.
  const Bytes b = hex("7F49" + repeat("00", 0x49));
  CBERTLV f(b.data(), b.data() + b.size());
  EXPECT_EQ(f.tag, 0x7Fu);
  EXPECT_EQ(f.length, 0x49u);
  // 82 announces two length bytes, high byte first: 0100 is 256. Bit 0x20 of the tag 30 makes the
  // element constructed.
  const Bytes c = hex("30820100" + repeat("00", 256));
  CBERTLV g(c.data(), c.data() + c.size());
  EXPECT_EQ(g.length, 256u);
  EXPECT_TRUE(g.constructed);
  // Among these, 8485 announces five length bytes, 04820100 promises 256 value bytes with none
  // there, and 0405010203 promises five but holds three.
  for (const char* bad : {"8480", "8485", "1F0001", "1F1E01", "1F8001", "1F818001", "04820100", "0405010203"}) {
    const Bytes x = hex(bad);
    EXPECT_TRUE(formatError([&] { CBERTLV(x.data(), x.data() + x.size()); })) << bad;
  }
}

TEST(tlv, TagValueFormats) {
  // The header is one tag byte plus the length field: one byte up to 127, 81 and a byte up to 255,
  // 82 and two bytes up to 65535. The sizes sit on both sides of each step.
  struct Case { size_t n; size_t header; } cases[] = {{127, 2}, {128, 3}, {255, 3}, {256, 4}, {65535, 4}};
  for (auto& k : cases) {
    TagValue t{0x83, Bytes(k.n, 0x42)};
    const Bytes out = t.Format();
    EXPECT_EQ(out.size(), k.n + k.header) << k.n;
    EXPECT_EQ(out[0], 0x83);
  }
  EXPECT_EQ(to_hex(TagValue{0x80, Bytes(256)}.Format()).substr(0, 8), "80820100");
  try {
    // 65536 is one more than two length bytes can hold, so Format must throw rather than write a
    // shortened length.
    TagValue{0x83, Bytes(65536)}.Format();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "data field exceeds tag maximum length");
  }
  // A constructed value is built by hand from finished children: two elements of three bytes each
  // give the parent the length 06.
  TagValue parent{0x62, {}};
  for (const Bytes& child : {TagValue{0x83, hex("05")}.Format(), TagValue{0xEA, hex("05")}.Format()})
    parent.value.insert(parent.value.end(), child.begin(), child.end());
  EXPECT_EQ(to_hex(parent.Format()), "6206830105EA0105");
}

TEST(tlv, SimpleTlvWalk) {
  const Bytes d = hex("0203AABBCC" "01FF0002DDEE" "0500");
  std::span<const uint8_t> all(d.data(), d.size());
  size_t at = 0;
  // Each read moves at past the record it returns, from 0 to 5, 11 and 13, so the calls must keep
  // the order of the records.
  EXPECT_EQ(read_simple_tlv(all, at).tag, 2);
  const SimpleTlv r = read_simple_tlv(all, at);
  EXPECT_EQ(r.tag, 1);
  EXPECT_EQ(r.value.size(), 2u);
  EXPECT_EQ(read_simple_tlv(all, at).value.size(), 0u);
  EXPECT_EQ(at, d.size());
  // The first two inputs are complete records apart from their tags, so 00 and FF are refused as
  // tags. The others break off in the value, in the two-byte length, before the length, or before
  // the tag.
  for (const char* bad : {"0001AA", "FF00", "0103AABB", "01FF00", "01", ""}) {
    const Bytes x = hex(bad);
    size_t p = 0;
    EXPECT_TRUE(formatError([&] { read_simple_tlv(std::span<const uint8_t>(x.data(), x.size()), p); })) << bad;
  }
}

TEST(tlv, TicketsDecodeAndTellBiometricOnes) {
  ticketmaker::Fields f;
  f.loginType = 0x24;
  f.ticketId = hex("01020304");
  f.ticketKey = hex(repeat("A1", 16));
  f.pin = "1234";
  const Bytes t = ticketmaker::make(f);
  EXPECT_EQ(t.size(), 208u);
  EXPECT_TRUE(JcAuthHelper::is_bio_ticket(t));
  JcAuthTicket k;
  JcAuthHelper::decode_ticket(t, k);
  EXPECT_EQ(k.loginType, 0x24u);
  EXPECT_EQ(k.ticketId[3], 4);
  EXPECT_EQ(k.ticketKey[15], 0xA1);
  // The PIN is stored one character to a 32-bit element, and the elements after its last character
  // are zero.
  EXPECT_EQ(k.pin[0], uint32_t('1'));
  EXPECT_EQ(k.pin[3], uint32_t('4'));
  EXPECT_EQ(k.pin[4], 0u);
  EXPECT_EQ(k.pin[31], 0u);
  // Another record before record 1, and record 1's length in the three-byte form.
  f.before = hex("0203AABBCC");
  f.longLength = true;
  const Bytes t2 = ticketmaker::make(f);
  JcAuthTicket k2;
  // The decoder steps over record 2 to reach record 1, so a ticket that is_bio_ticket turns down
  // for its size can still be decoded.
  JcAuthHelper::decode_ticket(t2, k2);
  EXPECT_EQ(k2.ticketId[0], 1);
  EXPECT_FALSE(JcAuthHelper::is_bio_ticket(t2));  // not 208 characters
  // A changed header byte; a body of 128 bytes; 207 and 209 characters.
  ticketmaker::Fields g = ticketmaker::Fields{};
  g.breakHeader = true;
  EXPECT_FALSE(JcAuthHelper::is_bio_ticket(ticketmaker::make(g)));
  Bytes shortText = t;
  shortText.pop_back();
  EXPECT_FALSE(JcAuthHelper::is_bio_ticket(shortText));
  // Two characters take the text from 207 to 209, past the one accepted length.
  shortText.push_back('A');
  shortText.push_back('A');
  EXPECT_FALSE(JcAuthHelper::is_bio_ticket(shortText));
  ticketmaker::Fields h;
  // Base64 turns 154, 155 or 156 bytes into 208 characters alike, so the text length does not show
  // the changed body and the refusal must come from the decoded content.
  h.bodyLength = 128;
  const Bytes t3 = ticketmaker::make(h);
  EXPECT_EQ(t3.size(), 208u);
  EXPECT_FALSE(JcAuthHelper::is_bio_ticket(t3));
  JcAuthTicket k3;
  EXPECT_TRUE(formatError([&] { JcAuthHelper::decode_ticket(t3, k3); }));
  // A 208-character text that decodes to fewer than 24 bytes.
  EXPECT_FALSE(JcAuthHelper::is_bio_ticket(text("AAAA=" + std::string(203, 'A'))));
  // No record 1, a 00 tag byte before it, exactly 24 bytes.
  for (const std::string& records : {std::string("0203AABBCC"), std::string("0003AABBCC"), std::string()}) {
    // The records start right after these 24 bytes, so the empty string gives a ticket that ends
    // where its first record would begin.
    Bytes raw(24, 0);
    const Bytes r = hex(records);
    raw.insert(raw.end(), r.begin(), r.end());
    const std::string b64 = base64_encode(raw);
    EXPECT_TRUE(formatError([&] { JcAuthHelper::decode_ticket(text(b64), k3); })) << records;
  }
  // k3 went through four failing decodes, so a decoder that filled fields before it had checked
  // the whole ticket could show up here.
  EXPECT_EQ(k3.loginType, 0u);  // unchanged by the failures
}

TEST(tlv, TheTicketToolWritesWhatTheTwinWrites) {
  const std::string dir = ::testing::TempDir();
  const std::string pinFile = dir + "/ticket-pin";
  FILE* f = std::fopen(pinFile.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // No line end is written, so the file holds exactly the eight digits that the builder gets
  // below.
  std::fputs("87654321", f);
  std::fclose(f);
  const std::string cmd = azu::test::source_dir() + "/tests/util/make-ticket --pin-file " + pinFile +
                          " --type 0x25 --id 0A0B0C0D --key " + repeat("5C", 16);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the tool and returns its status. It comes after the pipe is read to its end,
  // so the tool cannot be held up by a full pipe.
  EXPECT_EQ(pclose(p), 0);
  ticketmaker::Fields t;
  t.loginType = 0x25;
  t.ticketId = hex("0A0B0C0D");
  t.ticketKey = hex(repeat("5C", 16));
  t.pin = "87654321";
  const Bytes twin = ticketmaker::make(t);
  // The comparison is exact: even a line end after the ticket would fail it.
  EXPECT_EQ(out, std::string(twin.begin(), twin.end()));
  EXPECT_TRUE(JcAuthHelper::is_bio_ticket(text(out)));
  std::remove(pinFile.c_str());
}
