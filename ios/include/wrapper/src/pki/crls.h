// The ordered list of CRL handles.
#pragma once

#include <cstdint>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/crl.h"

class CrlCollection {
 public:
  CrlCollection();
  ~CrlCollection();
  CrlCollection(const CrlCollection&) = delete;
  CrlCollection& operator=(const CrlCollection&) = delete;

  void push(KorvaneHandle<CRL> crl);
  int64_t length() const;
  // std::out_of_range for an index outside 0 to length-1.
  KorvaneHandle<CRL> items(int index) const;
  // Does nothing on an empty list.
  void pop();
  // Does nothing for an index outside 0 to length-1.
  void removeAt(int index);

 private:
  std::vector<KorvaneHandle<CRL>> m_items;
};
