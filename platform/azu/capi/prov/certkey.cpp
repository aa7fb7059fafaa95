// The private key of a certificate: the container its key-provider property names.
#include "core.h"

using namespace azu::capi;
using namespace azu::capi::prov;

namespace {

constexpr DWORD kCacheFlag = 0x1u;        // CRYPT_ACQUIRE_CACHE_FLAG
constexpr DWORD kUseProvInfoFlag = 0x4u;  // CRYPT_ACQUIRE_USE_PROV_INFO_FLAG
constexpr DWORD kSilentFlag = 0x40u;      // CRYPT_ACQUIRE_SILENT_FLAG

// The container the certificate is bound to, acquired.
DWORD acquire_bound(PCCERT_CONTEXT c, DWORD flags, HCRYPTPROV* out, DWORD* spec) {
  DWORD n = 0;
  // A failed size query is taken to mean that the certificate has no key binding; a failure of the
  // second read below keeps its own status.
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
    return AZU_CRYPT_E_NO_KEY_PROPERTY;
  // 64-bit elements give the structure 8-byte alignment, and the count rounds up: a property of
  // 130 bytes takes 17 elements, which is 136 bytes.
  std::vector<uint64_t> block((n + 7) / 8);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &n)) return CSP_GetLastError();
  const std::string container = info->pwszContainerName ? utf8_of(info->pwszContainerName) : std::string();
  const std::string provider = info->pwszProvName ? utf8_of(info->pwszProvName) : std::string();
  // Only these two flags pass from the property, so one that also carries a new-keyset or
  // delete-keyset flag can neither make nor remove a container here.
  DWORD acquire_flags = info->dwFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
  if (flags & kSilentFlag) acquire_flags |= CRYPT_SILENT;
  if (!CryptAcquireContextA(out, container.c_str(), info->pwszProvName ? provider.c_str() : nullptr,
                            info->dwProvType, acquire_flags))
    return CSP_GetLastError();
  *spec = info->dwKeySpec;
  return 0;
}

}  // namespace

extern "C" {

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT c, DWORD flags, void* reserved, HCRYPTPROV* prov, DWORD* spec,
                                       BOOL* caller_free) {
  if (c == nullptr || prov == nullptr || reserved != nullptr) return fail(AZU_E_INVALIDARG);
  if (flags & ~(kCacheFlag | kUseProvInfoFlag | kSilentFlag)) return fail(AZU_NTE_BAD_FLAGS);
  *prov = 0;
  DWORD key_spec = 0;
  if (flags & kCacheFlag) {
    // A hit ends the call here, so this call's silent flag has no effect on a cached handle, and
    // the caller must not release it.
    if (HCRYPTPROV cached = cert_cached_provider(c, &key_spec)) {
      *prov = cached;
      if (spec) *spec = key_spec;
      if (caller_free) *caller_free = FALSE;
      return TRUE;
    }
  }
  HCRYPTPROV h = 0;
  if (DWORD e = acquire_bound(c, flags, &h, &key_spec)) return fail(e);
  BOOL free_it = TRUE;
  if (flags & kCacheFlag) {
    HCRYPTPROV kept = cert_cache_provider(c, h, key_spec);
    if (kept != h) CryptReleaseContext(h, 0);  // another caller cached one first
    h = kept;
    // The handle now kept may be another caller's, so the key spec is read again to match it.
    cert_cached_provider(c, &key_spec);
    free_it = FALSE;
  }
  *prov = h;
  if (spec) *spec = key_spec;
  // Without the cache flag the caller owns the handle and releases it.
  if (caller_free) *caller_free = free_it;
  return TRUE;
}

}  // extern "C"
