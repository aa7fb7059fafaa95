// Information layers: what a token tells of itself beyond files, keys and PINs.
#pragma once

#include <cstdint>

#include "libapdu/apdu_definitions.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

class CInfoCommon : public IAppInfo, public IAPDUDefinitions {
 public:
  explicit CInfoCommon(IApplet& applet) : applet_(applet) {}
  // The JaCarta-3 application manager's memory figures; false when they could not be read. The
  // token applet is selected again whenever the manager was.
  bool JaCarta3GetMemory(uint32_t* total, uint32_t* free);
  // 0, -1 (the manager is not there) or -2 (its answer failed).
  int JaCarta3GetMemoryInternal(uint32_t* total, uint32_t* free);

 protected:
  // Sends, judges the status word, and answers the data; a data length other than the one given
  // (or outside [min, max]) raises 0x6281.
  Bytes command(const Bytes& apdu);
  Bytes command(const Bytes& apdu, size_t length);
  Bytes commandAtLeast(const Bytes& apdu, size_t min);
  IApplet& applet_;
};

class CInfoDataStore : public CInfoCommon {
 public:
  using CInfoCommon::CInfoCommon;
  Bytes get_status();
  bool isFips() override { return false; }
  Bytes version(uint8_t kind) override;
  Bytes id(uint8_t kind) override;
  uint8_t color() override { return 0xFF; }
  uint32_t memoryFree() override;
  uint32_t memoryTotal() override;
};

// The FKN and GOST-2 applets share their status command 80 38 20 P2.
class CInfoGost2 : public CInfoCommon {
 public:
  using CInfoCommon::CInfoCommon;
  virtual Bytes get_info(uint8_t p2);
  // Exactly n bytes, gathered 32 at a time.
  Bytes rnd(uint64_t n) override;
  bool isFips() override { return false; }
  Bytes version(uint8_t kind) override;
  Bytes id(uint8_t kind) override;
  uint8_t color() override { return 0xFF; }
  uint32_t memoryFree() override;
  uint32_t memoryTotal() override { return 0xFFFFFFFF; }

 protected:
  virtual size_t freeMemoryOffset() const { return 6; }
};

class CInfoFKN : public CInfoGost2 {
 public:
  using CInfoGost2::CInfoGost2;
  Bytes get_info(uint8_t p2) override;
  Bytes value(uint8_t tag) override;
  int32_t getSespakeSMProtocol() override;
  Bytes getSespakeSMInfo(uint8_t record) override;
  void setSespakeSMInfo(const Bytes& prefix, uint8_t index, const Bytes& salt, const Bytes& point,
                        uint8_t role) override;

 protected:
  size_t freeMemoryOffset() const override { return 4; }
};

class CInfoGost : public CInfoCommon {
 public:
  using CInfoCommon::CInfoCommon;
  Bytes get_status();
  // n above 0xFFFF raises 0x6B00 before anything is sent.
  Bytes rnd(uint64_t n) override;
  bool isFips() override { return false; }
  Bytes version(uint8_t kind) override;
  Bytes id(uint8_t kind) override;
  uint8_t color() override { return 0xFF; }
  uint32_t memoryFree() override;
  uint32_t memoryTotal() override { return 0xFFFFFFFF; }
};

}  // namespace libapdu

namespace libapdu {

class CInfoZiriziduz : public CInfoCommon {
 public:
  using CInfoCommon::CInfoCommon;
  Bytes rnd(uint64_t n) override;
  bool isFips() override { return false; }
  Bytes version(uint8_t kind) override;
  Bytes id(uint8_t kind) override;
  uint8_t color() override { return 0xFF; }
  uint32_t memoryFree() override;
  uint32_t memoryTotal() override;
};

// The FIPS state read once from the file system and kept; a transport failure is raised and not
// kept, so one lost exchange does not make a FIPS token run as a plain one.
class CInfoFipsCached : public CInfoCommon {
 public:
  using CInfoCommon::CInfoCommon;
  bool isFips() override;

 protected:
  // Reads the card's answer; a card status raised here counts as "not FIPS".
  virtual bool readFips() = 0;
  uint8_t fipsState = 16;  // 16 not yet known, 0xFF FIPS, 0 not
};

class CInfoJava : public CInfoFipsCached {
 public:
  using CInfoFipsCached::CInfoFipsCached;
  Bytes rnd(uint64_t n) override;
  Bytes version(uint8_t kind) override;
  Bytes id(uint8_t kind) override;
  uint8_t color() override;
  uint32_t memoryFree() override;
  uint32_t memoryTotal() override;
  Bytes value(uint8_t tag) override;
  Bytes ManufacturingDate();

 protected:
  bool readFips() override;
  virtual Bytes getData(uint8_t p2);
  virtual uint8_t challengeIns() const { return 0x17; }
  // The value of the wanted record inside the first record 07.
  Bytes inner07(uint8_t tag);
};

class CInfoZivud : public CInfoJava {
 public:
  using CInfoJava::CInfoJava;

 protected:
  Bytes getData(uint8_t p2) override;
  uint8_t challengeIns() const override { return 0x12; }
};

class CInfoJavaManager : public CInfoCommon {
 public:
  using CInfoCommon::CInfoCommon;
  Bytes version(uint8_t kind) override;
  Bytes id(uint8_t kind) override;
  Bytes value(uint8_t tag) override;
};

class CInfoPro : public CInfoFipsCached {
 public:
  using CInfoFipsCached::CInfoFipsCached;
  Bytes rnd(uint64_t n) override;
  Bytes version(uint8_t kind) override;
  // kind 1 is the eToken identifier, read through the reader's control call.
  Bytes id(uint8_t kind) override;
  uint8_t color() override;
  uint32_t memoryFree() override;
  uint32_t memoryTotal() override;
  Bytes etokenID();
  Bytes readBasicInfo();
  Bytes readCfg();

 protected:
  bool readFips() override;
};

}  // namespace libapdu
