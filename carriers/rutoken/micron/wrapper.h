// One Micron operation of a 2151 token: leave the Rutoken applet, log the PIN sanction in to the
// Micron applet, work there, log it out and come back with the Rutoken applet's user login
// restored from the saved PIN.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "carriers/rutoken/micron/apdu.h"

namespace carriers::rutoken::micron {

enum DirType : uint8_t { kPublicKeyDir = 1, kPrivateKeyDir = 2 };

// The saved PIN of a role (0x22 user, 0x12 administrator) through the core's callback: 0, 2 when
// none is saved, 87 without a callback.
uint32_t getStoredPin(TRuTokenContext_* ctx, uint32_t role, Bytes& pin);

struct KeyParams {
  uint8_t key_type = 0;
  uint8_t agree = 0;    // the key's tag-86 agreement bit (0400)
  uint8_t paramset = 0;  // tag 8E: 2, 3 or 4
  Bytes public_key;
};

class MicronWrapper {
 public:
  // state: 0 the user's sanction from the saved user PIN, 1 the administrator's, 2 none.
  MicronWrapper(TRuTokenContext_* ctx, const MicronAPDU* apdu, uint32_t state);
  // rights: 1 administrator, 2 user, logged in with the PIN (an empty PIN takes the saved one).
  MicronWrapper(TRuTokenContext_* ctx, const MicronAPDU* apdu, TokenRights rights, const Bytes& pin);
  ~MicronWrapper();
  MicronWrapper(const MicronWrapper&) = delete;
  MicronWrapper& operator=(const MicronWrapper&) = delete;

  uint32_t status() const { return status_; }
  // The user PIN the way back verifies in place of the saved one (the Rutoken applet's PIN changed
  // before the core could save the new one).
  void restore_with(const Bytes& pin) {
    restore_pin_ = pin;
    restore_given_ = true;
  }
  uint32_t revert();
  uint32_t tryRestoreRutokenAuth();
  uint32_t loginMicron(uint8_t sanction, const Bytes& pin);
  uint32_t logoutMicron(uint8_t sanction);
  uint32_t changePin(uint8_t sanction, const Bytes& pin);
  uint32_t rollbackChangePin(uint8_t sanction);
  uint32_t selectCryptoDir(uint8_t dir);

  uint32_t createPrivateKey(char letter, bool agree, uint8_t id, Bytes& public_key);
  uint32_t createPublicKey(char letter, bool agree, uint8_t id, const Bytes& public_key);
  uint32_t createGostKeyPair(char letter, bool agree, uint8_t id, Bytes& public_key);
  uint32_t deletePrivateKey(uint8_t id);
  uint32_t deletePublicKey(uint8_t id);
  uint32_t selectKeyAndGetParams(uint8_t id, KeyParams& out, uint8_t dir);
  uint32_t getFreeId(uint8_t& id);
  uint32_t getAllKeyIds(std::vector<uint16_t>& ids);
  uint32_t getCryptoIds(uint8_t dir, std::vector<uint16_t>& ids);
  uint32_t enumFilesAndFoldersInCurrentFolder(std::vector<uint16_t>& ids);
  uint32_t sign(uint8_t id, const Bytes& hash, Bytes& signature);
  uint32_t verify(uint8_t id, const Bytes& hash, const Bytes& signature);

  // The applet's initialisation path.
  uint32_t recreateMfFolder();
  uint32_t createPIN(const Bytes& pin, uint8_t sanction, uint8_t policy, uint8_t tag89);
  uint32_t createMicronRegularFolder(uint16_t id, bool activate);
  uint32_t createMicronFS();
  uint32_t format(const Bytes& admin_pin, uint8_t admin_tag89, const Bytes& user_pin, uint8_t user_tag89,
                  uint8_t user_policy);
  uint32_t init();
  uint32_t initPin(const Bytes& pin);
  uint32_t unblockPin();

 private:
  void enter(uint32_t state, uint8_t sanction, const Bytes& pin);

  const MicronAPDU* apdu_;
  TRuTokenContext_* ctx_;
  uint32_t rutokenState_;
  uint32_t status_ = 0;
  std::set<uint8_t> sanctions_;
  bool reverted_ = false;
  Bytes restore_pin_;
  bool restore_given_ = false;
};

}  // namespace carriers::rutoken::micron
