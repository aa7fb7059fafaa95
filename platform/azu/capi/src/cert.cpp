// Certificate and CRL contexts: one block each holding the context, its flat record and a private
// copy of the encoded bytes, with an atomic reference count.
#include <atomic>
#include <mutex>
#include <ctime>
#include <tuple>
#include <type_traits>

#include "internal.h"

namespace azu::capi {
namespace {

using asn1::Reader;

constexpr uint32_t kCertMagic = 0x43455254u;  // "CERT"
constexpr uint32_t kCrlMagic = 0x43524C21u;

template <class Ctx>
struct Head {
  Ctx ctx;  // first, so a context pointer is the block pointer
  int32_t refs;
  uint32_t magic;
  HCRYPTPROV cached_prov;  // the private key's provider handle cached on the context, or 0
  DWORD cached_spec;
};

template <class Ctx>
Head<Ctx>* head_of(const Ctx* c) {
  return reinterpret_cast<Head<Ctx>*>(const_cast<Ctx*>(c));
}

template <class Ctx>
const Ctx* duplicate(const Ctx* c) {
  if (!c) {
    fail(AZU_E_INVALIDARG);
    return nullptr;
  }
  std::atomic_ref<int32_t>(head_of(c)->refs).fetch_add(1, std::memory_order_relaxed);
  return c;
}

template <class Ctx>
BOOL release(const Ctx* c, uint32_t magic) {
  if (!c) return TRUE;
  Head<Ctx>* h = head_of(c);
  if (h->magic != magic) return fail(AZU_E_INVALIDARG);
  if (std::atomic_ref<int32_t>(h->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (h->cached_prov) CryptReleaseContext(h->cached_prov, 0);
    h->magic = 0;
    std::free(h);
  }
  return TRUE;
}

// A Name element: a SEQUENCE whose structure is checked.
int get_name(Reader& r, Blob& out) {
  if (!r.next_is(ASN1_TAG_SEQUENCE)) return r.fail(ASN1_E_BAD_TAG);
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.raw(p, n));
  std::vector<NameRdn> rdns;
  int st = parse_name(p, n, rdns);
  if (st) return r.fail(st);
  out = {p, n};
  return ASN1_OK;
}

int get_serial(Reader& r, Blob& out) {
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.primitive(ASN1_TAG_INTEGER, p, n));
  if (!integer_ok(p, n)) return r.fail(ASN1_E_BAD_VALUE);
  out = {p, n};
  return ASN1_OK;
}

struct CertModel {
  DWORD version = 0;
  Blob serial;
  AlgId sig;
  Blob issuer, subject;
  FILETIME not_before{}, not_after{};
  AlgId key_alg;
  BitBlob key, issuer_uid, subject_uid;
  std::vector<Ext> exts;
};

int parse_cert(const uint8_t* p, size_t n, CertModel& m) {
  Input in(p, n);
  Reader& top = in.r;
  Reader cert, tbs;
  AZU_ASN1_TRY(top.enter(ASN1_TAG_SEQUENCE, cert));
  AZU_ASN1_TRY(cert.enter(ASN1_TAG_SEQUENCE, tbs));
  if (tbs.next_is(ASN1_CTXC(0))) {
    Reader v;
    AZU_ASN1_TRY(tbs.enter(ASN1_CTXC(0), v));
    int64_t ver = 0;
    AZU_ASN1_TRY(asn1::get_int64(v, ver));
    if (ver < 0 || ver > 2) return v.fail(ASN1_E_BAD_VALUE);
    m.version = static_cast<DWORD>(ver);
    AZU_ASN1_TRY(tbs.leave(v));
  }
  AZU_ASN1_TRY(get_serial(tbs, m.serial));
  AZU_ASN1_TRY(get_algid(tbs, m.sig));
  AZU_ASN1_TRY(get_name(tbs, m.issuer));
  Reader val;
  AZU_ASN1_TRY(tbs.enter(ASN1_TAG_SEQUENCE, val));
  AZU_ASN1_TRY(get_time(val, m.not_before));
  AZU_ASN1_TRY(get_time(val, m.not_after));
  AZU_ASN1_TRY(tbs.leave(val));
  AZU_ASN1_TRY(get_name(tbs, m.subject));
  Reader spki;
  AZU_ASN1_TRY(tbs.enter(ASN1_TAG_SEQUENCE, spki));
  AZU_ASN1_TRY(get_algid(spki, m.key_alg));
  const uint8_t* c;
  size_t cn;
  AZU_ASN1_TRY(spki.primitive(ASN1_TAG_BIT_STRING, c, cn));
  AZU_ASN1_TRY(dec_bitblob(spki, c, cn, m.key));
  AZU_ASN1_TRY(tbs.leave(spki));
  if (tbs.next_is(ASN1_CTX(1))) {
    AZU_ASN1_TRY(tbs.primitive(ASN1_CTX(1), c, cn));
    AZU_ASN1_TRY(dec_bitblob(tbs, c, cn, m.issuer_uid));
  }
  if (tbs.next_is(ASN1_CTX(2))) {
    AZU_ASN1_TRY(tbs.primitive(ASN1_CTX(2), c, cn));
    AZU_ASN1_TRY(dec_bitblob(tbs, c, cn, m.subject_uid));
  }
  if (tbs.next_is(ASN1_CTXC(3))) {
    Reader x, xs;
    AZU_ASN1_TRY(tbs.enter(ASN1_CTXC(3), x));
    AZU_ASN1_TRY(x.enter(ASN1_TAG_SEQUENCE, xs));
    AZU_ASN1_TRY(get_extensions(xs, m.exts));
    AZU_ASN1_TRY(x.leave(xs));
    AZU_ASN1_TRY(tbs.leave(x));
  }
  AZU_ASN1_TRY(cert.leave(tbs));
  AlgId outer;
  AZU_ASN1_TRY(get_algid(cert, outer));
  AZU_ASN1_TRY(cert.primitive(ASN1_TAG_BIT_STRING, c, cn));
  BitBlob sig;
  AZU_ASN1_TRY(dec_bitblob(cert, c, cn, sig));
  AZU_ASN1_TRY(top.leave(cert));
  return top.finish();
}

void put_bitblob(Flat& f, CRYPT_BIT_BLOB& dst, const BitBlob& b) {
  dst.cbData = static_cast<DWORD>(b.bits.n);
  dst.pbData = f.bytes(b.bits);
  dst.cUnusedBits = b.unused;
}

struct CrlEntryModel {
  Blob serial;
  FILETIME when{};
  std::vector<Ext> exts;
};

struct CrlModel {
  DWORD version = 0;
  AlgId sig;
  Blob issuer;
  FILETIME this_update{}, next_update{};
  std::vector<CrlEntryModel> entries;
  std::vector<Ext> exts;
};

bool is_time(Reader& r) { return r.next_is(ASN1_TAG_UTC_TIME) || r.next_is(ASN1_TAG_GENERALIZED_TIME); }

int parse_crl(const uint8_t* p, size_t n, CrlModel& m) {
  Input in(p, n);
  Reader& top = in.r;
  Reader crl, tbs;
  AZU_ASN1_TRY(top.enter(ASN1_TAG_SEQUENCE, crl));
  AZU_ASN1_TRY(crl.enter(ASN1_TAG_SEQUENCE, tbs));
  if (tbs.next_is(ASN1_TAG_INTEGER)) {
    int64_t ver = 0;
    AZU_ASN1_TRY(asn1::get_int64(tbs, ver));
    if (ver < 0 || ver > 1) return tbs.fail(ASN1_E_BAD_VALUE);
    m.version = static_cast<DWORD>(ver);
  }
  AZU_ASN1_TRY(get_algid(tbs, m.sig));
  AZU_ASN1_TRY(get_name(tbs, m.issuer));
  AZU_ASN1_TRY(get_time(tbs, m.this_update));
  if (is_time(tbs)) AZU_ASN1_TRY(get_time(tbs, m.next_update));
  if (tbs.next_is(ASN1_TAG_SEQUENCE)) {
    Reader list;
    AZU_ASN1_TRY(tbs.enter(ASN1_TAG_SEQUENCE, list));
    while (!list.at_end()) {
      Reader e;
      AZU_ASN1_TRY(list.enter(ASN1_TAG_SEQUENCE, e));
      CrlEntryModel em;
      AZU_ASN1_TRY(get_serial(e, em.serial));
      AZU_ASN1_TRY(get_time(e, em.when));
      if (!e.at_end()) {
        Reader xs;
        AZU_ASN1_TRY(e.enter(ASN1_TAG_SEQUENCE, xs));
        AZU_ASN1_TRY(get_extensions(xs, em.exts));
        AZU_ASN1_TRY(e.leave(xs));
      }
      AZU_ASN1_TRY(list.leave(e));
      m.entries.push_back(std::move(em));
    }
    AZU_ASN1_TRY(tbs.leave(list));
  }
  if (tbs.next_is(ASN1_CTXC(0))) {
    Reader x, xs;
    AZU_ASN1_TRY(tbs.enter(ASN1_CTXC(0), x));
    AZU_ASN1_TRY(x.enter(ASN1_TAG_SEQUENCE, xs));
    AZU_ASN1_TRY(get_extensions(xs, m.exts));
    AZU_ASN1_TRY(x.leave(xs));
    AZU_ASN1_TRY(tbs.leave(x));
  }
  AZU_ASN1_TRY(crl.leave(tbs));
  AlgId outer;
  AZU_ASN1_TRY(get_algid(crl, outer));
  const uint8_t* c;
  size_t cn;
  AZU_ASN1_TRY(crl.primitive(ASN1_TAG_BIT_STRING, c, cn));
  BitBlob sig;
  AZU_ASN1_TRY(dec_bitblob(crl, c, cn, sig));
  AZU_ASN1_TRY(top.leave(crl));
  return top.finish();
}

void put_serial(Flat& f, CRYPT_INTEGER_BLOB& dst, const Blob& serial) {
  std::vector<uint8_t> rev = reversed(serial.p, serial.n);
  dst.cbData = static_cast<DWORD>(rev.size());
  dst.pbData = f.bytes(rev.data(), rev.size());
}

void put_name(Flat& f, CERT_NAME_BLOB& dst, const Blob& b) {
  dst.cbData = static_cast<DWORD>(b.n);
  dst.pbData = f.bytes(b);
}

// Lays out a context block: head, private copy of the bytes, then the record by fill_info.
template <class Ctx, class Info, class F>
const Ctx* make_block(DWORD enc, const BYTE* pb, DWORD cb, uint32_t magic, F&& fill_info) {
  auto fill = [&](Flat& f) {
    auto* h = f.make<Head<Ctx>>();
    BYTE* copy = static_cast<BYTE*>(f.alloc(cb));
    std::memcpy(copy, pb, cb);
    f.relocate(pb, cb, copy);
    Info* info = f.make<Info>();
    fill_info(f, *info);
    h->refs = 1;
    h->magic = magic;
    return std::make_tuple(h, copy, info);
  };
  size_t need;
  try {
    Flat m;
    fill(m);
    need = m.used();
  } catch (const std::bad_alloc&) {
    fail(AZU_NTE_NO_MEMORY);
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(std::malloc(need));
  if (!block) {
    fail(AZU_NTE_NO_MEMORY);
    return nullptr;
  }
  try {
    Flat w(block, need);
    auto [h, copy, info] = fill(w);
    h->ctx.dwCertEncodingType = enc;
    if constexpr (std::is_same_v<Ctx, CERT_CONTEXT>) {
      h->ctx.pbCertEncoded = copy;
      h->ctx.cbCertEncoded = cb;
      h->ctx.pCertInfo = info;
    } else {
      h->ctx.pbCrlEncoded = copy;
      h->ctx.cbCrlEncoded = cb;
      h->ctx.pCrlInfo = info;
    }
    h->ctx.hCertStore = nullptr;
    return &h->ctx;
  } catch (const std::exception&) {
    std::free(block);
    fail(AZU_NTE_FAIL);
    return nullptr;
  }
}

bool check_input(DWORD enc, const BYTE* pb, DWORD cb) {
  if (!encoding_ok(enc)) return fail(AZU_E_INVALIDARG), false;
  if (!pb || cb == 0) return fail(AZU_CRYPT_E_ASN1_EOD), false;
  return true;
}

uint64_t ft64(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

}  // namespace

// The cached provider handles of all contexts change under one lock (rarely taken).
std::mutex g_cached_lock;

HCRYPTPROV cert_cached_provider(PCCERT_CONTEXT c, DWORD* spec) {
  std::lock_guard<std::mutex> g(g_cached_lock);
  Head<CERT_CONTEXT>* h = head_of(c);
  if (h->cached_prov && spec) *spec = h->cached_spec;
  return h->cached_prov;
}

HCRYPTPROV cert_cache_provider(PCCERT_CONTEXT c, HCRYPTPROV prov, DWORD spec) {
  std::lock_guard<std::mutex> g(g_cached_lock);
  Head<CERT_CONTEXT>* h = head_of(c);
  if (h->cached_prov) return h->cached_prov;
  h->cached_prov = prov;
  h->cached_spec = spec;
  return prov;
}
}  // namespace azu::capi

using namespace azu::capi;

extern "C" {

PCCERT_CONTEXT CertCreateCertificateContext(DWORD enc, const BYTE* pb, DWORD cb) {
  if (!check_input(enc, pb, cb)) return nullptr;
  CertModel m;
  int st = parse_cert(pb, cb, m);
  if (st) {
    fail(asn1_status(st));
    return nullptr;
  }
  if (enc == 0) enc = X509_ASN_ENCODING;
  return make_block<CERT_CONTEXT, CERT_INFO>(enc, pb, cb, kCertMagic, [&](Flat& f, CERT_INFO& ci) {
    ci.dwVersion = m.version;
    put_serial(f, ci.SerialNumber, m.serial);
    put_algid(f, ci.SignatureAlgorithm, m.sig);
    put_name(f, ci.Issuer, m.issuer);
    ci.NotBefore = m.not_before;
    ci.NotAfter = m.not_after;
    put_name(f, ci.Subject, m.subject);
    put_algid(f, ci.SubjectPublicKeyInfo.Algorithm, m.key_alg);
    put_bitblob(f, ci.SubjectPublicKeyInfo.PublicKey, m.key);
    put_bitblob(f, ci.IssuerUniqueId, m.issuer_uid);
    put_bitblob(f, ci.SubjectUniqueId, m.subject_uid);
    put_extensions(f, ci.cExtension, ci.rgExtension, m.exts);
  });
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT c) { return duplicate(c); }

BOOL CertFreeCertificateContext(PCCERT_CONTEXT c) { return release(c, kCertMagic); }

PCCRL_CONTEXT CertCreateCRLContext(DWORD enc, const BYTE* pb, DWORD cb) {
  if (!check_input(enc, pb, cb)) return nullptr;
  CrlModel m;
  int st = parse_crl(pb, cb, m);
  if (st) {
    fail(asn1_status(st));
    return nullptr;
  }
  if (enc == 0) enc = X509_ASN_ENCODING;
  return make_block<CRL_CONTEXT, CRL_INFO>(enc, pb, cb, kCrlMagic, [&](Flat& f, CRL_INFO& ci) {
    ci.dwVersion = m.version;
    put_algid(f, ci.SignatureAlgorithm, m.sig);
    put_name(f, ci.Issuer, m.issuer);
    ci.ThisUpdate = m.this_update;
    ci.NextUpdate = m.next_update;
    ci.cCRLEntry = static_cast<DWORD>(m.entries.size());
    if (!m.entries.empty()) {
      ci.rgCRLEntry = f.make<CRL_ENTRY>(m.entries.size());
      for (size_t i = 0; i < m.entries.size(); ++i) {
        put_serial(f, ci.rgCRLEntry[i].SerialNumber, m.entries[i].serial);
        ci.rgCRLEntry[i].RevocationDate = m.entries[i].when;
        put_extensions(f, ci.rgCRLEntry[i].cExtension, ci.rgCRLEntry[i].rgExtension, m.entries[i].exts);
      }
    }
    put_extensions(f, ci.cExtension, ci.rgExtension, m.exts);
  });
}

PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT c) { return duplicate(c); }

BOOL CertFreeCRLContext(PCCRL_CONTEXT c) { return release(c, kCrlMagic); }

BOOL CertCompareCertificate(DWORD enc, PCERT_INFO a, PCERT_INFO b) {
  if (!a || !b) return fail(AZU_E_INVALIDARG);
  (void)enc;
  auto same = [](const CRYPTOAPI_BLOB& x, const CRYPTOAPI_BLOB& y) {
    return x.cbData == y.cbData && (x.cbData == 0 || (x.pbData && y.pbData && std::memcmp(x.pbData, y.pbData, x.cbData) == 0));
  };
  return same(a->Issuer, b->Issuer) && same(a->SerialNumber, b->SerialNumber) ? TRUE : FALSE;
}

PCERT_EXTENSION CertFindExtension(LPCSTR oid, DWORD count, CERT_EXTENSION arr[]) {
  if (!oid || (count && !arr)) {
    fail(AZU_E_INVALIDARG);
    return nullptr;
  }
  for (DWORD i = 0; i < count; ++i)
    if (arr[i].pszObjId && std::strcmp(arr[i].pszObjId, oid) == 0) return &arr[i];
  fail(AZU_CRYPT_E_NOT_FOUND);
  return nullptr;
}

LONG CertVerifyCRLTimeValidity(LPFILETIME when, PCRL_INFO info) {
  if (!info) {
    fail(AZU_E_INVALIDARG);
    return 0;
  }
  uint64_t now;
  if (when) {
    now = ft64(*when);
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  }
  if (now < ft64(info->ThisUpdate)) return -1;
  uint64_t next = ft64(info->NextUpdate);
  if (next != 0 && now > next) return 1;
  return 0;
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT c, DWORD flags, PCERT_ENHKEY_USAGE usage, DWORD* pcb) {
  if (!c || !c->pCertInfo || !pcb) return fail(AZU_E_INVALIDARG);
  (void)flags;
  PCERT_EXTENSION ext = nullptr;
  for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
    if (std::strcmp(c->pCertInfo->rgExtension[i].pszObjId, szOID_ENHANCED_KEY_USAGE) == 0)
      ext = &c->pCertInfo->rgExtension[i];
  if (!ext) {
    return deliver(usage, pcb, [](Flat& f) { f.make<CERT_ENHKEY_USAGE>(); });
  }
  return CryptDecodeObject(c->dwCertEncodingType, X509_ENHANCED_KEY_USAGE, ext->Value.pbData,
                           ext->Value.cbData, 0, usage, pcb);
}

}  // extern "C"
