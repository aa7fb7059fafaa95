// The PRO and PRO 4 PIN layers: EXTERNAL AUTHENTICATE with the MAC of the card's challenge, the
// tries kept by the host in the PIN record file, and the PRO 4 FIPS change over the shadow set.
#include "azu/support/trace.h"
#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/pin_etoken.h"

namespace libapdu {

namespace {

// Raised by the host for an empty PIN, and also the one card status for which keepCounter lowers
// the count.
constexpr uint32_t kRefused = 0x6300;
// The record file of a token that is not FIPS; the next constant is its FIPS counterpart.
// recordPath() chooses between them, and both salt and try counters are read from the chosen file.
const Path kRecord{0x3F00, 0x6666, 0x1000, 0x0004};
const Path kRecordFips{0x3F00, 0x6666, 0x5000, 0x000F};

Bytes md5Key(const Bytes& pin) {
  Bytes key(24);
  if (!crypto_etoken_md5_24(pin.data(), int(pin.size()), nullptr, 0, key.data(), int(key.size())))
    ExternalRaise(status::malformed);
  return key;
}

// Lc is the key's length: a 24-byte key gives 0x18 and a command of 29 bytes.
Bytes withKey(std::initializer_list<uint8_t> header, const Bytes& key) {
  Bytes c(header);
  c.push_back(uint8_t(key.size()));
  c.insert(c.end(), key.begin(), key.end());
  return c;
}

// The low byte is ignored, so 0x6110, success with more data waiting, counts as well as 0x9000.
bool succeeded(uint16_t sw) { return (sw >> 8) == 0x90 || (sw >> 8) == 0x61; }

}  // namespace

CPinPro::CPinPro(IApplet& a) : CPinCommon(a) {}

IAppPack& CPinPro::pack() {
  if (applet.pack() == nullptr) ExternalRaise(status::not_offered);
  return *applet.pack();
}

IAppFS& CPinPro::fs() {
  if (applet.fs() == nullptr) ExternalRaise(status::not_offered);
  return *applet.fs();
}

bool CPinPro::fips() {
  if (applet.info() == nullptr) ExternalRaise(status::not_offered);
  return applet.info()->isFips();
}

// A FIPS token has three user objects and a second set of three, with no admin path; another token
// has the user and the admin PIN alone. NamesInit empties just the base class's paths after a
// failure, so the five extra ones are cleared here.
void CPinPro::NamesInitProc() {
  for (Path* p : {&encPath, &sigPath, &user2Path, &enc2Path, &sig2Path}) p->clear();
  if (fips()) {
    userPath.push_back(0x0011);
    encPath.push_back(0x0012);
    sigPath.push_back(0x0013);
    user2Path.push_back(0x001A);
    enc2Path.push_back(0x001B);
    sig2Path.push_back(0x001C);
  } else {
    userPath.push_back(0x0001);
    adminPath.push_back(0x0005);
  }
}

const Path& CPinPro::pathEnc() { return named(encPath); }
const Path& CPinPro::pathSig() { return named(sigPath); }
const Path& CPinPro::pathUser2() { return named(user2Path); }
const Path& CPinPro::pathEnc2() { return named(enc2Path); }
const Path& CPinPro::pathSig2() { return named(sig2Path); }

const Path& CPinPro::recordPath() { return fips() ? kRecordFips : kRecord; }

// On a FIPS token the user's counter pair is at bytes 41 and 42, past the 20 bytes of salt.
uint16_t CPinPro::offset_userpin() { return fips() ? 0x29 : 0; }

// Leaves the record file selected, so authenticate() and the change methods select the PIN's
// directory again before their commands.
Bytes CPinPro::saltGet() {
  Bytes salt(20);
  fs().select(recordPath());
  fs().read(salt, 0);
  return salt;
}

// Slot 0 gets the unsalted MD5 key, used when the token is not FIPS; slots 1 and 3 get salted keys
// for FIPS. The id is both the hash input and the slot number.
void CPinPro::keyGen(const Bytes& pin) {
  pack().keyClear();
  pack().keySet(0, md5Key(pin));
  const Bytes salt = saltGet();
  for (uint32_t id : {1u, 3u}) {
    Bytes key(24);
    if (!crypto_etoken_pro_sha1(id, pin.data(), int(pin.size()), salt.data(), int(salt.size()), key.data(),
                                int(key.size())))
      ExternalRaise(status::malformed);
    pack().keySet(id, std::move(key));
  }
}

void CPinPro::select(const Path& path) {
  if (path.empty()) ExternalRaise(status::wrong_shape);
  pinPath = path;
  pinParent.assign(path.begin(), path.end() - 1);
  pinRef = path.back();
  pinInfo = PinInfo{0, 0, 0xFF, 0xFF, 0x10};
  const Bytes refs = applet.sendForData(Bytes{0x00, 0xCA, 0x01, 0x84, 0x00});
  pinInfo.verified = 0;
  // The reply is a list of one-byte references; finding this PIN's reference in it means the PIN
  // is verified.
  for (uint8_t b : refs)
    if (b == pinRef) pinInfo.verified = 0xFF;
  pinInfo.minLength = 4;
  pinInfo.maxLength = 16;
  if (!isCounted()) return;
  // The counters are kept by the host in a file, so a failed read does not fail the selection.
  // Both values become 0xFF instead.
  try {
    Bytes pair(2);
    fs().select(recordPath());
    fs().read(pair, pinPath == pathUser() ? offset_userpin() : offset_adminpin());
    pinInfo.triesLeft = pair[0];
    pinInfo.triesMax = pair[1];
  } catch (const CAException&) {
    pinInfo.triesLeft = pinInfo.triesMax = 0xFF;  // the counters are not known
  }
}

Bytes CPinPro::challengeGet() {
  Bytes data = applet.sendForData(Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
  if (data.size() != 8) ExternalRaise(status::malformed);
  return data;
}

// Returns the status unjudged, because login() has to drop keys and update the counter before a
// refusal is thrown. The directory is selected after the challenge and before the answer, as key
// derivation may have moved the selection.
uint16_t CPinPro::authenticate(const Bytes& key) {
  const Bytes challenge = challengeGet();
  Bytes mac(8);
  if (!crypto_etoken_des3_mac(challenge.data(), int(challenge.size()), key.data(), int(key.size()), mac.data(),
                              int(mac.size())))
    ExternalRaise(status::malformed);
  fs().select(pinParent);
  // The high bit is set on the PIN's reference in P2: 0x11 goes out as 0x91.
  Bytes c{0x00, 0x82, 0x00, uint8_t((pinRef & 0xFF) | 0x80), 0x08};
  c.insert(c.end(), mac.begin(), mac.end());
  return statusOf(exchange(c));
}

// The record file's pair follows the card's answer; a failure here does not change that answer.
void CPinPro::keepCounter(uint16_t sw) {
  try {
    // The pair is tries left, then the limit. From 3 and 10 a refusal writes 2 and 10, and a
    // success writes 10 and 10. Other errors, a count already at zero and a success with a full
    // count write nothing.
    const uint16_t at = pinPath == pathUser() ? offset_userpin() : offset_adminpin();
    Bytes pair(2);
    fs().select(recordPath());
    fs().read(pair, at);
    bool write = false;
    if (sw == kRefused && pair[0] != 0) {
      --pair[0];
      write = true;
    } else if (succeeded(sw) && pair[0] != pair[1]) {
      pair[0] = pair[1];
      write = true;
    }
    // Set before the write, so pinInfo follows the card's answer even when the file cannot be
    // written.
    pinInfo.triesLeft = pair[0];
    pinInfo.triesMax = pair[1];
    if (write) fs().write(pair, at);
  } catch (const CAException& e) {
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "PIN tries counter not kept: 0x%X", unsigned(e.code));
  }
}

void CPinPro::login(const Bytes& pin) {
  if (pin.empty()) ExternalRaise(kRefused);
  const bool admin = !pinPath.empty() && pinPath == pathAdmin();
  Bytes key;
  if (admin) {
    key = md5Key(pin);
  } else {
    keyGen(pin);
    // Slot 1 holds the salted key for a FIPS token, slot 0 the MD5 key for the others.
    key = pack().keyGet(fips() ? 1 : 0);
  }
  uint16_t sw;
  try {
    sw = authenticate(key);
  } catch (const CAException&) {
    // Covers a failed challenge or exchange, where no status exists to examine; the refused status
    // is handled after the try block.
    if (!admin) pack().keyClear();
    throw;
  }
  if (!succeeded(sw) && !admin) pack().keyClear();  // no keys of a refused PIN stay for secure messaging
  if (isCounted()) keepCounter(sw);
  // Judged last because it throws on a refusal, and both the key clearing and the counter update
  // must have happened by then.
  judge(sw);
  pinInfo.verified = 0xFF;
}

void CPinPro::logout() {
  pinInfo.verified = 0;
  fs().select(Path{0x3F00});
  pack().keyClear();
}

// The plain change, for tokens that are not FIPS; CPinPro4 has a form for FIPS tokens.
void CPinPro::change(const Bytes& pin) {
  if (fips()) ExternalRaise(status::not_offered);
  if (pin.empty()) ExternalRaise(kRefused);
  const bool admin = !pinPath.empty() && pinPath == pathAdmin();
  Bytes key;
  if (admin) {
    key = md5Key(pin);
  } else {
    keyGen(pin);
    key = pack().keyGet(0);
  }
  fs().select(pinParent);
  // P2 is the reference with the high bit set: admin 0x05 gives 0x85 and user 0x01 gives 0x81.
  judge(statusOf(exchange(withKey({0x00, 0x24, 0x01, uint8_t(admin ? 0x85 : (pinRef & 0xFF) | 0x80)}, key))));
}

void CPinPro::unblock(const Bytes& pin) {
  // The command rewrites object 0001 with an MD5 key: a FIPS token's user PIN is another object
  // with another key, which the command would not set.
  if (fips()) ExternalRaise(status::not_offered);
  if (pin.empty()) ExternalRaise(kRefused);
  keyGen(pin);
  const Bytes key = pack().keyGet(0);
  fs().select(Path{});
  // Lc 0x2C is 44: 20 bytes of fixed fields, ending in tag 8F with length 0x18, followed by the 24
  // key bytes. A key of another size would break both lengths.
  Bytes c{0x00, 0xDA, 0x01, 0x6E, 0x2C, 0x83, 0x02, 0x00, 0x01, 0x85, 0x08, 0x02, 0x0F, 0x82, 0x0F,
          0xFF, 0xFF, 0x00, 0x00, 0x86, 0x02, 0x00, 0x01, 0x8F, 0x18};
  c.insert(c.end(), key.begin(), key.end());
  judge(statusOf(exchange(c)));
  // The host's counter does not follow the card by itself, so the tries left are set back to the
  // limit here, with a write just when they differ.
  Bytes pair(2);
  fs().select(recordPath());
  fs().read(pair, offset_userpin());
  if (pair[0] != pair[1]) {
    pair[0] = pair[1];
    fs().write(pair, offset_userpin());
  }
}

// The kind goes into the high half of P1, so 0, 1 and 2 are sent as 0x00, 0x10 and 0x20. Secure
// messaging uses the pack's current keys, which must belong to the login in force.
void CPinPro4::FipsFinChange(uint8_t reference, const Bytes& key, uint8_t kind) {
  Bytes answer;
  pack().sm(withKey({0x90, 0x24, uint8_t(kind * 16), uint8_t(reference | 0x80)}, key), answer);
  judge(statusOf(answer));
}

void CPinPro4::change(const Bytes& pin) {
  if (pin.empty()) ExternalRaise(kRefused);
  // Both forms set the user PIN; with another PIN selected they would change it behind the caller.
  if (pinPath != pathUser()) ExternalRaise(status::wrong_shape);
  if (!fips()) {
    keyGen(pin);
    const Bytes key = pack().keyGet(0);
    fs().select(pinParent);
    judge(statusOf(exchange(withKey({0x90, 0x24, 0x00, 0x81}, key))));
    return;
  }
  Bytes a, b;
  // keyGen overwrites the slots, while the first writeSet needs the keys of the current login;
  // they are restored whether or not the derivation succeeds.
  pack().keySave();
  try {
    keyGen(pin);
    a = pack().keyGet(1);
    b = pack().keyGet(3);
  } catch (...) {
    pack().keyRestore();
    throw;
  }
  pack().keyRestore();
  // Writes one set of three objects: the user and sig objects take the key from slot 1, the enc
  // object the one from slot 3.
  auto writeSet = [&](const Path& user, const Path& enc, const Path& sig) {
    FipsFinChange(uint8_t(user.back()), a, 0);
    FipsFinChange(uint8_t(enc.back()), b, 1);
    FipsFinChange(uint8_t(sig.back()), a, 2);
  };
  // A copy, because select() below replaces pinParent.
  const Path parent = pinParent;
  fs().select(parent);
  // The second set is written first, under the old login, and then logged in to with the new PIN
  // so that the user set can be rewritten. The references go out as 0x9A to 0x9C, then 0x91 to
  // 0x93. A failure before the user set is reached leaves the old PIN working.
  writeSet(pathUser2(), pathEnc2(), pathSig2());
  select(pathUser2());
  login(pin);
  // select() and login() move the card's selection, so the directory is selected again.
  fs().select(parent);
  writeSet(pathUser(), pathEnc(), pathSig());
  // The second set ends with keys from a random secret, so the new PIN no longer opens it. keyGen
  // has put that secret's keys into the pack; the login below replaces them before the last
  // writeSet.
  Bytes secret(20);
  crypto_random(secret.data(), int(secret.size()));
  keyGen(secret);
  a = pack().keyGet(1);
  b = pack().keyGet(3);
  select(pathUser());
  login(pin);
  writeSet(pathUser2(), pathEnc2(), pathSig2());
}

}  // namespace libapdu
