// Message part codecs: the signing time value, one attribute, ContentInfo as a sequence of
// elements, and the signature algorithm entries; checked against a message made by
// `openssl cms -sign` on the test PKI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A GOST-signed attached message with the signed attributes openssl adds (signingTime among them).
const Bytes& signed_message() {
  static const Bytes msg = [] {
    azu::test::TempDir dir{"azu-codec-msg"};
    std::string in = dir.path() + "/in.txt", out = dir.path() + "/msg.der";
    azu::test::write_file(in, "codec check");
    auto r = azu::test::run_openssl({"cms", "-sign", "-nodetach", "-binary", "-md", "md_gost12_256", "-in", in,
                                     "-outform", "DER", "-out", out, "-signer", azu::test::pki_file("user256.crt"),
                                     "-inkey", azu::test::pki_file("user256.key")});
    if (!r.ok()) throw std::runtime_error("openssl cms -sign: " + r.err);
    std::string s = azu::test::read_file(out);
    return Bytes(s.begin(), s.end());
  }();
  return msg;
}

const Bytes kSigningTimeOid = kit::unhex("06092A864886F70D010905");

// The signingTime attribute of the message, whole (SEQUENCE { OID, SET { time } }).
Bytes signing_time_attr(const Bytes& msg) {
  auto it = std::search(msg.begin(), msg.end(), kSigningTimeOid.begin(), kSigningTimeOid.end());
  if (it == msg.end() || it - msg.begin() < 2) return {};
  size_t start = static_cast<size_t>(it - msg.begin()) - 2;  // 30 LL before the OID
  if (msg[start] != 0x30) return {};
  return Bytes(msg.begin() + start, msg.begin() + start + 2 + msg[start + 1]);
}

FILETIME decode_time(const Bytes& value, DWORD* err) {
  FILETIME ft{};
  Bytes out = kit::decode(szOID_RSA_signingTime, value, err);
  if (out.size() >= sizeof(FILETIME)) std::memcpy(&ft, out.data(), sizeof ft);
  return ft;
}

uint64_t ft_utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return kit::ft_of_unix(static_cast<int64_t>(timegm(&tm)));
}

