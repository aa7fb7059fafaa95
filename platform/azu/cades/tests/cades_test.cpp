// The CAdES engine on messages signed by `openssl cms -sign -cades` over the test PKI, decoded by the
// kit's decoder and enhanced against the local TSA, OCSP responders and CRL server on a private
// loopback; the results checked by openssl (cms -verify, ts -verify, ocsp -respin) and by the
// engine's own verification, also after tampering.
#include "azu/cades/cades.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/tsp/der_walk.h"
#include "peers.h"
#include "test_support.h"

namespace {

using azu::test::pki_file;
using azu::test::read_file;
using azu::test::run_openssl;
using azu::test::TempDir;
using azu::test::TempHome;
using azu::test::peers::Peer;
using Bytes = std::vector<uint8_t>;

using azu::test::peers::LocalPeers;
constexpr int kTsaPort = LocalPeers::kTsa;
constexpr int kStrictPort = LocalPeers::kTsaStrict;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Converts the PEM file to DER with openssl and puts it in a system store of the current user. The
// tests create their TempHome before calling this. It returns void because the ASSERT macros need
// that; a failed one leaves only this helper, not the test.
void add_to_store(const wchar_t* store, const std::string& pem_path) {
  auto der = run_openssl({"x509", "-in", pem_path, "-outform", "DER"});
  ASSERT_TRUE(der.ok()) << der.output();
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.out.data()),
                                                  static_cast<DWORD>(der.out.size()));
  ASSERT_NE(c, nullptr);
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
  EXPECT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(s, 0);
  CertFreeCertificateContext(c);
}

// A message signed by openssl: attached or detached, with or without signing-certificate-v2.
std::string openssl_sign(const TempDir& dir, const std::string& who, bool detached, bool cades = true) {
  // The digest has to fit the signer's key: user2001 takes md_gost94, user512 the 512-bit digest,
  // and the remaining signers, such as leafinter and revoked, the 256-bit one.
  const std::string md = who == "user2001" ? "md_gost94" : who == "user512" ? "md_gost12_512" : "md_gost12_256";
  std::vector<std::string> args = {"cms", "-sign", "-binary", "-in", dir.file("data"), "-signer", pki_file(who + ".crt"),
                                   "-inkey", pki_file(who + ".key"), "-md", md, "-outform", "DER", "-out",
                                   dir.file(who + ".sig")};
  // This option makes openssl add the signing-certificate attribute. Without it the enhancement
  // refuses the message, which FailuresOfTheEnhancement relies on.
  if (cades) args.push_back("-cades");
  // openssl leaves the content out by default, so it is the attached form that needs an option.
  if (!detached) args.push_back("-nodetach");
  auto r = run_openssl(args);
  EXPECT_TRUE(r.ok()) << r.output();
  return dir.file(who + ".sig");
}

// unique_ptr<void> has no usable default deleter, so the handle gets its own. Closing by scope
// also covers a test that leaves early through an ASSERT.
struct MsgDeleter {
  void operator()(void* h) const { CryptMsgClose(h); }
};
using Msg = std::unique_ptr<void, MsgDeleter>;

// The message decoded (and its content fed when detached).
Msg decode(const Bytes& sig, const Bytes* detached_content) {
  Msg m(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, detached_content ? CMSG_DETACHED_FLAG : 0, 0, 0,
                             nullptr, nullptr));
  EXPECT_TRUE(CryptMsgUpdate(m.get(), sig.data(), static_cast<DWORD>(sig.size()), TRUE)) << std::hex << CSP_GetLastError();
  if (detached_content) {
    // For a detached message the first final update ends the signature part, and this second one
    // supplies the content and ends it. Both steps are needed before the signature can be
    // verified.
    EXPECT_TRUE(CryptMsgUpdate(m.get(), detached_content->data(), static_cast<DWORD>(detached_content->size()), TRUE));
  }
  return m;
}

