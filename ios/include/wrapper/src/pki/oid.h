// The object identifier of a certificate-request extension, made from a well-known name or its
// dotted value.
#pragma once

#include <string>

#include "common/smartbuffer.h"

class OID {
 public:
  struct OID_st {
    std::string value;
    std::string longName;
    std::string shortName;
  };

  OID();
  explicit OID(const std::string& name);
  OID(const OID& other) = default;
  OID& operator=(const OID& other) = default;
  ~OID();

  KorvaneHandle<std::string> toString() const;
  KorvaneHandle<std::string> getValue() const;
  KorvaneHandle<std::string> getShortName() const;
  KorvaneHandle<std::string> getLongName() const;
  long toNid() const;

  const OID_st& record() const { return m_oid; }
  void setRecord(const OID_st& r) { m_oid = r; }

 private:
  OID_st m_oid;
};
