// The keyed archive of a record list, checked against the platform layout as plistlib reads it,
// read back from archives plistlib writes, and refused when damaged.
#include <gtest/gtest.h>

#include "foundation/keyed_archive.h"
#include "test_support.h"

using foundation::ArchiveClass;
using foundation::ArchiveCoder;
using foundation::ArchiveDecoder;
using foundation::Bytes;
using namespace azu::test;

namespace {

const ArchiveClass kRecord{"DSSCertInfoModel", {"DSSCertInfoModel", "NSObject"}};

struct Record {
  std::optional<std::string> storage, thumbprint, dssUserID, dssClientUserID;
  int64_t dssCertID = 0, keyLocation = 0;
  bool hasPin = false, hasPrivateKey = false, chainBuilding = false, certFromNFC = false;
};

void encode(const Record& r, ArchiveCoder& c) {
  c.encodeObject("storage", r.storage);
  c.encodeObject("thumbprint", r.thumbprint);
  c.encodeInt64("dssCertID", r.dssCertID);
  c.encodeObject("dssUserID", r.dssUserID);
  c.encodeObject("dssClientUserID", r.dssClientUserID);
  c.encodeBool("hasPin", r.hasPin);
  c.encodeBool("hasPrivateKey", r.hasPrivateKey);
  c.encodeBool("chainBuilding", r.chainBuilding);
  c.encodeInt64("keyLocation", r.keyLocation);
  c.encodeBool("certFromNFC", r.certFromNFC);
}

Record decode(const ArchiveDecoder& d) {
  Record r;
  r.storage = d.decodeObject("storage");
  r.thumbprint = d.decodeObject("thumbprint");
  r.dssCertID = d.decodeInt64("dssCertID");
  r.dssUserID = d.decodeObject("dssUserID");
  r.dssClientUserID = d.decodeObject("dssClientUserID");
  r.hasPin = d.decodeBool("hasPin");
  r.hasPrivateKey = d.decodeBool("hasPrivateKey");
  r.chainBuilding = d.decodeBool("chainBuilding");
  r.keyLocation = d.decodeInt64("keyLocation");
  r.certFromNFC = d.decodeBool("certFromNFC");
  return r;
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A python program that gets the archive path as argv[1].
ProcessResult python(const std::string& program, const std::string& path) {
  return run_program({"/usr/bin/python3", "-c", program, path});
}

const char* kReadWithPlistlib = R"(
import plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
o = a['$objects']
def get(u):
    assert isinstance(u, plistlib.UID), u
    return None if u.data == 0 else o[u.data]
assert o[0] == '$null'
root = get(a['$top']['root'])
print(a['$archiver'], a['$version'], get(root['$class'])['$classname'], get(root['$class'])['$classes'])
for u in root['NS.objects']:
    e = get(u)
    c = get(e['$class'])
    fields = []
    for k in sorted(e):
        if k == '$class':
            continue
        v = e[k]
        fields.append(k + '=' + repr(get(v) if isinstance(v, plistlib.UID) else v))
    print(c['$classname'], c['$classes'], len(e) - 1, ' '.join(fields))
)";

}  // namespace

TEST(KeyedArchive, OursAsThePlatformReadsIt) {
  TempDir dir;
  std::vector<Record> list(2);
  list[0] = {"LOCAL", "00ff", std::nullopt, std::string(""), (1LL << 40) + 5, -1, true, false, true, true};
  list[1].thumbprint = "ab";
  list[1].dssCertID = -7;
  Bytes data = foundation::archiveList(kRecord, list.size(), [&](size_t i, ArchiveCoder& c) { encode(list[i], c); });
  write_file(dir.file("a.plist"), std::string(data.begin(), data.end()));
  auto r = python(kReadWithPlistlib, dir.file("a.plist"));
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(r.out,
            "NSKeyedArchiver 100000 NSMutableArray ['NSMutableArray', 'NSArray', 'NSObject']\n"
            "DSSCertInfoModel ['DSSCertInfoModel', 'NSObject'] 10 certFromNFC=True chainBuilding=True "
            "dssCertID=1099511627781 dssClientUserID='' dssUserID=None hasPin=True hasPrivateKey=False "
            "keyLocation=-1 storage='LOCAL' thumbprint='00ff'\n"
            "DSSCertInfoModel ['DSSCertInfoModel', 'NSObject'] 10 certFromNFC=False chainBuilding=False "
            "dssCertID=-7 dssClientUserID=None dssUserID=None hasPin=False hasPrivateKey=False "
            "keyLocation=0 storage=None thumbprint='ab'\n");

  auto back = foundation::unarchiveList(data, "DSSCertInfoModel");
  ASSERT_EQ(back.size(), 2u);
  Record a = decode(back[0]), b = decode(back[1]);
  EXPECT_EQ(a.storage, "LOCAL");
  EXPECT_EQ(a.dssUserID, std::nullopt) << "absent stays absent";
  EXPECT_EQ(a.dssClientUserID, "") << "empty stays empty";
  EXPECT_EQ(a.dssCertID, (1LL << 40) + 5);
  EXPECT_EQ(a.keyLocation, -1);
  EXPECT_TRUE(a.hasPin && a.chainBuilding && a.certFromNFC && !a.hasPrivateKey);
  EXPECT_EQ(b.thumbprint, "ab");
  EXPECT_EQ(b.dssCertID, -7);

  Bytes empty = foundation::archiveList(kRecord, 0, [](size_t, ArchiveCoder&) {});
  EXPECT_TRUE(foundation::unarchiveList(empty, "DSSCertInfoModel").empty());
  write_file(dir.file("e.plist"), std::string(empty.begin(), empty.end()));
  r = python(kReadWithPlistlib, dir.file("e.plist"));
  ASSERT_TRUE(r.ok()) << r.output();
  EXPECT_EQ(r.out, "NSKeyedArchiver 100000 NSMutableArray ['NSMutableArray', 'NSArray', 'NSObject']\n");
}

