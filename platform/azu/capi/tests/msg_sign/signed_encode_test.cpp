// The signed-message encoder and CMSG_CTRL_ADD_SIGNER with test PKI keys behind the signer key
// double: the output's shape read back by the kit's decoder and DER reader, its timing through the
// stream callback, `openssl cms -verify` as the peer, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "azu/capi/capi_msg.h"
#include "azu/capi/msg_sign.h"
#include "azu/capi/msg_testing.h"
#include "azu/capi/tests/kit_util.h"
#include "signer_keys/signer_keys.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kPiece = 65536;

Bytes pattern(size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(((i + seed) * 2654435761u) >> 13);
  return b;
}

struct Key {
  std::string who;     // user2001, user256, user512
  const char* digest;  // its digest OID
};
const Key k2001{"user2001", "1.2.643.2.2.9"};
const Key k256{"user256", "1.2.643.7.1.1.2.2"};
const Key k512{"user512", "1.2.643.7.1.1.2.3"};

// The encoder's output and what the callback saw while the updates ran.
struct Out {
  Bytes bytes;
  int calls = 0;
  int finals = 0;
  size_t before_final = 0;  // bytes that arrived before the final update was made
  bool refuse = false;
  static BOOL cb(const void* arg, BYTE* pb, DWORD n, BOOL final) {
    auto* o = static_cast<Out*>(const_cast<void*>(arg));
    if (o->refuse) return FALSE;
    o->bytes.insert(o->bytes.end(), pb, pb + n);
    ++o->calls;
    if (final) ++o->finals;
    return TRUE;
  }
};

class SignedEncode : public ::testing::Test {
 protected:
  azu::testdoubles::SignerKeys keys;
  azu::test::TempDir dir{"azu-msg-sign"};

  HCRYPTPROV prov(const Key& k) {
    auto it = provs_.find(k.who);
    if (it != provs_.end()) return it->second;
    return provs_[k.who] = keys.add(azu::test::pki_file(k.who + ".key"));
  }

  struct Request {
    kit::Cert cert;
    Bytes cert_der;
    CMSG_SIGNER_ENCODE_INFO signer{};
    CMSG_SIGNED_ENCODE_INFO info{};
    CERT_BLOB blob{};
  };

  std::unique_ptr<Request> request(const Key& k, const char* digest = nullptr) {
    auto r = std::make_unique<Request>();
    r->cert = kit::cert(k.who + ".crt");
    r->cert_der = kit::der(k.who + ".crt");
    r->signer.cbSize = sizeof r->signer;
    r->signer.pCertInfo = r->cert->pCertInfo;
    r->signer.hCryptProv = prov(k);
    r->signer.dwKeySpec = 1;
    r->signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(digest ? digest : k.digest);
    r->blob = {static_cast<DWORD>(r->cert_der.size()), r->cert_der.data()};
    r->info.cbSize = sizeof r->info;
    r->info.cSigners = 1;
    r->info.rgSigners = &r->signer;
    r->info.cCertEncoded = 1;
    r->info.rgCertEncoded = &r->blob;
    return r;
  }

  // Signs content in 64 KiB updates (the last final); the status of the first failure, else 0.
  DWORD sign(const Request& r, const Bytes& content, bool detached, Out& out) {
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Out::cb, &out};
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &r.info, nullptr, &si);
    if (!h) return CSP_GetLastError();
    DWORD st = 0;
    size_t at = 0;
    do {
      size_t n = std::min(kPiece, content.size() - at);
      bool final = at + n == content.size();
      if (final) out.before_final = out.bytes.size();
      if (!CryptMsgUpdate(h, content.data() + at, static_cast<DWORD>(n), final)) {
        st = CSP_GetLastError();
        break;
      }
      at += n;
    } while (at < content.size());
    CryptMsgClose(h);
    return st;
  }

  std::string save(const std::string& name, const Bytes& b) {
    std::string p = dir.file(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  }

  // `openssl cms -verify` of a DER message (detached: over the content file).
  azu::test::ProcessResult openssl_verify(const Bytes& msg, const Bytes* content, const std::string& extra_out = "") {
    std::vector<std::string> args{"cms",     "-verify", "-binary", "-purpose", "any", "-CAfile",
                                  azu::test::pki_file("ca.crt"), "-inform", "DER", "-in", save("m.der", msg),
                                  "-out", extra_out.empty() ? "/dev/null" : extra_out};
    if (content) {
      args.push_back("-content");
      args.push_back(save("content.bin", *content));
    }
    return azu::test::run_openssl(args);
  }

 private:
  std::map<std::string, HCRYPTPROV> provs_;
};

