// The Java and Zivud PIN layers: challenge-response logins by the triple-DES MAC under a key
// derived from the PIN, and PIN changes that write the new key into the PIN object.
#include "azu/support/trace.h"
#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/pin_etoken.h"
#include "libapdu/tlv.h"

namespace libapdu {

namespace {

// Directory for querying and presenting the admin PIN. The user PIN uses the parent of its own
// path instead.
const Path kAdminDir{0x3F00, 0x6666};
// keyGen fills slots 0 to 4, and the FIPS change writes them to as many consecutive references:
// with user reference 0x11 these are 0x11 to 0x15.
constexpr size_t kKeys = 5;

// The key depends on the PIN alone, with no salt, so deriving it reads nothing from the card and
// leaves the pack's slots as they are.
Bytes md5Key(const Bytes& pin) {
  Bytes key(24);
  if (!crypto_etoken_md5_24(pin.data(), int(pin.size()), nullptr, 0, key.data(), int(key.size())))
    ExternalRaise(status::malformed);
  return key;
}

Bytes macOf(const Bytes& challenge, const Bytes& key) {
  Bytes mac(8);
  if (!crypto_etoken_des3_mac(challenge.data(), int(challenge.size()), key.data(), int(key.size()), mac.data(),
                              int(mac.size())))
    ExternalRaise(status::malformed);
  return mac;
}

// Tag 10 with the value, behind a header with the reference in P2.
Bytes tagged10(uint8_t ins, uint8_t reference, const Bytes& value) {
  // Lc also counts the tag and length bytes, and 253 + 2 = 255 is the most one byte holds. A
  // 24-byte key gives Lc 26 and a command of 31 bytes.
  if (value.size() > 253) ExternalRaise(status::wrong_shape);
  Bytes c{0x80, ins, 0x00, reference, uint8_t(value.size() + 2), 0x10, uint8_t(value.size())};
  c.insert(c.end(), value.begin(), value.end());
  return c;
}

}  // namespace

CPinJavaBase::CPinJavaBase(IApplet& a, const JavaFamily& f) : CPinCommon(a), codes(f) {}
CPinJava::CPinJava(IApplet& a) : CPinJavaBase(a, JavaFamily::Java) {}
CPinZivud::CPinZivud(IApplet& a) : CPinJavaBase(a, JavaFamily::Zivud) {}

IAppPack& CPinJavaBase::pack() {
  if (applet.pack() == nullptr) ExternalRaise(status::not_offered);
  return *applet.pack();
}

bool CPinJavaBase::fips() {
  if (applet.info() == nullptr) ExternalRaise(status::not_offered);
  return applet.info()->isFips();
}

void CPinJavaBase::selectDirectory(const Path& directory) {
  if (applet.fs() == nullptr) ExternalRaise(status::not_offered);
  applet.fs()->select(directory);
}

// fips() can throw after the three pushes. NamesInit then empties those three paths, but it does
// not know user2Path, so that one is cleared here before it is filled; a second run would
// otherwise append to it.
void CPinJavaBase::NamesInitProc() {
  userPath.push_back(0x0011);
  adminPath.push_back(0x0021);
  globalPath.push_back(0x00FE);
  user2Path.clear();
  if (fips()) user2Path.push_back(0x001A);
}

// Empty on a token that is not FIPS, so the result must not be used with back() there.
const Path& CPinJavaBase::pathUser2() {
  NamesInit();
  return user2Path;
}

// Asks the card for counters when the path is the user PIN or, in the Java family, the admin PIN.
// Any other path keeps the preset tries and verified values. The selection members are set before
// the card is asked, so they keep the new path even if the query throws.
void CPinJavaBase::select(const Path& path) {
  if (path.empty()) ExternalRaise(status::wrong_shape);
  selectedPath = path;
  directoryPath.assign(path.begin(), path.end() - 1);
  pinId = path.back();
  pinInfo = PinInfo{0, 0, 255, 255, 16};
  const bool user = path == pathUser();
  const bool admin = codes.java && path == pathAdmin();
  if (user || admin) {
    selectDirectory(user ? directoryPath : kAdminDir);
    // The data field 10 03 23 06 20 is a tag 10 list naming the three tags read from the reply
    // below; the last 00 is the expected length.
    const Bytes data = applet.sendForData(
        Bytes{0x80, codes.pinQuery, 0x00, uint8_t(pinId), 0x05, 0x10, 0x03, 0x23, 0x06, 0x20, 0x00});
    const auto all = std::span<const uint8_t>(data.data(), data.size());
    const uint32_t left = record_number(find_record(all, 0x23));
    // The limit is the low four bits: a value of 0x5A gives 10.
    const uint32_t limit = record_number(find_record(all, 0x06)) & 0x0F;
    const uint32_t verified = record_number(find_record(all, 0x20));
    pinInfo.triesLeft = uint8_t(left);
    // A limit of zero becomes 127, so after a query triesMax is not zero and a successful login
    // has a value to restore.
    pinInfo.triesMax = uint8_t(limit == 0 ? 0x7F : limit);
    pinInfo.verified = verified != 0 ? 255 : 0;
  }
  pinInfo.minLength = 4;
  pinInfo.maxLength = 16;
}

// Leaves file 000F selected on the card, so whoever derives keys has to select the PIN's directory
// again afterwards. selectDirectory also checks fs() for null, which the read relies on.
Bytes CPinJavaBase::saltGet() {
  Bytes salt(20);
  selectDirectory(Path{0x000F});
  applet.fs()->read(salt, 0);
  return salt;
}

// Clears the pack first so that keys of an earlier PIN do not mix with the new set if the salt
// read or a derivation fails. The slot number goes into the hash, which makes the keys differ from
// slot to slot.
void CPinJavaBase::keyGen(const Bytes& pin) {
  pack().keyClear();
  const Bytes salt = saltGet();
  for (uint32_t k = 0; k < kKeys; ++k) {
    Bytes key(24);
    if (!crypto_etoken_java_sha1(k, pin.data(), int(pin.size()), salt.data(), int(salt.size()), key.data(),
                                 int(key.size())))
      ExternalRaise(status::malformed);
    pack().keySet(k, std::move(key));
  }
}

Bytes CPinJavaBase::challengeGet() {
  Bytes data = applet.sendForData(Bytes{0x80, codes.challenge, 0x00, 0x00, 0x08});
  if (data.size() != 8) ExternalRaise(status::malformed);
  return data;
}

void CPinJavaBase::presentLogin(const Bytes& cryptogram) {
  const Bytes c = tagged10(codes.login, uint8_t(pinId), cryptogram);
  const Bytes reply = exchange(c);
  // Counted once a reply has arrived and before it is judged: a refusal with 3 tries left shows 2,
  // while an exchange that throws leaves 3. Zero stays zero instead of wrapping to 255.
  if (pinInfo.triesLeft != 0) --pinInfo.triesLeft;
  judge(statusOf(reply));
  pinInfo.triesLeft = pinInfo.triesMax;
  pinInfo.verified = 255;
}

// False for the whole Zivud family, whose PINs therefore all take the salted keys in pinKey.
bool CPinJavaBase::adminSelected() {
  return codes.java && !selectedPath.empty() && selectedPath == pathAdmin();
}

// For a PIN other than admin this replaces the pack's keys as a side effect, and slot picks the
// one to return. The admin key bypasses the pack and ignores slot.
Bytes CPinJavaBase::pinKey(const Bytes& pin, bool admin, int slot) {
  if (admin) return md5Key(pin);
  keyGen(pin);
  return pack().keyGet(slot);
}

void CPinJavaBase::login(const Bytes& pin) {
  const bool admin = adminSelected();
  const Bytes key = pinKey(pin, admin, fips() ? 0 : 3);
  try {
    const Bytes mac = macOf(challengeGet(), key);
    // keyGen has left the salt file selected, so the PIN's directory is selected again before the
    // cryptogram is presented.
    if (!codes.java || selectedPath == pathUser())
      selectDirectory(directoryPath);
    else if (admin)
      selectDirectory(kAdminDir);
    presentLogin(mac);
  } catch (const CAException&) {
    // Keys of a PIN the card did not take are never left for secure messaging.
    if (!admin) pack().keyClear();
    throw;
  }
}

// The caller brings a finished cryptogram, so no key is derived and the pack is not filled.
void CPinJava::externalLogin(const Bytes& response) { presentLogin(response); }

// No logout command is sent: the card is moved to 3F00, and the keys are dropped from the pack.
void CPinJavaBase::logout() {
  pinInfo.verified = 0;
  selectDirectory(Path{0x3F00});
  pack().keyClear();
}

Bytes CPinJavaBase::setKeyCommand(uint8_t ins, uint8_t reference, const Bytes& key) const {
  return tagged10(ins, reference, key);
}

// The command travels through the pack's secure messaging, so the pack must hold the keys of the
// login in force, not those being written.
void CPinJavaBase::FipsFinChange(uint8_t reference, const Bytes& key) {
  Bytes answer;
  pack().sm(setKeyCommand(codes.setKey, reference, key), answer);
  judge(statusOf(answer));
}

void CPinJavaBase::volatile_update() { sendChangeMarker(applet, codes.marker); }

void CPinJavaBase::change(const Bytes& pin) {
  if (!fips()) {
    const bool admin = adminSelected();
    const Bytes key = pinKey(pin, admin, 3);
    if (!codes.java) selectDirectory(directoryPath);
    judge(statusOf(exchange(setKeyCommand(codes.setKey, uint8_t(pinId), key))));
    volatile_update();
    return;
  }
  // The two-phase change acts on the user PIN; with another PIN selected it would change the
  // user's behind the caller's back.
  if (selectedPath != pathUser()) ExternalRaise(status::wrong_shape);
  const uint8_t u = uint8_t(pathUser().back()), u2 = uint8_t(pathUser2().back());
  std::vector<Bytes> keys;
  // Deriving the new set overwrites the slots, yet the first writeSet still needs the current
  // login's keys. They are put back on success and on failure alike.
  pack().keySave();
  try {
    keyGen(pin);
    for (uint64_t k = 0; k < kKeys; ++k) keys.push_back(pack().keyGet(k));
  } catch (...) {
    pack().keyRestore();
    throw;
  }
  pack().keyRestore();
  // A copy, because select() below reassigns directoryPath.
  const Path directory = directoryPath;
  auto writeSet = [&](uint8_t reference) {
    selectDirectory(directory);
    for (size_t k = 0; k < kKeys; ++k) FipsFinChange(uint8_t(reference + k), keys[k]);
  };
  // The second set gets the new keys first and is then logged in to, which lets the user set be
  // rewritten under the new PIN. If a step fails before that rewrite starts, the user set still
  // has its old keys.
  writeSet(u2);
  select(pathUser2());
  login(pin);
  writeSet(u);
  // Keys from a random secret replace the PIN's keys in the second set, so it stops accepting the
  // new PIN once the change is done. The login that follows puts the PIN's own keys back into the
  // pack before the last writeSet.
  Bytes secret(20);
  crypto_random(secret.data(), int(secret.size()));
  keyGen(secret);
  keys.clear();
  for (uint64_t k = 0; k < kKeys; ++k) keys.push_back(pack().keyGet(k));
  select(pathUser());
  login(pin);
  writeSet(u2);
  volatile_update();
}

// P2 names the user PIN whatever PIN is selected. Slot 3 is also the slot a login uses on a token
// that is not FIPS.
void CPinJava::unblock(const Bytes& pin) {
  keyGen(pin);
  const Bytes key = pack().keyGet(3);
  judge(statusOf(exchange(setKeyCommand(codes.unblock, uint8_t(pathUser().back()), key))));
  volatile_update();
}

}  // namespace libapdu
