// The common PIN layer and the DataStore, GOST, GOST-2 and FKN PIN layers.
#include "libapdu/pin_families.h"

#include "libapdu/applet.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

// Raised by the host before a PIN of the wrong length is sent, so no try is used up on the card.
constexpr uint32_t kWrongLength = 0x6300;

// Header, the reference byte, the PIN's length and the PIN.
Bytes pinCommand(std::initializer_list<uint8_t> header, uint8_t reference, const Bytes& pin) {
  // Lc covers the reference byte, the length byte and the PIN, so 253 is the most that fits. A
  // four-byte PIN gives Lc 6, the reference, 4 and the PIN.
  if (pin.size() > 253) ExternalRaise(status::wrong_shape);
  Bytes c(header);
  c.push_back(uint8_t(pin.size() + 2));
  c.push_back(reference);
  c.push_back(uint8_t(pin.size()));
  c.insert(c.end(), pin.begin(), pin.end());
  return c;
}

bool fits(const Bytes& pin, const PinInfo& info) { return pin.size() >= info.minLength && pin.size() <= info.maxLength; }

// Counts the presentation's try before its answer is judged; a success restores the limit.
template <class Judge>
void present(PinInfo& info, Judge&& judge) {
  // Stops at zero instead of wrapping to 255. When judge throws, the two assignments after it are
  // skipped and the lowered count stays.
  if (info.triesLeft != 0) --info.triesLeft;
  judge();
  info.triesLeft = info.triesMax;
  info.verified = 255;
}

}  // namespace

// The cards report used tries, not remaining ones: a limit of 10 with 3 used leaves 7. With 12
// used the answer is 0, where a plain subtraction would wrap to 254.
uint8_t triesLeftOf(uint8_t limit, uint8_t counted) { return counted >= limit ? 0 : uint8_t(limit - counted); }

// Runs NamesInitProc on first need and not again once it succeeds. The naming flag makes a nested
// call return at once, so a NamesInitProc that reaches a path getter sees the paths built so far
// instead of recursing.
void CPinCommon::NamesInit() {
  if (namesReady || naming) return;
  naming = true;
  try {
    NamesInitProc();
  } catch (...) {
    // The NamesInitProc versions here append to the paths, so anything left from a failed run
    // would give a later one a path of two elements.
    userPath.clear();
    adminPath.clear();
    globalPath.clear();
    naming = false;
    throw;
  }
  naming = false;
  namesReady = true;
}

const Path& CPinCommon::pathUser() {
  NamesInit();
  return userPath;
}
const Path& CPinCommon::pathAdmin() {
  NamesInit();
  return adminPath;
}
const Path& CPinCommon::pathGlobal() {
  NamesInit();
  return globalPath;
}

