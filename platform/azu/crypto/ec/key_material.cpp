// Masked key material: the four masking rules, conversions between them and the public key.
#include "azu/crypto/key_material.h"

#include <cstring>
#include <new>

#include <openssl/rand.h>

#include "azu/crypto/ec.h"
#include "azu/crypto/ec/internal.h"
#include "azu/status.h"

using azu::SecureBytes;
using namespace azu::crypto::ec;

struct KEY_MATERIAL {
  ALG_ID algorithm = 0;
  uint32_t kind = KEY_MATERIAL_KIND_PRIVATE;
  uint32_t mode = KEY_MATERIAL_MASK_XOR;
  uint32_t attribute = 0;
  uint32_t length1 = 0;
  uint32_t length2 = 0;
  LPCRYPT_PARAMS params = nullptr;
  Q32 q32{};
  SecureBytes v;
  SecureBytes m;
  KEY_MATERIAL* pub = nullptr;

  ~KEY_MATERIAL() { delete pub; }

  // The material itself lies in the secure arena, beside its V and M.
  static void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return support_secure_alloc(n); }
  static void* operator new(std::size_t n) {
    void* p = support_secure_alloc(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) noexcept { support_secure_free(p); }
};

namespace {

bool mode_known(uint32_t mode) {
  return mode == KEY_MATERIAL_MASK_ADD32 || mode == KEY_MATERIAL_MASK_XOR || mode == KEY_MATERIAL_MASK_MUL ||
         mode == KEY_MATERIAL_MASK_ADD8;
}

// q of the material: its set, else its Q32.
Bn q_of(LPCRYPT_PARAMS params, const Q32* q32) {
  if (params && params->curve) {
    const CurveMath* m = curve_math(params);
    if (m) return Bn(BN_dup(m->q));
  }
  if (q32 && q32->count > 0 && q32->count <= 16) {
    uint8_t le[64];
    for (uint32_t i = 0; i < q32->count; ++i)
      for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<uint8_t>(q32->words[i] >> (8 * b));
    Bn q = bn_from_le(le, 4 * q32->count);
    if (q && !BN_is_zero(q.get())) return q;
  }
  return nullptr;
}

uint32_t get_word(const uint8_t* p, size_t n) {
  uint32_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint32_t(p[i]) << (8 * i);
  return w;
}
void put_word(uint8_t* p, size_t n, uint32_t w) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// Additive rule over little-endian 32-bit words (a trailing partial word modulo 2^(8*bytes)).
void add_words(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t len, bool subtract) {
  for (size_t off = 0; off < len; off += 4) {
    size_t n = len - off < 4 ? len - off : 4;
    uint32_t x = get_word(a + off, n), y = get_word(b + off, n);
    put_word(out + off, n, subtract ? x - y : x + y);
  }
}

// A uniform number in [1, q-1] as len little-endian bytes.
bool random_below(const BIGNUM* q, uint8_t* out, size_t len) {
  int bits = BN_num_bits(q);
  for (int tries = 0; tries < 256; ++tries) {
    if (RAND_priv_bytes(out, static_cast<int>(len)) != 1) return false;
    // keep only q's bit length (little-endian: the top bits are in the last bytes)
    for (size_t i = 0; i < len; ++i) {
      int lo = static_cast<int>(8 * i);
      if (lo >= bits) out[i] = 0;
      else if (lo + 8 > bits) out[i] &= static_cast<uint8_t>((1u << (bits - lo)) - 1);
    }
    Bn c = bn_from_le(out, len);
    if (c && !BN_is_zero(c.get()) && BN_cmp(c.get(), q) < 0) return true;
  }
  return false;
}

// k from V and M. out has the material's length.
bool unmask_into(const KEY_MATERIAL* km, uint8_t* out) {
  size_t len = km->v.size();
  switch (km->mode) {
    case KEY_MATERIAL_MASK_ADD32:
      add_words(km->v.data(), km->m.data(), out, len, true);
      return true;
    case KEY_MATERIAL_MASK_XOR:
      for (size_t i = 0; i < len; ++i) out[i] = km->v[i] ^ km->m[i];
      return true;
    case KEY_MATERIAL_MASK_ADD8:
      for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(km->v[i] - km->m[i]);
      return true;
    case KEY_MATERIAL_MASK_MUL: {
      Bn q = q_of(km->params, &km->q32);
      if (!q) return false;
      BnCtx ctx(BN_CTX_secure_new());
      Bn v = bn_from_le(km->v.data(), len), m = bn_from_le(km->m.data(), len), k = bn_new();
      if (!v || !m || !k || !ctx) return false;
      if (!BN_mod_inverse(m.get(), m.get(), q.get(), ctx.get())) return false;
      if (!BN_mod_mul(k.get(), v.get(), m.get(), q.get(), ctx.get())) return false;
      return bn_to_le(k.get(), out, len);
    }
    default:
      return false;
  }
}

// V from k and the mask already in km->m (same length); the rule is km->mode.
bool mask_from(KEY_MATERIAL* km, const uint8_t* k) {
  size_t len = km->m.size();
  km->v.assign(len, 0);
  switch (km->mode) {
    case KEY_MATERIAL_MASK_ADD32:
      add_words(k, km->m.data(), km->v.data(), len, false);
      return true;
    case KEY_MATERIAL_MASK_XOR:
      for (size_t i = 0; i < len; ++i) km->v[i] = k[i] ^ km->m[i];
      return true;
    case KEY_MATERIAL_MASK_ADD8:
      for (size_t i = 0; i < len; ++i) km->v[i] = static_cast<uint8_t>(k[i] + km->m[i]);
      return true;
    case KEY_MATERIAL_MASK_MUL: {
      Bn q = q_of(km->params, &km->q32);
      if (!q) return false;
      BnCtx ctx(BN_CTX_secure_new());
      Bn kb = bn_from_le(k, len), m = bn_from_le(km->m.data(), len), v = bn_new();
      if (!kb || !m || !v || !ctx) return false;
      if (BN_is_zero(kb.get()) || BN_cmp(kb.get(), q.get()) >= 0) return false;
      if (BN_is_zero(m.get()) || BN_cmp(m.get(), q.get()) >= 0) return false;
      if (!BN_mod_mul(v.get(), kb.get(), m.get(), q.get(), ctx.get())) return false;
      return bn_to_le(v.get(), km->v.data(), len);
    }
    default:
      return false;
  }
}

// A fresh mask of km's rule and length.
bool fresh_mask(KEY_MATERIAL* km, size_t len) {
  km->m.assign(len, 0);
  if (km->mode == KEY_MATERIAL_MASK_MUL) {
    Bn q = q_of(km->params, &km->q32);
    return q && random_below(q.get(), km->m.data(), len);
  }
  return len == 0 || RAND_priv_bytes(km->m.data(), static_cast<int>(len)) == 1;
}

// Mode 48 needs a length that holds q.
bool mul_length_ok(LPCRYPT_PARAMS params, const Q32* q32, size_t len) {
  Bn q = q_of(params, q32);
  return q && len >= static_cast<size_t>(BN_num_bytes(q.get())) && len <= 64;
}

KEY_MATERIAL* blank(LPCRYPT_PARAMS params, uint32_t mode) {
  auto* km = new (std::nothrow) KEY_MATERIAL;
  if (!km) return nullptr;
  km->mode = mode;
  km->params = params;
  const Q32* q = getQ32ByCRYPT_PARAMS(params);
  if (q) km->q32 = *q;
  return km;
}

}  // namespace

