// The signed-message decoder against messages made by `openssl cms -sign` on the test PKI:
// every split of the input gives the same content, parameters and verification; tampering,
// truncation, trailing bytes and other types are refused with their statuses; parameters follow
// the two-call protocol; detached signatures verify over content given in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "azu/capi/capi_msg.h"
#include "azu/capi/tests/kit_util.h"

namespace {

using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
  return b;
}

// Content, messages and their files, made once per process.
struct Fixtures {
  azu::test::TempDir dir{"azu-msg"};
  Bytes content = pattern(70000);
  std::string content_path = dir.path() + "/content.bin";
  std::map<std::string, Bytes> made;

  Fixtures() {
    std::ofstream(content_path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  }

  static std::vector<std::string> signer(const std::string& who) {
    return {"-signer", azu::test::pki_file(who + ".crt"), "-inkey", azu::test::pki_file(who + ".key")};
  }

  // openssl cms -sign with the extra arguments; the message as DER.
  const Bytes& sign(const std::string& name, std::vector<std::string> extra, const std::string& in = "") {
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::string out = dir.path() + "/" + name + ".der";
    std::vector<std::string> args{"cms", "-sign", "-binary", "-in", in.empty() ? content_path : in, "-outform", "DER",
                                  "-out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = azu::test::run_openssl(args);
    if (!r.ok()) throw std::runtime_error("openssl cms -sign " + name + ": " + r.err);
    std::ifstream f(out, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return made[name] = b;
  }

  const Bytes& msg(const std::string& name) {
    auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    if (name == "att256") return sign(name, cat({"-nodetach", "-md", "md_gost12_256"}, signer("user256")));
    if (name == "det512") return sign(name, cat({"-md", "md_gost12_512"}, signer("user512")));
    if (name == "stream2001")
      return sign(name, cat({"-nodetach", "-stream", "-md", "md_gost94"}, signer("user2001")));
    if (name == "stream512")
      return sign(name, cat({"-nodetach", "-stream", "-md", "md_gost12_512"}, signer("user512")));
    if (name == "rsa") return sign(name, cat({"-nodetach", "-md", "sha256"}, signer("rsa")));
    if (name == "two")
      return sign(name, cat(cat({"-nodetach", "-md", "md_gost12_256"}, signer("user256")), signer("revoked")));
    if (name == "keyid") return sign(name, cat({"-nodetach", "-keyid", "-md", "md_gost12_256"}, signer("user256")));
    if (name == "noattr") return sign(name, cat({"-nodetach", "-noattr", "-md", "md_gost12_256"}, signer("user256")));
    if (name == "nocerts") return sign(name, cat({"-nocerts", "-md", "md_gost12_256"}, signer("user256")));
    if (name == "small") {
      std::string small = dir.path() + "/small.bin";
      std::ofstream(small, std::ios::binary) << "small content";
      return sign(name, cat({"-nodetach", "-md", "md_gost12_256"}, signer("user256")), small);
    }
    throw std::runtime_error("no fixture " + name);
  }
};

Fixtures& fx() {
  static Fixtures f;
  return f;
}

struct Sink {
  Bytes content;
  int finals = 0;
  size_t before_final_update = 0;  // content bytes seen before the final update was made
  static BOOL cb(const void* arg, BYTE* pb, DWORD cb, BOOL final) {
    auto* s = static_cast<Sink*>(const_cast<void*>(arg));
    s->content.insert(s->content.end(), pb, pb + cb);
    if (final) ++s->finals;
    return TRUE;
  }
};

Bytes param(HCRYPTMSG h, DWORD id, DWORD index, DWORD* err = nullptr) {
  DWORD cb = 0;
  Bytes out;
  if (err) *err = 0;
  if (!CryptMsgGetParam(h, id, index, nullptr, &cb)) {
    if (err) *err = CSP_GetLastError();
    return out;
  }
  out.resize(cb);
  if (!CryptMsgGetParam(h, id, index, out.data(), &cb)) {
    if (err) *err = CSP_GetLastError();
    out.clear();
  }
  return out;
}

DWORD dword_param(HCRYPTMSG h, DWORD id) {
  Bytes b = param(h, id, 0);
  DWORD v = 0xFFFFFFFF;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

std::string text(const CRYPTOAPI_BLOB& b) { return kit::hex(b.pbData, b.cbData); }

// What a decoded message shows, for comparing decodes.
struct Seen {
  DWORD err = 0;
  Bytes content;
  DWORD signers = 0, certs = 0;
  std::vector<std::string> rows;  // per signer and certificate
  std::vector<DWORD> verify;      // per signer: 0 or the status of VERIFY
  bool operator==(const Seen& o) const {
    return err == o.err && content == o.content && signers == o.signers && certs == o.certs && rows == o.rows &&
           verify == o.verify;
  }
};

// The certificate of signer i among the message's, or null.
kit::Cert signer_cert(HCRYPTMSG h, DWORD i) {
  Bytes id = param(h, CMSG_SIGNER_CERT_INFO_PARAM, i);
  if (id.empty()) return nullptr;
  auto* ci = reinterpret_cast<CERT_INFO*>(id.data());
  DWORD n = dword_param(h, CMSG_CERT_COUNT_PARAM);
  for (DWORD k = 0; k < n; ++k) {
    Bytes der = param(h, CMSG_CERT_PARAM, k);
    kit::Cert c(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
    if (c && CertCompareCertificate(kEnc, c->pCertInfo, ci)) return c;
  }
  return nullptr;
}

void collect(HCRYPTMSG h, Seen& s) {
  s.signers = dword_param(h, CMSG_SIGNER_COUNT_PARAM);
  s.certs = dword_param(h, CMSG_CERT_COUNT_PARAM);
  for (DWORD i = 0; i < s.certs; ++i) s.rows.push_back("cert " + kit::hex(param(h, CMSG_CERT_PARAM, i)));
  for (DWORD i = 0; i < s.signers; ++i) {
    Bytes si = param(h, CMSG_SIGNER_INFO_PARAM, i);
    auto* r = reinterpret_cast<CMSG_SIGNER_INFO*>(si.data());
    s.rows.push_back("signer " + std::to_string(r->dwVersion) + " " + text(r->Issuer) + " " + text(r->SerialNumber) +
                     " " + r->HashAlgorithm.pszObjId + " " + r->HashEncryptionAlgorithm.pszObjId + " " +
                     text(r->EncryptedHash) + " " + std::to_string(r->AuthAttrs.cAttr) + " " +
                     std::to_string(r->UnauthAttrs.cAttr));
    s.rows.push_back("sig " + kit::hex(param(h, CMSG_ENCRYPTED_DIGEST, i)));
    kit::Cert c = signer_cert(h, i);
    if (!c) {
      s.verify.push_back(0xDEAD);
      continue;
    }
    s.verify.push_back(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo) ? 0 : CSP_GetLastError());
  }
}

// Piece lengths: 0 = whole, 1 = one byte, 2 = random (fixed seed), else that many bytes.
std::vector<size_t> pieces(size_t total, size_t mode) {
  std::vector<size_t> out;
  std::mt19937 rng(7);
  for (size_t at = 0; at < total;) {
    size_t n = mode == 0 ? total : mode == 2 ? 1 + rng() % 3000 : mode;
    n = std::min(n, total - at);
    out.push_back(n);
    at += n;
  }
  return out;
}

Seen decode(const Bytes& msg, size_t mode, bool streamed, const Bytes* detached = nullptr, DWORD flags = 0) {
  Seen s;
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  if (detached) flags |= CMSG_DETACHED_FLAG;
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, streamed ? &si : nullptr);
  EXPECT_NE(h, nullptr);
  size_t at = 0;
  auto ps = pieces(msg.size(), mode);
  for (size_t k = 0; k < ps.size() && !s.err; ++k) {
    if (!CryptMsgUpdate(h, msg.data() + at, static_cast<DWORD>(ps[k]), k + 1 == ps.size())) s.err = CSP_GetLastError();
    at += ps[k];
  }
  if (!s.err && detached) {
    auto cs = pieces(detached->size(), 65536);
    for (size_t k = 0, a = 0; k < cs.size() && !s.err; a += cs[k], ++k)
      if (!CryptMsgUpdate(h, detached->data() + a, static_cast<DWORD>(cs[k]), k + 1 == cs.size()))
        s.err = CSP_GetLastError();
  }
  if (!s.err) {
    collect(h, s);
    if (streamed) {
      s.content = sink.content;
      EXPECT_EQ(sink.finals, detached ? 0 : 1);
    } else {
      s.content = param(h, CMSG_CONTENT_PARAM, 0);
    }
  }
  EXPECT_TRUE(CryptMsgClose(h));
  return s;
}

struct Case {
  const char* name;
  bool detached;
  DWORD signers;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Splits : public ::testing::TestWithParam<Case> {};

TEST_P(Splits, EverySplitGivesTheSameResults) {
  const Case& c = GetParam();
  const Bytes& msg = fx().msg(c.name);
  const Bytes* det = c.detached ? &fx().content : nullptr;
  Seen ref = decode(msg, 0, true, det);
  ASSERT_EQ(ref.err, 0u) << std::hex << ref.err;
  EXPECT_EQ(ref.signers, c.signers);
  EXPECT_EQ(ref.content, c.detached ? Bytes() : fx().content);
  EXPECT_EQ(ref.verify, std::vector<DWORD>(c.signers, 0));
  for (size_t mode : {size_t(0), size_t(1), size_t(2), size_t(65536)}) {
    for (bool streamed : {true, false}) {
      if (mode == 0 && streamed) continue;
      Seen s = decode(msg, mode, streamed, det);
      EXPECT_TRUE(s == ref) << c.name << " mode " << mode << " streamed " << streamed << " err " << std::hex << s.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Openssl, Splits,
                         ::testing::Values(Case{"att256", false, 1}, Case{"det512", true, 1},
                                           Case{"stream2001", false, 1}, Case{"stream512", false, 1},
                                           Case{"rsa", false, 1}, Case{"two", false, 2}, Case{"keyid", false, 1},
                                           Case{"noattr", false, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// Tampered content, signature and signer give their statuses.
TEST(Verify, RefusesTamperingAndUnknownSigners) {
  auto flipped = [](Bytes b, long at) {
    b[at < 0 ? b.size() + at : at] ^= 0x01;
    return b;
  };
  const Bytes& att = fx().msg("att256");
  const Bytes& noattr = fx().msg("noattr");
  Bytes other = fx().content;
  other[100] ^= 1;
  struct Row {
    const char* what;
    Bytes msg;
    const Bytes* det;
    DWORD want;
  } rows[] = {
      {"content", flipped(att, static_cast<long>(att.size() / 2)), nullptr, CRYPT_E_HASH_VALUE},
      {"signature", flipped(att, -10), nullptr, NTE_BAD_SIGNATURE},
      {"content without attributes", flipped(noattr, static_cast<long>(noattr.size() / 2)), nullptr,
       NTE_BAD_SIGNATURE},
      {"detached content", fx().msg("det512"), &other, CRYPT_E_HASH_VALUE},
  };
  for (const Row& r : rows) {
    Seen s = decode(r.msg, 2, true, r.det);
    ASSERT_EQ(s.err, 0u) << r.what;
    EXPECT_EQ(s.verify, std::vector<DWORD>{r.want}) << r.what << std::hex << " " << s.verify[0];
  }
  // A certificate that signed nothing here.
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, att.data(), static_cast<DWORD>(att.size()), TRUE));
  kit::Cert u512 = kit::cert("user512.crt");
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, u512->pCertInfo));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
  kit::Cert u256 = kit::cert("user256.crt");
  EXPECT_TRUE(CryptMsgControl(h, 0x200, CMSG_CTRL_VERIFY_SIGNATURE, u256->pCertInfo));
  CryptMsgClose(h);
  // The structure-only flag delivers the content but never verifies.
  Seen so = decode(att, 0, true, nullptr, AZU_CMSG_STRUCTURE_ONLY_FLAG);
  EXPECT_EQ(so.content, fx().content);
  EXPECT_EQ(so.verify, std::vector<DWORD>{CRYPT_E_MSG_ERROR});
}

// Content reaches the callback on non-final updates; a detached message answers its signer
// parameters before any content, and VERIFY waits for the final content update.
TEST(Stream, ContentFlowsBeforeTheEndAndDetachedParametersNeedNoContent) {
  const Bytes& att = fx().msg("stream2001");
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  ASSERT_TRUE(CryptMsgUpdate(h, att.data(), 10, FALSE));
  DWORD cb = 0;
  EXPECT_FALSE(CryptMsgGetParam(h, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
  ASSERT_TRUE(CryptMsgUpdate(h, att.data() + 10, static_cast<DWORD>(att.size() - 10 - 100), FALSE));
  EXPECT_EQ(sink.content, fx().content);
  EXPECT_EQ(sink.finals, 1);
  ASSERT_TRUE(CryptMsgUpdate(h, att.data() + att.size() - 100, 100, FALSE));
  EXPECT_EQ(dword_param(h, CMSG_SIGNER_COUNT_PARAM), 1u);
  EXPECT_TRUE(CryptMsgClose(h));  // before any final update

  const Bytes& det = fx().msg("det512");
  h = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, &si);
  ASSERT_TRUE(CryptMsgUpdate(h, det.data(), static_cast<DWORD>(det.size()), TRUE));
  EXPECT_EQ(dword_param(h, CMSG_SIGNER_COUNT_PARAM), 1u);
  EXPECT_EQ(dword_param(h, CMSG_CERT_COUNT_PARAM), 1u);
  kit::Cert c = signer_cert(h, 0);
  ASSERT_TRUE(c);
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
  const Bytes& content = fx().content;
  ASSERT_TRUE(CryptMsgUpdate(h, content.data(), 65536, FALSE));
  ASSERT_TRUE(CryptMsgUpdate(h, content.data() + 65536, static_cast<DWORD>(content.size() - 65536), TRUE));
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo));
  EXPECT_FALSE(CryptMsgUpdate(h, content.data(), 1, TRUE));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_MSG_ERROR);
  CryptMsgClose(h);
}

DWORD feed_status(const Bytes& msg, size_t n, DWORD flags = 0) {
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, nullptr);
  DWORD st = CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(n), TRUE) ? 0 : CSP_GetLastError();
  CryptMsgClose(h);
  return st;
}

// Every prefix stops cleanly at the final update; trailing bytes, other types and bad DER fail.
TEST(Decode, TruncationTrailingBytesAndOtherInputs) {
  const Bytes& small = fx().msg("small");
  for (size_t n = 0; n < small.size(); ++n)
    ASSERT_EQ(feed_status(small, n), CRYPT_E_STREAM_INSUFFICIENT_DATA) << n;
  EXPECT_EQ(feed_status(small, small.size()), 0u);
  Bytes trailing = small;
  trailing.push_back(0);
  EXPECT_EQ(feed_status(trailing, trailing.size()), CRYPT_E_MSG_ERROR);
  // The same byte in a later update.
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, small.data(), static_cast<DWORD>(small.size()), FALSE));
  EXPECT_FALSE(CryptMsgUpdate(h, trailing.data() + small.size(), 1, TRUE));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_MSG_ERROR);
  EXPECT_FALSE(CryptMsgUpdate(h, nullptr, 0, TRUE));  // the failure sticks
  CryptMsgClose(h);

  auto r = azu::test::run_openssl({"cms", "-data_create", "-binary", "-in", fx().content_path, "-outform", "DER"});
  ASSERT_TRUE(r.ok()) << r.err;
  Bytes data = kit::bytes_of(r.out);
  EXPECT_EQ(feed_status(data, data.size()), CRYPT_E_INVALID_MSG_TYPE);

  Bytes bad = small;
  bad[0] = 0x31;
  EXPECT_EQ(feed_status(bad, bad.size()), AZU_CRYPT_E_ASN1_BADTAG);
  Bytes huge = {0x30, 0x85, 1, 0, 0, 0, 0};  // a five-octet length
  EXPECT_EQ(feed_status(huge, huge.size()), AZU_CRYPT_E_ASN1_LARGE);
  // An inner length past its parent's end: the [0] of the ContentInfo one byte longer.
  Bytes over = small;
  ASSERT_EQ(over[1], 0x82);
  ASSERT_EQ(over[15], 0xA0);
  ASSERT_EQ(over[16], 0x82);
  ASSERT_LT(over[18], 0xFF);
  ++over[18];
  EXPECT_EQ(feed_status(over, over.size()), AZU_CRYPT_E_ASN1_CORRUPT);
}

