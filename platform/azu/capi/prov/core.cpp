// Provider contexts per type, the acquire forms and the end of a provider handle, the provider
// list, and the installation of the provider core into the kit when the program starts.
#include "core.h"

#include <cstdlib>
#include <cstring>

#include "azu/capi/msg_sign.h"
#include "azu/crypto/hash.h"
#include "azu/support/trace.h"
#include "kcar/carrier.h"
#include "kcar/certstore.h"
#include "kcar/lifecycle.h"
#include "kcar/prov_context.h"
#include "kcont/certstore.h"
#include "../src/object_handlers.h"

namespace azu::capi::prov {
namespace {

// The high flags mark a handle acquired for a reader selection interface (parameters 214 to 216).
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | PROV_FLAG_NEWKEYSET | PROV_FLAG_DELETEKEYSET |
                                PROV_FLAG_MACHINE_KEYSET | PROV_FLAG_SILENT | 0xF0000000u;
// Length in bytes without the terminator: a name of 846 passes acquire, one of 847 gets
// NTE_BAD_KEYSET_PARAM.
constexpr size_t kMaxContainerName = 846;

struct Named {
  DWORD type;
  const char* name;
};
// The GOST providers under the names the key carrier core registers them with.
const Named kProviders[] = {
    {PROV_GOST_2001_DH, kcar_default_provider_name(PROV_GOST_2001_DH)},
    {PROV_GOST_2012_256, kcar_default_provider_name(PROV_GOST_2012_256)},
    {PROV_GOST_2012_512, kcar_default_provider_name(PROV_GOST_2012_512)},
    {PROV_RSA_AES, nullptr},
    {PROV_EC_DH, nullptr},
};
constexpr size_t kTypes = sizeof(kProviders) / sizeof(kProviders[0]);
// The names the application binds certificates to their containers with: the same providers.
constexpr Named kBindingNames[] = {
    {PROV_GOST_2001_DH, "RurudaRuz GOST R 34.10-2001 KC1 CSP"},
    {PROV_GOST_2012_256, "RurudaRuz GOST R 34.10-2012 KC1 CSP"},
    {PROV_GOST_2012_512, "RurudaRuz GOST R 34.10-2012 KC1 Strong CSP"},
};

// Guards the slots of g_types. A context, once made, stays in its slot until exit, so the pointers
// that type_context gives out are used without the lock.
std::mutex g_types_lock;
TypeContext* g_types[kTypes] = {};

void end_type_contexts() {
  std::lock_guard<std::mutex> g(g_types_lock);
  for (TypeContext*& tc : g_types) {
    if (tc == nullptr) continue;
    {
      // The inner block ends the call context before the delete below, because it was set up on
      // tc->prov.
      Call c(tc);
      kcar_prov_context_done(*c, &tc->prov, tc->prsg);
    }
    delete tc;
    tc = nullptr;
  }
}

// Gives null when memory runs out; the slot then stays empty and the next type_context call tries
// again.
TypeContext* make_type_context(const Named& n) {
  auto* tc = new (std::nothrow) TypeContext;
  if (tc == nullptr) return nullptr;
  tc->type = n.type;
  tc->name = n.name;
  tc->prsg = kcar_prov_context_init(&tc->prov, n.name ? n.name : "", n.type, 1, 0, kcar_provider_functions());
  return tc;
}

void end_session(Provider* p) {
  auto* s = static_cast<Session*>(p->core);
  p->core = nullptr;
  if (s == nullptr) return;
  // The enumerations are closed while the container is still open; the carrier goes after them and
  // the session's memory last.
  Call c(s->tc);
  if (s->enumeration) kcar_enum_containers_close(*c, s->enumeration);
  if (s->enum_readers) kcar_close_rdr_list(*c, s->enum_readers);
  if (s->readers) kcar_enum_readers_close(*c, s->readers);
  if (s->reader_list) kcar_close_rdr_list(*c, s->reader_list);
  if (s->extensions) kcar_enum_extensions_close(s->extensions);
  if (s->handle.carrier) kcar_close(*c, &s->handle, s->handle.carrier);  // the result is of no use here
  delete s;
}

// The type a provider name names (its listed name or its binding name), or 0.
DWORD type_named(LPCSTR provider) {
  // Some rows of kProviders have a null name, which strcmp must not get; kBindingNames has none.
  for (const Named& n : kProviders)
    if (n.name && std::strcmp(n.name, provider) == 0) return n.type;
  for (const Named& n : kBindingNames)
    if (std::strcmp(n.name, provider) == 0) return n.type;
  return 0;
}

// The provider name must be one of the type's names (or absent).
DWORD check_provider_name(LPCSTR provider, DWORD type) {
  if (provider == nullptr) return 0;
  const DWORD named = type_named(provider);
  // An unknown name and a known name of another type get different statuses: the 2001 binding name
  // asked for with PROV_GOST_2012_256 answers NTE_PROV_TYPE_NO_MATCH.
  if (named == 0) return AZU_NTE_KEYSET_NOT_DEF;
  return named == type ? 0 : AZU_NTE_PROV_TYPE_NO_MATCH;
}

// The argument checks come before anything is allocated. A null container is allowed only with
// CRYPT_VERIFYCONTEXT and gives a session without a carrier; a named container is opened even with
// that flag. *ph is written only when a handle is handed out, so failures and a delete leave it as
// it was.
BOOL acquire(HCRYPTPROV* ph, LPCSTR container, LPCSTR provider, DWORD type, DWORD flags) {
  TypeContext* tc = type_context(type);
  if (tc == nullptr) {
    // Other RSA types hash only.
    if (type != PROV_RSA_FULL || container || flags != CRYPT_VERIFYCONTEXT) return fail(AZU_NTE_PROV_TYPE_NOT_DEF);
    // Such a handle gets no Session, so session_of answers NTE_BAD_TYPE for it.
    Provider* p = provider_new(type, flags);
    if (!p) return fail(AZU_NTE_NO_MEMORY);
    *ph = reinterpret_cast<HCRYPTPROV>(p);
    return TRUE;
  }
  if (DWORD e = check_provider_name(provider, type)) return fail(e);
  if (flags & ~kAcquireFlags) return fail(AZU_NTE_BAD_FLAGS);
  const bool verify = (flags & CRYPT_VERIFYCONTEXT) != 0;
  if (verify && (flags & (PROV_FLAG_NEWKEYSET | PROV_FLAG_DELETEKEYSET))) return fail(AZU_NTE_BAD_FLAGS);
  if ((flags & PROV_FLAG_NEWKEYSET) && (flags & PROV_FLAG_DELETEKEYSET)) return fail(AZU_NTE_BAD_FLAGS);
  if (container == nullptr && !verify) return fail(AZU_NTE_BAD_KEYSET_PARAM);
  if (container != nullptr && std::strlen(container) > kMaxContainerName) return fail(AZU_NTE_BAD_KEYSET_PARAM);

  auto* s = new (std::nothrow) Session;
  Provider* p = s ? provider_new(type, flags) : nullptr;
  if (p == nullptr) {
    delete s;
    return fail(AZU_NTE_NO_MEMORY);
  }
  s->tc = tc;
  s->handle.acquire_flags = flags;
  s->handle.prov = &tc->prov;
  s->handle.random = tc->prov.random;
  // From here the session hangs on the provider, with end_session to end it, so the failure paths
  // below drop the provider and do not delete s.
  p->core = s;
  p->end_core = end_session;
  if (container != nullptr) {
    Call c(tc);
    kcar_register_default_readers();
    kcar_register_default_providers();
    if (!init_carrier_context(*c)) {
      provider_unref(p);
      return fail(AZU_NTE_PROVIDER_DLL_FAIL);
    }
    init_carrier_session_id(&s->handle);
    if (!InitCarrierCnt(*c, &s->handle, container)) {
      DWORD e = c.error();
      provider_unref(p);
      return fail(e);
    }
    if (flags & PROV_FLAG_DELETEKEYSET) {
      provider_unref(p);  // deleted: no handle
      return TRUE;
    }
  }
  *ph = reinterpret_cast<HCRYPTPROV>(p);
  return TRUE;
}

// Installs the provider core into the kit when the program starts.
struct Install {
  // Nothing calls this constructor by name: it runs because g_install is a static object, which
  // needs this object file to be linked in. The three list types share one set of handlers.
  Install() {
    set_provider_core_acquire(acquire);
    set_recipient_key_agreement(agree_with_container_key);
    set_signer_key_operation(sign_with_container_key);
    // The certificate lists a container keeps as its extensions.
    const ObjectHandlers lists{RNetDllGostPrivateCertificateStoreEncode, RNetDllGostPrivateCertificateStoreEncodeEx,
                               RNetDllGostPrivateCertificateStoreDecode, RNetDllGostPrivateCertificateStoreDecodeEx};
    for (const char* type : {"1.2.643.2.2.37.3.1", "1.2.643.2.2.37.3.2", "1.2.643.2.2.37.3.3"})
      install_object_handlers(type, lists);
  }
} g_install;

}  // namespace

TypeContext* type_context(DWORD type) {
  for (size_t i = 0; i < kTypes; ++i) {
    if (kProviders[i].type != type) continue;
    std::lock_guard<std::mutex> g(g_types_lock);
    if (g_types[i] == nullptr) {
      // A function-local static registers the exit handler once, when the first context is made.
      // Exit handlers and static destructors run in reverse order, so statics built before this
      // moment are still alive when end_type_contexts runs.
      static const bool ending = std::atexit(end_type_contexts) == 0;
      (void)ending;
      g_types[i] = make_type_context(kProviders[i]);
    }
    return g_types[i];
  }
  return nullptr;
}

Call::Call(TypeContext* tc) {
  rInitCallCtx(&c_, &tc->prov, nullptr, 0);
  c_.rng = tc->prsg;
}

Call::~Call() { rDoneCallCtx(&c_); }

Session* session_of(HCRYPTPROV h, bool need_container, Provider** out) {
  Provider* p = provider_of(h);
  if (p == nullptr) return nullptr;
  auto* s = static_cast<Session*>(p->core);
  // A handle without a session, such as the PROV_RSA_FULL one from acquire, gives NTE_BAD_TYPE; a
  // session without an open carrier gives NTE_BAD_KEYSET, and only when the caller needs a
  // container.
  if (s == nullptr || (need_container && s->handle.carrier == nullptr)) {
    CSP_SetLastError(s == nullptr ? AZU_NTE_BAD_TYPE : AZU_NTE_BAD_KEYSET);
    return nullptr;
  }
  if (out) *out = p;
  return s;
}

DWORD container_fingerprint(Session* s, DWORD key_spec, uint8_t out[8]) {
  Call c(s->tc);
  std::vector<uint8_t> fp;
  KCAR_CURRENT_PARAMS* cp = s->carrier();
  // The lock is held across the header read and the state test, so both speak of the same
  // container state; kcar_release_context follows on success and failure alike.
  kcar_op_lock(cp);
  uint32_t r = kcont::kcar_get_fp(*c, &s->tc->prov, cp, key_spec, fp);
  // A container without keys describes a placeholder key in its header: that is no key.
  const bool keyless = r == 0 && !(cp->state & KCAR_STATE_HAS_KEYS);
  kcar_release_context(cp);
  // NTE_BAD_KEY, a container without keys and a fingerprint shorter than 8 bytes all become
  // NTE_NO_KEY; other failures pass unchanged. out is written only on success.
  if (r == AZU_NTE_BAD_KEY || keyless || (r == 0 && fp.size() < 8)) return AZU_NTE_NO_KEY;
  if (r == 0) std::memcpy(out, fp.data(), 8);
  return r;
}

BOOL put_value(const void* value, DWORD n, BYTE* pb, DWORD* pcb) {
  if (pb == nullptr) {
    *pcb = n;
    return TRUE;
  }
  // With a 4-byte value and *pcb of 2, nothing is copied, *pcb becomes 4 and the answer is
  // ERROR_MORE_DATA. A larger buffer is accepted and *pcb drops to 4.
  if (*pcb < n) {
    *pcb = n;
    return fail(AZU_ERROR_MORE_DATA);
  }
  std::memcpy(pb, value, n);
  *pcb = n;
  return TRUE;
}

const char* provider_name(DWORD type) {
  for (const Named& n : kProviders)
    if (n.type == type) return n.name;
  return nullptr;
}

ALG_ID key_alg_of(DWORD type, DWORD key_spec) {
  // A key spec other than AT_KEYEXCHANGE counts as the signature key, so the spec must be checked
  // beforehand, as CryptGenKey does.
  const bool exchange = key_spec == AT_KEYEXCHANGE;
  switch (type) {
    case PROV_GOST_2001_DH: return exchange ? 0xAA24u : 0x2E23u;
    case PROV_GOST_2012_256: return exchange ? 0xAA46u : 0x2E49u;
    case PROV_GOST_2012_512: return exchange ? 0xAA42u : 0x2E3Du;
    default: return 0;
  }
}

int gost_family(ALG_ID alg) {
  switch (alg) {
    case 0x2E23u: case 0xAA24u: return 1;
    case 0x2E49u: case 0xAA46u: return 2;
    case 0x2E3Du: case 0xAA42u: return 3;
    default: return 0;
  }
}

}  // namespace azu::capi::prov