namespace azu::crypto::ec {

bool material_scalar(const KEY_MATERIAL* key, LPCRYPT_PARAMS params, MaskedScalar& out) {
  if (!key || key->kind == KEY_MATERIAL_KIND_PUBLIC) return false;
  if (!params) params = key->params;
  if (!params || !params->curve) return false;
  const KEY_MATERIAL* src = key;
  KEY_MATERIAL* tmp = nullptr;
  if (key->mode != KEY_MATERIAL_MASK_MUL || !crypt_params_equal(key->params, params)) {
    if (DuplicateKeyMaterialAndRemask(key, params, &tmp) != AZU_OK) return false;
    if (RemaskKeyMaterialAny(tmp, KEY_MATERIAL_MASK_MUL, getQ32ByCRYPT_PARAMS(params)) != AZU_OK) {
      DestroyKeyMaterial(tmp);
      return false;
    }
    src = tmp;
  }
  out.v = bn_from_le(src->v.data(), src->v.size());
  out.m = bn_from_le(src->m.data(), src->m.size());
  DestroyKeyMaterial(tmp);
  const CurveMath* m = curve_math(params);
  return out.v && out.m && m && !BN_is_zero(out.m.get()) && BN_cmp(out.v.get(), m->q) < 0 &&
         BN_cmp(out.m.get(), m->q) < 0;
}

}  // namespace azu::crypto::ec

