// The operations of the 2151 processor, each one wrapper long.
#pragma once

#include <cstdint>

#include "carriers/rutoken/micron/wrapper.h"

namespace carriers::rutoken::micron {

// Holds no per-operation state, just the context pointer, which it does not own, and one
// MicronAPDU built on it; ctx must outlive the object.
class MicronFuncs {
 public:
  explicit MicronFuncs(TRuTokenContext_* ctx) : ctx_(ctx), apdu_(ctx) {}

  uint32_t GenGostKeyPairOnMicron(char letter, bool agree, uint8_t id, Bytes& public_key);
  uint32_t GetFreeId4KeyOnMicron(uint16_t& id);
  uint32_t DelKeyOnMicron(int kind, uint16_t id);
  uint32_t LoginMicronByPin(TokenRights rights, const Bytes& pin);
  uint32_t ChangePinOnMicron(const Bytes& old_pin, uint8_t login_sanction, const Bytes& new_pin, uint8_t target);
  uint32_t SelectKeyAndGetParamsOnMicron(uint16_t id, KeyParams& out, int kind);
  uint32_t SignGostOnTokenMicron(uint16_t id, const Bytes& hash, Bytes& signature);
  uint32_t UnblockUserPinOnMicron(const Bytes& admin_pin);
  // A reference to the member, valid while this object lives; MicronWrapper keeps such a pointer
  // for its whole session, so the wrapper has to go first.
  const MicronAPDU& apdu() const { return apdu_; }

 private:
  TRuTokenContext_* ctx_;
  MicronAPDU apdu_;
};

}  // namespace carriers::rutoken::micron
