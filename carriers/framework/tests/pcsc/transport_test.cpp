// The send functions over the scripted PC/SC service: exact command bytes, status-word handling
// and secure messaging end to end.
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

uint32_t record_sw(uint16_t sw, void* arg) {
  *static_cast<uint16_t*>(arg) = sw;
  // An arbitrary value that the send functions do not produce in these tests. Seeing it as the
  // status proves that the callback was asked and its result passed on unchanged.
  return 0x1234u;
}

struct Simple {
  uint32_t status;
  Bytes data;
  uint16_t sw = 0;
};

// e is both the expected length sent to the card and the capacity of the buffer. Without a buffer
// both output pointers are null.
Simple simple(CardRig& r, const Bytes& header, const Bytes& data, uint64_t e, bool with_buffer = true) {
  Simple s;
  Bytes buf(e == 0 ? 256 : e);
  uint64_t len = e;
  s.status = SendSimpleAPDU(r.e(), 0, record_sw, header.data(), data.empty() ? nullptr : data.data(), data.size(),
                            with_buffer ? buf.data() : nullptr, with_buffer ? &len : nullptr, &s.sw);
  // After status 87 nothing was received and len still holds the capacity, so no data is taken
  // over.
  if (with_buffer && s.status != 87) s.data.assign(buf.begin(), buf.begin() + static_cast<long>(len));
  return s;
}

