// The file systems of the Java, Zivud, PRO and PRO 4 applets over the common interface, and the
// change marker that the Java and Zivud file-system, PIN and key layers send after a change.
#pragma once

#include <cstdint>

#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

// The instruction bytes that tell the Java and Zivud applets apart (one table for the file-system,
// PIN and key layers of the two).
struct JavaFamily {
  uint8_t selectCla, selectIns;
  uint8_t list, readPiece, writePiece, resize;  // CLA 80; resize 0 where the family has none
  uint8_t removeCla, removeIns;
  uint8_t marker, create;                       // CLA 80
  uint8_t pinQuery, challenge, login, setKey, unblock;  // CLA 80; unblock 0 where none
  uint8_t keyQuery, decrypt;                    // CLA 80
  bool java;                                    // the Java rules: access table, admin PIN, import
  static const JavaFamily Java, Zivud;
};

// The change marker: CLA INS 00 00 12 10 10 and 16 random bytes whose first byte is odd, sent in
// plain; the status word judged by the applet's error layer.
void sendChangeMarker(IApplet& applet, uint8_t ins);

// The command through the applet's sender; its status word (from, when given, read as to) judged
// by the applet's error layer; answers the data without the status word.
Bytes sendJudged(IApplet& applet, const Bytes& command, uint16_t from = 0, uint16_t to = 0);

// Relative paths lie under 3F00/6666/5000; reads and writes go in pieces of 245 bytes.
class CFSJavaBase : public CFSCommon {
 public:
  CFSJavaBase(IApplet& applet, const JavaFamily& family);

  void select(Path path) override;
  // The Java rule table for the PKCS#11 tree and B000 (Java only), then the create command and
  // the change marker. An initial content of more than 235 bytes raises 0x6B00 before sending.
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  // An empty current path, or 3F00 alone, raises 0x6900 before anything is sent.
  void remove() override;
  CFileInfo info() override { return currentInfo; }
  std::vector<uint16_t> list(uint8_t kind) override;
  void read_bit(Bytes& chunk, uint16_t offset) override;
  void write_bit(const Bytes& chunk, uint16_t offset) override;
  uint32_t bit_size() override { return 245; }

  void volatile_update();
  const Path& currentPath() const { return path; }
  const JavaFamily& family() const { return codes; }

  static constexpr uint16_t kListEnd = 0xFF9A;
  static constexpr size_t kMaxContent = 235;

 protected:
  // The command through the sender, its status word (from replaced by to) to the error layer.
  Bytes send(const Bytes& command, uint16_t from = 0, uint16_t to = 0);
  bool inPkcs11Tree() const;

  IApplet& applet;
  const JavaFamily& codes;
  Path path;
  CFileInfo currentInfo{0, 0, 0xFF, 0xFF, 3};

 private:
  // The five access bytes of a new file, by the Java rules or the default.
  Bytes accessBytes(uint16_t id, const CFileInfo& info, bool& fipsBlock);
};

class CFSJava : public CFSJavaBase {
 public:
  explicit CFSJava(IApplet& applet);
  void resize(uint16_t size) override;
  bool isPKCS11Dir() const { return inPkcs11Tree(); }
};

class CFSZivud : public CFSJavaBase {
 public:
  explicit CFSZivud(IApplet& applet);
};

// The ISO tree of the PRO applet: relative paths under 3F00/6666 (3F00/6666/5000 on a FIPS
// token), pieces of 255 bytes, and the volatile file 3F00/6666/0001 rewritten after every change.
class CFSPro : public CFSCommon {
 public:
  explicit CFSPro(IApplet& applet);

  void select(Path path) override;
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  // An empty current path, or 3F00 alone, raises 0x6900 before anything is sent.
  void remove() override;
  CFileInfo info() override { return currentInfo; }
  std::vector<uint16_t> list(uint8_t kind) override;
  void read_bit(Bytes& chunk, uint16_t offset) override;
  void write_bit(const Bytes& chunk, uint16_t offset) override;
  uint32_t bit_size() override { return 255; }
  // The FCI tag that carries an elementary file's size.
  virtual uint8_t tag_file_size() { return 0x81; }

  void volatile_update();
  const Path& currentPath() const { return path; }

  static const Path VOLATILE_PATH;

 protected:
  // The CREATE FILE command of the family's template.
  virtual Bytes createCommand(uint16_t id, const CFileInfo& info);
  Bytes send(const Bytes& command, uint16_t from = 0, uint16_t to = 0);

  IApplet& applet;
  Path path;
  CFileInfo currentInfo{0, 0, 0xFF, 0xFF, 3};
};

class CFSPro4 : public CFSPro {
 public:
  using CFSPro::CFSPro;
  uint8_t tag_file_size() override { return 0x80; }

 protected:
  Bytes createCommand(uint16_t id, const CFileInfo& info) override;
};

}  // namespace libapdu
