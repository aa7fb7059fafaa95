// Provider contexts (verify-only ones here, every other form through the installed provider core)
// and hash objects over the kit's hashes.
#include <mutex>
#include <openssl/evp.h>

#include "azu/crypto/engine.h"
#include "azu/crypto/hash.h"
#include "prov.h"

namespace azu::capi {

// Turns handles into provider contexts and hash objects, checking the magic number behind each
// before use. A hash is created on a context, fed by CryptHashData and finished by the first
// CryptGetHashParam that copies the value out; from then on it takes no more data, but its value
// can be read again. Contexts are counted: the handle holds one reference and each hash another,
// so a context may be released before the hashes made on it. An installed provider core takes over
// acquisition entirely.
Provider* provider_of(HCRYPTPROV h) {
  auto* p = reinterpret_cast<Provider*>(h);
  if (!p || p->magic != Provider::kMagic) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  return p;
}

// Relaxed order is enough here, because the caller already holds a live context and the increment
// publishes nothing.
void provider_ref(Provider* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }

// The acquire-release decrement lets the thread that drops the last reference see the other
// threads' writes before it deletes. The core's end hook runs first, while the fields are still
// intact.
void provider_unref(Provider* p) {
  if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (p->end_core) p->end_core(p);
    p->magic = 0;
    delete p;
  }
}

Provider* provider_new(DWORD type, DWORD flags) {
  auto* p = new (std::nothrow) Provider;
  if (!p) return nullptr;
  p->type = type;
  p->flags = flags;
  return p;
}

namespace {
std::atomic<ProviderCoreAcquire> g_core_acquire{nullptr};
}

// Answers the previous function, so a caller can put it back later; null brings back the
// verify-only path below.
ProviderCoreAcquire set_provider_core_acquire(ProviderCoreAcquire fn) { return g_core_acquire.exchange(fn); }

namespace {

// One digest engine is in use per object: evp when it is not null, else hash. Updating and
// finishing both choose by that test.
struct HashObject {
  static constexpr uint32_t kMagic = 0x48415348u;  // "HASH"
  uint32_t magic = kMagic;
  Provider* prov = nullptr;
  ALG_ID alg = 0;
  std::mutex lock;
  crypto::Hash hash;          // the kit's hashes
  EVP_MD_CTX* evp = nullptr;  // MD5 and SHA-384, which the kit's hash objects do not offer
  // Digest size in bytes, fixed at creation, so that a size query need not finish the hash.
  size_t length = 0;
  bool finished = false;
  std::vector<uint8_t> value;
  ~HashObject() {
    if (evp) EVP_MD_CTX_free(evp);
  }
};

HashObject* hash_of(HCRYPTHASH h) {
  auto* o = reinterpret_cast<HashObject*>(h);
  if (!o || o->magic != HashObject::kMagic) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  return o;
}

bool type_ok(DWORD t) {
  return t == PROV_RSA_FULL || t == PROV_EC_DH || t == PROV_RSA_AES || t == PROV_GOST_2001_DH ||
         t == PROV_GOST_2012_256 || t == PROV_GOST_2012_512;
}

}  // namespace
}  // namespace azu::capi

using namespace azu::capi;

