// Certificates kept with the container's keys: storing one for its key, handing it out, and the
// fingerprint tests of certificates and public keys.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/status.h"
#include "azu/support/trace.h"
#include "kcar/carrier.h"
#include "kcar/choice.h"
#include "kcar/context.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/load.h"

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert decode(const uint8_t* der, uint32_t len) {
  if (der == nullptr || len == 0) return nullptr;
  azu::crypto::ensure_gost_engine();
  const unsigned char* p = der;
  Cert x(d2i_X509(nullptr, &p, len));
  if (x && p != der + len) x.reset();
  return x;
}

// The certificate's public key as the key material holds it: x || y little-endian for the curve
// keys, the DER RSA public key for RSA.
bool certificate_public_key(X509* x, std::vector<uint8_t>& out) {
  EVP_PKEY* pk = X509_get0_pubkey(x);
  if (pk == nullptr) return false;
  if (EVP_PKEY_base_id(pk) == EVP_PKEY_RSA) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(pk, &der);
    if (n <= 0) return false;
    out.assign(der, der + n);
    OPENSSL_free(der);
    return true;
  }
  return engine_pkey_public(pk, out) == 0;
}

bool fingerprint_matches(const KCAR_KEY_INFO& k, const uint8_t* pub, size_t pub_len) {
  if (k.fingerprint_len == 0 || k.fingerprint_len > sizeof k.fingerprint) return false;
  uint8_t fp[64];
  if (kcont::get_fp_from_pubkey(k.alg, pub, pub_len, fp, k.fingerprint_len) != 0) return false;
  return std::memcmp(fp, k.fingerprint, k.fingerprint_len) == 0;
}

// The key record of the key spec among the context's two (the first or the second record only).
KCAR_KEY_INFO* record_of(KCAR_CURRENT_PARAMS* cp, uint32_t key_spec) {
  if (cp->keys[0].key_spec == key_spec && cp->keys[0].alg != 0) return &cp->keys[0];
  if (cp->keys[1].key_spec == key_spec && cp->keys[1].alg != 0) return &cp->keys[1];
  return nullptr;
}

bool certificate_alg(ALG_ID a) {
  return a == CALG_RSA_SIGN || a == CALG_ECDSA || a == 0x2220u || kcar_is_gost_signature_alg(a) ||
         a == CALG_RSA_KEYX || a == CALG_ECDH || kcar_is_gost_agreement_alg(a);
}


}  // namespace

bool ins_kcar_check_fp(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS* cp, const uint8_t* certificate, uint32_t length,
                       uint32_t key_spec) {
  if (cp == nullptr || certificate == nullptr || length == 0) return false;
  Cert x = decode(certificate, length);
  std::vector<uint8_t> pub;
  if (!x || !certificate_public_key(x.get(), pub)) return false;
  const KCAR_KEY_INFO* k = record_of(cp, key_spec);
  return k != nullptr && fingerprint_matches(*k, pub.data(), pub.size());
}

uint32_t check_cert_by_pubkey(const KCAR_KEY_INFO* key, const uint8_t* certificate, uint32_t length) {
  if (key == nullptr || certificate == nullptr || length == 0) return AZU_ERROR_INVALID_PARAMETER;
  Cert x = decode(certificate, length);
  std::vector<uint8_t> pub;
  if (!x || !certificate_public_key(x.get(), pub)) return AZU_NTE_FAIL;
  const uint8_t* stored = nullptr;
  size_t stored_len = 0;
  if (key->pub == nullptr || KeyMaterialPublicBytes(key->pub, &stored, &stored_len) != 0 || stored_len < pub.size())
    return AZU_NTE_BAD_DATA;
  return std::memcmp(stored, pub.data(), pub.size()) == 0 ? 0 : AZU_NTE_BAD_DATA;
}

