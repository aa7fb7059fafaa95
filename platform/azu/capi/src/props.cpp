// Context properties: the key container a certificate is bound to.
#include "store.h"

using namespace azu::capi;
using namespace azu::capi::store;

extern "C" {

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT c, DWORD id, void* out, DWORD* pcb) {
  if (!c || !pcb || id != CERT_KEY_PROV_INFO_PROP_ID) return fail(AZU_E_INVALIDARG);
  try {
    Props props;
    context_props(c, props);
    auto it = props.find(id);
    if (it == props.end()) return fail(AZU_CRYPT_E_NOT_FOUND);
    KeyProvInfo k;
    DWORD st = decode_key_prov_info(it->second, k);
    if (st) return fail(st);
    return deliver(out, pcb, [&](Flat& f) {
      auto* v = f.make<CRYPT_KEY_PROV_INFO>();
      v->pwszContainerName = f.wstr(k.container);
      v->pwszProvName = k.provider ? f.wstr(*k.provider) : nullptr;
      v->dwProvType = k.prov_type;
      v->dwFlags = k.flags;
      v->cProvParam = 0;
      v->rgProvParam = nullptr;
      v->dwKeySpec = k.key_spec;
    });
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT c, DWORD id, DWORD flags, const void* data) {
  if (!c || !c->pbCertEncoded || id != CERT_KEY_PROV_INFO_PROP_ID) return fail(AZU_E_INVALIDARG);
  if (flags & ~CERT_STORE_NO_CRYPT_RELEASE_FLAG) return fail(AZU_E_INVALIDARG);
  try {
    std::optional<Bytes> value;
    if (data) {
      Bytes v;
      DWORD st = encode_key_prov_info(*static_cast<const CRYPT_KEY_PROV_INFO*>(data), v);
      if (st) return fail(st);
      value = std::move(v);
    }
    DWORD st = set_context_prop(c, id, value);
    return st ? fail(st) : TRUE;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

}  // extern "C"
