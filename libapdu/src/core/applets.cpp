/*
 * Assembles the applet classes for the supported cards by replacing the default layers of IApplet
 * with card-specific ones. A static checkIfExist probes a sender without an applet object, by ATR
 * for the Pro models and by a SELECT of the AID for the others. The constructor then installs the
 * layers, selectTokenApp selects the application on the card, and init, where defined, runs the
 * first commands. Since init works through the installed layers and the selected application, it
 * has to come last. Layers a constructor does not replace stay the IApplet defaults.
 */
#include "libapdu/applets.h"

#include "libapdu/exception.h"
#include "libapdu/info.h"
#include "libapdu/label.h"
#include "libapdu/pack.h"
#include "libapdu/session.h"
#include "libapdu/layer_factory.h"
#include "libapdu/token_type.h"

namespace libapdu {

namespace {

// Stricter than the error layers: any word but 90 00 is a no, and so is a reply too short to hold
// one.
bool ends_in_9000(const Bytes& reply) {
  return reply.size() >= 2 && reply[reply.size() - 2] == 0x90 && reply.back() == 0x00;
}

// Compares addresses, not contents, so it works on the reference returned by fromAtr and would
// fail on a copy of a token type.
bool is_pro_model(const TTokenType& t) {
  return &t == &TTokenType::TAladdinPro16 || &t == &TTokenType::TAladdinPro32 || &t == &TTokenType::TAladdinPro42 ||
         &t == &TTokenType::TAladdinPro42b;
}

// The Java SELECT is sent once more with Le 00 after 6A 86, or with SW2 as Le after 6C xx.
void java_select(ISender& sender, const Bytes& command, Bytes& reply) {
  sender.send(command, reply);
  // A reply without a status word is left as it is for the caller to judge.
  if (reply.size() < 2) return;
  const uint8_t sw1 = reply[reply.size() - 2], sw2 = reply.back();
  if (sw1 == 0x6A && sw2 == 0x86) {
    // The retry starts from a copy of the command and overwrites reply, so the caller sees the
    // second answer. There is no third attempt.
    Bytes again = command;
    again.push_back(0x00);
    sender.send(again, reply);
  } else if (sw1 == 0x6C) {
    Bytes again = command;
    again.push_back(sw2);
    sender.send(again, reply);
  }
}

}  // namespace

Bytes CAppletByName::selectCommand(const Bytes& aid) {
  Bytes c{0x00, 0xA4, 0x04, 0x00};
  add_1(c, aid);
  return c;
}

// Raises on a refusal through the error layer, unlike answersSelect, which reports it as false.
void CAppletByName::selectTokenApp() { sendChecked(selectCommand(aid_)); }

// Works on a bare sender, so no error layer takes part. The SELECT is really sent: after a true
// result the probed application is the current one on the card.
bool CAppletByName::answersSelect(ISender& sender, const Bytes& aid, bool javaRetries) {
  Bytes reply;
  if (javaRetries)
    java_select(sender, selectCommand(aid), reply);
  else
    sender.send(selectCommand(aid), reply);
  return ends_in_9000(reply);
}

// PRO ------------------------------------------------------------------------------------------

CAppletPro::CAppletPro(ISender* sender) : IApplet(sender) {
  // A null sender is looked up as an empty ATR instead of being dereferenced.
  const TTokenType& model = TTokenType::fromAtr(sender != nullptr ? sender->atr() : Bytes{});
  if (!is_pro_model(model)) ExternalRaise(status::not_offered);
  replace(error_, std::make_unique<CErrorPro>());
  replace(info_, std::make_unique<CInfoPro>(*this));
  replace(label_, std::make_unique<CLabelPro>(*this));
  replace(pack_, std::make_unique<CPackPro>(*this));
  // The 16 and 32 models get their crypto layer here. The 42 models get the Pro4 file and PIN
  // layers, and their crypto layer waits for init, which must first ask the card about FIPS.
  if (&model == &TTokenType::TAladdinPro16 || &model == &TTokenType::TAladdinPro32) {
    replace(fs_, makeLayer(FsClass::CFSPro, *this));
    replace(pin_, makeLayer(PinClass::CPinPro, *this));
    replace(crypto_, makeLayer(CryClass::CCryPro, *this));
  } else {
    replace(fs_, makeLayer(FsClass::CFSPro4, *this));
    replace(pin_, makeLayer(PinClass::CPinPro4, *this));
  }
}

// Decides from the ATR alone; no SELECT is needed as for the applets found by name.
bool CAppletPro::checkIfExist(ISender& sender) { return is_pro_model(TTokenType::fromAtr(sender.atr())); }

// Reads a data object under 3F00/6666, sends one more command if its first byte is 10, and then
// chooses the crypto layer.
void CAppletPro::init() {
  if (!fs_) ExternalRaise(status::not_offered);
  fs_->select({0x3F00, 0x6666});
  const Bytes data = sendForData({0x00, 0xCA, 0x01, 0x83, 0x00});
  // Goes back to 3F00 before the data is judged, so the raise for empty data also leaves the root
  // selected.
  fs_->select({0x3F00});
  if (data.empty()) ExternalRaise(status::malformed);
  if (data[0] == 0x10) sendChecked({0x80, 0x10, 0x00, 0x00});
  if (!info_) ExternalRaise(status::not_offered);
  info_->isFips();
  const bool fips = info_->isFips();
  // The crypto layer depends on the card's answer, which the constructor does not ask for. Crypto
  // calls made before init reach whatever layer was there earlier.
  replace(crypto_, makeLayer(fips ? CryClass::CCryPro4Fips : CryClass::CCryPro4, *this));
}

// Java, Java card manager ----------------------------------------------------------------------

const Bytes CAppletJava::aid{0xA0, 0x00, 0x00, 0x03, 0x12, 0x02, 0x02};

CAppletJava::CAppletJava(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorJava>());
  replace(fs_, makeLayer(FsClass::CFSJava, *this));
  replace(pin_, makeLayer(PinClass::CPinJava, *this));
  replace(info_, std::make_unique<CInfoJava>(*this));
  replace(label_, std::make_unique<CLabelJava>(*this));
  replace(pack_, std::make_unique<CPackJava>(*this));
  replace(crypto_, makeLayer(CryClass::CCryJava, *this));
}

