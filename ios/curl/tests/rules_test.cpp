// The rules of the HTTP methods that need no network: the Basic value, the final status line,
// redirect decisions, method and header checks, the chain information's certificates and strict
// UTF-8.
#include "ios/curl/HttpRules.h"

#include <gtest/gtest.h>

namespace {

using namespace http_rules;

// Copies the wiping buffer into a plain string so that EXPECT_EQ can compare and print it.
std::string text(const azu::SecureBytes& b) { return std::string(b.begin(), b.end()); }
azu::SecureBytes secret(const std::string& s) { return azu::SecureBytes(s.begin(), s.end()); }

TEST(HttpRules, BasicValueIsOneLine) {
  // "enroll:" is 7 bytes, two groups of three and one left over, hence 12 characters ending in two
  // padding signs. The colon is present even with an empty password.
  EXPECT_EQ(text(basicAuthorization("enroll", secret(""))), "Basic ZW5yb2xsOg==");
  EXPECT_EQ(text(basicAuthorization("Aladdin", secret("open sesame"))), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // "логин:пароль" as UTF-8.
  EXPECT_EQ(text(basicAuthorization("\xD0\xBB\xD0\xBE\xD0\xB3\xD0\xB8\xD0\xBD", secret("\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"))),
            "Basic 0LvQvtCz0LjQvTrQv9Cw0YDQvtC70Yw=");
  // The added colon makes the input exactly length bytes. 49 bytes give 68 characters, just past
  // the 64 at which CryptBinaryToStringA would break a line without NOCRLF; 200 bytes give several
  // such lines.
  for (size_t length : {49u, 200u}) {
    const std::string value = text(basicAuthorization(std::string(length - 1, 'u'), secret("")));
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << length;
    // Six characters of "Basic " plus four for every started group of three bytes: 6 + 17 * 4 = 74
    // for 49, and 6 + 67 * 4 = 274 for 200.
    EXPECT_EQ(value.size(), 6 + (length + 2) / 3 * 4) << length;
  }
}

TEST(HttpRules, FinalStatusLine) {
  const std::vector<std::string> ok = {"HTTP/1.1", "200", "OK"};
  // The interim 100 and, in the next case, the 302 come first in the text; each later status line
  // replaces the words of the one before.
  EXPECT_EQ(finalStatusWords("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n"), ok);
  EXPECT_EQ(finalStatusWords("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"), ok);
  // HTTP/2 has no reason phrase, so callers may get two words and cannot count on a third.
  EXPECT_EQ(finalStatusWords("HTTP/2 200\r\n\r\n"), (std::vector<std::string>{"HTTP/2", "200"}));
  EXPECT_TRUE(finalStatusWords("").empty());
  // A status line counts only when "HTTP/" opens the line, not when it stands inside a header's
  // value.
  EXPECT_TRUE(finalStatusWords("X-Not: HTTP/1.1 200 OK\r\n").empty());
}

TEST(HttpRules, RedirectDecisions) {
  // The original origin for every row, also for those whose current address is http. That is why
  // "http to http, other methods" is followed but is not the same origin: scheme and port both
  // differ from this one.
  const Origin a{"https", "example.test", 443};
  // One call of decideRedirect and the four results expected from it. location is the resolved
  // address, and an empty one stands for a response without the header.
  struct Row {
    const char* name;
    long status;
    const char* location;
    const char* method;
    const char* current;
    bool httpsOnly;
    int followed;
    bool follow;
    const char* refusal;
    bool same;
    bool get;
  };
  // Refused rows expect same and get to be false because decideRedirect returns before it sets
  // them. The last two rows pin the limit from both sides: 9 followed still allows one more, 10
  // does not.
  const Row rows[] = {
      {"final", 200, "", "GET", "https://example.test/", false, 0, false, "", false, false},
      {"redirect without Location", 302, "", "GET", "https://example.test/", false, 0, false, "", false, false},
      {"same origin, host case", 302, "https://EXAMPLE.test/b", "GET", "https://example.test/", false, 0, true, "", true, false},
      {"explicit default port", 307, "https://example.test:443/b", "POST", "https://example.test/", false, 0, true, "", true, false},
      {"other port", 307, "https://example.test:8443/b", "POST", "https://example.test/", false, 0, true, "", false, false},
      {"other host", 308, "https://other.test/b", "PUT", "https://example.test/", false, 0, true, "", false, false},
      {"https to http, JSON methods", 302, "http://example.test/b", "GET", "https://example.test/", true, 0, false,
       "Redirect to a non-HTTPS address refused: http://example.test/b", false, false},
      {"https to http, other methods", 302, "http://example.test/b", "GET", "https://example.test/", false, 0, false,
       "Redirect to a non-HTTPS address refused: http://example.test/b", false, false},
      {"http to http, JSON methods", 302, "http://example.test/b", "GET", "http://example.test/", true, 0, false,
       "Redirect to a non-HTTPS address refused: http://example.test/b", false, false},
      {"http to http, other methods", 302, "http://example.test/b", "GET", "http://example.test/", false, 0, true, "",
       false, false},
      {"other scheme", 302, "ftp://example.test/b", "GET", "http://example.test/", false, 0, false,
       "Redirect to a non-HTTPS address refused: ftp://example.test/b", false, false},
      {"303 makes a GET", 303, "https://example.test/b", "PUT", "https://example.test/", false, 0, true, "", true, true},
      {"303 keeps HEAD", 303, "https://example.test/b", "HEAD", "https://example.test/", false, 0, true, "", true, false},
      {"302 after POST", 302, "https://example.test/b", "POST", "https://example.test/", false, 0, true, "", true, true},
      {"302 keeps PUT", 302, "https://example.test/b", "PUT", "https://example.test/", false, 0, true, "", true, false},
      {"tenth hop", 302, "https://example.test/b", "GET", "https://example.test/", false, 9, true, "", true, false},
      {"eleventh hop", 302, "https://example.test/b", "GET", "https://example.test/", false, 10, false,
       "Maximum (10) redirects followed", false, false},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share the same four checks.
    SCOPED_TRACE(row.name);
    const Redirect r = decideRedirect(row.status, row.location, row.method, a, row.current, row.httpsOnly, row.followed);
    EXPECT_EQ(r.follow, row.follow);
    EXPECT_EQ(r.refusal, row.refusal);
    EXPECT_EQ(r.sameOrigin, row.same);
    EXPECT_EQ(r.becomesGet, row.get);
  }
  // Relative and scheme-relative Locations arrive resolved by libcurl; the origin of each form.
  EXPECT_EQ(originOf("http://Example.test"), (Origin{"http", "example.test", 80}));
  EXPECT_EQ(originOf("https://example.test:8443/x?y"), (Origin{"https", "example.test", 8443}));
  // The file scheme is refused for not being http or https, the next one for having no scheme at
  // all.
  EXPECT_FALSE(originOf("file:///etc/passwd"));
  EXPECT_FALSE(originOf("/relative"));
}

TEST(HttpRules, TokensAndHeaderLines) {
  // The last method strings together most of the punctuation a token may hold, with a letter first
  // and a digit last.
  for (const char* ok : {"GET", "POST", "PROPFIND", "M-SEARCH", "x!#$%&'*+.^_`|~9"}) EXPECT_TRUE(isToken(ok)) << ok;
  // The rejected ones cover the empty text, a space, a CR LF that would start a new header, a
  // separator and bytes outside ASCII.
  for (const char* bad : {"", "GET /", "GET\r\nX: y", "G(T", "\xD0\x93"}) EXPECT_FALSE(isToken(bad)) << bad;
  EXPECT_TRUE(isHeaderLine("X-Token: abc"));
  EXPECT_FALSE(isHeaderLine("X-Token: a\r\nX-Other: b"));
  EXPECT_FALSE(isHeaderLine("X-Token: a\n"));
  // The length 12 keeps the NUL and the "b" after it; built from the bare literal, the string
  // would end at "a" and pass.
  EXPECT_FALSE(isHeaderLine(std::string("X-Token: a\0b", 12)));
}

TEST(HttpRules, CertificatesOfTheChainInformation) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  const std::vector<std::vector<std::string>> info = {
      // A subject that holds the BEGIN marker does not start a certificate.
      {"Subject:CN=-----BEGIN CERTIFICATE-----", "Cert:" + pem + "\n", "Signature:00"},
      {"Subject:CN=no certificate here"},
      {"Cert:" + pem},
  };
  // Three entries give two certificates: the subject-only entry is skipped, and the newline after
  // the first END marker is cut off, so both results equal pem.
  EXPECT_EQ(certificatesOf(info), (std::vector<std::string>{pem, pem}));
  EXPECT_TRUE(certificatesOf({{"Cert:no markers"}}).empty());
}

TEST(HttpRules, StrictUtf8) {
  EXPECT_TRUE(isStrictUtf8(""));
  // Holds a two-byte character (D0 BF) and a four-byte one (F0 9F 98 80, U+1F600) among plain
  // ASCII.
  EXPECT_TRUE(isStrictUtf8("{\"a\": \"\xD0\xBF\xF0\x9F\x98\x80\"}"));
  EXPECT_FALSE(isStrictUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isStrictUtf8("\xE0\x80\xAF"));      // overlong, three bytes
  EXPECT_FALSE(isStrictUtf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(isStrictUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isStrictUtf8("ab\xD0"));            // cut short
  // 0x30 passes as ASCII, but 0x82 is a continuation byte and cannot start a character. This is
  // how issuedReplyText tells a DER certificate with such a length from text.
  EXPECT_FALSE(isStrictUtf8(std::string("\x30\x82\x01\x00", 4)));  // DER
  // The 24 bits split into 0, 15, 60 and 16, which are A, P, 8 and Q. The leading zero byte shows
  // that the length comes from the string, not from a terminator.
  EXPECT_EQ(base64Line(std::string("\x00\xff\x10", 3)), "AP8Q");
}

}  // namespace
