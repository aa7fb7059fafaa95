// Time stamps and CAdES through the object model: signing and co-signing with content and
// signature stamps, CAdES-T and CAdES-X Long Type 1, the re-joiner, CAdES verification and the
// signer's stamps and values. The signers are the enrolled containers (a copy of the template
// home, PINs from the script backend); the TSA shim, openssl ocsp and the CRL server answer on a
// private loopback; openssl checks the results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "azu/cades/cades.h"
#include "azu/capi/capi.h"
#include "azu/capi/capi_msg.h"
#include "cms/signed_data.h"
#include "peers.h"
#include "test_support.h"
#include "utils/asn1_utils.h"
#include "wrapper_test_util.h"

namespace {

using azu::test::pki_file;
using azu::test::peers::LocalPeers;
using wrapper_test::failure;
using wrapper_test::HeldCert;
using wrapper_test::LogCapture;
using wrapper_test::messages;
using wrapper_test::pattern;
using wrapper_test::text;
// Decoding takes the message and the certificate encoding in one value, so both flags are set
// together.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Nothing listens here.
const char kDeadUrl[] = "http://127.0.0.1:18999/";
const char kContentStampOid[] = "1.2.840.113549.1.9.16.2.20";

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// An empty address is not passed on: the settings object exists but has no address set. The
// "without address" cases below rely on this difference from a wrong or dead address.
KorvaneHandle<ConnectionSettings> service(const std::string& address) {
  KorvaneHandle<ConnectionSettings> s(new ConnectionSettings());
  if (!address.empty()) s->SetAddress(address);
  return s;
}

// Both services always get a settings object, also when ocsp is left empty. Requests for X Long
// Type 1 below leave it empty and still end up with an OCSP response in the signature, while an
// address given here is used, as the test with the dead one shows.
KorvaneHandle<CadesParams> cadesParams(enmCadesType type, const std::string& tsa, const std::string& ocsp = "") {
  KorvaneHandle<CadesParams> p(new CadesParams());
  p->setCadesType(type);
  p->setConnSettings(service(tsa));
  p->setOcspSettings(service(ocsp));
  return p;
}

// kinds is a bit mask, not one enumerator: content and signature stamps together arrive as 3, and
// the cast carries that combination through the setter's enum type.
KorvaneHandle<TimestampParams> stampParams(unsigned kinds, const std::string& tsa) {
  KorvaneHandle<TimestampParams> p(new TimestampParams());
  p->setConnSettings(service(tsa));
  p->setStampType(static_cast<enmStampType>(kinds));
  return p;
}

// The options of one signature: CMS stamps or a CAdES type, and the detached wish.
struct Request {
  // A mask of STAMP_TYPE_ bits. It counts only while cades is CADES_TYPE_CMS; with any other type
  // applyTo ignores it.
  unsigned stamps = 0;
  enmCadesType cades = CADES_TYPE_CMS;
  // Not handled by applyTo: sign() turns it into the message flag, and cosign() ignores it because
  // the message it reads already says whether it is detached.
  bool detached = false;
  std::string tsa = url(LocalPeers::kTsa);
  std::string ocsp;

  // At most one of the two parameter sets is installed, and a CAdES type wins over stamps. A
  // default Request installs neither, so a plain signature needs no service to be running.
  void applyTo(SignedData& sd) const {
    if (cades != CADES_TYPE_CMS) sd.setCadesParams(cadesParams(cades, tsa, ocsp));
    else if (stamps) sd.setTimestampParams(stampParams(stamps, tsa));
  }
};

// The engine's verification status of signer i (0xFFFFFFFF when it could not run).
DWORD engineStatus(const std::string& sig, const std::string& content, DWORD i, DWORD type) {
  // The flag has to match the message: with it the engine expects the content as separate input,
  // without it the content is taken from the message. Empty content therefore stands for an
  // attached message here.
  HCRYPTMSG m = CryptMsgOpenToDecode(kEnc, content.empty() ? 0 : CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(sig.data()), static_cast<DWORD>(sig.size()), TRUE);
  // The order matters for a detached message: the first final update completes the signature, and
  // what follows is hashed as content.
  if (!content.empty())
    CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()), TRUE);
  CADES_VERIFICATION_PARA para{};
  para.dwSize = sizeof para;
  para.dwCadesType = type;
  PCADES_VERIFICATION_INFO info = nullptr;
  // Stays in place when the call fails, because info->dwStatus is read only after success. A
  // caller can so tell "could not run" from a verdict, where 0 means valid.
  DWORD status = 0xFFFFFFFFu;
  if (CadesMsgVerifySignature(m, i, &para, &info)) status = info->dwStatus;
  CadesFreeVerificationInfo(info);
  CryptMsgClose(m);
  return status;
}

