// Signed messages through the object model: reading, writing, signing, co-signing, verification,
// the signer report, signer maintenance and the signing parameters. `openssl cms` is the peer
// both ways; our side signs with the enrolled containers through the provider core.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <utime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "azu/capi/capi_msg.h"
#include "azu/capi/msg_sign.h"
#include "azu/capi/msg_testing.h"
#include "azu/capi/capi.h"
#include "cms/signed_data.h"
#include "test_support.h"
#include "ui/backend.h"
#include "wrapper_test_util.h"

namespace {

using wrapper_test::failure;
using wrapper_test::HeldCert;
using wrapper_test::LogCapture;
using wrapper_test::messages;
using wrapper_test::pattern;
using wrapper_test::PinScript;
using wrapper_test::text;
// The certificate encoding and the message encoding joined in one value, which is the form the
// certificate search and the message open calls below take as their encoding argument.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Counts the signatures made through the provider core's signer key operation, which it wraps
// while it lives.
class SignatureCounter {
 public:
  // Installs the counting hook and keeps the one it replaces. Both the replaced hook and the count
  // are static, so one counter may live at a time: a second would store sign itself as previous_,
  // and the first signature would then call itself without end.
  SignatureCounter() {
    previous_ = azu::capi::set_signer_key_operation(&SignatureCounter::sign);
    calls_ = 0;
  }
  // Puts the earlier hook back, so signatures made after this object is gone take their former
  // route.
  ~SignatureCounter() { azu::capi::set_signer_key_operation(previous_); }
  SignatureCounter(const SignatureCounter&) = delete;
  SignatureCounter& operator=(const SignatureCounter&) = delete;
  int calls() const { return calls_; }

 private:
  // Counts first and forwards afterwards, so an attempt that the wrapped operation refuses is
  // counted too. With no earlier operation to forward to, the caller gets NTE_NO_KEY instead of a
  // call through a null pointer.
  static DWORD sign(HCRYPTPROV prov, DWORD spec, ALG_ID hash_alg, const uint8_t* digest, size_t n,
                    std::vector<uint8_t>& sig) {
    ++calls_;
    return previous_ ? previous_(prov, spec, hash_alg, digest, n, sig) : NTE_NO_KEY;
  }
  // Static because the hook is a plain function pointer and receives no object to find its state
  // in.
  static inline azu::capi::SignerKeySignFn previous_ = nullptr;
  // Atomic because signatures can come from several threads at once, as in
  // FourThreadsSignAndVerifyAtOnce.
  static inline std::atomic<int> calls_{0};
};

// A copy of the enrolled app home: our signatures come from the containers e2001, e256, e256b,
// e512 and ekenc through the provider core, their PIN windows answered by a script. The test
// PKI's users (openssl keys) sign the peer's messages.
class Cms : public wrapper_test::EnrolledCase {
 protected:
  // A member of the fixture, so gtest's new fixture object for each test starts again from zero.
  // It is built after the base class and destroyed before it, which keeps the hook inside the
  // lifetime of the enrolled home.
  SignatureCounter keys;

  // An enrolled container's certificate (e256, ...) or a test PKI user's (user256, ...).
  std::unique_ptr<HeldCert> cert(const std::string& who) {
    // A name outside this set is looked up among the test PKI's files, so a newly enrolled
    // container has to be added here or its certificate will be sought in the wrong folder.
    static const std::set<std::string> enrolled{"e2001", "e256", "e256b", "e512", "ekenc"};
    std::string path = enrolled.count(who) ? azu::test::enrolled_file(who + ".crt") : azu::test::pki_file(who + ".crt");
    return std::make_unique<HeldCert>(path, DataFormat::BASE64);
  }

  // Signs content with the enrolled container who; the message's file.
  std::string sign(const std::string& who, const std::string& content, bool detachedSig,
                   DataFormat::DATA_FORMAT format = DataFormat::DER, const std::string& name = "m.sig") {
    // Runs the object model's full signing path: load the content, set the flags, sign, write. The
    // flag has to be set before sign, which decides there whether the content goes into the
    // message. Calls share content.bin and, unless name is given, m.sig, so a test that needs two
    // messages at once has to name one of them.
    SignedData sd;
    sd.setContentURI(text(file("content.bin", content)));
    if (detachedSig) sd.setFlags(CMSG_DETACHED_FLAG);
    auto c = cert(who);
    sd.sign(c->c);
    std::string out = dir + "/" + name;
    sd.write(text(out), format);
    return out;
  }

  // The output name depends on who alone, so a second call for the same signer overwrites the
  // first message. Use or verify one before making the next. The -binary option stops openssl from
  // rewriting line ends in the content, which would change the digest.
  std::string opensslSign(const std::string& who, const char* md, const std::string& content, bool detachedSig,
                          std::vector<std::string> extra = {}) {
    std::string out = dir + "/o-" + who + ".der";
    std::vector<std::string> args{"cms", "-sign", "-binary", "-md", md, "-signer", azu::test::pki_file(who + ".crt"),
                                  "-inkey", azu::test::pki_file(who + ".key"), "-in", file("oc.bin", content),
                                  "-outform", "DER", "-out", out};
    // openssl leaves the content out of a signed message by default, so it is the attached form
    // that needs an option.
    if (!detachedSig) args.push_back("-nodetach");
    // Placed last so that a caller can add options such as -noattr or -nocerts, or a further
    // -signer and -inkey pair, which makes openssl sign with both keys in one message.
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = azu::test::run_openssl(args);
    EXPECT_TRUE(r.ok()) << r.err;
    return out;
  }

  // Checks the signature and the chain up to the test CA. The purpose is set to any because
  // openssl would otherwise require the signer's certificate to suit S/MIME signing. For a
  // detached message content is the path of the signed file, not its bytes; for an attached one it
  // stays empty, and out receives the content taken from the message.
  azu::test::ProcessResult opensslVerify(const std::string& sig, const char* inform = "DER",
                                         const std::string& content = "", const std::string& out = "/dev/null") {
    std::vector<std::string> args{"cms", "-verify", "-binary", "-purpose", "any", "-CAfile",
                                  azu::test::pki_file("ca.crt"), "-inform", inform, "-in", sig, "-out", out};
    if (!content.empty()) {
      args.push_back("-content");
      args.push_back(content);
    }
    return azu::test::run_openssl(args);
  }

  // The message at sig co-signed by the enrolled container who (rewritten in place).
  void cosignFile(const std::string& sig, const std::string& who, const std::string& content = "") {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    // Co-signing computes a new digest over the content. An attached message brings its own, while
    // a detached one needs the file loaded after the message is read, as isDetached has no answer
    // before that.
    if (sd.isDetached()) sd.setContentURI(text(content));
    auto c = cert(who);
    sd.cosign(c->c);
    sd.write(text(sig), DataFormat::DER);
  }

  bool verifyFile(const std::string& sig, const std::string& content = "") {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    // A detached message given without a content path goes to verify with nothing loaded, and that
    // ends in an exception rather than false. Exceptions pass through to the calling test.
    if (sd.isDetached() && !content.empty()) sd.setContentURI(text(content));
    return sd.verify();
  }