uint32_t CreateKeyMaterial(const void* bytes, size_t len, uint32_t kind, uint32_t mode, LPCRYPT_PARAMS params,
                           KEY_MATERIAL** out) {
  if (out) *out = nullptr;
  if (!out || len == 0) return AZU_ERROR_INVALID_PARAMETER;
  if (kind == KEY_MATERIAL_KIND_PUBLIC) {
    if (!bytes) return AZU_ERROR_INVALID_PARAMETER;
    KEY_MATERIAL* km = blank(params, KEY_MATERIAL_MASK_XOR);
    if (!km) return AZU_NTE_NO_MEMORY;
    km->kind = kind;
    km->v.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + len);
    km->length1 = km->length2 = static_cast<uint32_t>(len);
    *out = km;
    return AZU_OK;
  }
  if (!mode_known(mode)) return AZU_ERROR_INVALID_PARAMETER;
  if (mode == KEY_MATERIAL_MASK_MUL && (!bytes || !params || !params->curve || !mul_length_ok(params, nullptr, len)))
    return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL* km = blank(params, mode);
  if (!km) return AZU_NTE_NO_MEMORY;
  km->kind = kind;
  km->length1 = km->length2 = static_cast<uint32_t>(len);
  SecureBytes k(len, 0);
  if (bytes) std::memcpy(k.data(), bytes, len);
  if (!fresh_mask(km, len)) {
    DestroyKeyMaterial(km);
    return AZU_NTE_FAIL;
  }
  if (!mask_from(km, k.data())) {
    DestroyKeyMaterial(km);
    return AZU_ERROR_INVALID_PARAMETER;  // k = 0 or k >= q
  }
  *out = km;
  return AZU_OK;
}

uint32_t CreateKeyMaterialMasked(const void* value, const void* mask, size_t len, uint32_t mode, LPCRYPT_PARAMS params,
                                 KEY_MATERIAL** out) {
  if (out) *out = nullptr;
  if (!out || !value || !mask || len == 0 || !mode_known(mode)) return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL* km = blank(params, mode);
  if (!km) return AZU_NTE_NO_MEMORY;
  km->length1 = km->length2 = static_cast<uint32_t>(len);
  km->v.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + len);
  km->m.assign(static_cast<const uint8_t*>(mask), static_cast<const uint8_t*>(mask) + len);
  if (mode == KEY_MATERIAL_MASK_MUL) {
    Bn q = q_of(params, nullptr);
    Bn v = bn_from_le(value, len), m = bn_from_le(mask, len);
    if (!q || !mul_length_ok(params, nullptr, len) || !v || !m || BN_is_zero(v.get()) || BN_is_zero(m.get()) ||
        BN_cmp(v.get(), q.get()) >= 0 || BN_cmp(m.get(), q.get()) >= 0) {
      DestroyKeyMaterial(km);
      return AZU_ERROR_INVALID_PARAMETER;
    }
  }
  *out = km;
  return AZU_OK;
}