// The bytes of signer info i as the message carries it (definite lengths).
std::string signerInfoBytes(const std::string& der, size_t index) {
  // p and n form a window on the bytes not yet walked; the two lambdas below move both together,
  // and every header is parsed against what is left.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  unsigned long n = der.size();
  // Narrows the window to the body of the element at p. Whatever follows that element is lost to
  // the walk, which is fine because it only ever goes inwards and forwards.
  auto enter = [&] {
    const unsigned char* body = nullptr;
    unsigned long len = 0;
    AsnUtils::parseHeader(p, n, &body, &len, nullptr);
    n = len;
    p = body;
  };
  // Steps over the whole element at p, header included, and stays on the same level.
  auto skip = [&] {
    unsigned long total = 0;
    AsnUtils::parseHeader(p, n, nullptr, nullptr, &total);
    p += total;
    n -= total;
  };
  enter();  // ContentInfo
  skip();   // contentType
  enter();  // [0]
  enter();  // SignedData
  skip();   // version
  skip();   // digestAlgorithms
  // Behind this element the loop passes over the optional certificates (tag 0xA0) and CRLs (tag
  // 0xA1), so that the next enter() opens the signerInfos SET whether they are present or not.
  skip();   // encapContentInfo
  while (n && (p[0] == 0xA0 || p[0] == 0xA1)) skip();
  enter();  // signerInfos
  // The index must exist in the message; the walk does not compare it with the number of signers.
  for (size_t i = 0; i < index; ++i) skip();
  unsigned long total = 0;
  // total counts the header as well, so the result is the complete element with tag and length.
  // Comparing two results therefore also notices a changed length encoding.
  AsnUtils::parseHeader(p, n, nullptr, nullptr, &total);
  return std::string(reinterpret_cast<const char*>(p), total);
}

// Inverts the byte at offset from the end of the first occurrence of needle.
std::string flippedWithin(std::string bytes, const std::string& needle, size_t fromEnd = 1) {
  size_t at = bytes.find(needle);
  EXPECT_NE(at, std::string::npos);
  // A missing needle has already been recorded as a failure; returning the input unchanged avoids
  // indexing from npos.
  if (at == std::string::npos) return bytes;
  // With a needle of 4 bytes found at 10 and fromEnd 1, byte 13 is inverted, the needle's last.
  // The size does not change and the needle's leading tag and length stay as they were, so the
  // damage is to a value and not to the outer structure.
  bytes[at + needle.size() - fromEnd] = static_cast<char>(~bytes[at + needle.size() - fromEnd]);
  return bytes;
}

// Every certificate of a collection given back; their subjects' common names.
std::vector<std::string> releasedNames(KorvaneHandle<CertificateCollection> all) {
  std::vector<std::string> out;
  // A signer without certificate values yields an empty handle, which counts as no names.
  if (all.isEmpty()) return out;
  for (int i = 0; i < all->length(); ++i) {
    KorvaneHandle<Certificate> c = all->items(i);
    out.push_back(*c->getSubjectFriendlyName());
    // The context is given back after the name has been read. Since this is done for each item, a
    // caller must copy whatever else it needs from the collection before calling.
    CertFreeCertificateContext(c->getCertContext());
  }
  return out;
}

// A copy of the enrolled template home, its PINs answered by the script backend.
class Cades : public wrapper_test::EnrolledCase {
 protected:
  // The caller has to keep the returned pointer until signing is over: it holds the certificate
  // that is passed to sign() or cosign().
  std::unique_ptr<HeldCert> enrolled(const std::string& who) {
    return std::make_unique<HeldCert>(azu::test::enrolled_file(who + ".crt"), DataFormat::BASE64);
  }

  // Signs the file at content with who's container as asked; the signature's path.
  std::string sign(const std::string& who, const std::string& content, const Request& r, const std::string& name = "s.sig") {
    SignedData sd;
    r.applyTo(sd);
    sd.setContentURI(text(content));
    // Has to be set before sign(), which decides there whether the content goes into the message.
    if (r.detached) sd.setFlags(CMSG_DETACHED_FLAG);
    auto c = enrolled(who);
    sd.sign(c->c);
    std::string out = dir + "/" + name;
    // Reached only when signing succeeded. A failing sign() throws past it, so no file appears
    // under the requested name; the service failure test checks exactly that.
    sd.write(text(out), DataFormat::DER);
    return out;
  }

  // The content signed as CAdES-X Long Type 1 against local peers, which stop before the
  // signature is used: from then on it is checked offline, from what it carries.
  std::string signXLongType1(const std::string& who, const std::string& content) {
    LocalPeers peers;
    peers.tsa();
    peers.ocsp();
    // The request keeps the default TSA address and names no OCSP address. Both peers live until
    // this function returns, which is after the signature has been written.
    Request r;
    r.cades = CADES_TYPE_X_LONG_TYPE_1;
    return sign(who, content, r);
  }

  // The message at sig co-signed in place.
  void cosign(const std::string& sig, const std::string& who, const Request& r, const std::string& content = "") {
    SignedData sd;
    r.applyTo(sd);
    sd.readURI(text(sig), DataFormat::DER);
    // Whether the message is detached is known only after readURI. For an attached message the
    // content argument is ignored, so callers may pass it in both cases.
    if (sd.isDetached()) sd.setContentURI(text(content));
    auto c = enrolled(who);
    sd.cosign(c->c);
    // Overwrites the input, but only after cosign() has succeeded; after a failure the old message
    // is still there byte for byte.
    sd.write(text(sig), DataFormat::DER);
  }

