// Pack layers: secure messaging and chaining of the applet families, and the key slots that the
// PIN layers fill at login.
#pragma once

#include <cstdint>
#include <vector>

#include "libapdu/apdu_definitions.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

class CPackCommon : public IAppPack, public IAPDUDefinitions {
 public:
  explicit CPackCommon(IApplet& applet) : applet_(applet) {}
  // A slot beyond the list, or an empty one, raises 0x6900.
  Bytes keyGet(uint64_t slot) override;
  void keySet(uint64_t slot, Bytes key) override;
  void keyClear() override;
  void keySave() override;
  void keyRestore() override;

 protected:
  IApplet& applet_;
  std::vector<Bytes> slots_, saved_;  // Bytes wipe what they drop
};

// The GOST applet has no secure messaging: slot 0 keeps the PIN of its last login.
class CPackGost : public CPackCommon {
 public:
  using CPackCommon::CPackCommon;
};

}  // namespace libapdu