void DestroyKeyMaterial(KEY_MATERIAL* m) { delete m; }  // SecureBytes wipe V and M

uint32_t DuplicateKeyMaterialAndRemask(const KEY_MATERIAL* m, LPCRYPT_PARAMS params, KEY_MATERIAL** out) {
  if (out) *out = nullptr;
  if (!m || !out) return AZU_ERROR_INVALID_PARAMETER;
  auto* c = new (std::nothrow) KEY_MATERIAL;
  if (!c) return AZU_NTE_NO_MEMORY;
  c->algorithm = m->algorithm;
  c->kind = m->kind;
  c->mode = m->mode;
  c->attribute = m->attribute;
  c->length1 = m->length1;
  c->length2 = m->length2;
  c->params = m->params;
  c->q32 = m->q32;
  if (m->pub) {
    uint32_t st = DuplicateKeyMaterialAndRemask(m->pub, nullptr, &c->pub);
    if (st) {
      DestroyKeyMaterial(c);
      return st;
    }
  }
  if (m->kind == KEY_MATERIAL_KIND_PUBLIC) {
    c->v = m->v;
    if (params) c->params = params;
    *out = c;
    return AZU_OK;
  }
  SecureBytes k(m->v.size(), 0);
  if (!unmask_into(m, k.data())) {
    DestroyKeyMaterial(c);
    return AZU_ERROR_INVALID_PARAMETER;
  }
  if (params) {
    c->params = params;
    const Q32* q = getQ32ByCRYPT_PARAMS(params);
    if (q && q->count) c->q32 = *q;
  }
  if (!fresh_mask(c, k.size())) {
    DestroyKeyMaterial(c);
    return AZU_NTE_FAIL;
  }
  if (!mask_from(c, k.data())) {
    DestroyKeyMaterial(c);
    return AZU_ERROR_INVALID_PARAMETER;
  }
  *out = c;
  return AZU_OK;
}

uint32_t RemaskKeyMaterialAny(KEY_MATERIAL* m, uint32_t mode, const Q32* q32) {
  if (!m || m->kind == KEY_MATERIAL_KIND_PUBLIC || !mode_known(mode)) return AZU_ERROR_INVALID_PARAMETER;
  SecureBytes k(m->v.size(), 0);
  if (!unmask_into(m, k.data())) return AZU_ERROR_INVALID_PARAMETER;
  KEY_MATERIAL next;
  next.mode = mode;
  next.params = m->params;
  next.q32 = (q32 && q32->count) ? *q32 : m->q32;
  if (mode == KEY_MATERIAL_MASK_MUL) {
    // q from the given words when they are given, else from the material's set
    if (q32 && q32->count) next.params = (m->params && m->params->q32.count && std::memcmp(&m->params->q32, q32, sizeof *q32) == 0) ? m->params : nullptr;
    if (!mul_length_ok(next.params, &next.q32, k.size())) return AZU_ERROR_INVALID_PARAMETER;
  }
  if (!fresh_mask(&next, k.size())) return AZU_NTE_FAIL;
  if (!mask_from(&next, k.data())) return AZU_ERROR_INVALID_PARAMETER;
  m->mode = mode;
  m->q32 = next.q32;
  m->v.swap(next.v);
  m->m.swap(next.m);
  return AZU_OK;
}

