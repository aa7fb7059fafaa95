// Verify-only provider contexts and hashes against `openssl dgst`, the two-call value, the hash
// state, argument errors, and the OID map.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;

Bytes hash_of(ALG_ID alg, const Bytes& data, DWORD prov_type = PROV_RSA_AES) {
  HCRYPTPROV p = 0;
  HCRYPTHASH h = 0;
  Bytes out;
  if (!CryptAcquireContextA(&p, nullptr, nullptr, prov_type, CRYPT_VERIFYCONTEXT)) return out;
  if (CryptCreateHash(p, alg, 0, 0, &h)) {
    // In uneven pieces.
    bool ok = true;
    for (size_t i = 0; i < data.size() && ok;) {
      size_t n = std::min<size_t>(data.size() - i, 1 + (i % 977));
      ok = CryptHashData(h, data.data() + i, static_cast<DWORD>(n), 0);
      i += n;
    }
    DWORD cb = 0;
    if (ok && CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0)) {
      out.resize(cb);
      if (!CryptGetHashParam(h, HP_HASHVAL, out.data(), &cb, 0)) out.clear();
    }
    CryptDestroyHash(h);
  }
  CryptReleaseContext(p, 0);
  return out;
}

TEST(Hash, EveryAlgorithmAgreesWithOpensslDgst) {
  Bytes data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  struct Row {
    ALG_ID alg;
    const char* md;
    size_t len;
  } rows[] = {
      {CALG_MD5, "-md5", 16},          {CALG_SHA1, "-sha1", 20},
      {CALG_SHA_256, "-sha256", 32},   {CALG_SHA_384, "-sha384", 48},
      {CALG_SHA_512, "-sha512", 64},   {CALG_GR3411, "-md_gost94", 32},
      {CALG_GR3411_2012_256, "-md_gost12_256", 32}, {CALG_GR3411_2012_512, "-md_gost12_512", 64},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.md);
    Bytes ours = hash_of(r.alg, data);
    ASSERT_EQ(ours.size(), r.len) << std::hex << CSP_GetLastError();
    azu::test::ProcessOptions o;
    o.input = std::string(data.begin(), data.end());
    auto d = azu::test::run_openssl({"dgst", r.md, "-r"}, o);
    ASSERT_TRUE(d.ok()) << d.err;
    EXPECT_EQ(kit::hex(ours, false), d.out.substr(0, d.out.find(' ')));
  }
  // A published value: SHA-256("abc").
  EXPECT_EQ(kit::hex(hash_of(CALG_SHA_256, kit::bytes_of("abc")), false),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Every provider type named by the callers hashes.
  for (DWORD t : {1u, 16u, 24u, 75u, 80u, 81u}) EXPECT_EQ(hash_of(CALG_SHA1, kit::bytes_of("abc"), t).size(), 20u) << t;
}

TEST(Hash, ValueTwoCallsAndTheStateAfterwards) {
  HCRYPTPROV p = 0;
  ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(p, CALG_SHA1, 0, 0, &h));
  ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  DWORD cb = 0;
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0));
  EXPECT_EQ(cb, 20u);
  ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>("c"), 1, 0));  // the size query ends nothing
  BYTE small[10];
  DWORD n = sizeof small;
  EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, &n, 0));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(n, 20u);
  BYTE v[20], again[20];
  n = 20;
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, v, &n, 0));
  EXPECT_EQ(kit::hex(v, 20, false), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("d"), 1, 0));
  EXPECT_EQ(CSP_GetLastError(), 0x8009000Cu);
  n = 20;
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHVAL, again, &n, 0));
  EXPECT_EQ(kit::hex(again, 20), kit::hex(v, 20));
  // The provider may be released first: the hash keeps it alive until destroyed.
  EXPECT_TRUE(CryptReleaseContext(p, 0));
  n = 20;
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, again, &n, 0));
  EXPECT_TRUE(CryptDestroyHash(h));
}