// The two-call protocol for every parameter id, bad indexes, and records that outlive the handle.
TEST(Params, SizesShortBuffersIndexesAndLifetime) {
  const Bytes& two = fx().msg("two");
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, two.data(), static_cast<DWORD>(two.size()), TRUE));
  struct Row {
    DWORD id;
    DWORD last;  // the last valid index (ids without an index: 0)
    bool indexed;
  } rows[] = {{CMSG_CONTENT_PARAM, 0, false},          {CMSG_SIGNER_COUNT_PARAM, 0, false},
              {CMSG_SIGNER_INFO_PARAM, 1, true},       {CMSG_SIGNER_CERT_INFO_PARAM, 1, true},
              {CMSG_CERT_COUNT_PARAM, 0, false},       {CMSG_CERT_PARAM, 1, true},
              {CMSG_ENCRYPTED_DIGEST, 1, true},        {CMSG_CMS_SIGNER_INFO_PARAM, 1, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    DWORD cb = 0;
    ASSERT_TRUE(CryptMsgGetParam(h, r.id, r.last, nullptr, &cb));
    ASSERT_GT(cb, 1u);
    Bytes buf(cb);
    DWORD small = cb - 1;
    EXPECT_FALSE(CryptMsgGetParam(h, r.id, r.last, buf.data(), &small));
    EXPECT_EQ(CSP_GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(small, cb);
    DWORD exact = cb;
    EXPECT_TRUE(CryptMsgGetParam(h, r.id, r.last, buf.data(), &exact));
    EXPECT_EQ(exact, cb);
    if (r.indexed) {
      EXPECT_FALSE(CryptMsgGetParam(h, r.id, r.last + 1, nullptr, &cb));
      EXPECT_EQ(CSP_GetLastError(), CRYPT_E_INVALID_INDEX);
    }
  }
  EXPECT_EQ(param(h, CMSG_CONTENT_PARAM, 0), fx().content);
  Bytes si = param(h, CMSG_SIGNER_INFO_PARAM, 1);
  Bytes cms = param(h, CMSG_CMS_SIGNER_INFO_PARAM, 1);
  Bytes sig = param(h, CMSG_ENCRYPTED_DIGEST, 1);
  ASSERT_TRUE(CryptMsgClose(h));
  // The records are the caller's: still whole after the handle is gone.
  auto* r = reinterpret_cast<CMSG_SIGNER_INFO*>(si.data());
  kit::Cert second = kit::cert("revoked.crt");
  EXPECT_EQ(r->dwVersion, 1u);
  EXPECT_EQ(text(r->Issuer), text(second->pCertInfo->Issuer));
  EXPECT_EQ(text(r->SerialNumber), text(second->pCertInfo->SerialNumber));
  EXPECT_STREQ(r->HashAlgorithm.pszObjId, "1.2.643.7.1.1.2.2");
  EXPECT_STREQ(r->HashEncryptionAlgorithm.pszObjId, "1.2.643.7.1.1.1.1");
  EXPECT_EQ(Bytes(r->EncryptedHash.pbData, r->EncryptedHash.pbData + r->EncryptedHash.cbData), sig);
  bool digest_attr = false;
  for (DWORD i = 0; i < r->AuthAttrs.cAttr; ++i)
    digest_attr |= std::string(r->AuthAttrs.rgAttr[i].pszObjId) == szOID_RSA_messageDigest;
  EXPECT_TRUE(digest_attr);
  auto* c = reinterpret_cast<CMSG_CMS_SIGNER_INFO*>(cms.data());
  EXPECT_EQ(c->SignerId.dwIdChoice, CERT_ID_ISSUER_SERIAL_NUMBER);
  EXPECT_EQ(text(c->SignerId.IssuerSerialNumber.SerialNumber), text(second->pCertInfo->SerialNumber));

  // A key-id signer: its identifier in the CMS record, the certificate's issuer and serial in the
  // plain one; a streamed decoder has no content to give.
  const Bytes& keyid = fx().msg("keyid");
  Sink sink;
  CMSG_STREAM_INFO st{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &st);
  ASSERT_TRUE(CryptMsgUpdate(h, keyid.data(), static_cast<DWORD>(keyid.size()), TRUE));
  cms = param(h, CMSG_CMS_SIGNER_INFO_PARAM, 0);
  c = reinterpret_cast<CMSG_CMS_SIGNER_INFO*>(cms.data());
  EXPECT_EQ(c->SignerId.dwIdChoice, CERT_ID_KEY_IDENTIFIER);
  EXPECT_EQ(c->SignerId.KeyId.cbData, 20u);
  si = param(h, CMSG_SIGNER_INFO_PARAM, 0);
  r = reinterpret_cast<CMSG_SIGNER_INFO*>(si.data());
  kit::Cert u256 = kit::cert("user256.crt");
  EXPECT_EQ(text(r->SerialNumber), text(u256->pCertInfo->SerialNumber));
  DWORD err = 0;
  param(h, CMSG_CONTENT_PARAM, 0, &err);
  EXPECT_EQ(err, CRYPT_E_MSG_ERROR);
  CryptMsgClose(h);
}

// ADD_CERT skips an exact duplicate; the message store holds the message's certificates.
TEST(Certs, AddCertSkipsDuplicatesAndTheStoreHoldsThem) {
  const Bytes& att = fx().msg("att256");
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, att.data(), static_cast<DWORD>(att.size()), TRUE));
  ASSERT_EQ(dword_param(h, CMSG_CERT_COUNT_PARAM), 1u);
  Bytes u256 = kit::der("user256.crt"), ca = kit::der("ca.crt");
  CRYPT_DATA_BLOB b1{static_cast<DWORD>(u256.size()), u256.data()}, b2{static_cast<DWORD>(ca.size()), ca.data()};
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CERT, &b1));
  EXPECT_EQ(dword_param(h, CMSG_CERT_COUNT_PARAM), 1u);
  EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CERT, &b2));
  EXPECT_EQ(dword_param(h, CMSG_CERT_COUNT_PARAM), 2u);
  EXPECT_EQ(param(h, CMSG_CERT_PARAM, 1), ca);
  // The message store provider of CertOpenStore is the same snapshot.
  HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, h);
  ASSERT_NE(st, nullptr);
  CryptMsgClose(h);  // the store is a snapshot
  int n = 0;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(st, c));) ++n;
  EXPECT_EQ(n, 2);
  CertCloseStore(st, 0);
}