  // openssl's verification; for an attached message also that it extracts the content.
  bool opensslVerifies(const std::string& sig, const std::string& content, bool detached) {
    // "-purpose any" keeps openssl from rejecting a signer for its certificate's purpose, so the
    // result depends on the signatures and the chain to the test CA.
    std::vector<std::string> args{"cms", "-verify", "-binary", "-purpose", "any", "-CAfile", pki_file("ca.crt"),
                                  "-inform", "DER", "-in", sig, "-out", dir + "/extracted"};
    if (detached) {
      args.push_back("-content");
      args.push_back(content);
    }
    auto r = azu::test::run_openssl(args);
    EXPECT_TRUE(r.ok()) << r.output();
    // openssl's success is enough for a detached message, since the content was supplied from
    // outside. For an attached one the extracted file must also equal the original, which catches
    // content that was cut or joined in twice.
    return r.ok() && (detached || read(dir + "/extracted") == read(content));
  }

  bool verifies(const std::string& sig, const std::string& content = "") {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    // Content passed for an attached message is ignored, which lets loops over both forms use one
    // call.
    if (sd.isDetached()) sd.setContentURI(text(content));
    return sd.verify();
  }

  // The SignedData ends with this function, so the signers returned must work without it. For a
  // detached message the content may be left out when a test only reads attributes.
  KorvaneHandle<SignerCollection> signersOf(const std::string& sig, const std::string& content = "") {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    if (sd.isDetached() && !content.empty()) sd.setContentURI(text(content));
    return sd.signers();
  }
};

// ---- signing ----

using CadesSign = Cades;

// Three keys, two CAdES types and two forms make twelve signatures. Each is checked by openssl, by
// the message as a whole and by its single signer.
TEST_F(CadesSign, EveryKeyAttachedAndDetachedVerifiesBothWays) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  peers.ocsp();
  std::string data = file("data.bin", pattern(150000));
  for (const char* who : {"e2001", "e256", "e512"}) {
    for (enmCadesType type : {CADES_TYPE_T, CADES_TYPE_X_LONG_TYPE_1}) {
      for (bool det : {false, true}) {
        SCOPED_TRACE(std::string(who) + (type == CADES_TYPE_T ? " T" : " X-L1") + (det ? " detached" : " attached"));
        Request r;
        r.cades = type;
        r.detached = det;
        std::string sig = sign(who, data, r);
        EXPECT_TRUE(opensslVerifies(sig, data, det));
        EXPECT_TRUE(verifies(sig, data));
        SignedData sd;
        sd.readURI(text(sig), DataFormat::DER);
        if (det) sd.setContentURI(text(data));
        KorvaneHandle<Signer> s = sd.signers()->items(0);
        // Checks one signer instead of the whole message; sd must still be the object that has the
        // detached content set.
        EXPECT_TRUE(sd.verify(s));
        EXPECT_EQ(s->getCadesType(), type);
        EXPECT_FALSE(s->timestamp(STAMP_TYPE_SIGNATURE).isEmpty());
        // The CAdES-C stamp is what separates the two types here: absent for T, present for X Long
        // Type 1.
        EXPECT_EQ(s->timestamp(STAMP_TYPE_CADES_C).isEmpty(), type == CADES_TYPE_T);
        // The signature stamp covers the signature value with the signer's own digest.
        EXPECT_EQ(s->timestamp(STAMP_TYPE_SIGNATURE)->DataHashAlgOID(), *s->getDigestAlgorithm());
      }
    }
  }
}

TEST_F(CadesSign, StampsOnCmsSignatures) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  std::string data = file("data.bin", pattern(70000));
  // The third entry is the mask with both bits, so that the two stamps are also tested on one
  // signer.
  const std::pair<unsigned, const char*> kinds[] = {
      {STAMP_TYPE_CONTENT, "content"}, {STAMP_TYPE_SIGNATURE, "signature"}, {3, "both"}};
  for (const auto& [kinds_, name] : kinds) {
    for (bool det : {false, true}) {
      SCOPED_TRACE(std::string(name) + (det ? " detached" : " attached"));
      Request r;
      r.stamps = kinds_;
      r.detached = det;
      std::string sig = sign("e256", data, r);
      EXPECT_TRUE(opensslVerifies(sig, data, det));
      EXPECT_TRUE(verifies(sig, data));
      std::string der = read(sig);
      // A signature stamp re-encodes the message; an attached one gets its content back in the
      // indefinite form of the re-joiner.
      if ((kinds_ & STAMP_TYPE_SIGNATURE) && !det) EXPECT_EQ(der.substr(0, 2), std::string("\x30\x80", 2));
      KorvaneHandle<Signer> s = signersOf(sig, data)->items(0);
      // The signature stamp alone decides the reported type: a signer with just a content stamp is
      // still CMS, one with a signature stamp is reported as CAdES-T even though no CAdES type was
      // requested.
      EXPECT_EQ(s->getCadesType(), (kinds_ & STAMP_TYPE_SIGNATURE) ? CADES_TYPE_T : CADES_TYPE_CMS);
      for (enmStampType k : {STAMP_TYPE_CONTENT, STAMP_TYPE_SIGNATURE}) {
        bool wanted = (kinds_ & k) != 0;
        EXPECT_EQ(s->timestamp(k).isEmpty(), !wanted) << k;
        // A stamp the signer does not carry verifies false, without an error.
        EXPECT_EQ(s->verifyTimestamp(k), wanted) << k;
      }
      EXPECT_FALSE(s->verifyTimestamp(STAMP_TYPE_CADES_C));
    }
  }
}

