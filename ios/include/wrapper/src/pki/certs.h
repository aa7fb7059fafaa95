// The ordered list of certificates the system passes between its parts.
#pragma once

#include <cstdint>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/cert.h"

class CertificateCollection {
 public:
  CertificateCollection();
  ~CertificateCollection();
  CertificateCollection(const CertificateCollection&) = delete;
  CertificateCollection& operator=(const CertificateCollection&) = delete;

  void push(KorvaneHandle<Certificate> cert);
  int64_t length() const;
  // std::out_of_range for an index outside 0 to length-1.
  KorvaneHandle<Certificate> items(int index) const;
  // Does nothing on an empty list.
  void pop();
  // Does nothing for an index outside 0 to length-1.
  void removeAt(int index);

 private:
  std::vector<KorvaneHandle<Certificate>> m_items;
};