BOOL verify_detached(const Bytes& msg, DWORD index, const Bytes& content, size_t piece) {
  CRYPT_VERIFY_MESSAGE_PARA p{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEnc, 0, nullptr, nullptr};
  std::vector<const BYTE*> pbs;
  std::vector<DWORD> cbs;
  for (size_t at = 0; at < content.size(); at += piece) {
    pbs.push_back(content.data() + at);
    cbs.push_back(static_cast<DWORD>(std::min(piece, content.size() - at)));
  }
  return CryptVerifyDetachedMessageSignature(&p, index, msg.data(), static_cast<DWORD>(msg.size()),
                                             static_cast<DWORD>(pbs.size()), pbs.data(), cbs.data(), nullptr);
}

TEST(DetachedVerify, PiecesFlippedBytesAndMissingCertificates) {
  const Bytes& det = fx().msg("det512");
  const Bytes& content = fx().content;
  EXPECT_TRUE(verify_detached(det, 0, content, 65536));
  EXPECT_TRUE(verify_detached(det, 0, content, 30000));  // three pieces
  Bytes other = content;
  other[69999] ^= 1;
  EXPECT_FALSE(verify_detached(det, 0, other, 65536));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_HASH_VALUE);
  Bytes bad = det;
  bad[bad.size() - 10] ^= 1;
  EXPECT_FALSE(verify_detached(bad, 0, content, 65536));
  EXPECT_FALSE(verify_detached(fx().msg("nocerts"), 0, content, 65536));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
  EXPECT_FALSE(verify_detached(det, 1, content, 65536));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_INVALID_INDEX);
  EXPECT_FALSE(verify_detached(fx().msg("att256"), 0, content, 65536));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// openssl cms -verify of a DER message (detached with content_path); the extracted content.