Bytes encoded(HCRYPTMSG m) {
  DWORD cb = 0;
  EXPECT_TRUE(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &cb));
  Bytes out(cb);
  EXPECT_TRUE(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &cb));
  // The second call may report fewer bytes than the size query did, so the buffer is cut to what
  // was written; the tests compare these bytes exactly.
  out.resize(cb);
  return out;
}

struct SignerBlock {
  // Held as 64-bit words to give the signer record the alignment its pointers need.
  std::vector<uint64_t> block;
  PCMSG_SIGNER_INFO info() { return reinterpret_cast<PCMSG_SIGNER_INFO>(block.data()); }
};

// The record's pointers lead into the same block, so what is read through info() is valid only
// while this SignerBlock lives. Moving it keeps the buffer; a copy would still point into the old
// one.
SignerBlock signer_info(HCRYPTMSG m, DWORD i = 0) {
  SignerBlock s;
  DWORD cb = 0;
  EXPECT_TRUE(CryptMsgGetParam(m, CMSG_SIGNER_INFO_PARAM, i, nullptr, &cb));
  // Rounds up to whole words: 17 bytes give 3 words, and 16 also give 3, so the block is never
  // shorter than cb.
  s.block.resize(cb / 8 + 1);
  EXPECT_TRUE(CryptMsgGetParam(m, CMSG_SIGNER_INFO_PARAM, i, s.block.data(), &cb));
  return s;
}

// The first value of the first attribute with this OID that has one, or empty bytes when there is
// none. The copy outlives the signer block.
Bytes unsigned_value(PCMSG_SIGNER_INFO info, const char* oid) {
  for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = info->UnauthAttrs.rgAttr[i];
    if (std::string(a.pszObjId) == oid && a.cValue) return Bytes(a.rgValue[0].pbData, a.rgValue[0].pbData + a.rgValue[0].cbData);
  }
  return {};
}

// Counts attributes and not their values; each comparison adds 0 or 1.
size_t count_unsigned(PCMSG_SIGNER_INFO info, const char* oid) {
  size_t n = 0;
  for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) n += std::string(info->UnauthAttrs.rgAttr[i].pszObjId) == oid;
  return n;
}

// The CAdES records the engine reads, with the text they point to.
struct SignPara {
  std::wstring tsa;
  std::wstring ocsp;
  CADES_SERVICE_CONNECTION_PARA conn{};
  LPCWSTR ocsp_list[1] = {nullptr};
  CADES_SIGN_PARA para{};
  // tsa_port 0: an empty TSA address.
  SignPara(DWORD type, int tsa_port, const std::wstring& ocsp_url = L"")
      : tsa(tsa_port ? L"http://127.0.0.1:" + std::to_wstring(tsa_port) + L"/" : L""), ocsp(ocsp_url) {
    conn.dwSize = sizeof conn;
    conn.wszUri = tsa.c_str();
    para.dwSize = sizeof para;
    para.dwCadesType = type;
    para.pTspConnectionPara = &conn;
    // With no address given the count stays 0 and the list null, so the record names no responder
    // of its own.
    if (!ocsp.empty()) {
      ocsp_list[0] = ocsp.c_str();
      para.cAdditionalOCSPServices = 1;
      para.rgAdditionalOCSPServices = ocsp_list;
    }
  }
};

// Returns 0 on success, else the last error. That is cleared first, so a code left by an earlier
// call is not taken for this one. The parameters live on this stack frame for the length of the
// call.
DWORD enhance(HCRYPTMSG m, DWORD type, int tsa_port = kTsaPort, const std::wstring& ocsp = L"") {
  SignPara p(type, tsa_port, ocsp);
  CSP_SetLastError(0);
  return CadesMsgEnhanceSignature(m, 0, &p.para) ? 0 : CSP_GetLastError();
}

// The engine's status for the type, or 0xFFFFFFFF when it could not run.
DWORD verify_status(HCRYPTMSG m, DWORD type) {
  // No store is passed: hStore stays null from the zeroed record. The certificates then have to
  // come from the message or the system stores.
  CADES_VERIFICATION_PARA para{};
  para.dwSize = sizeof para;
  para.dwCadesType = type;
  PCADES_VERIFICATION_INFO info = nullptr;
  if (!CadesMsgVerifySignature(m, 0, &para, &info)) return 0xFFFFFFFFu;
  const DWORD status = info->dwStatus;
  CadesFreeVerificationInfo(info);
  return status;
}