uint32_t SetKeyMaterialMask(KEY_MATERIAL* m, const void* mask, size_t len) {
  if (!m || !mask || m->kind == KEY_MATERIAL_KIND_PUBLIC || len != m->v.size()) return AZU_ERROR_INVALID_PARAMETER;
  SecureBytes k(len, 0);
  if (!unmask_into(m, k.data())) return AZU_ERROR_INVALID_PARAMETER;
  SecureBytes old_v = m->v, old_m = m->m;
  m->m.assign(static_cast<const uint8_t*>(mask), static_cast<const uint8_t*>(mask) + len);
  if (!mask_from(m, k.data())) {  // mode 48: a mask that is 0 or not below q
    m->v.swap(old_v);
    m->m.swap(old_m);
    return AZU_ERROR_INVALID_PARAMETER;
  }
  return AZU_OK;
}

uint32_t GetKeyMaterialMasked(const KEY_MATERIAL* m, SecureBytes& value, SecureBytes& mask) {
  if (!m) return AZU_ERROR_INVALID_PARAMETER;
  value = m->v;
  mask = m->m;
  return AZU_OK;
}

uint32_t UnmaskKeyMaterial(const KEY_MATERIAL* m, SecureBytes& out) {
  if (!m) return AZU_ERROR_INVALID_PARAMETER;
  if (m->kind == KEY_MATERIAL_KIND_PUBLIC) {
    out = m->v;
    return AZU_OK;
  }
  out.assign(m->v.size(), 0);
  if (!unmask_into(m, out.data())) {
    out.clear();
    return AZU_ERROR_INVALID_PARAMETER;
  }
  return AZU_OK;
}

uint32_t TruncateKeyMaterial(KEY_MATERIAL* m, size_t n) {
  if (!m || n == 0 || n > m->v.size()) return AZU_ERROR_INVALID_PARAMETER;
  if (n == m->v.size()) return AZU_OK;
  if (m->kind != KEY_MATERIAL_KIND_PUBLIC && m->mode == KEY_MATERIAL_MASK_MUL) {
    uint32_t st = RemaskKeyMaterialAny(m, KEY_MATERIAL_MASK_XOR, nullptr);
    if (st) return st;
  }
  // The byte and word rules cut cleanly: a cut word keeps V mod 2^(8*bytes), the partial-word rule.
  m->v.resize(n);
  if (!m->m.empty()) m->m.resize(n);
  m->length1 = m->length2 = static_cast<uint32_t>(n);
  return AZU_OK;
}

uint32_t CheckKeyMaterial(const KEY_MATERIAL* m) {
  if (!m || m->v.empty()) return AZU_ERROR_INVALID_PARAMETER;
  if (m->kind == KEY_MATERIAL_KIND_PUBLIC) return AZU_OK;
  if (!mode_known(m->mode) || m->m.size() != m->v.size()) return AZU_ERROR_INVALID_PARAMETER;
  if (m->mode == KEY_MATERIAL_MASK_MUL) {
    Bn q = q_of(m->params, &m->q32);
    Bn v = bn_from_le(m->v.data(), m->v.size()), mk = bn_from_le(m->m.data(), m->m.size());
    if (!q || !v || !mk || BN_is_zero(v.get()) || BN_is_zero(mk.get()) || BN_cmp(v.get(), q.get()) >= 0 ||
        BN_cmp(mk.get(), q.get()) >= 0)
      return AZU_ERROR_INVALID_PARAMETER;
  }
  if (m->pub && m->params && m->params->curve) {
    KEY_MATERIAL* calc = nullptr;
    uint32_t st = public_from_private(m, &calc);
    if (st) return st;
    bool same = calc->v == m->pub->v;
    DestroyKeyMaterial(calc);
    if (!same) return AZU_NTE_BAD_DATA;
  }
  return AZU_OK;
}