Bytes encode(LPCSTR type, const void* info, DWORD* err = nullptr) {
  DWORD cb = 0;
  if (!CryptEncodeObjectEx(kEnc, type, info, 0, nullptr, nullptr, &cb)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  Bytes out(cb);
  if (!CryptEncodeObjectEx(kEnc, type, info, 0, nullptr, out.data(), &cb)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  out.resize(cb);
  return out;
}

TEST(SigningTime, DecodesBothTimeForms) {
  struct Case {
    const char* name;
    const char* der;
    uint64_t want;
  } cases[] = {
      {"utc", "170D3234303330353039303730315A", ft_utc(2024, 3, 5, 9, 7, 1)},
      {"utc 1950", "170D3530303130313030303030305A", ft_utc(1950, 1, 1, 0, 0, 0)},
      {"generalized", "180F32303530303130313030303030305A", ft_utc(2050, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    DWORD err = 0;
    FILETIME ft = decode_time(kit::unhex(c.der), &err);
    EXPECT_EQ(err, 0u) << c.name;
    EXPECT_EQ(kit::ft64(ft), c.want) << c.name;
  }
}

TEST(SigningTime, MalformedValuesAreAsn1Errors) {
  const char* bad[] = {
      "020101",                            // not a time
      "170D3234303330353039303730315A00",  // trailing byte
      "170D32343033303530393037",          // cut short
      "170D3234313330353039303730315A",    // month 13
      "",                                  // nothing
  };
  for (const char* h : bad) {
    DWORD err = 0;
    decode_time(kit::unhex(h), &err);
    EXPECT_EQ(err & 0xFFFFF000u, 0x80093000u) << h << " " << std::hex << err;
  }
}

TEST(SigningTime, OpensslMessageTimeIsNow) {
  Bytes attr = signing_time_attr(signed_message());
  ASSERT_GT(attr.size(), 15u);
  // SEQUENCE { OID (11 bytes), SET { time } }: the time follows the SET header.
  Bytes value(attr.begin() + 2 + 11 + 2, attr.end());
  DWORD err = 0;
  FILETIME ft = decode_time(value, &err);
  ASSERT_EQ(err, 0u);
  uint64_t now = kit::ft_of_unix(static_cast<int64_t>(std::time(nullptr)));
  uint64_t got = kit::ft64(ft);
  EXPECT_LE(got, now + 10000000ull);
  EXPECT_GE(got + 600ull * 10000000ull, now);
}

TEST(PkcsAttribute, ReencodesTheMessageAttribute) {
  Bytes attr = signing_time_attr(signed_message());
  ASSERT_GT(attr.size(), 15u);
  Bytes value(attr.begin() + 2 + 11 + 2, attr.end());
  CRYPT_ATTR_BLOB v{static_cast<DWORD>(value.size()), value.data()};
  char oid[] = szOID_RSA_signingTime;
  CRYPT_ATTRIBUTE a{oid, 1, &v};
  EXPECT_EQ(kit::hex(encode(PKCS_ATTRIBUTE, &a)), kit::hex(attr));
}

TEST(PkcsAttribute, ValuesInSetOrderAndSizing) {
  Bytes v1 = kit::unhex("0403AABBCC"), v2 = kit::unhex("020105");
  CRYPT_ATTR_BLOB vals[] = {{5, v1.data()}, {3, v2.data()}};
  char oid[] = "1.2.3.4";
  CRYPT_ATTRIBUTE a{oid, 2, vals};
  Bytes der = encode(PKCS_ATTRIBUTE, &a);
  EXPECT_EQ(kit::hex(der), "300F06032A0304310802010504" "03AABBCC");
  auto r = azu::test::run_openssl({"asn1parse", "-inform", "DER"}, [&] {
    azu::test::ProcessOptions o;
    o.input = std::string(der.begin(), der.end());
    return o;
  }());
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("OBJECT            :1.2.3.4"), std::string::npos) << r.out;

  BYTE small[4];
  DWORD cb = sizeof small;
  EXPECT_FALSE(CryptEncodeObjectEx(kEnc, PKCS_ATTRIBUTE, &a, 0, nullptr, small, &cb));
  EXPECT_EQ(CSP_GetLastError(), AZU_ERROR_MORE_DATA);
  EXPECT_EQ(cb, der.size());
}

TEST(PkcsAttribute, RefusesBadRecords) {
  Bytes good = kit::unhex("020105"), extra = kit::unhex("02010500"), empty;
  char oid[] = "1.2.3.4", bad_oid[] = "one.two";
  CRYPT_ATTR_BLOB g{3, good.data()}, e{0, empty.data()}, x{4, extra.data()}, null_data{3, nullptr};
  struct Case {
    const char* name;
    CRYPT_ATTRIBUTE a;
  } cases[] = {
      {"null oid", {nullptr, 1, &g}},
      {"bad oid", {bad_oid, 1, &g}},
      {"empty value", {oid, 1, &e}},
      {"two elements in one value", {oid, 1, &x}},
      {"value without bytes", {oid, 1, &null_data}},
      {"count without array", {oid, 1, nullptr}},
  };
  for (const auto& c : cases) {
    DWORD err = 0;
    EXPECT_TRUE(encode(PKCS_ATTRIBUTE, &c.a, &err).empty()) << c.name;
    EXPECT_EQ(err, AZU_E_INVALIDARG) << c.name;
  }
}

TEST(ContentInfoSequence, OpensslMessageRoundTrips) {
  const Bytes& msg = signed_message();
  DWORD err = 0;
  Bytes rec = kit::decode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, msg, &err);
  ASSERT_FALSE(rec.empty()) << std::hex << err;
  const auto* ci = reinterpret_cast<const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(rec.data());
  EXPECT_STREQ(ci->pszObjId, szOID_RSA_signedData);
  // version, digestAlgorithms, encapContentInfo, certificates, signerInfos
  ASSERT_EQ(ci->cValue, 5u);
  EXPECT_EQ(ci->rgValue[0].pbData[0], 0x02);
  EXPECT_EQ(ci->rgValue[1].pbData[0], 0x31);
  EXPECT_EQ(ci->rgValue[3].pbData[0], 0xA0);
  EXPECT_EQ(ci->rgValue[4].pbData[0], 0x31);
  for (DWORD i = 0; i < ci->cValue; ++i) {
    auto* p = ci->rgValue[i].pbData;
    EXPECT_TRUE(p >= rec.data() && p + ci->rgValue[i].cbData <= rec.data() + rec.size()) << i;
  }
  EXPECT_EQ(kit::hex(encode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, ci)), kit::hex(msg));
}

TEST(ContentInfoSequence, EdgeAndMalformedInput) {
  // Without content: the type alone, and back again without [0].
  Bytes bare = kit::unhex("300B06092A864886F70D010701");
  Bytes rec = kit::decode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, bare);
  ASSERT_FALSE(rec.empty());
  const auto* ci = reinterpret_cast<const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(rec.data());
  EXPECT_STREQ(ci->pszObjId, szOID_RSA_data);
  EXPECT_EQ(ci->cValue, 0u);
  EXPECT_EQ(kit::hex(encode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, ci)), kit::hex(bare));

  const Bytes& msg = signed_message();
  struct Case {
    const char* name;
    Bytes der;
  } bad[] = {
      {"cut short", Bytes(msg.begin(), msg.begin() + msg.size() / 2)},
      {"not a sequence", kit::unhex("310B06092A864886F70D010701")},
      {"content not a sequence", kit::unhex("301006092A864886F70D010701A003040100")},
      {"implicit content", kit::unhex("300E06092A864886F70D0107018001FF")},
      {"trailing byte", kit::unhex("300B06092A864886F70D01070100")},
  };
  for (const auto& c : bad) {
    DWORD err = 0;
    EXPECT_TRUE(kit::decode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, c.der, &err).empty()) << c.name;
    EXPECT_EQ(err & 0xFFFFF000u, 0x80093000u) << c.name << " " << std::hex << err;
  }
  char oid[] = "1.2.3";
  CRYPT_DER_BLOB empty{0, nullptr};
  CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY bad_rec{oid, 1, &empty};
  DWORD err = 0;
  EXPECT_TRUE(encode(PKCS_CONTENT_INFO_SEQUENCE_OF_ANY, &bad_rec, &err).empty());
  EXPECT_EQ(err, AZU_E_INVALIDARG);
}

