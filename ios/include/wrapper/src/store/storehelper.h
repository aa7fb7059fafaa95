// Store items: the flat text record of one certificate, CRL, request or key found in a store, the
// ordered item list with its selector, the provider base that owns a list, and the provider list.
#pragma once

#include <string>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/cert.h"
#include "pki/crl.h"

class IPkiCertificate {
 public:
  IPkiCertificate();
  virtual ~IPkiCertificate();
  IPkiCertificate(const IPkiCertificate&) = default;
  IPkiCertificate& operator=(const IPkiCertificate&) = default;

  KorvaneHandle<std::string> subjectName;
  KorvaneHandle<std::string> subjectFriendlyName;
  KorvaneHandle<std::string> issuerName;
  KorvaneHandle<std::string> issuerFriendlyName;
  KorvaneHandle<std::string> notBefore;
  KorvaneHandle<std::string> notAfter;
  KorvaneHandle<std::string> serial;
  KorvaneHandle<std::string> key;
  KorvaneHandle<std::string> organizationName;
  KorvaneHandle<std::string> signatureAlgorithm;
  KorvaneHandle<std::string> signatureDigestAlgorithm;
  KorvaneHandle<std::string> publicKeyAlgorithm;
  KorvaneHandle<Certificate> certificate;
};

class IPkiCrl {
 public:
  IPkiCrl();
  virtual ~IPkiCrl();
  IPkiCrl(const IPkiCrl&) = default;
  IPkiCrl& operator=(const IPkiCrl&) = default;

  KorvaneHandle<std::string> issuerName;
  KorvaneHandle<std::string> issuerFriendlyName;
  KorvaneHandle<std::string> lastUpdate;
  KorvaneHandle<std::string> nextUpdate;
  KorvaneHandle<std::string> signatureAlgorithm;
  KorvaneHandle<std::string> signatureDigestAlgorithm;
  KorvaneHandle<std::string> authorityKeyid;
  KorvaneHandle<std::string> crlNumber;
  KorvaneHandle<CRL> crl;
};

class IPkiKey {
 public:
  IPkiKey();
  virtual ~IPkiKey();
  IPkiKey(const IPkiKey&) = default;
  IPkiKey& operator=(const IPkiKey&) = default;

  bool keyEncrypted;
};

class IPkiRequest {
 public:
  IPkiRequest();
  virtual ~IPkiRequest();
  IPkiRequest(const IPkiRequest&) = default;
  IPkiRequest& operator=(const IPkiRequest&) = default;

  KorvaneHandle<std::string> subjectName;
  KorvaneHandle<std::string> subjectFriendlyName;
  KorvaneHandle<std::string> key;
};

// Every text field starts as a handle on its own empty string. A copy shares the string objects
// (and the certificate and CRL objects) with its source until one of them gets a new handle.
class PkiItem : public IPkiCertificate, public IPkiCrl, public IPkiKey, public IPkiRequest {
 public:
  PkiItem();
  ~PkiItem() override;
  PkiItem(const PkiItem&) = default;
  PkiItem& operator=(const PkiItem&) = default;

  void setFormat(KorvaneHandle<std::string> value);
  void setType(KorvaneHandle<std::string> value);
  void setURI(KorvaneHandle<std::string> value);
  void setProvider(KorvaneHandle<std::string> value);
  void setCategory(KorvaneHandle<std::string> value);
  void setHash(KorvaneHandle<std::string> value);
  // The setters below write both members of the same name (certificate and request, or
  // certificate and CRL).
  void setSubjectName(KorvaneHandle<std::string> value);
  void setSubjectFriendlyName(KorvaneHandle<std::string> value);
  void setIssuerName(KorvaneHandle<std::string> value);
  void setIssuerFriendlyName(KorvaneHandle<std::string> value);
  void setKey(KorvaneHandle<std::string> value);
  void setSignatureAlgorithm(KorvaneHandle<std::string> value);
  void setSignatureDigestAlgorithm(KorvaneHandle<std::string> value);
  void setSerial(KorvaneHandle<std::string> value);
  void setNotBefore(KorvaneHandle<std::string> value);
  void setNotAfter(KorvaneHandle<std::string> value);
  void setOrganizationName(KorvaneHandle<std::string> value);
  void setPublicKeyAlgorithm(KorvaneHandle<std::string> value);
  void setLastUpdate(KorvaneHandle<std::string> value);
  void setNextUpdate(KorvaneHandle<std::string> value);
  void setAuthorityKeyid(KorvaneHandle<std::string> value);
  void setCrlNumber(KorvaneHandle<std::string> value);
  void setKeyEncypted(bool value);