bool is_type(HCRYPTMSG m, DWORD type) {
  BOOL result = FALSE;
  EXPECT_TRUE(CadesMsgIsType(m, 0, type, &result));
  return result != FALSE;
}

// The local peers of the CAdES suites.
struct Peers : azu::test::peers::LocalPeers {
  // Hides the base method of the same name and fixes the log file name. The call has to be
  // qualified to reach the base one.
  void crl(const TempDir& logs) { LocalPeers::crl(logs.file("crl.log")); }
};

// True only if openssl accepts the signature against the test CA and the content it writes out
// equals the data file. The data file must therefore still hold what was signed.
bool openssl_verifies(const TempDir& dir, const Bytes& sig, bool detached) {
  // The file stays behind after the call, and EnhanceAndVerifyTAndXLongType1 prints it later.
  azu::test::write_file(dir.file("check.sig"), std::string(sig.begin(), sig.end()));
  std::vector<std::string> args = {"cms", "-verify", "-inform", "DER", "-in", dir.file("check.sig"), "-CAfile",
                                   pki_file("ca.crt"), "-binary", "-out", dir.file("check.out")};
  if (detached) {
    args.push_back("-content");
    args.push_back(dir.file("data"));
  }
  auto r = run_openssl(args);
  return r.ok() && read_file(dir.file("check.out")) == read_file(dir.file("data"));
}

// A successful OCSPResponse around a BasicOCSPResponse, for openssl ocsp -respin.
Bytes ocsp_response_of(const Bytes& basic) {
  // One DER element. Lengths below 128 take a single byte; longer ones take 82 and two bytes,
  // which is enough up to 65535. A content of 300 bytes gets 82 01 2C.
  auto tlv = [](uint8_t tag, const Bytes& c) {
    Bytes out{tag};
    if (c.size() < 0x80) {
      out.push_back(static_cast<uint8_t>(c.size()));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<uint8_t>(c.size() >> 8));
      out.push_back(static_cast<uint8_t>(c.size()));
    }
    out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  Bytes inner = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};  // id-pkix-ocsp-basic
  Bytes octets = tlv(0x04, basic);
  inner.insert(inner.end(), octets.begin(), octets.end());
  // The response status, ENUMERATED 0 for successful. The [0] element after it holds the response
  // type and the basic response as an OCTET STRING.
  Bytes body = {0x0A, 0x01, 0x00};
  Bytes bytes0 = tlv(0xA0, tlv(0x30, inner));
  body.insert(body.end(), bytes0.begin(), bytes0.end());
  return tlv(0x30, body);
}

