// The certificate-list handlers: the size-and-fill protocol both ways, sorting, flags and errors.
#include <cstring>

#include "helpers.h"
#include "kcont/certstore.h"

namespace {

using namespace ctest;

const char* kType = "1.2.643.2.2.37.3.1";

struct List {
  std::vector<Bytes> certs;
  std::vector<CRYPT_DATA_BLOB> blobs;
  CRYPT_BLOB_ARRAY arr{};
  explicit List(std::vector<Bytes> c) : certs(std::move(c)) {
    for (auto& b : certs) blobs.push_back({static_cast<DWORD>(b.size()), b.data()});
    arr = {static_cast<DWORD>(blobs.size()), blobs.empty() ? nullptr : blobs.data()};
  }
};

Bytes encode_list(const CRYPT_BLOB_ARRAY& a) {
  DWORD n = 0;
  EXPECT_TRUE(RNetDllGostPrivateCertificateStoreEncode(X509_ASN_ENCODING, kType, &a, nullptr, &n));
  Bytes out(n);
  EXPECT_TRUE(RNetDllGostPrivateCertificateStoreEncode(X509_ASN_ENCODING, kType, &a, out.data(), &n));
  out.resize(n);
  return out;
}

TEST(ContainerCertificateList, EncodeSortsDecodeKeepsOrder) {
  List three({hex("30 03 02 01 03"), hex("30 03 02 01 01"), hex("30 04 02 02 01 00")});
  Bytes der = encode_list(three.arr);
  EXPECT_EQ(to_hex(der), "31 10 30 03 02 01 01 30 03 02 01 03 30 04 02 02 01 00");
  // A buffer one byte short: 234 with the size.
  DWORD n = static_cast<DWORD>(der.size() - 1);
  Bytes small(n);
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreEncode(X509_ASN_ENCODING, kType, &three.arr, small.data(), &n));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(n, der.size());

  Bytes unsorted = hex("31 10 30 04 02 02 01 00 30 03 02 01 03 30 03 02 01 01");
  DWORD size = 0;
  ASSERT_TRUE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, unsorted.data(),
                                                       static_cast<DWORD>(unsorted.size()), 0, nullptr, &size));
  EXPECT_EQ(size, sizeof(CRYPT_BLOB_ARRAY) + 3 * sizeof(CRYPT_DATA_BLOB) + 16);
  std::vector<uint8_t> buf(size);
  DWORD short_size = size - 1;
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, unsorted.data(),
                                                        static_cast<DWORD>(unsorted.size()), 0, buf.data(), &short_size));
  EXPECT_EQ(CSP_GetLastError(), 234u);  // kept: the size protocol relies on it
  EXPECT_EQ(short_size, size);
  ASSERT_TRUE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, unsorted.data(),
                                                       static_cast<DWORD>(unsorted.size()), 0, buf.data(), &size));
  auto* arr = reinterpret_cast<CRYPT_BLOB_ARRAY*>(buf.data());
  ASSERT_EQ(arr->cBlob, 3u);
  EXPECT_EQ(to_hex(arr->rgBlob[0].pbData, arr->rgBlob[0].cbData), "30 04 02 02 01 00");
  EXPECT_EQ(to_hex(arr->rgBlob[2].pbData, arr->rgBlob[2].cbData), "30 03 02 01 01");
}

TEST(ContainerCertificateList, EmptyList) {
  List none({});
  EXPECT_EQ(to_hex(encode_list(none.arr)), "31 00");
  Bytes der = hex("31 00");
  DWORD size = 0;
  ASSERT_TRUE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, der.data(), 2, 0, nullptr, &size));
  EXPECT_EQ(size, sizeof(CRYPT_BLOB_ARRAY));
  CRYPT_BLOB_ARRAY arr{7, reinterpret_cast<PCRYPT_DATA_BLOB>(&size)};
  ASSERT_TRUE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, der.data(), 2, 0, &arr, &size));
  EXPECT_EQ(arr.cBlob, 0u);
  EXPECT_EQ(arr.rgBlob, nullptr);
}

int g_allocs = 0;
void* test_alloc(size_t n) {
  ++g_allocs;
  return std::malloc(n);
}
void test_free(void* p) {
  --g_allocs;
  std::free(p);
}

TEST(ContainerCertificateList, FlagsAllocationAndErrors) {
  List one({hex("30 03 02 01 05")});
  Bytes der = encode_list(one.arr);
  DWORD n = 0;
  // Arguments.
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreEncode(0x10000, kType, &one.arr, nullptr, &n));
  EXPECT_EQ(CSP_GetLastError(), 87u);
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreEncode(X509_ASN_ENCODING, nullptr, &one.arr, nullptr, &n));
  EXPECT_EQ(CSP_GetLastError(), 87u);
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreEncodeEx(X509_ASN_ENCODING, kType, &one.arr, 0x1, nullptr, nullptr, &n));
  EXPECT_EQ(CSP_GetLastError(), 0x80090009u);
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, der.data(), 0, 0, nullptr, &n));
  EXPECT_EQ(CSP_GetLastError(), 87u);
  // The allocation flag: refused by the plain decoder, taken by the Ex one with the caller's allocator.
  void* p = nullptr;
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, der.data(),
                                                        static_cast<DWORD>(der.size()), KCONT_DECODE_ALLOC_FLAG, &p, &n));
  EXPECT_EQ(CSP_GetLastError(), 0x80090009u);
  CRYPT_DECODE_PARA para{24, test_alloc, test_free};
  ASSERT_TRUE(RNetDllGostPrivateCertificateStoreDecodeEx(X509_ASN_ENCODING, kType, der.data(), static_cast<DWORD>(der.size()),
                                                         KCONT_DECODE_ALLOC_FLAG, &para, &p, &n));
  EXPECT_EQ(g_allocs, 1);
  EXPECT_EQ(static_cast<CRYPT_BLOB_ARRAY*>(p)->cBlob, 1u);
  test_free(p);
  CRYPT_ENCODE_PARA epara{24, test_alloc, test_free};
  ASSERT_TRUE(RNetDllGostPrivateCertificateStoreEncodeEx(X509_ASN_ENCODING, kType, &one.arr, KCONT_ENCODE_ALLOC_FLAG,
                                                         &epara, &p, &n));
  EXPECT_EQ(to_hex(static_cast<uint8_t*>(p), n), to_hex(der));
  test_free(p);
  EXPECT_EQ(g_allocs, 0);
  // Bytes that do not decode; an element that is not one whole encoding.
  Bytes bad = hex("31 05 30 03 02 01");
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreDecode(X509_ASN_ENCODING, kType, bad.data(),
                                                        static_cast<DWORD>(bad.size()), 0, nullptr, &n));
  EXPECT_EQ(CSP_GetLastError(), 0x80093100u);
  List broken({hex("30 05 02 01")});
  EXPECT_FALSE(RNetDllGostPrivateCertificateStoreEncode(X509_ASN_ENCODING, kType, &broken.arr, nullptr, &n));
  EXPECT_EQ(CSP_GetLastError(), 0x80092002u);
}

}  // namespace
