// The carrier context: binding to a card, the applet probe and the two applet roles, the copy,
// and the status mapping.
#include <algorithm>
#include <cstring>

#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/etoken/context.h"
#include "libapdu/etoken/guarded.h"

namespace etoken {

namespace at = libapdu::applet_type;

// Connects a context to the reader's send functions, finds the applets the card answers to and
// gives them the storage and crypto roles. bind_with_etok comes first; the first select_applet
// then probes in this order and keeps the result in appletModes until the next binding. The order
// matters, because the first ordinary applet found takes storage. A completed switch drops the
// saved PIN and all that was remembered of the card. duplicate builds a second context with a
// token object of its own over the same reader.
const uint16_t APPLET_PROBE_ORDER[8] = {at::dataStore, at::pro, at::java, at::zivud,
                                        at::ziriziduz, at::gost,  at::gost2, at::fkn};

namespace {

constexpr char kCryptModeSetting[] = "\\config\\parameters\\EnableNativeTokenCryptMode";

// The two models whose tokens keep 36 container folders.
const uint8_t kJacartaLtAtr[] = {0x3B, 0xDC, 0x18, 0xFF, 0x81, 0x11, 0xFE, 0x80, 0x73, 0xC8,
                                 0x21, 0x13, 0x66, 0x01, 0x06, 0x01, 0x30, 0x80, 0x01, 0x8D};
const uint8_t kJacartaAtr[] = {0x3B, 0xDC, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73,
                               0xC8, 0x21, 0x13, 0x66, 0x01, 0x06, 0x11, 0x59, 0x00, 0x01, 0x28};

// The size is compared first, so equal does not read past the end of b.
bool same_bytes(const Bytes& a, const uint8_t* b, size_t n) {
  return a.size() == n && std::equal(a.begin(), a.end(), b);
}

// A setting that cannot be read counts as off.
bool crypt_mode_enabled() {
  int32_t v = 0;
  return support_registry_get_long(kCryptModeSetting, &v) == 0 && v != 0;
}

bool is_functional(uint16_t type) { return type == at::gost2 || type == at::fkn; }

// The card production life-cycle data of the Java tokens that are refused alone.
const uint8_t kRefusedCplc[2][6] = {{0x40, 0x90, 0x78, 0x71, 0x12, 0x91}, {0x40, 0x90, 0x79, 0x01, 0x12, 0x91}};

}  // namespace

// The reader's statuses pass unchanged; otherwise the low 16 bits decide, so 00016A82 is not found
// just like 6A82. What the switch leaves over passes if it has all bits of 252D1000, as 252D1220
// does, and becomes a module failure if not.
uint32_t ETOKERR_TO_SUPERR(uint32_t code) {
  if (code >= 0x80100001u && code <= 0x801000FFu) return code;  // the reader's own statuses
  switch (code & 0xFFFFu) {
    case 0x6200: case 0x6286: case 0x6B00: case 0x6F00: return SUPSYS_ERR_MODULE_FAILURE;
    case 0x6281: case 0x6282: case 0x6283: return kDamagedFile;
    case 0x6900: return kUserLogin;
    case 0x6300: return kWrongPin;
    case 0x6400: case 0x6A84: return kNoRoom;
    case 0x6983: return kPinBlocked;
    case 0x6A82: return SUPSYS_ERR_NOT_FOUND;
    case 0x6A89: return kExists;
    case 0xFFFF: return 0x80100065u;
    default: break;
  }
  if ((code & 0x252D1000u) == 0x252D1000u) return code;
  return SUPSYS_ERR_MODULE_FAILURE;
}

TETokenContext* TETokenContext::CreateObject(const ISCardInfo& model) {
  try {
    return new TETokenContext(model);
  } catch (...) {
    return nullptr;
  }
}

TETokenContext::TETokenContext(const ISCardInfo& model) : modelInfo(model.Clone()) {}

TETokenContext::~TETokenContext() = default;

// Before binding there is no token, and the throw gives every caller one common way out.
libapdu::IToken& TETokenContext::tok() {
  if (!token) throw libapdu::CAException(libapdu::status::security);
  return *token;
}

bool TETokenContext::isNzkMode() const { return is_functional(selectedApplet) && mode == 1; }

uint32_t TETokenContext::getSMType() {
  if (selectedApplet != at::fkn) return 0;
  return tok().info().getSespakeSMProtocol() == 2 ? 2 : 0;
}

// Ten identifiers, CC00 to CC09, or 36 for the two listed models, CC00 to CC23.
void TETokenContext::build_candidates() {
  folderCandidates.clear();
  const bool large = same_bytes(modelAtr, kJacartaLtAtr, sizeof(kJacartaLtAtr)) ||
                     same_bytes(modelAtr, kJacartaAtr, sizeof(kJacartaAtr));
  const uint16_t n = large ? largeCandidateCount : candidateCount;
  for (uint16_t i = 0; i < n; ++i) folderCandidates.push_back(uint16_t(0xCC00 | i));
}

uint32_t TETokenContext::bind_with_etok(TSCardInfoConnectCarrier* record) {
  return guarded([&] {
    plainSend = record->SendAPDU;
    secureSend = record->SendSecureAPDU;
    readerContext = record->reader_ctx;
    modelAtr.assign(modelInfo->GetATR(), modelInfo->GetATR() + modelInfo->GetATRSize());
    token.reset();
    auto owned = std::make_unique<libapdu::CZudaveRozAPDUSender>(plainSend, secureSend, readerContext, modelAtr);
    // sender does not own the object; it is taken here because ownership moves on through
    // transport in the next lines.
    sender = owned.get();
    std::unique_ptr<libapdu::ISender> transport(std::move(owned));
    token = libapdu::IToken::create(transport);
    selectedApplet = 0;
    // Matches the numbers select_applet accepts, 0 for storage and 1 for crypto, whether or not
    // the card has both.
    record->applets = 2;
    build_candidates();
    appletModes.clear();
    authState = 0;
    savedPin.clear();
    forget_card_state();
    bound = readerContext != nullptr;
    return 0u;
  });
}

void TETokenContext::forget_card_state() {
  uniqueId.clear();
  tokenName.clear();
  folderPath.clear();
  filePath.clear();
  knownFolders.clear();
  rootListed = false;
  selectionKnown = false;
}

// Support starts at version 2.5.4: 2.5.3 is too old, while 2.6.0 and 3.0.0 pass. A short version
// or an error means no support and does not fail the probe. The card is left on gost2.
void TETokenContext::getKT2SettingsForNZKMode() {
  supportDH = false;
  try {
    tok().switchToApplet(at::gost2);
    const Bytes v = tok().info().version(2);
    if (v.size() < 3) return;
    supportDH = v[0] > 2 || (v[0] == 2 && (v[1] > 5 || (v[1] == 5 && v[2] >= 4)));
  } catch (...) {
    supportDH = false;
  }
}

// True means the token is refused. A first version byte of 9 or more is enough; below that, reply
// bytes 3 to 8 are compared with the refused list. A short reply lets the token through, but a
// failed exchange refuses it. The card is left on the manager applet, so select_applet has to
// switch afterwards.
bool TETokenContext::IsSafeNetDevice(uint16_t type) {
  if (type != at::java) return false;
  tok().switchToApplet(at::javaManager);
  const Bytes version = tok().info().version(1);
  if (!version.empty() && version[0] >= 9) return true;
  try {
    libapdu::CZudaveRozAPDUSender second(plainSend, secureSend, readerContext, modelAtr);
    Bytes reply;
    second.send(Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}, reply);
    if (reply.size() < 2 + 9) return false;
    for (const auto& cplc : kRefusedCplc)
      if (std::equal(cplc, cplc + 6, reply.begin() + 3)) return true;
    return false;
  } catch (...) {
    return true;
  }
}

