#include "cards/peer/ziriziduz_sm.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "cards/apdu.h"
#include "cards/peer/des3.h"
#include "cards/tlv.h"

namespace vcard {

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
Bn bn() { return Bn(BN_new(), BN_clear_free); }
Bn bn_of(const Bytes& b) { return Bn(BN_bin2bn(b.data(), int(b.size()), nullptr), BN_clear_free); }
Bytes bytes_of(const BIGNUM* n) {
  Bytes b(size_t(BN_num_bytes(n)));
  BN_bn2bin(n, b.data());
  return b;
}
// Whole 32-bit words, as the host writes its numbers.
Bytes words_of(const BIGNUM* n) {
  const int length = (BN_num_bytes(n) + 3) / 4 * 4;
  Bytes b(static_cast<size_t>(length), 0);
  BN_bn2binpad(n, b.data(), length);
  return b;
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

}  // namespace

struct ZiriziduzSmCard::Group {
  Bn p = bn(), g = bn(), x = bn();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
};

ZiriziduzSmCard::ZiriziduzSmCard() : group_(std::make_unique<Group>()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  DH* dh = DH_get_1024_160();
  const BIGNUM *p = nullptr, *g = nullptr;
  DH_get0_pqg(dh, &p, nullptr, &g);
  BN_copy(group_->p.get(), p);
  BN_copy(group_->g.get(), g);
  DH_free(dh);
#pragma GCC diagnostic pop
}

ZiriziduzSmCard::~ZiriziduzSmCard() = default;

void ZiriziduzSmCard::set_group(const Bytes& p, const Bytes& g) {
  group_->p = bn_of(p);
  group_->g = bn_of(g);
}

void ZiriziduzSmCard::reset() {
  open_ = false;
  gathered_.clear();
}

Bytes ZiriziduzSmCard::transmit(const Bytes& capdu) {
  const auto c = parse(capdu);
  if (!c) return reply(sw::kWrongLength);
  if (c->ins == 0xA4 && (c->cla & 0x0C) != 0x0C) return reply(sw::kOk);  // a SELECT, not a protected one
  if (c->cla == 0x80 && c->ins == 0x48) {
    BN_rand(group_->x.get(), 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    Bn y = bn();
    BN_mod_exp(y.get(), group_->g.get(), group_->x.get(), group_->p.get(), group_->ctx.get());
    Bytes answer;
    append_tlv(answer, 0x80, bytes_of(group_->g.get()));
    append_tlv(answer, 0x81, bytes_of(group_->p.get()));
    append_tlv(answer, 0x82, bytes_of(y.get()));
    return reply(answer, sw::kOk);
  }
  if (c->cla == 0x80 && c->ins == 0x86 && c->p1p2() == 0xFFFF) {
    ++closes;
    reset();
    return reply(sw::kOk);
  }
  if (c->cla == 0x80 && c->ins == 0x86) return open_channel(c->data);
  if ((c->cla & 0x0C) == 0x0C) return piece(capdu);
  if (c->cla == 0x80 && c->ins == 0xEE) return reply(c->data, sw::kOk);
  return reply(sw::kInsNotSupported);
}

Bytes ZiriziduzSmCard::open_channel(const Bytes& a) {
  Bn s = bn();
  BN_mod_exp(s.get(), bn_of(a).get(), group_->x.get(), group_->p.get(), group_->ctx.get());
  const Bytes shared = words_of(s.get());
  if (shared.size() < 40) return reply(sw::kWrongData);
  if (!fix_keys) {
    kenc = random_bytes(16);
    kmac = random_bytes(16);
  }
  Bytes masked(32);
  for (size_t i = 0; i < 16; ++i) {
    masked[i] = uint8_t(kenc[i] ^ shared[i]);
    masked[16 + i] = uint8_t(kmac[i] ^ shared[24 + i]);
  }
  masked.resize(masked_length, 0x00);
  open_ = true;
  counter_ = 0;
  gathered_.clear();
  return reply(masked, sw::kOk);
}

Bytes ZiriziduzSmCard::piece(const Bytes& capdu) {
  const auto c = parse(capdu);
  const Bytes& d = c->data;
  // 87 81 L 01 E 8E 08 MAC
  if (!open_ || d.size() < 4 + 8 + 10 || d[0] != 0x87 || d[1] != 0x81 || d[3] != 0x01 ||
      size_t(d[2]) + 3 + 10 != d.size() || d[d.size() - 10] != 0x8E || d[d.size() - 9] != 0x08)
    return reply(sw::kSmObjectsWrong);
  const Bytes d87(d.begin(), d.end() - 10), e(d.begin() + 4, d.end() - 10), mac(d.end() - 8, d.end());
  Bytes input(7, 0x00);
  input.push_back(uint8_t(counter_ + 1));
  const Bytes header = c->header();
  input.insert(input.end(), header.begin(), header.end());
  input.insert(input.end(), {0x80, 0x00, 0x00, 0x00});
  input.insert(input.end(), d87.begin(), d87.end());
  const Bytes want = des3::retail_mac(kmac, des3::pad_m2(input));
  if (CRYPTO_memcmp(want.data(), mac.data(), 8) != 0 || e.size() % 8 != 0) return reply(sw::kSmObjectsWrong);
  const auto plain = des3::unpad_m2(des3::cbc(false, kenc, {}, e));
  if (!plain) return reply(sw::kSmObjectsWrong);
  counter_blocks.push_back(uint8_t(counter_ + 1));
  if (piece_error != 0) {
    const uint16_t sw = piece_error;
    piece_error = 0;
    return reply(sw);
  }
  gathered_.insert(gathered_.end(), plain->begin(), plain->end());
  if ((c->cla & 0x10) != 0) {
    counter_ += 2;
    return reply(sw::kOk);
  }
  counter_ += 1;
  const Bytes data = gathered_;
  gathered_.clear();
  const Bytes inner_header{uint8_t(c->cla & ~0x1C), c->ins, c->p1, c->p2};
  if (inner_header == Bytes{0x80, 0xEE, 0x00, 0x00}) return reply(data, sw::kOk);
  if (inner) return inner(inner_header, data);
  return reply(sw::kInsNotSupported);
}

}  // namespace vcard