// Archives written by plistlib: one sound, the others damaged in one way each.
TEST(KeyedArchive, WrittenByPlistlib) {
  TempDir dir;
  const char* writer = R"(
import plistlib, sys, os
U = plistlib.UID
def archive(objects, root=U(1), archiver='NSKeyedArchiver', fmt=plistlib.FMT_BINARY):
    return plistlib.dumps({'$version': 100000, '$archiver': archiver, '$top': {'root': root},
                           '$objects': objects}, fmt=fmt)
cls = {'$classname': 'DSSCertInfoModel', '$classes': ['DSSCertInfoModel', 'NSObject']}
arr = {'$classname': 'NSArray', '$classes': ['NSArray', 'NSObject']}
def record(**over):
    r = {'storage': U(5), 'thumbprint': U(6), 'dssCertID': 2**40 + 5, 'dssUserID': U(7),
         'dssClientUserID': U(0), 'hasPin': False, 'hasPrivateKey': True, 'chainBuilding': False,
         'keyLocation': -1, 'certFromNFC': True, '$class': U(3)}
    r.update(over)
    return r
def objs(rec, listcls=arr, elemcls=cls):
    return ['$null', {'NS.objects': [U(2)], '$class': U(4)}, rec, elemcls, listcls, 'CLOUD', 'ab12',
            {'NS.string': 'user', '$class': U(8)}, {'$classname': 'NSMutableString', '$classes': ['NSMutableString', 'NSString', 'NSObject']}]
d = sys.argv[1]
def put(name, data):
    open(os.path.join(d, name), 'wb').write(data)
put('good', archive(objs(record())))
put('wrongkind', archive(objs(record(storage=5, dssCertID=U(6), hasPin=1, thumbprint='inline'))))
put('badref', archive(objs(record(storage=U(99)))))
put('wrongclass', archive(objs(record(), elemcls={'$classname': 'Other', '$classes': ['Other']})))
put('rootdict', archive(objs(record(), listcls={'$classname': 'NSDictionary', '$classes': ['NSDictionary']})))
put('rootref', archive(objs(record()), root=U(42)))
put('rootnotuid', archive(objs(record()), root=1))
put('notarchiver', archive(objs(record()), archiver='Other'))
put('noobjects', plistlib.dumps({'$archiver': 'NSKeyedArchiver', '$top': {'root': U(1)}}, fmt=plistlib.FMT_BINARY))
put('arrayroot', plistlib.dumps([1, 2], fmt=plistlib.FMT_BINARY))
good = archive(objs(record()))
put('truncated', good[:len(good) // 2])
put('garbage', b'bplist00' + bytes(range(200)))
put('elemnotdict', archive(['$null', {'NS.objects': [U(5)], '$class': U(4)}, record(), cls, arr, 'x']))
put('selfref', archive(['$null', {'NS.objects': [U(1)], '$class': U(2)}, arr]))
)";
  auto r = python(writer, dir.path());
  ASSERT_TRUE(r.ok()) << r.output();
  auto load = [&](const char* name) {
    std::string s = read_file(dir.file(name));
    return foundation::unarchiveList(toBytes(s), "DSSCertInfoModel");
  };

  for (const char* name : {"good"}) {
    auto list = load(name);
    ASSERT_EQ(list.size(), 1u) << name;
    Record rec = decode(list[0]);
    EXPECT_EQ(rec.storage, "CLOUD");
    EXPECT_EQ(rec.thumbprint, "ab12");
    EXPECT_EQ(rec.dssUserID, "user") << "a text in its object form";
    EXPECT_EQ(rec.dssClientUserID, std::nullopt);
    EXPECT_EQ(rec.dssCertID, (1LL << 40) + 5);
    EXPECT_EQ(rec.keyLocation, -1);
    EXPECT_TRUE(rec.hasPrivateKey && rec.certFromNFC && !rec.hasPin && !rec.chainBuilding);
  }

  auto wrong = load("wrongkind");
  ASSERT_EQ(wrong.size(), 1u) << "a property of the wrong kind reads as missing";
  Record w = decode(wrong[0]);
  EXPECT_EQ(w.storage, std::nullopt);
  EXPECT_EQ(w.thumbprint, std::nullopt);
  EXPECT_EQ(w.dssCertID, 0);
  EXPECT_FALSE(w.hasPin);
  EXPECT_TRUE(w.hasPrivateKey) << "the other properties stay";

  for (const char* name : {"badref", "wrongclass", "rootdict", "rootref", "rootnotuid", "notarchiver",
                           "noobjects", "arrayroot", "truncated", "garbage", "elemnotdict", "selfref"})
    EXPECT_TRUE(load(name).empty()) << name;
  EXPECT_TRUE(foundation::unarchiveList({}, "DSSCertInfoModel").empty());
}
