// Object codecs: extension values, integers and names, by type number and by OID text, against
// the fixtures and openssl; malformed input; sizes; self-contained records; name re-encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes ext_value(const std::string& file, const char* oid) {
  kit::Cert c = kit::cert(file);
  const CERT_EXTENSION* e = kit::ext(c->pCertInfo, oid);
  if (!e) return {};
  return Bytes(e->Value.pbData, e->Value.pbData + e->Value.cbData);
}
Bytes crl_ext_value(const std::string& file, const char* oid) {
  kit::Crl c = kit::crl(file);
  const CERT_EXTENSION* e = CertFindExtension(oid, c->pCrlInfo->cExtension, c->pCrlInfo->rgExtension);
  if (!e) return {};
  return Bytes(e->Value.pbData, e->Value.pbData + e->Value.cbData);
}

template <class T>
const T* as(const Bytes& b) {
  return reinterpret_cast<const T*>(b.data());
}

bool inside(const void* p, size_t n, const Bytes& block) {
  auto* q = static_cast<const uint8_t*>(p);
  return q >= block.data() && q + n <= block.data() + block.size();
}

std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w);
  return s;
}

TEST(KeyUsage, BitsAsEncodedByNumberAndByOid) {
  struct Row {
    const char* file;
    std::string bits;  // hex of the bit blob
  } rows[] = {
      {"user256.crt", "F8"},  // digitalSignature .. keyAgreement
      {"ca.crt", "06"},       // keyCertSign, cRLSign
      {"decipher.crt", "0080"},
      {"rsa_sha256.crt", "A0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    Bytes v = ext_value(r.file, "2.5.29.15");
    ASSERT_FALSE(v.empty());
    for (LPCSTR type : {X509_KEY_USAGE, static_cast<LPCSTR>("2.5.29.15")}) {
      Bytes rec = kit::decode(type, v);
      ASSERT_FALSE(rec.empty());
      const auto* b = as<CRYPT_BIT_BLOB>(rec);
      EXPECT_EQ(kit::hex(b->pbData, b->cbData), r.bits);
      EXPECT_TRUE(inside(b->pbData, b->cbData, rec));
    }
  }
}

TEST(InfoAccess, EveryLocationInCertificateOrder) {
  Bytes v = ext_value("aia2.crt", "1.3.6.1.5.5.7.1.1");
  Bytes rec = kit::decode("1.3.6.1.5.5.7.1.1", v);
  ASSERT_FALSE(rec.empty());
  const auto* aia = as<CERT_AUTHORITY_INFO_ACCESS>(rec);
  ASSERT_EQ(aia->cAccDescr, 3u);
  std::string ocsp = kit::openssl_line({"x509", "-in", azu::test::pki_file("aia2.crt"), "-noout", "-ocsp_uri"});
  std::string got;
  for (DWORD i = 0; i < aia->cAccDescr; ++i) {
    const auto& d = aia->rgAccDescr[i];
    EXPECT_EQ(d.AccessLocation.dwAltNameChoice, CERT_ALT_NAME_URL);
    EXPECT_TRUE(inside(d.AccessLocation.pwszURL, sizeof(wchar_t), rec));
    if (std::string(d.pszAccessMethod) == "1.3.6.1.5.5.7.48.1") got += (got.empty() ? "" : "\n") + narrow(d.AccessLocation.pwszURL);
  }
  EXPECT_EQ(got, ocsp);
  EXPECT_STREQ(aia->rgAccDescr[2].pszAccessMethod, "1.3.6.1.5.5.7.48.2");
  EXPECT_EQ(narrow(aia->rgAccDescr[2].AccessLocation.pwszURL), "http://127.0.0.1:8889/ca.crt");

  // Other choices keep their choice number: a DNS name and a directory name.
  Bytes dir = kit::name_der(L"CN=x");
  Bytes hand = {0x30, 0x00};
  Bytes inner = {0x30, 0x0E, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02, 0x82, 0x02, 'a', 'b'};
  Bytes dn = {0x30, static_cast<uint8_t>(12 + dir.size()), 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02,
              0xA4, static_cast<uint8_t>(dir.size())};
  dn.insert(dn.end(), dir.begin(), dir.end());
  hand = {0x30, static_cast<uint8_t>(inner.size() + dn.size())};
  hand.insert(hand.end(), inner.begin(), inner.end());
  hand.insert(hand.end(), dn.begin(), dn.end());
  rec = kit::decode("1.3.6.1.5.5.7.1.1", hand);
  ASSERT_FALSE(rec.empty());
  aia = as<CERT_AUTHORITY_INFO_ACCESS>(rec);
  ASSERT_EQ(aia->cAccDescr, 2u);
  EXPECT_EQ(aia->rgAccDescr[0].AccessLocation.dwAltNameChoice, CERT_ALT_NAME_DNS_NAME);
  EXPECT_EQ(narrow(aia->rgAccDescr[0].AccessLocation.pwszDNSName), "ab");
  EXPECT_EQ(aia->rgAccDescr[1].AccessLocation.dwAltNameChoice, CERT_ALT_NAME_DIRECTORY_NAME);
  const auto& blob = aia->rgAccDescr[1].AccessLocation.DirectoryName;
  EXPECT_EQ(Bytes(blob.pbData, blob.pbData + blob.cbData), dir);
}

TEST(KeyIdentifiers, SubjectAndAuthorityAgreeWithOpenssl) {
  // Subject key identifier of the CA, as openssl prints it.
  std::string text = kit::openssl_line({"x509", "-in", azu::test::pki_file("ca.crt"), "-noout", "-ext", "subjectKeyIdentifier"});
  std::string shown = text.substr(text.find('\n') + 1);
  shown.erase(std::remove_if(shown.begin(), shown.end(), [](char c) { return c == ':' || c == ' '; }), shown.end());
  Bytes ski_rec = kit::decode("2.5.29.14", ext_value("ca.crt", "2.5.29.14"));
  ASSERT_FALSE(ski_rec.empty());
  const auto* ski = as<CRYPT_DATA_BLOB>(ski_rec);
  EXPECT_EQ(kit::hex(ski->pbData, ski->cbData), shown);
  // The NOCOPY flag is treated like 0.
  Bytes v = ext_value("ca.crt", "2.5.29.14");
  DWORD cb = 0;
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, "2.5.29.14", v.data(), static_cast<DWORD>(v.size()), CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &cb));
  EXPECT_EQ(cb, ski_rec.size());

  // The CRL's authority key identifier is the CA's subject key identifier.
  for (LPCSTR type : {X509_AUTHORITY_KEY_ID2, static_cast<LPCSTR>("2.5.29.35")}) {
    Bytes aki_rec = kit::decode(type, crl_ext_value("ca.crl", "2.5.29.35"));
    ASSERT_FALSE(aki_rec.empty());
    const auto* aki = as<CERT_AUTHORITY_KEY_ID2_INFO>(aki_rec);
    EXPECT_EQ(kit::hex(aki->KeyId.pbData, aki->KeyId.cbData), shown);
    EXPECT_EQ(aki->AuthorityCertIssuer.cAltEntry, 0u);
  }
  // Without a key identifier, with an issuer and serial.
  Bytes dir = kit::name_der(L"CN=x");
  Bytes hand = {0x30, static_cast<uint8_t>(4 + dir.size() + 4), 0xA1, static_cast<uint8_t>(2 + dir.size()), 0xA4,
                static_cast<uint8_t>(dir.size())};
  hand.insert(hand.end(), dir.begin(), dir.end());
  Bytes serial = {0x82, 0x02, 0x01, 0x02};
  hand.insert(hand.end(), serial.begin(), serial.end());
  Bytes rec = kit::decode(X509_AUTHORITY_KEY_ID2, hand);
  ASSERT_FALSE(rec.empty());
  const auto* aki = as<CERT_AUTHORITY_KEY_ID2_INFO>(rec);
  EXPECT_EQ(aki->KeyId.cbData, 0u);
  ASSERT_EQ(aki->AuthorityCertIssuer.cAltEntry, 1u);
  EXPECT_EQ(aki->AuthorityCertIssuer.rgAltEntry[0].dwAltNameChoice, CERT_ALT_NAME_DIRECTORY_NAME);
  EXPECT_EQ(kit::hex(aki->AuthorityCertSerialNumber.pbData, aki->AuthorityCertSerialNumber.cbData), "0201");
}

