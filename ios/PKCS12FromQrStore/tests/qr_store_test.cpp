// The QR chunk record: keys with signed numbers, the sequential rule over sets side by side, the
// archive as the platform's plistlib reads and writes it, and damaged data read as empty.
#include <gtest/gtest.h>

#include "foundation/keyed_archive.h"
#include "foundation/user_defaults.h"
#include "ios/PKCS12FromQrStore/PKCS12FromQrStore.h"
#include "test_support.h"

using namespace azu::test;

namespace {

// The keys are what finds a stored chunk again, so their exact spelling is fixed here. The last
// case, 2^40, would come out differently if the total were cut to 32 bits.
TEST(QrStore, KeysKeepTheSignOfBothNumbers) {
  EXPECT_EQ(PKCS12FromQrStore::chunkKey(3, 0), "pfxFromQR_3_0");
  EXPECT_EQ(PKCS12FromQrStore::chunkKey(-1, -2), "pfxFromQR_-1_-2");
  EXPECT_EQ(PKCS12FromQrStore::chunkKey(int64_t{1} << 40, 7), "pfxFromQR_1099511627776_7");
}

// The set of 3 has chunks 0 and 1, the set of 4 has 0 and 2. Asking set 3 up to 2 gives 2,
// although a chunk 2 exists under total 4, so a chunk never counts for another set.
TEST(QrStore, TheFirstMissingChunkOfASetOthersSideBySide) {
  QrChunks chunks{{PKCS12FromQrStore::chunkKey(3, 0), "A"}, {PKCS12FromQrStore::chunkKey(3, 1), "B"},
                  {PKCS12FromQrStore::chunkKey(4, 0), "C"}, {PKCS12FromQrStore::chunkKey(4, 2), "D"}};
  EXPECT_EQ(PKCS12FromQrStore::firstMissing(chunks, 3, 1), std::nullopt);
  EXPECT_EQ(PKCS12FromQrStore::firstMissing(chunks, 3, 2), 2);
  EXPECT_EQ(PKCS12FromQrStore::firstMissing(chunks, 4, 2), 1);
  // Set 5 has no chunks at all, so its very first number is the missing one.
  EXPECT_EQ(PKCS12FromQrStore::firstMissing(chunks, 5, 0), 0);
  EXPECT_EQ(PKCS12FromQrStore::firstMissing(chunks, 5, -1), std::nullopt);  // nothing before 0
}

// Two plists are nested: the defaults file holds the archive as a data value, hence load and then
// loads. Inside the archive, references are UIDs that index the $objects array, and NS.keys and
// NS.objects run in parallel, so zip pairs each key with its text.
const char* const kReadWithPlistlib = R"(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    archive = plistlib.loads(plistlib.load(f)['pfxFromQR'])
objects = archive['$objects']
root = objects[archive['$top']['root'].data]
cls = objects[root['$class'].data]
print(archive['$archiver'], cls['$classname'], ','.join(cls['$classes']))
for k, v in zip(root['NS.keys'], root['NS.objects']):
    print(objects[k.data], objects[v.data])
)";

TEST(QrStore, TheRecordAsPlistlibReadsIt) {
  TempHome home;
  // The second value holds a two-byte UTF-8 character, to show that text outside ASCII survives
  // the round trip.
  PKCS12FromQrStore::archivePkcs12FormQrInfo({{"pfxFromQR_3_0", "MZXW6"}, {"pfxFromQR_-1_0", "ab\xD0\xB6"}});
  const ProcessResult r =
      run_program({"/usr/bin/python3", "-c", kReadWithPlistlib, foundation::UserDefaults::standard().path()});
  ASSERT_EQ(r.status, 0) << r.output();
  // The order is that of the std::map and not of the initializer: '-' sorts before '3', so the
  // chunk of total -1 is printed first.
  EXPECT_EQ(r.out,
            "NSKeyedArchiver NSMutableDictionary NSMutableDictionary,NSDictionary,NSObject\n"
            "pfxFromQR_-1_0 ab\xD0\xB6\npfxFromQR_3_0 MZXW6\n");
  EXPECT_EQ(PKCS12FromQrStore::unArchivePkcs12FormQrInfo(),
            (QrChunks{{"pfxFromQR_3_0", "MZXW6"}, {"pfxFromQR_-1_0", "ab\xD0\xB6"}}));
}

// Writes the user defaults with a pfxFromQR archive that plistlib makes: an NSDictionary, and
// with argv[2] "bad" a value that is no text.
const char* const kWriteWithPlistlib = R"(
import os, plistlib, sys
path, kind = sys.argv[1], sys.argv[2]
objects = ['$null', None, 'pfxFromQR_2_0', 'MZXW6YQ', 'pfxFromQR_2_1', 7 if kind == 'bad' else 'YTBOI',
           {'$classname': 'NSDictionary', '$classes': ['NSDictionary', 'NSObject']}]
objects[1] = {'NS.keys': [plistlib.UID(2), plistlib.UID(4)], 'NS.objects': [plistlib.UID(3), plistlib.UID(5)],
              '$class': plistlib.UID(6)}
archive = plistlib.dumps({'$version': 100000, '$archiver': 'NSKeyedArchiver', '$top': {'root': plistlib.UID(1)},
                          '$objects': objects}, fmt=plistlib.FMT_BINARY)
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
with open(path, 'wb') as f:
    plistlib.dump({'pfxFromQR': archive}, f, fmt=plistlib.FMT_BINARY)
)";

// The script replaces the file from another process, after the path was taken from the standard
// defaults, so each read must see what is on disk by then.
TEST(QrStore, AnArchivePlistlibWritesAndDamagedOnes) {
  TempHome home;
  const std::string path = foundation::UserDefaults::standard().path();
  ProcessResult r = run_program({"/usr/bin/python3", "-c", kWriteWithPlistlib, path, "good"});
  ASSERT_EQ(r.status, 0) << r.output();
  EXPECT_EQ(PKCS12FromQrStore::unArchivePkcs12FormQrInfo(),
            (QrChunks{{"pfxFromQR_2_0", "MZXW6YQ"}, {"pfxFromQR_2_1", "YTBOI"}}));
  // Only the second value turns into the integer 7, yet the result is empty: one value that is no
  // text discards the whole dictionary, including the good chunk 0.
  r = run_program({"/usr/bin/python3", "-c", kWriteWithPlistlib, path, "bad"});
  ASSERT_EQ(r.status, 0) << r.output();
  EXPECT_TRUE(PKCS12FromQrStore::unArchivePkcs12FormQrInfo().empty()) << "a value that is no text";

  foundation::UserDefaults& d = foundation::UserDefaults::standard();
  // An entry of another type, a cut-off binary plist, and a valid archive whose root is a list;
  // each passes or fails a different check on the way to the dictionary.
  const std::vector<foundation::PlistValue> damaged{
      foundation::PlistValue("not data"),
      foundation::PlistValue(foundation::Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}),
      // a list archive, not a dictionary
      foundation::PlistValue(foundation::archiveList({"OtherModel", {"OtherModel", "NSObject"}}, 1,
                                                     [](size_t, foundation::ArchiveCoder& c) { c.encodeInt64("x", 1); })),
  };
  for (const foundation::PlistValue& v : damaged) {
    d.set(pfxStoreName, v);
    EXPECT_TRUE(PKCS12FromQrStore::unArchivePkcs12FormQrInfo().empty());
  }
}

}  // namespace