TEST(Transport, LcAndLeGrid) {
  const uint64_t es[] = {0, 1, 255, 256, 300, 65534, 65535};
  // The le column runs parallel to es. Up to 255 data bytes Le is one byte, and a capacity of 256
  // or more is written 00. From 256 data bytes on, Lc takes three bytes and Le two, so 300 becomes
  // 012C. Under T=0, the rows with protocol 1, a command with data carries no Le at all.
  struct Row {
    rtpcsc::DWORD protocol;
    size_t data;
    const char* lc;
    const char* le[7];  // for each E; "87" where the plain send refuses the capacity
  } rows[] = {
      {1, 0, "", {"", "01", "FF", "00", "00", "00", "87"}},
      {1, 255, "FF", {"", "", "", "", "", "", "87"}},
      {1, 256, "000100", {"", "", "", "", "", "", "87"}},
      {1, 300, "00012C", {"", "", "", "", "", "", "87"}},
      {2, 0, "", {"", "01", "FF", "00", "00", "00", "87"}},
      {2, 255, "FF", {"", "01", "FF", "00", "00", "00", "87"}},
      {2, 256, "000100", {"", "0001", "00FF", "0100", "012C", "FFFE", "87"}},
      {2, 300, "00012C", {"", "0001", "00FF", "0100", "012C", "FFFE", "87"}},
  };
  for (const Row& row : rows) {
    CardRig r(row.protocol);
    Bytes data(row.data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    for (size_t k = 0; k < 7; ++k) {
      SCOPED_TRACE("T=" + std::to_string(row.protocol - 1) + " data " + std::to_string(row.data) + " E " +
                   std::to_string(es[k]));
      r.commands.clear();
      // E 0 is "no response buffer"; the others are the buffer's capacity.
      Simple s = simple(r, hx("80 10 01 02"), data, es[k], es[k] != 0);
      if (std::string(row.le[k]) == "87") {
        EXPECT_EQ(s.status, 87u);
        // The refusal comes before anything reaches the card.
        EXPECT_TRUE(r.commands.empty());
        continue;
      }
      EXPECT_EQ(s.status, 0u);
      ASSERT_EQ(r.commands.size(), 1u);
      EXPECT_EQ(hexs(r.commands[0]), hexs(concat({hx("80 10 01 02"), hx(row.lc), data, hx(row.le[k])})));
    }
  }
}

TEST(Transport, GetResponseChainsUnderT0) {
  CardRig r(rtpcsc::SCARD_PROTOCOL_T0);
  // The first answer has no data and announces 4 bytes; the next brings them and announces 2 more.
  // Each SW2 becomes the Le of the following GET RESPONSE, and the intermediate status words must
  // not end up in the data.
  r.answer = [](const Bytes& c) {
    if (c == hx("00 C0 00 00 04")) return hx("01 02 03 04 61 02");
    if (c == hx("00 C0 00 00 02")) return hx("05 06 90 00");
    return hx("61 04");
  };
  Simple s = simple(r, hx("00 A4 04 00"), hx("A0 00 00 00 03 10 10"), 16);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(hexs(s.data), "010203040506");
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_EQ(hexs(r.commands[0]), "00A4040007A0000000031010");
  EXPECT_EQ(hexs(r.commands[1]), "00C0000004");
  EXPECT_EQ(hexs(r.commands[2]), "00C0000002");
  // The data handed out stays bounded by the expected length.
  s = simple(r, hx("00 A4 04 00"), hx("A0"), 3);
  EXPECT_EQ(hexs(s.data), "010203");
}

TEST(Transport, WrongLengthResendsTheSameCommand) {
  CardRig r;
  // Any other command gets 6D 00, so a resend that alters the header or the data fails instead of
  // passing unnoticed.
  r.answer = [](const Bytes& c) {
    if (c == hx("00 A4 04 00 02 AA BB 05")) return hx("6C 03");
    if (c == hx("00 A4 04 00 02 AA BB 03")) return hx("01 02 03 90 00");
    if (c == hx("00 B0 00 00 10")) return hx("6C 08");
    if (c == hx("00 B0 00 00 08")) return hx("11 12 13 14 15 16 17 18 90 00");
    return hx("6D 00");
  };
  // With data: header and data stay, Le becomes SW2.
  Simple s = simple(r, hx("00 A4 04 00"), hx("AA BB"), 5);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(hexs(s.data), "010203");
  // Without data: the case-2 command with SW2 as its Le.
  s = simple(r, hx("00 B0 00 00"), {}, 16);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(hexs(s.data), "1112131415161718");
  // Under T=0 a command with data carries no Le: SW2 is appended.
  CardRig t0(rtpcsc::SCARD_PROTOCOL_T0);
  t0.answer = [](const Bytes& c) { return c == hx("00 A4 04 00 02 AA BB") ? hx("6C 03") : c == hx("00 A4 04 00 02 AA BB 03") ? hx("01 02 03 90 00") : hx("6D 00"); };
  s = simple(t0, hx("00 A4 04 00"), hx("AA BB"), 5);
  EXPECT_EQ(hexs(s.data), "010203");
}

TEST(Transport, StatusWordsAndShortAnswers) {
  CardRig r;
  // The second header byte picks the answer: a byte of data with an error status, a single byte
  // that is too short for a status word, or nothing at all.
  r.answer = [](const Bytes& c) {
    if (c[1] == 0x01) return hx("AB 6A 82");
    if (c[1] == 0x02) return hx("90");
    return Bytes{};
  };
  Simple s = simple(r, hx("00 01 00 00"), {}, 8);
  EXPECT_EQ(s.status, 0x1234u);
  EXPECT_EQ(s.sw, 0x6A82);
  EXPECT_EQ(hexs(s.data), "AB");  // handed out also without 9000
  Bytes buf(8);
  uint64_t len = buf.size();
  // Without a callback to judge it, a status word other than 9000 becomes the fixed error
  // 0x80100065.
  EXPECT_EQ(SendSimpleAPDU(r.e(), 0, nullptr, hx("00 01 00 00").data(), nullptr, 0, buf.data(), &len, nullptr),
            0x80100065u);
  // The same one-byte answer is reported differently by the two layers: 0x80090020 here and
  // 0x8010002F from the plain send below.
  EXPECT_EQ(simple(r, hx("00 02 00 00"), {}, 8).status, 0x80090020u);
  len = buf.size();
  Bytes cmd = hx("00 02 00 00");
  EXPECT_EQ(SendAPDU(r.e(), cmd.data(), cmd.size(), buf.data(), &len), 0x8010002Fu);
  // Argument checks of the plain send.
  len = 1;
  // A capacity of 1 cannot hold even the two status bytes, and a command of 3 bytes is shorter
  // than the four-byte header. Both are refused as bad arguments.
  EXPECT_EQ(SendAPDU(r.e(), cmd.data(), cmd.size(), buf.data(), &len), 87u);
  len = buf.size();
  EXPECT_EQ(SendAPDU(r.e(), cmd.data(), 3, buf.data(), &len), 87u);
  EXPECT_EQ(SendAPDU(nullptr, cmd.data(), 4, buf.data(), &len), 87u);
  // One transaction for all of it.
  EXPECT_EQ(r.backend.count("beginTransaction"), 1u);
  EXPECT_EQ(simple(r, hx("00 01 00 00"), hx("01"), 8).status, 0x1234u);
  // With no protocol known, the send fails with 0x80100013.
  r.ctx->protocol = 0;
  EXPECT_EQ(simple(r, hx("00 01 00 00"), {}, 8).status, 0x80100013u);
}

// A card behind either secure-messaging format, over the same fake keys the host uses.
struct SmCard {
  bool iso;
  uint32_t padding;
  Bytes last_plain;
  // The default ignores its argument. The ISO path relies on this, because it passes on the
  // command still wrapped.
  std::function<Bytes(const Bytes&)> inner = [](const Bytes&) { return Bytes{0x01, 0x02, 0x90, 0x00}; };

  Bytes unwrap_envelope(const Bytes& c) {
    // Only the c[4] bytes behind the header are decrypted, so a Le appended or replaced at the end
    // does not disturb the unwrapping. The fake cipher is its own inverse and serves both
    // directions. For a 5-byte command with padding the sizes run 24, 20, 16 and 5.
    Bytes f = SmFake::crypt(Bytes(c.begin() + 5, c.begin() + 5 + c[4]));
    if (padding) f.resize(lengthWithoutPadding(f.data(), f.size()));
    Bytes p(f.begin(), f.end() - static_cast<long>(SmFake::mac_len));
    if (padding) p.resize(lengthWithoutPadding(p.data(), p.size()));
    return p;
  }
  Bytes wrap_envelope(const Bytes& q_plain) {
    Bytes q = q_plain;
    if (padding) {
      uint64_t n = q.size();
      q.resize(sizeWithPadding(n));
      addPadding(q.data(), n);
    }
    Bytes mac = SmFake::mac_of(q.data(), q.size(), SmFake::mac_len);
    Bytes f = concat({q, mac});
    if (padding) {
      uint64_t n = f.size();
      f.resize(sizeWithPadding(n));
      addPadding(f.data(), n);
    }
    return concat({SmFake::crypt(f), hx("90 00")});
  }
  Bytes wrap_iso(const Bytes& answer) {
    // The last two bytes of the answer are its status word and go into object 99, so an answer
    // must have at least two bytes.
    Bytes data(answer.begin(), answer.end() - 2);
    Bytes obj87;
    if (!data.empty()) {
      if (padding) {
        data.push_back(0x80);
        while (data.size() % 8) data.push_back(0);
      }
      // The length is written as a single byte without a prefix, so the padded data must stay
      // below 127 bytes.
      obj87 = concat({{0x87, static_cast<uint8_t>(data.size() + 1), static_cast<uint8_t>(padding ? 1 : 0)}, SmFake::crypt(data)});
    }
    Bytes obj99 = concat({hx("99 02"), Bytes(answer.end() - 2, answer.end())});
    Bytes in = concat({obj87, obj99});
    return concat({obj87, obj99, hx("8E 08"), SmFake::mac_of(in.data(), in.size(), 8), hx("90 00")});
  }
  Bytes operator()(const Bytes& c) {
    if (iso) {
      last_plain = c;
      return wrap_iso(inner(c));
    }
    last_plain = unwrap_envelope(c);
    return wrap_envelope(inner(last_plain));
  }
};

struct Secure : ::testing::TestWithParam<std::tuple<bool, uint32_t, rtpcsc::DWORD>> {};

TEST_P(Secure, ExchangesAndLostSession) {
  auto [iso, padding, protocol] = GetParam();
  // The MAC length has to match the format before the card or the host computes anything: 8 bytes
  // for ISO and 4 for the envelope.
  SmFake::reset(iso ? 8 : 4);
  CardRig r(protocol);
  r.ctx->encrypt = SmFake::encrypt;
  r.ctx->decrypt = SmFake::decrypt;
  r.ctx->mac = SmFake::mac;
  r.ctx->sm_mode = iso ? 1 : 0;
  r.ctx->sm_padding = padding;
  SmCard card{iso, padding};
  r.answer = [&](const Bytes& c) { return card(c); };
  Bytes plain = hx("00 B0 00 00 02");
  Bytes out(64);
  uint64_t len = out.size();
  ASSERT_EQ(SendSecureAPDU(r.e(), plain.data(), plain.size(), out.data(), &len), 0u);
  EXPECT_EQ(hexs(Bytes(out.begin(), out.begin() + len)), "01029000");
  // The card builds its own MAC through mac_of, which does not enter this count.
  EXPECT_EQ(SmFake::mac_calls, 2);  // one for the command, one for the answer
  ASSERT_EQ(r.commands.size(), 1u);
  if (!iso) EXPECT_EQ(hexs(card.last_plain), hexs(plain));
  // The card leaves secure messaging: a bare 6988 is handed out with 0x252D1305.
  r.answer = [](const Bytes&) { return hx("69 88"); };
  len = out.size();
  EXPECT_EQ(SendSecureAPDU(r.e(), plain.data(), plain.size(), out.data(), &len), 0x252D1305u);
  EXPECT_EQ(hexs(Bytes(out.begin(), out.begin() + len)), "6988");
  // GET RESPONSE after 61xx, SW2 00 read as 256.
  Bytes wrapped_answer;
  // The first command is answered by the card object, but its reply is held back and only 61 00
  // returned. GET RESPONSE then fetches the stored bytes. It goes out unwrapped, or the test on
  // the second byte would not match.
  r.answer = [&](const Bytes& c) {
    if (c[1] == 0xC0) return wrapped_answer;
    wrapped_answer = card(c);
    return hx("61 00");
  };
  r.commands.clear();
  len = out.size();
  ASSERT_EQ(SendSecureAPDU(r.e(), plain.data(), plain.size(), out.data(), &len), 0u);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(hexs(r.commands[1]), "00C0000000");
  // 6Cxx: the wrapped command goes again with SW2 as its Le (appended under T=0).
  r.commands.clear();
  // The rig records a command before it asks for the answer, so a size of 1 marks the first
  // attempt. Only the resend reaches the card object.
  r.answer = [&](const Bytes& c) { return r.commands.size() == 1 ? hx("6C 40") : card(c); };
  len = out.size();
  ASSERT_EQ(SendSecureAPDU(r.e(), plain.data(), plain.size(), out.data(), &len), 0u);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[1].back(), 0x40);
  EXPECT_EQ(r.commands[1].size(), r.commands[0].size() + (protocol == rtpcsc::SCARD_PROTOCOL_T0 ? 1 : 0));
  // A MAC the card flipped.
  r.answer = [&](const Bytes& c) {
    Bytes a = card(c);
    // The last two bytes are the clear 90 00, so this is the byte just before them: the end of the
    // MAC under ISO and the last encrypted byte in the envelope. The two formats report the damage
    // with different codes.
    a[a.size() - 3] ^= 1;
    return a;
  };
  len = out.size();
  EXPECT_EQ(SendSecureAPDU(r.e(), plain.data(), plain.size(), out.data(), &len), iso ? 0x80090005u : 0x8010006Au);
}

// Both formats, with and without padding, run under T=0 and T=1, which makes eight runs.
INSTANTIATE_TEST_SUITE_P(Formats, Secure,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0u, 1u),
                                            ::testing::Values(rtpcsc::SCARD_PROTOCOL_T0, rtpcsc::SCARD_PROTOCOL_T1)));

TEST(Transport, SecureSendNeedsTheCallbacks) {
  CardRig r;
  Bytes plain = hx("00 B0 00 00 02");
  Bytes out(64);
  uint64_t len = out.size();
  // The context has no encrypt, decrypt or mac function set, and the send reports that as
  // 0x80090020.
  EXPECT_EQ(SendSecureAPDU(r.e(), plain.data(), plain.size(), out.data(), &len), 0x80090020u);
  EXPECT_EQ(GetCardStatus(r.e()), 0u);
  EXPECT_EQ(GetCardStatus(nullptr), 87u);
}

}  // namespace
