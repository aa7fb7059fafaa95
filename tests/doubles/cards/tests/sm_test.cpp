// Secure messaging across the two sides of a test: the host double (the kit's primitives behind
// the three callbacks) and the card's SmCodec (OpenSSL directly) agree on every cipher and MAC;
// the sm model unwraps the commands the transport's formats build and answers in kind, with its
// switches; the double keeps the callbacks' contract.
#include <gtest/gtest.h>

#include "cards/apdu.h"
#include "cards/models/sm.h"
#include "cards/sm_keys.h"
#include "cards/tlv.h"

namespace vcard {
namespace {

Bytes counting(std::size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The host's side of one session through the double's callbacks, as the transport calls them.
struct Host {
  explicit Host(uint32_t kind) { keys.start(kind); }
  Bytes encrypt(const Bytes& in) {
    Bytes out(in.size());
    uint64_t n = out.size();
    EXPECT_EQ(keys.callbacks().Carrier_Encrypt(keys.call_block(), in.data(), in.size(), out.data(), &n, nullptr), 0u);
    return out;
  }
  Bytes decrypt(const Bytes& in) {
    Bytes out(in.size());
    uint64_t n = out.size();
    EXPECT_EQ(keys.callbacks().Carrier_Decrypt(keys.call_block(), in.data(), in.size(), out.data(), &n), 0u);
    return out;
  }
  Bytes mac(const Bytes& data) {
    uint64_t n = 0;
    EXPECT_EQ(keys.callbacks().Carrier_ComputeMac(keys.call_block(), nullptr, 0, nullptr, &n), 0u);
    Bytes out(n);
    EXPECT_EQ(keys.callbacks().Carrier_ComputeMac(keys.call_block(), data.data(), data.size(), out.data(), &n), 0u);
    return out;
  }
  SmKeysDouble keys;
};

Bytes iso_pad(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0);
  return b;
}

// ISO format: header, Lc, [87 L ind cryptogram] [97 01 Le] 8E 08 MAC, and 00 under T=1.
Bytes iso_command(Host& host, const Bytes& header, const Bytes& data, std::optional<uint8_t> le, bool padding) {
  Bytes o87, o97;
  if (!data.empty()) {
    Bytes v = cat({{static_cast<uint8_t>(padding ? 1 : 0)}, host.encrypt(padding ? iso_pad(data) : data)});
    o87 = tlv(0x87, v);
  }
  if (le) o97 = {0x97, 0x01, *le};
  Bytes input = cat({header, padding ? Bytes{0x80, 0, 0, 0} : Bytes{}, o87, o97});
  Bytes body = cat({o87, o97, {0x8E, 0x08}, host.mac(input)});
  return cat({header, {static_cast<uint8_t>(body.size())}, body, {0x00}});
}

// The plain answer of an ISO answer, checking its MAC; nothing on any fault.
std::optional<Bytes> iso_answer(Host& host, const Bytes& answer, bool padding) {
  auto objects = read_tlvs(answer.data(), answer.size() - 2);
  if (!objects) return std::nullopt;
  Bytes input, data;
  const Tlv* o87 = find_tlv(*objects, 0x87);
  const Tlv* o99 = find_tlv(*objects, 0x99);
  const Tlv* o8e = find_tlv(*objects, 0x8E);
  if (!o99 || !o8e) return std::nullopt;
  if (o87) {
    input = tlv(0x87, o87->value);
    data = host.decrypt(Bytes(o87->value.begin() + 1, o87->value.end()));
    if (padding) {
      while (!data.empty() && data.back() == 0) data.pop_back();
      if (data.empty() || data.back() != 0x80) return std::nullopt;
      data.pop_back();
    }
  }
  input = cat({input, tlv(0x99, o99->value)});
  if (host.mac(input) != o8e->value) return std::nullopt;
  return cat({data, o99->value});
}

TEST(SmPrimitives, HostAndCardComputeTheSame) {
  for (uint32_t kind : {sm_keys::kKindGost89, sm_keys::kKindKuznyechik}) {
    SmKeysDouble host;
    host.start(kind);
    SmCodec card({SmFormat::iso, false, kind});
    for (std::size_t n : {1, 8, 17, 250}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << n << " bytes");
      const Bytes data = counting(n, 0x30);
      EXPECT_EQ(card.crypt(data), host.crypt(data));
      EXPECT_NE(card.crypt(data), data);
      EXPECT_EQ(card.crypt(card.crypt(data)), data);
      for (uint64_t counter : {0, 1, 77}) EXPECT_EQ(card.mac(data, counter), host.mac(data, counter));
    }
    EXPECT_EQ(card.mac({1, 2}, 0).size(), kind == 0 ? 4u : 8u);
    // Only kind 1 has a message counter.
    EXPECT_EQ(card.mac({1, 2}, 0) == card.mac({1, 2}, 1), kind == 0);
  }
}

TEST(SmModel, IsoCommandOfTheExample) {
  // 00 A4 04 00 03 A1 A2 A3 00 with padding: Lc 18, 87 09 01 <8>, 97 01 00, 8E 08 <MAC>.
  Host host(sm_keys::kKindKuznyechik);
  auto card = make_card("sm:format=iso,padding=1,mac=8");
  const Bytes wrapped = iso_command(host, {0x00, 0xA4, 0x04, 0x00}, {0xA1, 0xA2, 0xA3}, 0x00, true);
  EXPECT_EQ(wrapped.size(), 4u + 1 + 0x18 + 1);
  EXPECT_EQ(wrapped[4], 0x18);
  EXPECT_EQ(Bytes(wrapped.begin() + 5, wrapped.begin() + 8), (Bytes{0x87, 0x09, 0x01}));
  EXPECT_EQ(host.keys.mac_inputs().back().size(), 4u + 4 + 11 + 3);
  const Bytes answer = card->transmit(wrapped);
  // A SELECT answers no data: 99 02 90 00 8E 08 <MAC> 90 00.
  ASSERT_EQ(answer.size(), 16u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), (Bytes{0x99, 0x02, 0x90, 0x00, 0x8E, 0x08}));
  EXPECT_EQ(iso_answer(host, answer, true), (Bytes{0x90, 0x00}));
  EXPECT_EQ(host.keys.mac_counter(), 2u);
  EXPECT_EQ(static_cast<SmCard&>(*card).mac_counter(), 2u);
  EXPECT_EQ(static_cast<SmCard&>(*card).plain_commands().back(), from_hex("00A4040003A1A2A300"));
}

