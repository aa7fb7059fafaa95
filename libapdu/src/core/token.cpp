/*
 * Gives the caller one token object that owns the card sender and holds one current applet. The
 * three ways to change applet build on each other: useAsApplet creates the object, switchToApplet
 * also selects it on the card, and selectApplet also runs its init. The layer getters then ask the
 * current applet and raise not_offered when it returns no layer. Applets receive the sender as a
 * raw pointer, so the sender has to outlive them.
 */
#include "libapdu/token.h"

#include "libapdu/applets.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

// The applet borrows the sender and does not own it. An unknown type throws instead of giving a
// null pointer.
std::unique_ptr<IApplet> make_applet(uint16_t type, ISender* sender) {
  switch (type) {
    case applet_type::pro: return std::make_unique<CAppletPro>(sender);
    case applet_type::java: return std::make_unique<CAppletJava>(sender);
    case applet_type::javaManager: return std::make_unique<CAppletJavaManager>(sender);
    case applet_type::ziriziduz: return std::make_unique<CAppletZiriziduz>(sender);
    case applet_type::gost: return std::make_unique<CAppletGost>(sender);
    case applet_type::zivud: return std::make_unique<CAppletZivud>(sender);
    case applet_type::dataStore: return std::make_unique<CAppletDataStore>(sender);
    case applet_type::gost2: return std::make_unique<CAppletGost2>(sender);
    case applet_type::fkn: return std::make_unique<CAppletFKN>(sender);
    default: ExternalRaise(status::not_offered);
  }
}

template <class Layer>
Layer& present(Layer* layer) {
  if (layer == nullptr) ExternalRaise(status::not_offered);
  return *layer;
}

}  // namespace

// Takes over the sender: the caller's pointer is empty afterwards.
std::unique_ptr<IToken> IToken::create(std::unique_ptr<ISender>& sender) {
  return std::make_unique<CToken>(std::move(sender));
}

// Starts with a plain IApplet, so applet() has an object to return before the first selection.
CToken::CToken(std::unique_ptr<ISender> sender)
    : currentApplet(std::make_unique<IApplet>()), ownedSender(std::move(sender)) {}

CToken::~CToken() {
  // The applet goes first, while the sender it points to still exists.
  currentApplet.reset();
  ownedSender.reset();
}

// Asks through the applet class's static check and leaves currentApplet as it is.
bool CToken::checkIfExist(uint16_t type) {
  if (!ownedSender) ExternalRaise(status::not_offered);
  ISender& s = *ownedSender;
  switch (type) {
    case applet_type::pro: return CAppletPro::checkIfExist(s);
    case applet_type::java: return CAppletJava::checkIfExist(s);
    case applet_type::javaManager: return CAppletJavaManager::checkIfExist(s);
    case applet_type::ziriziduz: return CAppletZiriziduz::checkIfExist(s);
    case applet_type::gost: return CAppletGost::checkIfExist(s);
    case applet_type::zivud: return CAppletZivud::checkIfExist(s);
    case applet_type::dataStore: return CAppletDataStore::checkIfExist(s);
    case applet_type::gost2: return CAppletGost2::checkIfExist(s);
    case applet_type::fkn: return CAppletFKN::checkIfExist(s);
    default: ExternalRaise(status::not_offered);
  }
}

void CToken::useAsApplet(uint16_t type) {
  if (!ownedSender) ExternalRaise(status::not_offered);
  // Built before the old applet is replaced: if the type is unknown, the throw leaves the current
  // applet in place.
  std::unique_ptr<IApplet> next = make_applet(type, ownedSender.get());
  currentApplet = std::move(next);
}

void CToken::switchToApplet(uint16_t type) {
  useAsApplet(type);
  // If the selection throws, the new applet object stays current and the previous one is already
  // gone.
  currentApplet->selectTokenApp();
}

void CToken::selectApplet(uint16_t type) {
  switchToApplet(type);
  currentApplet->init();
}

IApplet& CToken::applet() {
  if (!currentApplet) ExternalRaise(status::security);
  return *currentApplet;
}

void CToken::switchToFileSystem(uint16_t id) { applet().switchToFileSystem(id); }
IAppFS& CToken::fs() { return present(applet().fs()); }
IAppPin& CToken::pin() { return present(applet().pin()); }
IAppInfo& CToken::info() { return present(applet().info()); }
IAppLabel& CToken::label() { return present(applet().label()); }
IAppCrypto& CToken::crypto() { return present(applet().crypto()); }
IAppBio& CToken::bio() { return present(applet().bio()); }
IAppSession& CToken::session() { return present(applet().session()); }

ISender& CToken::sender() {
  // Called for its check alone: without an applet this raises security before the sender is looked
  // at.
  applet();
  if (!ownedSender) ExternalRaise(status::not_offered);
  return *ownedSender;
}

}  // namespace libapdu
