// The file systems of the DataStore, GOST-2, FKN and GOST applets over the common interface.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

// The DataStore applet's numbered records (CLA 80, INS 20) shown as a tree. Both formats share the
// record commands, the cache, select, list, remove and the whole-file write path; they differ in
// how the tree is kept: the first format in each record's parent byte and one-byte identifier,
// the second in a 2048-byte table object. The cache is read on the first select and then follows
// this object's own changes only.
class CFSDataStoreBase : public CFSCommon {
 public:
  // One cache entry. The first format uses number and link, the second number (the record's
  // slot in the table), parentIndex and marker.
  struct CFileInfoEx {
    CFileInfo info;
    Path path;
    uint16_t fid = 0;
    uint16_t number = 0xFFFF;  // FFFF while the entry has no record on the card
    uint16_t link = 0;         // first format: parent byte * 256 + one-byte identifier
    uint16_t parentIndex = 0;  // second format: the parent's record number
    uint16_t marker = 0;       // second format: 4444 once bound, 3333 in an added root
  };
  // One 7-byte directory record as the list command answers it.
  struct Record {
    uint16_t number;
    uint8_t parent, id, protect;
    uint16_t size;
  };

  explicit CFSDataStoreBase(IApplet& applet);

  void select(Path path) override;
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  void remove() override;
  CFileInfo info() override { return current.info; }
  std::vector<uint16_t> list(uint8_t kind) override;
  void write(const Bytes& data, uint16_t offset) override;
  void read_bit(Bytes& chunk, uint16_t offset) override;
  void write_bit(const Bytes& chunk, uint16_t offset) override;
  uint32_t bit_size() override { return 200; }

  const std::vector<CFileInfoEx>& cache() const { return directory; }

 protected:
  // The card's record command: 80 20 P1 00 Lc data 00; answers the data after the status word
  // passed the error layer.
  Bytes command(uint8_t p1, const Bytes& data);
  Bytes commandRaw(uint8_t p1, const Bytes& data);  // the whole reply, status word unjudged
  void judge(const Bytes& reply);
  // Every record from number 0 on. The listing ends at an empty page or after a record numbered
  // FFFF; a page holding a record numbered below its start raises 0x6281.
  std::vector<Record> listRecords();
  uint16_t boundNumber(const Bytes& answer);  // the first two bytes; 0x6281 when fewer
  uint8_t userReference();
  CFileInfoEx entryOf(const Record& r, uint16_t fid);
  void loadCache();
  CFileInfoEx* cached(const Path& path);
  void markStale();

  // The family's part.
  virtual void buildTree(const std::vector<Record>& records) = 0;
  virtual void checkCreate() {}
  // Puts an entry on the card as a new record under the parent's record number.
  virtual void newFile(CFileInfoEx& entry, uint16_t parent) = 0;
  // What the root's own record names as its parent.
  virtual uint16_t rootParent() const = 0;
  // The bind as a new record of a re-registered file; answers the new number.
  virtual uint16_t rebind(const CFileInfoEx& entry) = 0;
  virtual void renumbered(CFileInfoEx& entry, uint16_t oldNumber) { (void)entry, (void)oldNumber; }
  virtual void removed(const CFileInfoEx& entry) { (void)entry; }
  virtual CFileInfoEx emptyRoot() = 0;

  IApplet& applet;
  bool loaded = false;
  std::vector<CFileInfoEx> directory;
  CFileInfoEx current;
};

class CFSDataStore : public CFSDataStoreBase {
 public:
  explicit CFSDataStore(IApplet& applet);
  // The file identifier of a one-byte identifier, and the first one-byte identifier (ascending)
  // of a file identifier; false when the table lacks it.
  static bool toFid(uint8_t id, uint16_t& fid);
  static bool toId(uint16_t fid, uint8_t& id);

 protected:
  void buildTree(const std::vector<Record>& records) override;
  void checkCreate() override;
  void newFile(CFileInfoEx& entry, uint16_t parent) override;
  uint16_t rootParent() const override { return 0x003F; }
  uint16_t rebind(const CFileInfoEx& entry) override;
  CFileInfoEx emptyRoot() override;
};

class CFSDataStore_v2 : public CFSDataStoreBase {
 public:
  explicit CFSDataStore_v2(IApplet& applet);
  static constexpr uint16_t kSlots = 512;

