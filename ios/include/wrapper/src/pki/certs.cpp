#include "pki/certs.h"

#include "common/log.h"

CertificateCollection::CertificateCollection() { LOGGER_FN(); }

CertificateCollection::~CertificateCollection() { LOGGER_FN(); }

void CertificateCollection::push(KorvaneHandle<Certificate> cert) {
  LOGGER_FN();
  m_items.push_back(cert);
}

int64_t CertificateCollection::length() const {
  LOGGER_FN();
  return static_cast<int64_t>(m_items.size());
}

KorvaneHandle<Certificate> CertificateCollection::items(int index) const {
  LOGGER_FN();
  return m_items.at(static_cast<size_t>(static_cast<long>(index)));
}

void CertificateCollection::pop() {
  LOGGER_FN();
  if (!m_items.empty()) m_items.pop_back();
}

void CertificateCollection::removeAt(int index) {
  LOGGER_FN();
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return;
  m_items.erase(m_items.begin() + index);
  std::vector<KorvaneHandle<Certificate>>(m_items).swap(m_items);
}
