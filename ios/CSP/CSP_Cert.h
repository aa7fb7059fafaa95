// The certificate worker (csp_Cert): certificate files, stores and categories, and the current
// certificate whose fields the script reads. Its one state is the current certificate, read and
// written only on Wrap_Cert's queue: no object until the first load, an empty object after a
// loadFromFile whose read failed, else a loaded certificate. Failures are Exceptions of the
// unit ios/CSP/CSP_Cert; those of the object model and the helpers pass through as they stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/cert.h"

// One element of a certificate's chain, the certificate first.
struct chainCertStruct {
  uint32_t errorCode = 0;  // the element's trust error status in the chain built for it, 0 when clean
  KorvaneHandle<Certificate> certificate;
  uint8_t chainBuilding = 0;  // 1 when the element's own chain verifies
};

// The chain records of one call; each certificate holds a context reference of its own, given
// back when the records go.
struct ChainRecords {
  std::vector<chainCertStruct> elements;
  ChainRecords() = default;
  ChainRecords(ChainRecords&&) = default;
  ChainRecords(const ChainRecords&) = delete;
  ChainRecords& operator=(const ChainRecords&) = delete;
  ~ChainRecords();
};

class CSP_Cert {
 public:
  // Touches neither the provider nor a file.
  CSP_Cert() = default;

  // The listed certificate with this serial number (first in list order) becomes the current
  // one: "Not find certificate!" when none is listed.
  int load(KorvaneHandle<std::string> serialNumber);
  // Reads the file into a new current certificate (left empty when the read fails).
  KorvaneHandle<Certificate> loadFromFile(KorvaneHandle<std::string> path, KorvaneHandle<std::string> format);
  // Writes the current certificate: "Certificate not loaded." when there is none.
  int save(KorvaneHandle<std::string> path, KorvaneHandle<std::string> format);
  // Writes the listed certificate's store copy.
  int exportCert(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> path,
                 KorvaneHandle<std::string> format, KorvaneHandle<std::string> category);
  int exportCertFromBASE64(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> path,
                           KorvaneHandle<std::string> format);

  // Adds the certificate to the category's store (opened only if it exists), replacing an equal
  // one; for "MY" first into the container that holds its key, bound to that key.
  int saveCert(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> category);
  // 1 when the certificate file fits the category, else 0.
  int checkCertCategory(KorvaneHandle<std::string> path, KorvaneHandle<std::string> format,
                        KorvaneHandle<std::string> category);
  // "MY" (its key is in a container), "ROOT" (a self-signed CA), "CA", else "ADDRESSBOOK".
  KorvaneHandle<std::string> getCertCategory(KorvaneHandle<std::string> path, KorvaneHandle<std::string> format);
  // Deletes the listed certificate's store copy (and with deleteCont its key container).
  int deleteCertInStore(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category,
                        bool deleteCont);

  // The current certificate for a field query named method: "Certificate not loaded!" under
  // "-[CSP_Cert <method>]" when there is none.
  KorvaneHandle<Certificate> loadedCertificate(const std::string& method) const;

  // The chain of the listed certificate, built with revocation checks of every element.
  ChainRecords getChainCerts(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category);

 private:
  // Makes next the current certificate; the reference a file read took is given back when it
  // is replaced.
  void replaceCurrent(KorvaneHandle<Certificate> next, bool ownsContext);

  KorvaneHandle<Certificate> cert;
  bool certOwnsContext_ = false;
};