TEST_F(CadesSign, ServiceFailuresAreWrappedAndLeaveNoSignature) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa(LocalPeers::kTsaStrict, "tsa_strict");
  std::string data = file("data.bin", pattern(5000));
  struct Case {
    const char* name;
    Request request;
    const char* inner;  // the innermost line
    // The numeric code that comes with the error. It is 3 where the stamp client finds no address
    // and 0 in the other cases, CAdES without an address included.
    int32_t code;
  };
  // Always replaces the default TSA address, so an empty string really means none.
  auto stamps = [](unsigned kinds, const std::string& tsa) {
    Request r;
    r.stamps = kinds;
    r.tsa = tsa;
    return r;
  };
  auto cades = [](enmCadesType type, const std::string& tsa, const std::string& ocsp = "") {
    Request r;
    r.cades = type;
    r.tsa = tsa;
    r.ocsp = ocsp;
    return r;
  };
  const std::string strict = url(LocalPeers::kTsaStrict);
  // Messages are compared exactly. Stamps on CMS signatures fail in the stamp client or its
  // caller, CAdES types in the engine's enhance call, so the same dead server is reported as
  // 0x80072EFD by the first and 0x80072efd by the second.
  const Case cases[] = {
      {"content stamp without address", stamps(STAMP_TYPE_CONTENT, ""), "TSP TSP Address not specified", 3},
      {"signature stamp without address", stamps(STAMP_TYPE_SIGNATURE, ""), "TSP TSP Address not specified", 3},
      {"content stamp refused", stamps(STAMP_TYPE_CONTENT, strict),
       "contentTimeStamp Content time stamp creation error. Status: 2, Fail info: 1", 0},
      {"signature stamp refused", stamps(STAMP_TYPE_SIGNATURE, strict),
       "AddTimeStampforSignature Signature time stamp creation error. Status: 2, Fail info: 1", 0},
      {"TSA down", stamps(STAMP_TYPE_SIGNATURE, kDeadUrl), "TSP TSP::TSP() Error sending request. HRESULT: 0x80072EFD",
       0},
      {"CAdES without TSA address", cades(CADES_TYPE_T, ""), "enhanceSignature CadesMsgEnhanceSignature. Error: 0x80070057",
       0},
      {"CAdES TSA down", cades(CADES_TYPE_T, kDeadUrl), "enhanceSignature CadesMsgEnhanceSignature. Error: 0x80072efd",
       0},
      {"CAdES TSA refusal", cades(CADES_TYPE_T, strict), "enhanceSignature CadesMsgEnhanceSignature. Error: 0x80096005",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so a failure that does not set the code cannot pass as 0.
    int32_t code = -1;
    std::string out = dir + "/never.sig";
    auto m = messages(failure([&] { sign("e256", data, c.request, "never.sig"); }, nullptr, &code));
    // The lines run from the outermost to the innermost. Two are needed to show wrapping, and the
    // check must stop the test because front() and back() need a line to exist.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.front(), "sign Error sign");
    EXPECT_EQ(m.back(), c.inner);
    EXPECT_EQ(code, c.code);
    // access() must fail, meaning no case has created the file. All cases share the path, so one
    // leftover would show up in those after it too.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
}

TEST_F(CadesSign, OcspDownAndCadesFlagCleared) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  std::string data = file("data.bin", pattern(5000));
  SignedData sd;
  // The TSA is running and just the OCSP address is dead, so the error can be put down to the
  // responder.
  sd.setCadesParams(cadesParams(CADES_TYPE_X_LONG_TYPE_1, url(LocalPeers::kTsa), kDeadUrl));
  // Set beforehand so that the last check can tell a flag that was cleared from one that was never
  // there. The test signs on its own object, not through the helper, because it must look at the
  // flags after the failure.
  sd.setFlags(0x200);
  sd.setContentURI(text(data));
  auto c = enrolled("e256");
  EXPECT_EQ(messages(failure([&] { sd.sign(c->c); })),
            (std::vector<std::string>{"sign Error sign", "enhanceSignature CadesMsgEnhanceSignature. Error: 0x80072efd"}));
  EXPECT_EQ(sd.getFlags() & 0x200, 0);
}

// Live heap while a 64 MiB file is signed attached as CAdES-X Long Type 1 and verified.
TEST_F(CadesSign, MemoryStaysFlatForAnAttachedXLongType1) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  peers.ocsp();
  std::string big = dir + "/sparse.bin";
  // A sparse file has the full length without its blocks being written, and reading it yields
  // zeros.
  azu::test::make_sparse_file(big, 64 << 20);
  // Starts after the peers and the file are set up, so that just signing and verifying are
  // measured.
  azu::test::HeapPeak heap;
  Request r;
  r.cades = CADES_TYPE_X_LONG_TYPE_1;
  std::string sig = sign("e256", big, r, "big.sig");
  bool valid = verifies(sig);
  // Must come before the checks: read(sig) below loads the whole message of more than 64 MiB into
  // the heap and would ruin the figure.
  const size_t growth = heap.stop();
  EXPECT_TRUE(valid);
  EXPECT_GT(read(sig).size(), size_t{64} << 20);  // the content is in the message
  // The limit of 8 MiB is an eighth of the content, so holding the content in memory even once
  // breaks it.
  EXPECT_LT(growth, 8u << 20);
}

