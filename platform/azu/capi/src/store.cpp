// Certificate stores: memory stores and the persistent system stores under the app home.
//
// Every context handed out of a store, and every stand-alone context that was given a property, is
// kept in one registry that holds a reference of its own. That reference keeps the pointer valid
// while the registry knows it; once it is the only one left (the caller gave all of its references
// back), the context is dropped, and with it its share in the store. A store therefore lives while
// its handle or any context taken from it does.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "store.h"

namespace azu::capi::store {
namespace {

constexpr uint32_t kStoreMagic = 0x53544F52u;  // "STOR"

struct Store {
  uint32_t magic = kStoreMagic;
  bool persistent = false;
  bool readonly = false;
  bool open = true;  // the handle has not been closed
  std::string path;
  std::vector<Entry> entries;  // the snapshot read at open plus this handle's changes
  uint64_t next_id = 1;
  size_t refs = 1;  // the handle plus one per registered context
};

struct Tracked {
  Store* store = nullptr;  // null for a stand-alone context
  int kind = kCert;
  uint64_t id = 0;  // the entry the context was made from (enumeration position)
  Props props;      // stand-alone contexts only
};

// The registry is never destroyed: contexts and stores still held at exit stay reachable.
struct Registry {
  std::mutex mu;
  std::unordered_set<Store*> stores;
  std::unordered_map<const void*, Tracked> ctx;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
std::mutex& g_mu = registry().mu;
std::unordered_set<Store*>& g_stores = registry().stores;
std::unordered_map<const void*, Tracked>& g_ctx = registry().ctx;

// The reference count of a context block sits right after the context (the layout of the context
// functions); whether it reads as expected is checked once per kind before it is relied on.
template <class Ctx>
struct HeadView {
  Ctx ctx;
  int32_t refs;
  uint32_t magic;
};

template <class Ctx>
int32_t refs_of(const Ctx* c) {
  auto* h = reinterpret_cast<HeadView<Ctx>*>(const_cast<Ctx*>(c));
  return std::atomic_ref<int32_t>(h->refs).load(std::memory_order_acquire);
}

int g_cert_layout = -1;  // -1 unknown, 0 unusable (contexts are then kept to the end), 1 usable
int g_crl_layout = -1;

void check_layout(const CERT_CONTEXT* c) {
  if (g_cert_layout != -1) return;
  int32_t r0 = refs_of(c);
  CertDuplicateCertificateContext(c);
  int32_t r1 = refs_of(c);
  CertFreeCertificateContext(c);
  g_cert_layout = (r0 >= 1 && r1 == r0 + 1 && refs_of(c) == r0) ? 1 : 0;
}

void check_layout(const CRL_CONTEXT* c) {
  if (g_crl_layout != -1) return;
  int32_t r0 = refs_of(c);
  CertDuplicateCRLContext(c);
  int32_t r1 = refs_of(c);
  CertFreeCRLContext(c);
  g_crl_layout = (r0 >= 1 && r1 == r0 + 1 && refs_of(c) == r0) ? 1 : 0;
}

void free_ctx(const void* c, int kind) {
  if (kind == kCrl) CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(c));
  else CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(c));
}

void unref_store(Store* s) {
  if (--s->refs == 0) {
    g_stores.erase(s);
    s->magic = 0;
    delete s;
  }
}

// Drops the contexts that only the registry still holds.
void sweep() {
  for (auto it = g_ctx.begin(); it != g_ctx.end();) {
    bool crl = it->second.kind == kCrl;
    bool alone = crl ? (g_crl_layout == 1 && refs_of(static_cast<PCCRL_CONTEXT>(it->first)) == 1)
                     : (g_cert_layout == 1 && refs_of(static_cast<PCCERT_CONTEXT>(it->first)) == 1);
    if (!alone) {
      ++it;
      continue;
    }
    Store* s = it->second.store;
    free_ctx(it->first, it->second.kind);
    it = g_ctx.erase(it);
    if (s) unref_store(s);
  }
}

Store* store_of(HCERTSTORE h) {
  auto* s = static_cast<Store*>(h);
  if (!s || !g_stores.count(s) || !s->open) return nullptr;
  return s;
}

Tracked* tracked(const void* c) {
  auto it = g_ctx.find(c);
  return it == g_ctx.end() ? nullptr : &it->second;
}

bool same(const Bytes& a, const uint8_t* p, size_t n) {
  return a.size() == n && (n == 0 || std::memcmp(a.data(), p, n) == 0);
}

Entry* find_entry(std::vector<Entry>& list, int kind, const uint8_t* p, size_t n) {
  for (auto& e : list)
    if (e.kind == kind && same(e.der, p, n)) return &e;
  return nullptr;
}

// ---- Changes ----

struct Change {
  enum Op { Add, Del, Prop } op = Add;
  int kind = kCert;
  Bytes der;
  DWORD disp = CERT_STORE_ADD_NEW;
  Props props;  // Add: the new entry's properties
  DWORD prop_id = 0;
  std::optional<Bytes> prop_value;  // Prop: absent removes
};

// strict: the list decides the outcome (existing, missing); otherwise the change is only carried
// over into a snapshot whose outcome was decided elsewhere.
DWORD apply(std::vector<Entry>& list, const Change& c, bool strict, uint64_t* next_id, uint64_t* out_id) {
  Entry* e = find_entry(list, c.kind, c.der.data(), c.der.size());
  switch (c.op) {
    case Change::Add:
      if (e) {
        if (strict && c.disp == CERT_STORE_ADD_NEW) return AZU_CRYPT_E_EXISTS;
        e->props = c.props;
        if (out_id) *out_id = e->id;
      } else {
        Entry n;
        n.kind = c.kind;
        n.der = c.der;
        n.props = c.props;
        n.id = next_id ? (*next_id)++ : 0;
        if (out_id) *out_id = n.id;
        list.push_back(std::move(n));
      }
      return 0;
    case Change::Del:
      if (!e) return strict ? AZU_CRYPT_E_NOT_FOUND : 0;
      list.erase(list.begin() + (e - list.data()));
      return 0;
    case Change::Prop:
      if (!e) return strict ? AZU_CRYPT_E_NOT_FOUND : 0;
      if (c.prop_value) e->props[c.prop_id] = *c.prop_value;
      else e->props.erase(c.prop_id);
      return 0;
  }
  return AZU_NTE_FAIL;
}

// Applies one change to the store: under the file's lock to the file's current contents, then to
// the handle's snapshot.
DWORD commit(Store* s, const Change& c, uint64_t* out_id = nullptr) {
  if (s->readonly) return AZU_E_ACCESSDENIED;
  if (!s->persistent) return apply(s->entries, c, true, &s->next_id, out_id);
  // A delete of what this handle still sees succeeds when another handle removed it already.
  bool seen = find_entry(s->entries, c.kind, c.der.data(), c.der.size()) != nullptr;
  bool strict = !(c.op == Change::Del && seen);
  DWORD st = change_file(s->path, [&](std::vector<Entry>& list) { return apply(list, c, strict, nullptr, nullptr); });
  if (st) return st;
  return apply(s->entries, c, false, &s->next_id, out_id);
}

// ---- Contexts out of a store ----

template <class Ctx>
const Ctx* hand_out(Store* s, const Entry& e, const Ctx* made = nullptr) {
  const Ctx* c = made;
  if (!c) {
    if constexpr (std::is_same_v<Ctx, CERT_CONTEXT>)
      c = CertCreateCertificateContext(X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()));
    else
      c = CertCreateCRLContext(X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()));
    if (!c) return nullptr;
  }
  check_layout(c);
  const_cast<Ctx*>(c)->hCertStore = s;
  Tracked t;
  t.store = s;
  t.kind = std::is_same_v<Ctx, CERT_CONTEXT> ? kCert : kCrl;
  t.id = e.id;
  g_ctx[c] = std::move(t);
  s->refs++;
  if constexpr (std::is_same_v<Ctx, CERT_CONTEXT>) return CertDuplicateCertificateContext(c);
  else return CertDuplicateCRLContext(c);
}

