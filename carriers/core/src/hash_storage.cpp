// The document hash storage and its procedural interface.
#include "kcar/hash_storage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "azu/asn1/der.h"
#include "azu/status.h"
#include "azu/support/trace.h"

namespace HashStorage {

// One counter serves the storages of the whole process, while each storage has its own lock, so it
// must be atomic. An id is not handed out again after its element is erased, so a handle to an
// erased element cannot reach a newer one.
std::atomic<uint64_t> _THashContext::next_id{1};

namespace {

constexpr char kTls13Context[] = "TLS 1.3, client CertificateVerify";
// sizeof counts the terminating zero, which doubles as the separator byte: 64 + 34 = 98.
constexpr size_t kTls13Prefix = 64 + sizeof(kTls13Context);  // blanks, the context and its zero byte
// id-messageDigest (1.2.840.113549.1.9.4) without tag and length.
constexpr uint8_t kMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};

}  // namespace

// Leaves value empty unless the input has the exact TLS 1.3 client layout. An input of 130 bytes
// gives its last 32 as value.
TlS13HashAssociation::TlS13HashAssociation(const std::vector<uint8_t>& in) {
  // At least one byte must follow the prefix, so anything under 99 bytes is refused before the
  // fixed offsets below are read.
  if (in.size() < kTls13Prefix + 1) return;
  for (size_t i = 0; i < 64; ++i)
    if (in[i] != 0x20) return;
  if (std::memcmp(in.data() + 64, kTls13Context, sizeof(kTls13Context)) != 0) return;
  value.assign(in.begin() + static_cast<long>(kTls13Prefix), in.end());
}

// Walks a DER SET of attributes and takes the first value of the messageDigest attribute. Input
// that is not such a set, or has no such attribute, leaves value empty.
CMSHashAssociation::CMSHashAssociation(const std::vector<uint8_t>& in) {
  if (in.empty()) return;
  azu::asn1::Arena arena;
  azu::asn1::Diag diag;
  azu::asn1::DecodeEnv env{&arena, &diag};
  azu::asn1::Reader top(in.data(), in.size(), &env), set;
  if (top.enter(ASN1_TAG_SET, set) != 0) return;
  while (!set.at_end()) {
    const uint8_t* tlv = nullptr;
    size_t tlv_len = 0;
    if (set.raw(tlv, tlv_len) != 0) return;
    azu::asn1::Reader one(tlv, tlv_len, &env), attr, values;
    const uint8_t* oid = nullptr;
    size_t oid_len = 0;
    // A malformed attribute ends the search, even if a messageDigest would follow it.
    if (one.enter(ASN1_TAG_SEQUENCE, attr) != 0 || attr.primitive(ASN1_TAG_OID, oid, oid_len) != 0 ||
        attr.enter(ASN1_TAG_SET, values) != 0)
      return;
    if (oid_len == sizeof kMessageDigest && std::memcmp(oid, kMessageDigest, oid_len) == 0) {
      const uint8_t* digest = nullptr;
      size_t n = 0;
      if (values.primitive(ASN1_TAG_OCTET_STRING, digest, n) == 0) value.assign(digest, digest + n);
      return;
    }
  }
}

// The same bytes are tried in both forms. An empty value means the form did not match, so it is
// never added and candidates may end up empty.
HashMultiComparator::HashMultiComparator(const std::vector<uint8_t>& in) {
  TlS13HashAssociation tls(in);
  CMSHashAssociation cms(in);
  if (!tls.value.empty()) candidates.push_back(std::move(tls.value));
  if (!cms.value.empty()) candidates.push_back(std::move(cms.value));
}

// A limit of 0 is raised to 1, because the eviction loop in InitNewElement would otherwise go on
// erasing from an empty container.
DocumentHashStorage::DocumentHashStorage(uint64_t max_data, uint64_t max_elements)
    : maxDataSize(max_data), maxElements(max_elements < 1 ? 1 : max_elements) {}