// Takes each signer from BES to T and then to the long type on the same message. After each
// enhancement the encoded bytes are checked by openssl, then decoded anew and checked by the
// engine.
TEST(Cades, EnhanceAndVerifyTAndXLongType1) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir, logs;
  add_to_store(L"ROOT", pki_file("ca.crt"));
  Peers peers;
  peers.tsa();
  peers.ocsp();
  // The content is 100003 bytes, and one file serves the attached and the detached rows.
  azu::test::write_file(dir.file("data"), std::string(100000, 'x') + "abc");
  const Bytes content = bytes(read_file(dir.file("data")));
  const struct {
    const char* signer;
    bool detached;
  } rows[] = {{"user256", false}, {"user2001", true}, {"user512", false}, {"user256", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.signer) + (row.detached ? " detached" : " attached"));
    const Bytes original = bytes(read_file(openssl_sign(dir, row.signer, row.detached)));
    Msg m = decode(original, row.detached ? &content : nullptr);
    EXPECT_TRUE(is_type(m.get(), CADES_BES));
    EXPECT_FALSE(is_type(m.get(), CADES_T));
    EXPECT_EQ(verify_status(m.get(), 0), 0u);
    // A message without a stamp is a result and not an error: the call succeeds with the missing
    // attributes status.
    EXPECT_EQ(verify_status(m.get(), CADES_T), CADES_VERIFY_MISSING_ATTRIBUTES);

    ASSERT_EQ(enhance(m.get(), CADES_T), 0u) << std::hex << CSP_GetLastError();
    EXPECT_TRUE(is_type(m.get(), CADES_T));
    EXPECT_FALSE(is_type(m.get(), CADES_X_LONG_TYPE_1));
    const Bytes t = encoded(m.get());
    EXPECT_TRUE(openssl_verifies(dir, t, row.detached));
    // Verifying a fresh decode shows that the encoded bytes carry the stamp, not just the message
    // object in memory.
    Msg mt = decode(t, row.detached ? &content : nullptr);
    EXPECT_EQ(verify_status(mt.get(), CADES_T), 0u);

    // Starts from the message that already has its T stamp, which is why a single signature stamp
    // is expected further down.
    ASSERT_EQ(enhance(m.get(), CADES_X_LONG_TYPE_1), 0u) << std::hex << CSP_GetLastError();
    EXPECT_TRUE(is_type(m.get(), CADES_X_LONG_TYPE_1));
    const Bytes xl = encoded(m.get());
    EXPECT_TRUE(openssl_verifies(dir, xl, row.detached));
    // Reads check.sig as openssl_verifies has just written it, so this has to follow the call with
    // xl.
    auto printed = run_openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", dir.file("check.sig")});
    for (const char* name : {"id-smime-aa-timeStampToken", "id-smime-aa-ets-CertificateRefs", "id-smime-aa-ets-RevocationRefs",
                             "id-smime-aa-ets-certValues", "id-smime-aa-ets-revocationValues",
                             "id-smime-aa-ets-escTimeStamp", "id-smime-aa-signingCertificateV2"}) {
      // The space after the name makes the match end there, so a longer attribute name that starts
      // the same way does not count.
      EXPECT_NE(printed.out.find(std::string("object: ") + name + " "), std::string::npos) << name;
    }
    Msg mx = decode(xl, row.detached ? &content : nullptr);
    EXPECT_EQ(verify_status(mx.get(), CADES_X_LONG_TYPE_1), 0u);
    // The long type contains what CADES_T needs, so the same message passes as both.
    EXPECT_EQ(verify_status(mx.get(), CADES_T), 0u);
    SignerBlock s = signer_info(mx.get());
    EXPECT_EQ(count_unsigned(s.info(), szOID_aa_signatureTimeStampToken), 1u);  // the T stamp was reused

    PCADES_BLOB_ARRAY certs = nullptr, crls = nullptr, ocsps = nullptr;
    ASSERT_TRUE(CadesMsgGetCertificateValuesEx(s.info(), &certs));
    EXPECT_EQ(certs->cBlob, 2u);  // the CA and the responder
    ASSERT_TRUE(CadesMsgGetRevocationValuesEx(s.info(), &crls, &ocsps));
    // The chain is the signer and the root. No intermediate CA stands between them, so no CRL is
    // needed.
    EXPECT_EQ(crls->cBlob, 0u);
    ASSERT_EQ(ocsps->cBlob, 1u);
    // openssl reads the embedded response (no nonce: openssl's own request has one of its own), the
    // stamps and their imprints.
    const Bytes basic(ocsps->rgBlob[0].pbData, ocsps->rgBlob[0].pbData + ocsps->rgBlob[0].cbData);
    // The attribute carries only the inner BasicOCSPResponse, while openssl reads a whole
    // OCSPResponse, so the outer layers are put back.
    const Bytes resp = ocsp_response_of(basic);
    azu::test::write_file(dir.file("resp.der"), std::string(resp.begin(), resp.end()));
    auto o = run_openssl({"ocsp", "-respin", dir.file("resp.der"), "-CAfile", pki_file("ca.crt"), "-issuer",
                          pki_file("ca.crt"), "-cert", pki_file(std::string(row.signer) + ".crt")});
    EXPECT_NE(o.output().find("Response verify OK"), std::string::npos) << o.output();
    EXPECT_NE(o.out.find(": good"), std::string::npos) << o.out;
    CadesFreeBlobArray(certs);
    CadesFreeBlobArray(crls);
    CadesFreeBlobArray(ocsps);
    const Bytes sigtoken = unsigned_value(s.info(), szOID_aa_signatureTimeStampToken);
    azu::test::write_file(dir.file("ts.der"), std::string(sigtoken.begin(), sigtoken.end()));
    // The signature stamp covers the signature value and not the content, so these bytes are the
    // data for openssl ts. The token is bare, without a time-stamp response around it, hence
    // -token_in.
    azu::test::write_file(dir.file("signature.bin"),
                          std::string(s.info()->EncryptedHash.pbData, s.info()->EncryptedHash.pbData + s.info()->EncryptedHash.cbData));
    auto ts = run_openssl({"ts", "-verify", "-data", dir.file("signature.bin"), "-in", dir.file("ts.der"), "-token_in",
                           "-CAfile", pki_file("ca.crt"), "-untrusted", pki_file("tsa.crt")});
    EXPECT_NE(ts.out.find("Verification: OK"), std::string::npos) << ts.output();
  }
}