// A decoded message (kept content).
struct Decoded {
  HCRYPTMSG h = nullptr;
  Decoded(const Bytes& msg, bool detached, const Bytes* content = nullptr) {
    h = CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
    ok = h && CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE);
    if (ok && content) ok = CryptMsgUpdate(h, content->data(), static_cast<DWORD>(content->size()), TRUE);
  }
  ~Decoded() { CryptMsgClose(h); }
  bool ok = false;
  Bytes param(DWORD id, DWORD index = 0) const {
    DWORD cb = 0;
    if (!CryptMsgGetParam(h, id, index, nullptr, &cb)) return {};
    Bytes b(cb);
    if (!CryptMsgGetParam(h, id, index, b.data(), &cb)) return {};
    b.resize(cb);
    return b;
  }
  DWORD count(DWORD id) const {
    Bytes b = param(id);
    DWORD v = 0xFFFFFFFF;
    if (b.size() == 4) std::memcpy(&v, b.data(), 4);
    return v;
  }
  std::vector<std::string> auth_oids(DWORD i) const {
    Bytes b = param(CMSG_SIGNER_INFO_PARAM, i);
    std::vector<std::string> out;
    if (b.empty()) return out;
    auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(b.data());
    for (DWORD k = 0; k < si->AuthAttrs.cAttr; ++k) out.push_back(si->AuthAttrs.rgAttr[k].pszObjId);
    return out;
  }
  DWORD verify(const CERT_INFO* info) const {
    return CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, info) ? 0 : CSP_GetLastError();
  }
};

// The encodings of the top levels: every constructed element down to the content is indefinite.
void expect_indefinite_prefix(const Bytes& m, bool detached) {
  ASSERT_GT(m.size(), 40u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 2), (Bytes{0x30, 0x80}));
  EXPECT_EQ(m[13], 0xA0);
  EXPECT_EQ(m[14], 0x80);
  EXPECT_EQ(m[15], 0x30);
  EXPECT_EQ(m[16], 0x80);
  EXPECT_EQ(Bytes(m.begin() + 17, m.begin() + 20), (Bytes{0x02, 0x01, 0x01}));
  // The end: SignerInfos, then the end-of-contents of SignedData, [0] and ContentInfo.
  EXPECT_EQ(Bytes(m.end() - 6, m.end()), Bytes(6, 0));
  (void)detached;
}

struct SizeCase {
  size_t size;
  bool detached;
};

TEST_F(SignedEncode, SizesAttachedAndDetachedReadBackAndVerifyWithOpenssl) {
  const SizeCase cases[] = {{1, false},      {1, true},      {65535, false},  {65535, true},
                            {65536, false},  {65536, true},  {65537, false},  {65537, true},
                            {131072, false}, {131072, true}, {1 << 20, false}, {1 << 20, true}};
  auto req = request(k256);
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.detached ? " detached" : " attached"));
    Bytes content = pattern(c.size, static_cast<unsigned>(c.size));
    Out out;
    ASSERT_EQ(sign(*req, content, c.detached, out), 0u);
    EXPECT_EQ(out.finals, 1);
    size_t updates = (c.size + kPiece - 1) / kPiece;
    EXPECT_EQ(out.calls, static_cast<int>(updates));  // one output per update
    expect_indefinite_prefix(out.bytes, c.detached);
    if (!c.detached) {
      EXPECT_GE(out.before_final + kPiece, c.size);  // the content left before the end
    }

    // Read back: one primitive OCTET STRING per update inside A0 80 24 80; none when detached.
    Bytes eci_att = {0xA0, 0x80, 0x24, 0x80, 0x04};
    bool has_econtent = std::search(out.bytes.begin(), out.bytes.begin() + 60, eci_att.begin(), eci_att.end()) !=
                        out.bytes.begin() + 60;
    EXPECT_EQ(has_econtent, !c.detached);

    Decoded d(out.bytes, c.detached, c.detached ? &content : nullptr);
    ASSERT_TRUE(d.ok) << std::hex << CSP_GetLastError();
    EXPECT_EQ(d.count(CMSG_SIGNER_COUNT_PARAM), 1u);
    EXPECT_EQ(d.count(CMSG_CERT_COUNT_PARAM), 1u);
    if (!c.detached) {
      EXPECT_EQ(d.param(CMSG_CONTENT_PARAM), content);
    }
    // The four attributes, in DER set order (messageDigest .4 sorts before contentType .3: its
    // encoding is longer, and the SET compares whole encodings).
    std::vector<std::string> oids = d.auth_oids(0);
    std::vector<std::string> want{szOID_RSA_contentType, szOID_RSA_messageDigest, szOID_RSA_signingTime,
                                  szOID_SIGNING_CERTIFICATE_V2};
    std::vector<std::string> sorted_have = oids, sorted_want = want;
    std::sort(sorted_have.begin(), sorted_have.end());
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(sorted_have, sorted_want);
    EXPECT_EQ(d.verify(req->cert->pCertInfo), 0u);

    auto v = openssl_verify(out.bytes, c.detached ? &content : nullptr);
    EXPECT_TRUE(v.ok()) << v.err;
  }
}

