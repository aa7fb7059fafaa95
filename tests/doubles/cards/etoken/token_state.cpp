/*
 * Checks PINs against a try counter and does the GOST key work through OpenSSL's engine interface.
 * A key comes from generate and owns its EVP_PKEY until it is destroyed; publicKey, sign and agree
 * only borrow it. The engine is loaded on first use and shared by all keys. Byte order is turned
 * round here, so callers see big-endian numbers only, and OpenSSL failures surface as exceptions.
 */
#include "cards/etoken/token_state.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace vcard::etoken {

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to one translation unit.
const char kFknFactoryCode[] = "71308824590136627493015588240719";

PinObject::Outcome PinObject::present(const Bytes& pin) {
  // Tested before the comparison, so the right PIN does not lift a block. With a limit of 3, wrong
  // PINs answer wrong, wrong, blocked.
  if (blocked()) return Outcome::blocked;
  if (pin != value) {
    ++counted;
    return blocked() ? Outcome::blocked : Outcome::wrong;
  }
  counted = 0;
  verified = true;
  return Outcome::ok;
}

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("vcard: GOST key: " + what); }

// The engine, with its key methods known to OpenSSL so that keys made from points work.
ENGINE* engine() {
  // Runs once; if it throws, the next call tries again. ENGINE_free drops only the reference from
  // ENGINE_by_id, while the one from ENGINE_init keeps the engine usable.
  static ENGINE* e = [] {
    ENGINE_load_builtin_engines();
    ENGINE* g = ENGINE_by_id("gost");
    if (g == nullptr || ENGINE_init(g) != 1) fail("the GOST engine cannot be loaded");
    ENGINE_free(g);
    ENGINE_register_pkey_asn1_meths(g);
    ENGINE_register_pkey_meths(g);
    return g;
  }();
  return e;
}

int nid_of_kind(uint8_t kind) {
  engine();
  // Kinds other than 1 select the 2012 algorithm.
  const int nid = OBJ_sn2nid(kind == 1 ? "gost2001" : "gost2012_256");
  if (nid == NID_undef) fail("no key type");
  return nid;
}

EVP_PKEY* key(void* p) { return static_cast<EVP_PKEY*>(p); }

const EC_KEY* ec_of(EVP_PKEY* k) {
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(k));
  if (ec == nullptr) fail("no EC key");
  return ec;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// Frees the context on every way out, including when fail throws in the middle of an operation.
struct Ctx {
  explicit Ctx(EVP_PKEY_CTX* c) : c(c) {
    if (c == nullptr) fail("no context");
  }
  ~Ctx() { EVP_PKEY_CTX_free(c); }
  EVP_PKEY_CTX* c;
};

}  // namespace

std::unique_ptr<GostKey> GostKey::generate(uint8_t kind) {
  Ctx ctx(EVP_PKEY_CTX_new_id(nid_of_kind(kind), engine()));
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_keygen_init(ctx.c) != 1 || EVP_PKEY_CTX_ctrl_str(ctx.c, "paramset", "A") <= 0 ||
      EVP_PKEY_keygen(ctx.c, &k) != 1)
    fail("generation");
  // The constructor is private, so make_unique cannot be used. From here the object owns k.
  std::unique_ptr<GostKey> g(new GostKey);
  g->kind_ = kind;
  g->pkey_ = k;
  return g;
}

GostKey::~GostKey() { EVP_PKEY_free(key(pkey_)); }

Bytes GostKey::publicKey() const {
  const EC_KEY* ec = ec_of(key(pkey_));
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  Bytes out(64);
  // The padded conversion keeps leading zeros, so x and y take 32 bytes each even when a
  // coordinate is small.
  const bool ok = EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr) == 1 &&
                  BN_bn2binpad(x, out.data(), 32) == 32 && BN_bn2binpad(y, out.data() + 32, 32) == 32;
  BN_free(x);
  BN_free(y);
  if (!ok) fail("public key");
  return out;
}

Bytes GostKey::sign(const Bytes& hash) const {
  // The engine reads the digest little-endian and answers s||r.
  const Bytes digest = reversed(hash);
  Ctx ctx(EVP_PKEY_CTX_new(key(pkey_), engine()));
  Bytes sig(64);
  size_t n = sig.size();
  if (EVP_PKEY_sign_init(ctx.c) != 1 || EVP_PKEY_sign(ctx.c, sig.data(), &n, digest.data(), digest.size()) != 1 ||
      n != 64)
    fail("signing");
  // r is the second half of the engine's answer, so the halves are swapped to give r||s.
  Bytes rs(sig.begin() + 32, sig.end());
  rs.insert(rs.end(), sig.begin(), sig.begin() + 32);
  return rs;
}

Bytes GostKey::agree(const Bytes& peer, const Bytes& ukm) const {
  const EC_KEY* own = ec_of(key(pkey_));
  const EC_GROUP* group = EC_KEY_get0_group(own);
  EC_KEY* other = EC_KEY_new();
  EC_POINT* point = EC_POINT_new(group);
  // peer must hold 64 bytes, as both halves are read at fixed offsets.
  BIGNUM* x = BN_bin2bn(peer.data(), 32, nullptr);
  BIGNUM* y = BN_bin2bn(peer.data() + 32, 32, nullptr);
  bool ok = other && point && x && y && EC_KEY_set_group(other, group) == 1 &&
            EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) == 1 && EC_KEY_set_public_key(other, point) == 1;
  BN_free(x);
  BN_free(y);
  EC_POINT_free(point);
  EVP_PKEY* peerKey = EVP_PKEY_new();
  // Once assigned, other belongs to peerKey and is freed with it; on failure it is still separate,
  // so both are freed. Coordinates off the curve also end here.
  if (!ok || peerKey == nullptr || EVP_PKEY_assign(peerKey, EVP_PKEY_base_id(key(pkey_)), other) != 1) {
    EC_KEY_free(other);
    EVP_PKEY_free(peerKey);
    fail("peer key");
  }
  Bytes out(32);
  size_t n = out.size();
  // Kept in a named variable because the context is given a pointer to its bytes.
  const Bytes littleUkm = reversed(ukm);
  {
    Ctx ctx(EVP_PKEY_CTX_new(key(pkey_), engine()));
    ok = EVP_PKEY_derive_init(ctx.c) == 1 &&
         EVP_PKEY_CTX_ctrl(ctx.c, -1, -1, EVP_PKEY_CTRL_SET_IV, int(littleUkm.size()),
                           const_cast<uint8_t*>(littleUkm.data())) > 0 &&
         EVP_PKEY_CTX_ctrl_str(ctx.c, "vko", "256") > 0 && EVP_PKEY_derive_set_peer(ctx.c, peerKey) == 1 &&
         EVP_PKEY_derive(ctx.c, out.data(), &n) == 1 && n == 32;
  }
  EVP_PKEY_free(peerKey);
  if (!ok) fail("agreement");
  return out;
}

}  // namespace vcard::etoken
