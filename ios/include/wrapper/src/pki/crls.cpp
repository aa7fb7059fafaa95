#include "pki/crls.h"

#include "common/log.h"

CrlCollection::CrlCollection() { LOGGER_FN(); }

CrlCollection::~CrlCollection() { LOGGER_FN(); }

void CrlCollection::push(KorvaneHandle<CRL> crl) {
  LOGGER_FN();
  m_items.push_back(crl);
}

int64_t CrlCollection::length() const {
  LOGGER_FN();
  return static_cast<int64_t>(m_items.size());
}

KorvaneHandle<CRL> CrlCollection::items(int index) const {
  LOGGER_FN();
  return m_items.at(static_cast<size_t>(static_cast<long>(index)));
}

void CrlCollection::pop() {
  LOGGER_FN();
  if (!m_items.empty()) m_items.pop_back();
}

void CrlCollection::removeAt(int index) {
  LOGGER_FN();
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return;
  m_items.erase(m_items.begin() + index);
  std::vector<KorvaneHandle<CRL>>(m_items).swap(m_items);
}
