/*
 * Runs a session on the Micron applet: construction switches applets, selects the master file and
 * logs a sanction in, and revert or the destructor undoes that. A constructor cannot return a
 * code, so its outcome waits in status() and must be checked before any operation. Card commands
 * go through the MicronAPDU passed in, and the key operations first select the public or private
 * key folder, because the same key id exists in both. Results are status codes with 0 for success,
 * and a chain of steps stops at its first failure. The PINs come from the caller or, when empty,
 * from the provider's callback.
 */
#include "carriers/rutoken/micron/wrapper.h"

#include <algorithm>
#include <exception>

#include "azu/support/trace.h"
#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/micron/fcp.h"

namespace carriers::rutoken::micron {

namespace {

// A status that getFreeId returns, not a key id.
constexpr uint32_t kNoFreeId = 14;
// Bounds the enumeration, so a card that keeps answering cannot hold the loop for ever.
constexpr size_t kMaxListed = 256;

// State numbers differ from TokenRights numbers: state 2 means no sanction, while rights 2 means
// the user. The two mappings must not be swapped.
uint8_t sanction_of_state(uint32_t state) {
  return state == 0 ? kUserSanction : state == 1 ? kAdminSanction : kNoSanction;
}
uint8_t sanction_of_rights(TokenRights rights) {
  return rights == kAdminRights ? kAdminSanction : rights == kUserRights ? kUserSanction : kNoSanction;
}
uint32_t role_of_sanction(uint8_t sanction) {
  return sanction == kUserSanction ? 0x22u : sanction == kAdminSanction ? 0x12u : 0u;
}

// The value of tag inside a template's element (tag, one-byte length, value), bounded by it.
const uint8_t* element(uint8_t tag, const uint8_t* buf, size_t len, size_t* value_len) {
  const uint8_t* e = FindTlVElement(tag, buf, len);
  if (e == nullptr) return nullptr;
  *value_len = e[1];
  // Skips the tag and the length: for 83 02 60 01 the result points at 60 and *value_len is 2.
  return e + 2;
}

}  // namespace

// Asks twice: once without a buffer for the length, then with a buffer for the text. On each
// failure pin is left empty.
uint32_t getStoredPin(TRuTokenContext_* ctx, uint32_t role, Bytes& pin) {
  pin.clear();
  auto callback = reinterpret_cast<Carrier_GetCachedPassword_fn>(ctx->provider_callback);
  if (callback == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TCarrierPasswordBuffer ask{0, nullptr};
  uint32_t st = callback(ctx->provider, role, &ask);
  if (st != 0) return st;
  // Refuses an absurd length before memory is allocated for it.
  if (ask.length > 160) return SUPSYS_ERR_INVALID_PARAMETER;
  // One byte more than announced, room for a closing zero. An 8-character PIN gives a 9-byte
  // buffer, and got.length goes in as 9.
  Bytes buf(static_cast<size_t>(ask.length) + 1, 0);
  TCarrierPasswordBuffer got{buf.size(), reinterpret_cast<char*>(buf.data())};
  st = callback(ctx->provider, role, &got);
  if (st != 0) return st;
  // The second answer must fit the first: a callback that leaves got.length at the capacity, 9 for
  // an announced 8, is refused.
  if (got.length > ask.length) return SUPSYS_ERR_INVALID_PARAMETER;
  pin.assign(buf.begin(), buf.begin() + static_cast<long>(got.length));
  return 0;
}

// ---- the wrapper ----

MicronWrapper::MicronWrapper(TRuTokenContext_* ctx, const MicronAPDU* apdu, uint32_t state)
    : apdu_(apdu), ctx_(ctx), rutokenState_(state) {
  // The empty PIN makes loginMicron fetch the saved one.
  enter(state, sanction_of_state(state), Bytes());
}

MicronWrapper::MicronWrapper(TRuTokenContext_* ctx, const MicronAPDU* apdu, TokenRights rights, const Bytes& pin)
    : apdu_(apdu), ctx_(ctx), rutokenState_(2) {
  enter(2, sanction_of_rights(rights), pin);
}

// Ends in one of three ways: the applet was not reached, the login failed, or the session is open.
// In the first two the way back has already been taken when the constructor returns.
void MicronWrapper::enter(uint32_t, uint8_t sanction, const Bytes& pin) {
  uint32_t st = apdu_->switchToMicron();
  if (st == 0) {
    st = apdu_->selectMF();
    // Here the switch to Micron had worked and the selection had not, so the switch is undone;
    // after a failed switch there is nothing to undo.
    if (st != 0) apdu_->switchToRutoken();
  }
  if (st != 0) {
    tryRestoreRutokenAuth();
    status_ = SUPSYS_ERR_INVALID_PARAMETER;
    // Keeps the destructor from switching and logging in a second time.
    reverted_ = true;
    return;
  }
  // A session without a sanction stays on the Micron applet with status 0, and the destructor
  // still leads it back.
  if (sanction == kNoSanction) return;
  st = loginMicron(sanction, pin);
  if (st != 0) {
    status_ = st;
    // The result is dropped on purpose: status_ keeps the reason the login failed.
    revert();
    return;
  }
  // Recorded after a successful login, so revert logs out what enter logged in.
  sanctions_.insert(sanction);
}

// A failed revert (a card pulled, memory) must not end the process: it is traced, and the next
// carrier operation finds the applet unselected and selects the Rutoken applet again.
MicronWrapper::~MicronWrapper() {
  // A caller that needs to know whether the Rutoken login came back calls revert itself; the
  // destructor drops that code.
  if (reverted_) return;
  try {
    revert();
  } catch (const std::exception& e) {
    reverted_ = true;
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Micron applet: the Rutoken applet was not restored: %s", e.what());
  } catch (...) {
    reverted_ = true;
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Micron applet: the Rutoken applet was not restored");
  }
}

// Works once: a second call returns 0, whatever the first one returned.
uint32_t MicronWrapper::revert() {
  if (reverted_) return 0;
  // Set before the work, so an exception halfway does not make the destructor start over.
  reverted_ = true;
  // The logout belongs to the Micron applet and so comes before the switch. Its result and the
  // switch's are ignored; the caller gets the result of the login that follows.
  for (uint8_t s : sanctions_) apdu_->logoutMicron(s);
  sanctions_.clear();
  apdu_->switchToRutoken();
  return tryRestoreRutokenAuth();
}

// A PIN given through restore_with wins over the saved one. No saved PIN counts as success without
// a login, but a missing callback is returned as an error.
uint32_t MicronWrapper::tryRestoreRutokenAuth() {
  if (restore_given_) return apdu_->loginRutoken(kUserRights, restore_pin_.data(), restore_pin_.size());
  Bytes pin;
  uint32_t st = getStoredPin(ctx_, 0x22, pin);
  if (st == SUPSYS_ERR_NOT_FOUND) return 0;
  if (st != 0) return st;
  return apdu_->loginRutoken(kUserRights, pin.data(), pin.size());
}

uint32_t MicronWrapper::loginMicron(uint8_t sanction, const Bytes& pin) {
  if (!pin.empty()) return apdu_->loginMicron(sanction, pin);
  Bytes saved;
  uint32_t st = getStoredPin(ctx_, role_of_sanction(sanction), saved);
  // getStoredPin also answers SUPSYS_ERR_INVALID_PARAMETER for a bad length, so the callback
  // pointer is checked to single out the case with no callback. Both cases of having no PIN become
  // a code that says which login is needed.
  if (st == SUPSYS_ERR_NOT_FOUND || (st == SUPSYS_ERR_INVALID_PARAMETER && ctx_->provider_callback == nullptr)) {
    if (sanction == kUserSanction) return kUserLogin;
    if (sanction == kAdminSanction) return kAdminLogin;
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
  if (st != 0) return st;
  return apdu_->loginMicron(sanction, saved);
}

uint32_t MicronWrapper::logoutMicron(uint8_t sanction) {
  // Forgotten even if the card then refuses the logout, so revert does not try it again.
  sanctions_.erase(sanction);
  return apdu_->logoutMicron(sanction);
}

uint32_t MicronWrapper::changePin(uint8_t sanction, const Bytes& pin) { return apdu_->changePin(sanction, pin); }

// Sets the sanction's PIN back to the saved PIN of its own role.
uint32_t MicronWrapper::rollbackChangePin(uint8_t sanction) {
  // Works as a rollback while the saved PIN is still the old one, that is, before the new PIN is
  // saved.
  Bytes saved;
  uint32_t st = getStoredPin(ctx_, role_of_sanction(sanction), saved);
  if (st != 0) return st;
  return changePin(sanction, saved);
}

uint32_t MicronWrapper::selectCryptoDir(uint8_t dir) {
  if (dir != kPublicKeyDir && dir != kPrivateKeyDir) return SUPSYS_ERR_INVALID_PARAMETER;
  // The private keys are at 0001, 1000, 6002 and the public ones at 0001, 1000, 6001;
  // createMicronFS makes 1000 and the two folders in it.
  return apdu_->selectFromMF({0x0001, 0x1000, static_cast<uint16_t>(dir == kPublicKeyDir ? 0x6001 : 0x6002)});
}

// ---- keys ----

uint32_t MicronWrapper::createPrivateKey(char letter, bool agree, uint8_t id, Bytes& public_key) {
  // The file is created from its template, then the key pair is generated into it and public_key
  // filled, then the file is activated.
  uint32_t st = selectCryptoDir(kPrivateKeyDir);
  if (st != 0) return st;
  Buffer t = private_key_template(id, letter, agree, nullptr);
  st = apdu_->createXF(Bytes(t.begin(), t.end()));
  if (st == 0) st = apdu_->createPrivateKey(public_key);
  if (st == 0) st = apdu_->activateXF();
  return st;
}

uint32_t MicronWrapper::createPublicKey(char letter, bool agree, uint8_t id, const Bytes& public_key) {
  uint32_t st = selectCryptoDir(kPublicKeyDir);
  if (st != 0) return st;
  Buffer t = public_key_template(id, letter, agree, nullptr);
  st = apdu_->createXF(Bytes(t.begin(), t.end()));
  if (st == 0) st = apdu_->createPublicKey(public_key);
  if (st == 0) st = apdu_->activateXF();
  return st;
}

// The private key comes first because generating it yields the public key, which the second step
// stores under the same id.
uint32_t MicronWrapper::createGostKeyPair(char letter, bool agree, uint8_t id, Bytes& public_key) {
  uint32_t st = createPrivateKey(letter, agree, id, public_key);
  if (st != 0) return st;
  st = createPublicKey(letter, agree, id, public_key);
  if (st != 0) {
    // The half-made pair goes: its private key file is deleted again.
    if (selectCryptoDir(kPrivateKeyDir) == 0) apdu_->deleteFile(id);
    return st;
  }
  return 0;
}

// Removes one half of a pair; the public file with the same id needs deletePublicKey.
uint32_t MicronWrapper::deletePrivateKey(uint8_t id) {
  uint32_t st = selectCryptoDir(kPrivateKeyDir);
  return st != 0 ? st : apdu_->deleteFile(id);
}

uint32_t MicronWrapper::deletePublicKey(uint8_t id) {
  uint32_t st = selectCryptoDir(kPublicKeyDir);
  return st != 0 ? st : apdu_->deleteFile(id);
}

uint32_t MicronWrapper::selectKeyAndGetParams(uint8_t id, KeyParams& out, uint8_t dir) {
  if (dir != kPublicKeyDir && dir != kPrivateKeyDir) return SUPSYS_ERR_INVALID_PARAMETER;
  Bytes fcp;
  uint32_t st = apdu_->getFCPByPath({0x0001, 0x1000, static_cast<uint16_t>(dir == kPublicKeyDir ? 0x6001 : 0x6002), id},
                                    fcp);
  if (st != 0) return st;
  out.public_key.clear();
  if (dir == kPublicKeyDir) {
    st = apdu_->getPublicKey(id, out.public_key);
    if (st != 0) return st;
  }
  size_t n = 0;
  // The first two bytes are the outer tag and length; the search runs in the A5 template inside.
  const uint8_t* tags = element(0xA5, fcp.data() + 2, fcp.size() - 2, &n);
  if (tags == nullptr) return kBadAnswer;
  size_t m = 0;
  const uint8_t* v = element(0x85, tags, n, &m);
  if (v == nullptr || m < 1) return kBadAnswer;
  // Checked after the public key was read, so out.public_key may be filled although the call
  // fails.
  if (v[0] != 0x21) return 0xFFFE0003u;
  out.key_type = 0;
  v = element(0x86, tags, n, &m);
  if (v == nullptr || m < 1) return kBadAnswer;
  // A tag 86 value of 04 00 gives agree 1, and 00 00 gives 0.
  out.agree = (v[0] & 0x04) != 0 ? 1 : 0;
  // Tag 8E may be missing, which gives paramset 0; tags 85 and 86 are required.
  v = element(0x8E, tags, n, &m);
  out.paramset = v != nullptr && m >= 1 ? v[0] : 0;
  return 0;
}

// Asks for the first entry and then for the next until the card gives an error or an empty answer.
// The code that ended the walk is returned along with the ids, so a filled list can come with
// SUPSYS_ERR_NOT_FOUND.
uint32_t MicronWrapper::enumFilesAndFoldersInCurrentFolder(std::vector<uint16_t>& ids) {
  ids.clear();
  std::vector<uint16_t> found;
  for (bool first = true;; first = false) {
    Bytes fcp;
    uint32_t st = apdu_->getFCPInCurrentDir(first, fcp);
    if (st != 0 || fcp.empty()) {
      if (!first) ids = found;
      return st;
    }
    size_t n = 0;
    const uint8_t* body = fcp.data() + 2;
    const size_t body_len = fcp.size() - 2;
    // The value is not used; an entry without tag 82 is taken as malformed.
    if (element(0x82, body, body_len, &n) == nullptr) return kBadAnswer;
    const uint8_t* id = element(0x83, body, body_len, &n);
    if (id == nullptr || n < 2) return kBadAnswer;
    if (found.size() == kMaxListed) return SUPSYS_ERR_MORE_DATA;
    // High byte first: 60 01 becomes 0x6001. When an entry is malformed or the limit is reached,
    // ids stays empty.
    found.push_back(static_cast<uint16_t>(id[0] << 8 | id[1]));
  }
}

uint32_t MicronWrapper::getCryptoIds(uint8_t dir, std::vector<uint16_t>& ids) {
  ids.clear();
  uint32_t st = selectCryptoDir(dir);
  if (st != 0) return st;
  return enumFilesAndFoldersInCurrentFolder(ids);
}

uint32_t MicronWrapper::getAllKeyIds(std::vector<uint16_t>& ids) {
  ids.clear();
  for (uint8_t dir : {kPublicKeyDir, kPrivateKeyDir}) {
    std::vector<uint16_t> part;
    uint32_t st = getCryptoIds(dir, part);
    // An empty or absent folder is no error here. An id present in both folders is listed twice.
    if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) return st;
    ids.insert(ids.end(), part.begin(), part.end());
  }
  return 0;
}

// Picks the lowest gap above the smallest id in use. With no keys the list is 1, 5, 7, 9, B and
// the answer is 2; with 2, 3 and 4 taken it is 6.
uint32_t MicronWrapper::getFreeId(uint8_t& id) {
  std::vector<uint16_t> ids;
  uint32_t st = getAllKeyIds(ids);
  if (st != 0) return st;
  std::vector<unsigned> v;
  for (uint16_t x : ids) v.push_back(x & 0xFFu);
  for (unsigned reserved : {0x01u, 0x05u, 0x07u, 0x09u, 0x0Bu})
    if (std::find(v.begin(), v.end(), reserved) == v.end()) v.push_back(reserved);
  std::sort(v.begin(), v.end());
  // The reserved ids guarantee that v is not empty. This value stands when the list has no gap.
  unsigned candidate = v.back() + 1;
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    // Equal neighbours, as a key pair gives, are not a gap: 2, 2 fails the test.
    if (v[i + 1] >= v[i] + 2) {
      candidate = v[i] + 1;
      break;
    }
  }
  // 3F is the highest id handed out; on failure id is left unchanged.
  if (candidate > 0x3F) return kNoFreeId;
  id = static_cast<uint8_t>(candidate);
  return 0;
}

// The order is fixed: the folder, then the key chosen in it by mseSign, then the signature with
// that key. verify does the same in the public folder.
uint32_t MicronWrapper::sign(uint8_t id, const Bytes& hash, Bytes& signature) {
  uint32_t st = selectCryptoDir(kPrivateKeyDir);
  if (st == 0) st = apdu_->mseSign(id);
  if (st == 0) st = apdu_->sign(hash, signature);
  return st;
}

uint32_t MicronWrapper::verify(uint8_t id, const Bytes& hash, const Bytes& signature) {
  uint32_t st = selectCryptoDir(kPublicKeyDir);
  if (st == 0) st = apdu_->mseVerify(id);
  if (st == 0) st = apdu_->verify(hash, signature);
  return st;
}

// ---- the applet's initialisation path ----

uint32_t MicronWrapper::recreateMfFolder() {
  // The results of these three calls are ignored, so a token without the old folder can be set up
  // too; createXF decides the outcome.
  apdu_->selectRealMF();
  apdu_->select(static_cast<uint16_t>(0x3F02));
  apdu_->deleteFolder(0x3F01);
  Buffer t = applet_root_template();
  return apdu_->createXF(Bytes(t.begin(), t.end()));
}

// The PIN object is created, given its value and then activated, in that order.
uint32_t MicronWrapper::createPIN(const Bytes& pin, uint8_t sanction, uint8_t policy, uint8_t tag89) {
  if (policy < 1 || policy > 3) return SUPSYS_ERR_INVALID_PARAMETER;
  Buffer t = pin_template(sanction, policy, tag89);
  uint32_t st = apdu_->createXF(Bytes(t.begin(), t.end()));
  if (st == 0) st = apdu_->changePin(sanction, pin);
  if (st == 0) st = apdu_->activateXF();
  return st;
}

// Ends in the parent folder, so a sibling can be created next, as createMicronFS does with 6001
// and 6002.
uint32_t MicronWrapper::createMicronRegularFolder(uint16_t id, bool activate) {
  Buffer t = key_folder_template(id);
  uint32_t st = apdu_->createXF(Bytes(t.begin(), t.end()));
  if (st == 0 && activate) st = apdu_->activateXF();
  if (st == 0) st = apdu_->selectMicronParentFolder();
  return st;
}

uint32_t MicronWrapper::createMicronFS() {
  Buffer t = file_system_folder_template();
  uint32_t st = apdu_->createXF(Bytes(t.begin(), t.end()));
  // Not activated yet, because its subfolders are still to come; it is selected again, filled and
  // activated below. Folders are activated from the inside out.
  if (st == 0) st = createMicronRegularFolder(0x1000, false);
  if (st == 0) st = apdu_->select(static_cast<uint16_t>(0x1000));
  if (st == 0) st = createMicronRegularFolder(0x6001, true);
  if (st == 0) st = createMicronRegularFolder(0x6002, true);
  if (st == 0) st = apdu_->activateXF();
  if (st == 0) st = apdu_->selectMicronParentFolder();
  if (st == 0) st = apdu_->activateXF();
  return st;
}

uint32_t MicronWrapper::format(const Bytes& admin_pin, uint8_t admin_tag89, const Bytes& user_pin, uint8_t user_tag89,
                               uint8_t user_policy) {
  uint32_t st = recreateMfFolder();
  if (st == 0) st = createPIN(admin_pin, kAdminSanction, 1, admin_tag89);
  if (st == 0) st = createPIN(user_pin, kUserSanction, user_policy, user_tag89);
  // The new user PIN is logged in before the folders are built. user_pin must not be empty, or
  // loginMicron would take the saved PIN instead.
  if (st == 0) st = loginMicron(kUserSanction, user_pin);
  if (st == 0) st = createMicronFS();
  if (st == 0) st = apdu_->selectMF();
  if (st == 0) st = apdu_->activateXF();
  return st;
}

// A token without folder 0001 is initialised as well: the folder counts as deleted.
uint32_t MicronWrapper::init() {
  // Unlike format, this leaves the PINs alone and rebuilds folder 0001, so the keys stored under
  // it are lost.
  uint32_t st = apdu_->selectMF();
  if (st == 0) {
    st = apdu_->deleteFolder(0x0001);
    if (st == SUPSYS_ERR_NOT_FOUND) st = 0;
  }
  if (st == 0) st = createMicronFS();
  return st;
}

// The old user PIN is not needed: the PIN is unblocked first and then set to the new value.
uint32_t MicronWrapper::initPin(const Bytes& pin) {
  uint32_t st = apdu_->selectMF();
  if (st == 0) st = apdu_->unblockPin();
  if (st == 0) st = apdu_->changePin(kUserSanction, pin);
  return st;
}

uint32_t MicronWrapper::unblockPin() { return apdu_->unblockPin(); }

}  // namespace carriers::rutoken::micron