TEST_F(SignedEncode, SignedAttributesAreOneDerSetSignedOverItsSetEncoding) {
  auto req = request(k256);
  Bytes content = pattern(100);
  Out out;
  ASSERT_EQ(sign(*req, content, false, out), 0u);
  Decoded d(out.bytes, false);
  ASSERT_TRUE(d.ok);
  Bytes info = d.param(CMSG_SIGNER_INFO_PARAM);
  auto* si = reinterpret_cast<const CMSG_SIGNER_INFO*>(info.data());
  // Each attribute re-encoded alone: the sequence must be ascending as whole encodings.
  std::vector<Bytes> encs;
  for (DWORD k = 0; k < si->AuthAttrs.cAttr; ++k) {
    DWORD cb = 0;
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &si->AuthAttrs.rgAttr[k], nullptr, &cb));
    Bytes e(cb);
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &si->AuthAttrs.rgAttr[k], e.data(), &cb));
    encs.push_back(e);
  }
  EXPECT_TRUE(std::is_sorted(encs.begin(), encs.end()));
  EXPECT_STREQ(si->HashAlgorithm.pszObjId, k256.digest);
  EXPECT_STREQ(si->HashEncryptionAlgorithm.pszObjId, "1.2.643.7.1.1.1.1");  // the public key
  EXPECT_EQ(si->dwVersion, 1u);
  // signingTime in whole seconds, close to now.
  for (DWORD k = 0; k < si->AuthAttrs.cAttr; ++k) {
    if (std::strcmp(si->AuthAttrs.rgAttr[k].pszObjId, szOID_RSA_signingTime) != 0) continue;
    const CRYPT_ATTR_BLOB& v = si->AuthAttrs.rgAttr[k].rgValue[0];
    EXPECT_EQ(v.pbData[0], 0x17);  // UTCTime
    FILETIME ft{};
    DWORD cb = sizeof ft;
    ASSERT_TRUE(CryptDecodeObject(kEnc, szOID_RSA_signingTime, v.pbData, v.cbData, 0, &ft, &cb));
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    int64_t unix_s = static_cast<int64_t>(t / 10000000ull) - 11644473600ll;
    EXPECT_LE(std::llabs(unix_s - static_cast<int64_t>(std::time(nullptr))), 60);
    EXPECT_EQ(t % 10000000ull, 0u);
  }
  // The double saw a digest only, never the content.
  EXPECT_EQ(keys.calls(), 1);
  EXPECT_EQ(keys.largest_digest(), 32u);
}