  KorvaneHandle<std::string> format;
  KorvaneHandle<std::string> type;
  KorvaneHandle<std::string> uri;
  KorvaneHandle<std::string> provider;
  KorvaneHandle<std::string> category;
  KorvaneHandle<std::string> hash;
};

// A text criterion is set when its handle holds a string (even an empty one); the lists accept
// any one of their values. isValid is kept but not consulted.
class Filter {
 public:
  Filter();
  ~Filter();
  Filter(const Filter&) = default;
  Filter& operator=(const Filter&) = default;

  void setType(KorvaneHandle<std::string> value);
  void setProvider(KorvaneHandle<std::string> value);
  void setCategory(KorvaneHandle<std::string> value);
  void setHash(KorvaneHandle<std::string> value);
  void setSubjectName(KorvaneHandle<std::string> value);
  void setSubjectFriendlyName(KorvaneHandle<std::string> value);
  void setIssuerName(KorvaneHandle<std::string> value);
  void setIssuerFriendlyName(KorvaneHandle<std::string> value);
  void setSerial(KorvaneHandle<std::string> value);
  void setIsValid(bool value);

  std::vector<KorvaneHandle<std::string>> types;
  std::vector<KorvaneHandle<std::string>> providers;
  std::vector<KorvaneHandle<std::string>> categories;
  KorvaneHandle<std::string> hash;
  KorvaneHandle<std::string> subjectName;
  KorvaneHandle<std::string> subjectFriendlyName;
  KorvaneHandle<std::string> issuerName;
  KorvaneHandle<std::string> issuerFriendlyName;
  bool isValid;
  KorvaneHandle<std::string> serial;
};

class PkiItemCollection {
 public:
  PkiItemCollection();
  ~PkiItemCollection();
  PkiItemCollection(const PkiItemCollection&) = delete;
  PkiItemCollection& operator=(const PkiItemCollection&) = delete;

  void push(KorvaneHandle<PkiItem> item);
  void push(PkiItem& item);
  int length();
  // A new copy of the item; std::out_of_range for an index outside 0 to length-1.
  KorvaneHandle<PkiItem> items(int index);
  // Copies of the items that meet every set criterion of the filter, in order. Texts compare
  // byte for byte up to their first NUL.
  KorvaneHandle<PkiItemCollection> find(KorvaneHandle<Filter> filter);

  std::vector<PkiItem> items_;
};

// The base of the store providers: the provider's type name and the items it produced.
class Provider {
 public:
  Provider();
  virtual ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The provider's own list, not a copy.
  KorvaneHandle<PkiItemCollection> getProviderItemCollection();

  KorvaneHandle<std::string> type;
  KorvaneHandle<PkiItemCollection> providerItemCollection;
};

// A Certificate never gives its context reference back; whoever holds it last does. When the
// given handle is the only one on the list, this gives back the context of every item's
// Certificate that no other handle holds (the providers and the facade call it as they go).
void releaseSoleCertificates(const KorvaneHandle<PkiItemCollection>& list);

class ProviderCollection {
 public:
  ProviderCollection();
  ~ProviderCollection();
  ProviderCollection(const ProviderCollection&) = delete;
  ProviderCollection& operator=(const ProviderCollection&) = delete;

  void push(KorvaneHandle<Provider> provider);
  int length();
  // std::out_of_range for an index outside 0 to length-1.
  KorvaneHandle<Provider> items(int index);

  std::vector<KorvaneHandle<Provider>> items_;
};