// Returns the whole reply, status word included, without judging it. Checking error() here as well
// as sender() lets statusOf and judge use it unchecked on that reply.
Bytes CPinCommon::exchange(const Bytes& command) {
  if (applet.sender() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes reply;
  applet.sender()->send(command, reply);
  return reply;
}

uint16_t CPinCommon::statusOf(const Bytes& reply) { return applet.error()->extractSW(reply); }

void CPinCommon::judge(uint16_t sw) { applet.error()->raiseSW(sw); }

// DataStore.

void CPinDataStore::NamesInitProc() {
  userPath.push_back(0x0001);
  adminPath.push_back(0x0002);
  globalPath.push_back(0x0003);
}

// The reply holds parallel groups of three bytes, one byte for each PIN. Path 0002 gives index 1
// and reads verified from byte 8, used tries from 11, the limit from 14 and the lengths from 17
// and 20.
void CPinDataStore::select(const Path& path) {
  if (path.empty()) ExternalRaise(status::wrong_shape);
  pinIndex = uint16_t(path.back() - 1);
  pinInfo = PinInfo{};
  const Bytes s = applet.sendForData(Bytes{0x80, 0x30, 0x30, 0x00, 0x00});
  if (s.size() != 30 && s.size() != 34) ExternalRaise(status::malformed);
  // Must come before the first indexing: a last element of 0000 has already turned pinIndex into
  // 65535.
  if (path.back() < 1 || path.back() > 3) ExternalRaise(status::wrong_shape);
  const size_t i = pinIndex;
  pinInfo.triesMax = s[13 + i];
  pinInfo.triesLeft = triesLeftOf(s[13 + i], s[10 + i]);
  pinInfo.verified = s[7 + i] != 0 ? 255 : 0;
  pinInfo.minLength = s[16 + i];
  pinInfo.maxLength = s[19 + i];
}

// The exchange is done before present() starts, so a transport failure does not count as a try.
void CPinDataStore::login(const Bytes& pin) {
  if (!fits(pin, pinInfo)) ExternalRaise(kWrongLength);
  const Bytes reply = exchange(pinCommand({0x80, 0x10, 0x10, 0x00}, uint8_t(pinIndex), pin));
  present(pinInfo, [&] { judge(statusOf(reply)); });
}

void CPinDataStore::change(const Bytes& pin) {
  if (pin.size() > pinInfo.maxLength) ExternalRaise(status::wrong_shape);
  Bytes c = pinCommand({0x80, 0x10, 0x20, 0x00}, uint8_t(pinIndex), pin);
  // The expected-length byte, which follows the data and is not counted in Lc.
  c.push_back(0x00);
  judge(statusOf(exchange(c)));
}

// The flag is dropped before the exchange, so the host regards the PIN as logged out even if the
// command fails.
void CPinDataStore::logout() {
  pinInfo.verified = 0;
  judge(statusOf(exchange(Bytes{0x80, 0x10, 0x30, 0x00, 0x00, 0x00})));
}

// GOST.

void CPinGost::NamesInitProc() {
  // No global PIN is named, so pathGlobal() returns an empty path in this layer.
  userPath.push_back(0x0002);
  adminPath.push_back(0x0001);
}

IAppPack& CPinGost::pack() {
  if (applet.pack() == nullptr) ExternalRaise(status::not_offered);
  return *applet.pack();
}

// User and admin share the limit in byte 11 but have their own used tries, byte 12 for the user
// and 13 for the admin. A path other than the admin's is read as the user's.
void CPinGost::select(const Path& path) {
  if (path.empty()) ExternalRaise(status::wrong_shape);
  pinIndex = uint16_t(path.back() - 1);
  pinInfo = PinInfo{};
  const Bytes s = applet.sendForData(Bytes{0x80, 0x15, 0x10, 0x00, 0x01, 0x01});
  if (s.size() < 24) ExternalRaise(status::malformed);
  pinInfo.triesMax = s[11];
  pinInfo.triesLeft = triesLeftOf(s[11], path == pathAdmin() ? s[13] : s[12]);
  pinInfo.verified = s[0] != 0 ? 255 : 0;
  pinInfo.minLength = 6;
  pinInfo.maxLength = 32;
}

// On success slot 0 holds the PIN itself, which change() later presents as the old PIN. The slots
// are cleared up front so that a refused login leaves no earlier PIN there.
void CPinGost::login(const Bytes& pin) {
  if (!fits(pin, pinInfo)) ExternalRaise(kWrongLength);
  pack().keyClear();
  const Bytes reply = exchange(pinCommand({0x80, 0x10, 0x20, 0x00}, uint8_t(pinIndex), pin));
  present(pinInfo, [&] {
    judge(statusOf(reply));
    // Placed after judge inside the lambda, so a refused PIN is not stored.
    pack().keySet(0, pin);
  });
}

// Needs an earlier login in the session, since the old PIN comes from slot 0. Lc counts both PINs
// and the three bytes before them: an old PIN of 6 and a new one of 8 give 17.
void CPinGost::change(const Bytes& pin) {
  if (pin.size() > pinInfo.maxLength) ExternalRaise(status::wrong_shape);
  const Bytes old = pack().keyGet(0);
  Bytes c{0x80, 0x10, 0x10, 0x00, uint8_t(old.size() + pin.size() + 3), uint8_t(pinIndex), uint8_t(old.size()),
          uint8_t(pin.size())};
  c.insert(c.end(), old.begin(), old.end());
  c.insert(c.end(), pin.begin(), pin.end());
  judge(statusOf(exchange(c)));
  // The card now holds the new PIN: a second change in the session must present it.
  pack().keySet(0, pin);
}

void CPinGost::logout() {
  pinInfo.verified = 0;
  pack().keyClear();
  uint16_t sw = statusOf(exchange(Bytes{0x80, 0x15, 0x20, 0x00, 0x01, 0x01}));
  if (sw == 0x0101 || sw == 0x6D01 || sw == 0x6E01) sw = 0x9000;  // nobody was logged in
  judge(sw);
}

// GOST-2.

void CPinGost2::NamesInitProc() {
  userPath.push_back(0x0002);
  adminPath.push_back(0x0001);
}

// The exact length check lets callers index the status without further tests.
Bytes CPinGost2::get_status() {
  const Bytes s = applet.sendForData(Bytes{0x80, 0x38, 0x20, 0x00, 0x00});
  if (s.size() != 32) ExternalRaise(status::malformed);
  return s;
}

// The path is ignored: one status record describes the PIN, and login and change send the fixed
// reference 0x02.
void CPinGost2::select(const Path&) {
  pinInfo = PinInfo{};
  const Bytes s = get_status();
  pinInfo.triesMax = s[12];
  pinInfo.triesLeft = triesLeftOf(s[12], s[13]);
  pinInfo.verified = s[11] == 1 ? 255 : 0;
  // The top three bits hold the minimum length above 6: 0x40 gives 2 + 6 = 8, and the possible
  // range is 6 to 13.
  pinInfo.minLength = uint16_t((s[21] >> 5) + 6);
  pinInfo.maxLength = 32;
}

void CPinGost2::login(const Bytes& pin) {
  if (!fits(pin, pinInfo)) ExternalRaise(kWrongLength);
  const Bytes reply = exchange(pinCommand({0x80, 0x0A, 0x10, 0x00}, 0x02, pin));
  present(pinInfo, [&] { judge(statusOf(reply)); });
}

void CPinGost2::change(const Bytes& pin) {
  if (!fits(pin, pinInfo)) ExternalRaise(status::wrong_shape);
  // The change command carries the new PIN alone, so a login has to come first. The host checks
  // its own flag, set by select or login, before sending.
  if (pinInfo.verified == 0) ExternalRaise(0x6283);
  judge(statusOf(exchange(pinCommand({0x80, 0x0A, 0x20, 0x00}, 0x02, pin))));
}

void CPinGost2::logout() {
  pinInfo.verified = 0;
  judge(statusOf(exchange(Bytes{0x80, 0x38, 0x10, 0x00})));
}

// FKN.

void CPinFKN::NamesInitProc() {
  userPath.push_back(0x0002);
  adminPath.push_back(0x0001);
}

// The same four-byte command as the GOST-2 logout.
void CPinFKN::logout() { judge(statusOf(exchange(Bytes{0x80, 0x38, 0x10, 0x00}))); }

}  // namespace libapdu