bool openssl_verifies(const Bytes& msg, const std::string& name, Bytes* content = nullptr, bool detached = false) {
  std::string in = fx().dir.path() + "/" + name + ".re.der", out = fx().dir.path() + "/" + name + ".out";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(msg.data()), msg.size());
  std::vector<std::string> args{"cms", "-verify", "-binary", "-purpose", "any", "-CAfile", azu::test::pki_file("ca.crt"),
                                "-inform", "DER", "-in", in, "-out", out};
  if (detached) args.insert(args.end(), {"-content", fx().content_path});
  auto r = azu::test::run_openssl(args);
  if (content) *content = read_file(out);
  return r.ok();
}

HCRYPTMSG kept_decoder(const Bytes& msg, DWORD flags = 0) {
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, nullptr);
  EXPECT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  return h;
}

// Definite openssl messages come back byte for byte; indefinite ones as definite DER that
// openssl still verifies and that decodes to the same parts.
TEST(Reencode, KeepsEveryPartAndUsesDefiniteLengths) {
  for (const char* name : {"att256", "det512", "two", "keyid"}) {
    const Bytes& msg = fx().msg(name);
    bool detached = std::string(name) == "det512";
    HCRYPTMSG h = kept_decoder(msg, detached ? CMSG_DETACHED_FLAG : 0);
    if (detached) {
      ASSERT_TRUE(CryptMsgUpdate(h, fx().content.data(), static_cast<DWORD>(fx().content.size()), TRUE));
    }
    EXPECT_EQ(param(h, CMSG_ENCODED_MESSAGE, 0), msg) << name;
    CryptMsgClose(h);
  }
  const Bytes& streamed = fx().msg("stream2001");
  HCRYPTMSG h = kept_decoder(streamed);
  Bytes re = param(h, CMSG_ENCODED_MESSAGE, 0);
  CryptMsgClose(h);
  ASSERT_FALSE(re.empty());
  EXPECT_EQ(re[1], 0x83);  // definite outer length
  Bytes content;
  EXPECT_TRUE(openssl_verifies(re, "stream2001", &content));
  EXPECT_EQ(content, fx().content);
  EXPECT_TRUE(decode(re, 2, true) == decode(streamed, 0, true));
  // A streamed decoder of an attached message has given its content away.
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  ASSERT_TRUE(CryptMsgUpdate(h, streamed.data(), static_cast<DWORD>(streamed.size()), TRUE));
  DWORD err = 0;
  param(h, CMSG_ENCODED_MESSAGE, 0, &err);
  EXPECT_EQ(err, CRYPT_E_MSG_ERROR);
  CryptMsgClose(h);
}

