// Session layers of the FKN and GOST-2 applets: the two framed SESPAKE exchanges that open a
// secure-messaging channel (the computation belongs to the caller), and the GOST-2 session modes.
#pragma once

#include <cstdint>

#include "libapdu/apdu_definitions.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

class CSessionFKN : public IAppSession, public IAPDUDefinitions {
 public:
  explicit CSessionFKN(IApplet& applet) : applet_(applet) {}
  // point 64 bytes, role 2 (user) or 4 (administrator); the card's point comes back.
  Bytes startSetZudaveRozSM(const Bytes& point, uint8_t role) override;
  // confirmation 32 bytes; the card's confirmation comes back.
  Bytes finishSetZudaveRozSM(const Bytes& confirmation) override;

 protected:
  Bytes exchange(const Bytes& apdu, size_t answerLength);
  IApplet& applet_;
};

class CSessionGost2 : public CSessionFKN {
 public:
  using CSessionFKN::CSessionFKN;
  // role 0 (no role byte) to 4.
  Bytes startSetZudaveRozSM(const Bytes& point, uint8_t role) override;
  uint8_t getStatusSM() override;
  void setStatusSM(const uint8_t& status) override;
  // Session data over 253 bytes raises 0x6B00 before the session in force is ended.
  void setStrictSession(const Bytes& data) override;
  void setStandartSession(const Bytes& data) override;
  void setLimitedSession() override;
  void setOfflineSession() override;
  void endSession() override;

 private:
  void openMode(const Bytes& apdu);
  void setDataSession(uint8_t p2, const Bytes& data);
  bool sessionOpen = false;
};

}  // namespace libapdu