TEST_F(SignedEncode, EveryGostKeyVerifiesWithOpensslAndOpensslResignKeepsOurSigner) {
  for (const Key* k : {&k2001, &k256, &k512}) {
    SCOPED_TRACE(k->who);
    auto req = request(*k);
    Bytes content = pattern(70000);
    Out out;
    ASSERT_EQ(sign(*req, content, false, out), 0u);
    auto v = openssl_verify(out.bytes, nullptr);
    EXPECT_TRUE(v.ok()) << v.err;
    // openssl re-encodes our signed attributes when it adds a signer (its -resign takes only a
    // digest the message lists): our signature stays valid.
    std::string in = save("ours.der", out.bytes), two = dir.file("two.der");
    const char* md = k == &k2001 ? "md_gost94" : k == &k256 ? "md_gost12_256" : "md_gost12_512";
    auto r = azu::test::run_openssl({"cms", "-resign", "-binary", "-inform", "DER", "-in", in, "-md", md, "-signer",
                                     azu::test::pki_file(k->who + ".crt"), "-inkey", azu::test::pki_file(k->who + ".key"),
                                     "-nocerts", "-outform", "DER", "-out", two});
    ASSERT_TRUE(r.ok()) << r.err;
    std::ifstream f(two, std::ios::binary);
    Bytes both((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Decoded d(both, false);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.count(CMSG_SIGNER_COUNT_PARAM), 2u);
    EXPECT_EQ(d.verify(req->cert->pCertInfo), 0u);
  }
}

TEST_F(SignedEncode, Refusals) {
  Bytes content = pattern(10);
  {
    SCOPED_TRACE("a digest that does not suit the key");
    auto req = request(k256, k512.digest);
    Out out;
    EXPECT_EQ(sign(*req, content, false, out), AZU_NTE_BAD_ALGID);
    req = request(k2001, k256.digest);
    EXPECT_EQ(sign(*req, content, false, out), AZU_NTE_BAD_ALGID);
  }
  {
    SCOPED_TRACE("the signer's certificate is not among the message's");
    auto req = request(k256);
    req->info.cCertEncoded = 0;
    Out out;
    EXPECT_EQ(sign(*req, content, false, out), AZU_CRYPT_E_SIGNER_NOT_FOUND);
  }
  auto req = request(k256);
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Out::cb, nullptr};
  {
    SCOPED_TRACE("only indefinite streamed output");
    CMSG_STREAM_INFO definite{10, &Out::cb, nullptr};
    EXPECT_EQ(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &req->info, nullptr, &definite), nullptr);
    EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG);
    EXPECT_EQ(CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &req->info, nullptr, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG);
    EXPECT_EQ(CryptMsgOpenToEncode(kEnc, 0x20, CMSG_SIGNED, &req->info, nullptr, &si), nullptr);
    EXPECT_EQ(CSP_GetLastError(), AZU_E_INVALIDARG);
  }
  {
    SCOPED_TRACE("flag 0x200 is accepted");
    Out out;
    si.pvArg = &out;
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, CMSG_CTRL_FLAG_NO_SIGNATURE_PROTECTION, CMSG_SIGNED, &req->info,
                                       nullptr, &si);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(h, content.data(), 10, TRUE));
    EXPECT_FALSE(CryptMsgUpdate(h, content.data(), 10, TRUE));  // after the final update
    CryptMsgClose(h);
  }
  {
    SCOPED_TRACE("the key operation's status passes through the final update unchanged");
    keys.answer(0x8010006E);
    Out out;
    EXPECT_EQ(sign(*req, content, false, out), 0x8010006Eu);
    EXPECT_EQ(out.finals, 0);
    keys.answer(0);
  }
  {
    SCOPED_TRACE("a callback that refuses fails the update");
    Out out;
    out.refuse = true;
    EXPECT_EQ(sign(*req, content, false, out), AZU_CRYPT_E_MSG_ERROR);
  }
}

TEST(SignedEncodeNoKey, WithoutAnInstalledKeyOperationTheFinalUpdateAnswersNoKey) {
  kit::Cert cert = kit::cert("user256.crt");
  Bytes der = kit::der("user256.crt");
  CERT_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = sizeof signer;
  signer.pCertInfo = cert->pCertInfo;
  signer.HashAlgorithm.pszObjId = const_cast<LPSTR>(k256.digest);
  CMSG_SIGNED_ENCODE_INFO info{sizeof info, 1, &signer, 1, &blob, 0, nullptr};
  Out out;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Out::cb, &out};
  ASSERT_EQ(azu::capi::set_signer_key_operation(nullptr), nullptr);
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, &si);
  ASSERT_NE(h, nullptr);
  const BYTE b[3] = {1, 2, 3};
  EXPECT_TRUE(CryptMsgUpdate(h, b, 3, FALSE));
  EXPECT_FALSE(CryptMsgUpdate(h, b, 3, TRUE));
  EXPECT_EQ(CSP_GetLastError(), AZU_NTE_NO_KEY);
  CryptMsgClose(h);
}

