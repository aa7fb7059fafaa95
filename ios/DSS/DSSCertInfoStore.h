// The list of cloud-signature records, kept as one keyed archive in the standard user defaults.
#pragma once

#include <mutex>
#include <vector>

#include "ios/DSS/DSSCertInfoModel.h"

using DSSCertInfoList = std::vector<DSSCertInfoModel>;

class DSSCertInfoStore {
 public:
  // Archives the whole list under "dssCertInfoStore3", replacing what was there, and writes the
  // defaults to disk at once.
  void archiveDssCertInfo(const DSSCertInfoList& list);
  // A fresh copy of the stored list; empty without an entry or when the entry does not unarchive.
  DSSCertInfoList unArchiveDssCertInfo();

  // Held by every writer across its read, change and store of the list, so that two writers on
  // different module queues lose no change.
  static std::mutex& writerMutex();
};

extern const char* const kDssCertInfoKey;
