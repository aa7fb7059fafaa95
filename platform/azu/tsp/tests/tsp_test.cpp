// The time-stamp client against openssl's TSA on a private loopback: granted stamps for each
// hash, refusals kept whole, imprint and nonce checks, every getter against `openssl ts -text`,
// signature and ESS binding checks, and the state rules of an empty stamp.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "azu/tsp/tsp.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "azu/status.h"
#include "kit_certs.h"
#include "peers.h"
#include "test_support.h"

namespace {

using ZudaveRoz::PKI::HResultException;
using ZudaveRoz::PKI::TSP::Client::CRequest;
using ZudaveRoz::PKI::TSP::Client::CStamp;
using azu::test::pki_file;
using azu::test::TempDir;
using azu::test::peers::hr_of;
using azu::test::peers::Peer;

constexpr int kTsaPort = 18318;
constexpr const char* kStreebog256 = "1.2.643.7.1.1.2.2";
constexpr const char* kStreebog512 = "1.2.643.7.1.1.2.3";
constexpr const char* kGost94 = "1.2.643.2.2.9";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";

struct Cert : azu::test::peers::PemCert {
  explicit Cert(const std::string& name) : PemCert(pki_file(name)) {}
};

std::vector<uint8_t> exported(const CStamp& s) {
  DWORD cb = 0;
  s.Export(nullptr, &cb);
  std::vector<uint8_t> out(cb);
  s.Export(out.data(), &cb);
  out.resize(cb);
  return out;
}

// Counts and closes.
size_t store_size(HCERTSTORE s) {
  size_t n = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) ++n;
  CertCloseStore(s, 0);
  return n;
}

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<uint8_t> bytes_of(const std::function<void(BYTE*, DWORD*)>& get) {
  DWORD cb = 0;
  get(nullptr, &cb);
  std::vector<uint8_t> out(cb);
  get(out.data(), &cb);
  out.resize(cb);
  return out;
}

