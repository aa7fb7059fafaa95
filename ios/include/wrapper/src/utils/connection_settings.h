// How to reach one network service of the public-key infrastructure (a time-stamping authority or
// an OCSP responder): its address, the authentication towards it and an HTTP proxy with its own
// authentication. A plain value holder; the passwords are wiped when replaced or released.
#pragma once

#include <cstdint>
#include <string>

#include "common/smartbuffer.h"
#include "pki/cert.h"

class ConnectionSettings {
 public:
  // The HTTP authentication scheme, numbered as the kit's clients number it.
  enum enumAuthTypes : uint32_t {
    AUTH_ANONYMOUS = 0,
    AUTH_BASIC = 1,
    AUTH_NTLM = 2,
    AUTH_DIGEST = 8,
    AUTH_NEGOTIATE = 16,
  };

  ConnectionSettings() = default;
  ~ConnectionSettings();
  ConnectionSettings(const ConnectionSettings&) = delete;
  ConnectionSettings& operator=(const ConnectionSettings&) = delete;

  enumAuthTypes GetAuthType() const { return authType; }
  void SetAuthType(enumAuthTypes type) { authType = type; }
  enumAuthTypes GetProxyAuthType() const { return proxyAuthType; }
  void SetProxyAuthType(enumAuthTypes type) { proxyAuthType = type; }

  std::string GetAddress() const { return address; }
  void SetAddress(std::string value) { address = std::move(value); }
  std::string GetUserName() const { return userName; }
  void SetUserName(std::string value) { userName = std::move(value); }
  std::string GetPassword() const { return password; }
  void SetPassword(std::string value);
  std::string GetProxyAddress() const { return proxyAddress; }
  void SetProxyAddress(std::string value) { proxyAddress = std::move(value); }
  std::string GetProxyUserName() const { return proxyUserName; }
  void SetProxyUserName(std::string value) { proxyUserName = std::move(value); }
  std::string GetProxyPassword() const { return proxyPassword; }
  void SetProxyPassword(std::string value);

  KorvaneHandle<Certificate> GetClientCert() const { return clientCert; }
  void SetClientCert(KorvaneHandle<Certificate>& cert) { clientCert = cert; }

 private:
  enumAuthTypes authType = AUTH_ANONYMOUS;
  std::string address;
  std::string userName;
  std::string password;
  KorvaneHandle<Certificate> clientCert;
  enumAuthTypes proxyAuthType = AUTH_ANONYMOUS;
  std::string proxyAddress;
  std::string proxyUserName;
  std::string proxyPassword;
};
