// The commands of the Micron applet of the 2151 models, one method a command, and the switch
// between the Micron and the Rutoken applet.
#pragma once

#include <cstdint>
#include <vector>

#include "azu/support/secure.h"
#include "carriers/rutoken/context.h"

namespace carriers::rutoken::micron {

// Every buffer of this layer is wiped when released: PINs pass through most of them.
using Bytes = azu::SecureBytes;

enum PinSanction : uint8_t { kUserSanction = 0x09, kAdminSanction = 0x0B, kNoSanction = 0xFF };
enum TokenRights : uint8_t { kAdminRights = 1, kUserRights = 2 };

extern const uint8_t kMicronAid[8];
extern const uint8_t kRutokenAid[12];

// The Micron applet's status words: the Rutoken applet's, and 6900 gives 0x80090020.
uint32_t get_rutoken_micron_error(uint16_t sw, void* tries);

class MicronAPDU {
 public:
  explicit MicronAPDU(TRuTokenContext_* ctx) : ctx_(ctx) {}

  uint32_t switchToMicron() const;
  uint32_t switchToRutoken() const;
  uint32_t selectRealMF() const;
  uint32_t selectByFullPath(const std::vector<uint16_t>& path) const;
  // The applet's working root 3F02/3F01, and paths below it.
  uint32_t selectMF() const;
  uint32_t selectFromMF(const std::vector<uint16_t>& path) const;
  uint32_t selectFromMF(uint16_t id) const;
  uint32_t select(uint16_t child) const;
  uint32_t select(const Bytes& relative_path) const;
  uint32_t getFCPInCurrentDir(bool first, Bytes& fcp) const;
  uint32_t getFCPByPath(const std::vector<uint16_t>& path, Bytes& fcp) const;
  uint32_t selectMicronParentFolder() const;
  uint32_t createXF(const Bytes& fcp) const;
  uint32_t activateXF() const;
  uint32_t createPrivateKey(Bytes& public_key) const;
  uint32_t createPublicKey(const Bytes& public_key) const;
  uint32_t getPublicKey(uint8_t id, Bytes& out) const;
  uint32_t loginMicron(uint8_t sanction, const Bytes& pin) const;
  uint32_t logoutMicron(uint8_t sanction) const;
  uint32_t changePin(uint8_t sanction, const Bytes& pin) const;
  uint32_t unblockPin() const;
  uint32_t loginRutoken(uint8_t rights, const uint8_t* pin, size_t len) const;
  uint32_t deleteFolder(uint16_t id) const;
  uint32_t deleteFile(uint16_t id) const;
  uint32_t mseSign(uint8_t id) const;
  uint32_t mseVerify(uint8_t id) const;
  uint32_t sign(const Bytes& hash, Bytes& signature) const;
  uint32_t verify(const Bytes& hash, const Bytes& signature) const;
  // A whole command (header, Lc, data); the answer into out with its length.
  uint32_t processMicronAPDU(const uint8_t* command, size_t length, uint8_t* out, uint64_t* out_len) const;

 private:
  // One command: with answer, expected length (0 = 256) and the answer's bytes out; without, no Le.
  uint32_t send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, Bytes* answer,
                uint64_t expected = 0) const;
  uint32_t fcp_answer(uint32_t st, const Bytes& answer, Bytes& fcp) const;

  TRuTokenContext_* ctx_;
};

}  // namespace carriers::rutoken::micron
