// Label layers: the token's name, kept behind an applet command (DataStore, FKN, GOST, GOST-2) or
// in a file reached through the applet's file system (ZIRiziduz, Java, Zivud, PRO). Reading and
// writing a file label moves the file system's current file: select again before the next file
// operation.
#pragma once

#include <cstdint>

#include "libapdu/apdu_definitions.h"
#include "libapdu/file_ops.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

class CLabelCommon : public IAppLabel, public IAPDUDefinitions {
 public:
  explicit CLabelCommon(IApplet& applet) : applet_(applet) {}

 protected:
  // The applet's layers as they are now: a layer replaced since the last call is never reached.
  CAdapter adapter() const;
  // Sends the command, judges its status word and answers the data.
  Bytes command(const Bytes& apdu);
  // The header, the label as data with a one-byte Lc, then the tail. A label over 255 bytes raises
  // 0x6B00 before anything is sent.
  static Bytes labelCommand(const Bytes& header, const Bytes& label, const Bytes& tail);
  static Bytes withoutTrailingSpaces(Bytes text);
  IApplet& applet_;
};

// The command labels, in the one-byte set (encoding 2).
class CLabelDataStore : public CLabelCommon {
 public:
  using CLabelCommon::CLabelCommon;
  Bytes read() override;
  void write(const Bytes& label) override;
  uint32_t encoding() override { return 2; }
};

class CLabelFKN : public CLabelCommon {
 public:
  using CLabelCommon::CLabelCommon;
  Bytes read() override;
  uint32_t encoding() override { return 2; }
};

class CLabelGost : public CLabelCommon {
 public:
  using CLabelCommon::CLabelCommon;
  // The answer's first byte is not part of the label; an empty answer is an empty label.
  Bytes read() override;
  void write(const Bytes& label) override;
  uint32_t encoding() override { return 2; }
};

class CLabelGost2 : public CLabelFKN {
 public:
  using CLabelFKN::CLabelFKN;
  void write(const Bytes& label) override;
};

// The file labels, in UTF-8 (encoding 3). At most 32 bytes are written (0x6B00 above, before
// anything is sent).
class CLabelZiriziduz : public CLabelCommon {
 public:
  using CLabelCommon::CLabelCommon;
  // The first 32 bytes of 3F00/3000/C000 without trailing 00 and 20 bytes.
  Bytes read() override;
  // Padded with spaces to 32 bytes; a byte outside 01 to 7F raises 0x6B00.
  void write(const Bytes& label) override;
  uint32_t encoding() override { return 3; }
};

class CLabelJava : public CLabelCommon {
 public:
  using CLabelCommon::CLabelCommon;
  // The whole file 0002 of the applet's directory, unchanged.
  Bytes read() override;
  // Resizes the file to the label, writes it, then renews the card's volatile value.
  void write(const Bytes& label) override;
  uint32_t encoding() override { return 3; }
  void volatile_update();

 protected:
  virtual uint8_t resizeIns() const { return 0x1A; }
  virtual uint8_t volatileIns() const { return 0x1B; }
};

class CLabelZivud : public CLabelJava {
 public:
  using CLabelJava::CLabelJava;

 protected:
  uint8_t resizeIns() const override { return 0x17; }
  uint8_t volatileIns() const override { return 0x1D; }
};

// The label in UTF-8 in 3F00/6666/1000/0005 beside a Windows-1251 copy in 3F00/6666/1000/0002
// (each written as 32 bytes); in FIPS mode 3F00/6666/5000/0002 alone.
class CLabelPro : public CLabelCommon {
 public:
  using CLabelCommon::CLabelCommon;
  // The UTF-8 file unchanged, or when it cannot be read the one-byte copy converted to UTF-8.
  Bytes read() override;
  void write(const Bytes& label) override;
  uint32_t encoding() override { return 3; }
  // 16 random bytes written to the PRO volatile file 3F00/6666/0001.
  void volatile_update();
  static const Path VOLATILE_PATH;
};

}  // namespace libapdu
