// The encryption worker (csp_Cipher): encrypts a file for several recipient certificates into a
// CMS enveloped message, decrypts one with a key of the device and lists the recipients held in
// "MY". No state: every call builds its own Cipher. Files are streamed in 64 KiB pieces; an output
// replaces its target only when the call succeeds. Failures are Exceptions of the unit
// ios/CSP/CSP_Cipher or of the object model, passed on as they stand.
#pragma once

#include <string>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/certs.h"
#include "pki/cipher.h"

// One recipient of an encryption: a certificate in BASE64 (armour lines allowed).
struct certStructForEncrypt {
  std::string certificate;
};

// The content cipher a script's name picks, by exact comparison of the UTF-8 bytes: Kuznyechik
// for "ГОСТ Р 34.12-2015 Куз.", Magma for "ГОСТ Р 34.12-2015 Маг.", else GOST 28147-89.
EncryptAlg::ENCRYPT_ALG contentCipherOfName(const std::string& name);

class CSP_Cipher {
 public:
  // Touches neither the provider nor a file.
  CSP_Cipher() = default;

  // "Certificates for encryption not downloaded." for an empty list. Answers 1.
  int encrypt(const std::vector<certStructForEncrypt>& recipients, KorvaneHandle<std::string> inFile,
              KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> format,
              KorvaneHandle<std::string> cipherName, bool checkKeyAgreement);
  // The password, when not empty, is the recipient key's PIN. A PIN window cancelled or the last
  // PIN try used up, as the provider leaves them after the call, fail with their texts and leave
  // the file that was at decFile. Answers 1.
  int decrypt(KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> format,
              KorvaneHandle<std::string> decFile, KorvaneHandle<std::string> password);
  // The recipients whose certificates are in "MY", in recipient order.
  KorvaneHandle<CertificateCollection> getDecryptCerts(KorvaneHandle<std::string> encFile,
                                                       KorvaneHandle<std::string> format);
};