  size_t signerCount(const std::string& sig) {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    return sd.signers()->length();
  }
};

// The count of a certificate collection, whose references are given back (the caller holds
// them last).
int64_t released(KorvaneHandle<CertificateCollection> all) {
  // The contexts must not be used after this loop; only the length is read from the collection
  // afterwards.
  for (int64_t i = 0; i < all->length(); ++i) CertFreeCertificateContext(all->items(static_cast<int>(i))->getCertContext());
  return all->length();
}

// ---- reading, writing, content ----

using SignedDataRead = Cms;

TEST_F(SignedDataRead, SignatureFileNames) {
  // The match is case-sensitive and looks at the very end of the name: report.SIG and
  // report.sig.pdf fail, the bare suffix .sig passes, and sig without its dot does not. The answer
  // matters to sign, which co-signs when the content's name passes.
  const std::pair<const char*, bool> cases[] = {{"/a/b/report.sig", true}, {"/a/b/report.SIG", false},
                                                {"/a/b/report.sig.pdf", false}, {"sig", false},
                                                {".sig", true}, {"", false}};
  for (const auto& [name, want] : cases) EXPECT_EQ(SignedData::isFileIsSignatureFile(name), want) << name;
}

TEST_F(SignedDataRead, AttachedDetachedAndEmptyContentMessages) {
  // Longer than one 65536-byte piece, so the content does not fit a single read of the byte store.
  std::string content = pattern(70000);
  {
    SCOPED_TRACE("BASE64 attached");
    std::string sig = sign("e256", content, false, DataFormat::BASE64);
    EXPECT_EQ(read(sig).rfind("-----BEGIN CMS-----\r\n", 0), 0u);
    SignedData sd;
    sd.readURI(text(sig), DataFormat::BASE64);
    EXPECT_FALSE(sd.isDetached());
    EXPECT_EQ(*sd.getContent(), content);
  }
  {
    SCOPED_TRACE("detached");
    std::string sig = opensslSign("user256", "md_gost12_256", content, true);
    SignedData sd;
    // Content loaded before a detached message is read must survive the reading, so a caller may
    // supply the two in either order.
    sd.setContent(text("kept"), 4);
    sd.readURI(text(sig), DataFormat::DER);
    EXPECT_TRUE(sd.isDetached());
    EXPECT_EQ(*sd.getContent(), "kept");
  }
  {
    SCOPED_TRACE("attached with empty content counts as detached");
    // The message does carry a content field here, but one of zero length. isDetached goes by
    // whether there are content bytes, so such a message is treated like one whose content lies
    // elsewhere.
    std::string sig = opensslSign("user256", "md_gost12_256", "", false);
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    EXPECT_TRUE(sd.isDetached());
  }
}

// The names in a folder.
std::set<std::string> namesIn(const std::string& dir) {
  // A folder that cannot be opened gives an empty set, not an error, so comparing two results says
  // something only when the folder is known to exist.
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  if (d) ::closedir(d);
  return out;
}

TEST_F(SignedDataRead, ContentIsWrittenWholeOrNotAtAll) {
  // Three times the 1 MiB file-size limit set in the child below, so that the write starts well
  // and fails on the way.
  std::string content = pattern(3 << 20);
  std::string sig = opensslSign("user256", "md_gost12_256", content, false);
  std::string out = file("out.bin", "the file that was there");
  // Taken once the message and the old output file exist. fresh.bin is removed again after its
  // check, so any name beyond this set would be a leftover of a failed write.
  const std::set<std::string> known = namesIn(dir);
  {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    sd.writeContent(text(dir + "/fresh.bin"));
    EXPECT_EQ(read(dir + "/fresh.bin"), content);
    ::unlink((dir + "/fresh.bin").c_str());
  }
  // A write that fails half-way (a file-size limit, as on a full disk) leaves the old file and
  // nothing beside it.
  int status = azu::test::run_child([&] {
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignored, it lets
    // the write fail with an error that the code can report. A child process carries the limit
    // because a lowered hard limit cannot normally be raised again and would hamper the tests that
    // follow.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1u << 20, 1u << 20};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    // The exit code tells the parent what happened: 0 for the expected message, 10 when the limit
    // could not be set, 20 for another message and 30 when the write raised nothing.
    try {
      SignedData sd;
      sd.readURI(text(sig), DataFormat::DER);
      sd.writeContent(text(out));
    } catch (KorvaneHandle<Exception>& e) {
      return messages(e->description()).back() == "writeContent Error fwrite" ? 0 : 20;
    }
    return 30;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read(out), "the file that was there");
  EXPECT_EQ(namesIn(dir), known);
  // A folder that does not exist: the fopen text, and no file.
  SignedData sd;
  // With the folder missing, the failure comes from opening the output, so a single message is
  // reported. Its error code is not compared, only the text before it.
  sd.readURI(text(sig), DataFormat::DER);
  auto m = messages(failure([&] { sd.writeContent(text(dir + "/missing/out.bin")); }));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("writeContent fopen. Error: 0x", 0), 0u) << m[0];
  EXPECT_EQ(namesIn(dir), known);
}

TEST_F(SignedDataRead, ReaderFailures) {
  std::string empty = file("empty.sig", "");
  // The messages run from the outermost operation to the innermost cause, which is why other tests
  // take back() for the reason and index 0 for the operation.
  EXPECT_EQ(messages(failure([&] { SignedData().readURI(text(empty), DataFormat::DER); })),
            (std::vector<std::string>{"readURI Error read cms", "readURI Empty file"}));
  auto m = messages(failure([&] { SignedData().readURI(text(dir + "/missing"), DataFormat::DER); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].rfind("readURI fopen. Error: 0x", 0), 0u);
  m = messages(failure([&] { SignedData().readURI(text(file("junk.sig", "not a message")), DataFormat::DER); }));
  // How many messages the decoder adds for junk is left open; the reader's own first message is
  // what is fixed.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0], "readURI Error read cms");
  EXPECT_EQ(messages(failure([] { SignedData().verify(); })), (std::vector<std::string>{"verify SignedData is empty"}));
}

TEST_F(SignedDataRead, ContentLoadingKeepsTheFileReaderTexts) {
  std::string huge = dir + "/huge.bin";  // sparse: 4 GiB, too large for 32-bit lengths
  {
    int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The length is 4294967296, one more than a 32-bit unsigned length can hold, so a reader that
    // cut it to 32 bits would see 0 and call the file empty. ftruncate leaves a hole, so the file
    // takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);
    ::close(fd);
  }
  // The first two texts are complete. The third is a beginning, since an error code follows it,
  // and the loop therefore compares prefixes for all three.
  const std::pair<std::string, const char*> cases[] = {
      {huge, "ofFile File is too large"},
      {file("empty.bin", ""), "ofFile File is empty"},
      {dir + "/missing.bin", "ofFile fopen. Error: 0x"},
  };
  for (const auto& [path, inner] : cases) {
    SCOPED_TRACE(path);
    SignedData sd;
    auto m = messages(failure([&] { sd.setContentURI(text(path)); }));
    // Three layers each add one message: the object's method, the file reader around it, and the
    // exact reason.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "setContentURI Error set content");
    EXPECT_EQ(m[1], "ofFile Error readFile");
    EXPECT_EQ(m[2].rfind(inner, 0), 0u) << m[2];
  }
}

TEST_F(SignedDataRead, BuffersWritingAndTheArmour) {
  std::string sig = sign("e256", pattern(1000), false);
  std::string der = read(sig);
  // Makes sure the sample has a zero byte at all. Without one, the next comparison would also pass
  // for code that stops at the first zero as with a C string.
  ASSERT_NE(der.find('\0'), std::string::npos);
  SignedData sd;
  sd.readFromBuffer(text(der), DataFormat::DER);
  EXPECT_EQ(*sd.getSignedMessage(DataFormat::DER), der);  // zero bytes kept
  std::string b64 = *sd.getSignedMessage(DataFormat::BASE64);
  EXPECT_EQ(b64.rfind("-----BEGIN CMS-----\r\n", 0), 0u);
  // The closing armour line is 17 characters and its CR LF two more, which makes the 19 bytes
  // compared.
  EXPECT_EQ(b64.substr(b64.size() - 19), "-----END CMS-----\r\n");
  SignedData again;
  again.readFromBuffer(text(b64), DataFormat::BASE64);
  EXPECT_EQ(*again.getSignedMessage(DataFormat::DER), der);
  // write: BASE64 lines of 48 bytes with LF, read by openssl as PEM.
  sd.write(text(dir + "/w.pem"), DataFormat::BASE64);
  std::string pem = read(dir + "/w.pem");
  // The opening line takes 19 characters plus CR LF, so the search starts at offset 21, just
  // behind it. The next CR LF must then be the file's last two bytes. One found earlier would mean
  // that a Base64 line ended in CR LF.
  EXPECT_EQ(pem.find("\r\n", 21), pem.size() - 2);  // only the armour lines end in CR LF
  EXPECT_TRUE(opensslVerify(dir + "/w.pem", "PEM").ok());
}

// The object holds one kind of parameters at a time: setting either kind clears the other, so the
// last setter called decides. The getters return the very handle that was set, not a copy.
TEST_F(SignedDataRead, ParameterHandlesAreExclusive) {
  SignedData sd;
  KorvaneHandle<TimestampParams> t(new TimestampParams);
  KorvaneHandle<CadesParams> c(new CadesParams);
  sd.setTimestampParams(t);
  sd.setCadesParams(c);
  EXPECT_TRUE(sd.getTimestampParams().isEmpty());
  EXPECT_EQ(sd.getCadesParams().get(), c.get());
  sd.setTimestampParams(t);
  EXPECT_TRUE(sd.getCadesParams().isEmpty());
  EXPECT_EQ(sd.getTimestampParams().get(), t.get());
  EXPECT_EQ(SignedData::cadesTypeCt2Cp(CADES_TYPE_X_LONG_TYPE_1), 93u);
  EXPECT_EQ(SignedData::cadesTypeCt2Cp(CADES_TYPE_T), 5u);
  // The plain CMS type maps to 0 here, whereas fillSingParams leaves the type field untouched for
  // it, as DefaultsAndTheCadesRecord shows.
  EXPECT_EQ(SignedData::cadesTypeCt2Cp(CADES_TYPE_CMS), 0u);
}

TEST_F(SignedDataRead, SilentPasswordReachesTheKeyAndAnEmptyOneSetsNothing) {
  // With every window answered by a cancel, a signature that succeeds proves that no window was
  // needed.
  PinScript cancel("/dev/null");  // every PIN window is cancelled
  {
    auto c = cert("e256");
    SignedData sd;
    // The password is given to one object, which is gone at the end of this block. The signing
    // below uses a new object and a new certificate handle, so it succeeds only if the password
    // was kept with the key and not in the object.
    sd.setPassword(text("11111111"));
    sd.setSilentPassword(c->c);
  }
  int before = keys.calls();
  EXPECT_TRUE(opensslVerify(sign("e256", pattern(100), false)).ok());  // no window
  EXPECT_EQ(keys.calls() - before, 1);
  {
    auto c = cert("e512");
    SignedData quiet;
    quiet.setSilentPassword(c->c);  // opens the container, sets nothing
  }
  // Nothing was stored for e512, so its key asks for the PIN, the script cancels, and the code of
  // that cancel comes back through the message update.
  auto m = messages(failure([&] { sign("e512", pattern(100), false); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], "operator() CryptMsgUpdate. Error: 0x8010006e");
}

}  // namespace

// The stream-output fields that no operation sets, for the file-writing callback's cases.
struct SignedDataTestAccess {
  // Fills in the two fields that callback_write takes its target and format from. The struct
  // stands at global scope because a struct of this name inside the unnamed namespace would be a
  // different type.
  static void writeTo(SignedData& sd, FILE* f, unsigned int base64) {
    sd.outFile = f;
    sd.base64Mode = base64;
  }
};

namespace {

TEST_F(SignedDataRead, TheFileCallbackWritesTheEncoderOutputAndReportsAFailedFlush) {
  auto c = cert("e256");
  // The certificate in c was read from a file and says nothing about a key. Its twin in the MY
  // store is tied to the container, so it is the store's context that the key is acquired from.
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  ASSERT_NE(my, nullptr);
  PCCERT_CONTEXT found = CertFindCertificateInStore(my, kEnc, 0, CERT_FIND_EXISTING, c->c->getCertContext(), nullptr);
  ASSERT_NE(found, nullptr);
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  // Set by the acquire call. The provider handle may be released at the end only when this comes
  // back true, because otherwise it belongs to a cache that others may share.
  BOOL callerFree = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(found, 0, nullptr, &prov, &spec, &callerFree));
  std::string digest = *c->c->getSignatureDigestAlgorithm();
  std::string content = pattern(150000);
  // Encodes content attached through callback_write into f; the final update's success.
  auto encode = [&](FILE* f, unsigned int base64) {
    SignedData sd;
    SignedDataTestAccess::writeTo(sd, f, base64);
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = found->pCertInfo;
    signer.hCryptProv = prov;
    signer.dwKeySpec = spec;
    // The encoder's structure points into the string digest, which therefore has to outlive every
    // call of this lambda.
    signer.HashAlgorithm.pszObjId = digest.data();
    CERT_BLOB certBlob{found->cbCertEncoded, found->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{sizeof info, 1, &signer, 1, &certBlob, 0, nullptr};
    // The total length is not announced, so the encoder writes indefinite lengths and hands out
    // its output piece by piece. The address of sd travels along as the callback's argument, which
    // means sd has to live until the message is closed.
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &SignedData::callback_write, &sd};
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, &stream);
    EXPECT_NE(h, nullptr);
    // 150000 bytes go in as 65536 and then 84464. The second call carries the final flag, which
    // makes the encoder sign and finish. If the first call fails, the second is skipped and its
    // error stays in place.
    BOOL ok = CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(content.data()), 65536, FALSE) &&
              CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(content.data()) + 65536,
                             static_cast<DWORD>(content.size() - 65536), TRUE);
    // Closing the message may change the last error, so it is saved before and put back after for
    // the caller to read.
    DWORD error = CSP_GetLastError();
    CryptMsgClose(h);
    CSP_SetLastError(error);
    return ok;
  };
  {
    SCOPED_TRACE("DER into a file");
    FILE* f = std::fopen((dir + "/cb.der").c_str(), "wb");
    ASSERT_TRUE(encode(f, 0));
    std::fclose(f);
    EXPECT_TRUE(opensslVerify(dir + "/cb.der", "DER", "", dir + "/cb.out").ok());
    EXPECT_EQ(read(dir + "/cb.out"), content);
  }
  {
    SCOPED_TRACE("Base64 lines into a file");
    FILE* f = std::fopen((dir + "/cb.b64").c_str(), "wb");
    ASSERT_TRUE(encode(f, 1));
    std::fclose(f);
    // The callback writes bare Base64 lines. The armour is added here because openssl looks for it
    // when reading PEM.
    file("cb.pem", "-----BEGIN CMS-----\n" + read(dir + "/cb.b64") + "-----END CMS-----\n");
    EXPECT_TRUE(opensslVerify(dir + "/cb.pem", "PEM").ok());
  }
  {
    SCOPED_TRACE("a full device: the bytes wait in the stream's buffer until the final call flushes them");
    FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    // The buffer of 1 MiB holds the whole encoded message of a little over 150000 bytes, so each
    // fwrite succeeds. The full device shows only when the buffer is flushed, which is the case
    // wanted here.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    EXPECT_FALSE(encode(f, 0));
    EXPECT_EQ(CSP_GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
    std::fclose(f);
  }
  if (callerFree) CryptReleaseContext(prov, 0);
  // Given back in reverse order of acquiring: the provider handle, the certificate context, then
  // the store it was found in.
  CertFreeCertificateContext(found);
  CertCloseStore(my, 0);
}

