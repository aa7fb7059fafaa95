// The signers of a message, in message order (shared handles).
#pragma once

#include <vector>

#include "cms/signer.h"

class SignerCollection {
 public:
  SignerCollection() = default;
  ~SignerCollection() = default;

  void push(KorvaneHandle<Signer> signer) { m_signers.push_back(signer); }
  size_t length() const { return m_signers.size(); }
  // An index outside the collection raises std::out_of_range.
  KorvaneHandle<Signer> items(int index) const { return m_signers.at(static_cast<size_t>(index)); }
  void pop() {
    if (!m_signers.empty()) m_signers.pop_back();
  }

 private:
  std::vector<KorvaneHandle<Signer>> m_signers;
};
