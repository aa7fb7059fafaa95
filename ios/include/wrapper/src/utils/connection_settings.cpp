#include "utils/connection_settings.h"

#include "azu/support/secure.h"

namespace {
void wipe(std::string& secret) {
  if (!secret.empty()) support_secure_wipe(secret.data(), secret.size());
  secret.clear();
}
}  // namespace

ConnectionSettings::~ConnectionSettings() {
  wipe(password);
  wipe(proxyPassword);
}

void ConnectionSettings::SetPassword(std::string value) {
  wipe(password);
  password = std::move(value);
  wipe(value);
}

void ConnectionSettings::SetProxyPassword(std::string value) {
  wipe(proxyPassword);
  proxyPassword = std::move(value);
  wipe(value);
}
