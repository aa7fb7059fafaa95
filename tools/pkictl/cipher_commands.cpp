// pkictl's encryption commands:
//
//   pkictl encrypt [--alg 0|1|2] [--format DER|BASE64] [--key-agreement] --in F --out F CERT...
//       encrypts F for the recipient certificates (files, PEM or DER) into a CMS enveloped message.
//   pkictl decrypt [--format DER|BASE64] [--password-file FILE] [--show-last-error] --in F --out F
//       decrypts with the key of the first recipient found in "MY"; --show-last-error prints
//       "lasterror=0x%08x" (the provider's last error after the decryption) on success.
//   pkictl recipients [--format DER|BASE64] F
//       the thumbprints of the message's recipients that are in "MY", one per line.
// --format is DER when absent.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cipher_commands.h"
#include "common/excep.h"
#include "options.h"
#include "pki/cipher.h"
#include "store/pkistore.h"

namespace pkictl {

namespace {

const char kCipherUsage[] =
    "usage: pkictl encrypt [--alg 0|1|2] [--format DER|BASE64] [--key-agreement] --in F --out F CERT...\n"
    "       pkictl decrypt [--format DER|BASE64] [--password-file FILE] [--show-last-error] --in F --out F\n"
    "       pkictl recipients [--format DER|BASE64] F\n";

std::string thumbprintHex(KorvaneHandle<Certificate> cert) {
  const std::string bytes = *cert->getThumbprint();
  char* text = nullptr;
  PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()),
                          &text);
  std::string out(text);
  std::free(text);
  return out;
}

int encryptCommand(int argc, char** argv) {
  CommandOptions o = parseCommandOptions(argc, argv, {"--alg", "--format", "--in", "--out"}, {"--key-agreement"}, 1, -1);
  const std::string alg = o.get("--alg", "0");
  if (alg.size() != 1 || alg[0] < '0' || alg[0] > '9') throw CommandUsage{"pkictl: --alg takes a number, not \"" + alg + "\""};
  std::vector<std::unique_ptr<HeldCertificate>> files;
  KorvaneHandle<CertificateCollection> certs(new CertificateCollection());
  for (const std::string& w : o.words) {
    files.push_back(std::make_unique<HeldCertificate>(w));
    certs->push(files.back()->cert);
  }
  return timed([&] {
    Cipher cipher;
    cipher.addRecipientsCerts(certs);
    cipher.encrypt(new std::string(o.get("--in")), new std::string(o.get("--out")),
                   static_cast<EncryptAlg::ENCRYPT_ALG>(alg[0] - '0'), formatOf(o.get("--format", "DER")),
                   o.has("--key-agreement"));
    return 0;
  });
}

int decryptCommand(int argc, char** argv) {
  CommandOptions o = parseCommandOptions(argc, argv, {"--format", "--password-file", "--in", "--out"}, {"--show-last-error"}, 0, 0);
  timed([&] {
    Cipher cipher;
    PasswordFile pin(o);
    if (!pin.empty()) cipher.setPassword(pin.handle());  // the cipher keeps a secure copy
    pin.wipe();
    cipher.decrypt(new std::string(o.get("--in")), new std::string(o.get("--out")), formatOf(o.get("--format", "DER")));
    return 0;
  });
  if (o.has("--show-last-error")) std::printf("lasterror=0x%08x\n", CSP_GetLastError());
  return 0;
}

int recipientsCommand(int argc, char** argv) {
  CommandOptions o = parseCommandOptions(argc, argv, {"--format"}, {}, 1, 1);
  Cipher cipher;
  KorvaneHandle<CertificateCollection> found =
      cipher.getDecryptCertificates(new std::string(o.words[0]), formatOf(o.get("--format", "DER")));
  for (int64_t i = 0; i < found->length(); i++) {
    KorvaneHandle<Certificate> c = found->items(static_cast<int>(i));
    std::cout << thumbprintHex(c) << "\n";
    CertFreeCertificateContext(c->getCertContext());
  }
  return 0;
}

}  // namespace

bool isCipherCommand(const std::string& command) {
  return command == "encrypt" || command == "decrypt" || command == "recipients";
}

int runCipherCommand(int argc, char** argv) {
  const std::string command = argv[1];
  // Decryption, import and export may open password and PIN windows.
  return runWithWindows([&] {
    return runReporting(kCipherUsage, [&] {
      if (command == "encrypt") return encryptCommand(argc, argv);
      if (command == "decrypt") return decryptCommand(argc, argv);
      return recipientsCommand(argc, argv);
    });
  });
}

}  // namespace pkictl