TEST(ByteStore, FileViewsSpillFilesAndTheirChecks) {
  azu::test::TempHome home;
  std::string p = home.file("view.bin");
  azu::test::write_file(p, pattern(200000));
  // A view of the file, not a copy. Whoever holds one depends on the file staying as it was, hence
  // the check for changes further down.
  KorvaneHandle<ByteStore> view = ByteStore::ofFile(p);
  EXPECT_EQ(view->size(), 200000u);
  std::vector<size_t> pieces;
  std::vector<bool> lasts;
  view->read([&](const unsigned char*, size_t n, bool last) {
    pieces.push_back(n);
    lasts.push_back(last);
    return true;
  });
  // 200000 is three pieces of 65536, which make 196608, and a rest of 3392. The last flag comes
  // with the piece that ends the data, so there is no extra empty call to mark the end.
  EXPECT_EQ(pieces, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(lasts, (std::vector<bool>{false, false, false, true}));
  // The size stays at 200000 while the bytes differ, so a check that compared sizes alone would
  // not notice. The new modification time is what gives the change away.
  azu::test::write_file(p, pattern(200000, 9));  // replaced in place: same size, new time
  ::utime(p.c_str(), nullptr);
  auto d = messages(failure([&] { view->materialise(); }));
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], "checkUnchanged File changed while in use");
  {
    // Above 4 MiB the bytes move into an unlinked file of the app home's tmp folder.
    KorvaneHandle<ByteStore> big(new ByteStore);
    std::string piece = pattern(1 << 20);
    // Five pieces of 1 MiB cross the 4 MiB threshold during the appends, so the store holds bytes
    // from before and after the move.
    for (int i = 0; i < 5; ++i) big->append(piece.data(), piece.size());
    EXPECT_EQ(big->size(), 5u << 20);
    // Everything past the first 4 MiB is the fifth piece, which shows that data appended around
    // the move comes back complete and in its place.
    EXPECT_EQ(big->materialise().substr(4 << 20), piece);
    struct stat st {};
    ASSERT_EQ(::stat(home.file("tmp").c_str(), &st), 0);
    // Open to the owner alone, since the folder holds content on its way through signing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    // The spill file's writes, made behind the caller, fail past a file-size limit (as on a full
    // disk): a later append or the next pass reports it.
    int status = azu::test::run_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      // The limit lets 5 MiB through while 8 MiB are appended. The spill therefore begins normally
      // and fails later.
      rlimit lim{5u << 20, 5u << 20};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
      std::string piece = pattern(1 << 20);
      try {
        KorvaneHandle<ByteStore> big(new ByteStore);
        for (int i = 0; i < 8; ++i) big->append(piece.data(), piece.size());
        big->materialise();
      } catch (KorvaneHandle<Exception>& e) {
        // The writing runs behind the caller, so timing decides who learns of the failure first: a
        // later append, or the pass that waits for the writes to finish. Either message is right.
        return messages(e->description()).back() == "finishWrites Error fwrite" ||
                       messages(e->description()).back() == "append Error fwrite"
                   ? 0
                   : 20;
      }
      return 30;
    });
    EXPECT_EQ(status, 0);
  }
  // By now one store has spilled normally and another has failed in a child process. Neither may
  // leave a name in the folder, because the spill files are unlinked while still in use.
  DIR* tmp = ::opendir(home.file("tmp").c_str());
  ASSERT_NE(tmp, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(tmp))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
  ::closedir(tmp);
  EXPECT_EQ(entries, 0);
}