const uint8_t* bytes_of(PCCERT_CONTEXT c) { return c->pbCertEncoded; }
size_t size_of(PCCERT_CONTEXT c) { return c->cbCertEncoded; }
const uint8_t* bytes_of(PCCRL_CONTEXT c) { return c->pbCrlEncoded; }
size_t size_of(PCCRL_CONTEXT c) { return c->cbCrlEncoded; }

template <class Ctx>
void free_one(const Ctx* c) {
  if constexpr (std::is_same_v<Ctx, CERT_CONTEXT>) CertFreeCertificateContext(c);
  else CertFreeCRLContext(c);
}

// Where a walk goes on after prev (freed here). false: prev is no context of this store.
template <class Ctx>
bool position_after(Store* s, const Ctx* prev, uint64_t& after) {
  after = 0;
  if (!prev) return true;
  Tracked* t = tracked(prev);
  bool ok = t && t->store == s;
  if (ok) after = t->id;
  free_one(prev);
  return ok;
}

// The next entry of the kind after the position that matches, as a store copy.
template <class Ctx, class Pred>
const Ctx* next_match(Store* s, int kind, uint64_t after, Pred&& pred) {
  for (const Entry& e : s->entries) {
    if (e.kind != kind || e.id <= after) continue;
    const Ctx* made = nullptr;
    if (!pred(e, made)) continue;
    const Ctx* c = hand_out<Ctx>(s, e, made);
    if (c) return c;
  }
  fail(AZU_CRYPT_E_NOT_FOUND);
  return nullptr;
}