TEST(FindOidInfo, SignatureAlgorithmPairs) {
  struct Case {
    ALG_ID hash, key;
    const char* oid;  // nullptr: no entry
  } cases[] = {
      {CALG_GR3411, CALG_GR3410EL, "1.2.643.2.2.3"},
      {CALG_GR3411_2012_256, CALG_GR3410_12_256, "1.2.643.7.1.1.3.2"},
      {CALG_GR3411_2012_512, CALG_GR3410_12_512, "1.2.643.7.1.1.3.3"},
      {CALG_SHA_256, CALG_RSA_SIGN, "1.2.840.113549.1.1.11"},
      {CALG_SHA1, CALG_RSA_SIGN, "1.2.840.113549.1.1.5"},
      {CALG_GR3411_2012_256, CALG_GR3410_12_512, nullptr},  // mismatched pair
      {CALG_GR3411_2012_256, CALG_GR3411_2012_256, nullptr},
  };
  for (const auto& c : cases) {
    ALG_ID key[2] = {c.hash, c.key};
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, key, CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (!c.oid) {
      EXPECT_EQ(info, nullptr) << std::hex << c.hash;
      continue;
    }
    ASSERT_NE(info, nullptr) << c.oid;
    EXPECT_STREQ(info->pszOID, c.oid);
    EXPECT_EQ(info->Algid, c.hash);
    EXPECT_EQ(info->dwGroupId, CRYPT_SIGN_ALG_OID_GROUP_ID);
    ASSERT_EQ(info->ExtraInfo.cbData, sizeof(DWORD));
    DWORD k;
    std::memcpy(&k, info->ExtraInfo.pbData, sizeof k);
    EXPECT_EQ(k, c.key);
    // The entry's identifier maps back to the hash of the pair.
    EXPECT_EQ(CertOIDToAlgId(info->pszOID), c.hash);
  }
  ALG_ID key[2] = {CALG_SHA_256, CALG_RSA_SIGN};
  EXPECT_EQ(CryptFindOIDInfo(1, key, CRYPT_SIGN_ALG_OID_GROUP_ID), nullptr);
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, key, 3), nullptr);
  EXPECT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, key, 0), nullptr);
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, nullptr, 0), nullptr);
}

}  // namespace
