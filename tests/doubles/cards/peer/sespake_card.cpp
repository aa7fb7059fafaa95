#include "cards/peer/sespake_card.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cards/openssl_gost.h"

namespace vcard::sespake {

namespace {

constexpr uint32_t kWrong = 0x8010006Bu;
constexpr uint32_t kBlocked = 0x8010006Cu;

// Q_1 of RFC 8133 appendix A and the engine's name of each curve.
struct Curve {
  uint32_t paramset;
  const char* algorithm;
  const char* engine_set;
  std::size_t len;
  const char* qx;
  const char* qy;
};

const Curve kCurves[] = {
    {2, "gost2001", "A", 32, "a69d51caf1a309fa9e9b66187759b0174c274e080356f23cfcbfe84d396ad7bb",
     "5d26f29ecc2e9ac0404dcf7986fa55fe94986362170f54b9616426a659786dac"},
    {1, "gost2001", "B", 32, "3d715a874a4b17cb3b517893a9794a2b36c89d2ffc693f01ee4cc27e7f49e399",
     "1c5a641fcf7ce7e87cdf8cea38f3db3096eace2fad158384b53953365f4fe7fe"},
    {3, "gost2001", "C", 32, "1e36383e43bb6cfa2917167d71b7b5dd3d6d462b43d7c64282ae67dfbec2559d",
     "137478a9f721c73932ea06b45cf72e37eb78a63f29a542e563c614650c8b6399"},
    {4, "gost2012_256", "TCA", 32, "b51adf93a40ab15792164fad3352f95b66369eb2a4ef5efae32829320363350e",
     "74a358cc08593612f5955d249c96afb7e8b0bb6d8bd2bbe491046650d822be18"},
    {9, "gost2012_512", "A", 64,
     "2a17f8833a32795327478871b5c5e88aefb91126c64b4b8327289bea62559425"
     "d18198f133f400874328b220c74497cd240586cb249e158532cb8090776cd61c",
     "728f0c4a73b48da41ce928358fad26b47a6e094e9362bae82559f83cddc4ec3a"
     "4676bd3707edeaf4cd85e99695c64c241edc622be87dc0cf87f51f4367f723c5"},
    {10, "gost2012_512", "B", 64,
     "7e1fae8285e035bec244bef2d0e5ebf436633cf50e55231dea9c9cf21d4c8c33"
     "df85d4305de92971f0a4b4c07e00d87bdbc720eb66e49079285aaf12e0171149",
     "2cc89998b875d4463805ba0d858a196592db20ab161558ff2f4ef7a85725d209"
     "53967ae621afdeae89bb77c83a2528ef6fce02f68bda4679d7f2704947dbc408"},
    {11, "gost2012_512", "C", 64,
     "489c91784e02e98f19a803abca319917f37689e5a18965251ce2ff4e8d8b298f"
     "5ba7470f9e0e713487f96f4a8397b3d09a270c9d367eb5e0e6561adeeb51581d",
     "684ea885aca64eaf1b3fee36c0852a3be3bd8011b0ef18e203ff87028d6eb5db"
     "2c144a0dcc71276542bfd72ca2a43fa4f4939da66d9a60793c704a8c94e16f18"},
};

const Curve& curve_of(uint32_t paramset) {
  for (const Curve& c : kCurves)
    if (c.paramset == paramset) return c;
  throw std::invalid_argument("sespake card: no curve for parameter set " + std::to_string(paramset));
}

struct Free {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Free>;
using Point = std::unique_ptr<EC_POINT, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;
using BnCtx = std::unique_ptr<BN_CTX, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("sespake card: OpenSSL failed at ") + what);
}

// The curve's group with its order and cofactor, made once per use.
struct Arith {
  const Curve& c;
  Group g;
  BnCtx ctx{BN_CTX_new()};
  Bn q{BN_new()};
  Bn m{BN_new()};
  explicit Arith(uint32_t paramset) : c(curve_of(paramset)), g(ossl::gost_curve_group(c.algorithm, c.engine_set)) {
    check(EC_GROUP_get_order(g.get(), q.get(), ctx.get()) == 1 && EC_GROUP_get_cofactor(g.get(), m.get(), ctx.get()) == 1,
          "order");
  }
  Point point_be(const uint8_t* x, const uint8_t* y) const {
    Bn bx(BN_bin2bn(x, static_cast<int>(c.len), nullptr)), by(BN_bin2bn(y, static_cast<int>(c.len), nullptr));
    Point p(EC_POINT_new(g.get()));
    if (EC_POINT_set_affine_coordinates(g.get(), p.get(), bx.get(), by.get(), ctx.get()) != 1) return nullptr;
    return p;
  }
  Point from_carrier(const uint8_t in[128]) const { return point_be(in, in + 64); }
  Point from_hex(const char* x, const char* y) const {
    Bytes bx = vcard::from_hex(x), by = vcard::from_hex(y);
    return point_be(bx.data(), by.data());
  }
  // X and Y big-endian of the coordinate length.
  void coords(const EC_POINT* p, Bytes& x, Bytes& y) const {
    Bn bx(BN_new()), by(BN_new());
    check(EC_POINT_get_affine_coordinates(g.get(), p, bx.get(), by.get(), ctx.get()) == 1, "coordinates");
    x.assign(c.len, 0), y.assign(c.len, 0);
    BN_bn2binpad(bx.get(), x.data(), static_cast<int>(c.len));
    BN_bn2binpad(by.get(), y.data(), static_cast<int>(c.len));
  }
  void to_carrier(const EC_POINT* p, uint8_t out[128]) const {
    Bytes x, y;
    coords(p, x, y);
    std::memset(out, 0, 128);
    std::memcpy(out, x.data(), c.len);
    std::memcpy(out + 64, y.data(), c.len);
  }
  // The protocol form of a point: X || Y little-endian.
  Bytes protocol(const EC_POINT* p) const {
    Bytes x, y;
    coords(p, x, y);
    std::reverse(x.begin(), x.end());
    std::reverse(y.begin(), y.end());
    x.insert(x.end(), y.begin(), y.end());
    return x;
  }
};

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

Bytes streebog256(const Bytes& data) { return ossl::digest("md_gost12_256", data.data(), data.size()); }

Bytes hmac256(const Bytes& key, const Bytes& data) { return ossl::hmac("md_gost12_256", key.data(), key.size(), data); }

Bytes aes256_ctr(const Bytes& key, const Bytes& iv, const Bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(in.size());
  int n = 0;
  check(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
            (in.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1),
        "aes-256-ctr");
  return out;
}

Bytes aes256_cmac(const Bytes& key, const Bytes& data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr), &EVP_MAC_free);
  check(mac != nullptr, "CMAC");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  char cipher[] = "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  check(ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 && EVP_MAC_final(ctx.get(), out.data(), &n, 16) == 1,
        "cmac");
  return out;
}

