// The chain engine: path building over the certificate stores, element statuses, the base policy
// and the trust check the time-stamp and OCSP clients ask.
#include "engine.h"

#include <cstring>
#include <new>

#include "azu/tsp/pki_client.h"

namespace azu::chain {

namespace {

// The limit counts the end certificate: with 15 elements one more issuer may be added, and a
// sixteenth that is not self-signed ends the path as partial.
constexpr size_t kMaxDepth = 16;
constexpr DWORD kPolicyParaSize = 16;
constexpr DWORD kPolicyStatusSize = 24;
// The record up to the requested usage, without the later time-out field: 32 is below
// kParaTimeoutEnd (56 + 4 = 60), so a caller giving this size gets the default time-out.
constexpr DWORD kParaUsageSize = 32;
constexpr DWORD kParaTimeoutEnd = offsetof(CERT_CHAIN_PARA, dwUrlRetrievalTimeout) + sizeof(DWORD);
static_assert(offsetof(CERT_CHAIN_PARA, dwUrlRetrievalTimeout) == 56, "the time-out lies at byte 56");
static_assert(sizeof(CERT_CHAIN_PARA) == 80, "the whole record is 80 bytes");

// Joins the halves into one number, so that two times compare correctly across the 32-bit
// boundary.
uint64_t ticks(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME now_filetime() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds become 100 ns units, then the distance from 1601, where FILETIME starts, to 1970
  // is added.
  const uint64_t t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100) +
                     116444736000000000ull;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// Both ends of the validity period count as valid.
bool time_valid(const Cert& c, const FILETIME& at) {
  const uint64_t t = ticks(at);
  return ticks(c.ctx->pCertInfo->NotBefore) <= t && t <= ticks(c.ctx->pCertInfo->NotAfter);
}

// Every certificate of a store, each held by its own reference.
void add_store(std::vector<CertPtr>& out, HCERTSTORE store, bool root) {
  if (!store) return;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    // The enumeration releases the context it is handed back on the next step, so the list needs a
    // reference of its own.
    auto cert = std::make_shared<Cert>(CertDuplicateCertificateContext(c));
    cert->in_root = root;
    if (cert->x) out.push_back(std::move(cert));
  }
}

// The order is a preference, since find_issuer takes the first match that verifies. The caller's
// additional store comes last and is never marked as root: it can supply intermediates but cannot
// make a root trusted.
std::vector<CertPtr> candidates(HCERTSTORE additional) {
  std::vector<CertPtr> out;
  for (const wchar_t* name : {L"ROOT", L"CA", L"MY", L"AddressBook"}) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                 name);
    add_store(out, s, std::wcscmp(name, L"ROOT") == 0);
    CertCloseStore(s, 0);
  }
  add_store(out, additional, false);
  return out;
}

// Compares certificates instead of reading c.in_root, because the end certificate is wrapped anew
// by build_path, and a root may have been found through another store; both have the mark unset.
bool in_root(const Cert& c, const std::vector<CertPtr>& all) {
  for (const CertPtr& k : all)
    if (k->in_root && k->same(c)) return true;
  return false;
}

struct Element {
  CertPtr cert;
  DWORD error = 0;
};

// The issuer of subject among the candidates: a match by names and key identifiers whose key
// verifies the signature. bad_signature tells that only candidates with a failing signature matched.
CertPtr find_issuer(const Cert& subject, const std::vector<CertPtr>& all, const std::vector<Element>& path,
                    bool& bad_signature) {
  bad_signature = false;
  for (const CertPtr& k : all) {
    // The cheap name test comes before the signature check, which runs only for candidates that
    // could be the issuer.
    if (k->same(subject) || !names_issuer(subject, *k)) continue;
    bool on_path = false;
    for (const Element& e : path) on_path = on_path || e.cert->same(*k);
    if (on_path) continue;  // a loop
    if (signed_by(subject.ctx, k->ctx)) return k;
    // The search goes on, as another candidate of the same name may verify. The flag can therefore
    // be set although an issuer is returned; build_path reads it only when none is.
    bad_signature = true;
  }
  return nullptr;
}