bool has_extensions_for_default(RZ_CALL_CTX_*, const uint8_t* certificate, uint32_t length) {
  Cert x = decode(certificate, length);
  if (!x) return false;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku) && !found; ++i) {
    char text[80];
    OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku, i), 1);
    found = std::strcmp(text, "1.3.6.1.4.1.311.20.2.2") == 0 || std::strcmp(text, "1.3.6.1.4.1.311.20.2.1") == 0;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

uint32_t CheckCertParameters(const KCAR_KEY_INFO* key, const uint8_t* certificate, uint32_t length) {
  if (key == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  Cert x = decode(certificate, length);
  if (!x) return AZU_NTE_BAD_DATA;
  EVP_PKEY* pk = X509_get0_pubkey(x.get());
  if (pk == nullptr) return AZU_NTE_BAD_DATA;
  const int id = EVP_PKEY_base_id(pk);
  const ALG_ID a = key->alg;
  const bool family = ((a == CALG_GR3410EL || a == 0xAA24u) && id == NID_id_GostR3410_2001) ||
                      ((a == CALG_GR3410_12_256 || a == 0xAA46u) && id == NID_id_GostR3410_2012_256) ||
                      ((a == CALG_GR3410_12_512 || a == 0xAA42u) && id == NID_id_GostR3410_2012_512) ||
                      ((a == CALG_ECDSA || a == CALG_ECDH) && id == EVP_PKEY_EC);
  if (!family) return AZU_NTE_BAD_DATA;
  LPCRYPT_PARAMS curve = engine_pkey_params(pk);
  if (key->params != nullptr && curve != key->params &&
      (curve == nullptr || curve->oid == nullptr || key->params->oid == nullptr || !(*curve->oid == *key->params->oid)))
    return AZU_NTE_BAD_DATA;
  return 0;
}

int kcar_set_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, void* key_object, uint32_t length,
                         const uint8_t* certificate, uint32_t key_spec) {
  (void)key_object;
  if (handle == nullptr || kstate(handle->carrier) == nullptr || certificate == nullptr || length == 0)
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  PROV_CONTEXT* prov = handle->prov;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    DeleteSetInfo(ctx, cp);
    kcont::clear_unmasked_keys_info(cp);
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, 3); r != 0) return done(r);
  KCAR_KEY_INFO* k = record_of(cp, key_spec);
  if (!(cp->state & KCAR_STATE_HAS_KEYS) || k == nullptr) return done(AZU_NTE_NO_KEY);
  if (kcar_is_symmetric_alg(cp->keys[0].alg)) return done(AZU_NTE_BAD_ALGID);
  const uint32_t slot = k == &cp->keys[0] ? 0 : 1;
  if (k->cert.size() == length && std::memcmp(k->cert.data(), certificate, length) == 0) return done(0);
  bool backup = false;
  if (uint32_t r = kcont::load_exportable_container(ctx, prov, cp, backup); r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_certificate: Cannot load container");
    return done(r);
  }
  // Containers whose keys live on the card hold the public key itself: the certificate must carry it.
  if ((cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) && k->pub != nullptr) {
    if (uint32_t r = check_cert_by_pubkey(k, certificate, length); r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_certificate: the certificate does not carry the card key");
      return done(r);
    }
  } else if (!ins_kcar_check_fp(ctx, cp, certificate, length, key_spec)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_certificate: Container FP does not match the certificate");
    return done(AZU_NTE_BAD_DATA);
  }
  if (k->alg != 0x2220u && !kcar_is_rsa_alg(k->alg) && CheckCertParameters(k, certificate, length) != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_certificate: Wrong certificate parameters");
    return done(AZU_NTE_BAD_DATA);
  }
  if (uint32_t r = MakeSameSetInfo(ctx, prov, cp, cp->header_version, false); r != 0) return done(r);
  KCAR_SET_INFO& set = *cp->set_info;
  KCAR_KEY_RECORD& staged = set.keys[slot];
  staged.cert = new uint8_t[length];
  std::memcpy(staged.cert, certificate, length);
  staged.cert_len = length;
  staged.cert_owned = true;
  const bool confirm = (k->key_flags & KCAR_KEY_USER_PROTECTED) && !(k->key_flags & KCAR_KEY_PROTECTION_FORCED);
  set.write_flags |= KCAR_WRITE_HEADER | (confirm ? KCAR_WRITE_CONFIRM : 0) | (backup ? 0 : KCAR_WRITE_BOTH_COPIES);
  if (uint32_t r = SetContainer(ctx, prov, cp); r != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "ins_kcar_set_certificate: Cannot write key container: 0x%x", r);
    return done(r);
  }
  // Without a header file the certificate is a file of its own on the carrier (8 for the exchange
  // key, 9 for the signature key).
  if (cp->carrier_flags & KCAR_CARRIER_FKC) {
    const uint32_t file = k->key_spec == 1 ? RDR_FILE_CERTIFICATE_KX : RDR_FILE_CERTIFICATE_SIG;
    if (uint32_t r = save_detached_certificate(ctx, prov, cp, file, certificate, length, &k->cert); r != 0)
      return done(r);
  }
  azu::crypto::wipe(k->cert.data(), k->cert.size());
  k->cert.assign(certificate, certificate + length);
  if (has_extensions_for_default(ctx, certificate, length)) {
    if (uint32_t r = set_default_folder_on_carrier(ctx, prov, cp); r != 0)
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "ins_kcar_set_certificate: Cannot set default container, error: 0x%x", r);
  }
  return done(0);
}

