// The PKCS #12 worker (csp_Certs): a listed certificate, with its key when asked, out to a PFX
// file, and PFX files or bytes into the provider's stores. No state. A PFX the provider refuses
// fails with "Incorrect password!", or "Action canceled by user!" when a carrier window was
// cancelled, under "-[CSP_Certs importPFX::]" with no inner layer; every other failure is passed
// on as it stands.
#pragma once

#include <string>

#include "common/smartbuffer.h"
#include "pki/pkcs12.h"

class CSP_Certs {
 public:
  // Touches neither the provider nor a file.
  CSP_Certs() = default;

  // The certificate listed under serial number and category, its "MY" copy exported (with its
  // private key when exportKey) under the password into the file. Answers 1.
  int exportPFX(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category, bool exportKey,
                KorvaneHandle<std::string> password, KorvaneHandle<std::string> fileName);
  // Reads the file, then imports it as importPkcs12 does. Answers 1.
  int importPFX(KorvaneHandle<std::string> fileName, KorvaneHandle<std::string> password);
  // Imports PFX bytes held in memory; the provider's verdict is judged from this call alone.
  void importPkcs12(KorvaneHandle<PKCS12> pfx, KorvaneHandle<std::string> password);
};