// ---- signing ----

using Sign = Cms;

TEST_F(Sign, EveryKeyAttachedAndDetachedInBothFormsVerifiesWithOpenssl) {
  std::string content = pattern(200000);
  std::string contentPath = file("c.bin", content);
  // Three keys, attached and detached, DER and Base64 make 12 messages. Each is checked by openssl
  // and then by our own reader, so an error that our writer and reader share would still be
  // noticed.
  for (const char* who : {"e2001", "e256", "e512"}) {
    for (bool det : {false, true}) {
      for (DataFormat::DATA_FORMAT f : {DataFormat::DER, DataFormat::BASE64}) {
        SCOPED_TRACE(std::string(who) + (det ? " detached " : " attached ") + (f == DataFormat::DER ? "DER" : "BASE64"));
        std::string sig = sign(who, content, det, f);
        auto r = opensslVerify(sig, f == DataFormat::DER ? "DER" : "PEM", det ? contentPath : "");
        EXPECT_TRUE(r.ok()) << r.err;
        SignedData sd;
        sd.readURI(text(sig), f);
        EXPECT_EQ(sd.isDetached(), det);
        if (det) sd.setContentURI(text(contentPath));
        EXPECT_TRUE(sd.verify());
      }
    }
  }
  // Verification must not touch a signing key, so the count equals the 3 x 2 x 2 signings made
  // above.
  EXPECT_EQ(keys.calls(), 12);  // one signature per signing
}

TEST_F(Sign, PieceBoundariesKeepTheContent) {
  // Exactly one piece, one byte more than a piece, and exactly two pieces: the sizes at which a
  // last piece could be lost, doubled or sent empty. The size also seeds the pattern, so the
  // contents differ from one round to the next.
  for (size_t n : {65536u, 65537u, 131072u}) {
    SCOPED_TRACE(n);
    std::string content = pattern(n, static_cast<unsigned>(n));
    std::string sig = sign("e256", content, false);
    ASSERT_TRUE(opensslVerify(sig, "DER", "", dir + "/out.bin").ok());
    EXPECT_EQ(read(dir + "/out.bin"), content);
  }
}

TEST_F(Sign, Refusals) {
  std::string data = file("data.bin", pattern(100));
  {
    SCOPED_TRACE("key usage without digitalSignature, not wrapped");
    SignedData sd;
    sd.setContentURI(text(data));
    auto c = cert("ekenc");
    // A single message and no leading "sign Error sign", because the key usage is checked before
    // the part of sign that wraps its errors.
    EXPECT_EQ(messages(failure([&] { sd.sign(c->c); })),
              (std::vector<std::string>{
                  "checkKeyUsageForSigning Signing certificate key usage not contains digitalSignature. Signing is "
                  "not allowed."}));
  }
  {
    SCOPED_TRACE("empty content");
    SignedData sd;
    sd.setContent(text(""), 0);
    auto c = cert("e256");
    EXPECT_EQ(messages(failure([&] { sd.sign(c->c); })),
              (std::vector<std::string>{"sign Error sign", "sign Empty content"}));
  }
  {
    SCOPED_TRACE("a .sig content name co-signs a message that is not there");
    SignedData sd;
    // The name alone sends sign down the co-signing path. This object has no message to add a
    // signer to, so the failure is cosign's and the file's bytes play no part.
    sd.setContentURI(text(file("x.sig", pattern(50))));
    auto c = cert("e256");
    EXPECT_EQ(messages(failure([&] { sd.sign(c->c); })), (std::vector<std::string>{"cosign SignedData is empty"}));
  }
  {
    SCOPED_TRACE("a certificate that is not in MY");
    SignedData sd;
    sd.setContentURI(text(data));
    // Not one of the enrolled names, so the certificate comes from the test PKI. It loads
    // normally, and the failure comes only when the store is searched for its key.
    auto c = cert("tsa");
    auto m = messages(failure([&] { sd.sign(c->c); }));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "sign Error sign");
    EXPECT_EQ(m[1].rfind("findSignerKey CertFindCertificateInStore. Error: 0x", 0), 0u);
  }
  {
    SCOPED_TRACE("a cancelled PIN window");
    PinScript cancel("/dev/null");
    SignedData sd;
    sd.setContentURI(text(data));
    auto c = cert("e256");
    auto m = messages(failure([&] { sd.sign(c->c); }));
    EXPECT_EQ(m, (std::vector<std::string>{"sign Error sign", "operator() CryptMsgUpdate. Error: 0x8010006e"}));
  }
  {
    SCOPED_TRACE("the content file changes between loading and signing");
    std::string p = file("moving.bin", pattern(300000));
    SignedData sd;
    sd.setContentURI(text(p));
    // One byte longer than the file that was loaded. setContentURI keeps a view and the bytes are
    // read during sign, so a change in between has to stop the signing rather than produce a
    // signature over mixed content.
    azu::test::write_file(p, pattern(300001));
    auto c = cert("e256");
    auto m = messages(failure([&] { sd.sign(c->c); }));
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.back(), "checkUnchanged File changed while in use");
  }
}

TEST_F(Sign, ASecondSignCoSigns) {
  SignedData sd;
  sd.setContentURI(text(file("data.bin", pattern(5000))));
  auto a = cert("e256");
  auto b = cert("e512");
  // The first call creates the message. The second finds one in the object and adds a signer to it
  // instead of starting over, so the order of these calls is the order of the signers.
  sd.sign(a->c);
  sd.sign(b->c);
  sd.write(text(dir + "/two.sig"), DataFormat::DER);
  EXPECT_EQ(signerCount(dir + "/two.sig"), 2u);
  EXPECT_TRUE(opensslVerify(dir + "/two.sig").ok());
}

