// Parameter sets of the provider kit: one static table of hash, cipher and curve sets. Handles are
// pointers into the table and compare by pointer (or by OID as a fallback).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/crypto/algid.h"

typedef struct ec_group_st EC_GROUP;

enum CRYPT_PARAMS_KIND : uint32_t {
  CRYPT_PARAMS_HASH_94 = 1,         // GOST R 34.11-94 hash sets
  CRYPT_PARAMS_CIPHER_28147 = 2,    // GOST 28147-89 cipher sets (the key kind)
  CRYPT_PARAMS_CIPHER_28147_EX = 3, // GOST 28147-89 cipher sets (the exchange kind, same six sets)
  CRYPT_PARAMS_STREEBOG_256 = 4,
  CRYPT_PARAMS_STREEBOG_512 = 5,
  CRYPT_PARAMS_KUZNYECHIK = 6,
  CRYPT_PARAMS_MAGMA = 7,
  CRYPT_PARAMS_CURVE_2001 = 8,      // GOST R 34.10-2001 curves (also used by 2012 256-bit keys)
  CRYPT_PARAMS_CURVE_2012_256 = 9,
  CRYPT_PARAMS_CURVE_2012_512 = 10,
  CRYPT_PARAMS_CURVE_OTHER = 11,    // ECDSA/ECDH curves
};

// Parameter-set classes of connect_container_lpcrypt_params.
#define CRYPT_PARAMS_CLASS_CIPHER        31u /* 28147 sets, Kuznyechik and Magma sets */
#define CRYPT_PARAMS_CLASS_PLACEHOLDER   36u /* the 2001 curves (a key described before it exists) */
#define CRYPT_PARAMS_CLASS_CURVE_2001    37u
#define CRYPT_PARAMS_CLASS_CURVE_512     39u
#define CRYPT_PARAMS_CLASS_CURVE_256     47u /* the 2012 256-bit curves and the 2001 curves */
#define CRYPT_PARAMS_CLASS_HASH          48u /* 34.11-94 hash sets and Streebog */
#define CRYPT_PARAMS_CLASS_CURVE_OTHER   53u

// Point representations.
#define ELLIPTIC_FORM_WEIERSTRASS 0u  // short Weierstrass y^2 = x^3 + ax + b, affine
#define ELLIPTIC_FORM_EDWARDS     2u  // twisted Edwards e*u^2 + v^2 = 1 + d*u^2*v^2, affine (u, v)
#define ELLIPTIC_FORM_EDWARDS_EXT 3u  // the same curve, a second name used by carriers

// The group order q as little-endian 32-bit words (count 0 for sets that are not curves).
struct Q32 {
  uint32_t count;
  uint32_t words[16];
};

// Curve data, all numbers as big-endian hexadecimal text as published.
struct CURVE_PARAMS {
  const char* p;
  const char* a;
  const char* b;
  const char* q;
  uint32_t cofactor;
  const char* x;            // base point
  const char* y;
  const char* e;            // twisted Edwards form, or null
  const char* d;
  uint32_t coord_len;       // bytes of one coordinate, of the private key and of each signature half
  uint32_t hash_len;        // digest bytes signed (32 or 64)
  uint32_t representation;  // ELLIPTIC_FORM_*
  uint32_t variant;         // 1
  uint32_t rdr_id;          // carrier curve number
};

struct CRYPT_PARAMS {
  CRYPT_PARAMS_KIND kind;
  const ASN1OBJID* oid;
  const char* oid_text;
  const char* engine_name;  // engine paramset letter, S-box OID text or digest/cipher name
  int engine_nid;           // NID the engine knows the set by (0 when none)
  bool is_default;          // the default set of its kind
  const CURVE_PARAMS* curve;  // curves only
  Q32 q32;                  // computed once from curve->q
  const EC_GROUP* group;    // EC_GROUP_new_curve_GFp of the published numbers (curves only)
};

typedef const CRYPT_PARAMS* LPCRYPT_PARAMS;