uint32_t TETokenContext::build_applet_modes() {
  std::vector<uint16_t> found;
  for (uint16_t type : APPLET_PROBE_ORDER) {
    try {
      tok().switchToApplet(type);
    } catch (...) {
      continue;
    }
    found.push_back(type);
    // Reaching an ordinary applet ends the login, so the state must not go on claiming one.
    if (!is_functional(type)) authState = 0;
  }
  if (found.empty()) return SUPSYS_ERR_NOT_FOUND;
  const bool crypt = crypt_mode_enabled();
  auto free_role = [&](AppletMode m) { return appletModes.find(m) == appletModes.end(); };
  if (found.size() == 1) {
    const uint16_t type = found.front();
    if (type == at::fkn) {
      appletModes[AppletMode::crypto] = type;
      supportDH = true;
    } else if (type == at::gost2) {
      appletModes[AppletMode::storage] = type;
      if (crypt) {
        appletModes[AppletMode::crypto] = type;
        getKT2SettingsForNZKMode();
      }
    } else {
      if (IsSafeNetDevice(type)) return SUPSYS_ERR_NOT_FOUND;
      appletModes[AppletMode::storage] = type;
    }
    return 0;
  }
  for (uint16_t type : found) {
    if (type == at::gost2) {
      if (crypt && free_role(AppletMode::crypto)) {
        appletModes[AppletMode::crypto] = type;
        getKT2SettingsForNZKMode();
      }
      if (free_role(AppletMode::storage)) appletModes[AppletMode::storage] = type;
    } else if (type == at::fkn) {
      // fkn takes the crypto role even from gost2: with java, gost2 and fkn found, storage goes to
      // java and crypto to fkn.
      appletModes[AppletMode::crypto] = type;
      supportDH = true;
    } else if (free_role(AppletMode::storage) || appletModes[AppletMode::storage] == at::gost2) {
      appletModes[AppletMode::storage] = type;
    }
  }
  return 0;
}