 protected:
  void buildTree(const std::vector<Record>& records) override;
  void checkCreate() override;
  void newFile(CFileInfoEx& entry, uint16_t parent) override;
  uint16_t rootParent() const override { return 0x3F00; }
  uint16_t rebind(const CFileInfoEx& entry) override;
  void renumbered(CFileInfoEx& entry, uint16_t oldNumber) override;
  void removed(const CFileInfoEx& entry) override;
  CFileInfoEx emptyRoot() override;
  // Writes the table back: allocate 2048 bytes, eleven writes, bind (in place once it exists).
  void update_fs();
  void setSlot(uint16_t index, uint16_t parent, uint16_t fid);
  // A record number the table cannot hold is deleted again and raises 0x6400.
  uint16_t checkedIndex(uint16_t number);

  uint16_t tableNumber = 0xFFFF;
  Bytes tableImage;
  bool orphanedRecords = false;  // 44 44 records listed but no table found
};

// The GOST-2 and FKN file systems: one command, 80 4C, with the operation in P1 and P2. The two
// differ in the access words they create with, the chunk size and the factory reset.
class CFSGost2Base : public CFSCommon {
 public:
  struct Family {
    uint16_t accessBase;  // file access word without its free-read (+1) and free-write (+8) bits
    uint16_t dirAccess;
  };
  CFSGost2Base(IApplet& applet, Family family);

  void select(Path path) override;
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  void remove() override;
  CFileInfo info() override { return current; }
  std::vector<uint16_t> list(uint8_t kind) override;
  void read_bit(Bytes& chunk, uint16_t offset) override;
  void write_bit(const Bytes& chunk, uint16_t offset) override;

  static constexpr uint16_t kMaxSize = 0x7FEA;
  static constexpr uint32_t kEnd = 0x7FEF;
  static constexpr size_t kPage = 36;

 protected:
  Bytes send(const Bytes& command);
  void checkBounds(size_t offset, size_t length, uint16_t code) const;

  IApplet& applet;
  Family family;
  Path path;
  CFileInfo current{0, 0, 0xFF, 0xFF, 3};
};

class CFSGost2 : public CFSGost2Base {
 public:
  explicit CFSGost2(IApplet& applet);
  uint32_t bit_size() override { return 237; }
};

class CFSFKN : public CFSGost2Base {
 public:
  explicit CFSFKN(IApplet& applet);
  // 233 while the applet reports SESPAKE secure-messaging protocol 2, else 237.
  uint32_t bit_size() override;
  // 80 72 10 00 with the code in a tag-05 record; a code neither empty nor of 6 to 32 bytes
  // raises 0x6B00 before anything is sent.
  void factoryReset(const Bytes& code) override;
};

// The GOST applet keeps numbered objects with tagged attributes; files are objects carrying their
// path, size and content, and directories live only in the table kept here.
class CFSGost : public CFSCommon {
 public:
  struct CFileInfoEx {
    CFileInfo info;
    Path path;
    uint16_t number = 0;
    uint16_t companion = 0;
  };
  struct Attribute {
    uint32_t tag;
    Bytes value;
  };
  explicit CFSGost(IApplet& applet);

  void select(Path path) override;
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  void remove() override;
  CFileInfo info() override { return current.info; }
  std::vector<uint16_t> list(uint8_t kind) override;
  void read_bit(Bytes& chunk, uint16_t offset) override;
  void write_bit(const Bytes& chunk, uint16_t offset) override;
  uint32_t bit_size() override { return 0xFFFF; }

  std::vector<uint16_t> listFile();
  uint16_t newFile();
  void removeFile(uint16_t number);
  std::vector<Attribute> listAtr(uint16_t number);
  Bytes getAtr(uint16_t number, uint32_t tag);
  void setAtr(uint16_t number, uint32_t tag, const Bytes& value);

  static constexpr uint32_t kPath = 0x8000F11E, kSize = 0x161, kCompanion = 0x8000BADA, kContent = 0x11,
                            kPrivate = 0x02;

 private:
  void init();
  uint8_t userReference();
  Bytes send(const Bytes& command);
  CFileInfoEx dirEntry(const Path& p);
  Bytes content(size_t need, uint16_t code);

  IApplet& applet;
  std::vector<CFileInfoEx> directory;
  CFileInfoEx current;
};

}  // namespace libapdu
