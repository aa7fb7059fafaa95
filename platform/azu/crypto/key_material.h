// Masked key material: a key k held as a stored value V and a mask M under one of four rules, so
// that k itself never rests in memory. V and M live in wiping buffers.
//
//   mode  0  per little-endian 32-bit word: V_i = k_i + M_i mod 2^32 (no carry between words;
//            a trailing partial word is added modulo 2^(8*bytes))   -- 28147-89 and Magma keys
//   mode 16  V = k XOR M                                             -- Kuznyechik, foreign keys, shares
//   mode 48  V = k * M mod q, little-endian, M invertible, 0 < k < q -- GOST R 34.10, ECDSA, ECDH keys
//   mode 80  per byte: V_i = k_i + M_i mod 256                       -- Magma in memory
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/crypto/algid.h"
#include "azu/crypto/params.h"
#include "azu/support/secure.h"

#define KEY_MATERIAL_MASK_ADD32 0u
#define KEY_MATERIAL_MASK_XOR   16u
#define KEY_MATERIAL_MASK_MUL   48u
#define KEY_MATERIAL_MASK_ADD8  80u

#define KEY_MATERIAL_KIND_PRIVATE 1u
#define KEY_MATERIAL_KIND_PUBLIC  2u  // not masked: V holds the value, M is empty

#define KEY_MATERIAL_ATTR_MAGMA 0x50u

struct KEY_MATERIAL;  // opaque

struct KEY_MATERIAL_INFO {
  ALG_ID algorithm;
  uint32_t kind;
  uint32_t mode;
  uint32_t attribute;
  uint32_t length;     // bytes of k
  uint32_t length1;    // the two length fields of symmetric material (default: length)
  uint32_t length2;
  LPCRYPT_PARAMS params;
  Q32 q32;
  bool has_public;
};

// Creates material from the key bytes (little-endian for mode 48) with a fresh random mask. bytes
// may be null: a zero key of len bytes (not for mode 48). Mode 48 needs a curve set (params) and
// 0 < k < q with len equal to the coordinate length. Kind 2 keeps the bytes unmasked. Answers 0,
// 87 (bad argument, unknown mode, k not below q), 0x80090020 (random generator), 0x8009000E.
uint32_t CreateKeyMaterial(const void* bytes, size_t len, uint32_t kind, uint32_t mode,
                           LPCRYPT_PARAMS params, KEY_MATERIAL** out);
// Creates material from a stored value and mask (as the container files keep them). Mode 48
// refuses a mask that is 0 or not below q and a value not below q (87).
uint32_t CreateKeyMaterialMasked(const void* value, const void* mask, size_t len, uint32_t mode,
                                 LPCRYPT_PARAMS params, KEY_MATERIAL** out);
// Wipes and frees (null is allowed).
void DestroyKeyMaterial(KEY_MATERIAL* m);

// A copy under a fresh mask (same rule, k kept); params, when given, replace the copy's set.
uint32_t DuplicateKeyMaterialAndRemask(const KEY_MATERIAL* m, LPCRYPT_PARAMS params, KEY_MATERIAL** out);
// Converts to another rule in place with a fresh mask, k kept. Mode 48 needs q (q32 or the
// material's set) and k < q. 0, 87, 0x80090020.
uint32_t RemaskKeyMaterialAny(KEY_MATERIAL* m, uint32_t mode, const Q32* q32);
// Replaces the mask with the given bytes, k kept (V recomputed). 0 or 87.
uint32_t SetKeyMaterialMask(KEY_MATERIAL* m, const void* mask, size_t len);
// Hands out the stored value and the mask (for the writers of container files).
uint32_t GetKeyMaterialMasked(const KEY_MATERIAL* m, azu::SecureBytes& value, azu::SecureBytes& mask);
// k itself (for carriers and engine interop only).
uint32_t UnmaskKeyMaterial(const KEY_MATERIAL* m, azu::SecureBytes& out);
// Keeps the first n bytes of k ("cut to 32 bytes"); mode 48 material becomes mode 16. 0 or 87.
uint32_t TruncateKeyMaterial(KEY_MATERIAL* m, size_t n);
// Consistency: lengths, a known rule, for mode 48 V and M in [1, q-1]; with public material, that
// it is the public key of k. 0, 87 (malformed) or 0x80090005 (public key does not match).
uint32_t CheckKeyMaterial(const KEY_MATERIAL* m);
// The public key Q = k*P as public material (x LE || y LE) of the same set. 0, 87, 0x80090020.
uint32_t public_from_private(const KEY_MATERIAL* priv, KEY_MATERIAL** pub);

// Fields.
uint32_t KeyMaterialGetInfo(const KEY_MATERIAL* m, KEY_MATERIAL_INFO* info);
void KeyMaterialSetAlgorithm(KEY_MATERIAL* m, ALG_ID alg);
void KeyMaterialSetAttribute(KEY_MATERIAL* m, uint32_t attribute);
void KeyMaterialSetLengths(KEY_MATERIAL* m, uint32_t length1, uint32_t length2);
void KeyMaterialSetParams(KEY_MATERIAL* m, LPCRYPT_PARAMS params);
void KeyMaterialSetQ32(KEY_MATERIAL* m, const Q32* q32);
// The attached public material (owned by m; null when none) and attaching one (m takes it).
const KEY_MATERIAL* KeyMaterialGetPublic(const KEY_MATERIAL* m);
void KeyMaterialSetPublic(KEY_MATERIAL* m, KEY_MATERIAL* pub);
// The bytes of public material (kind 2).
uint32_t KeyMaterialPublicBytes(const KEY_MATERIAL* pub, const uint8_t** bytes, size_t* len);