uint64_t DocumentHashStorage::InitNewElement(uint32_t algId) {
  // Room is made before the insertion, so the count never exceeds maxElements: with a limit of 2
  // and two elements present, one is dropped first.
  while (elements.size() >= maxElements) {
    // The key is read from the element itself, so the stopped mark has to go before the element
    // does.
    stopped.erase(elements.begin()->first);
    elements.erase(elements.begin());
  }
  const uint64_t id = _THashContext::next_id.fetch_add(1);
  _THashContext& e = elements[id];
  e.algId = algId;
  e.id = id;
  return id;
}

uint32_t DocumentHashStorage::HashData(uint64_t id, const uint8_t* data, size_t len) {
  auto it = elements.find(id);
  if (id == kNoElement || it == elements.end()) return AZU_ERROR_FILE_NOT_FOUND;
  std::vector<uint8_t>& d = it->second.data;
  // The first test keeps maxDataSize - len from wrapping. With a limit of 100 and 60 bytes held,
  // 40 more fit, while 41 give 60 > 59 and are refused with the data unchanged.
  if (len > maxDataSize || d.size() > maxDataSize - len) return kErrTooLarge;
  const size_t needed = d.size() + len;
  // Doubling keeps many small appends from reallocating each time. The cap is never below needed,
  // as the check above has already bounded it.
  if (needed > d.capacity()) d.reserve(std::min<uint64_t>(2 * needed, maxDataSize));
  if (len != 0) d.insert(d.end(), data, data + len);
  return 0;
}

bool DocumentHashStorage::IsExistElement(uint64_t id) const { return id != kNoElement && elements.count(id) != 0; }

// The first call for an element stores the hash and later calls only compare with it, so a hash
// once set cannot be replaced here.
uint32_t DocumentHashStorage::CheckOrSetHashVal(uint64_t id, const uint8_t* value, size_t len) {
  auto it = elements.find(id);
  if (id == kNoElement || it == elements.end()) return AZU_ERROR_FILE_NOT_FOUND;
  if (value == nullptr || len == 0) return AZU_NTE_BAD_HASH;
  _THashContext& e = it->second;
  const std::vector<uint8_t> given(value, value + len);
  // For this algorithm the recorded bytes are themselves the value, so there is nothing to set and
  // only the comparison remains.
  if (e.algId == kDataHashAlg) return e.data == given ? 0 : AZU_NTE_BAD_HASH;
  if (e.hashValue.empty()) {
    e.hashValue = given;
    return 0;
  }
  return e.hashValue == given ? 0 : AZU_NTE_BAD_HASH;
}