std::vector<Element> build_path(PCCERT_CONTEXT end, const std::vector<CertPtr>& all) {
  std::vector<Element> path;
  path.push_back(Element{std::make_shared<Cert>(CertDuplicateCertificateContext(end))});
  while (true) {
    // This reference points into the vector and may dangle once push_back moves the elements, so
    // it must not be used after the push at the end of the loop.
    Element& last = path.back();
    // Only a self-signed certificate ends the path normally. An intermediate that lies in "ROOT"
    // does not stop it; the search continues to its issuer.
    if (last.cert->self_signed()) {
      if (!in_root(*last.cert, all)) last.error |= CERT_TRUST_IS_UNTRUSTED_ROOT;
      break;
    }
    if (path.size() >= kMaxDepth) {
      last.error |= CERT_TRUST_IS_PARTIAL_CHAIN;
      break;
    }
    bool bad_signature = false;
    CertPtr issuer = find_issuer(*last.cert, all, path, bad_signature);
    if (!issuer) {
      last.error |= CERT_TRUST_IS_PARTIAL_CHAIN;
      if (bad_signature) last.error |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
      break;
    }
    Element next{issuer};
    // The issuer stays in the path and the error is set on its own element, not on the certificate
    // it issued.
    if (!issuer->is_ca()) next.error |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    path.push_back(std::move(next));
  }
  return path;
}

// Needs the finished path, where element i + 1 is the issuer of element i. For end, intermediate
// and root, the whole-chain flag asks about the first two and skips the root; the end-certificate
// flag asks about the first only.
void check_revocations(std::vector<Element>& path, DWORD flags, uint32_t timeout_ms) {
  const bool whole = (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) != 0;
  if (!whole && !(flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT)) return;
  // One budget serves the whole loop, so in accumulative mode time spent on one certificate is
  // missing for the next.
  Budget budget(timeout_ms, (flags & CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT) != 0);
  const bool cache_only = (flags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY) != 0;
  const size_t checked = whole ? path.size() : 1;
  for (size_t i = 0; i < checked; ++i) {
    Element& e = path[i];
    if (e.cert->self_signed()) continue;  // anchors are exempt
    if (i + 1 >= path.size()) {
      e.error |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;  // no issuer to ask about
      continue;
    }
    RevocationResult r = check_revocation(*e.cert, *path[i + 1].cert, cache_only, budget);
    if (r.status == Revocation::Revoked) e.error |= CERT_TRUST_IS_REVOKED;
    if (r.status == Revocation::Unknown) e.error |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    // The offline mark can also be set when a later source did answer, so it counts only while the
    // status is still unknown.
    if (r.status == Revocation::Unknown && r.offline) e.error |= CERT_TRUST_IS_OFFLINE_REVOCATION;
  }
}

// The chain context, its one simple chain and the elements in one allocation.
struct ChainBlock {
  // Must stay the first member: callers hold a pointer to it, and CertFreeCertificateChain casts
  // that pointer back to the block.
  CERT_CHAIN_CONTEXT context{};
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN chains[1]{};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> pointers;
};

PCCERT_CHAIN_CONTEXT make_context(const std::vector<Element>& path) {
  auto* b = new ChainBlock;
  // Both vectors get their final size before addresses are taken from them; growing them later
  // would invalidate the pointers stored in the context.
  b->elements.resize(path.size());
  b->pointers.resize(path.size());
  DWORD all = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    CERT_CHAIN_ELEMENT& el = b->elements[i];
    el.cbSize = sizeof el;
    // The chain holds its own reference, because the path and its certificates are gone when the
    // caller reads the result.
    el.pCertContext = CertDuplicateCertificateContext(path[i].cert->ctx);
    el.TrustStatus.dwErrorStatus = path[i].error;
    b->pointers[i] = &el;
    all |= path[i].error;
  }
  b->simple.cbSize = sizeof b->simple;
  b->simple.TrustStatus.dwErrorStatus = all;
  b->simple.cElement = static_cast<DWORD>(path.size());
  b->simple.rgpElement = b->pointers.data();
  b->chains[0] = &b->simple;
  b->context.cbSize = sizeof b->context;
  b->context.TrustStatus.dwErrorStatus = all;
  b->context.cChain = 1;
  b->context.rgpChain = b->chains;
  return &b->context;
}

// The first policy error of the chain in the base policy's order, with the element it is at.
struct PolicyError {
  DWORD error = 0;
  LONG element = -1;
};

PolicyError first_policy_error(const CERT_SIMPLE_CHAIN& chain) {
  static const struct {
    DWORD status;
    DWORD error;
  } kOrder[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, AZU_TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_PARTIAL_CHAIN, AZU_CERT_E_CHAINING},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, AZU_CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, AZU_TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_IS_NOT_TIME_VALID, AZU_CERT_E_EXPIRED},
      {CERT_TRUST_IS_REVOKED, AZU_CRYPT_E_REVOKED},
      {CERT_TRUST_IS_OFFLINE_REVOCATION, AZU_CRYPT_E_REVOCATION_OFFLINE},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, AZU_CRYPT_E_NO_REVOCATION_CHECK},
  };
  // The kind of error outranks the position. With end certificate 0 expired and root 2 untrusted,
  // the answer is the untrusted root at element 2. Offline stands before unknown because
  // check_revocations sets it only together with unknown, which would otherwise hide it.
  for (const auto& o : kOrder) {
    for (DWORD i = 0; i < chain.cElement; ++i) {
      if (chain.rgpElement[i]->TrustStatus.dwErrorStatus & o.status) return PolicyError{o.error, static_cast<LONG>(i)};
    }
  }
  return PolicyError{};
}

