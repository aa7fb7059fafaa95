// The record list survives in the user defaults with every property, and a damaged entry reads
// as an empty list.
#include <gtest/gtest.h>

#include "foundation/user_defaults.h"
#include "ios/DSS/DSSCertInfoStore.h"
#include "test_support.h"

namespace {

// Every property differs from its default, so one that is dropped on the way shows up in the
// comparison. The two integers, 2^40 + 5 and -2^35, do not fit in 32 bits and would expose a
// narrowing.
DSSCertInfoModel fullRecord() {
  DSSCertInfoModel m;
  m.storage = "DSS";
  m.thumbprint = "00112233445566778899aabbccddeeff00112233";
  m.dssCertID = (int64_t{1} << 40) + 5;
  m.dssUserID = "user";
  m.dssClientUserID = "client";
  m.hasPin = true;
  m.hasPrivateKey = true;
  m.chainBuilding = true;
  m.keyLocation = -(int64_t{1} << 35);
  m.certFromNFC = true;
  return m;
}

TEST(DssStore, FirstLaunchGivesAnEmptyList) {
  azu::test::TempHome home;
  EXPECT_TRUE(DSSCertInfoStore().unArchiveDssCertInfo().empty());
}

TEST(DssStore, RecordsKeepEveryPropertyInOrder) {
  azu::test::TempHome home;
  // The second record leaves most properties unset, which checks that an absent text comes back
  // absent and not as an empty one.
  DSSCertInfoModel sparse;
  sparse.thumbprint = "ff";
  sparse.keyLocation = -1;  // absent storage and user texts stay absent
  DSSCertInfoList list{fullRecord(), sparse};
  DSSCertInfoStore().archiveDssCertInfo(list);
  EXPECT_EQ(DSSCertInfoStore().unArchiveDssCertInfo(), list);
  // Written to disk at once: the file holds binary data under the key.
  foundation::UserDefaults fromDisk(foundation::UserDefaults::standard().path());
  // Read through a second UserDefaults object opened on the same path, so the value must come from
  // the file and not from the shared object's memory.
  std::optional<foundation::PlistValue> entry = fromDisk.get(kDssCertInfoKey);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type(), foundation::PlistValue::Type::Data);
}

TEST(DssStore, AnEmptyListStaysAnEntry) {
  azu::test::TempHome home;
  DSSCertInfoStore().archiveDssCertInfo({fullRecord()});
  // Storing no records replaces the entry with an archive of zero items; it does not remove the
  // key.
  DSSCertInfoStore().archiveDssCertInfo({});
  EXPECT_TRUE(foundation::UserDefaults::standard().get(kDssCertInfoKey).has_value());
  EXPECT_TRUE(DSSCertInfoStore().unArchiveDssCertInfo().empty());
}

TEST(DssStore, DamagedEntriesReadAsEmptyAndAreOverwritten) {
  azu::test::TempHome home;
  foundation::UserDefaults& d = foundation::UserDefaults::standard();
  // Three kinds of damage: a binary plist header followed by too little data, an entry of another
  // type, and a well-formed archive whose class is not the expected one.
  const std::vector<foundation::PlistValue> damaged{
      foundation::PlistValue(foundation::Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}),
      foundation::PlistValue("not data"),
      foundation::PlistValue(foundation::archiveList({"OtherModel", {"OtherModel", "NSObject"}}, 1,
                                                     [](size_t, foundation::ArchiveCoder& c) {
                                                       c.encodeObject("thumbprint", "aa");
                                                     })),
  };
  for (const foundation::PlistValue& v : damaged) {
    d.set(kDssCertInfoKey, v);
    EXPECT_TRUE(DSSCertInfoStore().unArchiveDssCertInfo().empty());
  }
  // Storing needs nothing from the old entry, so the last damaged value does not get in its way.
  DSSCertInfoStore().archiveDssCertInfo({fullRecord()});
  EXPECT_EQ(DSSCertInfoStore().unArchiveDssCertInfo().size(), 1u);
}

}  // namespace
