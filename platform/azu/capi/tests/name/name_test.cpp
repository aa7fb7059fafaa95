// Name strings: CertNameToStrA against `openssl x509 -nameopt`, quoting, multi-valued RDNs,
// the key table, the simple display name and CertStrToNameW's rules.
#include <gtest/gtest.h>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char* kFixtures[] = {"user2001.crt", "user256.crt", "user512.crt", "rsa_sha256.crt", "ca.crt",
                           "v1.crt", "multirdn.crt", "noku.crt", "selfissued.crt"};

std::string openssl_name(const std::string& file, const char* which, const char* opts) {
  auto r = azu::test::run_openssl({"x509", "-in", azu::test::pki_file(file), "-noout", which, "-nameopt", opts});
  EXPECT_TRUE(r.ok()) << r.err;
  std::string s = r.out;
  s = s.substr(s.find('=') + 1);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string strip_cr(std::string s) {
  std::string o;
  for (char c : s)
    if (c != '\r') o += c;
  return o;
}

TEST(NameToStr, UnquotedFormsEqualOpensslsText) {
  for (const char* f : kFixtures) {
    SCOPED_TRACE(f);
    kit::Cert c = kit::cert(f);
    ASSERT_TRUE(c);
    EXPECT_EQ(kit::name_str(c->pCertInfo->Subject, 0x10000003u), openssl_name(f, "-subject", "sep_comma_plus_space,sname,utf8"));
    EXPECT_EQ(kit::name_str(c->pCertInfo->Issuer, 0x10000003u), openssl_name(f, "-issuer", "sep_comma_plus_space,sname,utf8"));
    // One attribute per line with CRLF (as the certificate getters ask for it).
    std::string lines = openssl_name(f, "-subject", "sep_multiline,sname,utf8");
    std::string expect;
    for (size_t i = 0; i < lines.size();) {
      size_t e = lines.find('\n', i);
      if (e == std::string::npos) e = lines.size();
      std::string l = lines.substr(i, e - i);
      size_t k = l.find_first_not_of(' ');
      if (k != std::string::npos) expect += (expect.empty() ? "" : "\n") + l.substr(k);
      i = e + 1;
    }
    std::string ours = kit::name_str(c->pCertInfo->Subject, 0x18000003u);
    EXPECT_EQ(strip_cr(ours), expect);
    EXPECT_EQ(ours.find('\n') == std::string::npos || ours[ours.find('\n') - 1] == '\r', true);
  }
}

TEST(NameToStr, QuotingFormsAndTypes) {
  kit::Cert m = kit::cert("multirdn.crt");
  const auto& s = m->pCertInfo->Subject;
  EXPECT_EQ(kit::name_str(s, CERT_X500_NAME_STR), "C=RU, O=\"Azu Test, \"\"Quoted\"\"\", OU=Dept + CN=Multi, CN=\" padded \"");
  EXPECT_EQ(kit::name_str(s, 0x08000003u), "C=RU\r\nO=\"Azu Test, \"\"Quoted\"\"\"\r\nOU=Dept + CN=Multi\r\nCN=\" padded \"");
  EXPECT_EQ(kit::name_str(s, 0x18000003u), "C=RU\r\nO=Azu Test, \"Quoted\"\r\nOU=Dept + CN=Multi\r\nCN= padded ");
  EXPECT_EQ(kit::name_str(s, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG), "RU, Azu Test, \"Quoted\", Dept + Multi,  padded ");
  EXPECT_EQ(kit::name_str(s, CERT_OID_NAME_STR), "2.5.4.6=RU, 2.5.4.10=\"Azu Test, \"\"Quoted\"\"\", 2.5.4.11=Dept + 2.5.4.3=Multi, 2.5.4.3=\" padded \"");

  // Every character that asks for quotes.
  for (std::wstring ch : {L",", L"+", L"=", L"<", L">", L"#", L";", L"\\\""}) {
    std::wstring v = L"a" + (ch == L"\\\"" ? std::wstring(L"\"\"") : ch) + L"b";
    Bytes der = kit::name_der(L"CN=\"" + v + L"\"");
    ASSERT_FALSE(der.empty());
    std::string t = kit::name_str(der, CERT_X500_NAME_STR);
    EXPECT_EQ(t.substr(0, 4), "CN=\"") << t;
    EXPECT_EQ(t.back(), '"') << t;
  }
  EXPECT_EQ(kit::name_str(kit::name_der(L"CN=plain"), CERT_X500_NAME_STR), "CN=plain");
  // A value that starts or ends with a blank the reader would trim (a tab as much as a space) is
  // quoted, so that the text reads back to the same name.
  for (std::wstring v : {L"\ta", L"a\t", L"\t\t", L" a"}) {
    Bytes der = kit::name_der(L"CN=\"" + v + L"\"");
    ASSERT_FALSE(der.empty());
    std::string t = kit::name_str(der, CERT_X500_NAME_STR);
    EXPECT_EQ(t.substr(0, 4), "CN=\"") << t;
    std::wstring wide(t.begin(), t.end());
    EXPECT_EQ(kit::name_der(wide), der) << t;
  }

  // Sizes: the count includes the NUL; a short buffer gets a terminated prefix.
  DWORD need = CertNameToStrA(kEnc, const_cast<CERT_NAME_BLOB*>(&s), CERT_X500_NAME_STR, nullptr, 0);
  char small[5];
  EXPECT_EQ(CertNameToStrA(kEnc, const_cast<CERT_NAME_BLOB*>(&s), CERT_X500_NAME_STR, small, 5), 5u);
  EXPECT_STREQ(small, "C=RU");
  EXPECT_GT(need, 5u);
}

TEST(NameToStr, KeyTableUnknownOidsAndNonStringValues) {
  std::wstring text = L"CN=a, SN=b, G=c, I=d, T=e, O=f, OU=g, L=h, S=i, STREET=j, C=RU, E=x@y.z, "
                      L"DC=k, SERIALNUMBER=1, PostalCode=123, INN=123456789012, INNLE=1234567890, "
                      L"OGRN=1234567890123, OGRNIP=123456789012345, SNILS=12345678901";
  Bytes der = kit::name_der(text, CERT_X500_NAME_STR);
  ASSERT_FALSE(der.empty());
  std::string narrow;
  for (wchar_t c : text) narrow += static_cast<char>(c);
  EXPECT_EQ(kit::name_str(der, CERT_X500_NAME_STR), narrow);
  // Value types, as openssl reads them.
  azu::test::ProcessOptions o;
  o.input = std::string(der.begin(), der.end());
  auto r = azu::test::run_openssl({"asn1parse", "-inform", "DER"}, o);
  ASSERT_TRUE(r.ok()) << r.err;
  for (const char* want : {"countryName", "emailAddress", "domainComponent", "postalCode", ":INN\n",
                           ":OGRN\n", ":SNILS\n", "NUMERICSTRING     :123456789012\n", "IA5STRING         :x@y.z",
                           "PRINTABLESTRING   :RU"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

  // An unknown OID and a value that is not a string.
  CERT_RDN_ATTR a[1] = {{const_cast<LPSTR>("1.2.3.4"), CERT_RDN_ENCODED_BLOB, {3, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("\x02\x01\x05"))}}};
  CERT_RDN rdn{1, a};
  CERT_NAME_INFO ni{1, &rdn};
  DWORD cb = 64;
  Bytes enc(cb);
  ASSERT_TRUE(CryptEncodeObject(kEnc, X509_NAME, &ni, enc.data(), &cb));
  enc.resize(cb);
  EXPECT_EQ(kit::name_str(enc, CERT_X500_NAME_STR), "OID.1.2.3.4=#020105");

  // Octets above 127 in a PrintableString or an IA5String read as Latin-1, so the text stays UTF-8
  // (openssl prints them so too).
  const Bytes latin = {0x30, 0x19, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 0xCF, 0x55,
                       0x31, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x16, 0x01, 0xE9};
  EXPECT_EQ(kit::name_str(latin, CERT_X500_NAME_STR), "C=\xC3\x8FU, CN=\xC3\xA9");

  // A value holding a NUL is given in its DER form: the text goes on to the end of the name.
  const Bytes nul = {0x30, 0x1A, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 0x61, 0x00,
                     0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 0x52, 0x55};
  EXPECT_EQ(kit::name_str(nul, CERT_X500_NAME_STR), "CN=#0C026100, C=RU");

  // Values that are not strings: well-formed ones are given in their DER form, malformed DER
  // makes the whole name unreadable.
  auto one_value = [](Bytes value) {
    Bytes atv = {0x06, 0x03, 0x55, 0x04, 0x03};
    atv.insert(atv.end(), value.begin(), value.end());
    Bytes set = {0x30, static_cast<uint8_t>(atv.size())};
    set.insert(set.end(), atv.begin(), atv.end());
    Bytes rdn = {0x31, static_cast<uint8_t>(set.size())};
    rdn.insert(rdn.end(), set.begin(), set.end());
    Bytes name = {0x30, static_cast<uint8_t>(rdn.size())};
    name.insert(name.end(), rdn.begin(), rdn.end());
    return name;
  };
  const struct {
    Bytes value;
    const char* text;  // "" when refused
  } values[] = {
      {{0x01, 0x01, 0xFF}, "CN=#0101FF"},
      {{0x05, 0x00}, "CN=#0500"},
      {{0x06, 0x02, 0x2A, 0x03}, "CN=#06022A03"},
      {{0x03, 0x02, 0x07, 0x80}, "CN=#03020780"},
      {{0x30, 0x03, 0x01, 0x01, 0x09}, "CN=#3003010109"},  // nested contents are not looked into
      {{0xA0, 0x01, 0x00}, "CN=#A00100"},
      {{0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}, ""},  // BOOLEAN of 8 octets
      {{0x01, 0x01, 0x01}, ""},                    // BOOLEAN neither 00 nor FF
      {{0x02, 0x00}, ""},                          // empty INTEGER
      {{0x02, 0x02, 0x00, 0x05}, ""},              // INTEGER not minimal
      {{0x05, 0x01, 0x00}, ""},                    // NULL with contents
      {{0x06, 0x02, 0x2A, 0x83}, ""},              // OID ending inside a sub-identifier
      {{0x03, 0x01, 0x01}, ""},                    // BIT STRING with unused bits and no octets
      {{0x1E, 0x03, 0x00, 0x41, 0x00}, ""},        // BMPString of an odd length
      {{0x1C, 0x02, 0x00, 0x41}, ""},              // UniversalString of a part character
      {{0x1C, 0x04, 0x41, 0x7A, 0x75, 0x20}, ""},  // UniversalString beyond U+10FFFF
      {{0x1C, 0x04, 0x00, 0x00, 0xD8, 0x00}, ""},  // UniversalString of a surrogate
      {{0x1C, 0x04, 0x00, 0x01, 0xF6, 0x00}, "CN=\xF0\x9F\x98\x80"},
      {{0x1E, 0x04, 0xDB, 0x65, 0x73, 0x74}, ""},  // BMPString of a lone high surrogate
      {{0x1E, 0x02, 0xDC, 0x00}, ""},              // BMPString of a lone low surrogate
      {{0x1E, 0x04, 0xD8, 0x3D, 0xDE, 0x00}, "CN=\xF0\x9F\x98\x80"},
      {{0x21, 0x03, 0x04, 0x01, 0x41}, ""},        // BOOLEAN in constructed form
      {{0x2C, 0x03, 0x04, 0x01, 0x41}, ""},        // constructed UTF8String
      {{0x10, 0x00}, ""},                          // SEQUENCE in primitive form
      {{0x0C, 0x02, 0xC3, 0x28}, ""},              // UTF8String that is not UTF-8
  };
  for (const auto& v : values) {
    CSP_SetLastError(0);
    EXPECT_EQ(kit::name_str(one_value(v.value), CERT_X500_NAME_STR), v.text) << v.text;
  }

  // Not a name: an empty text.
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  CSP_SetLastError(0);
  EXPECT_EQ(kit::name_str(junk, CERT_X500_NAME_STR), "");
  EXPECT_EQ(CSP_GetLastError() & 0xFFFFF000u, 0x80093000u);
}

// A context whose subject and issuer are the given names.
struct FakeCert {
  Bytes subject, issuer;
  CERT_INFO info{};
  CERT_CONTEXT ctx{};
  FakeCert(Bytes s, Bytes i) : subject(std::move(s)), issuer(std::move(i)) {
    info.Subject = {static_cast<DWORD>(subject.size()), subject.data()};
    info.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
    ctx.dwCertEncodingType = kEnc;
    ctx.pCertInfo = &info;
  }
};

std::string display(PCCERT_CONTEXT c, DWORD flags) {
  DWORD n = CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  std::string s(n, '\0');
  EXPECT_EQ(CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, s.data(), n), n);
  s.resize(n - 1);
  return s;
}

TEST(DisplayName, FirstCnElseOElseOuElseEmailElseFirstValue) {
  kit::Cert u = kit::cert("user256.crt");
  EXPECT_EQ(display(u.get(), 0), "user256");
  EXPECT_EQ(display(u.get(), CERT_NAME_ISSUER_FLAG), "Azu Test CA");
  struct Row {
    std::wstring name;
    std::string shown;
  } rows[] = {
      {L"C=RU, CN=first, CN=second", "first"},
      {L"C=RU, OU=unit, O=org", "org"},
      {L"C=RU, L=Moscow, OU=unit", "unit"},
      {L"C=RU, E=a@b.c", "a@b.c"},
      {L"L=Moscow, C=RU", "Moscow"},
      {L"CN=\u041F\u0440\u0438\u0432\u0435\u0442", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // UTF-8 out
  };
  for (const auto& r : rows) {
    FakeCert f(kit::name_der(r.name, CERT_X500_NAME_STR), kit::name_der(L"CN=issuer", CERT_X500_NAME_STR));
    EXPECT_EQ(display(&f.ctx, 0), r.shown);
    EXPECT_EQ(display(&f.ctx, CERT_NAME_ISSUER_FLAG), "issuer");
  }
  // A CN holding a NUL is shown in its DER form, never cut at the NUL.
  FakeCert nul(Bytes{0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x04, 0x61, 0x00, 0x62,
                     0x63},
               kit::name_der(L"CN=issuer", CERT_X500_NAME_STR));
  EXPECT_EQ(display(&nul.ctx, 0), "#0C0461006263");
  // Never fails: an empty name, a broken name and a null context all give "".
  FakeCert empty(kit::name_der(L"", CERT_X500_NAME_STR), Bytes{0x30, 0x05, 0x00});
  EXPECT_EQ(display(&empty.ctx, 0), "");
  EXPECT_EQ(display(&empty.ctx, CERT_NAME_ISSUER_FLAG), "");
  EXPECT_EQ(CertGetNameStringA(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
  char small[4];
  EXPECT_EQ(CertGetNameStringA(u.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, 4), 4u);
  EXPECT_STREQ(small, "use");
}

TEST(StrToName, ReverseNoPlusQuotesBlanksAndKeys) {
  auto text = [](const std::wstring& t, DWORD type) { return kit::name_str(kit::name_der(t, type), CERT_X500_NAME_STR); };
  const DWORD plain = CERT_X500_NAME_STR;
  const DWORD callers = 0x22000003u;  // REVERSE | NO_PLUS | X.500
  EXPECT_EQ(text(L"CN=a, O=b, C=RU", plain), "CN=a, O=b, C=RU");
  EXPECT_EQ(text(L"CN=a, O=b, C=RU", callers), "C=RU, O=b, CN=a");  // the last text RDN is encoded first
  EXPECT_EQ(text(L"CN=a+OU=b, O=c", plain), "CN=a + OU=b, O=c");
  EXPECT_EQ(text(L"CN=a+OU=b, O=c", callers), "O=c, CN=\"a+OU=b\"");
  EXPECT_EQ(text(L"CN=a+b, O=c", plain), "");  // without NO_PLUS "b" is a key without "="
  EXPECT_EQ(text(L"  CN  =  spaced value  ;O=semi", plain), "CN=spaced value, O=semi");
  EXPECT_EQ(text(L"O=\"x, y\", CN=\"say \"\"hi\"\"\"", plain), "O=\"x, y\", CN=\"say \"\"hi\"\"\"");
  EXPECT_EQ(text(L"OID.2.5.4.3=a, 2.5.4.10=b, cn=c, 1.2.3.4=d", plain), "CN=a, O=b, CN=c, OID.1.2.3.4=d");
  EXPECT_EQ(text(L"CN=\" padded \"", plain), "CN=\" padded \"");
  // Value types: PrintableString when possible, else UTF8String.
  Bytes der = kit::name_der(L"CN=ascii, O=\u041E\u041E\u041E, C=RU", plain);
  Bytes rec = kit::decode(X509_NAME, der);
  const auto* ni = reinterpret_cast<const CERT_NAME_INFO*>(rec.data());
  ASSERT_EQ(ni->cRDN, 3u);
  EXPECT_EQ(ni->rgRDN[0].rgRDNAttr[0].dwValueType, CERT_RDN_PRINTABLE_STRING);
  EXPECT_EQ(ni->rgRDN[1].rgRDNAttr[0].dwValueType, CERT_RDN_UTF8_STRING);
  EXPECT_EQ(ni->rgRDN[2].rgRDNAttr[0].dwValueType, CERT_RDN_PRINTABLE_STRING);
  EXPECT_EQ(kit::name_str(der, plain), "CN=ascii, O=\xD0\x9E\xD0\x9E\xD0\x9E, C=RU");
  // The same country attribute as openssl wrote for the CA's name.
  kit::Cert ca = kit::cert("ca.crt");
  Bytes ca_der(ca->pCertInfo->Subject.pbData, ca->pCertInfo->Subject.pbData + ca->pCertInfo->Subject.cbData);
  Bytes ours = kit::name_der(L"C=RU, O=Azu Test, CN=Azu Test CA", plain);
  // openssl used UTF8String for O and CN: only the C values agree byte for byte.
  EXPECT_EQ(kit::hex(Bytes(ours.begin() + 2, ours.begin() + 15)), kit::hex(Bytes(ca_der.begin() + 2, ca_der.begin() + 15)));
}

TEST(StrToName, MalformedTextPointsAtTheFault) {
  struct Row {
    std::wstring text;
    size_t at;
  } rows[] = {
      {L"CN", 0}, {L"XX=1", 0}, {L"CN=a, =b", 6}, {L"CN=\"open", 3}, {L"CN=\"a\" b", 7},
      {L"CN=a,", 5}, {L"CN=a, 9.1=b", 6}, {L"CN=a\"b", 4}, {L"OID.x=1", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.text.begin(), r.text.end()));
    DWORD cb = 0;
    LPCWSTR bad = nullptr;
    CSP_SetLastError(0);
    EXPECT_FALSE(CertStrToNameW(kEnc, r.text.c_str(), 0x22000003u, nullptr, nullptr, &cb, &bad));
    EXPECT_EQ(CSP_GetLastError(), 0x80092023u);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(static_cast<size_t>(bad - r.text.c_str()), r.at);
  }
  DWORD cb = 0;
  EXPECT_FALSE(CertStrToNameW(kEnc, nullptr, 0x22000003u, nullptr, nullptr, &cb, nullptr));
  EXPECT_EQ(CSP_GetLastError(), 0x80070057u);
  // Two calls, short buffer.
  ASSERT_TRUE(CertStrToNameW(kEnc, L"CN=abc", CERT_X500_NAME_STR, nullptr, nullptr, &cb, nullptr));
  BYTE small[4];
  DWORD n = 4;
  EXPECT_FALSE(CertStrToNameW(kEnc, L"CN=abc", CERT_X500_NAME_STR, nullptr, small, &n, nullptr));
  EXPECT_EQ(CSP_GetLastError(), 234u);
  EXPECT_EQ(n, cb);
}

}  // namespace