TEST_F(Sign, ALargeMessageMovesIntoPlaceAndACopyWritesTheSameBytes) {
  // Above 4 MiB the message lies in a spill file of the app home, which write links into place.
  std::string content = pattern(5 << 20);
  SignedData sd;
  sd.setContentURI(text(file("large.bin", content)));
  auto c = cert("e256");
  sd.sign(c->c);
  std::string moved = dir + "/moved.sig", copied = dir + "/copied.b64";
  // The first write may give the spill file itself a name in the destination folder. A later write
  // finds it already placed and has to copy, since two linked names would share their bytes and a
  // change to one would reach the other.
  sd.write(text(moved), DataFormat::DER);
  sd.write(text(copied), DataFormat::BASE64);
  // The mask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  // A file that was moved into place must have the permissions of one created there normally, 0666
  // less the mask, and not those of a private temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_TRUE(opensslVerify(moved, "DER", "", dir + "/out.bin").ok());
  EXPECT_EQ(read(dir + "/out.bin"), content);
  EXPECT_TRUE(opensslVerify(copied, "PEM").ok());
  std::string again = dir + "/again.sig";
  sd.write(text(again), DataFormat::DER);
  EXPECT_EQ(read(again), read(moved));
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the second destination is a copy
  // A destination that is a link is written through, never replaced.
  SignedData fresh;
  fresh.setContentURI(text(dir + "/large.bin"));
  // Signed afresh because the first write of an object is the one that may link its spill file.
  // That is where a symbolic link at the destination could be replaced by mistake.
  fresh.sign(c->c);
  std::string target = file("target.sig", ""), link = dir + "/link.sig";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  fresh.write(text(link), DataFormat::DER);
  // lstat looks at the link itself. stat would follow it to the target and could not tell whether
  // the link is still there.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(opensslVerify(target, "DER", "", dir + "/out.bin").ok());
}

TEST_F(Sign, SigningAndVerifyingHashTheContentOnce) {
  using azu::capi::testing::hashed_content_bytes;
  std::string content = pattern(1 << 20);
  std::string contentPath = file("once.bin", content);
  for (bool det : {false, true}) {
    SCOPED_TRACE(det ? "detached" : "attached");
    // The counter is a running total, so the tests compare differences. Signing 1 MiB has to add
    // exactly 1048576 bytes; a separate pass for the digest would show up as double.
    uint64_t before = hashed_content_bytes();
    std::string sig = sign("e256", content, det);
    EXPECT_EQ(hashed_content_bytes() - before, content.size());
    before = hashed_content_bytes();
    // Covers reading, the isDetached question and verify together. None of the steps may hash the
    // content a second time.
    EXPECT_TRUE(verifyFile(sig, det ? contentPath : ""));  // reading, the detached test and verify
    EXPECT_EQ(hashed_content_bytes() - before, content.size());
  }
}

