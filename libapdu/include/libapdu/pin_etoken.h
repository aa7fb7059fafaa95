// The PIN layers of the Java, Zivud, PRO and PRO 4 applets. No PIN goes to the card: the layers
// prove a triple-DES key derived from it by a MAC over the card's challenge, and leave the
// PIN-derived keys in the pack layer's slots for secure messaging. A refused login clears the
// slots.
#pragma once

#include <cstdint>

#include "libapdu/fs_etoken.h"
#include "libapdu/pin_families.h"

namespace libapdu {

// User 0011 (3F00/6666/5000), administrator 0021 (3F00/6666), global 00FE, and on a FIPS token
// the second user 001A. Keys of derivation index 0 to 4 go to slots 0 to 4; the login key is slot
// 0 on a FIPS token, slot 3 otherwise.
class CPinJavaBase : public CPinCommon {
 public:
  CPinJavaBase(IApplet& applet, const JavaFamily& family);

  // An empty path raises 0x6B00 before anything is sent.
  void select(const Path& path) override;
  void login(const Bytes& pin) override;
  // Off FIPS the selected PIN's key; on FIPS the two-phase change over the second user PIN. A
  // FIPS change with a PIN other than the user's selected raises 0x6B00 before anything is sent.
  void change(const Bytes& pin) override;
  void logout() override;
  PinInfo info() override { return pinInfo; }
  uint8_t encoding() override { return 3; }
  Bytes challengeGet() override;
  virtual const Path& pathUser2();

  // Clears the slots and fills slots 0 to 4 from the PIN and the card's salt.
  void keyGen(const Bytes& pin);
  Bytes saltGet();
  // The set-key command with the key, under secure messaging.
  void FipsFinChange(uint8_t reference, const Bytes& key);
  void volatile_update();

 protected:
  void NamesInitProc() override;
  // Sends a login command (tag 10 with the MAC or the cryptogram) and counts the try.
  void presentLogin(const Bytes& cryptogram);
  void selectDirectory(const Path& directory);
  Bytes setKeyCommand(uint8_t ins, uint8_t reference, const Bytes& key) const;
  // The admin PIN of a Java token is the one selected.
  bool adminSelected();
  // The admin PIN's MD5 key, else the derived key of the slot.
  Bytes pinKey(const Bytes& pin, bool admin, int slot);
  IAppPack& pack();
  bool fips();

  const JavaFamily& codes;
  Path user2Path, selectedPath, directoryPath;
  uint16_t pinId = 0;
  PinInfo pinInfo{0, 0, 255, 255, 16};
};

class CPinJava : public CPinJavaBase {
 public:
  explicit CPinJava(IApplet& applet);
  // Writes the user PIN's new key (80 13); needs the administrator logged in on the card.
  void unblock(const Bytes& pin) override;
  void externalLogin(const Bytes& response) override;
};

class CPinZivud : public CPinJavaBase {
 public:
  explicit CPinZivud(IApplet& applet);
};

// Off FIPS the user 0001 and the administrator 0005 with MD5 keys; on FIPS the user 0011 (key 1),
// the encryption and signature objects 0012 and 0013 and the shadow set 001A to 001C. The tries
// are kept by the host in the PIN record file.
class CPinPro : public CPinCommon {
 public:
  explicit CPinPro(IApplet& applet);

  // An empty path raises 0x6B00 before anything is sent.
  void select(const Path& path) override;
  // The card's answer decides; counter upkeep after it is best effort.
  void login(const Bytes& pin) override;
  void change(const Bytes& pin) override;
  // 0xFACE on a FIPS token, 0x6300 for an empty PIN, both before anything is sent.
  void unblock(const Bytes& pin) override;
  void logout() override;
  PinInfo info() override { return pinInfo; }
  uint8_t encoding() override { return 3; }
  Bytes challengeGet() override;

  virtual const Path& pathEnc();
  virtual const Path& pathSig();
  virtual const Path& pathUser2();
  virtual const Path& pathEnc2();
  virtual const Path& pathSig2();

  // Slot 0 the MD5 key, slots 1 and 3 the PKCS #12 keys of the salt.
  void keyGen(const Bytes& pin);
  Bytes saltGet();
  uint16_t offset_userpin();
  uint16_t offset_adminpin() { return 2; }

 protected:
  void NamesInitProc() override;
  // The path once the names are set.
  const Path& named(const Path& p) {
    NamesInit();
    return p;
  }
  const Path& recordPath();
  IAppPack& pack();
  IAppFS& fs();
  bool fips();
  bool isCounted() { return pinPath == pathUser() || (!pinPath.empty() && pinPath == pathAdmin()); }
  // Sends EXTERNAL AUTHENTICATE with the MAC of a fresh challenge under the key.
  uint16_t authenticate(const Bytes& key);
  void keepCounter(uint16_t sw);

  Path encPath, sigPath, user2Path, enc2Path, sig2Path;
  Path pinPath, pinParent;
  uint16_t pinRef = 0;
  PinInfo pinInfo{0, 0, 0xFF, 0xFF, 0x10};
};

class CPinPro4 : public CPinPro {
 public:
  using CPinPro::CPinPro;
  // Off FIPS 90 24 00 81 with the new MD5 key; on FIPS the two-phase change over the shadow set.
  // A PIN other than the user's selected raises 0x6B00 before anything is sent.
  void change(const Bytes& pin) override;
  // 90 24 (kind * 16) (reference | 80) with the key, under secure messaging.
  void FipsFinChange(uint8_t reference, const Bytes& key, uint8_t kind);
};

}  // namespace libapdu
