// RSA keys of the containers: the private key material is the DER of a PKCS #15 RSA private key
// (under the XOR rule), the public key material the DER of the RSA public key (RFC 8017).
#include <algorithm>
#include <cstring>

#include "azu/asn1/pkcs.h"
#include "azu/asn1/pkcs15.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "key_files.h"

namespace kcont {

using azu::SecureBytes;
using azu::crypto::ByteView;

namespace {

constexpr uint32_t kErrBadKeyLength = 0x80090027u;

// A big-endian magnitude without its leading zero bytes.
ByteView magnitude(const ASN1BigInt& v) {
  ByteView b(v.data, v.numocts);
  while (b.size() > 1 && b.front() == 0) b = b.subspan(1);
  return b;
}

// The minimal INTEGER contents of a big-endian magnitude, kept in out.
ASN1BigInt integer(ByteView be, std::vector<uint8_t>& out) {
  while (be.size() > 1 && be.front() == 0) be = be.subspan(1);
  out.clear();
  if (!be.empty() && (be.front() & 0x80)) out.push_back(0);
  out.insert(out.end(), be.begin(), be.end());
  return {static_cast<uint32_t>(out.size()), out.data()};
}

bool decode_public(ByteView der, azu::crypto::RsaPublicKey& out) {
  detail::Asn1Ctx actx;
  ASN1RSAPublicKey k{};
  xd_setp(actx.get(), der.data(), der.size());
  if (!actx.ok || asn1D_RSAPublicKey(actx.get(), &k, ASN1_EXPLICIT, 0) != 0 || xd_getpos(actx.get()) != der.size())
    return false;
  ByteView n = magnitude(k.modulus), e = magnitude(k.publicExponent);
  if (n.empty() || e.empty() || (k.modulus.numocts && (k.modulus.data[0] & 0x80))) return false;
  out.n.assign(n.begin(), n.end());
  out.e.assign(e.begin(), e.end());
  return true;
}

}  // namespace

uint32_t rsa_private_of(const KEY_MATERIAL* priv, azu::crypto::RsaPrivateKey& out) {
  SecureBytes der;
  if (!priv || UnmaskKeyMaterial(priv, der)) return kErrRefused;
  detail::Asn1Ctx actx;
  rtSetDecodeInPlace(actx.get(), 1);  // the private numbers stay in the wiped buffer
  ASN1PKCS15RSAPrivateKey k{};
  xd_setp(actx.get(), der.data(), der.size());
  if (!actx.ok || asn1D_PKCS15RSAPrivateKey(actx.get(), &k, ASN1_EXPLICIT, 0) != 0 || xd_getpos(actx.get()) != der.size())
    return kErrRefused;
  const uint32_t need = 1u << ASN1_P15RSA_MODULUS | 1u << ASN1_P15RSA_PUBLIC_EXPONENT | 1u << ASN1_P15RSA_PRIVATE_EXPONENT;
  if ((k.present & need) != need) return kErrRefused;
  auto take = [&](int i, auto& to) {
    if (!(k.present & (1u << i))) return;
    ByteView b = magnitude(k.part[i]);
    to.assign(b.begin(), b.end());
  };
  out = azu::crypto::RsaPrivateKey{};
  take(ASN1_P15RSA_MODULUS, out.n);
  take(ASN1_P15RSA_PUBLIC_EXPONENT, out.e);
  take(ASN1_P15RSA_PRIVATE_EXPONENT, out.d);
  take(ASN1_P15RSA_PRIME1, out.p);
  take(ASN1_P15RSA_PRIME2, out.q);
  take(ASN1_P15RSA_EXPONENT1, out.dp);
  take(ASN1_P15RSA_EXPONENT2, out.dq);
  take(ASN1_P15RSA_COEFFICIENT, out.qinv);
  return 0;
}

uint32_t rsa_key_material(const azu::crypto::RsaPrivateKey& key, KEY_MATERIAL** out) {
  ASN1PKCS15RSAPrivateKey k{};
  std::vector<uint8_t> parts[8];
  const std::vector<uint8_t>* pub[2] = {&key.n, &key.e};
  const SecureBytes* sec[6] = {&key.d, &key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  for (int i = 0; i < 8; ++i) {
    ByteView v = i < 2 ? ByteView(*pub[i]) : ByteView(*sec[i - 2]);
    if (v.empty()) continue;
    k.present |= 1u << i;
    k.part[i] = integer(v, parts[i]);
  }
  int st = 0;
  std::vector<uint8_t> der = detail::encode(azu::asn1::enc_PKCS15RSAPrivateKey, k, st);
  for (auto& p : parts) azu::crypto::wipe(p.data(), p.size());
  uint32_t rc = st < 0 ? kErrInternal
                       : CreateKeyMaterial(der.data(), der.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_XOR, nullptr, out);
  azu::crypto::wipe(der.data(), der.size());
  if (rc) return kErrInternal;
  KeyMaterialSetAlgorithm(*out, CALG_RSA_KEYX);
  return 0;
}

uint32_t rsa_public_material(const KEY_MATERIAL* priv, KEY_MATERIAL** pub) {
  azu::crypto::RsaPrivateKey k;
  if (rsa_private_of(priv, k)) return kErrInternal;
  std::vector<uint8_t> n, e;
  ASN1RSAPublicKey p{integer(k.n, n), integer(k.e, e)};
  int st = 0;
  std::vector<uint8_t> der = detail::encode(azu::asn1::enc_RSAPublicKey, p, st);
  if (st < 0 || CreateKeyMaterial(der.data(), der.size(), KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_XOR, nullptr, pub))
    return kErrInternal;
  return 0;
}

uint32_t rsa_public_of(ByteView der, azu::crypto::RsaPublicKey& out) {
  return decode_public(der, out) ? 0 : kErrInternal;
}

uint32_t rsa_pubkey_to_asn1_blob(RZ_CALL_CTX_* ctx, const uint8_t* modulus, size_t modulus_len, uint32_t exponent,
                                 size_t* out_len, uint8_t** out) {
  if (modulus == nullptr || modulus_len == 0 || exponent == 0 || out_len == nullptr || out == nullptr)
    return kErrInvalidParameter;
  *out = nullptr;
  *out_len = 0;
  std::vector<uint8_t> be(modulus, modulus + modulus_len);
  std::reverse(be.begin(), be.end());
  const uint8_t e_be[4] = {static_cast<uint8_t>(exponent >> 24), static_cast<uint8_t>(exponent >> 16),
                           static_cast<uint8_t>(exponent >> 8), static_cast<uint8_t>(exponent)};
  std::vector<uint8_t> n_int, e_int;
  ASN1RSAPublicKey k{integer(be, n_int), integer(ByteView(e_be, 4), e_int)};
  int st = 0;
  std::vector<uint8_t> der = detail::encode(azu::asn1::enc_RSAPublicKey, k, st);
  if (st < 0 || der.empty()) return kErrInternal;
  auto* bytes = static_cast<uint8_t*>(rAllocMemory(ctx, der.size(), RZ_MEM_GENERAL));
  if (bytes == nullptr) return kErrNoMemory;
  std::memcpy(bytes, der.data(), der.size());
  *out = bytes;
  *out_len = der.size();
  return 0;
}

uint32_t get_len_from_rsa_pubkey(const uint8_t* der, size_t len, uint32_t& bits) {
  if (!der || len == 0) return kErrBadKeyLength;
  azu::crypto::RsaPublicKey k;
  if (!decode_public(ByteView(der, len), k)) return kErrInternal;
  uint8_t top = k.n.front();
  uint32_t high = 0;
  while (top >>= 1) ++high;
  bits = static_cast<uint32_t>(8 * (k.n.size() - 1) + high + 1);
  return 0;
}

uint32_t rsa_fingerprint(const uint8_t* der, size_t len, uint8_t* out, size_t fp_len) {
  azu::crypto::RsaPublicKey k;
  if (!decode_public(ByteView(der, len), k)) return kErrBadKeyLength;
  if (k.n.size() < fp_len || len < fp_len) return kErrBadKeyLength;
  for (size_t i = 0; i < fp_len; ++i) out[i] = k.n[k.n.size() - 1 - i];  // least significant first
  return 0;
}

}  // namespace kcont