int kcar_get_certificate(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint32_t* length, uint8_t* buffer,
                         uint32_t key_spec) {
  if (handle == nullptr || kstate(handle->carrier) == nullptr || length == nullptr)
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  KCAR_CURRENT_PARAMS* cp = handle->carrier;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, 1); r != 0) return done(r);
  KCAR_KEY_INFO* k = record_of(cp, key_spec);
  if (!(cp->state & KCAR_STATE_HAS_KEYS) || k == nullptr) return done(AZU_NTE_NO_KEY);
  if (!certificate_alg(k->alg)) return done(AZU_NTE_BAD_ALGID);
  if (k->cert.empty()) return done(0x8010002Cu);
  const uint32_t given = *length;
  *length = static_cast<uint32_t>(k->cert.size());
  if (buffer == nullptr) return done(0);
  if (given < k->cert.size()) return done(AZU_ERROR_MORE_DATA);
  std::memcpy(buffer, k->cert.data(), k->cert.size());
  return done(0);
}

int kcar_check_fp(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, const uint8_t* certificate,
                  uint32_t length, uint32_t key_spec) {
  if (handle == nullptr || kstate(cp) == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  kcar_op_lock(cp);
  uint32_t r = prepare_for_container_operation(ctx, handle, cp, 1);
  bool ok = r == 0 && ins_kcar_check_fp(ctx, cp, certificate, length, key_spec);
  kcar_release_context(cp);
  if (r != 0) return kcar_answer(ctx, r);
  return ok ? 1 : kcar_answer(ctx, AZU_NTE_BAD_DATA);
}

int kcar_check_pubkey_fp(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                         const KEY_MATERIAL* public_key, uint32_t key_spec) {
  if (handle == nullptr || kstate(cp) == nullptr || public_key == nullptr)
    return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  kcar_op_lock(cp);
  uint32_t r = prepare_for_container_operation(ctx, handle, cp, 1);
  bool ok = false;
  if (r == 0) {
    const uint8_t* pub = nullptr;
    size_t len = 0;
    const KCAR_KEY_INFO* k = record_of(cp, key_spec);
    ok = k != nullptr && KeyMaterialPublicBytes(public_key, &pub, &len) == 0 && fingerprint_matches(*k, pub, len);
  }
  kcar_release_context(cp);
  if (r != 0) return kcar_answer(ctx, r);
  return ok ? 1 : kcar_answer(ctx, AZU_NTE_BAD_DATA);
}