// Returns the known value, or computes it from the recorded data through fn. A null buf asks only
// for the size.
uint32_t DocumentHashStorage::GetHashVal(HashFunction fn, void* user, uint64_t id, uint8_t* buf, size_t* len) {
  auto it = elements.find(id);
  if (id == kNoElement || it == elements.end()) return AZU_ERROR_FILE_NOT_FOUND;
  if (len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  _THashContext& e = it->second;
  if (e.algId == kDataHashAlg || !e.hashValue.empty()) {
    const std::vector<uint8_t>& v = e.value();
    // The caller's capacity is saved because *len is overwritten with the needed size, which the
    // caller thus also learns on AZU_ERROR_MORE_DATA.
    const size_t given = *len;
    *len = v.size();
    if (buf == nullptr) return 0;
    if (given < v.size()) return AZU_ERROR_MORE_DATA;
    std::memcpy(buf, v.data(), v.size());
    return 0;
  }
  if (e.data.empty() || fn == nullptr) return AZU_ERROR_FILE_NOT_FOUND;
  if (uint32_t r = fn(user, e.algId, e.data.data(), e.data.size(), buf, len); r != 0) return r;
  // A size query produces no digest, so only a call with a buffer caches one. This relies on fn
  // leaving the number of bytes written in *len. Later calls then skip fn.
  if (buf != nullptr) e.hashValue.assign(buf, buf + *len);
  return 0;
}

void DocumentHashStorage::EraseElement(uint64_t id) {
  elements.erase(id);
  stopped.erase(id);
}

// The reference is valid only while the element stays in the storage, so callers hold the lock for
// as long as they use it.
const _THashContext& DocumentHashStorage::GetElement(uint64_t id) const {
  auto it = elements.find(id);
  if (id == kNoElement || it == elements.end()) throw std::runtime_error("Wrong ID came to the function");
  return it->second;
}

// Only the document is given up: the element and any hash set for it remain usable.
void DocumentHashStorage::StopRecording(uint64_t id) {
  auto it = elements.find(id);
  if (it == elements.end()) return;
  // Marked before the data is dropped, so if the insertion throws, the recording is still whole.
  stopped[id] = true;
  // Swapping with a temporary releases the memory, whereas clear() would keep the capacity.
  std::vector<uint8_t>().swap(it->second.data);
}

bool DocumentHashStorage::IsRecording(uint64_t id) const { return IsExistElement(id) && stopped.count(id) == 0; }

// Finds the element whose value is being signed, then looks inside its data for the hash of
// another recorded document. For example, if the data is a set of CMS attributes with
// messageDigest D, second becomes the element whose value is D. second is written only on a match,
// so the caller must preset it.
void DocumentHashStorage::GetSigningData(const std::vector<uint8_t>& value, uint64_t* first, uint64_t* second) const {
  *first = kNoElement;
  // An element that stopped recording holds no document to show.
  const _THashContext* e1 = nullptr;
  for (const auto& [id, e] : elements) {
    if (stopped.count(id)) continue;
    // Without a hash the element cannot be identified yet, even if it has recorded data.
    if (e.algId != kDataHashAlg && e.hashValue.empty()) continue;
    if (e.value() == value) {
      e1 = &e;
      break;
    }
  }
  if (e1 == nullptr) return;
  *first = e1->id;
  HashMultiComparator cmp(e1->data);
  for (const auto& [id, e] : elements) {
    if (stopped.count(id) || e.value().empty()) continue;
    if (std::find(cmp.candidates.begin(), cmp.candidates.end(), e.value()) != cmp.candidates.end()) {
      *second = id;
      return;
    }
  }
}

}  // namespace HashStorage

using HashStorage::DocumentHashStorage;

uint32_t HS_CreateStorage(RZ_CALL_CTX_* ctx, uint64_t maxDataSize, uint64_t maxElements, HS_STORAGE** out) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  auto* s = new (std::nothrow) HS_STORAGE{};
  if (s == nullptr) return AZU_NTE_NO_MEMORY;
  try {
    s->storage = std::make_shared<DocumentHashStorage>(maxDataSize, maxElements);
  } catch (...) {
    delete s;
    return AZU_NTE_NO_MEMORY;
  }
  if (!RZC_RWLOCK_INIT(ctx, &s->lock, 0)) {
    // The error is read before the trace and the delete, which could change it.
    uint32_t r = rGetLastError(ctx);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot create lock, err:0x%x", r);
    delete s;
    // A zero error code is replaced so that the failure is not taken for success.
    return r != 0 ? r : AZU_NTE_FAIL;
  }
  *out = s;
  return 0;
}

// The lock is destroyed with the storage, so no other call may be using it, and element handles
// that point to it must not be used afterwards.
void HS_DeleteStorage(RZ_CALL_CTX_* ctx, HS_STORAGE* storage) {
  if (storage == nullptr) return;
  RZC_RWLOCK_DESTROY(ctx, &storage->lock);
  delete storage;
}