// Replaces the plain SELECT of the base class with the retrying one, so it accepts the same cards
// as checkIfExist. Only the final reply reaches the error layer.
void CAppletJava::selectTokenApp() {
  // java_select takes the sender by reference, so a null one has to be caught here.
  if (sender_ == nullptr || !error_) ExternalRaise(status::not_offered);
  Bytes reply;
  java_select(*sender_, selectCommand(aid_), reply);
  error_->raiseSW(error_->extractSW(reply));
}

void CAppletJava::init() {
  if (!info_) ExternalRaise(status::not_offered);
  info_->isFips();
}

// The true asks for the same retries that selectTokenApp makes.
bool CAppletJava::checkIfExist(ISender& sender) { return answersSelect(sender, aid, true); }

// The same AID that the biometric layer selects as the issuer domain.
const Bytes CAppletJavaManager::aid{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};

// Installs just the error and info layers; file, PIN and the other calls go to the IApplet
// defaults.
CAppletJavaManager::CAppletJavaManager(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorJava>());
  replace(info_, std::make_unique<CInfoJavaManager>(*this));
}

bool CAppletJavaManager::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

// ZIRiziduz ------------------------------------------------------------------------------------

const Bytes CAppletZiriziduz::aid{0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};

CAppletZiriziduz::CAppletZiriziduz(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorZiriziduz>());
  replace(fs_, makeLayer(FsClass::CFSZiriziduz, *this));
  replace(pin_, makeLayer(PinClass::CPinZiriziduz, *this));
  replace(info_, std::make_unique<CInfoZiriziduz>(*this));
  replace(label_, std::make_unique<CLabelZiriziduz>(*this));
  replace(pack_, std::make_unique<CPackZiriziduz>(*this));
  replace(crypto_, makeLayer(CryClass::CCryZiriziduz, *this));
  replace(bio_, makeLayer(BioClass::CBioZiriziduz, *this));
  // Points into the object owned by fs_, so it must be renewed if fs_ is ever replaced. It is null
  // when the file layer does not implement ILoginTypeSink, which init checks.
  ziriziduzFs = dynamic_cast<ILoginTypeSink*>(fs_.get());
}

// Logs out, checks a version-like condition in file 3F00/3000/C000 and passes the card's login
// type to the file layer.
void CAppletZiriziduz::init() {
  pin_->logout();
  fs_->select({0x3F00, 0x3000, 0xC000});
  const CFileInfo file = fs_->info();
  // Byte 97 is tested below, so the file needs at least 98 bytes.
  if (file.size < 98) ExternalRaise(0x6400);
  Bytes content(file.size);
  fs_->read(content, 0);
  // Values 0 to 3 are refused with 6400; 4 and above go on.
  if (content[97] <= 3) ExternalRaise(0x6400);
  if (!info_) ExternalRaise(status::not_offered);
  info_->isFips();
  // loginType selects another file on the card, so it has to stay after the read of C000.
  const uint32_t type = bio_->loginType();
  if (ziriziduzFs == nullptr) ExternalRaise(status::not_offered);
  // Nothing is lost by the mask: the biometric layer returns one of its one-byte codes or 0.
  ziriziduzFs->setLoginType(uint8_t(type & 0xFF));
}