using namespace azu::capi;
using namespace azu::capi::prov;

extern "C" {

// Named by the link option of azu_prov, so that the installation above is always linked.
int azu_prov_core_installed = 1;

BOOL CryptGenRandom(HCRYPTPROV h, DWORD len, BYTE* out) {
  Session* s = session_of(h, false);
  if (s == nullptr) return FALSE;
  if (len != 0 && out == nullptr) return fail(AZU_E_INVALIDARG);
  if (uint32_t e = s->tc->prov.random.generate(nullptr, s->tc->prsg, out, len, 0, nullptr, nullptr, nullptr)) return fail(e);
  return TRUE;
}

BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPSTR name, DWORD* cb) {
  if (reserved != nullptr || flags != 0) return fail(AZU_E_INVALIDARG);
  if (cb == nullptr) return fail(AZU_E_INVALIDARG);
  size_t listed = 0;
  // index counts the three named types in this order: index 1 skips the first and answers
  // PROV_GOST_2012_256, index 3 runs past the list and gets ERROR_NO_MORE_ITEMS.
  for (const auto& n : {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
    if (listed++ != index) continue;
    const char* text = provider_name(n);
    if (type) *type = n;
    return put_value(text, static_cast<DWORD>(std::strlen(text) + 1), reinterpret_cast<BYTE*>(name), cb);
  }
  return fail(AZU_ERROR_NO_MORE_ITEMS);
}

}  // extern "C"