uint32_t TETokenContext::select_crypto_applet(uint16_t type) {
  if (type == at::gost2) {
    tok().switchToApplet(type);
    return 0;
  }
  try {
    // Secure messaging is off during the switch to fkn and comes back afterwards if it was in use.
    sender->setSMState(0);
    tok().switchToApplet(at::fkn);
    if (smState == 1) sender->setSMState(1);
    defFknPassState = 0;
    const Bytes b = tok().info().value(6);
    // Two flags of 0 or 1 become bits 0 and 1, so 1 and 1 give 3. Other values leave the 0 set
    // above, and no PIN change is asked for.
    if (b.size() >= 2 && b[0] <= 1 && b[1] <= 1) defFknPassState = uint32_t(b[0] + 2 * b[1]);
    return 0;
  } catch (const libapdu::CAException& e) {
    // The core must not go on with the storage applet believing it holds the crypto one.
    if (e.code == RDR_STATUS_SM_LOST) {
      sender->setSMState(0);
      authState = 0;
      return RDR_STATUS_SM_LOST;
    }
    return ETOKERR_TO_SUPERR(e.code);
  }
}

uint32_t TETokenContext::select_applet(uint32_t number) {
  return guarded([&]() -> uint32_t {
    mode = int32_t(number);
    selectionKnown = false;
    if (appletModes.empty())
      if (uint32_t st = build_applet_modes()) {
        // A half-filled map would pass for a finished probe; emptied, it makes the next call probe
        // again.
        appletModes.clear();
        return st;
      }
    uint16_t type = 0;
    if (number == 1) {
      auto it = appletModes.find(AppletMode::crypto);
      if (it == appletModes.end() || !is_functional(it->second)) return SUPSYS_ERR_NOT_FOUND;
      type = it->second;
      if (uint32_t st = select_crypto_applet(type)) return st;
    } else if (number == 0) {
      auto it = appletModes.find(AppletMode::storage);
      if (it == appletModes.end()) return SUPSYS_ERR_NOT_FOUND;
      type = it->second;
      tok().switchToApplet(type);
      // gost2 can hold both roles, so its login outlives the change to storage; other applets lose
      // it.
      if (type != at::gost2) authState = 0;
    } else {
      return SUPSYS_ERR_NOT_FOUND;
    }
    // Set after the switch has succeeded, so a failed one leaves the former applet recorded.
    selectedApplet = type;
    savedPin.clear();
    forget_card_state();
    return 0u;
  });
}

// The copy keeps the open folder and file but starts logged out, with the selection unknown and no
// applet roles, so its first select_applet probes again. The saved PIN goes along if this context
// is logged in. The caller owns the result, and out is not written on failure.
uint32_t TETokenContext::duplicate(TETokenContext** out) {
  return guarded([&] {
    std::unique_ptr<TETokenContext> copy(new TETokenContext(*modelInfo));
    copy->bound = bound;
    copy->folderPath = folderPath;
    copy->filePath = filePath;
    copy->knownFolders = knownFolders;
    if (authState != 0) copy->savedPin = savedPin;
    copy->rootListed = rootListed;
    copy->uniqueId = uniqueId;
    copy->plainSend = plainSend;
    copy->secureSend = secureSend;
    copy->readerContext = readerContext;
    copy->selectedApplet = selectedApplet;
    copy->mode = mode;
    copy->modelAtr = modelAtr;
    copy->build_candidates();
    if (bound) {
      auto owned = std::make_unique<libapdu::CZudaveRozAPDUSender>(plainSend, secureSend, readerContext, modelAtr);
      copy->sender = owned.get();
      std::unique_ptr<libapdu::ISender> transport(std::move(owned));
      copy->token = libapdu::IToken::create(transport);
      if (selectedApplet != 0) {
        copy->token->switchToApplet(selectedApplet);
        // Both contexts share one card, so the copy's switch to an ordinary applet ends this
        // context's login too.
        if (!is_functional(selectedApplet)) authState = 0;
      }
    }
    *out = copy.release();
    return 0u;
  });
}

}  // namespace etoken