extern "C" {

BOOL CryptAcquireContextA(HCRYPTPROV* ph, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) {
  if (!ph) return fail(AZU_E_INVALIDARG);
  *ph = 0;
  // The core gets the arguments before the checks below, so it alone decides which containers,
  // types and flags it takes.
  if (ProviderCoreAcquire core = g_core_acquire.load()) return core(ph, container, provider, type, flags);
  // The flags must equal CRYPT_VERIFYCONTEXT exactly; combined with another flag it is refused
  // too.
  if (container || flags != CRYPT_VERIFYCONTEXT) return fail(AZU_NTE_BAD_FLAGS);
  if (!type_ok(type)) return fail(AZU_NTE_PROV_TYPE_NOT_DEF);
  Provider* p = provider_new(type, flags);
  if (!p) return fail(AZU_NTE_NO_MEMORY);
  *ph = reinterpret_cast<HCRYPTPROV>(p);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV h, DWORD flags) {
  Provider* p = provider_of(h);
  if (!p) return FALSE;
  // Refused flags leave the reference in place, so the handle stays valid and must still be
  // released.
  if (flags) return fail(AZU_NTE_BAD_FLAGS);
  provider_unref(p);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV h, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* ph) {
  if (!ph) return fail(AZU_E_INVALIDARG);
  *ph = 0;
  Provider* p = provider_of(h);
  if (!p) return FALSE;
  if (key) return fail(AZU_NTE_BAD_KEY);
  if (flags) return fail(AZU_NTE_BAD_FLAGS);
  auto* o = new (std::nothrow) HashObject;
  if (!o) return fail(AZU_NTE_NO_MEMORY);
  o->alg = alg;
  if (alg == CALG_MD5 || alg == CALG_SHA_384) {
    o->evp = EVP_MD_CTX_new();
    const EVP_MD* md = alg == CALG_MD5 ? EVP_md5() : EVP_sha384();
    if (!o->evp || EVP_DigestInit_ex(o->evp, md, nullptr) != 1) {
      delete o;
      return fail(AZU_NTE_FAIL);
    }
    o->length = static_cast<size_t>(EVP_MD_get_size(md));
  } else if (alg == CALG_SHA1 || alg == CALG_SHA_256 || alg == CALG_SHA_512 || alg == CALG_GR3411 ||
             alg == CALG_GR3411_2012_256 || alg == CALG_GR3411_2012_512) {
    if (alg == CALG_GR3411 || alg == CALG_GR3411_2012_256 || alg == CALG_GR3411_2012_512) {
      // The engine must be ready before a GOST hash is created; its status goes to the caller
      // unchanged.
      uint32_t e = azu::crypto::ensure_gost_engine();
      if (e) {
        delete o;
        return fail(e);
      }
    }
    uint32_t st = azu::crypto::Hash::create(alg, o->hash);
    if (st) {
      delete o;
      return fail(st);
    }
    o->length = o->hash.length();
  } else {
    delete o;
    return fail(AZU_NTE_BAD_ALGID);
  }
  // The reference is taken once nothing can fail any more, so the error paths above delete only
  // the hash object.
  provider_ref(p);
  o->prov = p;
  *ph = reinterpret_cast<HCRYPTHASH>(o);
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH h, const BYTE* pb, DWORD cb, DWORD flags) {
  HashObject* o = hash_of(h);
  if (!o) return FALSE;
  if (cb && !pb) return fail(AZU_E_INVALIDARG);
  if (flags) return fail(AZU_NTE_BAD_FLAGS);
  std::lock_guard<std::mutex> g(o->lock);
  if (o->finished) return fail(AZU_NTE_BAD_HASH_STATE);
  if (cb == 0) return TRUE;
  if (o->evp) {
    if (EVP_DigestUpdate(o->evp, pb, cb) != 1) return fail(AZU_NTE_FAIL);
    return TRUE;
  }
  uint32_t st = o->hash.update({pb, cb});
  return st ? fail(st) : TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH h, DWORD param, BYTE* pb, DWORD* pcb, DWORD flags) {
  HashObject* o = hash_of(h);
  if (!o) return FALSE;
  if (!pcb) return fail(AZU_E_INVALIDARG);
  if (flags) return fail(AZU_NTE_BAD_FLAGS);
  if (param != HP_HASHVAL) return fail(AZU_NTE_BAD_TYPE);
  std::lock_guard<std::mutex> g(o->lock);
  DWORD need = static_cast<DWORD>(o->length);
  if (!pb) {
    *pcb = need;
    return TRUE;
  }
  // With SHA-256 and a 20-byte buffer, *pcb becomes 32 and the call fails before the hash is
  // finished, so more data may still be added.
  if (*pcb < need) {
    *pcb = need;
    return fail(AZU_ERROR_MORE_DATA);
  }
  if (!o->finished) {
    o->value.resize(o->length);
    if (o->evp) {
      unsigned int n = 0;
      if (EVP_DigestFinal_ex(o->evp, o->value.data(), &n) != 1) return fail(AZU_NTE_FAIL);
    } else {
      uint32_t st = o->hash.final({o->value.data(), o->value.size()});
      if (st) return fail(st);
    }
    o->finished = true;
  }
  std::memcpy(pb, o->value.data(), need);
  *pcb = need;
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH h) {
  HashObject* o = hash_of(h);
  if (!o) return FALSE;
  // The context pointer is saved first because the hash object is gone by the time its reference
  // is dropped.
  Provider* p = o->prov;
  o->magic = 0;
  delete o;
  if (p) provider_unref(p);
  return TRUE;
}

}  // extern "C"
