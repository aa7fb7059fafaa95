// One X.509 certificate revocation list over the provider's CRL context. The object owns one
// reference to its context and gives it back when destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "utils/tools.h"

class CRL {
 public:
  CRL();
  explicit CRL(PCCRL_CONTEXT context);
  ~CRL();
  CRL(const CRL&) = delete;
  CRL& operator=(const CRL&) = delete;

  // BASE64 takes the text with or without "-----BEGIN"/"-----END" lines. Over a held context
  // the old reference is given back when the new context is created.
  void read(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);
  void import(KorvaneHandle<std::string> data, DataFormat::DATA_FORMAT format);
  // BASE64 writes bare Base64 lines, without header lines.
  void write(KorvaneHandle<std::string> path, DataFormat::DATA_FORMAT format);

  KorvaneHandle<CRL> duplicate();
  bool compare(KorvaneHandle<CRL> other);
  bool equals(KorvaneHandle<CRL> other);
  KorvaneHandle<std::string> getThumbprint();
  KorvaneHandle<std::string> hash();
  KorvaneHandle<std::string> hash(unsigned int algId);
  KorvaneHandle<std::string> hash(KorvaneHandle<std::string> algName);
  KorvaneHandle<std::string> getCRLEncoded(DataFormat::DATA_FORMAT format);
  // The held pointer, null when empty; ownership stays with the object.
  PCCRL_CONTEXT getCrlContext() const;

  int getVersion();
  KorvaneHandle<std::string> getIssuerName();
  KorvaneHandle<std::string> getIssuerFriendlyName();
  KorvaneHandle<std::string> getSignatureAlgorithm();
  KorvaneHandle<std::string> getThisUpdate();
  KorvaneHandle<std::string> getNextUpdate();
  KorvaneHandle<std::string> getAuthorityKeyid();
  // The CRL number as a signed 32-bit value (larger numbers fail to decode), 0 when absent.
  int getCrlNumber();
  // The decimal text of any CRL number, "0" when absent.
  KorvaneHandle<std::string> getCrlNumberText();

 private:
  void replaceContext(PCCRL_CONTEXT created);
  std::string issuerText();

  PCCRL_CONTEXT m_context;
};