template <class Ctx>
const Ctx* null_with(DWORD st) {
  fail(st);
  return nullptr;
}

HCERTSTORE no_store(DWORD st) {
  fail(st);
  return nullptr;
}

Props props_of(const void* ctx, int kind, const uint8_t* p, size_t n) {
  Tracked* t = tracked(ctx);
  if (!t) return {};
  if (!t->store) return t->props;
  Entry* e = find_entry(t->store->entries, kind, p, n);
  return e ? e->props : Props{};
}

template <class Ctx>
BOOL add_context(HCERTSTORE h, const Ctx* c, DWORD disp, const Ctx** out) {
  constexpr int kind = std::is_same_v<Ctx, CERT_CONTEXT> ? kCert : kCrl;
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  if (out) *out = nullptr;
  Store* s = store_of(h);
  if (!s || !c || !bytes_of(c) || size_of(c) == 0) return fail(AZU_E_INVALIDARG);
  if (disp != CERT_STORE_ADD_NEW && disp != CERT_STORE_ADD_REPLACE_EXISTING) return fail(AZU_E_INVALIDARG);
  try {
    Change ch;
    ch.op = Change::Add;
    ch.kind = kind;
    ch.der.assign(bytes_of(c), bytes_of(c) + size_of(c));
    ch.disp = disp;
    ch.props = props_of(c, kind, bytes_of(c), size_of(c));
    uint64_t id = 0;
    DWORD st = commit(s, ch, &id);
    if (st) return fail(st);
    if (out) {
      for (const Entry& e : s->entries) {
        if (e.id == id) {
          *out = hand_out<Ctx>(s, e);
          break;
        }
      }
      if (!*out) return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

template <class Ctx>
BOOL delete_context(const Ctx* c) {
  constexpr int kind = std::is_same_v<Ctx, CERT_CONTEXT> ? kCert : kCrl;
  if (!c) return fail(AZU_E_INVALIDARG);
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Tracked* t = tracked(c);
  Store* s = t ? t->store : nullptr;
  DWORD st = 0;
  if (!s) {
    st = AZU_E_INVALIDARG;
  } else {
    try {
      Change ch;
      ch.op = Change::Del;
      ch.kind = kind;
      ch.der.assign(bytes_of(c), bytes_of(c) + size_of(c));
      st = commit(s, ch);
    } catch (const std::bad_alloc&) {
      st = AZU_NTE_NO_MEMORY;
    }
  }
  free_one(c);
  return st ? fail(st) : TRUE;
}

Bytes sha1(const uint8_t* p, size_t n) {
  Bytes out(20);
  unsigned len = 0;
  if (!EVP_Digest(p, n, out.data(), &len, EVP_sha1(), nullptr) || len != 20) out.clear();
  return out;
}

// The listed system stores exist whether or not anything was written to them.
bool always_exists(const std::string& upper_name) {
  for (const char* listed : {"MY", "ADDRESSBOOK", "ROOT", "TRUST", "CA", "REQUEST"})
    if (upper_name == listed) return true;
  return false;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

HCERTSTORE open_store(LPCSTR provider, DWORD enc, DWORD flags, const void* para) {
  if (!encoding_ok(enc)) return no_store(AZU_E_INVALIDARG);
  auto prov = reinterpret_cast<uintptr_t>(provider);
  // A message store is a snapshot of a signed message's certificates.
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MSG)) {
    return AzuMsgOpenCertStore(static_cast<HCRYPTMSG>(const_cast<void*>(para)));
  }
  auto s = std::make_unique<Store>();
  s->readonly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY)) {
    // nothing to read
  } else if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SERIALIZED)) {
    // A saved store opens into memory with its entries and their properties.
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(para);
    if (!blob || !blob->pbData || blob->cbData == 0) return no_store(AZU_E_INVALIDARG);
    DWORD st = decode_file(blob->pbData, blob->cbData, s->entries);
    if (st) return no_store(st);
    for (Entry& e : s->entries) e.id = s->next_id++;
  } else if (prov == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W)) {
    DWORD location = flags & 0x00FF0000u;
    if (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE)
      return no_store(AZU_E_INVALIDARG);
    const auto* wname = static_cast<const wchar_t*>(para);
    if (!wname || !*wname) return no_store(AZU_E_INVALIDARG);
    std::string name = utf8_of(wname);
    for (char& ch : name)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    // The escaped name (with ".lock" or ".tmp" added) must fit in one file name.
    if (escape_name(name).size() > 240) return no_store(AZU_E_INVALIDARG);
    s->persistent = true;
    s->path = store_path(name);
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0 && !always_exists(name) && !file_exists(s->path))
      return no_store(AZU_E_FILE_NOT_FOUND);
    DWORD st = read_file(s->path, s->entries);
    if (st) return no_store(st);
    for (Entry& e : s->entries) e.id = s->next_id++;
  } else {
    return no_store(AZU_E_INVALIDARG);
  }
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Store* raw = s.release();
  g_stores.insert(raw);
  return raw;
}

}  // namespace