// The 32-bit word of types 2 and 3: the counter shifted right by one, with the direction bit (the
// lowest bit of its most significant byte), little-endian.
Bytes counter_word(uint64_t counter, bool direction) {
  uint32_t w = static_cast<uint32_t>(counter >> 1);
  if (direction) w |= 0x01000000u;
  return Bytes{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
               static_cast<uint8_t>(w >> 24)};
}

}  // namespace

Bytes kdf_tree(const Bytes& K, const std::string& label, std::size_t seed_len, unsigned r, std::size_t out_len) {
  Bytes out;
  const uint32_t bits = static_cast<uint32_t>(out_len * 8);
  for (uint32_t i = 1; out.size() < out_len; ++i) {
    Bytes m;
    for (int k = static_cast<int>(r) - 1; k >= 0; --k) m.push_back(static_cast<uint8_t>(i >> (8 * k)));
    m.insert(m.end(), label.begin(), label.end());
    m.push_back(0);
    m.insert(m.end(), seed_len, 0);
    if (bits > 0xFF) m.push_back(static_cast<uint8_t>(bits >> 8));
    m.push_back(static_cast<uint8_t>(bits));
    Bytes k = hmac256(K, m);
    out.insert(out.end(), k.begin(), k.end());
  }
  out.resize(out_len);
  return out;
}

std::size_t coord_len(uint32_t paramset) {
  for (const Curve& c : kCurves)
    if (c.paramset == paramset) return c.len;
  return 0;
}