// ---- co-signing ----

using CadesCosign = Cades;

TEST_F(CadesCosign, CadesTOverAnOpensslSignatureKeepsItsSigner) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  std::string data = file("data.bin", pattern(90000));
  std::string sig = dir + "/a.sig";
  auto r = azu::test::run_openssl({"cms", "-sign", "-binary", "-nodetach", "-md", "md_gost12_256", "-signer",
                                   pki_file("user256.crt"), "-inkey", pki_file("user256.key"), "-in", data, "-outform",
                                   "DER", "-out", sig});
  ASSERT_TRUE(r.ok()) << r.output();
  // Taken before co-signing, to compare afterwards.
  std::string first = signerInfoBytes(read(sig), 0);
  Request t;
  t.cades = CADES_TYPE_T;
  cosign(sig, "e512", t);
  EXPECT_TRUE(opensslVerifies(sig, data, false));
  EXPECT_TRUE(verifies(sig));
  // Compared byte for byte, since the first signer came from openssl and must survive the
  // re-encoding of the message around it.
  EXPECT_EQ(signerInfoBytes(read(sig), 0), first);
  KorvaneHandle<SignerCollection> all = signersOf(sig);
  // The new signer comes last, so index 0 is still openssl's and index 1 the added one.
  ASSERT_EQ(all->length(), 2u);
  EXPECT_EQ(all->items(0)->getCadesType(), CADES_TYPE_CMS);
  EXPECT_EQ(all->items(1)->getCadesType(), CADES_TYPE_T);
  // Asks the engine directly for signer 1 as CAdES-T; 0 is its verdict for valid.
  EXPECT_EQ(engineStatus(read(sig), "", 1, CADES_T), 0u);
}

TEST_F(CadesCosign, StampsLandOnTheNewSignerOnly) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  peers.ocsp();
  std::string data = file("data.bin", pattern(80000));
  for (bool det : {false, true}) {
    SCOPED_TRACE(det ? "detached" : "attached");
    Request plain;
    plain.detached = det;
    std::string sig = sign("e256", data, plain, det ? "d.sig" : "a.sig");
    Request stamped;
    stamped.stamps = STAMP_TYPE_CONTENT | STAMP_TYPE_SIGNATURE;
    cosign(sig, "e256b", stamped, data);
    Request xl1;
    xl1.cades = CADES_TYPE_X_LONG_TYPE_1;
    // e256 signs a second time. Signers 0 and 2 then share a certificate, and the checks below can
    // tell them apart only by index.
    cosign(sig, "e256", xl1, data);
    // An attached message still carries its content once.
    EXPECT_TRUE(opensslVerifies(sig, data, det));
    EXPECT_TRUE(verifies(sig, data));
    KorvaneHandle<SignerCollection> all = signersOf(sig, data);
    ASSERT_EQ(all->length(), 3u);
    // The first signer must not pick up stamps that were requested for later ones.
    EXPECT_TRUE(all->items(0)->timestamp(STAMP_TYPE_SIGNATURE).isEmpty());
    EXPECT_TRUE(all->items(0)->timestamp(STAMP_TYPE_CONTENT).isEmpty());
    EXPECT_TRUE(all->items(1)->verifyTimestamp(STAMP_TYPE_CONTENT));
    EXPECT_TRUE(all->items(1)->verifyTimestamp(STAMP_TYPE_SIGNATURE));
    EXPECT_EQ(all->items(2)->getCadesType(), CADES_TYPE_X_LONG_TYPE_1);
    // Nor does a content stamp asked for in the previous co-signing carry over to this signer.
    EXPECT_TRUE(all->items(2)->timestamp(STAMP_TYPE_CONTENT).isEmpty());
  }
}

TEST_F(CadesCosign, ServiceFailuresAreWrapped) {
  AZU_IN_PRIVATE_NET();
  std::string data = file("data.bin", pattern(3000));
  // Works without any peer running, because a default request asks for neither stamps nor a CAdES
  // type.
  std::string sig = sign("e256", data, Request{});
  std::string before = read(sig);
  Request t;
  t.cades = CADES_TYPE_T;
  t.tsa = kDeadUrl;
  Request s;
  s.stamps = STAMP_TYPE_SIGNATURE;
  s.tsa = "";
  int32_t code = -1;
  // When co-signing, the engine's error is reported under "cosign", not under "enhanceSignature"
  // as when signing.
  EXPECT_EQ(messages(failure([&] { cosign(sig, "e512", t); })),
            (std::vector<std::string>{"cosign Error cosign", "cosign CadesMsgEnhanceSignature. Error: 0x80072efd"}));
  EXPECT_EQ(messages(failure([&] { cosign(sig, "e512", s); }, nullptr, &code)),
            (std::vector<std::string>{"cosign Error cosign", "TSP TSP Address not specified"}));
  EXPECT_EQ(code, 3);
  // Neither failure may have touched the message on disk.
  EXPECT_EQ(read(sig), before);
}

