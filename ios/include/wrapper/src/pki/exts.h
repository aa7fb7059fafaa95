// The ordered list of extensions handed to a certificate request.
#pragma once

#include <cstdint>
#include <vector>

#include "common/smartbuffer.h"
#include "pki/ext.h"

class ExtensionCollection {
 public:
  ExtensionCollection();
  ~ExtensionCollection();
  ExtensionCollection(const ExtensionCollection&) = delete;
  ExtensionCollection& operator=(const ExtensionCollection&) = delete;

  void push(KorvaneHandle<Extension> ext);
  int64_t length() const;
  // std::out_of_range for an index outside 0 to length-1.
  KorvaneHandle<Extension> items(int index) const;
  // Does nothing on an empty list.
  void pop();
  // Does nothing for an index outside 0 to length-1.
  void removeAt(int index);

 private:
  std::vector<KorvaneHandle<Extension>> m_items;
};
