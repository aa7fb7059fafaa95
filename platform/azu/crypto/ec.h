// Elliptic-curve points, GOST R 34.10 signatures, key generation and VKO key agreement.
//
// Byte conventions: coordinates, scalars and signature halves are little-endian of the curve's
// coordinate length; hashes are passed as 18 little-endian 32-bit words (a trailing partial word
// packed little-endian, zero-padded), and the digest is read as a little-endian integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/support/secure.h"

#define ELLIPTIC_HASH_WORDS 18u

struct ELLIPTIC_POINT;  // opaque: a curve, a form and affine coordinates (or the neutral point)

// --- points ---------------------------------------------------------------------------------

// A point of a curve set from coordinates in the given form (Weierstrass unless told). A
// coordinate length other than the curve's coordinate length: 87. The point is not checked here
// (IsEllipticPoint_Common does that). 0, 87, 0x8009000E.
uint32_t CreateEllipticPoint_32(LPCRYPT_PARAMS params, const void* x, size_t x_len, const void* y,
                                size_t y_len, ELLIPTIC_POINT** out,
                                uint32_t form = ELLIPTIC_FORM_WEIERSTRASS);
// The base point P, the neutral point O, and a copy.
uint32_t CreateEllipticBasePoint(LPCRYPT_PARAMS params, ELLIPTIC_POINT** out);
uint32_t CreateEllipticNeutralPoint(LPCRYPT_PARAMS params, ELLIPTIC_POINT** out);
uint32_t DuplicateEllipticPoint(const ELLIPTIC_POINT* p, ELLIPTIC_POINT** out);
// Frees (null allowed); coordinates are wiped.
void DestroyEllipticPoint(ELLIPTIC_POINT* p);

// Converts the coordinates to the form (0 always; 2 and 3 only on curves with an Edwards form;
// others 50). The neutral point keeps no coordinates. A point off the curve is converted by the
// formulas all the same (IsEllipticPoint_Common then refuses it); an Edwards point with v = 1 or
// u = 0 that has no Weierstrass image answers 0x80090005.
uint32_t ChangeEllipticPointType(ELLIPTIC_POINT* p, uint32_t form);
// 1 when the point lies on its curve in its form and is not the neutral point, else 0.
int IsEllipticPoint_Common(const ELLIPTIC_POINT* p);
// Form-0 points: normalised affine Weierstrass coordinates (others 50).
uint32_t NormalizeElPoint(ELLIPTIC_POINT* p);
// Form-2/3 points: to affine Weierstrass by the published map (others 50).
uint32_t NormalizeElPointToWeierstrass(ELLIPTIC_POINT* p);
// The carrier encoding: 128 bytes, X in bytes 0-63 and Y in 64-127, each most significant byte
// first from the start of its half and zero-filled after; in the form asked (0, or the curve's
// Edwards form 2/3). Coordinate length in *coord_len when given. The neutral point: 0x80090005.
uint32_t convert_point_to_rdr(const ELLIPTIC_POINT* p, uint32_t form, uint8_t out[128], uint32_t* coord_len);
// The carrier encoding back to a point of that form (coordinate length of the curve).
uint32_t convert_rdr_to_point(LPCRYPT_PARAMS params, uint32_t form, const uint8_t in[128], ELLIPTIC_POINT** out);

// Form, curve, neutral test, coordinates in a form (x LE, y LE, coordinate length each).
uint32_t EllipticPointForm(const ELLIPTIC_POINT* p);
LPCRYPT_PARAMS EllipticPointParams(const ELLIPTIC_POINT* p);
int EllipticPointIsNeutral(const ELLIPTIC_POINT* p);
uint32_t GetEllipticPointCoordinates(const ELLIPTIC_POINT* p, uint32_t form, uint8_t* x, uint8_t* y);
// 1 when both are the same group element.
int EllipticPointsEqual(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b);

// Arithmetic (results in form 0): r = k*A (A null: the base point), r = A + B, r = A - B.
// The scalar is little-endian of any length up to 64 bytes.
uint32_t EllipticPointMul(LPCRYPT_PARAMS params, const ELLIPTIC_POINT* a, const void* k, size_t k_len,
                          ELLIPTIC_POINT** out);