TEST(Hash, ArgumentErrors) {
  HCRYPTPROV p = 0;
  CSP_SetLastError(0);
  EXPECT_FALSE(CryptAcquireContextA(&p, "container", nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(CSP_GetLastError(), 0x80090009u);
  EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_GOST_2012_256, 0));
  EXPECT_EQ(CSP_GetLastError(), 0x80090009u);
  EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, nullptr, 2, CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(CryptAcquireContextA(nullptr, nullptr, nullptr, 24, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
  EXPECT_FALSE(CryptReleaseContext(0, 0));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
  HCRYPTHASH h = 0;
  EXPECT_FALSE(CryptCreateHash(0, CALG_SHA1, 0, 0, &h));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
  EXPECT_FALSE(CryptHashData(0, reinterpret_cast<const BYTE*>("a"), 1, 0));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
  DWORD cb = 0;
  EXPECT_FALSE(CryptGetHashParam(0, HP_HASHVAL, nullptr, &cb, 0));
  EXPECT_FALSE(CryptDestroyHash(0));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);

  ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_GOST_2012_512, CRYPT_VERIFYCONTEXT));
  for (ALG_ID bad : {0u, 0x8001u, 0x8002u, 0x6610u, 0x2E23u}) {
    EXPECT_FALSE(CryptCreateHash(p, bad, 0, 0, &h)) << bad;
    EXPECT_EQ(CSP_GetLastError(), 0x80090008u) << bad;
  }
  EXPECT_FALSE(CryptCreateHash(p, CALG_SHA1, 0, 1, &h));
  EXPECT_EQ(CSP_GetLastError(), 0x80090009u);
  EXPECT_FALSE(CryptReleaseContext(p, 1));
  EXPECT_TRUE(CryptReleaseContext(p, 0));
}

TEST(Hash, ConcurrentContextsAndHashes) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (kit::hex(hash_of(CALG_GR3411_2012_256, kit::bytes_of("abc"))) !=
            kit::hex(hash_of(CALG_GR3411_2012_256, kit::bytes_of("abc"), PROV_GOST_2012_256)))
          ++bad;
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(OidMap, EveryRowAndUnknown) {
  struct Row {
    const char* oid;
    ALG_ID alg;
  } rows[] = {
      {"1.2.643.2.2.9", 0x801E}, {"1.2.643.7.1.1.2.2", 0x8021}, {"1.2.643.7.1.1.2.3", 0x8022},
      {"1.3.14.3.2.26", 0x8004}, {"2.16.840.1.101.3.4.2.1", 0x800C}, {"2.16.840.1.101.3.4.2.2", 0x800D},
      {"2.16.840.1.101.3.4.2.3", 0x800E}, {"1.2.840.113549.2.5", 0x8003},
      {"1.2.643.2.2.19", 0x2E23}, {"1.2.643.2.2.98", 0xAA24}, {"1.2.643.7.1.1.1.1", 0x2E49},
      {"1.2.643.7.1.1.1.2", 0x2E3D}, {"1.2.840.113549.1.1.1", 0x2400},
      {"1.2.643.2.2.3", 0x801E}, {"1.2.643.7.1.1.3.2", 0x8021}, {"1.2.643.7.1.1.3.3", 0x8022},
      {"1.2.840.113549.1.1.5", 0x8004}, {"1.2.840.113549.1.1.11", 0x800C},
      {"1.2.840.113549.1.1.12", 0x800D}, {"1.2.840.113549.1.1.13", 0x800E},
      {"1.2.643.2.2.21", 0x661E},
      {"1.2.3.4", 0}, {"", 0}, {"1.2.643.2.2.9.1", 0}, {"1.2.643.2.2", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(CertOIDToAlgId(r.oid), r.alg) << r.oid;
  EXPECT_EQ(CertOIDToAlgId(nullptr), 0u);
  // The key and signature algorithms of the fixtures are all known.
  for (const char* f : {"user2001.crt", "user256.crt", "user512.crt", "rsa_sha256.crt", "rsa_sha1.crt"}) {
    kit::Cert c = kit::cert(f);
    EXPECT_NE(CertOIDToAlgId(c->pCertInfo->SignatureAlgorithm.pszObjId), 0u) << f;
    EXPECT_NE(CertOIDToAlgId(c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId), 0u) << f;
  }
}

}  // namespace