TEST(SmModel, IsoGrid) {
  // Data lengths around the one-byte length form (127 and 128 bytes need 81 xx), with and without
  // padding, a READ BINARY answering as its Le asks.
  for (bool padding : {false, true}) {
    for (std::size_t n : {1, 126, 127, 128, 200}) {
      SCOPED_TRACE(testing::Message() << "padding " << padding << ", " << n << " bytes");
      Host host(sm_keys::kKindKuznyechik);
      SmCard card({SmFormat::iso, padding, sm_keys::kKindKuznyechik}, false);
      const Bytes select = card.transmit(iso_command(host, {0x00, 0xA4, 0x04, 0x00}, counting(n), std::nullopt, padding));
      EXPECT_EQ(iso_answer(host, select, padding), (Bytes{0x90, 0x00}));
      EXPECT_EQ(card.plain_commands().back(), cat({{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(n)}, counting(n)}));
      const uint8_t le = static_cast<uint8_t>(n);
      const Bytes read = card.transmit(iso_command(host, {0x00, 0xB0, 0x00, 0x10}, {}, le, padding));
      EXPECT_EQ(iso_answer(host, read, padding), reply(counting(n, 0x10), 0x9000));
    }
  }
}

TEST(SmModel, EnvelopeOfTheExample) {
  // A 5-byte APDU padded to 16, its 4-byte MAC added and the 20 bytes padded to 24: 84 00 00 00
  // 18 and 24 cryptogram bytes.
  Host host(sm_keys::kKindGost89);
  SmCard card({SmFormat::envelope, true, sm_keys::kKindGost89}, false);
  const Bytes plain = {0x00, 0xB0, 0x00, 0x00, 0x04};
  Bytes p = SmCodec::pad_envelope(plain);
  ASSERT_EQ(p.size(), 16u);
  Bytes inner = SmCodec::pad_envelope(cat({p, host.mac(p)}));
  ASSERT_EQ(inner.size(), 24u);
  const Bytes wrapped = cat({{0x84, 0x00, 0x00, 0x00, 0x18}, host.encrypt(inner), {0x00}});
  const Bytes answer = card.transmit(wrapped);
  ASSERT_EQ(status_of(answer), 0x9000);
  // Q = 00 01 02 03 90 00 padded to 16, its MAC, padded to 24.
  ASSERT_EQ(answer.size(), 24u + 2);
  Bytes q = host.decrypt(Bytes(answer.begin(), answer.end() - 2));
  auto unpadded = SmCodec::unpad_envelope(q);
  ASSERT_TRUE(unpadded);
  ASSERT_EQ(unpadded->size(), 20u);
  Bytes qp(unpadded->begin(), unpadded->begin() + 16);
  EXPECT_EQ(host.mac(qp), Bytes(unpadded->begin() + 16, unpadded->end()));
  EXPECT_EQ(SmCodec::unpad_envelope(qp), (Bytes{0x00, 0x01, 0x02, 0x03, 0x90, 0x00}));
}

