/*
 * Keeps the record list in the user defaults by archiving it whole and reading it whole, so an
 * edit is a read, a change and a full rewrite.
 */
#include "ios/DSS/DSSCertInfoStore.h"

#include <mutex>

#include "foundation/user_defaults.h"

const char* const kDssCertInfoKey = "dssCertInfoStore3";

void DSSCertInfoStore::archiveDssCertInfo(const DSSCertInfoList& list) {
  foundation::Bytes data = foundation::archiveList(
      dssCertInfoModelClass(), list.size(),
      [&list](size_t i, foundation::ArchiveCoder& coder) { list[i].encodeWithCoder(coder); });
  foundation::UserDefaults& defaults = foundation::UserDefaults::standard();
  defaults.set(kDssCertInfoKey, foundation::PlistValue(std::move(data)));
  defaults.synchronize();
}

DSSCertInfoList DSSCertInfoStore::unArchiveDssCertInfo() {
  DSSCertInfoList list;
  std::optional<foundation::PlistValue> entry = foundation::UserDefaults::standard().get(kDssCertInfoKey);
  // The type is checked first because asData is meant for a Data entry only; another type counts
  // as no list.
  if (!entry || entry->type() != foundation::PlistValue::Type::Data) return list;
  for (const foundation::ArchiveDecoder& d :
       foundation::unarchiveList(entry->asData(), dssCertInfoModelClass().name)) {
    list.push_back(DSSCertInfoModel::initWithCoder(d));
  }
  return list;
}

void DSSCertInfoStore::changeDssCertInfo(const std::function<bool(DSSCertInfoList&)>& change) {
  // Static, so all store objects share it. It is not recursive: change must not call
  // changeDssCertInfo itself.
  static std::mutex writer;
  std::lock_guard<std::mutex> lock(writer);
  DSSCertInfoList list = unArchiveDssCertInfo();
  if (change(list)) archiveDssCertInfo(list);
}
