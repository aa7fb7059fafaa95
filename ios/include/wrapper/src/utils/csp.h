// The service class through which the system asks the provider kit about providers, key
// containers and the certificates bound to them, certificates in stores, chains and the trust in
// them, the verification of CRLs and the provider's version. No state; every operation opens what
// it needs and gives it back before it returns.
#pragma once

#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "pki/crl.h"
#include "pki/pkcs12.h"

// One provider of the kit's list.
struct ProviderProps {
  unsigned int type;
  KorvaneHandle<std::string> name;
};

// One key container: the unique name it was listed under (which opens it), the name it reports,
// and its fully qualified name.
class ContainerName {
 public:
  ContainerName();
  KorvaneHandle<std::string> unique;
  KorvaneHandle<std::wstring> container;
  KorvaneHandle<std::string> fqcnA;
  KorvaneHandle<std::wstring> fqcnW;
};

class Csp {
 public:
  // ---- Providers and key containers ----
  static std::vector<ProviderProps> enumProviders();
  // The containers of one provider (type and name), or of every listed provider (type 0). A
  // container that cannot be opened is logged and passed over.
  static std::vector<KorvaneHandle<ContainerName>> enumContainers(int provType, KorvaneHandle<std::string> provName);
  // The provider name of the type (75, 80, 81), or null; not owned by the caller.
  static const wchar_t* provTypeToProvNameW(unsigned int provType);
  static void deleteContainer(KorvaneHandle<std::string> containerName, int provType,
                              KorvaneHandle<std::string> provName);
  static KorvaneHandle<Certificate> getCertificateFromContainer(KorvaneHandle<std::string> containerName, int provType,
                                                                KorvaneHandle<std::string> provName);
  // The certificate kept in the container, bound to it and added to "MY".
  static void installCertificateFromContainer(KorvaneHandle<std::string> containerName, int provType,
                                              KorvaneHandle<std::string> provName);
  // The provider type of a container key's algorithm ("Unsupported container key type" for others).
  static unsigned int provTypeOfKeyAlgorithm(unsigned int algId);

  // ---- Certificates and their key containers ----
  // Writes the certificate into the container next to its key.
  static void installCertificateToContainer(KorvaneHandle<Certificate> certificate, KorvaneHandle<std::string> containerName,
                                            int provType, KorvaneHandle<std::string> provName);
  // The fully qualified name of the first container whose key is the certificate's, or "".
  static KorvaneHandle<std::string> getContainerNameByCertificate(KorvaneHandle<Certificate> certificate,
                                                                  KorvaneHandle<std::string> unused);
  static bool cmpCertAndContFP(const char* containerName, const unsigned char* fp, unsigned int fpLength);
  static bool findExistingCertificate(PCCERT_CONTEXT& found, HCERTSTORE store, PCCERT_CONTEXT certificate,
                                      unsigned int findFlags, unsigned int encoding);
  static bool findExistingCrl(PCCRL_CONTEXT& found, HCERTSTORE store, PCCRL_CONTEXT crl, unsigned int findFlags,
                              unsigned int encoding);
  // True when the certificate's copy in "My" is bound to a key container.
  static bool hasPrivateKey(KorvaneHandle<Certificate> certificate);
  // True when the certificate's copy in "MY" exports with its private key.
  static bool isHaveExportablePrivateKey(KorvaneHandle<Certificate> certificate);
  // The property value in a malloc block the caller frees.
  static void* getCertificateContextProperty(PCCERT_CONTEXT context, unsigned int propId);

  // ---- Provider version and availability ----
  static bool isGost2001CSPAvailable();
  static bool isGost2012_256CSPAvailable();
  static bool isGost2012_512CSPAvailable();
  static KorvaneHandle<std::string> getRIRURVersion();
  static KorvaneHandle<std::string> getRIRURVersionPKZI();
  static KorvaneHandle<std::string> getRIRURVersionSKZI();
  static KorvaneHandle<std::string> getRIRURSecurityLvl();

  // A context reference of the caller's own (freed with CertFreeCertificateContext).
  static PCCERT_CONTEXT createCertificateContext(KorvaneHandle<Certificate> certificate);

  // The certificate's chain, end certificate first, as far as the engine builds it (revocation of
  // the end certificate from cached data only). A chain the engine cannot give yields the
  // certificate alone; the chain's status is not consulted.
  static KorvaneHandle<CertificateCollection> buildChain(KorvaneHandle<Certificate> certificate);
  // True when the base policy accepts the chain, revocation of every element checked with 15 s
  // for all retrievals together.
  static bool verifyCertificateChain(KorvaneHandle<Certificate> certificate);
  // True when the CRL is current and signed by a certificate of "ROOT" or then "CA" (named as its
  // issuer, allowed to sign CRLs) whose own chain verifies.
  static bool verifyCRL(KorvaneHandle<CRL> crl);

  // PKCS #12 (csp_pkcs12.cpp). The certificate's stored copy in "MY" (with its key when asked)
  // as a PFX under the password (empty handle: no password).
  static KorvaneHandle<PKCS12> certToPkcs12(KorvaneHandle<Certificate> certificate, bool exportKey,
                                            KorvaneHandle<std::string> password);
  // Imports the PFX (keys into new containers) and places each certificate: one with a key in
  // "MY", a CA that is not a root in "CA", a root nowhere, any other in "AddressBook". After a
  // failed import the provider's last error is still that of PFXImportCertStore.
  static void importPkcs12(KorvaneHandle<PKCS12> pfx, KorvaneHandle<std::string> password);
};