// The CAdES-C imprint, recomputed independently: the signature value, then 2.14, 2.21 and 2.22 as
// type OID and value set, verified by openssl ts against the 2.25 token.
TEST(Cades, CadesCStampCoversTheSignatureAndTheReferences) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  add_to_store(L"ROOT", pki_file("ca.crt"));
  Peers peers;
  peers.tsa();
  peers.ocsp();
  azu::test::write_file(dir.file("data"), "abc");
  Msg m = decode(bytes(read_file(openssl_sign(dir, "user256", false))), nullptr);
  ASSERT_EQ(enhance(m.get(), CADES_X_LONG_TYPE_1), 0u) << std::hex << CSP_GetLastError();
  SignerBlock s = signer_info(m.get());
  std::string input(s.info()->EncryptedHash.pbData, s.info()->EncryptedHash.pbData + s.info()->EncryptedHash.cbData);
  // The order of this list sets the order of the input. The attributes are looked up one by one,
  // so their order in the message plays no part.
  for (const char* oid : {szOID_aa_signatureTimeStampToken, szOID_aa_ets_certificateRefs, szOID_aa_ets_revocationRefs}) {
    const CRYPT_ATTRIBUTE* found = nullptr;
    for (DWORD i = 0; i < s.info()->UnauthAttrs.cAttr; ++i) {
      if (std::string(s.info()->UnauthAttrs.rgAttr[i].pszObjId) == oid) found = &s.info()->UnauthAttrs.rgAttr[i];
    }
    ASSERT_NE(found, nullptr) << oid;
    DWORD cb = 0;
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_ATTRIBUTE, found, 0, nullptr, nullptr, &cb));
    Bytes attr(cb);
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_ATTRIBUTE, found, 0, nullptr, attr.data(), &cb));
    azu::pki::DerElement e;
    // Reading the encoded attribute as one element drops the outer SEQUENCE tag and length. What
    // remains is the type OID followed by the value set.
    ASSERT_TRUE(azu::pki::der_read(attr.data(), attr.data() + cb, e));
    input.append(reinterpret_cast<const char*>(e.content), e.length);
  }
  azu::test::write_file(dir.file("cadesc-data.bin"), input);
  const Bytes token = unsigned_value(s.info(), szOID_aa_ets_escTimeStamp);
  azu::test::write_file(dir.file("ts-cadesc.der"), std::string(token.begin(), token.end()));
  auto ts = run_openssl({"ts", "-verify", "-data", dir.file("cadesc-data.bin"), "-in", dir.file("ts-cadesc.der"),
                         "-token_in", "-CAfile", pki_file("ca.crt"), "-untrusted", pki_file("tsa.crt")});
  EXPECT_NE(ts.out.find("Verification: OK"), std::string::npos) << ts.output();
}

