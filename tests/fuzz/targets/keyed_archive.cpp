// Keyed archives (the cloud-signature records in the user defaults): unarchiveList for the record
// class and the record reader over its decoders, and the archived text dictionary. What reads
// re-archives and reads back equal.
#include <string>
#include <vector>

#include "ios/DSS/DSSCertInfoModel.h"
#include "foundation/keyed_archive.h"
#include "fuzz.h"

namespace {

std::vector<DSSCertInfoModel> records_of(const foundation::Bytes& data) {
  std::vector<DSSCertInfoModel> out;
  for (const auto& d : foundation::unarchiveList(data, dssCertInfoModelClass().name))
    out.push_back(DSSCertInfoModel::initWithCoder(d));
  return out;
}

foundation::Bytes archived(const std::vector<DSSCertInfoModel>& list) {
  return foundation::archiveList(dssCertInfoModelClass(), list.size(),
                                 [&list](size_t i, foundation::ArchiveCoder& c) { list[i].encodeWithCoder(c); });
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  DSSCertInfoModel a;
  a.storage = "dss";
  a.thumbprint = "00112233445566778899aabbccddeeff00112233";
  a.dssCertID = 42;
  a.dssUserID = "user";
  a.hasPin = true;
  a.keyLocation = 2;
  DSSCertInfoModel b;
  b.thumbprint = "ffeeddccbbaa99887766554433221100ffeeddcc";
  b.dssClientUserID = "\xd0\xba\xd0\xbb\xd0\xb8\xd0\xb5\xd0\xbd\xd1\x82";
  b.chainBuilding = b.certFromNFC = b.hasPrivateKey = true;
  b.dssCertID = -1;
  azufuzz::write_seed(dir, "one", archived({a}));
  azufuzz::write_seed(dir, "two", archived({a, b}));
  azufuzz::write_seed(dir, "empty", archived({}));
  azufuzz::write_seed(dir, "dictionary", foundation::archiveTextDictionary({{"k", "v"}, {"name", "text"}}));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const foundation::Bytes bytes(data, data + size);
  const std::vector<DSSCertInfoModel> list = records_of(bytes);
  if (!list.empty()) FUZZ_CHECK(records_of(archived(list)) == list);
  const auto dictionary = foundation::unarchiveTextDictionary(bytes);
  if (!dictionary.empty())
    FUZZ_CHECK(foundation::unarchiveTextDictionary(foundation::archiveTextDictionary(dictionary)) == dictionary);
  return 0;
}
