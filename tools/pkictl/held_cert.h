// What pkictl's command families share: reading a file's first line and holding a certificate file.
#pragma once

#include <fstream>
#include <string>

#include "pki/cert.h"

namespace pkictl {

// The first line of a file; false when it cannot be read.
inline bool readFirstLine(const std::string& path, std::string& line) {
  std::ifstream f(path);
  if (!f) return false;
  std::getline(f, line);
  return true;
}

// A certificate file, PEM or DER; its context reference is given back when the holder goes.
struct HeldCertificate {
  KorvaneHandle<Certificate> cert;
  explicit HeldCertificate(const std::string& path) : cert(new Certificate()) {
    std::string text;
    readFirstLine(path, text);
    cert->read(new std::string(path), text.rfind("-----", 0) == 0 ? DataFormat::BASE64 : DataFormat::DER);
  }
  ~HeldCertificate() {
    if (!cert->isEmpty()) CertFreeCertificateContext(cert->getCertContext());
  }
  HeldCertificate(const HeldCertificate&) = delete;
  HeldCertificate& operator=(const HeldCertificate&) = delete;
};

}  // namespace pkictl
