// The cloud-signature record of one certificate: where its key lives and how the service knows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/keyed_archive.h"

struct DSSCertInfoModel {
  std::optional<std::string> storage;
  std::optional<std::string> thumbprint;  // lower-case hexadecimal SHA-1: the record's identity
  int64_t dssCertID = 0;
  std::optional<std::string> dssUserID;
  std::optional<std::string> dssClientUserID;
  bool hasPin = false;
  bool hasPrivateKey = false;
  bool chainBuilding = false;
  int64_t keyLocation = 0;
  bool certFromNFC = false;

  // The ten properties under their own names, in this order.
  void encodeWithCoder(foundation::ArchiveCoder& coder) const;
  // A missing or mistyped property reads as an absent text, 0 or false.
  static DSSCertInfoModel initWithCoder(const foundation::ArchiveDecoder& decoder);

  bool operator==(const DSSCertInfoModel&) const = default;
};

// The class under which records are archived.
const foundation::ArchiveClass& dssCertInfoModelClass();