bool on_curve(uint32_t paramset, const uint8_t point[128]) {
  if (coord_len(paramset) == 0) return false;
  Arith a(paramset);
  Point p = a.from_carrier(point);
  return p != nullptr && EC_POINT_is_on_curve(a.g.get(), p.get(), a.ctx.get()) == 1;
}

Verifier make_verifier(uint32_t paramset, const std::string& password, const Bytes& salt, uint8_t index, bool prehash) {
  if (index != 1) throw std::invalid_argument("sespake card: only Q_1 is known");
  Arith a(paramset);
  Bytes pw(password.begin(), password.end());
  if (prehash) pw = streebog256(pw);
  Bytes f = ossl::pbkdf2("md_gost12_512", pw.data(), pw.size(), reversed(salt), 2000, 64);
  OPENSSL_cleanse(pw.data(), pw.size());
  Bn k(BN_lebin2bn(f.data(), static_cast<int>(a.c.len), nullptr));
  OPENSSL_cleanse(f.data(), f.size());
  Point qind = a.from_hex(a.c.qx, a.c.qy);
  check(qind != nullptr, "Q_ind");
  Point qpw(EC_POINT_new(a.g.get()));
  check(EC_POINT_mul(a.g.get(), qpw.get(), nullptr, qind.get(), k.get(), a.ctx.get()) == 1, "Q_PW");
  Verifier v;
  v.paramset = paramset;
  v.salt = salt;
  v.index = index;
  v.cofactor = true;
  v.prehash = prehash;
  v.point.assign(128, 0);
  a.to_carrier(qpw.get(), v.point.data());
  return v;
}

void Responder::forget() {
  OPENSSL_cleanse(pending_.data(), pending_.size());
  OPENSSL_cleanse(key_.data(), key_.size());
  pending_.clear();
  key_.clear();
  in_exchange_ = false;
}

uint32_t Responder::first(const uint8_t u1[128], uint8_t u2[128]) {
  forget();
  if (has_counters && (counters[0] == 0 || counters[1] == 0 || counters[2] == 0)) return kBlocked;
  Arith a(verifier.paramset);
  Point pu1 = a.from_carrier(u1);
  if (pu1 == nullptr || EC_POINT_is_on_curve(a.g.get(), pu1.get(), a.ctx.get()) != 1) return kWrong;
  Point qpw = a.from_carrier(verifier.point.data());
  check(qpw != nullptr, "Q_PW");
  Bn beta(BN_new());
  if (!fixed_beta.empty()) {
    BN_bin2bn(fixed_beta.data(), static_cast<int>(fixed_beta.size()), beta.get());
  } else {
    do check(BN_rand_range(beta.get(), a.q.get()) == 1, "beta");
    while (BN_is_zero(beta.get()));
  }
  // u2 = beta * P + Q_PW; K = Streebog-256 of (c * beta mod q) * (u1 + Q_PW).
  Point pu2(EC_POINT_new(a.g.get()));
  check(EC_POINT_mul(a.g.get(), pu2.get(), beta.get(), nullptr, nullptr, a.ctx.get()) == 1 &&
            EC_POINT_add(a.g.get(), pu2.get(), pu2.get(), qpw.get(), a.ctx.get()) == 1,
        "u2");
  Point qb(EC_POINT_new(a.g.get()));
  check(EC_POINT_add(a.g.get(), qb.get(), pu1.get(), qpw.get(), a.ctx.get()) == 1, "Q_B");
  Bn cb(BN_new());
  if (verifier.cofactor) BN_copy(cb.get(), a.m.get());
  else BN_one(cb.get());
  check(BN_mod_mul(cb.get(), cb.get(), beta.get(), a.q.get(), a.ctx.get()) == 1 &&
            EC_POINT_mul(a.g.get(), qb.get(), nullptr, qb.get(), cb.get(), a.ctx.get()) == 1,
        "K");
  // A neutral shared point (a u2 that cancels out) gives the card no key: MAC_A cannot match.
  if (EC_POINT_is_at_infinity(a.g.get(), qb.get())) pending_ = Bytes(32, 0);
  else pending_ = streebog256(a.protocol(qb.get()));
  u1_ = a.protocol(pu1.get());
  u2_ = a.protocol(pu2.get());
  a.to_carrier(pu2.get(), u2);
  in_exchange_ = true;
  return 0;
}