uint32_t HS_CreateElement(RZ_CALL_CTX_* ctx, HS_STORAGE* storage, uint32_t algId, HS_ELEMENT** out) {
  if (out == nullptr || storage == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  auto* e = new (std::nothrow) HS_ELEMENT{storage, HashStorage::kNoElement};
  if (e == nullptr) return AZU_NTE_NO_MEMORY;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &storage->lock)) {
    delete e;
    return AZU_NTE_FAIL;
  }
  uint32_t r = 0;
  // Exceptions are turned into a code here so that the lock is released on every path.
  try {
    e->id = storage->storage->InitNewElement(algId);
  } catch (...) {
    r = AZU_NTE_NO_MEMORY;
  }
  RZC_RWLOCK_UNLOCK(ctx, &storage->lock);
  if (r != 0) {
    delete e;
    return r;
  }
  *out = e;
  return 0;
}

// Only the handle goes. The recorded element stays in the storage, where HS_MakeDocumentsCopies
// can still find it, until it is evicted or erased by HS_DeleteUsedElements.
void HS_DeleteElement(HS_ELEMENT* element) { delete element; }

uint32_t HS_HashData(RZ_CALL_CTX_* ctx, HS_ELEMENT* element, const uint8_t* data, size_t len) {
  if (element == nullptr || element->storage == nullptr || (data == nullptr && len != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  HS_STORAGE* s = element->storage;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &s->lock)) return AZU_NTE_FAIL;
  uint32_t r = 0;
  try {
    // Three cases: a recording element takes the data, a stopped one ignores it with success, and
    // one no longer in the storage gives AZU_ERROR_FILE_NOT_FOUND.
    if (s->storage->IsRecording(element->id)) {
      r = s->storage->HashData(element->id, data, len);
      if (r == HashStorage::kErrTooLarge) {
        SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "The hashed document is too large to be shown: not recorded");
        s->storage->StopRecording(element->id);
        // Exceeding the limit costs only the ability to show the document, so the caller still
        // gets success.
        r = 0;
      }
    } else if (!s->storage->IsExistElement(element->id)) {
      r = AZU_ERROR_FILE_NOT_FOUND;
    }
  } catch (...) {
    r = AZU_NTE_FAIL;
  }
  RZC_RWLOCK_UNLOCK(ctx, &s->lock);
  return r;
}

uint32_t HS_CheckOrSetHashVal(RZ_CALL_CTX_* ctx, HS_ELEMENT* element, const uint8_t* value, size_t len) {
  if (element == nullptr || element->storage == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  HS_STORAGE* s = element->storage;
  // The write lock is needed even for a check, since the first call stores the value.
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &s->lock)) return AZU_NTE_FAIL;
  uint32_t r = 0;
  try {
    r = s->storage->CheckOrSetHashVal(element->id, value, len);
  } catch (...) {
    r = AZU_NTE_FAIL;
  }
  RZC_RWLOCK_UNLOCK(ctx, &s->lock);
  return r;
}

namespace {

// Empty data yields null without an error, so null here does not mean lack of memory; that is
// reported by the exception.
uint8_t* copy_bytes(RZ_CALL_CTX_* ctx, const std::vector<uint8_t>& v) {
  if (v.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(rAllocMemory(ctx, v.size(), RZ_MEM_GENERAL));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, v.data(), v.size());
  return p;
}

}  // namespace

void HS_DeleteDocumentsCopies(RZ_CALL_CTX_* ctx, HS_SIGN_RECORD* sign, HS_SIGN_DISPLAY_RECORD* display) {
  if (sign != nullptr) {
    rFreeMemory(ctx, sign->bytes);
    rFreeMemory(ctx, sign);
  }
  if (display != nullptr) {
    for (uint32_t i = 0; i < display->count && display->entries != nullptr; ++i) rFreeMemory(ctx, display->entries[i].bytes);
    rFreeMemory(ctx, display->entries);
    rFreeMemory(ctx, display);
  }
}

