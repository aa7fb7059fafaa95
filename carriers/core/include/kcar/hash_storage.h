// The document hash storage of a carrier context: the data of the most recent software hashes and
// their values, so that a signature confirmation can show what is signed (and, for CMS signed
// attributes or a TLS 1.3 CertificateVerify input, the document whose digest it carries).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "azu/support/callctx.h"
#include "azu/support/sync.h"

namespace HashStorage {

// The algorithm of an element whose data is its value.
inline constexpr uint32_t kDataHashAlg = 0x8054u;
inline constexpr uint64_t kNoElement = ~uint64_t{0};
// The element would grow beyond the storage's limit.
inline constexpr uint32_t kErrTooLarge = 4336u;

struct _THashContext {
  static std::atomic<uint64_t> next_id;
  uint32_t algId = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> hashValue;
  uint64_t id = 0;
  // The value an element stands for: its data for kDataHashAlg, else its hash value.
  const std::vector<uint8_t>& value() const { return algId == kDataHashAlg ? data : hashValue; }
};

// The transcript hash of a TLS 1.3 client CertificateVerify signing input (empty otherwise).
struct TlS13HashAssociation {
  std::vector<uint8_t> value;
  explicit TlS13HashAssociation(const std::vector<uint8_t>& input);
};

// The message digest of a DER CMS SignedAttributes set (empty otherwise).
struct CMSHashAssociation {
  std::vector<uint8_t> value;
  explicit CMSHashAssociation(const std::vector<uint8_t>& input);
};

// The candidate digests a signing input carries (TLS 1.3 first).
struct HashMultiComparator {
  std::vector<std::vector<uint8_t>> candidates;
  explicit HashMultiComparator(const std::vector<uint8_t>& input);
};

using HashFunction = uint32_t (*)(void* user, uint32_t alg, const uint8_t* data, size_t len, uint8_t* out,
                                  size_t* out_len);

class DocumentHashStorage {
 public:
  DocumentHashStorage(uint64_t maxDataSize, uint64_t maxElements);
  uint64_t InitNewElement(uint32_t algId);
  uint32_t HashData(uint64_t id, const uint8_t* data, size_t len);
  bool IsExistElement(uint64_t id) const;
  uint32_t CheckOrSetHashVal(uint64_t id, const uint8_t* value, size_t len);
  uint32_t GetHashVal(HashFunction fn, void* user, uint64_t id, uint8_t* buf, size_t* len);
  void EraseElement(uint64_t id);
  // Throws std::runtime_error("Wrong ID came to the function") for an unknown id.
  const _THashContext& GetElement(uint64_t id) const;
  void GetSigningData(const std::vector<uint8_t>& value, uint64_t* first, uint64_t* second) const;
  // Stops recording the element's data (it grew beyond the limit); its hash value still counts.
  void StopRecording(uint64_t id);
  bool IsRecording(uint64_t id) const;

 private:
  uint64_t maxDataSize;
  uint64_t maxElements;
  std::map<uint64_t, _THashContext> elements;
  std::map<uint64_t, bool> stopped;
};

}  // namespace HashStorage

// The procedural interface of the carrier core.
struct HS_STORAGE {
  std::shared_ptr<HashStorage::DocumentHashStorage> storage;
  RZC_RWLOCK_ lock;
};
struct HS_ELEMENT {
  HS_STORAGE* storage;
  uint64_t id;
};
struct HS_SIGN_RECORD {
  uint32_t length;
  uint8_t* bytes;
};
struct HS_DISPLAY_ENTRY {
  uint32_t length;
  uint8_t* bytes;
};
struct HS_SIGN_DISPLAY_RECORD {
  uint32_t count;
  HS_DISPLAY_ENTRY* entries;
};
using HS_USED_IDS = std::vector<uint64_t>;

uint32_t HS_CreateStorage(RZ_CALL_CTX_* ctx, uint64_t maxDataSize, uint64_t maxElements, HS_STORAGE** out);
void HS_DeleteStorage(RZ_CALL_CTX_* ctx, HS_STORAGE* storage);
uint32_t HS_CreateElement(RZ_CALL_CTX_* ctx, HS_STORAGE* storage, uint32_t algId, HS_ELEMENT** out);
void HS_DeleteElement(HS_ELEMENT* element);
// Records data of the element. Data beyond the element's limit is not recorded: the element stops
// recording (a confirmation cannot show it) and the hash goes on.
uint32_t HS_HashData(RZ_CALL_CTX_* ctx, HS_ELEMENT* element, const uint8_t* data, size_t len);
uint32_t HS_CheckOrSetHashVal(RZ_CALL_CTX_* ctx, HS_ELEMENT* element, const uint8_t* value, size_t len);
uint32_t HS_MakeDocumentsCopies(RZ_CALL_CTX_* ctx, HS_STORAGE* storage, const uint8_t* value, size_t len,
                                HS_SIGN_RECORD** sign, HS_SIGN_DISPLAY_RECORD** display, HS_USED_IDS** used);
void HS_DeleteDocumentsCopies(RZ_CALL_CTX_* ctx, HS_SIGN_RECORD* sign, HS_SIGN_DISPLAY_RECORD* display);
void HS_DeleteUsedElements(RZ_CALL_CTX_* ctx, HS_STORAGE* storage, HS_USED_IDS* used, bool erase);

// What every carrier context's storage holds.
inline constexpr uint64_t kHsMaxDataSize = 104857600u;
inline constexpr uint64_t kHsMaxElements = 5u;