// The trust question of the time-stamp and OCSP clients: the base policy over a chain at the
// current time, revocation of the whole chain when asked.
uint32_t trust_of(PCCERT_CONTEXT cert, HCERTSTORE extra, bool revocation) {
  CERT_CHAIN_PARA para{};
  para.cbSize = kParaUsageSize;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, revocation ? CERT_CHAIN_REVOCATION_CHECK_CHAIN : 0,
                               nullptr, &chain)) {
    return CSP_GetLastError();
  }
  CERT_CHAIN_POLICY_PARA policy{kPolicyParaSize, 0, nullptr};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = kPolicyStatusSize;
  const BOOL ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status);
  CertFreeCertificateChain(chain);
  // Zero means trusted; otherwise this is the policy error, or the call's own status if the policy
  // could not be evaluated.
  return ok ? status.dwError : CSP_GetLastError();
}

// The comma expression registers the check while the program's static objects are initialised.
const bool g_trust_installed = (azu::pki::set_trust_check(&trust_of), true);

}  // namespace

}  // namespace azu::chain

using namespace azu::chain;

extern "C" {

// Referenced by the link options of azu_chain, so that every program linking the engine gets the
// trust check installed.
extern const int azu_chain_trust_installed;
const int azu_chain_trust_installed = 1;

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, LPFILETIME time, HCERTSTORE additional,
                             PCERT_CHAIN_PARA para, DWORD flags, LPVOID, PCCERT_CHAIN_CONTEXT* out) {
  // Cleared before the arguments are checked, so a failed call leaves null and not an old pointer.
  if (out) *out = nullptr;
  if ((engine != HCCE_CURRENT_USER && engine != HCCE_LOCAL_MACHINE) || !cert || !cert->pCertInfo || !para || !out ||
      para->cbSize < sizeof(DWORD)) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  (void)g_trust_installed;
  try {
    uint32_t timeout_ms = 0;
    // The field is read only if the caller's record is long enough to contain it. A shorter record
    // and an explicit zero both lead to the default.
    if (para->cbSize >= kParaTimeoutEnd) timeout_ms = para->dwUrlRetrievalTimeout;
    if (timeout_ms == 0) timeout_ms = AZU_CHAIN_DEFAULT_URL_TIMEOUT;
    // The given time governs the validity periods only; the revocation sources judge their answers
    // by the current time.
    const FILETIME at = time ? *time : now_filetime();
    std::vector<Element> path = build_path(cert, candidates(additional));
    for (Element& e : path) {
      if (!time_valid(*e.cert, at)) e.error |= CERT_TRUST_IS_NOT_TIME_VALID;
    }
    check_revocations(path, flags, timeout_ms);
    *out = make_context(path);
    // TRUE says that a chain was built, not that it is good: an untrusted or partial one also
    // arrives here, with its errors in the trust statuses.
    return TRUE;
  } catch (const std::bad_alloc&) {
    CSP_SetLastError(AZU_NTE_NO_MEMORY);
    return FALSE;
  }
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (!chain) return;
  // Valid only for contexts from make_context, since the pointer is taken as the start of a
  // ChainBlock.
  auto* b = reinterpret_cast<ChainBlock*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
  for (CERT_CHAIN_ELEMENT& el : b->elements) CertFreeCertificateContext(el.pCertContext);
  delete b;
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                                      PCERT_CHAIN_POLICY_STATUS status) {
  // The policy is compared as a pointer value and never read as a string.
  if (policy != CERT_CHAIN_POLICY_BASE || !chain || chain->cChain < 1 || !chain->rgpChain || !status ||
      status->cbSize < kPolicyStatusSize || (para && para->cbSize < sizeof(DWORD) * 2)) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  const PolicyError e = first_policy_error(*chain->rgpChain[0]);
  // The verdict lies in dwError, while TRUE means only that the policy was evaluated. Without an
  // error both indexes are -1; with one, the chain index is 0, the only chain looked at.
  status->dwError = e.error;
  status->lChainIndex = e.error ? 0 : -1;
  status->lElementIndex = e.element;
  return TRUE;
}

}  // extern "C"