TEST_F(Sign, FourThreadsSignAndVerifyAtOnce) {
  // One object per thread, as one request each; the containers are the provider core's.
  const char* who[] = {"e2001", "e256", "e256b", "e512"};
  // Certificates and content files are prepared on the main thread, so the workers start with
  // their inputs ready. The file names carry the thread's number to keep the workers from
  // overwriting each other.
  std::vector<std::unique_ptr<HeldCert>> certs;
  std::vector<std::string> contents;
  for (int t = 0; t < 4; ++t) {
    certs.push_back(cert(who[t]));
    contents.push_back(file("t" + std::to_string(t) + ".bin", pattern(300000, t)));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        try {
          std::string sig = dir + "/t" + std::to_string(t) + ".sig";
          {
            SignedData sd;
            sd.setContentURI(text(contents[t]));
            // Of the three rounds the middle one is detached, so attached and detached work can
            // overlap between threads.
            if (round == 1) sd.setFlags(CMSG_DETACHED_FLAG);
            sd.sign(certs[t]->c);
            sd.write(text(sig), DataFormat::DER);
          }
          SignedData check;
          check.readURI(text(sig), DataFormat::DER);
          if (check.isDetached()) check.setContentURI(text(contents[t]));
          if (check.verify()) ++good;
        } catch (KorvaneHandle<Exception>& e) {
          // An exception that left the thread's function would end the whole process, so it is
          // turned into a test failure here.
          ADD_FAILURE() << who[t] << ": " << e->description();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with three rounds each.
  EXPECT_EQ(good.load(), 12);
}

// Live heap while a 64 MiB sparse file is signed and verified, sampled by a second thread.
TEST_F(Sign, MemoryStaysFlatOnALargeFile) {
  std::string big = dir + "/sparse.bin";
  azu::test::make_sparse_file(big, 64 << 20);
  // Started before either round, so the peak covers loading, signing, writing, reading back and
  // verifying in both forms.
  azu::test::HeapPeak heap;
  for (bool det : {false, true}) {
    SignedData sd;
    sd.setContentURI(text(big));
    if (det) sd.setFlags(CMSG_DETACHED_FLAG);
    auto c = cert("e256");
    sd.sign(c->c);
    sd.write(text(dir + "/big.sig"), DataFormat::DER);
    EXPECT_TRUE(verifyFile(dir + "/big.sig", det ? big : ""));
  }
  // An eighth of the content's 64 MiB. Holding the content or the attached message in memory at
  // any step would go far beyond it.
  EXPECT_LT(heap.stop(), 8u << 20);
}

// ---- co-signing ----

using Cosign = Cms;

TEST_F(Cosign, AttachedTakesAnyDigestAndKeepsTheFirstSigner) {
  std::string content = pattern(100000);
  std::string sig = opensslSign("user256", "md_gost12_256", content, false);
  std::string before;
  {
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    // The first signer's signature bytes, kept to show that adding a signer leaves them as they
    // were.
    before = *sd.signers()->items(0)->getSignature();
  }
  SignedData sd;
  sd.readURI(text(sig), DataFormat::DER);
  // A key with another digest than the first signer's. That works here because the message carries
  // its content, which can be hashed again with the new algorithm.
  auto c = cert("e512");
  sd.cosign(c->c);
  sd.write(text(sig), DataFormat::DER);
  EXPECT_TRUE(opensslVerify(sig).ok());
  SignedData again;
  again.readURI(text(sig), DataFormat::DER);
  KorvaneHandle<SignerCollection> all = again.signers();
  ASSERT_EQ(all->length(), 2u);
  // The new signer is added behind the existing one, so index 0 still belongs to the first signer
  // and index 1 reports the newcomer's digest.
  EXPECT_EQ(*all->items(0)->getSignature(), before);
  EXPECT_EQ(*all->items(1)->getDigestAlgorithm(), "1.2.643.7.1.1.2.3");
  EXPECT_EQ(*again.getContent(), content);
  EXPECT_EQ(released(again.certificates()), 2);
}

TEST_F(Cosign, DetachedNeedsAKnownDigestAndItsContent) {
  std::string content = pattern(150000);
  std::string contentPath = file("dc.bin", content);
  std::string sig = sign("e256", content, true);
  {
    SCOPED_TRACE("the same digest");
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    sd.setContentURI(text(contentPath));
    auto c = cert("e256b");  // another 2012-256 key
    sd.cosign(c->c);
    // Writes over the same file, so the blocks that follow start from a message with two signers.
    sd.write(text(sig), DataFormat::DER);
    EXPECT_TRUE(opensslVerify(sig, "DER", contentPath).ok());
    EXPECT_EQ(signerCount(sig), 2u);
  }
  {
    SCOPED_TRACE("another digest");
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    sd.setContentURI(text(contentPath));
    // The content is loaded and correct, yet the call is refused: a detached message accepts a
    // further signer only with a digest that it already uses.
    auto c = cert("e512");
    EXPECT_EQ(messages(failure([&] { sd.cosign(c->c); })),
              (std::vector<std::string>{"cosign Error cosign", "cosign Error: Different alg hash in detached sign"}));
    EXPECT_EQ(sd.getSignedMessage(DataFormat::DER)->size(), read(sig).size());  // left as it was
  }
  {
    SCOPED_TRACE("content never loaded");
    SignedData sd;
    sd.readURI(text(sig), DataFormat::DER);
    auto c = cert("e256");
    int before = keys.calls();
    EXPECT_EQ(messages(failure([&] { sd.cosign(c->c); })),
              (std::vector<std::string>{"cosign Error cosign", "feedContent Empty content"}));
    // The missing content is noticed before the key is used, so the user is not asked for a PIN
    // for a signature that cannot be made.
    EXPECT_EQ(keys.calls(), before);  // nothing was signed
  }
  {
    SCOPED_TRACE("empty object");
    auto c = cert("e256");
    EXPECT_EQ(messages(failure([&] { SignedData().cosign(c->c); })),
              (std::vector<std::string>{"cosign SignedData is empty"}));
  }
}

TEST_F(Cosign, TheSameSignerTwiceCarriesItsCertificateOnce) {
  std::string sig = sign("e256", pattern(3000), false);
  SignedData sd;
  sd.readURI(text(sig), DataFormat::DER);
  auto c = cert("e256");
  sd.cosign(c->c);
  sd.write(text(sig), DataFormat::DER);
  SignedData again;
  again.readURI(text(sig), DataFormat::DER);
  EXPECT_EQ(again.signers()->length(), 2u);
  // Two signer entries refer to one certificate. Co-signing has to recognise that it is already in
  // the message and not add it again.
  EXPECT_EQ(released(again.certificates()), 1);
  EXPECT_TRUE(again.verify());
}

TEST_F(Cosign, OpensslResignOverOursVerifies) {
  std::string sig = sign("e256", pattern(20000), false);
  std::string two = dir + "/resigned.der";
  // With -resign openssl keeps the signer that is there and adds its own, so the result holds one
  // signature from each side and our verification has to accept both.
  auto r = azu::test::run_openssl({"cms", "-resign", "-binary", "-inform", "DER", "-in", sig, "-md", "md_gost12_256",
                                   "-signer", azu::test::pki_file("revoked.crt"), "-inkey",
                                   azu::test::pki_file("revoked.key"), "-outform", "DER", "-out", two});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(verifyFile(two));
  EXPECT_EQ(signerCount(two), 2u);
}

// ---- verification ----

using Verify = Cms;

TEST_F(Verify, TamperingAndKeyUsage) {
  std::string content = pattern(70000);
  std::string contentPath = file("vc.bin", content);
  std::string att = sign("e256", content, false);
  // Given a name of its own because the default one would overwrite the attached message made just
  // before.
  std::string det = sign("e256", content, true, DataFormat::DER, "d.sig");
  EXPECT_TRUE(verifyFile(att));
  EXPECT_TRUE(verifyFile(det, contentPath));
  auto flipped = [&](const std::string& path, long offset) {
    std::string b = read(path);
    // A negative offset counts from the end: -10 in a file of 5000 bytes changes byte 4990. One
    // bit is enough, and the size stays the same.
    b[offset < 0 ? b.size() + offset : offset] ^= 1;
    return file("flipped.bin", b);
  };
  // In DER the signer entries come last and each signature stands near the end of its entry, so
  // the tenth byte from the end falls into the signature value.
  EXPECT_FALSE(verifyFile(flipped(att, -10)));  // in the signature
  EXPECT_FALSE(verifyFile(det, flipped(contentPath, 1000)));
  {
    SCOPED_TRACE("a signer without digitalSignature");
    // openssl makes this message because our own sign refuses a certificate without
    // digitalSignature. The signature itself is correct; what verification objects to is the key
    // usage.
    std::string k = opensslSign("kenc256", "md_gost12_256", content, false);
    LogCapture log(dir);
    // The answer is false and not an exception, and the reason goes to the log. The capture
    // therefore has to be in place before the call.
    EXPECT_FALSE(verifyFile(k));
    EXPECT_NE(log.text().find("Signing certificate key usage not contains digitalSignature. Verify result is FALSE"),
              std::string::npos);
    std::string kd = opensslSign("kenc256", "md_gost12_256", content, true);
    EXPECT_FALSE(verifyFile(kd, contentPath));
    EXPECT_NE(log.text().find("Verify result is FALSE (detached)"), std::string::npos);
  }
  {
    SCOPED_TRACE("two signers, the second without digitalSignature");
    std::string two = opensslSign("user256", "md_gost12_256", content, false,
                                  {"-signer", azu::test::pki_file("kenc256.crt"), "-inkey",
                                   azu::test::pki_file("kenc256.key")});
    EXPECT_EQ(signerCount(two), 2u);
    // One signer that fails makes the whole message invalid, although the first signer alone would
    // pass, as OneSignerAtATime shows.
    EXPECT_FALSE(verifyFile(two));
  }
  {
    SCOPED_TRACE("detached, content not loaded");
    SignedData sd;
    sd.readURI(text(det), DataFormat::DER);
    // Missing content is an error of the caller and raises an exception, in contrast to a bad
    // signature, which gives false.
    EXPECT_EQ(messages(failure([&] { sd.verify(); })),
              (std::vector<std::string>{"verify Error verify", "openVerifyDecoder Content is empty"}));
  }
}

TEST_F(Verify, DetachedSignersUseTheirOwnCertificate) {
  // The certificates in the message are in another order than the signers: each signer's key
  // usage is still its own certificate's.
  std::string content = pattern(5000);
  std::string contentPath = file("oc2.bin", content);
  // The additional certificate belongs to no signer and lacks digitalSignature. Taking
  // certificates by position instead of by each signer's identity could pick it up and reject a
  // valid message.
  std::string sig = opensslSign("user256", "md_gost12_256", content, true,
                                {"-signer", azu::test::pki_file("revoked.crt"), "-inkey",
                                 azu::test::pki_file("revoked.key"), "-certfile", azu::test::pki_file("kenc256.crt")});
  EXPECT_TRUE(verifyFile(sig, contentPath));
  {
    SCOPED_TRACE("a signer whose certificate is not in the message");
    // openssl leaves the signer's certificate out. Without it the key usage cannot be checked, so
    // the result is false with two log entries and no exception.
    std::string nocerts = opensslSign("user256", "md_gost12_256", content, true, {"-nocerts"});
    LogCapture log(dir);
    EXPECT_FALSE(verifyFile(nocerts, contentPath));
    EXPECT_NE(log.text().find("Signer cert empty"), std::string::npos);
    EXPECT_NE(log.text().find("Error check keyUsage"), std::string::npos);
  }
}

TEST_F(Verify, AMessageWithoutSignersIsNotValid) {
  // A certificates-only message: signed data with no content and no signer.
  std::string bare = dir + "/bare.p7";
  auto r = azu::test::run_openssl({"crl2pkcs7", "-nocrl", "-certfile", azu::test::pki_file("user256.crt"),
                                   "-outform", "DER", "-out", bare});
  ASSERT_TRUE(r.ok()) << r.err;
  SignedData sd;
  sd.readURI(text(bare), DataFormat::DER);
  EXPECT_TRUE(sd.isDetached());
  sd.setContentURI(text(file("any.bin", "some content")));
  // With no signer there is nothing that could fail, so a loop over the signers alone would end in
  // success. An empty list has to give false.
  EXPECT_FALSE(sd.verify());
  EXPECT_EQ(sd.signers()->length(), 0u);
  EXPECT_EQ(released(sd.certificates()), 1);
  std::string der = read(bare);
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE));
  sd.setOpenMessage(h);
  EXPECT_FALSE(sd.HashIsAbsentInMessage("1.2.643.7.1.1.2.2"));  // no signer: nothing to be absent from
  CryptMsgClose(h);
}

TEST_F(Verify, OneSignerAtATime) {
  std::string sig = opensslSign("user256", "md_gost12_256", pattern(4000), false,
                                {"-signer", azu::test::pki_file("kenc256.crt"), "-inkey",
                                 azu::test::pki_file("kenc256.key")});
  SignedData sd;
  sd.readURI(text(sig), DataFormat::DER);
  KorvaneHandle<SignerCollection> all = sd.signers();
  EXPECT_TRUE(sd.verify(all->items(0)));
  // The same message gives a different answer for each signer, so this overload judges the one it
  // is given and is not influenced by the other.
  EXPECT_FALSE(sd.verify(all->items(1)));  // no digitalSignature
}

// ---- signer report ----

using SignerReport = Cms;