uint32_t public_from_private(const KEY_MATERIAL* priv, KEY_MATERIAL** pub) {
  if (pub) *pub = nullptr;
  if (!priv || !pub || priv->kind == KEY_MATERIAL_KIND_PUBLIC || !priv->params || !priv->params->curve)
    return AZU_ERROR_INVALID_PARAMETER;
  ELLIPTIC_POINT* q = nullptr;
  uint32_t st = EllipticPointMulMaterial(priv->params, nullptr, priv, &q);
  if (st) return st;
  size_t len = priv->params->curve->coord_len;
  std::vector<uint8_t> xy(2 * len);
  st = GetEllipticPointCoordinates(q, ELLIPTIC_FORM_WEIERSTRASS, xy.data(), xy.data() + len);
  DestroyEllipticPoint(q);
  if (st) return AZU_NTE_FAIL;
  st = CreateKeyMaterial(xy.data(), xy.size(), KEY_MATERIAL_KIND_PUBLIC, 0, priv->params, pub);
  if (st == AZU_OK) (*pub)->algorithm = priv->algorithm;
  return st;
}

namespace azu::crypto::ec {

uint32_t private_material_with_public(const uint8_t* d_le, size_t len, LPCRYPT_PARAMS params, ALG_ID alg,
                                      KEY_MATERIAL** out) {
  KEY_MATERIAL* km = nullptr;
  uint32_t st = CreateKeyMaterial(d_le, len, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, params, &km);
  if (st) return st;
  KeyMaterialSetAlgorithm(km, alg);
  KEY_MATERIAL* pub = nullptr;
  st = public_from_private(km, &pub);
  if (st) {
    DestroyKeyMaterial(km);
    return st;
  }
  KeyMaterialSetPublic(km, pub);
  *out = km;
  return AZU_OK;
}

}  // namespace azu::crypto::ec

uint32_t KeyMaterialGetInfo(const KEY_MATERIAL* m, KEY_MATERIAL_INFO* info) {
  if (!m || !info) return AZU_ERROR_INVALID_PARAMETER;
  info->algorithm = m->algorithm;
  info->kind = m->kind;
  info->mode = m->mode;
  info->attribute = m->attribute;
  info->length = static_cast<uint32_t>(m->v.size());
  info->length1 = m->length1;
  info->length2 = m->length2;
  info->params = m->params;
  info->q32 = m->q32;
  info->has_public = m->pub != nullptr;
  return AZU_OK;
}

void KeyMaterialSetAlgorithm(KEY_MATERIAL* m, ALG_ID alg) {
  if (m) m->algorithm = alg;
}
void KeyMaterialSetAttribute(KEY_MATERIAL* m, uint32_t attribute) {
  if (m) m->attribute = attribute;
}
void KeyMaterialSetLengths(KEY_MATERIAL* m, uint32_t length1, uint32_t length2) {
  if (!m) return;
  m->length1 = length1;
  m->length2 = length2;
}
void KeyMaterialSetParams(KEY_MATERIAL* m, LPCRYPT_PARAMS params) {
  if (!m) return;
  m->params = params;
  const Q32* q = getQ32ByCRYPT_PARAMS(params);
  if (q && q->count) m->q32 = *q;
}
void KeyMaterialSetQ32(KEY_MATERIAL* m, const Q32* q32) {
  if (m && q32) m->q32 = *q32;
}
const KEY_MATERIAL* KeyMaterialGetPublic(const KEY_MATERIAL* m) { return m ? m->pub : nullptr; }
void KeyMaterialSetPublic(KEY_MATERIAL* m, KEY_MATERIAL* pub) {
  if (!m) {
    DestroyKeyMaterial(pub);
    return;
  }
  if (m->pub != pub) DestroyKeyMaterial(m->pub);
  m->pub = pub;
}
uint32_t KeyMaterialPublicBytes(const KEY_MATERIAL* pub, const uint8_t** bytes, size_t* len) {
  if (!pub || !bytes || !len || pub->kind != KEY_MATERIAL_KIND_PUBLIC) return AZU_ERROR_INVALID_PARAMETER;
  *bytes = pub->v.data();
  *len = pub->v.size();
  return AZU_OK;
}