Bytes attribute(const std::string& value) {
  // SEQUENCE { OID 1.2.643.2.2.99.1 (a private test arc), SET { OCTET STRING value } }
  Bytes oid = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x63, 0x01};
  Bytes v = {0x04, static_cast<uint8_t>(value.size())};
  v.insert(v.end(), value.begin(), value.end());
  Bytes set = {0x31, static_cast<uint8_t>(v.size())};
  set.insert(set.end(), v.begin(), v.end());
  Bytes a = {0x30, static_cast<uint8_t>(oid.size() + set.size())};
  a.insert(a.end(), oid.begin(), oid.end());
  a.insert(a.end(), set.begin(), set.end());
  return a;
}

// An unsigned attribute grows only that signer's unsignedAttrs; its signed part, the other
// signer and the certificates stay as they were, and openssl still verifies the message.
TEST(Reencode, UnsignedAttributeKeepsTheSignedParts) {
  const Bytes& two = fx().msg("two");
  HCRYPTMSG h = kept_decoder(two);
  Bytes first = attribute("first"), second = attribute("second");
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 1, {static_cast<DWORD>(first.size()), first.data()}};
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
  p.blob = {static_cast<DWORD>(second.size()), second.data()};
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
  p.dwSignerIndex = 2;
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_INVALID_INDEX);
  p.dwSignerIndex = 0;
  p.blob.cbData = 0;
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
  EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  p.blob = {static_cast<DWORD>(junk.size()), junk.data()};
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));

  Bytes si = param(h, CMSG_SIGNER_INFO_PARAM, 1);
  auto* r = reinterpret_cast<CMSG_SIGNER_INFO*>(si.data());
  ASSERT_EQ(r->UnauthAttrs.cAttr, 2u);
  EXPECT_STREQ(r->UnauthAttrs.rgAttr[1].pszObjId, "1.2.643.2.2.99.1");
  Bytes re = param(h, CMSG_ENCODED_MESSAGE, 0);

  // The same bytes through the stream, in pieces of at most 64 KiB.
  struct Pieces {
    Bytes all;
    std::vector<DWORD> sizes;
    int finals = 0;
    static BOOL cb(const void* arg, BYTE* pb, DWORD cb, BOOL final) {
      auto* s = static_cast<Pieces*>(const_cast<void*>(arg));
      s->all.insert(s->all.end(), pb, pb + cb);
      s->sizes.push_back(cb);
      s->finals += final ? 1 : 0;
      return TRUE;
    }
  } pieces;
  CMSG_STREAM_INFO st{CMSG_INDEFINITE_LENGTH, &Pieces::cb, &pieces};
  ASSERT_TRUE(AzuMsgEncodeToStream(h, &st));
  EXPECT_EQ(pieces.all, re);
  EXPECT_GE(pieces.sizes.size(), 2u);
  EXPECT_EQ(*std::max_element(pieces.sizes.begin(), pieces.sizes.end()), 65536u);
  EXPECT_EQ(pieces.finals, 1);
  CryptMsgClose(h);

  EXPECT_TRUE(openssl_verifies(re, "two-unauth"));
  Seen before = decode(two, 0, true), after = decode(re, 1, true);
  EXPECT_EQ(after.verify, before.verify);
  EXPECT_EQ(after.content, before.content);
  // The message ends with signer 1: its part up to the signature as it was, then [1] with both.
  Bytes unauth = {0xA1, static_cast<uint8_t>(first.size() + second.size())};
  unauth.insert(unauth.end(), first.begin(), first.end());
  unauth.insert(unauth.end(), second.begin(), second.end());
  ASSERT_GT(re.size(), unauth.size() + 250);
  EXPECT_EQ(Bytes(re.end() - unauth.size(), re.end()), unauth);
  EXPECT_EQ(Bytes(re.end() - unauth.size() - 250, re.end() - unauth.size()), Bytes(two.end() - 250, two.end()));
  // Signer 0 and the certificates byte for byte.
  h = kept_decoder(two);
  Bytes cert0 = param(h, CMSG_CERT_PARAM, 0), cert1 = param(h, CMSG_CERT_PARAM, 1);
  CryptMsgClose(h);
  auto find = [&](const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  };
  EXPECT_TRUE(find(re, cert0));
  EXPECT_TRUE(find(re, cert1));
}

