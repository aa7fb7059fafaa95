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

// Java secure messaging: a command cryptogram under slot 1 and a full triple-DES MAC under slot 2
// over the command with the card's challenge; the answer decrypted under slot 3 after its MAC
// under slot 4 is checked. The expected length grows by 32: one Le byte when the body fits a
// short Lc and the expected length 256, else the extended form (00 Lc-hi Lc-lo body Le-hi Le-lo).
class CPackJava : public CPackCommon {
 public:
  using CPackCommon::CPackCommon;
  void sm(const Bytes& command, Bytes& answer) override;
  // The card's 8-byte challenge.
  Bytes challengeGet();

 protected:
  virtual Bytes challengeCommand() const { return {0x80, 0x17, 0x01, 0x00, 0x08}; }
};

class CPackZivud : public CPackJava {
 public:
  using CPackJava::CPackJava;

 protected:
  Bytes challengeCommand() const override { return {0x80, 0x12, 0x01, 0x00, 0x08}; }
};

// PRO secure messaging (objects 87, 97 and 8E, zero IV): cryptograms under slot 3, retail MACs
// under slot 1. At most 231 data bytes (0x6B00 above, before anything is sent). A bare two-byte
// answer is returned as it came; otherwise the result is the plain data and the status word,
// which the caller judges.
class CPackPro : public CPackCommon {
 public:
  using CPackCommon::CPackCommon;
  void sm(const Bytes& command, Bytes& answer) override;
  static constexpr size_t kMaxData = 231;
};

// ZIRiziduz chaining (pieces of 224 bytes) and secure messaging under keys agreed with the card
// for each call by Diffie-Hellman in the group the card sends. Answers are returned as the card
// sent them.
class CPackZiriziduz : public CPackCommon {
 public:
  using CPackCommon::CPackCommon;
  void sm(const Bytes& command, Bytes& answer) override;
  void chain(const Bytes& command, Bytes& answer) override;

  static constexpr size_t kPiece = 224;
  // Kenc = R[0..16) xor S[0..16), Kmac = R[16..32) xor S[24..40); 0x6281 when R is shorter than
  // 32 bytes or S shorter than 40.
  static void sessionKeys(const Bytes& r, const Bytes& s, Bytes& kenc, Bytes& kmac);
  // Accepts the card's group and public value only for an odd p of 1024 to 2016 bits,
  // 1 < g < p - 1 and 1 < Y < p - 1; else 0x6281.
  static void checkGroup(const Bytes& g, const Bytes& p, const Bytes& y);

 private:
  // Sends one command, follows 61xx (and 6Dxx other than 6D00 on its first answer) with GET
  // RESPONSE, at most 256 rounds (then 0x6281), appends each answer's data, and judges the last
  // status word. Answers the last reply.
  Bytes sendAndCollect(const Bytes& command, Bytes& result);
  void closeChannel();
};

}  // namespace libapdu
