// Encoders of request and certificate parts: each value against its DER and `openssl asn1parse`,
// certificate parts against the fixtures' own bytes and openssl's reading of them, argument errors.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Encodes with the two calls (both forms must agree); empty with the error in *err on failure.
Bytes encode(LPCSTR type, const void* info, DWORD* err = nullptr) {
  DWORD cb = 0;
  if (!CryptEncodeObject(kEnc, type, info, nullptr, &cb)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  Bytes out(cb);
  EXPECT_TRUE(CryptEncodeObject(kEnc, type, info, out.data(), &cb));
  EXPECT_EQ(cb, out.size());
  Bytes ex(cb);
  DWORD cb2 = cb;
  EXPECT_TRUE(CryptEncodeObjectEx(kEnc, type, info, 0, nullptr, ex.data(), &cb2));
  EXPECT_EQ(ex, out);
  return out;
}

// `openssl asn1parse` of the bytes: its output, or "" when it refuses them.
std::string asn1parse(const Bytes& der) {
  azu::test::TempDir dir;
  std::string f = dir.file("v.der");
  azu::test::write_file(f, std::string(der.begin(), der.end()));
  auto r = azu::test::run_openssl({"asn1parse", "-inform", "DER", "-in", f});
  return r.ok() && r.err.find("rror") == std::string::npos ? r.out : "";
}

FILETIME ft_utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return kit::ft_of(kit::ft_of_unix(static_cast<int64_t>(timegm(&tm))));
}

// The header and whole length of the element at an offset.
size_t header_at(const Bytes& der, size_t at, size_t& whole) {
  uint8_t b = der.at(at + 1);
  size_t hdr = 2, n = b;
  if (b >= 0x80) {
    n = 0;
    for (size_t i = 0; i < (b & 0x7Fu); ++i) n = (n << 8) | der.at(at + 2 + i);
    hdr = 2 + (b & 0x7Fu);
  }
  whole = hdr + n;
  return hdr;
}

// The elements inside a SEQUENCE, each whole.
std::vector<Bytes> elements(const Bytes& seq) {
  std::vector<Bytes> out;
  size_t whole;
  size_t at = header_at(seq, 0, whole);
  while (at < whole) {
    size_t w;
    header_at(seq, at, w);
    out.emplace_back(seq.begin() + static_cast<long>(at), seq.begin() + static_cast<long>(at + w));
    at += w;
  }
  return out;
}

// The first element inside the outer SEQUENCE of a certificate (its to-be-signed part).
Bytes first_inner(const Bytes& der) { return elements(der).at(0); }

// A certificate whose to-be-signed part is tbs, with the fixture's signature (for openssl to read).
Bytes with_tbs(const Bytes& cert, const Bytes& tbs) {
  Bytes old = first_inner(cert);
  size_t h0 = cert[1] < 0x80 ? 2 : 2 + (cert[1] & 0x7F);
  Bytes rest(cert.begin() + static_cast<long>(h0 + old.size()), cert.end());
  Bytes content = tbs;
  content.insert(content.end(), rest.begin(), rest.end());
  Bytes out{0x30};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::string x509_field(const Bytes& cert, const std::string& opt) {
  azu::test::TempDir dir;
  std::string f = dir.file("c.der");
  azu::test::write_file(f, std::string(cert.begin(), cert.end()));
  return kit::openssl_line({"x509", "-inform", "DER", "-in", f, "-noout", opt});
}

TEST(ToBeSigned, FixturesEncodeToTheirOwnBytes) {
  for (const char* file : {"user256.crt", "ca.crt", "v1.crt", "topbit.crt", "rsa_sha256.crt", "multirdn.crt"}) {
    SCOPED_TRACE(file);
    kit::Cert c = kit::cert(file);
    ASSERT_TRUE(c);
    EXPECT_EQ(kit::hex(encode(X509_CERT_TO_BE_SIGNED, c->pCertInfo)), kit::hex(first_inner(kit::der(file))));
  }
}

TEST(ToBeSigned, SerialsAreMinimalAndTimesFollowTheYear) {
  const Bytes& der = kit::der("user256.crt");
  kit::Cert c = kit::cert("user256.crt");
  struct Row {
    Bytes serial_le;
    const char* serial;  // as openssl prints it
  } rows[] = {
      {{0x2C, 0x1B, 0x0A}, "0A1B2C"},
      {{0x2C, 0x1B, 0x0A, 0x00, 0x00}, "0A1B2C"},  // redundant sign bytes dropped
      {{0x01, 0x80, 0x00}, "8001"},                // the 00 that keeps it positive stays
      {{0x07}, "07"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.serial);
    CERT_INFO ci = *c->pCertInfo;
    ci.SerialNumber = {static_cast<DWORD>(r.serial_le.size()), const_cast<BYTE*>(r.serial_le.data())};
    ci.NotBefore = ft_utc(1949, 12, 31, 23, 59, 59);
    ci.NotAfter = ft_utc(2050, 1, 1, 0, 0, 0);
    Bytes tbs = encode(X509_CERT_TO_BE_SIGNED, &ci);
    ASSERT_FALSE(tbs.empty());
    Bytes cert = with_tbs(der, tbs);
    EXPECT_EQ(x509_field(cert, "-serial"), std::string("serial=") + r.serial);
    EXPECT_EQ(x509_field(cert, "-startdate"), "notBefore=Dec 31 23:59:59 1949 GMT");
    EXPECT_EQ(x509_field(cert, "-enddate"), "notAfter=Jan  1 00:00:00 2050 GMT");
  }
  // Version 1 without extensions: no [0] and no [3].
  CERT_INFO ci = *c->pCertInfo;
  ci.dwVersion = CERT_V1;
  ci.cExtension = 0;
  std::string parsed = asn1parse(encode(X509_CERT_TO_BE_SIGNED, &ci));
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.find("cont [ 0 ]"), std::string::npos);
  EXPECT_EQ(parsed.find("cont [ 3 ]"), std::string::npos);
}

