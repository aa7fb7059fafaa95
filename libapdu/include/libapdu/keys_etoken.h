// The RSA key objects and key finders of the Java, Zivud, PRO, PRO 4 and PRO 4 FIPS applets. The
// layers do the raw private-key operation: they neither pad nor unpad. The container list is
// searched on the first list or select; a search that fails is tried again by the next call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libapdu/fs_etoken.h"
#include "libapdu/keys.h"

namespace libapdu {

// The PKCS#11 directory 3F00/6666/5000/0220: certificates in 1xxx directories, keys in 3xxx. A
// finder never fails: what it cannot read it leaves out or keeps with what it has.
class CJavaFinderBase : public CCryFinder, public IAPDUDefinitions {
 public:
  CJavaFinderBase(CAdapter adapter, bool javaKeySpec);
  void getcerts() override;
  void getkeys() override;

  // The attribute-file fields: a length byte and that many bytes. Each raises 0x6281 unless the
  // buffer holds the whole first field.
  static void valid_field(const Bytes& buffer);
  static void skip_field(Bytes& buffer);
  static void get_field(Bytes& buffer);

 private:
  // The directories of the PKCS#11 directory; none when it cannot be read.
  std::vector<uint16_t> directories();
  bool javaKeySpec;
};

class CJavaFinder : public CJavaFinderBase {
 public:
  explicit CJavaFinder(CAdapter adapter) : CJavaFinderBase(adapter, true) {}
};

class CZivudFinder : public CJavaFinderBase {
 public:
  explicit CZivudFinder(CAdapter adapter) : CJavaFinderBase(adapter, false) {}
};

// The containers of a key-object layer, found once by its finder.
class CCryContainers : public CCryCommon {
 public:
  explicit CCryContainers(IApplet& applet);
  CCryptoInfo info() override { return current; }
  std::vector<Path> list(uint16_t kind) override;
  Bytes encrypt(const Bytes& data) override;
  CProviderInfo provider(uint16_t algorithm) override;

 protected:
  // Runs the family's finder until one search succeeds.
  void init();
  // current = the last container with the path; 0x6A82 for an empty path or none.
  void selectContainer(const Path& path);
  virtual std::unique_ptr<CCryFinder> finder() = 0;
  // The current file of the file system is kept across the first isFips.
  bool fipsKeepingPath();
  // The answer's data; a bare status word raises 0x6281.
  static Bytes plaintextOf(Bytes reply);

  CProviderInfo providerInfo;
  CCryptoInfo current;
  std::vector<CCryptoInfo> objects;
  bool initialised = false;
};

// Key objects 0x31 in 3xxx directories of the PKCS#11 directory.
class CCryJavaBase : public CCryContainers {
 public:
  CCryJavaBase(IApplet& applet, const JavaFamily& family);
  void select(Path path) override;
  Bytes decrypt(const Bytes& data) override;

 protected:
  std::unique_ptr<CCryFinder> finder() override;
  // Plain through the sender, or under the pack layer's secure messaging; the status word judged.
  Bytes exchange(const Bytes& command, bool secure);
  // The value of reply record 10 of a private-key operation.
  Bytes privateOperation(const Bytes& data);
  void readPublicKey(uint8_t reference, bool extended);

  const JavaFamily& codes;
};

class CCryJava : public CCryJavaBase {
 public:
  explicit CCryJava(IApplet& applet);
  // Creates key directory fid in the current directory and imports the record's RSA key into it.
  // keyLength in bytes: 128 gives size code 3, 256 gives 7, anything else raises 0x6B00 before
  // anything is sent. A failure after the directory exists removes it again.
  void create(uint16_t fid, CCryptoInfo info) override;
  uint8_t genKeyPair(uint8_t& sizeCode, bool flag) override;
  Bytes getPublicKey(uint8_t& reference, uint8_t& unused) override;
  Bytes signUseHashData(uint8_t& key, const Bytes& extra, const Bytes& block, bool flag) override;

  void setObjData(uint8_t reference, uint8_t tag, const Bytes& value);
  void volatile_update();
};

class CCryZivud : public CCryJavaBase {
 public:
  explicit CCryZivud(IApplet& applet);
};

// The PRO containers: certificate files in 3F00/6666/1002, key files in 3F00/6666/6000 named by
// the map 6000/ECEC, key files in 3F00/6666/5000/0201, the key-size table 3F00/6666/1001/1001. A
// directory or file that does not exist counts as empty.
class VAda4Finder : public CCryFinder {
 public:
  explicit VAda4Finder(CAdapter adapter) : CCryFinder(adapter) {}
  void getcerts() override;
  void getkeys() override;

  // Key length in bytes of key index i in the table (little-endian 16-bit entries).
  static uint16_t keySize(const Bytes& table, uint8_t index);
  // The container identifier that the name map gives key file fid ("=id&%04x").
  static Bytes nameOf(const Bytes& map, uint16_t fid);
};

// The FIPS containers: 1xxx and 3xxx directories of 3F00/6666/5000/0220.
class VAda4FipsFinder : public CCryFinder {
 public:
  explicit VAda4FipsFinder(CAdapter adapter) : CCryFinder(adapter) {}
  void getcerts() override;
  void getkeys() override;

  // One-byte tag, one-byte length, the value. Each raises 0x6281 unless the buffer holds the
  // whole first element.
  static void valid_field(const Bytes& buffer);
  static void skip_field(Bytes& buffer);
  static void get_field(Bytes& buffer);
};

class CCryPro : public CCryContainers {
 public:
  explicit CCryPro(IApplet& applet);
  void select(Path path) override;
  Bytes decrypt(const Bytes& data) override;

 protected:
  CCryPro(IApplet& applet, std::vector<uint16_t> keySizes);
  std::unique_ptr<CCryFinder> finder() override;
  virtual Bytes perform(const Bytes& command);
};

class CCryPro4 : public CCryPro {
 public:
  explicit CCryPro4(IApplet& applet);
};

class CCryPro4Fips : public CCryPro {
 public:
  explicit CCryPro4Fips(IApplet& applet);
  void select(Path path) override;

 protected:
  std::unique_ptr<CCryFinder> finder() override;
  Bytes perform(const Bytes& command) override;
};

}  // namespace libapdu
