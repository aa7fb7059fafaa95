/*
 * Encrypts files for a list of recipients, decrypts them and finds the certificates that can
 * decrypt. Each operation sets up a fresh Cipher, maps the format text with getDataFormat and lets
 * the Cipher do the work on the files. Decryption adds a stage of its own: the content goes to a
 * temporary file, the thread's last error is judged, and only then does the result take the
 * target's name.
 */
#include "ios/CSP/CSP_Cipher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "azu/capi/capi.h"
#include "ios/CSP/BridgeThrow.h"
#include "ios/CSP/CSP_Helper.h"
#include "pki/cert.h"

static const char* const kUnitPath = "ios/CSP/CSP_Cipher";
static const char* const kClassName = "CSP_Cipher";

namespace {

constexpr DWORD kPinTriesUsedUp = 0x8010006C;
constexpr DWORD kCancelledByUser = 0x8010006E;
const char* const kNoRecipients = "Certificates for encryption not downloaded.";

struct CipherName {
  const char* text;
  EncryptAlg::ENCRYPT_ALG alg;
};
// Every letter of both names is Cyrillic.
const CipherName kCipherNames[] = {
    {"\u0413\u041E\u0421\u0422 \u0420 34.12-2015 \u041A\u0443\u0437.", EncryptAlg::ENCRYPT_ALG_KUZNYECHIK},
    {"\u0413\u041E\u0421\u0422 \u0420 34.12-2015 \u041C\u0430\u0433.", EncryptAlg::ENCRYPT_ALG_MAGMA},
};

// A free name beside a target, removed again unless it was moved into place.
class TemporaryBeside {
 public:
  // mkstemp overwrites the six X's in the buffer and creates the file, which reserves the name;
  // the descriptor is closed because the decryption opens the file by name. Staying beside the
  // target keeps both on one file system, which rename needs.
  explicit TemporaryBeside(const std::string& target) {
    std::string name = target + ".dec-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = name;
    }
  }
  // Runs on every way out, exceptions included, so partly written content does not stay behind.
  // After a successful moveTo the path is empty and nothing is removed.
  ~TemporaryBeside() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would hold the same path, and the first of the two to go would delete the other's file.
  TemporaryBeside(const TemporaryBeside&) = delete;
  TemporaryBeside& operator=(const TemporaryBeside&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // rename replaces an existing target in one step. When it fails the path is kept, so the
  // destructor still removes the temporary file.
  bool moveTo(const std::string& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

}  // namespace

// A name typed with Latin look-alike letters matches no entry and gets ENCRYPT_ALG_GOST_28147
// without an error, as does an empty one.
EncryptAlg::ENCRYPT_ALG contentCipherOfName(const std::string& name) {
  for (const CipherName& c : kCipherNames)
    if (name == c.text) return c.alg;
  return EncryptAlg::ENCRYPT_ALG_GOST_28147;
}

int CSP_Cipher::encrypt(const std::vector<certStructForEncrypt>& recipients, KorvaneHandle<std::string> inFile,
                        KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> format,
                        KorvaneHandle<std::string> cipherName, bool checkKeyAgreement) {
  const char* const function = "-[CSP_Cipher encrypt::::::]";
  if (recipients.empty()) BRIDGE_THROW(function, "%s", kNoRecipients);
  KorvaneHandle<CertificateCollection> certificates(new CertificateCollection());
  // The certificates imported here give their references back when the call ends.
  struct Imported {
    // Set up before the loop, so if the third import throws, the first two certificates are still
    // released. It is also declared before the cipher, whose handle therefore goes first.
    KorvaneHandle<CertificateCollection> list;
    ~Imported() {
      for (int i = 0; i < list->length(); ++i) {
        KorvaneHandle<Certificate> c = list->items(i);
        if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
      }
    }
  } imported{certificates};
  for (const certStructForEncrypt& r : recipients) {
    KorvaneHandle<Certificate> c(new Certificate());
    c->import(text(r.certificate), DataFormat::BASE64);
    certificates->push(c);
  }
  KorvaneHandle<Cipher> cipher(new Cipher());
  cipher->addRecipientsCerts(certificates);
  const DataFormat::DATA_FORMAT dataFormat = getDataFormat(*format);
  cipher->encrypt(inFile, encFile, contentCipherOfName(*cipherName), dataFormat, checkKeyAgreement);
  return 1;
}

int CSP_Cipher::decrypt(KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> format,
                        KorvaneHandle<std::string> decFile, KorvaneHandle<std::string> password) {
  const char* const function = "-[CSP_Cipher decrypt::::]";
  KorvaneHandle<Cipher> cipher(new Cipher());
  const DataFormat::DATA_FORMAT dataFormat = getDataFormat(*format);
  if (!password.isEmpty() && !password->empty()) cipher->setPassword(password);
  // The content goes to a name of its own beside decFile, moved into place only once the call is
  // judged a success; the file that was at decFile stays until then.
  TemporaryBeside out(*decFile);
  if (!out.made()) BRIDGE_THROW(function, "fopen. Error: 0x%08x", static_cast<unsigned>(errno));
  // A code left on this thread by an earlier call is not this call's.
  CSP_SetLastError(0);
  cipher->decrypt(encFile, text(out.path()), dataFormat);
  // decrypt can return normally and still leave one of these two codes, so the code is read at
  // once and either one turns the call into a failure. Any other code is ignored.
  const DWORD error = CSP_GetLastError();
  if (error == kPinTriesUsedUp)
    BRIDGE_THROW(function, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached.");
  if (error == kCancelledByUser) BRIDGE_THROW(function, "The action was cancelled by the user.");
  if (!out.moveTo(*decFile)) BRIDGE_THROW(function, "rename. Error: 0x%08x", static_cast<unsigned>(errno));
  return 1;
}

// Sets no password, unlike decrypt.
KorvaneHandle<CertificateCollection> CSP_Cipher::getDecryptCerts(KorvaneHandle<std::string> encFile,
                                                                 KorvaneHandle<std::string> format) {
  KorvaneHandle<Cipher> cipher(new Cipher());
  const DataFormat::DATA_FORMAT dataFormat = getDataFormat(*format);
  return cipher->getDecryptCertificates(encFile, dataFormat);
}