// ---- verification and the signer report ----

using CadesVerify = Cades;

TEST_F(CadesVerify, TamperedEvidenceMakesTheSignerInvalid) {
  AZU_IN_PRIVATE_NET();
  std::string data = file("data.bin", pattern(20000));
  const std::string sig = signXLongType1("e256", data);
  // Verified offline, from what the message carries.
  ASSERT_TRUE(verifies(sig));
  const std::string good = read(sig);
  KorvaneHandle<Signer> s = signersOf(sig)->items(0);
  std::vector<std::string> revocations = s->revocationValues();
  ASSERT_EQ(revocations.size(), 1u);  // the signer's OCSP response; no CA between it and the root
  KorvaneHandle<CertificateCollection> values = s->certificateValues();
  ASSERT_FALSE(values.isEmpty());
  ASSERT_EQ(values->length(), 2);
  // Has to be copied before the collection is released on the next line.
  std::string certValue = *values->items(1)->getCertEncoded(DataFormat::DER);  // the responder's
  // Called for the release alone; the names are not used.
  releasedNames(values);
  struct Case {
    const char* name;
    std::string needle;
    // The engine's status tells which check failed first, so a wrong order of checks shows up even
    // though the signer is invalid either way.
    DWORD status;
  };
  const Case cases[] = {
      {"signature time stamp", *s->getAttributeValue(szOID_aa_signatureTimeStampToken, false), 3},
      {"CAdES-C time stamp", *s->getAttributeValue(szOID_aa_ets_escTimeStamp, false), 5},
      {"embedded OCSP response", revocations[0], 6},
      {"certificate value", certValue, 6},
      // The references are covered by the CAdES-C stamp, which is checked first.
      {"certificate reference", *s->getAttributeValue(szOID_aa_ets_certificateRefs, false), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the good message and inverts the last byte of its own needle.
    std::string bad = file("bad.sig", flippedWithin(good, c.needle));
    // The damaged message must still be read and then judged invalid; an exception here would fail
    // the test as well.
    EXPECT_FALSE(verifies(bad));
    SignedData sd;
    sd.readURI(text(bad), DataFormat::DER);
    EXPECT_FALSE(sd.verify(sd.signers()->items(0)));
    EXPECT_EQ(engineStatus(read(bad), "", 0, CADES_X_LONG_TYPE_1), c.status);
  }
}

TEST_F(CadesVerify, StampChecksAgreeWithTheEngine) {
  AZU_IN_PRIVATE_NET();
  std::string data = file("data.bin", pattern(20000));
  const std::string sig = signXLongType1("e256", data);
  const std::string good = read(sig);
  {
    KorvaneHandle<Signer> s = signersOf(sig)->items(0);
    EXPECT_TRUE(s->verifyTimestamp(STAMP_TYPE_SIGNATURE));
    EXPECT_TRUE(s->verifyTimestamp(STAMP_TYPE_CADES_C));
    EXPECT_EQ(engineStatus(good, "", 0, CADES_X_LONG_TYPE_1), 0u);
  }
  // A changed revocation reference changes what the CAdES-C stamp covers: both recomputations see it.
  std::string refs;
  {
    KorvaneHandle<Signer> s = signersOf(sig)->items(0);
    refs = *s->getAttributeValue(szOID_aa_ets_revocationRefs, false);
  }
  std::string bad = file("bad.sig", flippedWithin(good, refs));
  KorvaneHandle<Signer> s = signersOf(bad)->items(0);
  // The signature stamp covers the signature value, which the changed reference does not touch, so
  // it stays valid while the CAdES-C stamp fails.
  EXPECT_TRUE(s->verifyTimestamp(STAMP_TYPE_SIGNATURE));
  EXPECT_FALSE(s->verifyTimestamp(STAMP_TYPE_CADES_C));
  EXPECT_NE(engineStatus(read(bad), "", 0, CADES_X_LONG_TYPE_1), 0u);
}

TEST_F(CadesVerify, CadesKeyUsageIsTheSignersOwnCertificate) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  std::string data = file("data.bin", pattern(4000));
  // The openssl signer's message carries further certificates before its signer's, so the new
  // CAdES signer (index 1) is not the message's certificate 1, which lacks digitalSignature.
  std::string sig = dir + "/k.sig";
  // These certificates travel in the message next to the signers' own, so that certificate and
  // signer indexes no longer match.
  std::string extra = file("extra.pem", read(pki_file("kenc256.crt")) + read(pki_file("ca.crt")));
  auto r = azu::test::run_openssl({"cms", "-sign", "-binary", "-nodetach", "-md", "md_gost12_256", "-signer",
                                   pki_file("user256.crt"), "-inkey", pki_file("user256.key"), "-certfile", extra, "-in",
                                   data, "-outform", "DER", "-out", sig});
  ASSERT_TRUE(r.ok()) << r.output();
  Request t;
  t.cades = CADES_TYPE_T;
  cosign(sig, "e512", t);
  SignedData sd;
  sd.readURI(text(sig), DataFormat::DER);
  {
    HeldCert second(sd.certificates(1));
    // Makes sure the setup holds: if certificate 1 allowed digital signatures, mistaking it for
    // the certificate of signer 1 would go unnoticed.
    ASSERT_EQ(second->getKeyUsage() & CERT_DIGITAL_SIGNATURE_KEY_USAGE, 0u) << *second->getSubjectFriendlyName();
  }
  EXPECT_TRUE(sd.verify());
  // Without a handle the open message is used.
  std::string der = read(sig);
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE));
  sd.setOpenMessage(h);
  // Index 1 is the co-signer; the null handle makes the call fall back on the message set just
  // before.
  EXPECT_TRUE(sd.VerifyAsCades(1, nullptr, CADES_TYPE_T));
  // Taken out before the handle is closed, so that sd is not left with a closed message.
  sd.setOpenMessage(nullptr);
  CryptMsgClose(h);
}

