#include "cards/sm_codec.h"

#include <openssl/crypto.h>

#include "cards/apdu.h"
#include "cards/openssl_gost.h"
#include "cards/tlv.h"

namespace vcard {

namespace {

bool same(const Bytes& a, const uint8_t* b, std::size_t n) {
  return a.size() == n && CRYPTO_memcmp(a.data(), b, n) == 0;
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// The bytes of one object as they stand at pos, moving pos past it.
std::optional<std::pair<Tlv, Bytes>> next_object(const Bytes& body, std::size_t& pos) {
  const std::size_t start = pos;
  auto t = read_tlv(body.data(), body.size(), pos);
  if (!t) return std::nullopt;
  return std::make_pair(std::move(*t), Bytes(body.begin() + start, body.begin() + pos));
}

}  // namespace

Bytes SmCodec::crypt(const Bytes& in) const {
  if (in.empty()) return {};
  const bool gost89 = config_.kind == sm_keys::kKindGost89;
  const uint8_t* key = keys_.enc.empty() ? sm_keys::kEncKey : keys_.enc.data();
  const uint8_t* iv = !keys_.iv.empty() ? keys_.iv.data() : gost89 ? sm_keys::kGost89Iv : sm_keys::kKuznyechikIv;
  return ossl::stream_crypt(gost89 ? "gost89-cnt-12" : "kuznyechik-ctr", key, 32, iv, 8, in);
}

Bytes SmCodec::mac(const Bytes& data, uint64_t counter) const {
  const uint8_t* key = keys_.mac.empty() ? sm_keys::kMacKey : keys_.mac.data();
  if (config_.kind == sm_keys::kKindGost89) return ossl::engine_mac("gost-mac-12", key, 32, data, 4);
  Bytes input(8);
  for (int i = 0; i < 8; ++i) input[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  append(input, data);
  return ossl::engine_mac("kuznyechik-mac", key, 32, input, 8);
}

Bytes SmCodec::pad_envelope(const Bytes& b) {
  std::size_t n = (b.size() & ~std::size_t{7}) + 8;
  if (n < 16) n = 16;
  Bytes out = b;
  out.push_back(0x80);
  out.resize(n, 0x00);
  return out;
}

std::optional<Bytes> SmCodec::unpad_envelope(const Bytes& b) {
  std::size_t i = b.size();
  for (int zeros = 0; i > 0 && b[i - 1] == 0x00 && zeros < 15; ++zeros) --i;
  if (i == 0 || b[i - 1] != 0x80 || i - 1 == 0) return std::nullopt;
  return Bytes(b.begin(), b.begin() + (i - 1));
}

Bytes SmCodec::pad_iso(const Bytes& b) {
  Bytes out = b;
  out.push_back(0x80);
  while (out.size() % 8) out.push_back(0x00);
  return out;
}

std::optional<Bytes> SmCodec::unpad_iso(const Bytes& b) {
  std::size_t i = b.size();
  while (i > 0 && b[i - 1] == 0x00) --i;
  if (i < 2 || b[i - 1] != 0x80) return std::nullopt;
  return Bytes(b.begin(), b.begin() + (i - 1));
}

std::optional<Bytes> SmCodec::unwrap_command(const Bytes& wrapped) {
  return config_.format == SmFormat::envelope ? unwrap_envelope(wrapped) : unwrap_iso(wrapped);
}

Bytes SmCodec::wrap_answer(const Bytes& plain, bool flip_mac) {
  return config_.format == SmFormat::envelope ? wrap_envelope(plain, flip_mac) : wrap_iso(plain, flip_mac);
}

std::optional<Bytes> SmCodec::unwrap_envelope(const Bytes& wrapped) {
  auto c = parse(wrapped);
  if (!c || c->cla != 0x84 || c->ins != 0x00 || c->p1 || c->p2 || c->data.empty()) return std::nullopt;
  Bytes inner = crypt(c->data);
  if (config_.padding) {
    auto unpadded = unpad_envelope(inner);
    if (!unpadded) return std::nullopt;
    inner = std::move(*unpadded);
  }
  const std::size_t m = mac_length();
  if (inner.size() <= m) return std::nullopt;
  Bytes p(inner.begin(), inner.end() - static_cast<std::ptrdiff_t>(m));
  Bytes expected = next_mac(p);
  if (!same(expected, inner.data() + p.size(), m)) return std::nullopt;
  if (config_.padding) {
    auto unpadded = unpad_envelope(p);
    if (!unpadded) return std::nullopt;
    p = std::move(*unpadded);
  }
  OPENSSL_cleanse(inner.data(), inner.size());
  return p;
}

std::optional<Bytes> SmCodec::unwrap_iso(const Bytes& wrapped) {
  auto c = parse(wrapped);
  if (!c || c->data.empty() || c->extended) return std::nullopt;
  const Bytes& body = c->data;
  std::size_t pos = 0;
  auto object = next_object(body, pos);
  std::optional<std::pair<Tlv, Bytes>> o87, o97;
  if (object && object->first.tag == 0x87) {
    o87 = std::move(object);
    object = next_object(body, pos);
  }
  if (object && object->first.tag == 0x97) {
    o97 = std::move(object);
    object = next_object(body, pos);
  }
  if (!object || object->first.tag != 0x8E || pos != body.size()) return std::nullopt;
  if (o97 && o97->first.value.size() != 1) return std::nullopt;
  Bytes input = c->header();
  if (config_.padding) append(input, {0x80, 0x00, 0x00, 0x00});
  if (o87) append(input, o87->second);
  if (o97) append(input, o97->second);
  Bytes expected = next_mac(input);
  if (!same(expected, object->first.value.data(), object->first.value.size())) return std::nullopt;

  Bytes plain = c->header();
  if (o87) {
    const Bytes& v = o87->first.value;
    if (v.size() < 2 || (v[0] == 0x01) != config_.padding) return std::nullopt;
    Bytes data = crypt(Bytes(v.begin() + 1, v.end()));
    if (config_.padding) {
      auto unpadded = unpad_iso(data);
      OPENSSL_cleanse(data.data(), data.size());
      if (!unpadded) return std::nullopt;
      data = std::move(*unpadded);
    }
    if (data.empty() || data.size() > 255) return std::nullopt;
    plain.push_back(static_cast<uint8_t>(data.size()));
    append(plain, data);
    OPENSSL_cleanse(data.data(), data.size());
  }
  if (o97) plain.push_back(o97->first.value[0]);
  return plain;
}

Bytes SmCodec::wrap_envelope(const Bytes& plain, bool flip_mac) {
  Bytes q = config_.padding ? pad_envelope(plain) : plain;
  Bytes m = next_mac(q);
  if (flip_mac) m[0] ^= 0x01;
  append(q, m);
  if (config_.padding) q = pad_envelope(q);
  Bytes out = crypt(q);
  OPENSSL_cleanse(q.data(), q.size());
  append(out, {0x90, 0x00});
  return out;
}

Bytes SmCodec::wrap_iso(const Bytes& given, bool flip_mac) {
  const Bytes plain = given.size() < 2 ? reply(0x6F00) : given;
  Bytes data(plain.begin(), plain.end() - 2);
  Bytes out;
  if (!data.empty()) {
    Bytes v = {static_cast<uint8_t>(config_.padding ? 0x01 : 0x00)};
    Bytes padded = config_.padding ? pad_iso(data) : data;
    append(v, crypt(padded));
    OPENSSL_cleanse(padded.data(), padded.size());
    append_tlv(out, 0x87, v);
  }
  append_tlv(out, 0x99, {plain[plain.size() - 2], plain[plain.size() - 1]});
  Bytes m = next_mac(out);
  if (flip_mac) m[0] ^= 0x01;
  append_tlv(out, 0x8E, m);
  append(out, {0x90, 0x00});
  return out;
}

}  // namespace vcard
