#include "carriers/rutoken/micron/funcs.h"

namespace carriers::rutoken::micron {

uint32_t MicronFuncs::GenGostKeyPairOnMicron(char letter, bool agree, uint8_t id, Bytes& public_key) {
  if (letter != 'A' && letter != 'B' && letter != 'C') return SUPSYS_ERR_INVALID_PARAMETER;
  MicronWrapper w(ctx_, &apdu_, 0);
  if (w.status() != 0) return w.status();
  return w.createGostKeyPair(letter, agree, id, public_key);
}

uint32_t MicronFuncs::GetFreeId4KeyOnMicron(uint16_t& id) {
  MicronWrapper w(ctx_, &apdu_, 2);
  if (w.status() != 0) return w.status();
  uint8_t byte = 0;
  uint32_t st = w.getFreeId(byte);
  if (st != 0) return st;
  id = static_cast<uint16_t>(0x8000 + byte);
  return 0;
}

uint32_t MicronFuncs::DelKeyOnMicron(int kind, uint16_t id) {
  if (kind != 2 && kind != 3) return SUPSYS_ERR_INVALID_PARAMETER;
  MicronWrapper w(ctx_, &apdu_, 0);
  if (w.status() != 0) return w.status();
  const uint8_t key = static_cast<uint8_t>(id & 0x7FFF);
  return kind == 3 ? w.deletePrivateKey(key) : w.deletePublicKey(key);
}

uint32_t MicronFuncs::LoginMicronByPin(TokenRights rights, const Bytes& pin) {
  MicronWrapper w(ctx_, &apdu_, rights, pin);
  return w.status();
}

uint32_t MicronFuncs::ChangePinOnMicron(const Bytes& old_pin, uint8_t login_sanction, const Bytes& new_pin,
                                        uint8_t target) {
  MicronWrapper w(ctx_, &apdu_, login_sanction == kAdminSanction ? kAdminRights : kUserRights, old_pin);
  if (w.status() != 0) return w.status();
  uint32_t st = 0;
  if (!old_pin.empty()) st = w.loginMicron(login_sanction, old_pin);
  if (st != 0) return st;
  // The Rutoken applet holds the new user PIN by now: the way back verifies that one.
  if (target == kUserSanction) w.restore_with(new_pin);
  st = w.changePin(target, new_pin);
  // A PIN changing itself whose change failed, or whose answer was lost, is set back to its old
  // value in the same session (the sanction is still logged in): the caller then sets the Rutoken
  // PIN back, and both applets keep the old PIN.
  if (st != 0 && login_sanction == target && !old_pin.empty()) w.changePin(target, old_pin);
  return st;
}

uint32_t MicronFuncs::SelectKeyAndGetParamsOnMicron(uint16_t id, KeyParams& out, int kind) {
  MicronWrapper w(ctx_, &apdu_, 2);
  if (w.status() != 0) return w.status();
  return w.selectKeyAndGetParams(static_cast<uint8_t>(id & 0x7FFF), out,
                                 kind == 1 ? kPublicKeyDir : kind == 2 ? kPrivateKeyDir : 0);
}

uint32_t MicronFuncs::SignGostOnTokenMicron(uint16_t id, const Bytes& hash, Bytes& signature) {
  MicronWrapper w(ctx_, &apdu_, 0);
  if (w.status() != 0) return w.status();
  return w.sign(static_cast<uint8_t>(id & 0x7FFF), hash, signature);
}

uint32_t MicronFuncs::UnblockUserPinOnMicron(const Bytes& admin_pin) {
  if (admin_pin.empty()) return kAdminLogin;
  MicronWrapper w(ctx_, &apdu_, kAdminRights, admin_pin);
  if (w.status() != 0) return w.status();
  return w.unblockPin();
}

}  // namespace carriers::rutoken::micron
