// Helpers that the writers and readers of the key files share (GOST, new and foreign formats).
#pragma once

#include <cstdint>
#include <vector>

#include "azu/asn1/der.h"
#include "azu/crypto/key_material.h"
#include "azu/support/callctx.h"
#include "azu/support/secure.h"
#include "kcar/records.h"
#include "kcont/types.h"

namespace kcont::detail {

// Random bytes from the call context's generator, else the key set's, else the system's.
uint32_t draw(RZ_CALL_CTX_* ctx, const KCAR_SET_INFO& set, uint8_t* out, size_t n);

// The password text a write uses (null: the no-password derivation) and its text form.
const char* password_text(KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set, const KCAR_SAVED_PASSWORD* pw);
uint32_t password_form(const KCAR_SAVED_PASSWORD* pw);

// The raw exchange key of a protecting container (its loaded private key), its algorithm and its
// cipher set; 0x8010006B without a container, 0x8009000B without a loaded exchange key.
uint32_t container_key(KCAR_CURRENT_PARAMS* other, azu::SecureBytes& raw, ALG_ID& alg, LPCRYPT_PARAMS& cipher);

// The container password for loading: authenticates the position and takes the saved text
// (have: one was found).
uint32_t GetPasswordForLoadKey(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, azu::SecureBytes& text,
                               uint32_t& form, bool& have);
// A password-protected container whose password cannot be had does not load: loading it "without
// keys" would let the rewrite that follows replace the key files by an empty key set.
inline uint32_t need_password(uint32_t status) { return status ? status : 0x80090022u; }

// The private key matches the header's fingerprint and public key; 0 or 0x8009000B.
uint32_t verify_fp(KCAR_KEY_INFO& k, const KEY_MATERIAL* priv);
// Installs the loaded keys as loaded copies (destroyed after the rewrite), replacing both slots.
void install(KCAR_CURRENT_PARAMS* cp, KEY_MATERIAL* k0, KEY_MATERIAL* k1);

// Key materials destroyed on every path out.
struct Copies {
  KEY_MATERIAL* k[2] = {nullptr, nullptr};
  Copies() = default;
  Copies(const Copies&) = delete;
  ~Copies() {
    DestroyKeyMaterial(k[0]);
    DestroyKeyMaterial(k[1]);
  }
};

// A file read through the core: wiped and freed on every path out.
struct FileBytes {
  RZ_CALL_CTX_* ctx;
  uint8_t* p = nullptr;
  size_t n = 0;
  explicit FileBytes(RZ_CALL_CTX_* c) : ctx(c) {}
  FileBytes(const FileBytes&) = delete;
  ~FileBytes();
};

struct Asn1Ctx {
  ASN1CTXT c{};
  bool ok = false;
  Asn1Ctx() { ok = rtInitContext(&c) == 0; }
  Asn1Ctx(const Asn1Ctx&) = delete;
  ~Asn1Ctx() { rtFreeContext(&c); }
  ASN1CTXT* get() { return &c; }
};

template <class T>
std::vector<uint8_t> encode(int (*enc)(azu::asn1::Writer&, const T&, int), const T& v, int& st) {
  return azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return enc(w, v, ASN1_EXPLICIT); }, &st);
}

}  // namespace kcont::detail

namespace kcont {

// The low fp_len bytes of the modulus of the DER RSA public key, least significant first;
// 0x80090027 for a short or undecodable key.
uint32_t rsa_fingerprint(const uint8_t* der, size_t len, uint8_t* out, size_t fp_len);

// The foreign format: a CMS AuthenticatedData carrying a PKCS #15 token in "primary.key" and a
// ForeignPrivateMasks in "masks.key".
uint32_t format_foreign(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& set,
                        const KCAR_SAVED_PASSWORD* pw, std::vector<uint8_t>& key_rec, std::vector<uint8_t>& mask_rec);
// True when the key file holds a ContentInfo of an AuthenticatedData; status 0x80100065 when its
// content is not a non-empty PKCS #15 token.
bool is_foreign_key_file(const uint8_t* p, size_t n, uint32_t& status);
uint32_t load_foreign(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool second, const uint8_t* key_file,
                      size_t key_len);

}  // namespace kcont