// A TSA on the private loopback with its own serial file.
class TsaPeer {
 public:
  explicit TsaPeer(std::vector<std::string> switches = {}, const std::string& section = "tsa_config") {
    config_ = azu::test::peers::write_tsa_peer_config(dir_.path());
    std::vector<std::string> argv = {azu::test::peers::tsa_shim(), "--port", std::to_string(kTsaPort),
                                     "--config", config_, "--section", section, "--max-requests", "20",
                                     "--log", dir_.file("tsa.log")};
    argv.insert(argv.end(), switches.begin(), switches.end());
    peer_ = std::make_unique<Peer>(argv, kTsaPort, std::vector<std::string>{azu::test::peers::gost_conf_env()});
  }
  bool up() const { return peer_->up(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string config_;
  std::unique_ptr<Peer> peer_;
};

CRequest request_for(const char* oid, const std::string& data = "data to be stamped") {
  CRequest r;
  r.put_DataHashAlg(oid);
  r.AddData(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  r.put_TSAAddress((L"http://127.0.0.1:" + std::to_wstring(kTsaPort) + L"/").c_str());
  return r;
}

std::string field(const std::string& text, const std::string& name) {
  std::smatch m;
  std::regex re(name + ": ([^\n]*)");
  return std::regex_search(text, m, re) ? m[1].str() : std::string("<missing " + name + ">");
}

TEST(TimeStamp, GrantedForEachHashMatchesOpenssl) {
  AZU_IN_PRIVATE_NET();
  TsaPeer tsa;
  ASSERT_TRUE(tsa.up());
  Cert tsa_cert("tsa.crt");
  for (const char* oid : {kStreebog256, kStreebog512, kGost94, kSha256}) {
    SCOPED_TRACE(oid);
    CRequest req = request_for(oid);
    CStamp stamp = req.Send(true);
    EXPECT_EQ(req.get_HTTPStatus(), 200);
    EXPECT_EQ(stamp.get_Status(), 0u);
    EXPECT_EQ(stamp.get_FailInfo(), 0u);
    EXPECT_EQ(stamp.get_DataHashAlgOID(), oid);
    EXPECT_EQ(bytes_of([&](BYTE* p, DWORD* n) { stamp.get_DataHash(p, n); }),
              bytes_of([&](BYTE* p, DWORD* n) { req.get_DataHash(p, n); }));
    EXPECT_EQ(stamp.Verify(nullptr, nullptr), 0);

    const std::vector<uint8_t> token = exported(stamp);
    azu::test::write_file(tsa.dir().file("t.tst"), std::string(token.begin(), token.end()));
    auto text = azu::test::run_openssl({"ts", "-reply", "-in", tsa.dir().file("t.tst"), "-token_in",
                                        "-token_out", "-text"});
    ASSERT_TRUE(text.ok()) << text.output();
    const std::string t = text.out;
    std::vector<uint8_t> serial = bytes_of([&](BYTE* p, DWORD* n) { stamp.get_SerialNumber(p, n); });
    EXPECT_EQ(field(t, "Serial number"), "0x" + hex(serial));
    EXPECT_EQ(field(t, "Policy OID"), stamp.get_PolicyID());
    EXPECT_EQ(field(t, "Nonce"), "0x" + hex(stamp.get_Nonce()));
    EXPECT_TRUE(stamp.get_HasNonce());
    EXPECT_EQ(field(t, "Ordering"), stamp.get_Ordering() ? "yes" : "no");
    EXPECT_EQ(field(t, "Accuracy"), "0x01 seconds, 0x01F4 millis, unspecified micros");
    EXPECT_EQ(stamp.get_Accuracy(), 1500);
    // "Time stamp: Dec 16 19:45:01.123 2026 GMT"
    SYSTEMTIME st = stamp.get_Time();
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char when[64];
    snprintf(when, sizeof when, "%s %2d %02d:%02d:%02d.%03d %d GMT", months[st.wMonth - 1], st.wDay,
             st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, st.wYear);
    std::string otime = field(t, "Time stamp");
    // openssl drops trailing zeros of the fraction; compare with them restored.
    std::smatch m;
    if (std::regex_match(otime, m, std::regex(R"((.*:\d\d)(?:\.(\d+))? (\d+ GMT))"))) {
      std::string frac = m[2].str();
      while (frac.size() < 3) frac += '0';
      otime = m[1].str() + "." + frac + " " + m[3].str();
    }
    EXPECT_EQ(otime, when);
    EXPECT_EQ(field(t, "TSA"), "DirName:/C=RU/O=Azu Test/CN=tsa");
    EXPECT_NE(stamp.get_TsaName().find(L"CN=tsa"), std::wstring::npos);
    std::vector<uint8_t> gn = bytes_of([&](BYTE* p, DWORD* n) { stamp.get_TsaNameBlob(p, n); });
    ASSERT_FALSE(gn.empty());
    EXPECT_EQ(gn[0], 0xA4);  // [4] directoryName

    // The TSA certificate travels in the token and is the one bound by ESS.
    PCCERT_CONTEXT found = stamp.get_TSACertificate(nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(found->pbCertEncoded), found->cbCertEncoded),
              std::string(reinterpret_cast<char*>(tsa_cert.ctx->pbCertEncoded), tsa_cert.ctx->cbCertEncoded));
    CertFreeCertificateContext(found);
    EXPECT_GE(store_size(stamp.get_Certificates()), 1u);

    // openssl accepts the token for the same data.
    azu::test::write_file(tsa.dir().file("data"), "data to be stamped");
    auto v = azu::test::run_openssl({"ts", "-verify", "-data", tsa.dir().file("data"), "-in",
                                     tsa.dir().file("t.tst"), "-token_in", "-CAfile", pki_file("ca.crt"),
                                     "-untrusted", pki_file("tsa.crt")});
    EXPECT_NE(v.output().find("Verification: OK"), std::string::npos) << v.output();
  }
}

TEST(TimeStamp, DataInPiecesAndReadyHashGiveTheSameImprint) {
  CRequest whole;
  whole.put_DataHashAlg(kStreebog256);
  std::string data(200000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  whole.AddData(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  CRequest pieces;
  pieces.put_DataHashAlg(kStreebog256);
  for (size_t off = 0; off < data.size(); off += 65536) {
    size_t n = std::min<size_t>(65536, data.size() - off);
    pieces.AddData(reinterpret_cast<const BYTE*>(data.data() + off), static_cast<DWORD>(n));
  }
  auto h1 = bytes_of([&](BYTE* p, DWORD* n) { whole.get_DataHash(p, n); });
  auto h2 = bytes_of([&](BYTE* p, DWORD* n) { pieces.get_DataHash(p, n); });
  EXPECT_EQ(h1.size(), 32u);
  EXPECT_EQ(h1, h2);
  // A copy hashes on by itself.
  CRequest copy = pieces;
  copy.AddData(reinterpret_cast<const BYTE*>("y"), 1);
  EXPECT_NE(bytes_of([&](BYTE* p, DWORD* n) { copy.get_DataHash(p, n); }), h2);
  EXPECT_EQ(bytes_of([&](BYTE* p, DWORD* n) { pieces.get_DataHash(p, n); }), h2);
  // Defaults and argument errors.
  EXPECT_TRUE(CRequest().get_UseNonce());
  EXPECT_TRUE(CRequest().get_CertReq());
  EXPECT_EQ(hr_of([] { CRequest().put_DataHashAlg("1.2.3.4"); }), AZU_NTE_BAD_ALGID);
  EXPECT_EQ(hr_of([] { CRequest().AddData(reinterpret_cast<const BYTE*>("a"), 1); }), AZU_E_INVALID_STATE);
  EXPECT_EQ(hr_of([] {
              CRequest r;
              r.put_DataHashAlg(kStreebog256);
              r.put_DataHash(reinterpret_cast<const BYTE*>("short"), 5);
            }),
            AZU_NTE_BAD_LEN);
}

TEST(TimeStamp, RefusalKeepsTheWholeResponse) {
  AZU_IN_PRIVATE_NET();
  TsaPeer tsa({}, "tsa_strict");
  ASSERT_TRUE(tsa.up());
  CRequest req = request_for(kStreebog256);
  CStamp stamp = req.Send(false);
  EXPECT_EQ(stamp.get_Status(), 2u);
  EXPECT_EQ(stamp.get_FailInfo(), 1u);  // badAlg
  EXPECT_FALSE(stamp.get_StatusString().empty());
  const std::vector<uint8_t> resp = exported(stamp);
  azu::test::write_file(tsa.dir().file("r.tsr"), std::string(resp.begin(), resp.end()));
  auto text = azu::test::run_openssl({"ts", "-reply", "-in", tsa.dir().file("r.tsr"), "-text"});
  ASSERT_TRUE(text.ok()) << text.output();
  EXPECT_NE(text.out.find("Status: Rejected"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("unrecognized or unsupported algorithm identifier"), std::string::npos) << text.out;
  // Token getters have nothing to read.
  EXPECT_EQ(hr_of([&] { stamp.get_Time(); }), AZU_E_INVALID_STATE);
  EXPECT_EQ(hr_of([&] { stamp.Verify(nullptr, nullptr); }), AZU_E_INVALID_STATE);
  // The response imports back as it was.
  CStamp again;
  again.Import(resp.data(), static_cast<DWORD>(resp.size()), nullptr);
  EXPECT_EQ(again.get_Status(), 2u);
  EXPECT_EQ(again.get_FailInfo(), 1u);
  EXPECT_EQ(exported(again), resp);
}

TEST(TimeStamp, AnswersForOtherRequestsAreRefused) {
  AZU_IN_PRIVATE_NET();
  struct Row {
    std::vector<std::string> shim;
    bool nonce;
    uint32_t hr;
  };
  const std::vector<Row> rows = {
      {{"--other-imprint"}, true, AZU_CRYPT_E_HASH_VALUE},
      {{"--strip-nonce"}, true, AZU_NTE_BAD_DATA},
      {{"--strip-nonce"}, false, 0},
      {{"--garbage"}, true, AZU_NTE_BAD_DATA},
      {{"--http-status", "500"}, true, 0x801901F4u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shim[0] + (row.nonce ? " nonce" : " no nonce"));
    TsaPeer tsa(row.shim);
    ASSERT_TRUE(tsa.up());
    CRequest req = request_for(kStreebog256);
    req.put_UseNonce(row.nonce);
    EXPECT_EQ(hr_of([&] { req.Send(false); }), row.hr);
  }
  // "Granted" without a token is refused, received or imported.
  {
    TempDir dir;
    const std::string empty_grant("\x30\x05\x30\x03\x02\x01\x00", 7);
    azu::test::write_file(dir.file("grant.der"), empty_grant);
    Peer shim({azu::test::peers::tsa_shim(), "--port", std::to_string(kTsaPort), "--max-requests", "1",
               "--file", dir.file("grant.der")},
              kTsaPort);
    ASSERT_TRUE(shim.up());
    CRequest req = request_for(kStreebog256);
    EXPECT_EQ(hr_of([&] { req.Send(false); }), AZU_NTE_BAD_DATA);
    CStamp s;
    EXPECT_EQ(hr_of([&] {
                s.Import(reinterpret_cast<const BYTE*>(empty_grant.data()), 7, nullptr);
              }),
              AZU_NTE_BAD_DATA);
    EXPECT_EQ(hr_of([&] { s.get_Status(); }), AZU_E_INVALID_STATE);
  }
  // Credentials reach the TSA.
  {
    TsaPeer tsa({"--basic", "u:p"});
    ASSERT_TRUE(tsa.up());
    CRequest req = request_for(kStreebog256);
    EXPECT_EQ(hr_of([&] { req.Send(false); }), 0x80190191u);
    EXPECT_EQ(req.get_HTTPStatus(), 401);
    req.put_TSAAuthType(1);
    req.put_TSAUserName(L"u");
    req.put_TSAPassword(L"p");
    EXPECT_EQ(req.Send(false).get_Status(), 0u);
    EXPECT_EQ(req.get_HTTPStatus(), 200);
  }
  // Nothing listens: the transport's code, and no HTTP status.
  CRequest req = request_for(kStreebog256);
  EXPECT_EQ(hr_of([&] { req.Send(false); }), AZU_WININET_E_CANNOT_CONNECT);
  EXPECT_EQ(req.get_HTTPStatus(), 0);
  // A client certificate has nothing to be presented on over plain http: the request goes without
  // it. Over https it needs the kit's TLS set-up, which this suite does not link: refused before
  // any network. An empty address is refused too.
  Cert user("user256.crt");
  req.put_ClientCertificate(user.ctx);
  EXPECT_EQ(hr_of([&] { req.Send(false); }), AZU_WININET_E_CANNOT_CONNECT);
  req.put_TSAAddress(L"https://127.0.0.1:9/");
  EXPECT_EQ(hr_of([&] { req.Send(false); }), AZU_E_NOTIMPL);
  CRequest no_address;
  no_address.put_DataHashAlg(kStreebog256);
  EXPECT_EQ(hr_of([&] { no_address.Send(false); }), AZU_E_INVALIDARG);
}

TEST(TimeStamp, VerifyAndTheSigningCertificate) {
  AZU_IN_PRIVATE_NET();
  TsaPeer tsa;
  ASSERT_TRUE(tsa.up());
  Cert tsa_cert("tsa.crt");
  Cert user("user256.crt");
  CRequest req = request_for(kStreebog256);
  CStamp stamp = req.Send(false);
  const std::vector<uint8_t> token = exported(stamp);

  CStamp imported;
  imported.Import(token.data(), static_cast<DWORD>(token.size()), nullptr);
  EXPECT_EQ(exported(imported), token);
  EXPECT_EQ(imported.get_Status(), 0u);
  EXPECT_EQ(imported.Verify(nullptr, nullptr), 0);
  EXPECT_EQ(imported.Verify(tsa_cert.ctx, nullptr), 0);
  EXPECT_NE(imported.Verify(user.ctx, nullptr), 0);

  // A flipped byte in the signature value (the token's last byte) and one in the stamped time.
  std::vector<uint8_t> bad_sig = token;
  bad_sig.back() ^= 0x01;
  CStamp s1;
  s1.Import(bad_sig.data(), static_cast<DWORD>(bad_sig.size()), nullptr);
  EXPECT_NE(s1.Verify(nullptr, nullptr), 0);
  std::vector<uint8_t> bad_time = token;
  const std::string z = "Z";
  auto it = std::search(bad_time.begin(), bad_time.end(), z.begin(), z.end());  // genTime ends in Z
  ASSERT_NE(it, bad_time.end());
  *(it - 1) = *(it - 1) == '1' ? '2' : '1';
  CStamp s2;
  s2.Import(bad_time.data(), static_cast<DWORD>(bad_time.size()), nullptr);
  EXPECT_NE(s2.Verify(tsa_cert.ctx, nullptr), 0);

  // Without the certificate in the token it is found only among the extra certificates.
  CRequest bare = request_for(kStreebog256);
  bare.put_CertReq(false);
  CStamp no_certs = bare.Send(false);
  EXPECT_EQ(store_size(no_certs.get_Certificates()), 0u);
  EXPECT_EQ(no_certs.get_TSACertificate(nullptr), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(no_certs.Verify(nullptr, nullptr)), AZU_CRYPT_E_NOT_FOUND);
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  ASSERT_NE(extra, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(extra, user.ctx, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(no_certs.get_TSACertificate(extra), nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(extra, tsa_cert.ctx, CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT found = no_certs.get_TSACertificate(extra);
  CertCloseStore(extra, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->cbCertEncoded, tsa_cert.ctx->cbCertEncoded);
  CertFreeCertificateContext(found);
  EXPECT_EQ(no_certs.Verify(tsa_cert.ctx, nullptr), 0);

  // Send(true) runs the same check; a policy asked for is the one stamped.
  CRequest verified = request_for(kStreebog512);
  verified.put_PolicyID("1.2.3.4.5.6");
  EXPECT_EQ(verified.Send(true).get_PolicyID(), "1.2.3.4.5.6");
}

uint32_t trust_everything(PCCERT_CONTEXT, HCERTSTORE, bool revocation) {
  return revocation ? 1u : 0u;  // a TSA certificate is checked without revocation
}

TEST(TimeStamp, VerifyCertificateNeedsTheCriticalUsageAndTrust) {
  Cert tsa_cert("tsa.crt");
  Cert user("user256.crt");
  Cert ocsp("ocsp.crt");
  CStamp stamp;
  EXPECT_EQ(static_cast<uint32_t>(stamp.VerifyCertificate(tsa_cert.ctx, nullptr, 0)), AZU_E_NOTIMPL);
  azu::pki::set_trust_check(trust_everything);
  EXPECT_EQ(stamp.VerifyCertificate(tsa_cert.ctx, nullptr, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(stamp.VerifyCertificate(user.ctx, nullptr, 0)), AZU_CERT_E_WRONG_USAGE);
  EXPECT_EQ(static_cast<uint32_t>(stamp.VerifyCertificate(ocsp.ctx, nullptr, 0)), AZU_CERT_E_WRONG_USAGE);
  azu::pki::set_trust_check(nullptr);
}

TEST(TimeStamp, EmptyStampGettersAreInvalidState) {
  const CStamp s;
  std::vector<std::pair<const char*, std::function<void()>>> getters = {
      {"Export", [&] { DWORD n = 0; s.Export(nullptr, &n); }},
      {"Status", [&] { s.get_Status(); }},
      {"FailInfo", [&] { s.get_FailInfo(); }},
      {"StatusString", [&] { s.get_StatusString(); }},
      {"DataHashAlgOID", [&] { s.get_DataHashAlgOID(); }},
      {"DataHash", [&] { DWORD n = 0; s.get_DataHash(nullptr, &n); }},
      {"PolicyID", [&] { s.get_PolicyID(); }},
      {"SerialNumber", [&] { DWORD n = 0; s.get_SerialNumber(nullptr, &n); }},
      {"Time", [&] { s.get_Time(); }},
      {"Accuracy", [&] { s.get_Accuracy(); }},
      {"Ordering", [&] { s.get_Ordering(); }},
      {"HasNonce", [&] { s.get_HasNonce(); }},
      {"TsaName", [&] { s.get_TsaName(); }},
      {"TsaNameBlob", [&] { DWORD n = 0; s.get_TsaNameBlob(nullptr, &n); }},
      {"Certificates", [&] { CertCloseStore(s.get_Certificates(), 0); }},
      {"TSACertificate", [&] { s.get_TSACertificate(nullptr); }},
      {"Verify", [&] { s.Verify(nullptr, nullptr); }},
  };
  for (auto& [name, fn] : getters) EXPECT_EQ(hr_of(fn), AZU_E_INVALID_STATE) << name;
  // Not DER, or not a token.
  CStamp bad;
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01};
  EXPECT_NE(hr_of([&] { bad.Import(junk, sizeof junk, nullptr); }), 0u);
  EXPECT_EQ(hr_of([&] { bad.get_Time(); }), AZU_E_INVALID_STATE);
}

}  // namespace