using CadesSignerReport = Cades;

TEST_F(CadesSignerReport, ValuesOfAnXLongType1Signer) {
  AZU_IN_PRIVATE_NET();
  std::string data = file("data.bin", pattern(20000));
  const std::string sig = signXLongType1("e256", data);
  KorvaneHandle<Signer> s = signersOf(sig)->items(0);
  EXPECT_TRUE(s->timestamp(STAMP_TYPE_CONTENT).isEmpty());
  KorvaneHandle<TSP> stamp = s->timestamp(STAMP_TYPE_SIGNATURE);
  ASSERT_FALSE(stamp.isEmpty());
  EXPECT_EQ(stamp->Verify(), 0u);
  EXPECT_EQ(stamp->Accuracy(), 1500);
  EXPECT_EQ(stamp->Time().size(), 24u);  // 2024-03-05T09:07:01.123Z
  // The order matters to the tampering test, which takes item 1 as the responder's certificate.
  EXPECT_EQ(releasedNames(s->certificateValues()), (std::vector<std::string>{"Azu Test CA", "ocsp"}));
  KorvaneHandle<OCSP> ocsp = s->ocspResp();
  ASSERT_FALSE(ocsp.isEmpty());
  EXPECT_EQ(ocsp->RespStatus(), 0u);
  EXPECT_EQ(ocsp->Status(0), 0u);
  // The responder's certificate is found among the certificate values.
  EXPECT_EQ(ocsp->Verify(KorvaneHandle<Certificate>()), 0u);
  // Asked with an empty collection, so the certificate has to come from the signer's own values;
  // HeldCert keeps it for the check.
  HeldCert responder(ocsp->OcspCert(KorvaneHandle<CertificateCollection>()));
  EXPECT_EQ(*responder->getSubjectFriendlyName(), "ocsp");
  std::vector<std::string> revocations = s->revocationValues();
  ASSERT_EQ(revocations.size(), 1u);
  // Both ways of reading the response must lead to the same bytes.
  EXPECT_EQ(revocations[0], *ocsp->Export());
}

TEST_F(CadesSignerReport, SignersWithoutValues) {
  AZU_IN_PRIVATE_NET();
  LocalPeers peers;
  peers.tsa();
  std::string data = file("data.bin", pattern(2000));
  Request t;
  t.cades = CADES_TYPE_T;
  std::string sig = sign("e256", data, t);
  // Adds a plain signer behind the CAdES-T one; neither type carries certificate or revocation
  // values.
  cosign(sig, "e512", Request{});
  KorvaneHandle<SignerCollection> all = signersOf(sig);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Created anew for each signer, before any value is asked for, so that the errors looked up
    // below belong to this signer.
    LogCapture log(dir);
    KorvaneHandle<Signer> s = all->items(i);
    // Missing values are no exception: each getter returns something empty, and the engine's error
    // goes to the log.
    EXPECT_TRUE(s->certificateValues().isEmpty());
    EXPECT_TRUE(s->ocspResp().isEmpty());
    EXPECT_TRUE(s->revocationValues().empty());
    EXPECT_TRUE(s->timestamp(STAMP_TYPE_CADES_C).isEmpty());
    EXPECT_FALSE(s->verifyTimestamp(STAMP_TYPE_CADES_C));
    EXPECT_NE(log.text().find("CadesMsgGetCertificateValuesEx. Error: 0x8009100f"), std::string::npos);
    EXPECT_NE(log.text().find("CadesMsgGetRevocationValuesEx. Error: 0x8009100f"), std::string::npos);
  }
  EXPECT_EQ(all->items(0)->getCadesType(), CADES_TYPE_T);
  EXPECT_EQ(all->items(1)->getCadesType(), CADES_TYPE_CMS);
}

// ---- the re-joiner ----

// What the re-joiner hands to its callback.
struct Collected {
  std::string bytes;
  int calls = 0;
  int finals = 0;
  // Set again on each call, so after the join it describes the last one.
  bool lastWasFinalWithoutData = false;
  // arg is the Collected passed as the last argument of the join. The signature is that of the
  // stream callback, whose arg is const, hence the cast.
  static BOOL sink(const void* arg, BYTE* data, DWORD size, BOOL final) {
    auto* self = static_cast<Collected*>(const_cast<void*>(arg));
    // The bytes are copied, so nothing depends on the buffer once the callback has returned.
    self->bytes.append(reinterpret_cast<const char*>(data), size);
    ++self->calls;
    self->finals += final ? 1 : 0;
    self->lastWasFinalWithoutData = final && size == 0 && data == nullptr;
    return TRUE;
  }
};