TEST(RequestToBeSigned, MatchesOpensslRequestAndCarriesAttributes) {
  // openssl's own request: subject, key and an empty attribute set.
  auto r = azu::test::run_openssl({"req", "-in", azu::test::pki_file("user256.csr"), "-outform", "DER"});
  ASSERT_TRUE(r.ok()) << r.err;
  Bytes csr = kit::bytes_of(r.out);
  Bytes info = first_inner(csr);
  kit::Cert c = kit::cert("user256.crt");
  CERT_REQUEST_INFO ri{};
  ri.dwVersion = CERT_REQUEST_V1;
  Bytes subject = elements(info).at(1);  // openssl's subject as it wrote it
  ri.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
  ri.SubjectPublicKeyInfo = c->pCertInfo->SubjectPublicKeyInfo;
  Bytes mine = encode(X509_CERT_REQUEST_TO_BE_SIGNED, &ri);
  EXPECT_EQ(kit::hex(mine), kit::hex(info));
  EXPECT_EQ(kit::hex(Bytes(mine.end() - 2, mine.end())), "A000");

  // The extension request attribute with the certificate's extensions as its value.
  CERT_EXTENSIONS exts{c->pCertInfo->cExtension, c->pCertInfo->rgExtension};
  Bytes ev = encode(X509_EXTENSIONS, &exts);
  CRYPT_ATTR_BLOB val{static_cast<DWORD>(ev.size()), ev.data()};
  CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(szOID_CERT_EXTENSIONS), 1, &val};
  ri.cAttribute = 1;
  ri.rgAttribute = &attr;
  std::string parsed = asn1parse(encode(X509_CERT_REQUEST_TO_BE_SIGNED, &ri));
  EXPECT_NE(parsed.find("cont [ 0 ]"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("Extension Request"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("X509v3 Key Usage"), std::string::npos) << parsed;
}

// Each value encoder: the DER it writes, and openssl reading it as that type.
TEST(Values, DerAndAsn1parse) {
  BYTE ku1[] = {0xF8}, ku2[] = {0xA0, 0x00}, ku3[] = {0x00, 0x80}, ku4[] = {0x00}, ku5[] = {0x06};
  CRYPT_BIT_BLOB k1{1, ku1, 0}, k2{2, ku2, 0}, k3{2, ku3, 0}, k4{1, ku4, 0}, k5{1, ku5, 3};
  LPSTR eku_ids[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.2"), const_cast<LPSTR>("1.3.6.1.5.5.7.3.4")};
  CTL_USAGE eku{2, eku_ids};
  int i0 = 0, i127 = 127, i128 = 128, im1 = -1, im129 = -129, imin = INT_MIN;
  std::wstring tool = L"Tool A";
  std::wstring tool_nul(L"Tool A\0", 7);
  std::wstring ya = L"\u044f";
  CERT_NAME_VALUE nv1{CERT_RDN_UTF8_STRING, {static_cast<DWORD>(tool.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(tool.data())}};
  CERT_NAME_VALUE nv2{CERT_RDN_UTF8_STRING, {static_cast<DWORD>(tool_nul.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(tool_nul.data())}};
  CERT_NAME_VALUE nv3{CERT_RDN_UTF8_STRING, {static_cast<DWORD>(ya.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(ya.data())}};
  CERT_NAME_VALUE nv4{CERT_RDN_UTF8_STRING, {0, nullptr}};
  BYTE e1[] = {0x0C, 0x00}, e2[] = {0x0C, 0x01, 0x41};
  CRYPT_DER_BLOB elems[] = {{2, e1}, {3, e2}};
  CRYPT_SEQUENCE_OF_ANY seq{2, elems};
  CERT_TEMPLATE_EXT t1{const_cast<LPSTR>("1.2.643.100.113.1"), 0, FALSE, 0};
  CERT_TEMPLATE_EXT t2{const_cast<LPSTR>("1.2.643.100.113.1"), 200, TRUE, 5};
  std::wstring dns = L"e2e.test";
  CERT_ALT_NAME_ENTRY alt_e{};
  alt_e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
  alt_e.pwszDNSName = dns.data();
  CERT_ALT_NAME_INFO alt{1, &alt_e};
  CERT_POLICY_INFO pol_e[] = {{const_cast<LPSTR>("1.2.643.100.113.1"), 0, nullptr}, {const_cast<LPSTR>("1.2.643.100.113.2"), 0, nullptr}};
  CERT_POLICIES_INFO pol{2, pol_e};
  FILETIME tm1 = ft_utc(2049, 12, 31, 23, 59, 59), tm2 = ft_utc(2050, 1, 1, 0, 0, 0), tm3 = ft_utc(1949, 12, 31, 23, 59, 59),
           tm4 = ft_utc(1950, 1, 1, 0, 0, 0);
  BYTE kuv[] = {0x03, 0x02, 0x05, 0xA0}, ekuv[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
  CERT_EXTENSION ext_e[] = {{const_cast<LPSTR>("2.5.29.15"), TRUE, {4, kuv}}, {const_cast<LPSTR>("2.5.29.37"), FALSE, {12, ekuv}}};
  CERT_EXTENSIONS exts{2, ext_e};

  struct Row {
    const char* what;
    LPCSTR type;
    const void* info;
    const char* der;
    const char* parsed;  // a text `openssl asn1parse` prints for it
  } rows[] = {
      {"key usage", X509_KEY_USAGE, &k1, "030203F8", "BIT STRING"},
      {"key usage, zero byte dropped", X509_KEY_USAGE, &k2, "030205A0", "BIT STRING"},
      {"key usage, decipherOnly", X509_KEY_USAGE, &k3, "0303070080", "BIT STRING"},
      {"key usage, none", X509_KEY_USAGE, &k4, "030100", "BIT STRING"},
      {"key usage, given unused count ignored", X509_KEY_USAGE, &k5, "03020106", "BIT STRING"},
      {"key usage by OID", szOID_KEY_USAGE, &k1, "030203F8", "BIT STRING"},
      {"extended key usage", X509_ENHANCED_KEY_USAGE, &eku, "301406082B0601050507030206082B06010505070304", "TLS Web Client Authentication"},
      {"integer 0", X509_INTEGER, &i0, "020100", "INTEGER           :00"},
      {"integer 127", X509_INTEGER, &i127, "02017F", "INTEGER           :7F"},
      {"integer 128", X509_INTEGER, &i128, "02020080", "INTEGER           :80"},
      {"integer -1", X509_INTEGER, &im1, "0201FF", "INTEGER           :-01"},
      {"integer -129", X509_INTEGER, &im129, "0202FF7F", "INTEGER           :-81"},
      {"integer min", X509_INTEGER, &imin, "020480000000", "INTEGER           :-80000000"},
      {"name value", X509_NAME_VALUE, &nv1, "0C06546F6F6C2041", "UTF8STRING        :Tool A"},
      {"name value, terminator", X509_NAME_VALUE, &nv2, "0C06546F6F6C2041", "UTF8STRING"},
      {"name value, Cyrillic", X509_NAME_VALUE, &nv3, "0C02D18F", "UTF8STRING"},
      {"name value, empty", X509_NAME_VALUE, &nv4, "0C00", "UTF8STRING"},
      {"sequence of any", X509_SEQUENCE_OF_ANY, &seq, "30050C000C0141", "UTF8STRING        :A"},
      {"template", X509_CERTIFICATE_TEMPLATE, &t1, "300B06062A8503647101020100", "Class of Signing Tool KC1"},
      {"template with minor", X509_CERTIFICATE_TEMPLATE, &t2, "300F06062A8503647101020200C8020105", "INTEGER           :C8"},
      {"alternative name", X509_ALTERNATE_NAME, &alt, "300A82086532652E74657374", "cont [ 2 ]"},
      {"policies", X509_CERT_POLICIES, &pol, "3014300806062A85036471013008" "06062A8503647102", "Class of Signing Tool KC2"},
      {"time 2049", X509_CHOICE_OF_TIME, &tm1, "170D3439313233313233353935395A", "UTCTIME           :491231235959Z"},
      {"time 2050", X509_CHOICE_OF_TIME, &tm2, "180F32303530303130313030303030305A", "GENERALIZEDTIME   :20500101000000Z"},
      {"time 1949", X509_CHOICE_OF_TIME, &tm3, "180F31393439313233313233353935395A", "GENERALIZEDTIME   :19491231235959Z"},
      {"time 1950", X509_CHOICE_OF_TIME, &tm4, "170D3530303130313030303030305A", "UTCTIME           :500101000000Z"},
      {"extensions", X509_EXTENSIONS, &exts,
       "3025300E0603551D0F0101FF0404030205A03013" "0603551D25040C300A06082B06010505070302", "X509v3 Key Usage"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes der = encode(r.type, r.info);
    std::string want = r.der;
    EXPECT_EQ(kit::hex(der), want);
    std::string parsed = asn1parse(der);
    EXPECT_NE(parsed.find(r.parsed), std::string::npos) << parsed;
  }
}

TEST(Values, RefusedRecords) {
  kit::Cert c = kit::cert("user256.crt");
  CERT_INFO empty_serial = *c->pCertInfo;
  empty_serial.SerialNumber = {0, nullptr};
  CERT_INFO no_sig_oid = *c->pCertInfo;
  no_sig_oid.SignatureAlgorithm.pszObjId = nullptr;
  CERT_EXTENSION null_oid_ext{nullptr, FALSE, {0, nullptr}};
  CERT_EXTENSIONS exts{1, &null_oid_ext};
  CERT_INFO ext_null_oid = *c->pCertInfo;
  ext_null_oid.cExtension = 1;
  ext_null_oid.rgExtension = &null_oid_ext;
  LPSTR bad_ids[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.2"), nullptr};
  CTL_USAGE eku_null{2, bad_ids};
  LPSTR text_ids[] = {const_cast<LPSTR>("clientAuth")};
  CTL_USAGE eku_text{1, text_ids};
  CTL_USAGE eku_no_array{1, nullptr};
  CERT_TEMPLATE_EXT tmpl{nullptr, 0, FALSE, 0};
  CERT_POLICY_QUALIFIER_INFO q{const_cast<LPSTR>("1.3.6.1.5.5.7.2.1"), {0, nullptr}};
  CERT_POLICY_INFO pq{const_cast<LPSTR>("1.2.643.100.113.1"), 1, &q};
  CERT_POLICIES_INFO pol_q{1, &pq};
  CERT_POLICY_INFO pn{nullptr, 0, nullptr};
  CERT_POLICIES_INFO pol_null{1, &pn};
  std::wstring mail = L"a@b.c";
  CERT_ALT_NAME_ENTRY ae{};
  ae.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
  ae.pwszRfc822Name = mail.data();
  CERT_ALT_NAME_INFO alt_mail{1, &ae};
  CERT_ALT_NAME_ENTRY choice0{};
  CERT_ALT_NAME_INFO alt_zero{1, &choice0};
  std::wstring idn = L"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444";
  CERT_ALT_NAME_ENTRY ai{};
  ai.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
  ai.pwszDNSName = idn.data();
  CERT_ALT_NAME_INFO alt_idn{1, &ai};
  BYTE partial[] = {0x0C, 0x05, 0x41};
  CRYPT_DER_BLOB zero_len{0, partial}, part{3, partial};
  CRYPT_SEQUENCE_OF_ANY seq_zero{1, &zero_len}, seq_part{1, &part};
  std::wstring t = L"x";
  CERT_NAME_VALUE nv_type{CERT_RDN_PRINTABLE_STRING, {4, reinterpret_cast<BYTE*>(t.data())}};
  CERT_NAME_VALUE nv_odd{CERT_RDN_UTF8_STRING, {3, reinterpret_cast<BYTE*>(t.data())}};
  std::wstring sur(1, static_cast<wchar_t>(0xD800));
  CERT_NAME_VALUE nv_sur{CERT_RDN_UTF8_STRING, {4, reinterpret_cast<BYTE*>(sur.data())}};
  CERT_REQUEST_INFO ri{};
  ri.Subject = c->pCertInfo->Subject;
  ri.SubjectPublicKeyInfo = c->pCertInfo->SubjectPublicKeyInfo;
  CRYPT_ATTR_BLOB empty_val{0, nullptr};
  CRYPT_ATTRIBUTE attr{const_cast<LPSTR>(szOID_CERT_EXTENSIONS), 1, &empty_val};
  ri.cAttribute = 1;
  ri.rgAttribute = &attr;
  FILETIME far = kit::ft_of(0x7FFFFFFFFFFFFFFFull);  // year 30828

  struct Row {
    const char* what;
    LPCSTR type;
    const void* info;
  } rows[] = {
      {"empty serial", X509_CERT_TO_BE_SIGNED, &empty_serial},
      {"signature without OID", X509_CERT_TO_BE_SIGNED, &no_sig_oid},
      {"certificate extension without OID", X509_CERT_TO_BE_SIGNED, &ext_null_oid},
      {"extension without OID", X509_EXTENSIONS, &exts},
      {"usage without OID", X509_ENHANCED_KEY_USAGE, &eku_null},
      {"usage not dotted", X509_ENHANCED_KEY_USAGE, &eku_text},
      {"usage count without array", X509_ENHANCED_KEY_USAGE, &eku_no_array},
      {"template without OID", X509_CERTIFICATE_TEMPLATE, &tmpl},
      {"policy with qualifier", X509_CERT_POLICIES, &pol_q},
      {"policy without OID", X509_CERT_POLICIES, &pol_null},
      {"e-mail alternative name", X509_ALTERNATE_NAME, &alt_mail},
      {"alternative name without choice", X509_ALTERNATE_NAME, &alt_zero},
      {"DNS name outside IA5", X509_ALTERNATE_NAME, &alt_idn},
      {"zero-length element", X509_SEQUENCE_OF_ANY, &seq_zero},
      {"element cut short", X509_SEQUENCE_OF_ANY, &seq_part},
      {"printable name value", X509_NAME_VALUE, &nv_type},
      {"name value of odd length", X509_NAME_VALUE, &nv_odd},
      {"name value with a surrogate", X509_NAME_VALUE, &nv_sur},
      {"empty attribute value", X509_CERT_REQUEST_TO_BE_SIGNED, &ri},
      {"time beyond four-digit years", X509_CHOICE_OF_TIME, &far},
      {"no record", X509_INTEGER, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    DWORD err = 0;
    EXPECT_TRUE(encode(r.type, r.info, &err).empty());
    EXPECT_EQ(err, E_INVALIDARG);
  }
  // Short buffer: the size and ERROR_MORE_DATA, nothing written past it.
  int v = 0x12345678;
  BYTE buf[8] = {0};
  DWORD cb = 3;
  EXPECT_FALSE(CryptEncodeObject(kEnc, X509_INTEGER, &v, buf, &cb));
  EXPECT_EQ(CSP_GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 6u);
  EXPECT_EQ(buf[3], 0);
  // Decoding stays as it was: these types are not decoders.
  EXPECT_FALSE(CryptDecodeObject(kEnc, X509_INTEGER, buf, 3, 0, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_ASN1_PDU_TYPE);
}

}  // namespace
