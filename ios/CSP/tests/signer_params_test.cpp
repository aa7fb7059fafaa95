// The signing module's parameter dictionary and the encryption module's cipher names: pure
// readings, no provider.
#include <gtest/gtest.h>

#include "ios/CSP/CSP_Cipher.h"
#include "ios/CSP/CSP_Signer.h"

namespace {

using jshost::Dictionary;
using jshost::Value;

// Gives a failed comparison a readable word in place of a number. The switch has no default, so
// compilers that check enum switches can warn when a kind is added; the return after it serves
// values outside the enum.
const char* kindName(SignKind k) {
  switch (k) {
    case SignKind::Plain: return "plain";
    case SignKind::Timestamp: return "timestamp";
    case SignKind::CadesT: return "cades-t";
    case SignKind::CadesXL1: return "cades-xl1";
  }
  return "?";
}

// A dictionary with the standard and the two stamp flags; a null Value leaves the key out.
Value standardDictionary(const Value& standard, const Value& signatureStamp, const Value& contentStamp) {
  Dictionary d;
  if (!standard.isNull()) d["signStandart"] = standard;
  if (!signatureStamp.isNull()) d["signTimestamp"] = signatureStamp;
  if (!contentStamp.isNull()) d["signTimestampData"] = contentStamp;
  return Value(d);
}

TEST(SignParams, TheStandardTablePicksTheParameters) {
  // A null Value, which standardDictionary turns into a missing key.
  const Value none;
  // The two CAdES standards ignore the stamp flags and leave the stamp kind at 0. For "CMS" the
  // flags add up: signTimestamp gives 2 and signTimestampData gives 1, so both give 3, and with
  // neither the kind falls back to Plain.
  const struct {
    Value standard, signatureStamp, contentStamp;
    SignKind kind;
    uint32_t stampKind;
  } cases[] = {
      {Value("CAdES-X Long Type 1"), none, none, SignKind::CadesXL1, 0},
      {Value("CAdES-X Long Type 1"), Value(true), Value(true), SignKind::CadesXL1, 0},
      {Value("CAdES-T"), none, none, SignKind::CadesT, 0},
      {Value("CAdES-T"), Value(true), Value(1), SignKind::CadesT, 0},
      {Value("CMS"), Value(true), none, SignKind::Timestamp, 2},
      {Value("CMS"), none, Value(true), SignKind::Timestamp, 1},
      {Value("CMS"), Value(true), Value(true), SignKind::Timestamp, 3},
      {Value("CMS"), none, none, SignKind::Plain, 0},
      {Value("CMS"), Value(false), Value(false), SignKind::Plain, 0},
      // Exact comparison: another spelling, a missing standard or any other text is plain CMS.
      {Value("cms"), Value(true), Value(true), SignKind::Plain, 0},
      {Value("CAdES-X Long Type 1 "), none, none, SignKind::Plain, 0},
      {none, Value(true), Value(true), SignKind::Plain, 0},
      {Value(""), Value(true), none, SignKind::Plain, 0},
  };
  for (const auto& c : cases) {
    const SignParams p = readSignParams(standardDictionary(c.standard, c.signatureStamp, c.contentStamp));
    // The rows share one check, so the trace names the three inputs of the row that failed.
    SCOPED_TRACE(jshost::textForm(&c.standard) + " " + jshost::textForm(&c.signatureStamp) + " " +
                 jshost::textForm(&c.contentStamp));
    EXPECT_STREQ(kindName(p.kind), kindName(c.kind));
    EXPECT_EQ(p.stampKind, c.stampKind);
  }
  EXPECT_EQ(readSignParams(Value(Dictionary{})).standard, "(null)") << "a missing standard keeps its \"(null)\" text";
}

// The number 1 counts as on whether it is an integer or a double, but 2 does not, although C++
// would convert it to true. Texts stay off whatever they say.
TEST(SignParams, FlagsAreOnOnlyForTrueAndOne) {
  const struct {
    Value flag;
    bool on;
  } cases[] = {
      {Value(true), true}, {Value(1), true}, {Value(1.0), true}, {Value("true"), false}, {Value("1"), false},
      {Value(false), false}, {Value(0), false}, {Value(2), false}, {Value(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(jshost::textForm(&c.flag));
    // The last row stores a null under the key; the check after the loop covers a key that is not
    // there at all.
    EXPECT_EQ(readSignParams(Value(Dictionary{{"isDetached", c.flag}})).detached, c.on);
  }
  EXPECT_FALSE(readSignParams(Value(Dictionary{})).detached) << "missing";
}

TEST(SignParams, ConnectionAndPinTextsReadEmptyWhenMissingOrNull) {
  const char* const keys[] = {"proxyServerUrl", "login", "password", "addressOfTsp", "addressOfOcsp", "nfcPassword"};
  // Proxy, login and password serve both the time-stamp and the OCSP connection. Joining the two
  // fields with a bar lets one comparison show that both were filled: "v" must give "v|v", and a
  // value that reached only one side would give "v|" or "|v".
  auto field = [](const SignParams& p, const std::string& key) -> std::string {
    if (key == "proxyServerUrl") return p.tsp.proxy + "|" + p.ocsp.proxy;
    if (key == "login") return p.tsp.user + "|" + p.ocsp.user;
    if (key == "password") return p.tsp.password + "|" + p.ocsp.password;
    if (key == "addressOfTsp") return p.tsp.address;
    if (key == "addressOfOcsp") return p.ocsp.address;
    return p.nfcPassword;
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const bool both = std::string(key) == "proxyServerUrl" || std::string(key) == "login" ||
                      std::string(key) == "password";
    // Two empty fields still have the bar between them.
    const std::string empty = both ? "|" : "";
    EXPECT_EQ(field(readSignParams(Value(Dictionary{})), key), empty) << "missing";
    EXPECT_EQ(field(readSignParams(Value(Dictionary{{key, Value()}})), key), empty) << "null";
    EXPECT_EQ(field(readSignParams(Value(Dictionary{{key, Value("")}})), key), empty) << "empty";
    EXPECT_EQ(field(readSignParams(Value(Dictionary{{key, Value("v")}})), key), both ? "v|v" : "v") << "given";
  }
  // The other texts keep their text form: a missing encoding still fails where it is turned
  // into a format.
  const SignParams p = readSignParams(Value(Dictionary{{"encoding", Value()}, {"serialNumber", Value(42)}}));
  // signEncoding is missing and reads "(null)", while encoding is present as a null and reads
  // "<null>". Neither becomes empty, unlike the connection texts above.
  EXPECT_EQ(p.signEncoding, "(null)");
  EXPECT_EQ(p.encoding, "<null>");
  // A number given for a text field is taken over in its decimal form.
  EXPECT_EQ(p.serialNumber, "42");
  EXPECT_EQ(p.category, "(null)");
}

TEST(SignParams, ProxyAuthenticationNeedsBothUserAndPassword) {
  // A null user means that the login key is left out, as opposed to an empty login; both must lead
  // to anonymous access.
  const struct {
    const char* user;
    const char* password;
    ConnectionSettings::enumAuthTypes auth;
  } cases[] = {
      {"u", "p", ConnectionSettings::AUTH_BASIC},
      {"u", "", ConnectionSettings::AUTH_ANONYMOUS},
      {"", "p", ConnectionSettings::AUTH_ANONYMOUS},
      {nullptr, "p", ConnectionSettings::AUTH_ANONYMOUS},
  };
  for (const auto& c : cases) {
    // The standard is CAdES-T so that makeCadesParams below has a type to set, and only the
    // time-stamp address is given so that the OCSP one can be seen to stay empty.
    Dictionary d{{"password", Value(c.password)}, {"proxyServerUrl", Value("http://127.0.0.1:1")},
                 {"addressOfTsp", Value("http://127.0.0.1:2/tsp")}, {"signStandart", Value("CAdES-T")}};
    if (c.user != nullptr) d["login"] = Value(c.user);
    SCOPED_TRACE(std::string(c.user ? c.user : "(missing)") + "/" + c.password);
    const SignParams p = readSignParams(Value(d));
    // The choice is made once for both connections, from the same user and password.
    EXPECT_EQ(p.tsp.authType, c.auth);
    EXPECT_EQ(p.ocsp.authType, c.auth);
    KorvaneHandle<CadesParams> cades = makeCadesParams(p);
    EXPECT_EQ(cades->getCadesType(), CADES_TYPE_T);
    KorvaneHandle<ConnectionSettings> tsp = cades->getConnSettings();
    EXPECT_EQ(tsp->GetProxyAuthType(), c.auth);
    EXPECT_EQ(tsp->GetProxyAddress(), "http://127.0.0.1:1");
    // Anonymous access does not clear what was given: in the row with a user and no password, the
    // name "u" still reaches the settings, and only the authentication type changes.
    EXPECT_EQ(tsp->GetProxyUserName(), c.user ? c.user : "");
    EXPECT_EQ(tsp->GetProxyPassword(), c.password);
    EXPECT_EQ(tsp->GetAddress(), "http://127.0.0.1:2/tsp");
    EXPECT_EQ(cades->getOcspSettings()->GetAddress(), "") << "no OCSP address given: none set";
  }
}

TEST(SignParams, BuildersLeaveOutWhatTheDictionaryLeftOut) {
  const SignParams p = readSignParams(Value(Dictionary{{"signStandart", Value("CMS")}, {"signTimestamp", Value(true)},
                                                       {"signTimestampData", Value(true)}}));
  KorvaneHandle<TimestampParams> t = makeTimestampParams(p);
  // Both flags are on, so the stamp type is 2 + 1 = 3.
  EXPECT_EQ(t->getStampType(), static_cast<enmStampType>(3));
  // The settings object exists even when the dictionary names no address or proxy. The check is an
  // assertion because the lines below read through the handle.
  ASSERT_FALSE(t->getConnSettings().isEmpty());
  EXPECT_EQ(t->getConnSettings()->GetProxyAddress(), "") << "a missing proxy sets none, not \"(null)\"";
  EXPECT_EQ(t->getConnSettings()->GetAddress(), "");
  EXPECT_EQ(makeCadesParams(readSignParams(Value(Dictionary{{"signStandart", Value("CAdES-X Long Type 1")}})))
                ->getCadesType(),
            CADES_TYPE_X_LONG_TYPE_1);
}

TEST(CipherNames, OnlyTheExactCyrillicNamesPickThe2015Ciphers) {
  // Names are matched as exact bytes, so a missing full stop, a leading space, another letter case
  // or a single Latin letter that looks Cyrillic is enough to miss. A miss is no failure: an
  // unknown or empty name gets the same cipher as "ГОСТ 28147-89", so a caller cannot tell from
  // the result that a name was mistyped.
  const struct {
    const char* name;
    EncryptAlg::ENCRYPT_ALG alg;
  } cases[] = {
      {"ГОСТ Р 34.12-2015 Куз.", EncryptAlg::ENCRYPT_ALG_KUZNYECHIK},
      {"ГОСТ Р 34.12-2015 Маг.", EncryptAlg::ENCRYPT_ALG_MAGMA},
      {"ГОСТ Р 34.12-2015 Маг", EncryptAlg::ENCRYPT_ALG_GOST_28147},   // no final full stop
      {"ГОСТ Р 34.12-2015 Куз", EncryptAlg::ENCRYPT_ALG_GOST_28147},
      {"GOST P 34.12-2015 Куз.", EncryptAlg::ENCRYPT_ALG_GOST_28147},  // Latin look-alikes
      {"ГОСТ Р 34.12-2015 Kуз.", EncryptAlg::ENCRYPT_ALG_GOST_28147},  // a Latin K
      {"гост р 34.12-2015 куз.", EncryptAlg::ENCRYPT_ALG_GOST_28147},
      {" ГОСТ Р 34.12-2015 Куз.", EncryptAlg::ENCRYPT_ALG_GOST_28147},
      {"ГОСТ 28147-89", EncryptAlg::ENCRYPT_ALG_GOST_28147},
      {"", EncryptAlg::ENCRYPT_ALG_GOST_28147},
  };
  for (const auto& c : cases) EXPECT_EQ(contentCipherOfName(c.name), c.alg) << c.name;
}

}  // namespace
