// The document hash storage: eviction, limits, values, the TLS 1.3 and CMS associations and the
// document copies a confirmation gets; large documents stop being recorded instead of failing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "azu/status.h"
#include "kcar/hash_storage.h"

namespace {

using Bytes = std::vector<uint8_t>;
using HashStorage::DocumentHashStorage;

// Lays out what a TLS 1.3 client signs in CertificateVerify: 64 spaces, the 33-character context
// string, one separator byte, then the transcript hash. The standard separator is zero, so passing
// another value gives an input that differs in that byte alone. A 32-byte transcript gives 64 + 33
// + 1 + 32 = 130 bytes.
Bytes tls13_input(const Bytes& transcript, uint8_t separator = 0) {
  Bytes in(64, 0x20);
  const std::string context = "TLS 1.3, client CertificateVerify";
  in.insert(in.end(), context.begin(), context.end());
  in.push_back(separator);
  in.insert(in.end(), transcript.begin(), transcript.end());
  return in;
}

// SET { SEQUENCE { contentType }, SEQUENCE { messageDigest, SET { OCTET STRING digest } } }
Bytes signed_attributes(const Bytes& digest) {
  Bytes ct{0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03,
           0x31, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  // The 15 is the 11-byte OID element plus the two-byte headers of the SET and the OCTET STRING.
  // With a 32-byte digest the SEQUENCE length is 47 and this attribute takes 49 bytes.
  Bytes md{0x30, static_cast<uint8_t>(15 + digest.size()), 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
           0x09, 0x04, 0x31, static_cast<uint8_t>(2 + digest.size()), 0x04, static_cast<uint8_t>(digest.size())};
  md.insert(md.end(), digest.begin(), digest.end());
  // 26 bytes of contentType and 49 of messageDigest make 75 for a 32-byte digest. The single
  // length byte is valid DER up to 127, so the digest may have at most 84 bytes.
  Bytes set{0x31, static_cast<uint8_t>(ct.size() + md.size())};
  set.insert(set.end(), ct.begin(), ct.end());
  set.insert(set.end(), md.begin(), md.end());
  return set;
}

TEST(hash_storage, SixthElementEvictsTheOldest) {
  DocumentHashStorage s(100, 5);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(s.InitNewElement(0x8021));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(ids[i - 1] + 1, ids[i]);
  EXPECT_FALSE(s.IsExistElement(ids[0]));
  EXPECT_TRUE(s.IsExistElement(ids[5]));
  EXPECT_FALSE(s.IsExistElement(HashStorage::kNoElement));
  // A missing id makes GetElement throw, whereas HashData reports it through its status.
  EXPECT_THROW(s.GetElement(ids[0]), std::runtime_error);
}

TEST(hash_storage, DataUpToTheLimitAndValues) {
  DocumentHashStorage s(8, 5);
  const uint64_t id = s.InitNewElement(0x8021);
  const Bytes eight(8, 1);
  // The limit counts the element's total across calls: 7 + 1 fills the 8 bytes exactly, and the
  // ninth is refused without changing what is stored.
  EXPECT_EQ(0u, s.HashData(id, eight.data(), 7));
  EXPECT_EQ(0u, s.HashData(id, eight.data(), 1));
  EXPECT_EQ(HashStorage::kErrTooLarge, s.HashData(id, eight.data(), 1));
  EXPECT_EQ(8u, s.GetElement(id).data.size());
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, s.HashData(HashStorage::kNoElement, eight.data(), 1));
  const Bytes v1(32, 0xA1), v2(32, 0xA2);
  // No value has been set yet, so an empty one is refused; the next call sets v1, and from then on
  // the same function compares. The last check shows that the refused v2 did not replace v1.
  EXPECT_EQ(AZU_NTE_BAD_HASH, s.CheckOrSetHashVal(id, nullptr, 0));
  EXPECT_EQ(0u, s.CheckOrSetHashVal(id, v1.data(), v1.size()));
  EXPECT_EQ(AZU_NTE_BAD_HASH, s.CheckOrSetHashVal(id, v2.data(), v2.size()));
  EXPECT_EQ(0u, s.CheckOrSetHashVal(id, v1.data(), v1.size()));
  // A data element is its own value.
  const uint64_t data = s.InitNewElement(HashStorage::kDataHashAlg);
  const Bytes abc{1, 2, 3};
  ASSERT_EQ(0u, s.HashData(data, abc.data(), abc.size()));
  EXPECT_EQ(0u, s.CheckOrSetHashVal(data, abc.data(), 3));
  EXPECT_EQ(AZU_NTE_BAD_HASH, s.CheckOrSetHashVal(data, abc.data(), 2));
}

TEST(hash_storage, Tls13AndCmsCandidates) {
  // The 98-byte case stops right after the separator (64 + 33 + 1), so the prefix is whole but no
  // transcript hash follows. The last case is a well-formed SET that holds just an INTEGER.
  const Bytes h(32, 0x77), full = tls13_input(h);
  struct Case {
    Bytes input;
    size_t candidates;
  } cases[] = {
      {tls13_input(h), 1},
      {tls13_input(h, 1), 0},
      {Bytes(full.begin(), full.begin() + 98), 0},
      {signed_attributes(h), 1},
      {Bytes{0x31, 0x03, 0x02, 0x01, 0x00}, 0},
  };
  for (const Case& c : cases) {
    HashStorage::HashMultiComparator cmp(c.input);
    ASSERT_EQ(c.candidates, cmp.candidates.size());
    if (c.candidates) EXPECT_EQ(h, cmp.candidates[0]);
  }
}

// Owns a call context and a storage. The context is set up first and closed last, because creating
// and deleting the storage both use it.
struct Storage {
  HS_STORAGE* s = nullptr;
  RZ_CALL_CTX_ ctx{};
  Storage(uint64_t max = kHsMaxDataSize) {
    rInitCallCtx(&ctx, nullptr, nullptr, 0);
    EXPECT_EQ(0u, HS_CreateStorage(&ctx, max, kHsMaxElements, &s));
  }
  ~Storage() {
    HS_DeleteStorage(&ctx, s);
    rDoneCallCtx(&ctx);
  }
  // A software hash: its data and its value.
  void hash(const Bytes& data, const Bytes& value, uint32_t alg = 0x8021) {
    HS_ELEMENT* e = nullptr;
    ASSERT_EQ(0u, HS_CreateElement(&ctx, s, alg, &e));
    ASSERT_EQ(0u, HS_HashData(&ctx, e, data.data(), data.size()));
    ASSERT_EQ(0u, HS_CheckOrSetHashVal(&ctx, e, value.data(), value.size()));
    // Deleting the handle leaves the recorded element in the storage, where HS_MakeDocumentsCopies
    // later finds it by value.
    HS_DeleteElement(e);
  }
};

TEST(hash_storage, SignedAttributesShowTheirDocument) {
  Storage st;
  // The digests are arbitrary fill bytes, since the storage takes the values it is given. What
  // links the two elements is that attrs embeds the same 32 bytes that the document is recorded
  // under.
  const Bytes document{'d', 'o', 'c'}, digest(32, 0x31), attrs = signed_attributes(digest), value(32, 0x32);
  st.hash(document, digest);
  st.hash(attrs, value);
  HS_SIGN_RECORD* sign = nullptr;
  HS_SIGN_DISPLAY_RECORD* display = nullptr;
  HS_USED_IDS* used = nullptr;
  ASSERT_EQ(0u, HS_MakeDocumentsCopies(&st.ctx, st.s, value.data(), value.size(), &sign, &display, &used));
  EXPECT_EQ(attrs, Bytes(sign->bytes, sign->bytes + sign->length));
  ASSERT_NE(nullptr, display);
  ASSERT_EQ(1u, display->count);
  EXPECT_EQ(document, Bytes(display->entries[0].bytes, display->entries[0].bytes + display->entries[0].length));
  // Both elements count as used: the attributes matched by value, and the document reached through
  // their messageDigest.
  EXPECT_EQ(2u, used->size());
  HS_DeleteDocumentsCopies(&st.ctx, sign, display);
  HS_DeleteUsedElements(&st.ctx, st.s, used, false);
  // A value no element has: nothing is made.
  sign = nullptr;
  // The pointer is cleared first so that the null check below tests this call and not the previous
  // result.
  const Bytes other(32, 0x33);
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, HS_MakeDocumentsCopies(&st.ctx, st.s, other.data(), other.size(), &sign, &display, &used));
  EXPECT_EQ(nullptr, sign);
}

