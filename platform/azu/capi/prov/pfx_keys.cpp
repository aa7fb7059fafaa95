/*
 * Moves a private key into or out of the container behind a provider handle. Import works on a
 * remasked copy and hands it either to the card or to the container writer, depending on the
 * carrier. Export asks the container header first whether the key may leave, and reads the key
 * material only after that.
 */
#include "pfx_keys.h"

#include "kcar/fkc.h"
#include "kcont/format.h"

namespace azu::capi::prov {

DWORD prov_import_private_key(HCRYPTPROV h, DWORD spec, DWORD flags, const KEY_MATERIAL* key) {
  Session* s = session_of(h, true);
  if (s == nullptr) return CSP_GetLastError();
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return AZU_NTE_BAD_ALGID;
  const ALG_ID alg = key_alg_of(s->tc->type, spec);
  KEY_MATERIAL_INFO info{};
  if (alg == 0 || key == nullptr || KeyMaterialGetInfo(key, &info) || info.params == nullptr) return AZU_NTE_BAD_ALGID;
  // The key must suit the provider type: the same family as the type's own keys.
  if (gost_family(info.algorithm) != gost_family(key_alg_of(s->tc->type, AT_SIGNATURE))) return AZU_NTE_BAD_ALGID;
  KEY_MATERIAL* copy = nullptr;
  // The caller's key is const and stays the caller's; the copy can take the container's algorithm,
  // and both branches below destroy it.
  if (uint32_t e = DuplicateKeyMaterialAndRemask(key, nullptr, &copy)) return e;
  KeyMaterialSetAlgorithm(copy, alg);
  Call c(s->tc);
  const uint32_t key_flags = (flags & CRYPT_EXPORTABLE) ? kcont::kKeyFlagExportable : 0u;
  if (kcar_keys_on_card(s->carrier())) {
    // The card takes the key and keeps it from then on (when the carrier allows import).
    KEY_MATERIAL* pub = nullptr;
    const uint32_t r = kcar_fkc_create_user_key(*c, &s->handle, copy, key_flags, info.params, alg, spec, nullptr,
                                                nullptr, 0, &pub);
    DestroyKeyMaterial(pub);
    DestroyKeyMaterial(copy);
    return r;
  }
  const int ok =
      kcar_set_material(*c, &s->handle, s->carrier(), copy, key_flags, info.params, alg, spec, nullptr, nullptr, 0);
  DestroyKeyMaterial(copy);
  return ok ? 0 : c.error();
}

DWORD prov_key_exportable(HCRYPTPROV h, DWORD spec) {
  Session* s = session_of(h, true);
  if (s == nullptr) return CSP_GetLastError();
  Call c(s->tc);
  KCAR_CURRENT_PARAMS* cp = s->carrier();
  // There must be no return between this lock and kcar_release_context, so a failed status is held
  // in r and handed back only afterwards.
  kcar_op_lock(cp);
  DWORD r = kcont::synchronize_container_info(*c, &s->tc->prov, cp);
  bool found = false;
  bool exportable = false;
  if (r == 0 && (cp->state & KCAR_STATE_HAS_KEYS)) {
    for (const KCAR_KEY_INFO& k : cp->keys) {
      // A spec of 0 matches nothing and ends as NTE_NO_KEY.
      if (k.key_spec != spec || spec == 0) continue;
      found = true;
      exportable = (k.key_flags & kcont::kKeyFlagExportable) != 0;
    }
  }
  kcar_release_context(cp);
  if (r) return r;
  if (!found) return AZU_NTE_NO_KEY;
  return exportable ? 0 : AZU_NTE_BAD_KEY_STATE;
}

DWORD prov_export_private_key(HCRYPTPROV h, DWORD spec, KEY_MATERIAL** out) {
  if (out == nullptr) return AZU_E_INVALIDARG;
  *out = nullptr;
  if (DWORD r = prov_key_exportable(h, spec)) return r;
  Session* s = session_of(h, true);
  if (s == nullptr) return CSP_GetLastError();
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  if (DWORD r = container_key_material(s, spec, &priv, &pub)) return r;
  if (pub == nullptr) {
    DestroyKeyMaterial(priv);
    return AZU_NTE_BAD_KEY_STATE;
  }
  // pub is not destroyed here: it leaves attached to priv, the one object the caller gets to
  // destroy.
  KeyMaterialSetPublic(priv, pub);
  *out = priv;
  return 0;
}

}  // namespace azu::capi::prov