// A callback that refuses fails the update with its own last error (else CRYPT_E_MSG_ERROR).
TEST(Stream, RefusingCallbackFailsTheUpdate) {
  struct Refuse {
    DWORD err;
    static BOOL cb(const void* arg, BYTE*, DWORD, BOOL) {
      DWORD e = static_cast<const Refuse*>(arg)->err;
      if (e) CSP_SetLastError(e);
      return FALSE;
    }
  };
  const Bytes& att = fx().msg("att256");
  for (DWORD e : {DWORD(0), DWORD(0x8010006Eu)}) {
    Refuse r{e};
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Refuse::cb, &r};
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
    EXPECT_FALSE(CryptMsgUpdate(h, att.data(), static_cast<DWORD>(att.size()), TRUE));
    EXPECT_EQ(CSP_GetLastError(), e ? e : CRYPT_E_MSG_ERROR);
    CryptMsgClose(h);
  }
}

// Kept content above 4 MiB moves to a temporary file and still comes back whole and verified.
TEST(Kept, LargeContentSpillsAndVerifies) {
  std::string big = fx().dir.path() + "/big.bin";
  Bytes content = pattern((5u << 20) + 17);
  std::ofstream(big, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  const Bytes& msg = fx().sign("big", {"-nodetach", "-md", "md_gost12_256", "-signer", azu::test::pki_file("user256.crt"),
                                       "-inkey", azu::test::pki_file("user256.key")},
                               big);
  Seen s = decode(msg, 65536, false);
  ASSERT_EQ(s.err, 0u);
  EXPECT_TRUE(s.content == content);
  EXPECT_EQ(s.verify, std::vector<DWORD>{0});
}

// Different handles decode and verify at once.
TEST(Threads, HandlesRunConcurrently) {
  const Bytes& att = fx().msg("att256");
  const Bytes& two = fx().msg("two");
  Seen ref_att = decode(att, 0, true), ref_two = decode(two, 0, false);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        if (t % 2 ? !(decode(att, 2, true) == ref_att) : !(decode(two, 4096, false) == ref_two)) ++bad;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// A signer taken from one message joins another over the same content: it is encoded as it was,
// and both openssl and the kit verify both signers.
TEST(AddSigner, CmsSignerInfoFromAnotherMessage) {
  const Bytes& two = fx().msg("two");
  const Bytes& att = fx().msg("att256");
  HCRYPTMSG src = kept_decoder(two);
  Bytes info = param(src, CMSG_CMS_SIGNER_INFO_PARAM, 1);
  Bytes cert = param(src, CMSG_CERT_PARAM, 1);
  CryptMsgClose(src);
  HCRYPTMSG h = kept_decoder(att);
  ASSERT_TRUE(CryptMsgControl(h, 0x200, CMSG_CTRL_ADD_CMS_SIGNER_INFO, info.data()));
  CRYPT_DATA_BLOB b{static_cast<DWORD>(cert.size()), cert.data()};
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CERT, &b));
  EXPECT_EQ(dword_param(h, CMSG_SIGNER_COUNT_PARAM), 2u);
  Bytes re = param(h, CMSG_ENCODED_MESSAGE, 0);
  CryptMsgClose(h);
  // The message with both signers is what openssl made itself, but for the certificate order.
  EXPECT_EQ(re.size(), two.size());
  EXPECT_EQ(Bytes(re.end() - 400, re.end()), Bytes(two.end() - 400, two.end()));
  EXPECT_TRUE(openssl_verifies(re, "added"));
  Seen s = decode(re, 2, true);
  EXPECT_EQ(s.verify, (std::vector<DWORD>{0, 0}));
  h = kept_decoder(att);
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, nullptr));
  EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  CryptMsgClose(h);
}

