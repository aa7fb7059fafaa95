#include "pki/ext.h"

#include <cstdlib>
#include <cstring>

#include "common/excep.h"

static const char* const kUnitPath = "ios/include/wrapper/src/pki/ext";

namespace {

// Tokens between commas, taken as they stand; empty ones are skipped.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

struct UsageName {
  const char* name;
  uint32_t bit;
};

const UsageName kUsageNames[] = {
    {"digitalSignature", 0x80}, {"nonRepudiation", 0x40}, {"keyEncipherment", 0x20},
    {"dataEncipherment", 0x10}, {"keyAgreement", 0x08},   {"keyCertSign", 0x04},
    {"cRLSign", 0x02},          {"encipherOnly", 0x01},   {"decipherOnly", 0x8000},
};

}  // namespace

Extension::Extension() : m_critical(0), m_keyUsage(0), m_intValue(0) { LOGGER_FN(); }

Extension::Extension(KorvaneHandle<OID> oid, KorvaneHandle<std::string> value)
    : m_critical(0), m_keyUsage(0), m_intValue(0) {
  LOGGER_FN();
  try {
    m_oid.setRecord(oid->record());
    // The value text counts up to its first NUL.
    const std::string text(value->c_str());
    const std::string& shortName = m_oid.record().shortName;
    const std::string& dotted = m_oid.record().value;
    if (shortName == "keyUsage") {
      for (const std::string& token : splitList(text)) {
        for (const UsageName& u : kUsageNames) {
          if (token == u.name) m_keyUsage |= u.bit;
        }
      }
      m_critical = 1;
    } else if (shortName == "extKeyUsage") {
      m_extKeyUsage = splitList(text);
    } else if (shortName == "1.2.643.100.111" || dotted == "1.2.643.100.112" ||
               dotted == "2.5.29.17" || dotted == "2.5.29.32" ||
               shortName == "1.3.6.1.4.1.311.21.7" || shortName == "certificateTemplate") {
      m_strValue = text;
    } else if (shortName == "identificationKind" || shortName == "1.2.643.100.114" ||
               dotted == "2.5.29.16") {
      m_intValue = std::atoll(text.c_str());
    }
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("Extension", e, "Error Extension constructor");
  }
}

Extension::~Extension() { LOGGER_FN(); }

KorvaneHandle<OID> Extension::getTypeId() const {
  LOGGER_FN();
  return new OID(m_oid);
}

void Extension::setTypeId(KorvaneHandle<OID> oid) {
  LOGGER_FN();
  m_oid.setRecord(oid->record());
}

bool Extension::getCritical() const {
  LOGGER_FN();
  return m_critical != 0;
}

void Extension::setCritical(bool critical) {
  LOGGER_FN();
  m_critical = critical ? 1 : 0;
}

OID Extension::getOID() const {
  LOGGER_FN();
  return m_oid;
}

unsigned int Extension::getKeyUsage() const {
  LOGGER_FN();
  return m_keyUsage;
}

std::vector<std::string> Extension::getVectExtKeyUsage() const {
  LOGGER_FN();
  return m_extKeyUsage;
}

std::string Extension::getStrValue() const {
  LOGGER_FN();
  return m_strValue;
}

int64_t Extension::getIntValue() const {
  LOGGER_FN();
  return m_intValue;
}