bool CAppletZiriziduz::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

// GOST, Zivud ----------------------------------------------------------------------------------

const Bytes CAppletGost::aid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x01, 0x01, 0x01, 0x06, 0x02};

// No crypto layer is installed, so crypto() stays the IApplet default for this card.
CAppletGost::CAppletGost(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorGost>());
  replace(fs_, makeLayer(FsClass::CFSGost, *this));
  replace(pin_, makeLayer(PinClass::CPinGost, *this));
  replace(info_, std::make_unique<CInfoGost>(*this));
  replace(label_, std::make_unique<CLabelGost>(*this));
  replace(pack_, std::make_unique<CPackGost>(*this));
}

void CAppletGost::init() {
  // sendChecked leaves the status word in the reply, so 16 bytes mean at least 14 bytes of data.
  if (sendChecked({0x80, 0x15, 0x10, 0x00, 0x01, 0x01}).size() < 16) ExternalRaise(0x6400);
}

bool CAppletGost::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

const Bytes CAppletZivud::aid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x04, 0x01};

CAppletZivud::CAppletZivud(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorZivud>());
  replace(fs_, makeLayer(FsClass::CFSZivud, *this));
  replace(pin_, makeLayer(PinClass::CPinZivud, *this));
  replace(info_, std::make_unique<CInfoZivud>(*this));
  replace(label_, std::make_unique<CLabelZivud>(*this));
  replace(pack_, std::make_unique<CPackZivud>(*this));
  replace(crypto_, makeLayer(CryClass::CCryZivud, *this));
}

void CAppletZivud::init() {
  if (!info_) ExternalRaise(status::not_offered);
  info_->isFips();
}

bool CAppletZivud::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

// DataStore, GOST-2, FKN -------------------------------------------------------------------------

const Bytes CAppletDataStore::aid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x03, 0x01};

// Starts with the first file layer; switchToFileSystem can exchange it later. Pack and crypto stay
// the defaults.
CAppletDataStore::CAppletDataStore(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorDataStore>());
  replace(fs_, makeLayer(FsClass::CFSDataStore, *this));
  replace(pin_, makeLayer(PinClass::CPinDataStore, *this));
  replace(info_, std::make_unique<CInfoDataStore>(*this));
  replace(label_, std::make_unique<CLabelDataStore>(*this));
}

// Takes 1 for the first file layer and 2 for the second; any other id leaves the present layer in
// place without an error. Either accepted id builds a fresh layer, even if that kind is already
// installed.
void CAppletDataStore::switchToFileSystem(uint16_t id) {
  if (id == 1) replace(fs_, makeLayer(FsClass::CFSDataStore, *this));
  if (id == 2) replace(fs_, makeLayer(FsClass::CFSDataStore_v2, *this));
}

bool CAppletDataStore::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

const Bytes CAppletGost2::aid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x01, 0x01};

CAppletGost2::CAppletGost2(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorGost2>());
  replace(fs_, makeLayer(FsClass::CFSGost2, *this));
  replace(pin_, makeLayer(PinClass::CPinGost2, *this));
  replace(info_, std::make_unique<CInfoGost2>(*this));
  replace(label_, std::make_unique<CLabelGost2>(*this));
  replace(crypto_, makeLayer(CryClass::CCryGost2, *this));
  // The session layer is built on this applet; ~IApplet resets it first, while the layers it may
  // use still exist.
  replace(session_, std::make_unique<CSessionGost2>(*this));
}

// The data is not used, but a refusal raises and so makes init fail.
void CAppletGost2::init() { sendChecked({0x80, 0x38, 0x20, 0x00, 0x00}); }

bool CAppletGost2::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

// Differs from CAppletGost2::aid in the last byte alone, 03 against 01, so the full length must be
// sent to tell the two apart.
const Bytes CAppletFKN::aid{0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x01, 0x03};

// Has the same set of layers as CAppletGost2, in FKN variants, but no init of its own here.
CAppletFKN::CAppletFKN(ISender* sender) : CAppletByName(sender, aid) {
  replace(error_, std::make_unique<CErrorFKN>());
  replace(fs_, makeLayer(FsClass::CFSFKN, *this));
  replace(pin_, makeLayer(PinClass::CPinFKN, *this));
  replace(info_, std::make_unique<CInfoFKN>(*this));
  replace(label_, std::make_unique<CLabelFKN>(*this));
  replace(crypto_, makeLayer(CryClass::CCryFKN, *this));
  replace(session_, std::make_unique<CSessionFKN>(*this));
}

bool CAppletFKN::checkIfExist(ISender& sender) { return answersSelect(sender, aid); }

}  // namespace libapdu