// The chain here is leafinter, inter and the root: an OCSP answer covers the leaf and a CRL covers
// inter.
TEST(Cades, IntermediateCaGetsItsCrl) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir, logs;
  add_to_store(L"ROOT", pki_file("ca.crt"));
  // The enhancement can find inter in this store. The later home has only the root, so there the
  // certificate has to come from the message.
  add_to_store(L"CA", pki_file("inter.crt"));
  Peers peers;
  peers.tsa();
  peers.ocsp2();
  peers.crl(logs);
  azu::test::write_file(dir.file("data"), "abc");
  Msg m = decode(bytes(read_file(openssl_sign(dir, "leafinter", false))), nullptr);
  ASSERT_EQ(enhance(m.get(), CADES_X_LONG_TYPE_1), 0u) << std::hex << CSP_GetLastError();
  Msg mx = decode(encoded(m.get()), nullptr);
  SignerBlock s = signer_info(mx.get());
  PCADES_BLOB_ARRAY certs = nullptr, crls = nullptr, ocsps = nullptr;
  ASSERT_TRUE(CadesMsgGetCertificateValuesEx(s.info(), &certs));
  ASSERT_TRUE(CadesMsgGetRevocationValuesEx(s.info(), &crls, &ocsps));
  EXPECT_EQ(certs->cBlob, 2u);  // inter (also the responder) and the CA
  // One CRL, for inter alone: the leaf has its OCSP answer and the root has no issuer to revoke
  // it.
  EXPECT_EQ(crls->cBlob, 1u);
  EXPECT_EQ(ocsps->cBlob, 1u);
  CadesFreeBlobArray(certs);
  CadesFreeBlobArray(crls);
  CadesFreeBlobArray(ocsps);
  // Verified later from what the message carries: no peers, inter in no store.
  peers.running.clear();
  TempHome later;
  add_to_store(L"ROOT", pki_file("ca.crt"));
  // Passes only if the carried certificate values reach the chain building and the carried CRL and
  // OCSP response are enough without a network.
  EXPECT_EQ(verify_status(mx.get(), CADES_X_LONG_TYPE_1), 0u);
}

// One row per tampering: the last byte of the element (inside its signature or hash) is flipped.
TEST(Cades, TamperingIsFound) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  add_to_store(L"ROOT", pki_file("ca.crt"));
  Peers peers;
  peers.tsa();
  peers.ocsp();
  azu::test::write_file(dir.file("data"), "abc");
  Msg m = decode(bytes(read_file(openssl_sign(dir, "user256", false))), nullptr);
  ASSERT_EQ(enhance(m.get(), CADES_X_LONG_TYPE_1), 0u) << std::hex << CSP_GetLastError();
  const Bytes xl = encoded(m.get());
  SignerBlock s = signer_info(m.get());
  PCADES_BLOB_ARRAY certs = nullptr, crls = nullptr, ocsps = nullptr;
  ASSERT_TRUE(CadesMsgGetCertificateValuesEx(s.info(), &certs));
  ASSERT_TRUE(CadesMsgGetRevocationValuesEx(s.info(), &crls, &ocsps));
  auto blob = [](const CRYPT_DATA_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); };
  // Copied before the arrays are freed. The certificate values hold two entries here, and the
  // second is taken as the responder's.
  const Bytes responder_cert = blob(certs->rgBlob[1]), basic = blob(ocsps->rgBlob[0]);
  CadesFreeBlobArray(certs);
  CadesFreeBlobArray(crls);
  CadesFreeBlobArray(ocsps);
  const Bytes cert_refs = unsigned_value(s.info(), szOID_aa_ets_certificateRefs);
  // The CAdES-C stamp covers the references and is checked before them, so a changed reference
  // fails as INVALID_CADES_C. A changed value is outside that stamp and fails the hash comparison,
  // which runs before the revocation check, hence INVALID_REFS for the OCSP response.
  const struct {
    const char* name;
    Bytes element;
    DWORD status;
  } rows[] = {
      {"signature time stamp", unsigned_value(s.info(), szOID_aa_signatureTimeStampToken), CADES_VERIFY_INVALID_TIME_STAMP},
      {"CAdES-C time stamp", unsigned_value(s.info(), szOID_aa_ets_escTimeStamp), CADES_VERIFY_INVALID_CADES_C},
      {"embedded OCSP response", basic, CADES_VERIFY_INVALID_REFS},
      {"a certificate value", responder_cert, CADES_VERIFY_INVALID_REFS},
      {"a certificate reference", cert_refs, CADES_VERIFY_INVALID_CADES_C},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages a new copy, so only one element is wrong at a time.
    Bytes tampered = xl;
    // The element is found by its bytes in the encoded message. Changing one bit of its last byte
    // keeps the lengths as they are, so the message still decodes and the fault is left to the
    // verification.
    auto at = std::search(tampered.begin(), tampered.end(), row.element.begin(), row.element.end());
    ASSERT_NE(at, tampered.end());
    *(at + static_cast<ptrdiff_t>(row.element.size()) - 1) ^= 0x01;
    Msg t = decode(tampered, nullptr);
    EXPECT_EQ(verify_status(t.get(), CADES_X_LONG_TYPE_1), row.status);
  }
  // The control: the same bytes without a change verify, so the failures above come from the
  // flipped bit.
  Msg intact = decode(xl, nullptr);
  EXPECT_EQ(verify_status(intact.get(), CADES_X_LONG_TYPE_1), 0u);
}