TEST_F(SignedEncode, AddSignerOfAnotherDigestOntoAttachedAndTheDetachedRule) {
  Bytes content = pattern(150000);
  auto r256 = request(k256);
  auto r512 = request(k512);
  Bytes der512 = kit::der("user512.crt");
  CRYPT_DATA_BLOB cert512{static_cast<DWORD>(der512.size()), der512.data()};
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    Out out;
    ASSERT_EQ(sign(*r256, content, detached, out), 0u);
    Decoded d(out.bytes, detached, detached ? &content : nullptr);
    ASSERT_TRUE(d.ok);
    Bytes first_signer = d.param(CMSG_ENCODED_MESSAGE);
    ASSERT_TRUE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_CERT, &cert512));
    if (detached) {
      // The 512-bit digest was never computed from the content that passed.
      EXPECT_FALSE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_SIGNER, &r512->signer));
      EXPECT_EQ(CSP_GetLastError(), AZU_NTE_BAD_ALGID);
      // The same digest as the first signer is there.
      auto r256b = request(k256);
      ASSERT_TRUE(CryptMsgControl(d.h, CMSG_CTRL_FLAG_NO_SIGNATURE_PROTECTION, CMSG_CTRL_ADD_SIGNER, &r256b->signer))
          << std::hex << CSP_GetLastError();
    } else {
      ASSERT_TRUE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_SIGNER, &r512->signer)) << std::hex << CSP_GetLastError();
    }
    EXPECT_EQ(d.count(CMSG_SIGNER_COUNT_PARAM), 2u);
    Bytes merged = d.param(CMSG_ENCODED_MESSAGE);
    Decoded again(merged, detached, detached ? &content : nullptr);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.verify(r256->cert->pCertInfo), 0u);
    if (!detached) {
      EXPECT_EQ(again.verify(r512->cert->pCertInfo), 0u);
      // Both digests are listed, the first signer's first.
      Bytes sha256_oid = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
      Bytes sha512_oid = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};
      auto a = std::search(merged.begin(), merged.end(), sha256_oid.begin(), sha256_oid.end());
      auto b = std::search(merged.begin(), merged.end(), sha512_oid.begin(), sha512_oid.end());
      EXPECT_LT(a, b);
      EXPECT_NE(b, merged.end());
    }
    auto v = openssl_verify(merged, detached ? &content : nullptr);  // openssl checks every signer
    EXPECT_TRUE(v.ok()) << v.err;
  }
}

TEST_F(SignedEncode, AddSignerRefusals) {
  Bytes content = pattern(1000);
  auto req = request(k256);
  Out out;
  ASSERT_EQ(sign(*req, content, false, out), 0u);
  {
    SCOPED_TRACE("the structure-only flag");
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, AZU_CMSG_STRUCTURE_ONLY_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, out.bytes.data(), static_cast<DWORD>(out.bytes.size()), TRUE));
    EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER, &req->signer));
    EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_MSG_ERROR);
    CryptMsgClose(h);
  }
  {
    SCOPED_TRACE("before the message is complete");
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(h, out.bytes.data(), 200, FALSE));
    EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER, &req->signer));
    EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_STREAM_MSG_NOT_READY);
    CryptMsgClose(h);
  }
  {
    SCOPED_TRACE("a detached message whose content never came");
    Out det;
    ASSERT_EQ(sign(*req, content, true, det), 0u);
    Decoded d(det.bytes, true);
    ASSERT_TRUE(d.ok);
    EXPECT_FALSE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_SIGNER, &req->signer));
    EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_STREAM_MSG_NOT_READY);
  }
  {
    SCOPED_TRACE("the signer's certificate is not in the message");
    Decoded d(out.bytes, false);
    auto r512 = request(k512);
    EXPECT_FALSE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_SIGNER, &r512->signer));
    EXPECT_EQ(CSP_GetLastError(), AZU_CRYPT_E_SIGNER_NOT_FOUND);
    EXPECT_EQ(d.count(CMSG_SIGNER_COUNT_PARAM), 1u);
  }
}

TEST_F(SignedEncode, ContentIsHashedOncePerDigest) {
  using azu::capi::testing::hashed_content_bytes;
  Bytes content = pattern(200000);
  auto r256 = request(k256);
  auto r512 = request(k512);
  Out out;
  uint64_t before = hashed_content_bytes();
  ASSERT_EQ(sign(*r256, content, false, out), 0u);
  EXPECT_EQ(hashed_content_bytes() - before, content.size());
  // A second digest: the decoder hashes the content once for each listed digest.
  Bytes merged;
  {
    Decoded d(out.bytes, false);
    Bytes der512 = kit::der("user512.crt");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(der512.size()), der512.data()};
    ASSERT_TRUE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_CERT, &blob));
    ASSERT_TRUE(CryptMsgControl(d.h, 0, CMSG_CTRL_ADD_SIGNER, &r512->signer));
    merged = d.param(CMSG_ENCODED_MESSAGE);
  }
  Out sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Out::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  before = hashed_content_bytes();
  ASSERT_TRUE(CryptMsgUpdate(h, merged.data(), static_cast<DWORD>(merged.size()), TRUE));
  EXPECT_EQ(hashed_content_bytes() - before, 2 * content.size());
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, r512->cert->pCertInfo));
  CryptMsgClose(h);
}

TEST_F(SignedEncode, FourThreadsSignAndVerifyOnTheirOwnHandles) {
  auto req = request(k256);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        Bytes content = pattern(100000 + t * 1000 + i, static_cast<unsigned>(t));
        Out out;
        if (sign(*req, content, (i & 1) != 0, out)) continue;
        Decoded d(out.bytes, (i & 1) != 0, (i & 1) ? &content : nullptr);
        if (d.ok && d.verify(req->cert->pCertInfo) == 0) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 12);
}

}  // namespace