TEST(SmModel, EnvelopeWithoutPaddingAndAnEightByteMac) {
  Host host(sm_keys::kKindKuznyechik);
  auto card = make_card("sm:format=envelope,padding=0,mac=8,t0");
  EXPECT_EQ(to_hex(card->atr()), "3B02534D");
  const Bytes plain = {0x00, 0xB0, 0x00, 0x00, 0x08};
  const Bytes wrapped = cat({{0x84, 0x00, 0x00, 0x00, 13}, host.encrypt(cat({plain, host.mac(plain)}))});
  const Bytes answer = card->transmit(wrapped);
  Bytes q = host.decrypt(Bytes(answer.begin(), answer.end() - 2));
  ASSERT_EQ(q.size(), 10u + 8);
  EXPECT_EQ(host.mac(Bytes(q.begin(), q.begin() + 10)), Bytes(q.begin() + 10, q.end()));
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 10), reply(counting(8), 0x9000));
}

TEST(SmModel, RefusalsAndSwitches) {
  Host host(sm_keys::kKindKuznyechik);
  SmCard card({SmFormat::iso, false, sm_keys::kKindKuznyechik}, false);
  auto select = [&] { return iso_command(host, {0x00, 0xA4, 0x04, 0x00}, {0x3F, 0x00}, std::nullopt, false); };

  // A plain command, a spoiled MAC: a plain 6988.
  EXPECT_EQ(to_hex(card.transmit(from_hex("00A40400023F00"))), "6988");
  host.keys.start(sm_keys::kKindKuznyechik);
  card.reset();
  Bytes spoiled = select();
  spoiled[spoiled.size() - 2] ^= 0x40;
  EXPECT_EQ(to_hex(card.transmit(spoiled)), "6988");

  // The answer's MAC spoiled by the card.
  host.keys.start(sm_keys::kKindKuznyechik);
  card.reset();
  card.set_switches({.flip_mac = true});
  EXPECT_FALSE(iso_answer(host, card.transmit(select()), false));

  host.keys.start(sm_keys::kKindKuznyechik);
  card.reset();
  card.set_switches({.sw6988 = true});
  EXPECT_EQ(to_hex(card.transmit(select())), "6988");

  // 61xx, then GET RESPONSE of exactly that much: 255 bytes wait (61 FF) and 256 (61 00); the
  // wrapped answer is 87 81 L 00 <n>, 99 02 SW, 8E 08 <MAC>: n + 18 bytes.
  for (auto [n, sw2] : {std::pair<std::size_t, uint8_t>{255 - 18, 0xFF}, {256 - 18, 0x00}}) {
    host.keys.start(sm_keys::kKindKuznyechik);
    card.reset();
    card.set_switches({.sw61 = true});
    const Bytes first = card.transmit(iso_command(host, {0x00, 0xB0, 0x00, 0x00}, {}, static_cast<uint8_t>(n), false));
    ASSERT_EQ(first, (Bytes{0x61, sw2}));
    const Bytes rest = card.transmit({0x00, 0xC0, 0x00, 0x00, sw2});
    EXPECT_EQ(rest.size(), (sw2 ? sw2 : 256u) + 2);
    EXPECT_EQ(iso_answer(host, rest, false), reply(counting(n), 0x9000));
  }

  // 6Cxx: the same wrapped command again with Le xx (T=1: the last byte replaced) is answered;
  // the MAC was checked once.
  host.keys.start(sm_keys::kKindKuznyechik);
  card.reset();
  card.set_switches({.sw6c = true});
  Bytes wrapped = select();
  const Bytes six_c = card.transmit(wrapped);
  ASSERT_EQ(six_c[0], 0x6C);
  EXPECT_EQ(six_c[1], 14u);  // 99 02 90 00 8E 08 <8>
  wrapped.back() = six_c[1];
  EXPECT_EQ(iso_answer(host, card.transmit(wrapped), false), (Bytes{0x90, 0x00}));
  EXPECT_EQ(card.mac_counter(), 2u);
}