// A streamed decoder's memory does not grow with the content: the live heap sampled in every
// callback stays within a few MiB of where it started, for definite and indefinite messages.
TEST(Stream, LiveHeapIndependentOfContentSize) {
  std::string big = fx().dir.path() + "/heap.bin";
  {
    Bytes chunk = pattern(1u << 20);
    std::ofstream f(big, std::ios::binary);
    for (int i = 0; i < 24; ++i) f.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  for (bool indefinite : {false, true}) {
    std::string out = fx().dir.path() + (indefinite ? "/heap-s.der" : "/heap-d.der");
    std::vector<std::string> args{"cms", "-sign", "-binary", "-nodetach", "-md", "md_gost12_256", "-in", big,
                                  "-outform", "DER", "-out", out, "-signer", azu::test::pki_file("user256.crt"),
                                  "-inkey", azu::test::pki_file("user256.key")};
    if (indefinite) args.push_back("-stream");
    auto r = azu::test::run_openssl(args);
    ASSERT_TRUE(r.ok()) << r.err;
    struct Probe {
      size_t base = 0, peak = 0;
      uint64_t bytes = 0;
      static BOOL cb(const void* arg, BYTE*, DWORD cb, BOOL) {
        auto* p = static_cast<Probe*>(const_cast<void*>(arg));
        p->bytes += cb;
        p->peak = std::max(p->peak, azu::test::live_heap());
        return TRUE;
      }
    } probe;
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Probe::cb, &probe};
    std::ifstream in(out, std::ios::binary);
    Bytes piece(65536);
    probe.base = azu::test::live_heap();
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
    bool ok = true;
    while (ok && in) {
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      auto n = static_cast<DWORD>(in.gcount());
      ok = CryptMsgUpdate(h, piece.data(), n, in.peek() == EOF);
    }
    ASSERT_TRUE(ok) << std::hex << CSP_GetLastError();
    EXPECT_EQ(probe.bytes, 24u << 20);
    EXPECT_LT(probe.peak - std::min(probe.peak, probe.base), size_t(8) << 20) << indefinite;
    kit::Cert c = signer_cert(h, 0);
    ASSERT_TRUE(c);
    EXPECT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo));
    CryptMsgClose(h);
  }
}

