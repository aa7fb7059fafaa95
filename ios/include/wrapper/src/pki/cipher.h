// File encryption for recipient certificates as CMS enveloped messages (DER or armoured Base64),
// decryption with the key of the first recipient found in "MY", and the list of those
// recipients. Both directions stream the files in 64 KiB pieces; outputs are written to a
// temporary file that replaces the target only when everything succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "azu/support/secure.h"
#include "common/smartbuffer.h"
#include "pki/certs.h"
#include "utils/tools.h"

class FileWriter;

struct EncryptAlg {
  enum ENCRYPT_ALG : int {
    ENCRYPT_ALG_GOST_28147 = 0,
    ENCRYPT_ALG_MAGMA = 1,
    ENCRYPT_ALG_KUZNYECHIK = 2,
  };
};

class Cipher {
 public:
  Cipher();
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  void addRecipientsCerts(KorvaneHandle<CertificateCollection> certs);
  // Keeps a copy of the password in the secure arena; the caller's string stays the caller's.
  void setPassword(KorvaneHandle<std::string> password);
  void setContent(KorvaneHandle<std::string> data, unsigned int length);

  void encrypt(KorvaneHandle<std::string> inFile, KorvaneHandle<std::string> encFile, EncryptAlg::ENCRYPT_ALG alg,
               DataFormat::DATA_FORMAT format, bool checkKeyAgreement);
  void decrypt(KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> decFile,
               DataFormat::DATA_FORMAT format);
  KorvaneHandle<CertificateCollection> getDecryptCertificates(KorvaneHandle<std::string> encFile,
                                                              DataFormat::DATA_FORMAT format);
  void getRecipientInfos(KorvaneHandle<std::string> encFile, DataFormat::DATA_FORMAT format);

  static unsigned int getProvAlgorithm(const std::string& oid);
  void setProvAlgorithm(KorvaneHandle<std::string> name);

  // Stream-output callbacks (argument: the Cipher). A failed write throws "Error fwrite".
  static BOOL EncryptCallback(const void* arg, BYTE* data, DWORD size, BOOL final);
  static BOOL WriteFileCallback(const void* arg, BYTE* data, DWORD size, BOOL final);

 private:
  void decryptOrList(KorvaneHandle<std::string> encFile, KorvaneHandle<std::string> decFile,
                     DataFormat::DATA_FORMAT format, KorvaneHandle<CertificateCollection> listing);

  std::string content;
  std::string encodedTail;
  std::vector<PCCERT_CONTEXT> recipients;
  unsigned int provType;
  FileWriter* outFile = nullptr;
  int base64Mode = 0;
  azu::SecureBytes password;  // the text and a NUL, or empty
};
