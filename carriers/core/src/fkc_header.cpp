// The header information of a carrier that keeps its keys and has no header file: the card reports
// its keys through the key queries, the certificates lie in files 8 and 9.
#include <cstring>

#include "azu/crypto/key_material.h"
#include "azu/status.h"
#include "kcar/context.h"
#include "kcar/curves.h"
#include "kcar/extensions.h"
#include "kcar/fkc.h"
#include "kcar/keyset.h"
#include "kcar/services.h"
#include "kcont/header.h"
#include "kcont/names.h"

namespace {

void reverse_into(const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// The certificate of the key spec from its file (8 or 9), when there is one.
uint32_t read_key_certificate(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                              KCAR_KEY_INFO& k) {
  uint8_t* cert = nullptr;
  size_t cert_len = 0;
  uint32_t r = car_read_encoded_file(ctx, prov, cp, key_spec == 1 ? RDR_FILE_CERTIFICATE_KX : RDR_FILE_CERTIFICATE_SIG,
                                     nullptr, RZ_MEM_GENERAL, &cert, &cert_len);
  if (r == 0) {
    k.cert.assign(cert, cert + cert_len);
    rFreeMemory(ctx, cert);
  }
  return r == AZU_ERROR_FILE_NOT_FOUND ? 0 : r;
}

// An RSA card key: its public key comes from the RSA query, without a parameter set.
uint32_t rsa_key_params(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                        KCAR_KEY_INFO& k) {
  uint8_t record[KCAR_RSA_RECORD] = {};
  if (uint32_t r = car_get_rsa_public_key(ctx, prov, cp, key_spec, record)) return r;
  if (uint32_t r = rsa_public_of_record(ctx, record, k.alg, &k.pub)) return r;
  const uint8_t* der = nullptr;
  size_t n = 0;
  if (KeyMaterialPublicBytes(k.pub, &der, &n) != 0 || kcont::get_fp_from_pubkey(k.alg, der, n, k.fingerprint, 8) != 0)
    return AZU_NTE_BAD_KEYSET;
  k.fingerprint_len = 8;
  return read_key_certificate(ctx, prov, cp, key_spec, k);
}

// One card key of the given kind into the slot; 0x8009000D when the card holds none.
uint32_t make_csp_interface_key_params(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                       uint32_t key_spec, KCAR_KEY_INFO& k) {
  ALG_ID alg = 0;
  if (uint32_t r = car_get_key_algid(ctx, prov, cp, key_spec, &alg)) return r;
  if (kcar_is_symmetric_alg(alg)) return AZU_NTE_BAD_KEYSET;
  k.key_spec = key_spec;
  k.alg = alg;
  k.key_flags = key_spec == 1 ? 0x2000u : 0;
  if (key_spec == 2) {
    uint32_t able = 0;
    if (car_get_able_dh(ctx, prov, cp, key_spec, &able) == 0 && able) k.key_flags |= 0x2000u;
  }
  uint32_t permissions = 0;
  if (car_get_key_permissions(ctx, prov, cp, key_spec, &permissions) == 0) k.key_flags |= permissions & 0xFFFFu;
  if (kcar_is_rsa_alg(alg)) return rsa_key_params(ctx, prov, cp, key_spec, k);
  const ASN1OBJID* oid = nullptr;
  uint32_t r = car_get_public_key_oid(ctx, prov, cp, key_spec, &oid);
  if (r == 0) k.params = crypt_params_curve_by_oid(oid);
  if (k.params == nullptr) {
    uint32_t a = 0, set = 0;
    if (car_get_public_key_param(ctx, prov, cp, key_spec, &a, &set) == 0) k.params = IDg_2_LPCRYPT_PARAMS(prov, set, key_spec == 1);
  }
  if (k.params == nullptr || k.params->curve == nullptr) return AZU_NTE_BAD_KEYSET;
  uint8_t point[KCAR_POINT_SIZE] = {};
  if ((r = car_get_public_key(ctx, prov, cp, key_spec, point)) != 0) return r;
  const size_t len = k.params->curve->coord_len;
  uint8_t xy[2 * KCAR_MAX_COORD];
  reverse_into(point, len, xy);
  reverse_into(point + KCAR_MAX_COORD, len, xy + len);
  if (CreateKeyMaterial(xy, 2 * len, KEY_MATERIAL_KIND_PUBLIC, KEY_MATERIAL_MASK_MUL, k.params, &k.pub) != 0)
    return AZU_NTE_BAD_KEYSET;
  KeyMaterialSetAlgorithm(k.pub, alg);
  if (kcont::get_fp_from_pubkey(alg, xy, 2 * len, k.fingerprint, 8) != 0) return AZU_NTE_BAD_KEYSET;
  k.fingerprint_len = 8;
  if (alg == 0xAA24u || alg == 0x2E23u) {
    r = car_set_2001(ctx, prov, cp);
    if (r == AZU_ERROR_NOT_SUPPORTED) return AZU_NTE_BAD_KEYSET;
    if (r != 0) return r;
  }
  return read_key_certificate(ctx, prov, cp, key_spec, k);
}

}  // namespace

uint32_t read_fkc_header_info(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& out) {
  auto* prov = static_cast<PROV_CONTEXT*>(hprov);
  if (prov == nullptr || kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  FKC_KC_READ r;
  if (uint32_t s = car_get_container_level(ctx, prov, cp, &r.container_level)) return s;
  r.header_version = 4;
  r.flags = FKC_FLAG_NO_KEYS;
  int index = 0;
  for (uint32_t spec : {1u, 2u}) {
    KCAR_KEY_INFO& k = r.keys[index];
    uint32_t s = make_csp_interface_key_params(ctx, prov, cp, spec, k);
    if (s == AZU_NTE_NO_KEY) {
      free_key_info(k);
      continue;
    }
    if (s != 0) {
      free_header_info(r);
      return s;
    }
    r.flags &= ~FKC_FLAG_NO_KEYS;
    if (index == 1) r.flags |= FKC_FLAG_SECOND_KEY;
    if (k.alg == 0xAA24u || k.alg == 0x2E23u) {
      r.hash_params = get_def_hash_params_by_algid(prov, k.alg);
      r.cipher_params = get_def_cipher_params_by_algid(prov, k.alg);
    }
    ++index;
  }
  // The extensions lie in file 10; a carrier without one has none. A damaged file is reported, so
  // that no rewrite drops what it held.
  std::vector<kcont::FileExtension> entries;
  uint32_t s = kcont::read_extensions_file(ctx, hprov, cp, entries);
  if (s == 0) s = kcar_extensions_of_file(entries, r.extensions);
  if (s != 0 && s != AZU_ERROR_INVALID_PARAMETER && s != AZU_ERROR_NOT_SUPPORTED) {
    free_header_info(r);
    return s;
  }
  out = std::move(r);
  r.keys[0].pub = r.keys[1].pub = nullptr;
  return 0;
}
