// The OCSP client against `openssl ocsp` on a private loopback: good, revoked and unknown answers,
// responder by name and by key, the bare BasicOCSPResponse, nonce handling, the issuer lookup and
// the responder authorisation of Verify.
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "azu/ocsp/ocsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "azu/status.h"
#include "kit_certs.h"
#include "peers.h"
#include "test_support.h"

namespace {

using ZudaveRoz::PKI::HResultException;
using ZudaveRoz::PKI::OCSP::Client::CRequest;
using ZudaveRoz::PKI::OCSP::Client::CResponse;
using azu::test::pki_file;
using azu::test::run_openssl;
using azu::test::TempDir;
using azu::test::TempHome;
using azu::test::peers::hr_of;
using azu::test::peers::Peer;
using Cert = azu::test::peers::PemCert;

// The requests, the responders and the two literal 8888 URLs further down must agree on this port.
// The port after it, 8889, has to stay unused, because one test expects a connection to it to be
// refused.
constexpr int kOcspPort = 8888;  // the PKI's AIA
// A separate port for the peers that play back a saved answer or an HTTP error. Each of them is
// started for a single request, and the next one takes the same port again.
constexpr int kShimPort = 18890;

// The two-call form of Export: the first call with a null buffer yields the size in cb, the second
// fills a buffer of that size. cb is passed by address both times because it is input and output
// alike.
std::vector<uint8_t> exported(const CResponse& r) {
  DWORD cb = 0;
  r.Export(nullptr, &cb);
  std::vector<uint8_t> out(cb);
  r.Export(out.data(), &cb);
  return out;
}

bool same(PCCERT_CONTEXT a, PCCERT_CONTEXT b) { return azu::pki::same_cert(a, b); }

// A certificate issued by the CA outside its database (so the responder does not know it), with
// the given extensions; and its key.
std::string make_cert(const TempDir& dir, const std::string& name, const std::string& ext, int serial) {
  // The result is an empty string on success and openssl's output on failure, so an ASSERT_EQ
  // against "" prints the reason by itself.
  const std::string key = dir.file(name + ".key"), csr = dir.file(name + ".csr"), crt = dir.file(name + ".crt");
  // The section name "e" is what -extensions refers to below. ext may hold several lines separated
  // by \n, one extension on each.
  azu::test::write_file(dir.file(name + ".ext"), "[e]\n" + ext + "\n");
  auto r = run_openssl({"genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", key});
  if (!r.ok()) return r.output();
  r = run_openssl({"req", "-new", "-key", key, "-subj", "/C=RU/O=Azu Test/CN=" + name, "-out", csr});
  if (!r.ok()) return r.output();
  // Signing with x509 and -set_serial leaves demoCA/index.txt untouched. The responder answers
  // from that index, so it reports such a certificate as unknown although the CA's signature on it
  // is genuine.
  r = run_openssl({"x509", "-req", "-in", csr, "-CA", pki_file("ca.crt"), "-CAkey", pki_file("ca.key"),
                   "-set_serial", std::to_string(serial), "-days", "30", "-extfile", dir.file(name + ".ext"),
                   "-extensions", "e", "-out", crt});
  return r.ok() ? "" : r.output();
}

// The request holds one SHA-1 identifier (null hash_oid) and keeps the default nonce. With a null
// issuer the system stores are searched, so the call throws when they hold no match.
CRequest request_about(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, int port = kOcspPort) {
  CRequest req;
  req.put_OCSPAddress((L"http://127.0.0.1:" + std::to_wstring(port) + L"/ocsp").c_str());
  req.put_SRCertIDFromCert(cert, issuer, 0, nullptr);
  return req;
}

// "261216194902Z" of index.txt against a SYSTEMTIME.
std::string index_time(const SYSTEMTIME& st) {
  // Twelve digits, the Z and the terminator take 14 of the 32 bytes. The year is cut to two digits
  // as in the index: 2026 % 100 gives 26, so 2026-12-16 19:49:02 becomes 261216194902Z.
  char b[32];
  snprintf(b, sizeof b, "%02d%02d%02d%02d%02d%02dZ", st.wYear % 100, st.wMonth, st.wDay, st.wHour, st.wMinute,
           st.wSecond);
  return b;
}

TEST(Ocsp, GoodRevokedAndUnknown) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  ASSERT_EQ(make_cert(dir, "stranger", "basicConstraints=CA:FALSE", 30001), "");
  // -ndays 1 makes the responder write a nextUpdate one day ahead. Without that option the field
  // is absent, which the next test relies on.
  Peer responder(azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp", {"-ndays", "1"}), kOcspPort,
                 {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(responder.up());
  Cert ca(pki_file("ca.crt")), ocsp(pki_file("ocsp.crt"));  // 5 requests below
  Cert user(pki_file("user256.crt")), revoked(pki_file("revoked.crt")), stranger(dir.file("stranger.crt"));

  CRequest good_req = request_about(user.ctx, ca.ctx);
  // Sent without verification, so that the checks further down can call Verify themselves and look
  // at its result instead of meeting an exception here.
  CResponse good = good_req.Send(false);
  EXPECT_EQ(good_req.get_HTTPStatus(), 200);
  EXPECT_EQ(good.get_Status(), 0u);
  EXPECT_EQ(good.get_SRNumber(), 1u);
  EXPECT_EQ(good.get_SRIndexByCert(user.ctx, ca.ctx), 0u);
  EXPECT_EQ(good.get_SRIndexByCert(user.ctx, nullptr), 0u);
  // The response speaks only about user256, so asking for another certificate of the same CA
  // throws instead of returning an index.
  EXPECT_EQ(hr_of([&] { good.get_SRIndexByCert(revoked.ctx, ca.ctx); }), AZU_CRYPT_E_NOT_FOUND);
  EXPECT_EQ(good.get_SRStatus(0), 0u);
  EXPECT_EQ(good.get_SRRevReason(0), -1);
  // The year 1999 is a marker: a good certificate has no revocation time, and the getter must
  // answer false without writing to its output.
  SYSTEMTIME untouched{};
  untouched.wYear = 1999;
  SYSTEMTIME t = untouched;
  EXPECT_FALSE(good.get_SRRevTime(0, &t));
  EXPECT_EQ(t.wYear, 1999);
  SYSTEMTIME this_update{}, next_update{};
  EXPECT_TRUE(good.get_SRThisUpdate(0, &this_update));
  EXPECT_TRUE(good.get_SRNextUpdate(0, &next_update));
  // The two times lie one day apart, so the day of the month differs even across a month's end, as
  // from 31 January to 1 February.
  EXPECT_EQ(next_update.wDay != this_update.wDay || next_update.wMonth != this_update.wMonth, true);
  EXPECT_GE(good.get_ProducedAt().wYear, 2026);
  // The identifier of GOST R 34.10-2012 with a 256-bit key over the GOST R 34.11-2012 hash, which
  // matches the key of the responder.
  EXPECT_EQ(good.get_SignatureAlgorithmOid(), "1.2.643.7.1.1.3.2");
  // The lookup hands over a context that the caller owns, hence the free after the comparison.
  PCCERT_CONTEXT responder_cert = good.get_OCSPCertificate(nullptr);
  EXPECT_TRUE(same(responder_cert, ocsp.ctx));
  CertFreeCertificateContext(responder_cert);
  // A null responder makes Verify find the signer through the ResponderID; naming the right
  // certificate must give the same answer. A user certificate fails, and only the failure is
  // checked here, the exact code in the authorisation test.
  EXPECT_EQ(good.Verify(nullptr, nullptr), 0);
  EXPECT_EQ(good.Verify(ocsp.ctx, nullptr), 0);
  EXPECT_NE(good.Verify(user.ctx, nullptr), 0);
  // There is one single response, so index 1 is the first one out of range; it throws rather than
  // returning a status.
  EXPECT_EQ(hr_of([&] { good.get_SRStatus(1); }), AZU_E_INVALIDARG);
  // openssl reads the same answer.
  const auto der = exported(good);
  azu::test::write_file(dir.file("good.der"), std::string(der.begin(), der.end()));
  // With -issuer and -cert openssl builds a request of its own to compare the answer with. A nonce
  // in that request could not equal the one in the saved answer, hence -no_nonce.
  auto o = run_openssl({"ocsp", "-respin", dir.file("good.der"), "-CAfile", pki_file("ca.crt"), "-issuer",
                        pki_file("ca.crt"), "-cert", pki_file("user256.crt"), "-no_nonce"});
  EXPECT_NE(o.output().find("Response verify OK"), std::string::npos) << o.output();
  EXPECT_NE(o.output().find(": good"), std::string::npos) << o.output();

  // Verification is on here, and it passes: Verify judges the signature and the responder, not the
  // state of the certificate asked about.
  CResponse rev = request_about(revoked.ctx, ca.ctx).Send(true);
  EXPECT_EQ(rev.get_SRStatus(0), 1u);
  EXPECT_EQ(rev.get_SRRevReason(0), 1);  // keyCompromise
  SYSTEMTIME rt{};
  ASSERT_TRUE(rev.get_SRRevTime(0, &rt));
  const std::string index = azu::test::read_file(pki_file("demoCA/index.txt"));
  // The tabs on both sides tie the match to one whole field of the index, for example a tab,
  // 261216194902Z,keyCompromise and a tab. The revocation time must therefore agree to the second.
  EXPECT_NE(index.find("\t" + index_time(rt) + ",keyCompromise\t"), std::string::npos) << index_time(rt);

  // Two certificates in one request: the single responses in request order.
  CRequest two = request_about(user.ctx, ca.ctx);
  // Each call adds an identifier instead of replacing the last one, so user256 gets index 0 and
  // the revoked certificate index 1.
  two.put_SRCertIDFromCert(revoked.ctx, ca.ctx, 0, nullptr);
  CResponse both = two.Send(true);
  ASSERT_EQ(both.get_SRNumber(), 2u);
  EXPECT_EQ(both.get_SRIndexByCert(revoked.ctx, nullptr), 1u);
  EXPECT_EQ(both.get_SRStatus(0), 0u);
  EXPECT_EQ(both.get_SRStatus(1), 1u);
  SYSTEMTIME second{};
  EXPECT_TRUE(both.get_SRThisUpdate(1, &second));
  // Indices 0 and 1 exist, so 2 is the first that must be refused.
  EXPECT_EQ(hr_of([&] { both.get_SRRevReason(2); }), AZU_E_INVALIDARG);

  // A SHA-256 certificate identifier.
  CRequest sha256_req;
  // Built by hand, because request_about would have put a SHA-1 identifier in first and the answer
  // would then hold two single responses.
  sha256_req.put_OCSPAddress(L"http://127.0.0.1:8888/ocsp");
  sha256_req.put_SRCertIDFromCert(user.ctx, ca.ctx, 0, "2.16.840.1.101.3.4.2.1");
  CResponse by_sha256 = sha256_req.Send(true);
  EXPECT_EQ(by_sha256.get_SRIndexByCert(user.ctx, ca.ctx), 0u);
  EXPECT_EQ(by_sha256.get_SRStatus(0), 0u);
  CRequest bad_hash;
  // The hash is refused while the identifier is being added. Nothing is sent, so this does not
  // count among the responder's requests.
  EXPECT_EQ(hr_of([&] { bad_hash.put_SRCertIDFromCert(user.ctx, ca.ctx, 0, "1.2.3.4"); }), AZU_NTE_BAD_ALGID);

  // The serial 30001 is not in the index, so the status is 2. Verify still returns 0, since an
  // unknown answer is signed by the same authorised responder.
  CResponse unknown = request_about(stranger.ctx, ca.ctx).Send(false);
  EXPECT_EQ(unknown.get_SRStatus(0), 2u);
  EXPECT_EQ(unknown.Verify(nullptr, nullptr), 0);
}

TEST(Ocsp, ResponderByKeyWithoutNextUpdateAndTheBareForm) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  // -resp_key_id makes the responder name itself by the hash of its key instead of its subject.
  // Leaving out -ndays leaves out nextUpdate, so the getter must answer false and keep the 1999
  // marker.
  Peer responder(azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp", {"-resp_key_id"}), kOcspPort,
                 {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(responder.up());
  Cert ca(pki_file("ca.crt")), ocsp(pki_file("ocsp.crt")), user(pki_file("user512.crt"));
  CResponse resp = request_about(user.ctx, ca.ctx).Send(true);
  SYSTEMTIME t{};
  t.wYear = 1999;
  EXPECT_FALSE(resp.get_SRNextUpdate(0, &t));
  EXPECT_EQ(t.wYear, 1999);
  PCCERT_CONTEXT found = resp.get_OCSPCertificate(nullptr);
  EXPECT_TRUE(same(found, ocsp.ctx));
  CertFreeCertificateContext(found);

  // The BasicOCSPResponse alone, as revocation values carry it.
  const auto full = exported(resp);
  // d2i_OCSP_RESPONSE moves the pointer it is given past what it has read, so it gets a copy and
  // the vector's own pointer stays usable.
  const unsigned char* p = full.data();
  OCSP_RESPONSE* r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(full.size()));
  ASSERT_NE(r, nullptr);
  // get1 returns a reference of its own, so b and r are freed separately.
  OCSP_BASICRESP* b = OCSP_response_get1_basic(r);
  unsigned char* bd = nullptr;
  // With a null output pointer i2d allocates the buffer itself. It has to be released with
  // OPENSSL_free, after the bytes are copied into the vector.
  int n = i2d_OCSP_BASICRESP(b, &bd);
  std::vector<uint8_t> bare(bd, bd + n);
  OPENSSL_free(bd);
  OCSP_BASICRESP_free(b);
  OCSP_RESPONSE_free(r);
  CResponse imported;
  imported.Import(bare.data(), static_cast<DWORD>(bare.size()), nullptr);
  EXPECT_EQ(imported.get_Status(), 0u);
  // Export gives back the bare form as it came, not wrapped into an OCSPResponse.
  EXPECT_EQ(exported(imported), bare);
  EXPECT_EQ(imported.get_SRIndexByCert(user.ctx, nullptr), 0u);
  EXPECT_EQ(imported.get_SRStatus(0), 0u);
  // A delegated responder is authorised only through its issuer, which an imported response finds
  // in the stores.
  EXPECT_EQ(static_cast<uint32_t>(imported.Verify(nullptr, nullptr)), AZU_CERT_E_WRONG_USAGE);
  // The import had no request behind it and so no known issuers. Once the CA is in "ROOT" the same
  // object verifies, which shows that the stores are searched when Verify runs, not when the
  // response is imported.
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(root, ca.ctx, CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(root, 0);
  EXPECT_EQ(imported.Verify(nullptr, nullptr), 0);
  CResponse again;
  again.Import(full.data(), static_cast<DWORD>(full.size()), nullptr);
  EXPECT_EQ(exported(again), full);
  // A flipped byte of the signature value (the last byte, no certificates follow? they do: flip
  // inside the signature instead, found right before the certificates).
  std::vector<uint8_t> tampered = bare;
  // Yields the offset of the first certificate's encoding inside the response, or npos when there
  // is none. The bytes are searched before the context is freed, and the enumeration stops after
  // one element, so that context is ours to free.
  const size_t cert_at = [&] {
    HCERTSTORE s = imported.get_Certificates();
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
    std::string hay(tampered.begin(), tampered.end());
    size_t at = c ? hay.find(std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded))
                  : std::string::npos;
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    return at;
  }();
  ASSERT_NE(cert_at, std::string::npos);
  // Two headers stand right before the certificate, [0] and the SEQUENCE OF. With contents of 256
  // to 65535 bytes each takes four bytes, so cert_at - 8 is the [0] tag and cert_at - 10 the last
  // but one byte of the signature. Hitting a header instead would spoil the encoding and fail in
  // Import.
  tampered[cert_at - 10] ^= 0x01;  // inside the signature BIT STRING, before the [0] certs header
  CResponse bad;
  // The structure is still well formed, so Import accepts it; the damage shows only when Verify
  // checks the signature.
  bad.Import(tampered.data(), static_cast<DWORD>(tampered.size()), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(bad.Verify(nullptr, nullptr)), AZU_NTE_BAD_SIGNATURE);
}

TEST(Ocsp, OnlyAuthorisedRespondersVerify) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  // Signed by the right CA and allowed to sign, but without the OCSPSigning usage. It shows that
  // the CA's signature alone does not make a responder.
  ASSERT_EQ(make_cert(dir, "ocsp_noeku", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature", 30002), "");
  Cert ca(pki_file("ca.crt")), user(pki_file("user256.crt")), noeku(dir.file("ocsp_noeku.crt"));
  Cert ocsp(pki_file("ocsp.crt"));
  // cert and key are what the responder signs with; hr is the result Verify must give for its
  // answer.
  struct Row {
    const char* name;
    std::string cert, key;
    uint32_t hr;
  };
  const std::vector<Row> rows = {
      {"the CA itself", pki_file("ca.crt"), pki_file("ca.key"), 0},
      {"delegated with OCSPSigning", pki_file("ocsp.crt"), pki_file("ocsp.key"), 0},
      {"a user certificate", pki_file("user256.crt"), pki_file("user256.key"), AZU_CERT_E_WRONG_USAGE},
      {"issued by the CA, no OCSPSigning", dir.file("ocsp_noeku.crt"), dir.file("ocsp_noeku.key"),
       AZU_CERT_E_WRONG_USAGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // -CA stays the same in every row and only the signer changes. -nrequest 1 ends the responder
    // after one answer, and the next row uses the same port.
    std::vector<std::string> argv = {"openssl", "ocsp", "-index", pki_file("demoCA/index.txt"), "-CA",
                                     pki_file("ca.crt"), "-rsigner", row.cert, "-rkey", row.key, "-rmd",
                                     "md_gost12_256", "-port", std::to_string(kOcspPort), "-nrequest", "1"};
    Peer responder(argv, kOcspPort, {azu::test::peers::gost_conf_env()});
    ASSERT_TRUE(responder.up());
    CRequest req = request_about(user.ctx, ca.ctx);
    // Verification is off because a refused signer would make Send throw, and the code is wanted
    // from Verify.
    CResponse resp = req.Send(false);
    EXPECT_EQ(static_cast<uint32_t>(resp.Verify(nullptr, nullptr)), row.hr);
    // Nothing listens on 8889, so the failure comes from the transport, before there is a response
    // to verify.
    EXPECT_EQ(hr_of([&] { request_about(user.ctx, ca.ctx, kOcspPort + 1).Send(true); }),
              AZU_WININET_E_CANNOT_CONNECT);
    if (row.hr != 0) {
      // Even a certificate the caller hands in is held to the same rule.
      Cert signer(row.cert);
      EXPECT_EQ(static_cast<uint32_t>(resp.Verify(signer.ctx, nullptr)), row.hr);
      // Authorisation is tested before trust, so the usage error comes back even though no trust
      // check is installed in this test.
      EXPECT_EQ(static_cast<uint32_t>(resp.VerifyCertificate(signer.ctx, 1, nullptr)), row.hr);
    }
  }
}

// Takes the place of the chain engine's check and accepts each certificate, so that whatever
// failure remains must come from the authorisation.
uint32_t trust_everything(PCCERT_CONTEXT, HCERTSTORE, bool) { return 0; }

TEST(Ocsp, IssuerFromTheStoresAndNonces) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  Cert ca(pki_file("ca.crt")), ocsp(pki_file("ocsp.crt")), user(pki_file("user2001.crt"));
  // Without the CA in the stores there is no issuer.
  CRequest none;
  EXPECT_EQ(hr_of([&] { none.put_SRCertIDFromCert(user.ctx, nullptr, 0, nullptr); }), AZU_CRYPT_E_NOT_FOUND);
  // A user certificate in "CA" is not taken for the issuer.
  HCERTSTORE ca_store = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
  ASSERT_NE(ca_store, nullptr);
  Cert other(pki_file("user256.crt"));
  // The subject of user256 is not the issuer name of user2001, so its presence must not change the
  // outcome.
  ASSERT_TRUE(CertAddCertificateContextToStore(ca_store, other.ctx, CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(ca_store, 0);
  EXPECT_EQ(hr_of([&] { none.put_SRCertIDFromCert(user.ctx, nullptr, 0, nullptr); }), AZU_CRYPT_E_NOT_FOUND);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  ASSERT_NE(root, nullptr);
  // From here on the issuer can be found, which the request with a null issuer below depends on.
  ASSERT_TRUE(CertAddCertificateContextToStore(root, ca.ctx, CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(root, 0);

  Peer responder(azu::test::peers::ocsp_responder_argv(kOcspPort, "ocsp", {"-ndays", "1"}), kOcspPort,
                 {azu::test::peers::gost_conf_env()});
  ASSERT_TRUE(responder.up());
  CRequest req = request_about(user.ctx, nullptr);
  CResponse resp = req.Send(true);
  EXPECT_EQ(resp.get_SRStatus(0), 0u);
  // This answer carries the nonce of req. Saved to old.der, it later plays the part of a replayed
  // response.
  const auto with_nonce = exported(resp);
  azu::test::write_file(dir.file("old.der"), std::string(with_nonce.begin(), with_nonce.end()));
  // One without a nonce, asked by openssl.
  auto o = run_openssl({"ocsp", "-issuer", pki_file("ca.crt"), "-cert", pki_file("user2001.crt"), "-no_nonce",
                        "-url", "http://127.0.0.1:8888/", "-respout", dir.file("plain.der"), "-noverify"});
  ASSERT_TRUE(o.ok()) << o.output();
  // Both saved answers exist by now. What follows is served from those files, and the request
  // encoded for port 8888 is never sent.
  responder.stop();

  // A replayed answer carries another request's nonce; an answer without one is accepted.
  {
    Peer replay({azu::test::peers::tsa_shim(), "--port", std::to_string(kShimPort), "--max-requests", "1",
                 "--file", dir.file("old.der")},
                kShimPort);
    ASSERT_TRUE(replay.up());
    // The new request draws a fresh nonce, which differs from the one in old.der. Send was called
    // without verification, so the nonce comparison does not depend on that argument.
    EXPECT_EQ(hr_of([&] { request_about(user.ctx, ca.ctx, kShimPort).Send(false); }), AZU_NTE_BAD_DATA);
  }
  {
    // Without a nonce of its own a request has none to compare: the same answer is taken.
    const std::vector<uint8_t> nonce_oid{0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02};
    CRequest bare = request_about(user.ctx, ca.ctx, kShimPort);
    bare.put_UseNonce(false);
    // The value 1 is a marker: with the nonce turned off, Encode must leave the output vector as
    // it was.
    std::vector<uint8_t> nonce{1};
    const auto der = bare.Encode(&nonce);
    EXPECT_TRUE(nonce == std::vector<uint8_t>{1});
    EXPECT_EQ(std::search(der.begin(), der.end(), nonce_oid.begin(), nonce_oid.end()), der.end());
    const auto with = request_about(user.ctx, ca.ctx).Encode();
    EXPECT_NE(std::search(with.begin(), with.end(), nonce_oid.begin(), nonce_oid.end()), with.end());
    Peer replay({azu::test::peers::tsa_shim(), "--port", std::to_string(kShimPort), "--max-requests", "1",
                 "--file", dir.file("old.der")},
                kShimPort);
    ASSERT_TRUE(replay.up());
    // The very answer refused above passes here, with verification on, because only a request with
    // a nonce compares one.
    EXPECT_EQ(bare.Send(true).get_SRStatus(0), 0u);
  }
  {
    Peer plain({azu::test::peers::tsa_shim(), "--port", std::to_string(kShimPort), "--max-requests", "1",
                "--file", dir.file("plain.der")},
               kShimPort);
    ASSERT_TRUE(plain.up());
    // The opposite case: the request has a nonce and the answer has none, which is accepted.
    EXPECT_EQ(request_about(user.ctx, ca.ctx, kShimPort).Send(true).get_SRStatus(0), 0u);
  }
  {
    Peer failing({azu::test::peers::tsa_shim(), "--port", std::to_string(kShimPort), "--max-requests", "1",
                  "--http-status", "503"},
                 kShimPort);
    ASSERT_TRUE(failing.up());
    CRequest r = request_about(user.ctx, ca.ctx, kShimPort);
    // The HTTP status is added to AZU_HTTP_E_STATUS_BASE: 503 is 0x1F7, which gives 0x801901F7.
    EXPECT_EQ(hr_of([&] { r.Send(false); }), 0x801901F7u);
    // The status can still be read after the exception, so a caller can tell a server's refusal
    // from a broken connection.
    EXPECT_EQ(r.get_HTTPStatus(), 503);
  }
  // The chain engine's answer comes on top of the authorisation.
  EXPECT_EQ(static_cast<uint32_t>(resp.VerifyCertificate(ocsp.ctx, 1, nullptr)), AZU_E_NOTIMPL);
  // The check stays installed until it is replaced, so it is reset at the end of the test;
  // otherwise later tests would see trust where they expect AZU_E_NOTIMPL.
  azu::pki::set_trust_check(trust_everything);
  EXPECT_EQ(resp.VerifyCertificate(ocsp.ctx, 1, nullptr), 0);
  // Even with trust granted to everything, a user certificate fails: trust does not replace the
  // authorisation.
  EXPECT_EQ(static_cast<uint32_t>(resp.VerifyCertificate(other.ctx, 1, nullptr)), AZU_CERT_E_WRONG_USAGE);
  azu::pki::set_trust_check(nullptr);
}

TEST(Ocsp, EmptyAndMalformed) {
  TempHome home;
  const CResponse empty;
  // The calls on a response that was never filled. Verify belongs here as well: it throws in this
  // state instead of returning the code as an HRESULT.
  std::vector<std::pair<const char*, std::function<void()>>> getters = {
      {"Export", [&] { DWORD n = 0; empty.Export(nullptr, &n); }},
      {"Status", [&] { empty.get_Status(); }},
      {"SignatureAlgorithmOid", [&] { empty.get_SignatureAlgorithmOid(); }},
      {"Certificates", [&] { CertCloseStore(empty.get_Certificates(), 0); }},
      {"ProducedAt", [&] { empty.get_ProducedAt(); }},
      {"SRNumber", [&] { empty.get_SRNumber(); }},
      {"SRStatus", [&] { empty.get_SRStatus(0); }},
      {"SRRevReason", [&] { empty.get_SRRevReason(0); }},
      {"OCSPCertificate", [&] { empty.get_OCSPCertificate(nullptr); }},
      {"Verify", [&] { empty.Verify(nullptr, nullptr); }},
  };
  for (auto& [name, fn] : getters) EXPECT_EQ(hr_of(fn), AZU_E_INVALID_STATE) << name;
  // An unsuccessful response: its status, and nothing else to read.
  const uint8_t try_later[] = {0x30, 0x03, 0x0A, 0x01, 0x03};
  CResponse later;
  later.Import(try_later, sizeof try_later, nullptr);
  // Status 3 is tryLater in RFC 6960. Such a response has no BasicOCSPResponse, so getters that
  // need one throw as they do on an empty object.
  EXPECT_EQ(later.get_Status(), 3u);
  EXPECT_EQ(hr_of([&] { later.get_SRNumber(); }), AZU_E_INVALID_STATE);
  // The bytes of try_later without the last one, so the input ends before its declared length.
  // Import reports this as corrupt, not as AZU_CRYPT_E_ASN1_EOD.
  const uint8_t junk[] = {0x30, 0x03, 0x0A, 0x01};
  CResponse bad;
  EXPECT_EQ(hr_of([&] { bad.Import(junk, sizeof junk, nullptr); }), AZU_CRYPT_E_ASN1_CORRUPT);
  // A client certificate over https needs the kit's TLS set-up, which this suite does not link: it
  // is refused before any network.
  Cert ca(pki_file("ca.crt")), user(pki_file("user256.crt"));
  CRequest req = request_about(user.ctx, ca.ctx);
  // Replaces the http address set by request_about, since the client certificate matters only over
  // https.
  req.put_OCSPAddress(L"https://127.0.0.1:9/ocsp");
  req.put_ClientCertificate(user.ctx);
  EXPECT_EQ(hr_of([&] { req.Send(false); }), AZU_E_NOTIMPL);
  CRequest nothing;
  // A default request has neither an address nor a certificate identifier, and Send refuses it
  // with the code an empty response gives.
  EXPECT_EQ(hr_of([&] { nothing.Send(false); }), AZU_E_INVALID_STATE);
}

}  // namespace