bool context_props(const void* ctx, Props& out) {
  auto c = static_cast<PCCERT_CONTEXT>(ctx);
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  out = props_of(c, kCert, c->pbCertEncoded, c->cbCertEncoded);
  return true;
}

DWORD set_context_prop(PCCERT_CONTEXT c, DWORD id, const std::optional<Bytes>& value) {
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Tracked* t = tracked(c);
  if (t && t->store) {
    Change ch;
    ch.op = Change::Prop;
    ch.kind = kCert;
    ch.der.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    ch.prop_id = id;
    ch.prop_value = value;
    return commit(t->store, ch);
  }
  if (!t) {
    if (!value) return 0;
    check_layout(c);
    CertDuplicateCertificateContext(c);
    Tracked n;
    n.kind = kCert;
    t = &(g_ctx[c] = std::move(n));
  }
  if (value) {
    t->props[id] = *value;
  } else {
    t->props.erase(id);
    if (t->props.empty()) {
      g_ctx.erase(c);
      CertFreeCertificateContext(c);
    }
  }
  return 0;
}

}  // namespace azu::capi::store

using namespace azu::capi;
using namespace azu::capi::store;

extern "C" {

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD enc, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para) {
  (void)prov;
  try {
    return open_store(provider, enc, flags, para);
  } catch (const std::bad_alloc&) {
    fail(AZU_NTE_NO_MEMORY);
    return nullptr;
  }
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY prov, LPCSTR name) {
  if (!name) {
    fail(AZU_E_INVALIDARG);
    return nullptr;
  }
  try {
    std::wstring w = wide_of_utf8(name);
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, prov,
                         CERT_SYSTEM_STORE_CURRENT_USER, w.c_str());
  } catch (const std::bad_alloc&) {
    fail(AZU_NTE_NO_MEMORY);
    return nullptr;
  }
}