TEST_F(SignerReport, ThreeSignersInOrderWithTheirTimes) {
  std::string sig = opensslSign("user256", "md_gost12_256", pattern(100), false);
  cosignFile(sig, "e512");
  cosignFile(sig, "e2001");
  SignedData sd;
  sd.readURI(text(sig), DataFormat::DER);
  KorvaneHandle<SignerCollection> all = sd.signers();
  ASSERT_EQ(all->length(), 3u);
  // In signing order: user256 first, then e512 and e2001 as they were added.
  const char* digests[] = {"1.2.643.7.1.1.2.2", "1.2.643.7.1.1.2.3", "1.2.643.2.2.9"};
  for (int i = 0; i < 3; ++i) {
    KorvaneHandle<Signer> s = all->items(i);
    EXPECT_EQ(s->getIndex(), static_cast<unsigned>(i));
    EXPECT_EQ(*s->getDigestAlgorithm(), digests[i]);
    EXPECT_EQ(s->getSigningTime()->size(), 24u);  // 2024-03-05T09:07:01.000Z
    EXPECT_FALSE(s->isCades());
    // The flag selects the group of attributes: true for the signed ones, false for the unsigned.
    // The message digest is a signed attribute, so the second lookup has to come back empty.
    EXPECT_TRUE(s->getAttributeValue(szOID_RSA_messageDigest, true).get());
    EXPECT_TRUE(s->getAttributeValue(szOID_RSA_messageDigest, false).isEmpty());
    HeldCert c(s->getCertificate());
    EXPECT_FALSE(c->isEmpty());
  }
  // Both ends are checked. With three signers the valid indexes are 0 to 2, and a negative one
  // must not be turned into a large unsigned value that reads past the list.
  EXPECT_THROW(all->items(-1), std::out_of_range);
  EXPECT_THROW(all->items(3), std::out_of_range);
  EXPECT_EQ(*all->items(0)->getSerialNumber(), *cert("user256")->c->getSerialNumber());
  EXPECT_FALSE(all->items(0)->getSignatureAlgorithm()->empty());
  // The value is returned in encoded form: 06 is the DER tag of an object identifier and 09 its
  // length in bytes.
  EXPECT_EQ(all->items(0)->getAttributeValueForCadesC(szOID_RSA_contentType, true)->substr(0, 2), "\x06\x09");
}

TEST_F(SignerReport, MissingOptionalDataAndRefusals) {
  // Without signed attributes the message has no signing time, which is allowed. The getter
  // reports that with an empty string instead of an exception.
  std::string noattr = opensslSign("user256", "md_gost12_256", pattern(100), false, {"-noattr"});
  SignedData sd;
  sd.readURI(text(noattr), DataFormat::DER);
  KorvaneHandle<Signer> s = sd.signers()->items(0);
  EXPECT_EQ(*s->getSigningTime(), "");
  int32_t code = 0;
  EXPECT_EQ(messages(failure([&] { s->timestamp(static_cast<enmStampType>(3)); }, &code)),
            (std::vector<std::string>{"checkStampKind Unknown time stamp type"}));
  EXPECT_EQ(code, 3);
  // A valid kind of stamp that the signer simply does not have gives an empty handle, while the
  // unknown kind above raises an exception.
  EXPECT_TRUE(s->timestamp(STAMP_TYPE_SIGNATURE).isEmpty());
  // A Signer that was never filled still hands out a certificate object, an empty one, but asking
  // it for its digest raises an exception. Callers cannot expect the getters to agree on this.
  HeldCert empty(Signer().getCertificate());
  EXPECT_TRUE(empty->isEmpty());
  EXPECT_EQ(messages(failure([] { Signer().getDigestAlgorithm(); })),
            (std::vector<std::string>{"info SignerInfo is empty"}));
  std::string nocerts = opensslSign("user256", "md_gost12_256", pattern(100), false, {"-nocerts"});
  SignedData n;
  n.readURI(text(nocerts), DataFormat::DER);
  // Listing the signers needs their certificates and raises an exception without them, although
  // verify on the same kind of message merely returns false.
  auto m = messages(failure([&] { n.signers(); }));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "signers Error get signers");
}

// ---- signer maintenance ----

class Maintenance : public Cms {
 protected:
  // A decoder that keeps its content, over a message file.
  HCRYPTMSG decoder(const std::string& path, bool det = false) {
    std::string der = read(path);
    // No stream information is passed, so the decoder collects the whole message and its parts can
    // be queried later. The caller owns the handle and closes it, unless
    // CopySignerWithDifferentHash takes it over.
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, det ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE));
    return h;
  }
};

TEST_F(Maintenance, DigestsInUseAndSignerLookup) {
  std::string content = pattern(100);
  std::string three = sign("e256", content, false);
  cosignFile(three, "e512");
  // The same certificate signs once more, a second later: the latest signing time wins.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  cosignFile(three, "e256");
  auto c256 = cert("e256");

  SignedData sd;
  HCRYPTMSG h = decoder(three);
  sd.setOpenMessage(h);
  unsigned int n = 0;
  EXPECT_TRUE(sd.get_CountOfSigners(&n));
  EXPECT_EQ(n, 3u);
  // The last entry is the beginning of identifiers that are in the message and still counts as
  // absent, so identifiers are compared whole.
  const std::pair<const char*, bool> digests[] = {
      {"1.2.643.7.1.1.2.2", false}, {"1.2.643.7.1.1.2.3", false}, {"1.2.643.2.2.9", true}, {"1.2.643", true}};
  for (const auto& [oid, absent] : digests) EXPECT_EQ(sd.HashIsAbsentInMessage(oid), absent) << oid;
  // The signers are e256, e512 and e256 again, at 0, 1 and 2. With 1 as the second argument the
  // search gives this certificate's first entry, with 0 the one with the latest signing time.
  EXPECT_EQ(sd.FindSignerIndexForCertificate(c256->c, 1), 0u);
  EXPECT_EQ(sd.FindSignerIndexForCertificate(c256->c, 0), 2u);
  EXPECT_EQ(sd.FindSignerIndexForCertificate(cert("e512")->c, 0), 1u);
  EXPECT_EQ(messages(failure([&] { sd.FindSignerIndexForCertificate(cert("e2001")->c, 0); })),
            (std::vector<std::string>{"FindSignerIndexForCertificate FindSignerIndexForCertificate error: Signers "
                                      "with signing time is not found"}));
  CryptMsgClose(h);

  SignedData none;
  EXPECT_EQ(messages(failure([&] { none.FindSignerIndexForCertificate(c256->c, 1); })),
            (std::vector<std::string>{
                "FindSignerIndexForCertificate FindSignerIndexForCertificate: Wrong state - message is not opened"}));
}

TEST_F(Maintenance, CopySignerWithDifferentHash) {
  std::string content = pattern(2000);
  std::string contentPath = file("cs.bin", content);
  std::string a = sign("e256", content, true, DataFormat::DER, "a.sig");
  std::string b = sign("e512", content, true, DataFormat::DER, "b.sig");
  SignedData sd;
  sd.readURI(text(a), DataFormat::DER);
  HCRYPTMSG own = decoder(a, true);
  sd.setOpenMessage(own);
  {
    SCOPED_TRACE("a source cut short: refused, the open message left as it was");
    // The first 200 bytes, fed without the final flag, leave a decoder that has accepted its input
    // but cannot yet answer questions about a signer.
    std::string cut = read(b).substr(0, 200);
    HCRYPTMSG partial = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(CryptMsgUpdate(partial, reinterpret_cast<const BYTE*>(cut.data()), static_cast<DWORD>(cut.size()),
                               FALSE));
    auto m = messages(failure([&] { sd.CopySignerWithDifferentHash(partial, 0); }));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "CopySignerWithDifferentHash CopySignerWithDifferentHash failed");
    EXPECT_EQ(m[1], "paramBytes CryptMsgGetParam. Error: 0x80091010");
    // After a refusal the object still has the same handle, and the source still belongs to the
    // caller, who closes it. After a success both handles are closed, so neither may be used
    // again.
    EXPECT_EQ(sd.getOpenMessage(), own);
    CryptMsgClose(partial);
  }
  HCRYPTMSG source = decoder(b, true);
  sd.CopySignerWithDifferentHash(source, 0);  // closes both; the open message is a new decoder
  HCRYPTMSG merged = sd.getOpenMessage();
  DWORD count = 0, cb = sizeof count;
  ASSERT_TRUE(CryptMsgGetParam(merged, CMSG_SIGNER_COUNT_PARAM, 0, &count, &cb));
  EXPECT_EQ(count, 2u);
  // The first call, without a buffer, only reports the size in cb; the second fills a string of
  // that size.
  ASSERT_TRUE(CryptMsgGetParam(merged, CMSG_ENCODED_MESSAGE, 0, nullptr, &cb));
  std::string der(cb, '\0');
  ASSERT_TRUE(CryptMsgGetParam(merged, CMSG_ENCODED_MESSAGE, 0, der.data(), &cb));
  CryptMsgClose(merged);
  // digestAlgorithms: the open message's first, then the source's.
  size_t d256 = der.find(std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x02", 10));
  size_t d512 = der.find(std::string("\x06\x08\x2A\x85\x03\x07\x01\x01\x02\x03", 10));
  EXPECT_LT(d256, d512);
  // Needed beside the comparison above: find returns the largest possible value when nothing is
  // found, so a missing second identifier would satisfy "less than" as well.
  EXPECT_NE(d512, std::string::npos);
  std::string out = file("merged.sig", der);
  // The copied signer's certificate is not in the message: openssl is given it.
  auto r = azu::test::run_openssl({"cms", "-verify", "-binary", "-purpose", "any", "-CAfile",
                                   azu::test::pki_file("ca.crt"), "-certfile", azu::test::enrolled_file("e512.crt"),
                                   "-inform", "DER", "-in", out, "-content", contentPath, "-out", "/dev/null"});
  EXPECT_TRUE(r.ok()) << r.err;
}