// Copies are made under the read lock, so the results do not depend on later eviction. The outputs
// are written only on success, and *display is null when no inner document was found.
uint32_t HS_MakeDocumentsCopies(RZ_CALL_CTX_* ctx, HS_STORAGE* storage, const uint8_t* value, size_t len,
                                HS_SIGN_RECORD** sign, HS_SIGN_DISPLAY_RECORD** display, HS_USED_IDS** used) {
  if (storage == nullptr || sign == nullptr || display == nullptr || used == nullptr || (value == nullptr && len != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, &storage->lock)) return AZU_NTE_FAIL;
  HS_SIGN_RECORD* s = nullptr;
  HS_SIGN_DISPLAY_RECORD* d = nullptr;
  HS_USED_IDS* u = nullptr;
  uint32_t r = 0;
  try {
    uint64_t first = HashStorage::kNoElement, second = HashStorage::kNoElement;
    storage->storage->GetSigningData(std::vector<uint8_t>(value, value + len), &first, &second);
    if (first == HashStorage::kNoElement) {
      r = AZU_ERROR_FILE_NOT_FOUND;
    } else {
      const HashStorage::_THashContext& e1 = storage->storage->GetElement(first);
      s = static_cast<HS_SIGN_RECORD*>(rAllocMemory(ctx, sizeof(HS_SIGN_RECORD), RZ_MEM_GENERAL));
      if (s == nullptr) throw std::bad_alloc();
      *s = HS_SIGN_RECORD{static_cast<uint32_t>(e1.data.size()), nullptr};
      // The record is already held in s with null bytes, so if this copy throws, the cleanup below
      // can free it.
      s->bytes = copy_bytes(ctx, e1.data);
      u = new HS_USED_IDS{first};
      if (second != HashStorage::kNoElement) {
        const HashStorage::_THashContext& e2 = storage->storage->GetElement(second);
        d = static_cast<HS_SIGN_DISPLAY_RECORD*>(rAllocMemory(ctx, sizeof(HS_SIGN_DISPLAY_RECORD), RZ_MEM_GENERAL));
        if (d == nullptr) throw std::bad_alloc();
        *d = HS_SIGN_DISPLAY_RECORD{0, nullptr};
        d->entries = static_cast<HS_DISPLAY_ENTRY*>(rAllocMemory(ctx, sizeof(HS_DISPLAY_ENTRY), RZ_MEM_GENERAL));
        if (d->entries == nullptr) throw std::bad_alloc();
        // The count is raised only once the array exists, keeping a half-built record fit for
        // HS_DeleteDocumentsCopies.
        d->count = 1;
        d->entries[0] = HS_DISPLAY_ENTRY{static_cast<uint32_t>(e2.data.size()), nullptr};
        d->entries[0].bytes = copy_bytes(ctx, e2.data);
        u->push_back(second);
      }
    }
  } catch (const std::bad_alloc&) {
    r = AZU_NTE_NO_MEMORY;
  } catch (const std::runtime_error&) {
    r = AZU_ERROR_FILE_NOT_FOUND;
  } catch (...) {
    r = AZU_NTE_FAIL;
  }
  RZC_RWLOCK_UNLOCK(ctx, &storage->lock);
  if (r != 0) {
    HS_DeleteDocumentsCopies(ctx, s, d);
    delete u;
    return r;
  }
  *sign = s;
  *display = d;
  *used = u;
  return 0;
}

// The id list is freed in every case, while the elements go only if erase is set and the lock is
// obtained.
void HS_DeleteUsedElements(RZ_CALL_CTX_* ctx, HS_STORAGE* storage, HS_USED_IDS* used, bool erase) {
  if (storage != nullptr && used != nullptr && erase && RZC_RWLOCK_WRLOCK_impl(ctx, &storage->lock)) {
    try {
      // An id may have been evicted since the copies were made; erasing it again does nothing.
      for (uint64_t id : *used) storage->storage->EraseElement(id);
    } catch (...) {
    }
    RZC_RWLOCK_UNLOCK(ctx, &storage->lock);
  }
  delete used;
}
