#include "pki/exts.h"

#include "common/log.h"

ExtensionCollection::ExtensionCollection() { LOGGER_FN(); }

ExtensionCollection::~ExtensionCollection() { LOGGER_FN(); }

void ExtensionCollection::push(KorvaneHandle<Extension> ext) {
  LOGGER_FN();
  m_items.push_back(ext);
}

int64_t ExtensionCollection::length() const {
  LOGGER_FN();
  return static_cast<int64_t>(m_items.size());
}

KorvaneHandle<Extension> ExtensionCollection::items(int index) const {
  LOGGER_FN();
  return m_items.at(static_cast<size_t>(static_cast<long>(index)));
}

void ExtensionCollection::pop() {
  LOGGER_FN();
  if (!m_items.empty()) m_items.pop_back();
}

void ExtensionCollection::removeAt(int index) {
  LOGGER_FN();
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return;
  m_items.erase(m_items.begin() + index);
  std::vector<KorvaneHandle<Extension>>(m_items).swap(m_items);
}