TEST_F(Maintenance, LatestSigningTimeFirstThenLowestIndex) {
  FILETIME early{1, 0}, late{2, 0};
  // Each pair holds a signer's index and its signing time. The order runs against the function's
  // name: the later time comes first even with the higher index, 5 before 1 here, and equal times
  // are settled by the lower index.
  EXPECT_TRUE(SignedData::filetimeLess({5, late}, {1, early}));
  EXPECT_FALSE(SignedData::filetimeLess({1, early}, {5, late}));
  EXPECT_TRUE(SignedData::filetimeLess({1, late}, {2, late}));
  EXPECT_FALSE(SignedData::filetimeLess({2, late}, {1, late}));
}

// ---- signing parameters and connection settings ----

TEST(SignParams, DefaultsAndTheCadesRecord) {
  TimestampParams t;
  EXPECT_EQ(t.getStampType(), STAMP_TYPE_CONTENT);
  EXPECT_TRUE(t.getConnSettings().isEmpty());
  CadesParams c;
  EXPECT_EQ(c.getCadesType(), CADES_TYPE_X_LONG_TYPE_1);
  EXPECT_TRUE(c.getConnSettings().isEmpty());
  EXPECT_TRUE(c.getOcspSettings().isEmpty());

  HeldCert user(azu::test::pki_file("user256.crt"), DataFormat::BASE64);
  // 77 stands for "not written". The record is preset with it, so finding it again for the plain
  // CMS type shows that fillSingParams left the field alone.
  const std::pair<enmCadesType, DWORD> types[] = {{CADES_TYPE_X_LONG_TYPE_1, 93}, {CADES_TYPE_T, 5}, {CADES_TYPE_CMS, 77}};
  for (const auto& [type, want] : types) {
    CadesParams p;
    p.setCadesType(type);
    CADES_SIGN_PARA para{};
    para.dwCadesType = 77;
    // Has to live as long as the record is in use, since copyWstrToBuffer hands out pointers to
    // text held through this buffer.
    CSmartBuffer<unsigned char> buffers;
    p.fillSingParams(&para, user.c, buffers);
    EXPECT_EQ(para.dwCadesType, want);
    // The sizes in this test are written as numbers, not as sizeof, so that a change in a
    // structure's layout is noticed here.
    EXPECT_EQ(para.dwSize, 72u);
    EXPECT_EQ(para.pSignerCert, user->getCertContext());
    ASSERT_NE(para.pTspConnectionPara, nullptr);  // always, even without an address
    // An address that is not set becomes a null pointer, not a pointer to an empty string.
    EXPECT_EQ(para.pTspConnectionPara->wszUri, nullptr);
    EXPECT_EQ(para.pProxyPara, nullptr);
  }
  KorvaneHandle<ConnectionSettings> tsa(new ConnectionSettings);
  tsa->SetAddress("http://127.0.0.1:1/tsa");
  tsa->SetUserName("user");
  tsa->SetProxyUserName("puser");
  tsa->SetProxyPassword("ppass");
  // Proxy name, password and type are all set while the proxy's address is still missing. The
  // address decides, so no proxy record is produced until it is there.
  tsa->SetProxyAuthType(ConnectionSettings::AUTH_BASIC);
  KorvaneHandle<ConnectionSettings> ocsp(new ConnectionSettings);
  CadesParams p;
  p.setConnSettings(tsa);
  p.setOcspSettings(ocsp);
  {
    CADES_SIGN_PARA para{};
    CSmartBuffer<unsigned char> buffers;
    p.fillSingParams(&para, user.c, buffers);
    EXPECT_EQ(std::wstring(para.pTspConnectionPara->wszUri), L"http://127.0.0.1:1/tsa");
    EXPECT_EQ(para.pTspConnectionPara->pAuthPara, nullptr);  // type 0, despite a user name
    EXPECT_EQ(para.pProxyPara, nullptr);                     // no proxy address
    EXPECT_EQ(para.cAdditionalOCSPServices, 0u);             // an OCSP address that is empty
  }
  // The settings are changed through the handles after they were given to p, and the next fill
  // sees the new values. The parameters therefore share the settings objects and read them at each
  // fill.
  tsa->SetAuthType(ConnectionSettings::AUTH_BASIC);
  tsa->SetProxyAddress("http://127.0.0.1:2");
  ocsp->SetAddress("http://127.0.0.1:3/ocsp");
  CADES_SIGN_PARA para{};
  CSmartBuffer<unsigned char> buffers;
  p.fillSingParams(&para, user.c, buffers);
  ASSERT_NE(para.pTspConnectionPara->pAuthPara, nullptr);
  EXPECT_EQ(para.pTspConnectionPara->pAuthPara->dwSize, 32u);
  EXPECT_EQ(std::wstring(para.pTspConnectionPara->pAuthPara->wszUsername), L"user");
  // Basic authentication with a user name and no password: the unset field is null, and the name
  // is still passed on.
  EXPECT_EQ(para.pTspConnectionPara->pAuthPara->wszPassword, nullptr);
  ASSERT_NE(para.pProxyPara, nullptr);
  EXPECT_EQ(para.pProxyPara->dwSize, 24u);
  ASSERT_NE(para.pProxyPara->pProxyAuth, nullptr);
  EXPECT_EQ(std::wstring(para.pProxyPara->pProxyAuth->wszPassword), L"ppass");
  // The OCSP address is counted only now that it has text. The same settings object with an empty
  // address gave 0 services above.
  ASSERT_EQ(para.cAdditionalOCSPServices, 1u);
  EXPECT_EQ(std::wstring(para.rgAdditionalOCSPServices[0]), L"http://127.0.0.1:3/ocsp");
  wchar_t* w = CadesParams::copyWstrToBuffer(L"ab", buffers);
  // Two characters are copied and a terminator after them, which readers of a plain wide string
  // pointer rely on.
  EXPECT_EQ(w[2], L'\0');
}

TEST(ConnectionSettings, DefaultsAreEmpty) {
  ConnectionSettings s;
  EXPECT_EQ(s.GetAuthType(), ConnectionSettings::AUTH_ANONYMOUS);
  EXPECT_EQ(s.GetProxyAuthType(), ConnectionSettings::AUTH_ANONYMOUS);
  // Unset text fields read as empty strings, and fillSingParams goes by that emptiness when it
  // leaves out an address, a proxy or an OCSP service.
  for (const std::string& v : {s.GetAddress(), s.GetUserName(), s.GetPassword(), s.GetProxyAddress(),
                               s.GetProxyUserName(), s.GetProxyPassword()})
    EXPECT_EQ(v, "");
  EXPECT_TRUE(s.GetClientCert().isEmpty());
}

}  // namespace