// The peers are started step by step, so the order of the checks matters: each expects a certain
// service to be down or up at that point.
TEST(Cades, FailuresOfTheEnhancement) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  add_to_store(L"ROOT", pki_file("ca.crt"));
  azu::test::write_file(dir.file("data"), "abc");
  // The messages are signed once and decoded anew for most cases, so one enhancement cannot affect
  // the next.
  const Bytes good = bytes(read_file(openssl_sign(dir, "user256", false)));
  const Bytes revoked = bytes(read_file(openssl_sign(dir, "revoked", false)));
  const Bytes plain = bytes(read_file(openssl_sign(dir, "user512", false, false)));
  {
    Peers peers;  // no TSA, no responder
    EXPECT_EQ(enhance(decode(good, nullptr).get(), CADES_X_LONG_TYPE_1), AZU_WININET_E_CANNOT_CONNECT);
    // Port 0 gives an empty TSA address, which is an invalid argument and not a failed connection.
    EXPECT_EQ(enhance(decode(good, nullptr).get(), CADES_T, 0), AZU_E_INVALIDARG);
    // No TSA is running, yet the error is the missing attribute, so the signing-certificate check
    // comes before the connection.
    EXPECT_EQ(enhance(decode(plain, nullptr).get(), CADES_T), AZU_CRYPT_E_ATTRIBUTES_MISSING);
  }
  {
    Peers peers;
    peers.tsa();
    // A second TSA on its own port. Unlike the one that is down, it is reached, and the
    // enhancement ends with a time-stamp trust error.
    peers.tsa(kStrictPort, "tsa_strict");
    EXPECT_EQ(enhance(decode(good, nullptr).get(), CADES_X_LONG_TYPE_1), AZU_WININET_E_CANNOT_CONNECT);  // OCSP down
    EXPECT_EQ(enhance(decode(good, nullptr).get(), CADES_T, kStrictPort), AZU_TRUST_E_TIME_STAMP);
    // Started only now, because the check two lines up needs the responder to be down.
    peers.ocsp();
    EXPECT_EQ(enhance(decode(revoked, nullptr).get(), CADES_X_LONG_TYPE_1), AZU_CRYPT_E_REVOKED);
    // The responder of the record wins over the certificate's AIA.
    EXPECT_EQ(enhance(decode(good, nullptr).get(), CADES_X_LONG_TYPE_1, kTsaPort, L"http://127.0.0.1:18999/"),
              AZU_WININET_E_CANNOT_CONNECT);
    // A failed enhancement leaves the message as it was, also when the signature stamp was
    // obtained before the OCSP step failed.
    Msg m = decode(good, nullptr);
    // The same message goes through two failures, first at the stamp and then at the OCSP step.
    // Comparing its bytes after each shows that no attribute was left behind.
    EXPECT_NE(enhance(m.get(), CADES_X_LONG_TYPE_1, kStrictPort), 0u);
    EXPECT_EQ(encoded(m.get()), good);
    EXPECT_EQ(enhance(m.get(), CADES_X_LONG_TYPE_1, kTsaPort, L"http://127.0.0.1:18999/"), AZU_WININET_E_CANNOT_CONNECT);
    EXPECT_EQ(encoded(m.get()), good);
  }
  // Values of a signer without them.
  Msg m = decode(good, nullptr);
  SignerBlock s = signer_info(m.get());
  PCADES_BLOB_ARRAY certs = nullptr, crls = nullptr, ocsps = nullptr;
  EXPECT_FALSE(CadesMsgGetCertificateValuesEx(s.info(), &certs));
  EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_ATTRIBUTES_MISSING);
  EXPECT_FALSE(CadesMsgGetRevocationValuesEx(s.info(), &crls, &ocsps));
  EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_ATTRIBUTES_MISSING);
  EXPECT_EQ(verify_status(m.get(), CADES_X_LONG_TYPE_1), CADES_VERIFY_MISSING_ATTRIBUTES);
  BOOL result = TRUE;
  // The message has one signer, so index 5 does not exist and the call fails instead of answering
  // no.
  EXPECT_FALSE(CadesMsgIsType(m.get(), 5, CADES_T, &result));
}