// A document beyond the element's limit is not recorded and the hash goes on; it is never shown
// cut short.
TEST(hash_storage, OverlongDocumentStopsRecording) {
  Storage st(16);
  HS_ELEMENT* e = nullptr;
  ASSERT_EQ(0u, HS_CreateElement(&st.ctx, st.s, 0x8021, &e));
  const Bytes part(10, 0x41), value(32, 0x42);
  // With a limit of 16, the first 10 bytes fit and the second call would reach 20. That call and
  // the one after it still return success, unlike DocumentHashStorage::HashData, which answers
  // kErrTooLarge.
  EXPECT_EQ(0u, HS_HashData(&st.ctx, e, part.data(), part.size()));
  EXPECT_EQ(0u, HS_HashData(&st.ctx, e, part.data(), part.size()));
  EXPECT_EQ(0u, HS_HashData(&st.ctx, e, part.data(), part.size()));
  EXPECT_EQ(0u, HS_CheckOrSetHashVal(&st.ctx, e, value.data(), value.size()));
  HS_DeleteElement(e);
  HS_SIGN_RECORD* sign = nullptr;
  HS_SIGN_DISPLAY_RECORD* display = nullptr;
  HS_USED_IDS* used = nullptr;
  // The value was accepted above, yet looking it up finds nothing, so a caller gets an error and
  // not a partial document.
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, HS_MakeDocumentsCopies(&st.ctx, st.s, value.data(), value.size(), &sign, &display, &used));
}

}  // namespace