TEST(SmModel, PaddingForms) {
  const std::pair<std::size_t, std::size_t> envelope[] = {{0, 16}, {5, 16}, {15, 16}, {16, 24}, {20, 24}, {23, 24}, {24, 32}};
  for (auto [n, padded] : envelope) {
    Bytes p = SmCodec::pad_envelope(counting(n, 1));
    EXPECT_EQ(p.size(), padded) << n;
    if (n) {
      EXPECT_EQ(SmCodec::unpad_envelope(p), counting(n, 1)) << n;
    }
  }
  EXPECT_FALSE(SmCodec::unpad_envelope(Bytes(16, 0)));
  EXPECT_FALSE(SmCodec::unpad_envelope(cat({{0x80}, Bytes(15, 0)})));       // no data left
  EXPECT_FALSE(SmCodec::unpad_envelope(cat({{1, 0x80}, Bytes(16, 0)})));    // more than 15 zeros
  EXPECT_EQ(SmCodec::pad_iso(counting(8, 1)).size(), 16u);
  EXPECT_EQ(SmCodec::unpad_iso(SmCodec::pad_iso(counting(3, 1))), counting(3, 1));
  EXPECT_FALSE(SmCodec::unpad_iso({0x80, 0, 0}));
  EXPECT_FALSE(SmCodec::unpad_iso({1, 2, 0}));
}

TEST(SmKeysDouble, KeepsTheCallbackContract) {
  SmKeysDouble keys;
  const auto& cb = keys.callbacks();
  const auto call = keys.call_block();
  uint8_t in[4] = {1, 2, 3, 4}, out[8];
  uint64_t n = sizeof out;
  EXPECT_EQ(cb.Carrier_Encrypt(call, in, 4, out, &n, nullptr), 0x252D1305u);  // no session
  EXPECT_EQ(cb.Carrier_ComputeMac(call, in, 4, out, &n), 0x252D1305u);
  keys.start(sm_keys::kKindKuznyechik);
  EXPECT_EQ(cb.Carrier_Encrypt(call, in, 4, out, nullptr, nullptr), 87u);
  EXPECT_EQ(cb.Carrier_Encrypt(call, in, 0, out, &n, nullptr), 87u);
  CARRIER_PROVIDER_INFO incomplete = call;
  incomplete.carrier_ctx = nullptr;
  EXPECT_EQ(cb.Carrier_Decrypt(incomplete, in, 4, out, &n), 87u);
  n = 0;
  EXPECT_EQ(cb.Carrier_Encrypt(call, in, 4, nullptr, &n, nullptr), 0u);
  EXPECT_EQ(n, 4u);
  n = 3;
  EXPECT_EQ(cb.Carrier_Decrypt(call, in, 4, out, &n), 234u);
  EXPECT_EQ(n, 4u);
  uint32_t value = 7;
  n = 8;
  EXPECT_EQ(cb.Carrier_Encrypt(call, in, 4, out, &n, &value), 0u);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(value, 0u);
  n = 0;
  EXPECT_EQ(cb.Carrier_ComputeMac(call, nullptr, 0, nullptr, &n), 0u);
  EXPECT_EQ(n, 8u);
  n = 4;
  EXPECT_EQ(cb.Carrier_ComputeMac(call, in, 4, out, &n), 234u);
  n = 2;
  EXPECT_EQ(cb.Carrier_ComputeMac(call, in, 4, out, &n), 87u);
  EXPECT_EQ(keys.mac_counter(), 0u);  // queries and refusals do not count
  n = 8;
  EXPECT_EQ(cb.Carrier_ComputeMac(call, in, 4, out, &n), 0u);
  EXPECT_EQ(keys.mac_counter(), 1u);
  EXPECT_EQ(keys.counts().length_queries, 2);
  keys.start(9);
  n = 8;
  EXPECT_EQ(cb.Carrier_ComputeMac(call, in, 4, out, &n), 0x80090029u);
}

}  // namespace
}  // namespace vcard
