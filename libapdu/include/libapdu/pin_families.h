// The common PIN layer and the PIN layers of the DataStore, GOST, GOST-2 and FKN applets.
#pragma once

#include <cstdint>

#include "libapdu/apdu_definitions.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

// The base of every family PIN layer: the paths of the user, administrator and global PIN
// objects, filled on first use by the family's NamesInitProc. A procedure that fails leaves the
// three paths empty and is run again by the next call; only its success marks them ready.
class CPinCommon : public IAppPin, public IAPDUDefinitions {
 public:
  explicit CPinCommon(IApplet& applet) : applet(applet) {}
  const Path& pathUser() override;
  const Path& pathAdmin() override;
  const Path& pathGlobal() override;

 protected:
  // Appends the family's values to the (empty) paths.
  virtual void NamesInitProc() {}
  void NamesInit();
  // The command through the applet's sender; the reply's status word unjudged (0xFACE without a
  // sender or an error layer).
  Bytes exchange(const Bytes& command);
  uint16_t statusOf(const Bytes& reply);
  void judge(uint16_t sw);

  IApplet& applet;
  Path userPath, adminPath, globalPath;
  bool namesReady = false;

 private:
  bool naming = false;
};

// The PIN object's state as its card reports it. Tries left are the limit less the wrong
// presentations, 0 when the card counts more than its limit.
uint8_t triesLeftOf(uint8_t limit, uint8_t counted);

// PINs 1 (user), 2 (administrator) and 3 (global), sent as they are.
class CPinDataStore : public CPinCommon {
 public:
  using CPinCommon::CPinCommon;
  void select(const Path& path) override;
  void login(const Bytes& pin) override;
  void change(const Bytes& pin) override;
  void logout() override;
  PinInfo info() override { return pinInfo; }
  uint8_t encoding() override { return 2; }

 protected:
  void NamesInitProc() override;

 private:
  uint16_t pinIndex = 0;
  PinInfo pinInfo;
};

// User PIN 2 and administrator PIN 1; the PIN of the last login waits in the pack layer's key
// slot 0, where a PIN change takes the old PIN from and leaves the new one.
class CPinGost : public CPinCommon {
 public:
  using CPinCommon::CPinCommon;
  void select(const Path& path) override;
  void login(const Bytes& pin) override;
  void change(const Bytes& pin) override;
  void logout() override;
  PinInfo info() override { return pinInfo; }
  uint8_t encoding() override { return 2; }

 protected:
  void NamesInitProc() override;

 private:
  IAppPack& pack();
  uint16_t pinIndex = 0;
  PinInfo pinInfo;
};

// One PIN, the user's (02); its state is read from the applet's information record.
class CPinGost2 : public CPinCommon {
 public:
  using CPinCommon::CPinCommon;
  void select(const Path& path) override;
  void login(const Bytes& pin) override;
  void change(const Bytes& pin) override;
  void logout() override;
  PinInfo info() override { return pinInfo; }
  uint8_t encoding() override { return 2; }
  // The 32-byte information record that carries the PIN's state.
  Bytes get_status();

 protected:
  void NamesInitProc() override;

 private:
  PinInfo pinInfo;
};

// Logs in through the secure-messaging session; this layer only logs out and names the paths.
class CPinFKN : public CPinCommon {
 public:
  using CPinCommon::CPinCommon;
  void logout() override;

 protected:
  void NamesInitProc() override;
};

}  // namespace libapdu
