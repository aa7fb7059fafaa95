// Helpers shared by the bridge workers: certificate lookups in the certificate list, the
// self-signed test, provider choice by key algorithm, binding a certificate to its key
// container, the GOST R 34.10-2001 probe, format names, cloud-signature records and the server
// certificate of a fetched chain. Failures are Exceptions of the unit ios/CSP/CSP_Helper.
#pragma once

#include <string>
#include <vector>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "jshost/value.h"
#include "pki/cert.h"
#include "pki/certs.h"
#include "utils/container_key.h"
#include "utils/tools.h"

// ---- Container steps of the workers and helpers, each failure raised under the caller's
// function name ----

// "container name epmty" for an absent or empty name, which would reach the provider as the
// name of no container.
void requireContainerName(const char* function, const KorvaneHandle<std::string>& name);
// Opens the container (null: a verify-only context) under the provider type, with the flags.
void acquireContainer(const char* function, ContainerKey& k, const char* container, DWORD type, DWORD flags);
// Takes the signature key, else the exchange key; k.keySpec tells which.
void takeUserKey(const char* function, ContainerKey& k);
// A parameter of the key, of the size a first call reports.
std::vector<BYTE> keyParam(const char* function, HCRYPTKEY key, DWORD param);
// Destroys the key and releases the context; a failing release is raised.
void closeContainer(const char* function, ContainerKey& k);

// The list's own certificate object of the first listed item with this serial number and
// category (both compared exactly). "Pointer is NULL" before any listing; "Not find
// certificate!" when nothing matches (also for an absent serial number or category).
KorvaneHandle<Certificate> findCertInCSPStore_returnCert(KorvaneHandle<std::string> serialNumber,
                                                         KorvaneHandle<std::string> category);
// The copy of that certificate held in the current user's system store named by the category;
// the caller owns one reference to it.
PCCERT_CONTEXT findCertInCSPStore(KorvaneHandle<std::string> serialNumber, KorvaneHandle<std::string> category);

// Self-signed: equal simple display names of subject and issuer, and equal encoded names.
bool isSelfSignedCert(PCCERT_CONTEXT context);

// The fully qualified name of the first container whose key fingerprint is the certificate's
// key's, or the empty text. A container that cannot be opened for the comparison is logged and
// passed over. Failures: "Error get containerName by Certificate" over the cause.
KorvaneHandle<std::string> getContainerNameByCertificate(KorvaneHandle<Certificate> certificate);
// Whether one of the container's key fingerprints (signature, exchange) is the given one.
bool cmpCertAndContFP(const char* containerName, const BYTE* fingerprint, DWORD fingerprintLength);

// A GOST provider certificates are bound with: its name and type, the public-key algorithm of
// its certificates and the algorithm identifiers of its keys (signature, exchange).
struct KeyProvider {
  const char* name;
  DWORD type;
  const char* publicKeyAlgorithm;
  ALG_ID keyAlgIds[2];
};
// The provider of a certificate's public-key algorithm: GOST R 34.10-2001's for any other.
const KeyProvider& providerOfPublicKey(const std::string& algorithm);
// The provider of a container key's algorithm identifier, or null.
const KeyProvider* providerOfKeyAlgorithm(ALG_ID algId);

// Provider type and name for a certificate's public-key algorithm.
void getProvNameAndType(KorvaneHandle<Certificate> certificate, int& provType,
                        KorvaneHandle<std::string>& provName);

// 2 when the container has a signature key, else 1 when it has an exchange key.
int getKeySpec(KorvaneHandle<std::string> containerName, int provType);

// Sets the key-provider property (container, provider, type, key kind) on the context
// and gives the same context back.
PCCERT_CONTEXT bindCertToPrivateKey(PCCERT_CONTEXT context, KorvaneHandle<std::string> containerName,
                                    KorvaneHandle<std::string> provName, int provType, int keySpec);

// Whether a verify-only context of provider type 75 can be had.
bool isGost2001CSPAvailable();

// The certificate's chain from the default chain engine (whole-chain revocation asked, no usage),
// the certificate first and the top last; trust and revocation are not examined. Fails with
// "Could not get build chain of certificates." when the engine gives no chain.
KorvaneHandle<CertificateCollection> getChainCerts(KorvaneHandle<Certificate> certificate);

// The display names of the GOST R 34.10-2012 identifiers in chain, CRL and report records: a
// public-key or signature algorithm's name, else the identifier as it stands.
std::string algorithmDisplayName(const std::string& oid);
// The digest of a GOST R 34.10-2012 signature algorithm by name, else digestOid as it stands.
std::string signatureDigestDisplayName(const std::string& signatureOid, const std::string& digestOid);

// "DER" and "BASE64", exactly.
DataFormat::DATA_FORMAT getDataFormat(const std::string& format);

// Adds or replaces the cloud-signature record of the certificate from the script's dictionary.
// Answers 1.
int bindingCert(KorvaneHandle<Certificate> certificate, const jshost::Value& info);

// The server's certificate in a fetched chain: the first element that issued none of the others
// and is not self-signed; else the last element. An empty collection gives an empty certificate.
KorvaneHandle<Certificate> findServerCert(KorvaneHandle<CertificateCollection> chain);