BOOL CertCloseStore(HCERTSTORE h, DWORD flags) {
  (void)flags;
  if (!h) return TRUE;
  std::lock_guard<std::mutex> lk(g_mu);
  Store* s = store_of(h);
  if (!s) return fail(AZU_E_INVALIDARG);
  s->open = false;
  unref_store(s);
  sweep();
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE h, PCCERT_CONTEXT prev) {
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Store* s = store_of(h);
  if (!s) {
    if (prev) CertFreeCertificateContext(prev);
    return null_with<CERT_CONTEXT>(AZU_E_INVALIDARG);
  }
  try {
    uint64_t after;
    if (!position_after(s, prev, after)) return null_with<CERT_CONTEXT>(AZU_E_INVALIDARG);
    return next_match<CERT_CONTEXT>(s, kCert, after, [](const Entry&, PCCERT_CONTEXT&) { return true; });
  } catch (const std::bad_alloc&) {
    return null_with<CERT_CONTEXT>(AZU_NTE_NO_MEMORY);
  }
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE h, DWORD enc, DWORD find_flags, DWORD type, const void* para,
                                          PCCERT_CONTEXT prev) {
  (void)find_flags;
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Store* s = store_of(h);
  bool para_ok = type == CERT_FIND_ANY || para;
  if (!s || !encoding_ok(enc) || !para_ok ||
      (type != CERT_FIND_ANY && type != CERT_FIND_SHA1_HASH && type != CERT_FIND_EXISTING)) {
    if (prev) CertFreeCertificateContext(prev);
    return null_with<CERT_CONTEXT>(AZU_E_INVALIDARG);
  }
  try {
    uint64_t after;
    if (!position_after(s, prev, after)) return null_with<CERT_CONTEXT>(AZU_E_INVALIDARG);
    if (type == CERT_FIND_SHA1_HASH) {
      const auto* hb = static_cast<const CRYPT_HASH_BLOB*>(para);
      if (hb->cbData && !hb->pbData) return null_with<CERT_CONTEXT>(AZU_E_INVALIDARG);
      return next_match<CERT_CONTEXT>(s, kCert, after, [&](const Entry& e, PCCERT_CONTEXT&) {
        Bytes d = sha1(e.der.data(), e.der.size());
        return same(d, hb->pbData, hb->cbData);
      });
    }
    if (type == CERT_FIND_EXISTING) {
      auto want = static_cast<PCCERT_CONTEXT>(para);
      return next_match<CERT_CONTEXT>(s, kCert, after, [&](const Entry& e, PCCERT_CONTEXT&) {
        return same(e.der, want->pbCertEncoded, want->cbCertEncoded);
      });
    }
    return next_match<CERT_CONTEXT>(s, kCert, after, [](const Entry&, PCCERT_CONTEXT&) { return true; });
  } catch (const std::bad_alloc&) {
    return null_with<CERT_CONTEXT>(AZU_NTE_NO_MEMORY);
  }
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE h, DWORD enc, PCERT_INFO id) {
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Store* s = store_of(h);
  if (!s || !id || !encoding_ok(enc)) return null_with<CERT_CONTEXT>(AZU_E_INVALIDARG);
  try {
    return next_match<CERT_CONTEXT>(s, kCert, 0, [&](const Entry& e, PCCERT_CONTEXT& made) {
      PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, e.der.data(), static_cast<DWORD>(e.der.size()));
      if (!c) return false;
      if (CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, id)) {
        made = c;
        return true;
      }
      CertFreeCertificateContext(c);
      return false;
    });
  } catch (const std::bad_alloc&) {
    return null_with<CERT_CONTEXT>(AZU_NTE_NO_MEMORY);
  }
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE h, DWORD enc, const BYTE* pb, DWORD cb, DWORD disp,
                                      PCCERT_CONTEXT* out) {
  if (out) *out = nullptr;
  PCCERT_CONTEXT c = CertCreateCertificateContext(enc, pb, cb);
  if (!c) return FALSE;
  const BOOL ok = add_context(h, c, disp, out);
  CertFreeCertificateContext(c);
  return ok;
}