// Needs no peers and no private network, since each call is refused before a service would be
// contacted.
TEST(Cades, AddingARefusedSignerLeavesTheMessage) {
  TempHome home;
  TempDir dir;
  azu::test::write_file(dir.file("data"), "abc");
  const Bytes good = bytes(read_file(openssl_sign(dir, "user256", false)));
  Msg m = decode(good, nullptr);
  CADES_SIGN_PARA cades{};
  cades.dwSize = sizeof cades;
  cades.dwCadesType = CADES_T;
  // A signer record of size 0, which the add-signer control refuses before any key work.
  std::vector<uint64_t> empty_signer(32, 0);
  // Each row breaks one thing and keeps the others valid, so the error can be traced to it. In the
  // last one both pointers are set and only the size, 8, is too small.
  const struct {
    const char* name;
    void* signer;
    PCADES_SIGN_PARA para;
    DWORD size;
  } refused[] = {
      {"no signer record", nullptr, &cades, sizeof(CADES_SIGN_MESSAGE_PARA)},
      {"no CAdES record", empty_signer.data(), nullptr, sizeof(CADES_SIGN_MESSAGE_PARA)},
      {"short record", empty_signer.data(), &cades, 8},
  };
  for (const auto& c : refused) {
    CADES_SIGN_MESSAGE_PARA para{c.size, c.signer, c.para};
    EXPECT_FALSE(CadesMsgAddEnhancedSignature(m.get(), &para)) << c.name;
    EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG) << c.name;
  }
  EXPECT_FALSE(CadesMsgAddEnhancedSignature(nullptr, nullptr));
  // This record is complete, so it gets past the argument checks of the table, and the refusal
  // comes from the signer record. Only a nonzero error is required here, not a certain code.
  CADES_SIGN_MESSAGE_PARA para{sizeof para, empty_signer.data(), &cades};
  EXPECT_FALSE(CadesMsgAddEnhancedSignature(m.get(), &para));
  EXPECT_NE(CSP_GetLastError(), 0u);
  // The signer count and the encoded bytes are both compared, so a signer that was added and not
  // taken out again would be noticed.
  DWORD count = 0, cb = sizeof count;
  ASSERT_TRUE(CryptMsgGetParam(m.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &cb));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(encoded(m.get()), good);
}

}  // namespace