// An indefinite element read whole (here the digestAlgorithms SET, rewritten with an
// end-of-contents) decodes the same under every split, also when it completes in the final update.
TEST(Decode, IndefiniteWholeElements) {
  const Bytes& small = fx().msg("small");
  ASSERT_EQ(small[26], 0x31);
  size_t set_len = small[27];
  ASSERT_LT(set_len, 0x80u);
  Bytes m(small.begin(), small.begin() + 26);
  m.insert(m.end(), {0x31, 0x80});
  m.insert(m.end(), small.begin() + 28, small.begin() + 28 + set_len);
  m.insert(m.end(), {0x00, 0x00});
  m.insert(m.end(), small.begin() + 28 + set_len, small.end());
  for (size_t at : {2, 17, 21}) {  // the three enclosing lengths grow by two
    ASSERT_EQ(small[at - 1], 0x82);
    unsigned v = (m[at] << 8 | m[at + 1]) + 2;
    m[at] = static_cast<uint8_t>(v >> 8);
    m[at + 1] = static_cast<uint8_t>(v);
  }
  Seen ref = decode(small, 0, true);
  ASSERT_EQ(ref.err, 0u);
  for (size_t mode : {size_t(0), size_t(1), size_t(2)}) EXPECT_TRUE(decode(m, mode, false) == ref) << mode;
  // Everything but the SET's last bytes first, then the rest in the final update.
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, m.data(), 36, FALSE));
  ASSERT_TRUE(CryptMsgUpdate(h, m.data() + 36, static_cast<DWORD>(m.size() - 36), TRUE)) << std::hex << CSP_GetLastError();
  EXPECT_EQ(param(h, CMSG_CONTENT_PARAM, 0), kit::bytes_of("small content"));
  CryptMsgClose(h);
}

}  // namespace
