// One certificate-request extension: its identifier, the critical flag and the value parsed out
// of the caller's text (key-usage bits, extended key usages, a text or an integer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/oid.h"

class Extension {
 public:
  Extension();
  Extension(KorvaneHandle<OID> oid, KorvaneHandle<std::string> value);
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  KorvaneHandle<OID> getTypeId() const;
  void setTypeId(KorvaneHandle<OID> oid);
  bool getCritical() const;
  void setCritical(bool critical);
  OID getOID() const;
  unsigned int getKeyUsage() const;
  std::vector<std::string> getVectExtKeyUsage() const;
  std::string getStrValue() const;
  int64_t getIntValue() const;

 private:
  OID m_oid;
  int32_t m_critical;
  uint32_t m_keyUsage;
  std::vector<std::string> m_extKeyUsage;
  std::string m_strValue;
  int64_t m_intValue;
};