uint32_t Responder::second(const uint8_t mac_a[32], uint8_t mac_b[32]) {
  if (!in_exchange_) return kWrong;
  in_exchange_ = false;
  auto mac = [&](uint8_t step) {
    Bytes m{step, verifier.index};
    Bytes s = reversed(verifier.salt);
    m.insert(m.end(), s.begin(), s.end());
    m.insert(m.end(), u1_.begin(), u1_.end());
    m.insert(m.end(), u2_.begin(), u2_.end());
    return hmac256(pending_, m);
  };
  Bytes want = mac(1);
  if (CRYPTO_memcmp(want.data(), mac_a, 32) != 0) {
    if (has_counters) {
      for (int i = 0; i < 3; ++i)
        if (counters[i] > 0) --counters[i];
    }
    forget();
    return kWrong;
  }
  Bytes b = mac(2);
  std::memcpy(mac_b, b.data(), 32);
  if (has_counters) {
    counters[0] = counter_limits[0];
    if (counters[2] > 0) --counters[2];
  }
  key_ = pending_;
  OPENSSL_cleanse(pending_.data(), pending_.size());
  pending_.clear();
  return 0;
}

SmSession::SmSession(uint32_t type, const Bytes& K) : type_(type) {
  switch (type) {
    case 0: {
      Bytes both = kdf_tree(K, "key expansion", 64, 1, 64);
      enc_.assign(both.begin(), both.begin() + 32);
      mac_.assign(both.begin() + 32, both.end());
      OPENSSL_cleanse(both.data(), both.size());
      break;
    }
    case 2:
    case 3:
      enc_ = kdf_tree(K, "enc key derivation", 32, 4, 32);
      mac_ = kdf_tree(K, "mac key derivation", 32, 4, 32);
      break;
    default:
      throw std::invalid_argument("sespake card: session type " + std::to_string(type));
  }
}

Bytes SmSession::crypt(const Bytes& in, bool write) {
  switch (type_) {
    case 0: {
      // One key stream from a zero IV, continued while the direction stays and started again
      // when it turns, as the host's session key runs it: the bytes used so far are skipped.
      if (write != stream_writes_) stream_ = 0;
      stream_writes_ = write;
      Bytes zeros(static_cast<std::size_t>(stream_) + in.size(), 0);
      const Bytes iv(8, 0);
      Bytes ks = ossl::stream_crypt("gost89-cnt-12", enc_.data(), enc_.size(), iv.data(), iv.size(), zeros);
      Bytes out(in);
      for (std::size_t i = 0; i < in.size(); ++i) out[i] ^= ks[static_cast<std::size_t>(stream_) + i];
      stream_ += in.size();
      return out;
    }
    case 2: {
      Bytes iv = counter_word(counter_, !write);
      return ossl::stream_crypt("magma-ctr", enc_.data(), enc_.size(), iv.data(), iv.size(), in);
    }
    default: {
      Bytes iv = counter_word(counter_, !write);
      iv.resize(16, 0);
      return aes256_ctr(enc_, iv, in);
    }
  }
}

Bytes SmSession::mac_of(const Bytes& data) {
  if (type_ == 0) return ossl::engine_mac("gost-mac-12", mac_.data(), mac_.size(), data, 4);
  Bytes m = counter_word(counter_, (counter_ & 1) != 0);
  m.insert(m.end(), data.begin(), data.end());
  Bytes full = type_ == 2 ? ossl::engine_mac("magma-mac", mac_.data(), mac_.size(), m, 8) : aes256_cmac(mac_, m);
  full.resize(8);
  return full;
}

bool SmSession::open(const Bytes& cryptogram, const Bytes& mac, Bytes& plain) {
  // The host encrypts under the current counter, then MACs the cryptogram and counts.
  Bytes want = mac_of(cryptogram);
  if (want.size() != mac.size() || CRYPTO_memcmp(want.data(), mac.data(), want.size()) != 0) return false;
  plain = crypt(cryptogram, true);
  if (type_ != 0) ++counter_;
  return true;
}

Bytes SmSession::seal(const Bytes& plain) { return crypt(plain, false); }

}  // namespace vcard::sespake