BOOL CertSaveStore(HCERTSTORE h, DWORD enc, DWORD save_as, DWORD save_to, void* para, DWORD flags) {
  if (!encoding_ok(enc) || save_as != CERT_STORE_SAVE_AS_STORE || save_to != CERT_STORE_SAVE_TO_MEMORY || !para ||
      flags != 0)
    return fail(AZU_E_INVALIDARG);
  auto* blob = static_cast<CRYPT_DATA_BLOB*>(para);
  Bytes out;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    sweep();
    Store* s = store_of(h);
    if (!s) return fail(AZU_E_INVALIDARG);
    try {
      if (encode_file(s->entries, out) != 0) return fail(AZU_NTE_FAIL);
    } catch (const std::bad_alloc&) {
      return fail(AZU_NTE_NO_MEMORY);
    }
  }
  const DWORD given = blob->cbData;
  blob->cbData = static_cast<DWORD>(out.size());
  if (blob->pbData == nullptr) return TRUE;
  if (given < out.size()) return fail(AZU_ERROR_MORE_DATA);
  std::memcpy(blob->pbData, out.data(), out.size());
  return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE h, PCCERT_CONTEXT c, DWORD disp, PCCERT_CONTEXT* out) {
  return add_context(h, c, disp, out);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT c) { return delete_context(c); }

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE h, PCCRL_CONTEXT prev) {
  return CertFindCRLInStore(h, X509_ASN_ENCODING, 0, CRL_FIND_ANY, nullptr, prev);
}

PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE h, DWORD enc, DWORD find_flags, DWORD type, const void* para,
                                 PCCRL_CONTEXT prev) {
  (void)find_flags;
  std::lock_guard<std::mutex> lk(g_mu);
  sweep();
  Store* s = store_of(h);
  if (!s || !encoding_ok(enc) || (type != CRL_FIND_ANY && type != CRL_FIND_EXISTING) ||
      (type == CRL_FIND_EXISTING && !para)) {
    if (prev) CertFreeCRLContext(prev);
    return null_with<CRL_CONTEXT>(AZU_E_INVALIDARG);
  }
  try {
    uint64_t after;
    if (!position_after(s, prev, after)) return null_with<CRL_CONTEXT>(AZU_E_INVALIDARG);
    auto want = static_cast<PCCRL_CONTEXT>(para);
    return next_match<CRL_CONTEXT>(s, kCrl, after, [&](const Entry& e, PCCRL_CONTEXT&) {
      return type == CRL_FIND_ANY || same(e.der, want->pbCrlEncoded, want->cbCrlEncoded);
    });
  } catch (const std::bad_alloc&) {
    return null_with<CRL_CONTEXT>(AZU_NTE_NO_MEMORY);
  }
}

BOOL CertAddCRLContextToStore(HCERTSTORE h, PCCRL_CONTEXT c, DWORD disp, PCCRL_CONTEXT* out) {
  return add_context(h, c, disp, out);
}

BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT c) { return delete_context(c); }

}  // extern "C"