class Join : public Cades {
 protected:
  // openssl's signature over content (definite lengths throughout).
  std::string opensslSignature(const std::string& content, bool detached) {
    std::string out = dir + (detached ? "/d.der" : "/a.der");
    std::vector<std::string> args{"cms", "-sign", "-binary", "-md", "md_gost12_256", "-signer", pki_file("user256.crt"),
                                  "-inkey", pki_file("user256.key"), "-in", file("c.bin", content), "-outform", "DER",
                                  "-out", out};
    // openssl makes a detached signature unless told otherwise.
    if (!detached) args.push_back("-nodetach");
    auto r = azu::test::run_openssl(args);
    EXPECT_TRUE(r.ok()) << r.output();
    return read(out);
  }
  // Takes the message by value because the blob needs a pointer to writable bytes.
  Collected join(std::string message, const std::string& content) {
    Collected c;
    KorvaneHandle<ByteStore> store = ByteStore::ofBytes(content.data(), content.size());
    CRYPTOAPI_BLOB blob{static_cast<DWORD>(message.size()), reinterpret_cast<BYTE*>(message.data())};
    SignedData::joinSignatureAndData(blob, *store, &Collected::sink, &c);
    return c;
  }
};

TEST_F(Join, ContentGoesBackIntoADetachedSignature) {
  std::string detached = opensslSignature("abc", true);
  Collected c = join(detached, "abc");
  const std::string& out = c.bytes;
  // An outer SEQUENCE of indefinite length (30 80), directly followed by the tag of the content
  // type's OID (06).
  EXPECT_EQ(out.substr(0, 3), std::string("\x30\x80\x06", 3));
  // A0 80 opens the explicit [0], 24 80 a constructed OCTET STRING, and 04 03 is one chunk of 3
  // bytes. The first two zero pairs close the string and the [0], the third closes
  // encapContentInfo: 2+2+2+3+4+2 = 15 bytes. The length is given because the literal contains
  // zeros, and "abc" stands apart so that its letters are not read as part of the hex escape.
  const std::string embedded("\xA0\x80\x24\x80\x04\x03" "abc" "\x00\x00\x00\x00" "\x00\x00", 15);
  EXPECT_NE(out.find(embedded), std::string::npos);
  // Three end markers of two zero bytes each, closing SignedData, the [0] around it and
  // ContentInfo.
  EXPECT_EQ(out.substr(out.size() - 6), std::string(6, '\0'));
  // The signer infos are untouched.
  EXPECT_NE(out.find(signerInfoBytes(detached, 0)), std::string::npos);
  EXPECT_EQ(c.finals, 1);
  // The end is signalled by a call of its own, with no data and a null pointer, so a callback must
  // cope with both.
  EXPECT_TRUE(c.lastWasFinalWithoutData);
  std::string joined = file("joined.sig", out);
  EXPECT_TRUE(opensslVerifies(joined, file("abc.bin", "abc"), false));
  SignedData sd;
  sd.readURI(text(joined), DataFormat::DER);
  EXPECT_FALSE(sd.isDetached());
  EXPECT_EQ(*sd.getContent(), "abc");

  // Without content the message stays detached, in the indefinite form.
  std::string empty = file("empty.sig", join(detached, "").bytes);
  // These four bytes open embedded content; the outer [0] is followed by a SEQUENCE and does not
  // match.
  EXPECT_EQ(read(empty).find(std::string("\xA0\x80\x24\x80", 4)), std::string::npos);
  SignedData e;
  e.readURI(text(empty), DataFormat::DER);
  EXPECT_TRUE(e.isDetached());
}

TEST_F(Join, RefusesWhatItCannotJoin) {
  std::string detached = opensslSignature("abc", true);
  std::string notASequence = detached;
  // 0x31 is the tag of a SET; the length and all that follows are unchanged, so the tag alone
  // causes the refusal.
  notASequence[0] = 0x31;
  KorvaneHandle<ByteStore> content = ByteStore::ofBytes("abc", 3);
  struct Case {
    const char* name;
    std::string message;
    PFN_CMSG_STREAM_OUTPUT callback;
    const char* error;
  };
  const Case cases[] = {
      {"first tag not a SEQUENCE", notASequence, &Collected::sink, "joinSignatureAndData ASN1_CHECK_TYPE error"},
      // Joining an attached message would write a second eContent.
      {"a message with its content", opensslSignature("abc", false), &Collected::sink,
       "joinSignatureAndData ASN1_CHECK_TYPE error"},
      {"no callback", detached, nullptr, "joinSignatureAndData Invalid param"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    // The case is const and the blob needs writable bytes.
    std::string m = c.message;
    CRYPTOAPI_BLOB blob{static_cast<DWORD>(m.size()), reinterpret_cast<BYTE*>(m.data())};
    EXPECT_EQ(messages(failure([&] { SignedData::joinSignatureAndData(blob, *content, c.callback, &out); })),
              (std::vector<std::string>{c.error}));
    // The refusal must come before the first output, so that a caller is not left with half a
    // message.
    EXPECT_EQ(out.calls, 0);
  }
}

}  // namespace
