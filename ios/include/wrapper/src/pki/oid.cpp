#include "pki/oid.h"

#include "common/log.h"

namespace {

struct Kind {
  const char* names[2];
  const char* value;
  const char* shortName;
};

// Tried in this order; the first row that accepts the name wins.
const Kind kKinds[] = {
    {{"keyUsage", nullptr}, "2.5.29.15", "keyUsage"},
    {{"extendedKeyUsage", nullptr}, "2.5.29.37", "extKeyUsage"},
    {{"subjectAltName", nullptr}, "2.5.29.17", "subjectAltName"},
    {{"basicConstraints", nullptr}, "2.5.29.19", "basicConstraints"},
    {{"1.2.643.100.111", "subjectSignTool"}, "1.2.643.100.111", "1.2.643.100.111"},
    {{"issuerSignTool", "1.2.643.100.112"}, "1.2.643.100.112", "issuerSignTool"},
    {{"1.3.6.1.4.1.311.21.7", "certificateTemplate"}, "1.3.6.1.4.1.311.21.7", "1.3.6.1.4.1.311.21.7"},
    {{"1.2.643.100.114", "identificationKind"}, "1.2.643.100.114", "identificationKind"},
    {{"2.5.29.17", nullptr}, "2.5.29.17", "subjectAltName"},
    {{"certificatePolicies", "2.5.29.32"}, "2.5.29.32", "certificatePolicies"},
    {{"privateKeyUsagePeriod", "2.5.29.16"}, "2.5.29.16", "privateKeyUsagePeriod"},
};

}  // namespace

OID::OID() { LOGGER_FN(); }

OID::OID(const std::string& name) {
  LOGGER_FN();
  for (const Kind& k : kKinds) {
    for (const char* n : k.names) {
      if (n != nullptr && name == n) {
        m_oid.value = k.value;
        m_oid.shortName = k.shortName;
        return;
      }
    }
  }
}

OID::~OID() { LOGGER_FN(); }

KorvaneHandle<std::string> OID::toString() const {
  LOGGER_FN();
  return new std::string(m_oid.value);
}

KorvaneHandle<std::string> OID::getValue() const {
  LOGGER_FN();
  return new std::string(m_oid.value);
}

KorvaneHandle<std::string> OID::getShortName() const {
  LOGGER_FN();
  return new std::string(m_oid.shortName);
}

KorvaneHandle<std::string> OID::getLongName() const {
  LOGGER_FN();
  return new std::string(m_oid.longName);
}

long OID::toNid() const {
  LOGGER_FN();
  return 0;
}
