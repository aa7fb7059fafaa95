// The list of cloud-signature records, kept as one keyed archive in the standard user defaults.
#pragma once

#include <functional>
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

  // Reads the list, lets change edit it and stores it when change answers true, under one
  // process-wide lock: two writers on different module queues lose no change.
  void changeDssCertInfo(const std::function<bool(DSSCertInfoList&)>& change);
};

extern const char* const kDssCertInfoKey;