// The whole table (stable pointers, never freed).
const std::vector<const CRYPT_PARAMS*>& crypt_params_table();

// Finds a set by class and OID; a null OID answers the class's default set. Null when unknown.
// The provider context is not consulted (all sets are the kit's own).
LPCRYPT_PARAMS connect_container_lpcrypt_params(const void* prov, uint32_t cls, const ASN1OBJID* oid);

// The set of a kind with that OID (by value), or null.
LPCRYPT_PARAMS crypt_params_by_oid(CRYPT_PARAMS_KIND kind, const ASN1OBJID* oid);
// Any curve set with that OID, or null.
LPCRYPT_PARAMS crypt_params_curve_by_oid(const ASN1OBJID* oid);
// The default set of a kind, or null.
LPCRYPT_PARAMS crypt_params_default(CRYPT_PARAMS_KIND kind);

// True for the curve kinds; true for both 28147 cipher kinds.
bool crypt_params_is_curve(LPCRYPT_PARAMS p);
bool crypt_params_is_28147(LPCRYPT_PARAMS p);
// Same set: same pointer, or same kind family and same OID.
bool crypt_params_equal(LPCRYPT_PARAMS a, LPCRYPT_PARAMS b);

// Default cipher set of an algorithm: the 28147 A set for the GOST R 34.10 keys and 28147 keys,
// the Kuznyechik / Magma sets for those ciphers; null for other algorithms.
LPCRYPT_PARAMS get_def_cipher_params_by_algid(const void* prov, ALG_ID alg);
// Default hash set of an algorithm: 34.11-94 30.1 for 0x2E23/0xAA24/0x801E, Streebog-256 for the
// 2012 256-bit keys and 0x8021, Streebog-512 for the 512-bit keys and 0x8022; null otherwise.
LPCRYPT_PARAMS get_def_hash_params_by_algid(const void* prov, ALG_ID alg);
// Default curve of a GOST R 34.10 algorithm (35.1 for 2001 and 2012-256, tc26-512-A), or null.
LPCRYPT_PARAMS get_def_curve_params_by_algid(const void* prov, ALG_ID alg);

// The group order as words; an empty Q32 (count 0) for sets that are not curves; null for null.
const Q32* getQ32ByCRYPT_PARAMS(LPCRYPT_PARAMS p);

// Algorithm of a key, signature, hash or cipher OID (0 when unknown); a GOST 28147-89 cipher
// parameter-set OID names a GOST 28147-89 key.
ALG_ID ASN1OBJID_2_AlgID(const ASN1OBJID* oid);
// Signature algorithm OID of a key or hash algorithm: GOST R 34.10 (1.2.643.2.2.3,
// 1.2.643.7.1.1.3.2, 1.2.643.7.1.1.3.3), ECDSA and ECDH keys ecdsa-with-SHA256, RSA keys
// sha256WithRSAEncryption, Ed25519 id-Ed25519; null for others.
const ASN1OBJID* AlgID_2_SIGN_ASN1OBJID(ALG_ID alg);

// DER of the key's AlgorithmIdentifier (RFC 4357 / RFC 9215): algorithm OID by alg (the 2001 flag
// selects the 2001 OIDs 1.2.643.2.2.19 / .98 for a 2012 256-bit key on a 2001 curve), parameters
// SEQUENCE { publicKeyParamSet, digestParamSet (absent for tc26-256-A and the 512-bit curves; the
// hash set, else the algorithm's default), encryptionParamSet (a given 28147 set, only after a
// digestParamSet) }. 0, 87 (no curve or not a GOST key) or
// 0x80090008 (algorithm not a GOST R 34.10 key).
uint32_t b_2_AlgorithmIdentifier(const void* prov, ALG_ID alg, LPCRYPT_PARAMS pub, LPCRYPT_PARAMS hash,
                                 LPCRYPT_PARAMS cipher, int is_2001, std::vector<uint8_t>& out);
