/*
 * Sends the commands of a two-step exchange, 64-byte points first and 32-byte confirmations
 * second, and those that open and close a session mode. Arguments are checked before a command
 * that carries them is built, and CSessionFKN::exchange then refuses any reply of another length
 * than expected. CSessionGost2 uses the same exchange and adds sessionOpen, the flag through which
 * openMode and endSession keep at most one mode open.
 */
#include "libapdu/session.h"

#include "libapdu/applet.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

constexpr size_t kPoint = 64, kConfirmation = 32, kMaxSessionData = 253;

// The length byte counts the 64 point bytes plus the 0x01 before them, so 0x41 is 65; a role byte
// makes it 0x42, or 66. Callers must have checked the point size, since the length is fixed here.
Bytes sespake_start(uint8_t p2, const Bytes& point, bool withRole, uint8_t role) {
  Bytes c{0x80, 0x4E, 0x10, p2, uint8_t(withRole ? 0x42 : 0x41)};
  if (withRole) c.push_back(role);
  c.push_back(0x01);
  c.insert(c.end(), point.begin(), point.end());
  c.push_back(0x00);
  return c;
}

}  // namespace

Bytes CSessionFKN::exchange(const Bytes& apdu, size_t answerLength) {
  const Bytes reply = applet_.sendForData(apdu);
  if (reply.size() != answerLength) ExternalRaise(status::malformed);
  return reply;
}

Bytes CSessionFKN::startSetZudaveRozSM(const Bytes& point, uint8_t role) {
  if (point.size() != kPoint || (role != 2 && role != 4)) ExternalRaise(status::wrong_shape);
  IAppInfo* info = applet_.info();
  if (info == nullptr) ExternalRaise(status::not_offered);
  // The value reported by the applet goes out as P2, which is why anything but 1 or 2 stops here.
  const int32_t protocol = info->getSespakeSMProtocol();
  if (protocol != 1 && protocol != 2) ExternalRaise(status::wrong_shape);
  return exchange(sespake_start(uint8_t(protocol), point, true, role), kPoint);
}

Bytes CSessionFKN::finishSetZudaveRozSM(const Bytes& confirmation) {
  if (confirmation.size() != kConfirmation) ExternalRaise(status::wrong_shape);
  Bytes c{0x80, 0x4E, 0x20, 0x00, 0x20};
  c.insert(c.end(), confirmation.begin(), confirmation.end());
  c.push_back(0x00);
  return exchange(c, kConfirmation);
}

Bytes CSessionGost2::startSetZudaveRozSM(const Bytes& point, uint8_t role) {
  if (point.size() != kPoint || role > 4) ExternalRaise(status::wrong_shape);
  // Role 0 means no role byte at all, and the length byte shrinks with it.
  return exchange(sespake_start(0x04, point, role != 0, role), kPoint);
}

// Index 23 is within bounds because exchange raises unless the reply has exactly 32 bytes.
uint8_t CSessionGost2::getStatusSM() { return exchange({0x80, 0x38, 0x20, 0x00, 0x00}, 32)[23]; }

void CSessionGost2::setStatusSM(const uint8_t& status) {
  if (status != 0 && status != 2 && status != 3) ExternalRaise(status::wrong_shape);
  // The present status is read from the card on every call; unless it is 2 or 3, the change is not
  // sent.
  const uint8_t current = getStatusSM();
  if (current != 2 && current != 3) ExternalRaise(status::security);
  applet_.sendChecked({0x80, 0x4E, 0x30, 0x00, 0x01, status});
}

void CSessionGost2::endSession() {
  if (!sessionOpen) return;
  applet_.sendChecked({0x80, 0xAA, 0x20, 0x00});
  sessionOpen = false;
}

void CSessionGost2::openMode(const Bytes& apdu) {
  // An open mode must be closed first. The flag is set only after sendChecked returns, so an
  // exception there leaves the session marked as closed.
  endSession();
  applet_.sendChecked(apdu);
  sessionOpen = true;
}

void CSessionGost2::setDataSession(uint8_t p2, const Bytes& data) {
  // The length byte also counts the 0x02 and the inner length, so 253 data bytes give 255, the
  // most it can hold. Three data bytes give 05 02 03 and then the data.
  if (data.size() > kMaxSessionData) ExternalRaise(status::wrong_shape);
  Bytes c{0x80, 0xAA, 0x10, p2, uint8_t(data.size() + 2), 0x02, uint8_t(data.size())};
  c.insert(c.end(), data.begin(), data.end());
  openMode(c);
}

void CSessionGost2::setStrictSession(const Bytes& data) { setDataSession(0x01, data); }
void CSessionGost2::setStandartSession(const Bytes& data) { setDataSession(0x02, data); }
void CSessionGost2::setLimitedSession() { openMode({0x80, 0xAA, 0x10, 0x03}); }
void CSessionGost2::setOfflineSession() { openMode({0x80, 0xAA, 0x10, 0x0A}); }

}  // namespace libapdu