uint32_t EllipticPointMulMaterial(LPCRYPT_PARAMS params, const ELLIPTIC_POINT* a, const KEY_MATERIAL* k,
                                  ELLIPTIC_POINT** out);
uint32_t EllipticPointAdd(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b, ELLIPTIC_POINT** out);
uint32_t EllipticPointSub(const ELLIPTIC_POINT* a, const ELLIPTIC_POINT* b, ELLIPTIC_POINT** out);
// q*A = O (the point lies in the prime-order subgroup).
int EllipticPointInSubgroup(const ELLIPTIC_POINT* a);

// --- GOST R 34.10 ----------------------------------------------------------------------------

// Hash bytes (at most 72) to the 18-word layout.
void EllipticHashToWords(const uint8_t* hash, size_t len, uint32_t words[ELLIPTIC_HASH_WORDS]);

// Signs with the private key material (mode 48 used as is; other rules are remasked internally)
// and the ephemeral k (little-endian, 0 < k < q, coordinate length): e = hash mod q (1 when 0),
// r = x(kP) mod q, s = (r*d + k*e) mod q. first = s, second = r, each little-endian of coordinate
// length. Answers 0, 87 (arguments, k out of range, variant other than 0 or 1), 0x80090020 (r or
// s is 0: draw a new k).
uint32_t EllipticSignatureEx(LPCRYPT_PARAMS params, uint32_t variant, const uint32_t hash[ELLIPTIC_HASH_WORDS],
                             const KEY_MATERIAL* key, const void* k, size_t k_len, uint8_t* first,
                             uint8_t* second);
// Verifies first = s, second = r (little-endian) against the public point Q: 0 < r, s < q and
// x(z1*P + z2*Q) mod q = r. With key_check, Q must also lie on the curve and q*Q = O. Answers 0,
// 87 (arguments), 0x80090006 (bad signature or bad key).
uint32_t EllipticVerifySignatureEx(LPCRYPT_PARAMS params, uint32_t variant,
                                   const uint32_t hash[ELLIPTIC_HASH_WORDS], const ELLIPTIC_POINT* q,
                                   const uint8_t* first, const uint8_t* second, int key_check);

// Convenience for whole digests and the RFC 4491 encoding s||r big-endian (2 * coordinate length).
// The signing draws k from the system generator (up to 7 tries).
uint32_t gost3410_sign_digest(const KEY_MATERIAL* key, const uint8_t* digest, size_t digest_len,
                              std::vector<uint8_t>& sig_be);
uint32_t gost3410_verify_digest(LPCRYPT_PARAMS params, const uint8_t* pub_xy_le, size_t pub_len,
                                const uint8_t* digest, size_t digest_len, const uint8_t* sig_be,
                                size_t sig_len);

// --- keys and agreement ----------------------------------------------------------------------

// A new private key d uniform in [1, q-1] as mode-48 material of the set, with its public key
// attached; alg is recorded in the material. 0, 87, 0x80090020.
uint32_t GenerateEllipticKeyMaterial(LPCRYPT_PARAMS params, ALG_ID alg, KEY_MATERIAL** out);

// VKO GOST R 34.10-2001 (RFC 4357 5.2): GOST R 34.11-94 (set 30.1) of x||y (LE) of (UKM*d)*Y.
// VKO GOST R 34.10-2012 (RFC 7836 4.3): Streebog-256 (hash_alg 0x8021) or -512 (0x8022) of
// x||y (LE) of (cofactor * UKM * d mod q) * Y. UKM little-endian (1 to 64 bytes); 0 counts
// as 1; a missing UKM is 87. Y is checked on the curve (0x80090005 when not). Output 32 or 64.
uint32_t vko_gost3410_2001(const KEY_MATERIAL* d, const ELLIPTIC_POINT* y, const uint8_t* ukm, size_t ukm_len,
                           azu::SecureBytes& out);
uint32_t vko_gost3410_2012(const KEY_MATERIAL* d, const ELLIPTIC_POINT* y, const uint8_t* ukm, size_t ukm_len,
                           ALG_ID hash_alg, azu::SecureBytes& out);