TEST(BasicConstraints, CaFlagAndPathLength) {
  struct Row {
    Bytes der;
    BOOL ca, has_len;
    DWORD len;
  } rows[] = {
      {ext_value("ca.crt", "2.5.29.19"), TRUE, FALSE, 0},
      {ext_value("cacert_noku.crt", "2.5.29.19"), TRUE, FALSE, 0},
      {ext_value("user256.crt", "2.5.29.19"), FALSE, FALSE, 0},
      {{0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x03}, TRUE, TRUE, 3},
      {{0x30, 0x00}, FALSE, FALSE, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(kit::hex(r.der));
    Bytes rec = kit::decode("2.5.29.19", r.der);
    ASSERT_EQ(rec.size(), sizeof(CERT_BASIC_CONSTRAINTS2_INFO));
    const auto* bc = as<CERT_BASIC_CONSTRAINTS2_INFO>(rec);
    EXPECT_EQ(bc->fCA, r.ca);
    EXPECT_EQ(bc->fPathLenConstraint, r.has_len);
    EXPECT_EQ(bc->dwPathLenConstraint, r.len);
  }
}

TEST(CrlNumber, SignedIntAndMultiByteInteger) {
  // ca.crl: a small number, as openssl shows it.
  std::string shown = kit::openssl_line({"crl", "-in", azu::test::pki_file("ca.crl"), "-noout", "-crlnumber"}, "crlNumber=0x");
  Bytes rec = kit::decode("2.5.29.20", crl_ext_value("ca.crl", "2.5.29.20"));
  ASSERT_EQ(rec.size(), sizeof(int32_t));
  EXPECT_EQ(*as<int32_t>(rec), static_cast<int32_t>(std::stol(shown, nullptr, 16)));

  // bignum.crl: 20 octets do not fit an int; the multi-byte form takes them, least significant first.
  Bytes big = crl_ext_value("bignum.crl", "2.5.29.20");
  DWORD err = 0;
  EXPECT_TRUE(kit::decode("2.5.29.20", big, &err).empty());
  EXPECT_EQ(err & 0xFFFFF000u, 0x80093000u);
  std::string bigshown = kit::openssl_line({"crl", "-in", azu::test::pki_file("bignum.crl"), "-noout", "-crlnumber"}, "crlNumber=0x");
  Bytes mb = kit::decode(X509_MULTI_BYTE_INTEGER, big);
  ASSERT_FALSE(mb.empty());
  const auto* blob = as<CRYPT_INTEGER_BLOB>(mb);
  Bytes be(blob->pbData, blob->pbData + blob->cbData);
  std::reverse(be.begin(), be.end());
  EXPECT_EQ(kit::hex(be), bigshown);
  EXPECT_EQ(blob->cbData, 20u);

  struct Row {
    Bytes der;
    bool ok;
    int32_t v;
  } rows[] = {
      {{0x02, 0x01, 0x00}, true, 0},
      {{0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, true, 2147483647},
      {{0x02, 0x04, 0x80, 0x00, 0x00, 0x00}, true, INT32_MIN},
      {{0x02, 0x01, 0xFF}, true, -1},
      {{0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}, false, 0},  // 2^31
      {{0x02, 0x02, 0x00, 0x01}, false, 0},                    // not minimal
      {{0x02, 0x00}, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(kit::hex(r.der));
    Bytes out = kit::decode("2.5.29.20", r.der, &err);
    EXPECT_EQ(!out.empty(), r.ok);
    if (r.ok) {
      EXPECT_EQ(*as<int32_t>(out), r.v);
    }
  }
}

TEST(Codecs, MalformedInputUnknownTypesAndSizes) {
  Bytes ku = ext_value("user256.crt", "2.5.29.15");
  Bytes aia = ext_value("aia2.crt", "1.3.6.1.5.5.7.1.1");
  Bytes name = kit::der("user256.crt");  // not a name
  Bytes long_len = aia;
  long_len[1] = static_cast<uint8_t>(long_len[1] + 1);  // claims one byte more than there is
  Bytes trailing = ku;
  trailing.push_back(0);
  struct Row {
    LPCSTR type;
    Bytes der;
  } rows[] = {
      {X509_KEY_USAGE, trailing},
      {X509_KEY_USAGE, Bytes(ku.begin(), ku.end() - 1)},
      {X509_KEY_USAGE, {0x04, 0x01, 0x00}},
      {X509_KEY_USAGE, {0x03, 0x02, 0x08, 0x80}},  // more than 7 unused bits
      {X509_KEY_USAGE, {0x03, 0x02, 0x05, 0x2F}},  // unused bits set
      {"1.3.6.1.5.5.7.1.1", long_len},
      {"1.3.6.1.5.5.7.1.1", {0x30, 0x04, 0x30, 0x02, 0x06, 0x00}},
      {X509_ENHANCED_KEY_USAGE, {0x30, 0x03, 0x06, 0x01, 0x80}},
      {X509_AUTHORITY_KEY_ID2, {0x30, 0x80, 0x00, 0x00}},
      {"2.5.29.19", {0x30, 0x03, 0x01, 0x01, 0x02}},
      {X509_NAME, name},
      {X509_NAME, {0x30, 0x02, 0x31, 0x00}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(kit::hex(r.der).substr(0, 40));
    DWORD err = 0;
    EXPECT_TRUE(kit::decode(r.type, r.der, &err).empty());
    EXPECT_EQ(err & 0xFFFFF000u, 0x80093000u) << std::hex << err;
  }
  DWORD cb = 0;
  EXPECT_FALSE(CryptDecodeObjectEx(kEnc, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(999)), ku.data(), static_cast<DWORD>(ku.size()), 0, nullptr, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError() & 0xFFFFF000u, 0x80093000u);
  EXPECT_FALSE(CryptDecodeObjectEx(kEnc, "1.2.3.4", ku.data(), static_cast<DWORD>(ku.size()), 0, nullptr, nullptr, &cb));
  EXPECT_FALSE(CryptDecodeObjectEx(kEnc, X509_KEY_USAGE, ku.data(), static_cast<DWORD>(ku.size()), 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);

  // Two calls: the size, then a short buffer (234 and the size), then the record.
  ASSERT_TRUE(CryptDecodeObject(kEnc, "1.3.6.1.5.5.7.1.1", aia.data(), static_cast<DWORD>(aia.size()), 0, nullptr, &cb));
  Bytes buf(cb);
  DWORD small = cb - 1;
  EXPECT_FALSE(CryptDecodeObject(kEnc, "1.3.6.1.5.5.7.1.1", aia.data(), static_cast<DWORD>(aia.size()), 0, buf.data(), &small));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(small, cb);
  DWORD bigger = cb + 100;
  ASSERT_TRUE(CryptDecodeObject(kEnc, "1.3.6.1.5.5.7.1.1", aia.data(), static_cast<DWORD>(aia.size()), 0, buf.data(), &bigger));
  EXPECT_EQ(bigger, cb);
}

TEST(Codecs, RecordsAreOneBlockIndependentOfTheInput) {
  Bytes v = ext_value("aia2.crt", "1.3.6.1.5.5.7.1.1");
  DWORD cb = 0;
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, "1.3.6.1.5.5.7.1.1", v.data(), static_cast<DWORD>(v.size()), 0, nullptr, nullptr, &cb));
  auto* block = static_cast<uint8_t*>(std::malloc(cb));
  ASSERT_TRUE(CryptDecodeObjectEx(kEnc, "1.3.6.1.5.5.7.1.1", v.data(), static_cast<DWORD>(v.size()), 0, nullptr, block, &cb));
  std::fill(v.begin(), v.end(), 0);  // the input may go away
  const auto* aia = reinterpret_cast<const CERT_AUTHORITY_INFO_ACCESS*>(block);
  Bytes view(block, block + cb);
  ASSERT_EQ(aia->cAccDescr, 3u);
  for (DWORD i = 0; i < 3; ++i) {
    const auto& d = aia->rgAccDescr[i];
    auto* m = reinterpret_cast<const uint8_t*>(d.pszAccessMethod);
    EXPECT_TRUE(m >= block && m < block + cb);
    auto* u = reinterpret_cast<const uint8_t*>(d.AccessLocation.pwszURL);
    EXPECT_TRUE(u >= block && u < block + cb);
    EXPECT_EQ(narrow(d.AccessLocation.pwszURL).rfind("http://127.0.0.1:", 0), 0u);
  }
  std::free(block);
}

TEST(NameCodec, DecodeKeepsRawValuesAndReencodesByteIdentically) {
  for (const char* f : {"user256.crt", "ca.crt", "multirdn.crt", "v1.crt", "rsa_sha1.crt"}) {
    SCOPED_TRACE(f);
    kit::Cert c = kit::cert(f);
    for (const CERT_NAME_BLOB* b : {&c->pCertInfo->Subject, &c->pCertInfo->Issuer}) {
      Bytes der(b->pbData, b->pbData + b->cbData);
      for (LPCSTR type : {X509_NAME, static_cast<LPCSTR>(nullptr)}) {
        if (!type) continue;
        Bytes rec = kit::decode(type, der);
        ASSERT_FALSE(rec.empty());
        const auto* ni = as<CERT_NAME_INFO>(rec);
        DWORD cb = 0;
        ASSERT_TRUE(CryptEncodeObject(kEnc, X509_NAME, ni, nullptr, &cb));
        Bytes out(cb);
        ASSERT_TRUE(CryptEncodeObjectEx(kEnc, X509_NAME, ni, 0, nullptr, out.data(), &cb));
        EXPECT_EQ(kit::hex(out), kit::hex(der));
      }
    }
  }
  // The multi-valued RDN and the value types.
  kit::Cert m = kit::cert("multirdn.crt");
  Bytes rec = kit::decode(X509_NAME, m->pCertInfo->Subject.pbData, m->pCertInfo->Subject.cbData);
  const auto* ni = as<CERT_NAME_INFO>(rec);
  ASSERT_EQ(ni->cRDN, 4u);
  EXPECT_STREQ(ni->rgRDN[0].rgRDNAttr[0].pszObjId, "2.5.4.6");
  EXPECT_EQ(ni->rgRDN[0].rgRDNAttr[0].dwValueType, CERT_RDN_PRINTABLE_STRING);
  ASSERT_EQ(ni->rgRDN[2].cRDNAttr, 2u);
  EXPECT_EQ(ni->rgRDN[3].rgRDNAttr[0].dwValueType, CERT_RDN_UTF8_STRING);
  const auto& v = ni->rgRDN[3].rgRDNAttr[0].Value;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.pbData), v.cbData), " padded ");

  // A record built by hand: values of any type, an encoded blob, and an RDN whose values arrive
  // unsorted (the SET is written in DER order).
  CERT_RDN_ATTR a1[2] = {{const_cast<LPSTR>("2.5.4.3"), CERT_RDN_UTF8_STRING, {2, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("zz"))}},
                         {const_cast<LPSTR>("2.5.4.3"), CERT_RDN_PRINTABLE_STRING, {1, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("a"))}}};
  BYTE intval[] = {0x02, 0x01, 0x05};
  CERT_RDN_ATTR a2[1] = {{const_cast<LPSTR>("1.2.3.4"), CERT_RDN_ENCODED_BLOB, {3, intval}}};
  CERT_RDN rdns[2] = {{2, a1}, {1, a2}};
  CERT_NAME_INFO hand{2, rdns};
  DWORD cb = 0;
  ASSERT_TRUE(CryptEncodeObject(kEnc, X509_NAME, &hand, nullptr, &cb));
  Bytes out(cb);
  ASSERT_TRUE(CryptEncodeObject(kEnc, X509_NAME, &hand, out.data(), &cb));
  EXPECT_EQ(kit::hex(out), "3023" "3115" "3008060355040313" "0161" "300906035504030C" "027A7A" "310A" "3008" "06032A0304" "020105");
  auto parsed = azu::test::run_openssl({"asn1parse", "-inform", "DER"}, [&] {
    azu::test::ProcessOptions o;
    o.input = std::string(out.begin(), out.end());
    return o;
  }());
  EXPECT_TRUE(parsed.ok()) << parsed.err;
}

}  // namespace
