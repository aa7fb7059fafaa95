// The base bodies of the layer interfaces: an operation the family lacks raises 0xFACE.
#include "libapdu/layers.h"

#include <algorithm>

#include "libapdu/exception.h"

namespace libapdu {

namespace {
// Being noreturn is what lets the bodies below promise a value or a reference without a return
// statement. It must therefore throw on every path; returning from it would be undefined
// behaviour.
[[noreturn]] void lacking() { ExternalRaise(status::not_offered); }
}  // namespace

// One shared object of the interface type itself, so calls on it run the base bodies below. Code
// that holds a reference to it gets an exception from the operation instead of having to test for
// null.
IAppFS IAppFS::stub;
void IAppFS::select(Path) { lacking(); }
void IAppFS::create(uint16_t, CFileInfo, const Bytes&) { lacking(); }
void IAppFS::remove() { lacking(); }
CFileInfo IAppFS::info() { lacking(); }
// The throw keeps "cannot list" apart from an empty list, which would mean that there are no
// files.
std::vector<uint16_t> IAppFS::list(uint8_t) { lacking(); }
// The buffer is not touched before the throw, so its old contents and size remain.
void IAppFS::read(Bytes&, uint16_t) { lacking(); }
void IAppFS::write(const Bytes&, uint16_t) { lacking(); }
void IAppFS::selectByName(std::vector<uint16_t>) { lacking(); }
void IAppFS::selectByFID(uint16_t) { lacking(); }
void IAppFS::resize(uint16_t) { lacking(); }
void IAppFS::factoryReset(const Bytes&) { lacking(); }

// Has static storage, so a reference to it stays good while the program runs. It is defined ahead
// of the stub and so is initialised no later than it.
const Path IAppPin::EmptyPath;
IAppPin IAppPin::stub;
void IAppPin::select(const Path&) { lacking(); }
void IAppPin::login(const Bytes&) { lacking(); }
void IAppPin::change(const Bytes&) { lacking(); }
void IAppPin::unblock(const Bytes&) { lacking(); }
void IAppPin::logout() { lacking(); }
PinInfo IAppPin::info() { lacking(); }
// The three path getters return references, and there is no object here they could refer to;
// throwing avoids having to invent one.
const Path& IAppPin::pathUser() { lacking(); }
const Path& IAppPin::pathAdmin() { lacking(); }
const Path& IAppPin::pathGlobal() { lacking(); }
uint8_t IAppPin::encoding() { lacking(); }
Bytes IAppPin::challengeGet() { lacking(); }
void IAppPin::externalLogin(const Bytes&) { lacking(); }
void IAppPin::externalLoginAuthenticateTicket(const Bytes&) { lacking(); }
// Throws rather than answering false, so a family without this query is not mistaken for one that
// denies access.
bool IAppPin::securityStatus(uint16_t) { lacking(); }
void IAppPin::loginAdmin(const Bytes&) { lacking(); }
void IAppPin::loginUser(const Bytes&, bool) { lacking(); }
Bytes IAppPin::loginUserGenerateTicket(const Bytes&, bool) { lacking(); }

IAppCrypto IAppCrypto::stub;
void IAppCrypto::select(Path) { lacking(); }
void IAppCrypto::create(uint16_t, CCryptoInfo) { lacking(); }
void IAppCrypto::remove() { lacking(); }
CCryptoInfo IAppCrypto::info() { lacking(); }
std::vector<Path> IAppCrypto::list(uint16_t) { lacking(); }
Bytes IAppCrypto::encrypt(const Bytes&) { lacking(); }
Bytes IAppCrypto::decrypt(const Bytes&) { lacking(); }
// The reference argument keeps the caller's value when this throws; the same holds for the other
// crypto operations that take references.
uint8_t IAppCrypto::genKeyPair(uint8_t&, bool) { lacking(); }
void IAppCrypto::removeKeyPair(uint8_t&, uint8_t) { lacking(); }
Bytes IAppCrypto::getPublicKey(uint8_t&, uint8_t&) { lacking(); }
Bytes IAppCrypto::getListCryptObjects(uint8_t&, uint8_t&) { lacking(); }
void IAppCrypto::startHash(uint8_t&) { lacking(); }
void IAppCrypto::continueHash(const Bytes&) { lacking(); }
Bytes IAppCrypto::finishHash() { lacking(); }
Bytes IAppCrypto::signUseHashData(uint8_t&, const Bytes&, const Bytes&, bool) { lacking(); }
Bytes IAppCrypto::genAgreementKey(const Bytes&, const Bytes&, uint8_t&, uint8_t&) { lacking(); }
CProviderInfo IAppCrypto::provider(uint16_t) { lacking(); }

IAppBio IAppBio::stub;
void IAppBio::select(const Path&) { lacking(); }
uint32_t IAppBio::loginType() { lacking(); }
Bytes IAppBio::getEnrolledFingers() { lacking(); }
Bytes IAppBio::readPublicBioData(uint8_t) { lacking(); }
Bytes IAppBio::appletMoC(const Bytes&, uint8_t) { lacking(); }
void IAppBio::enrollTemplate(const Bytes&, const Bytes&, uint8_t) { lacking(); }
void IAppBio::eraseTemplate(uint8_t) { lacking(); }
// Both overloads need a base body. A derived class that declares only one of them hides the other
// under its own type, but calls through IAppBio still find both.
void IAppBio::eraseTemplate(const Bytes&) { lacking(); }
void IAppBio::loginByTicket(const Bytes&) { lacking(); }
void IAppBio::unlock() { lacking(); }
// Even this yes-or-no question throws, so callers must be ready for the exception and cannot count
// on false.
bool IAppBio::secureBIO() { lacking(); }
bool IAppBio::secureBIOWaitForReadiness(Notify, Cancel) { lacking(); }
bool IAppBio::secureBIOCaptureStart(bool, uint8_t) { lacking(); }
void IAppBio::secureBIOCaptureStatus(Bytes&) { lacking(); }
bool IAppBio::secureBIOTransmitParams(uint16_t, uint16_t) { lacking(); }
void IAppBio::secureBIOCapture(uint16_t&, Notify, Cancel, uint32_t*) { lacking(); }
void IAppBio::secureBIOEnrollTemplate(uint16_t, uint8_t, uint16_t) { lacking(); }
Bytes IAppBio::secureBIOGenerateTicket(uint8_t, uint16_t) { lacking(); }
// The two output pointers are left unwritten, so values the caller put there before the call
// survive.
bool IAppBio::supported(uint32_t*, uint32_t*) { lacking(); }

IAppInfo IAppInfo::stub;
Bytes IAppInfo::rnd(uint64_t) { lacking(); }
// Throwing keeps "unknown" apart from "not FIPS".
bool IAppInfo::isFips() { lacking(); }
Bytes IAppInfo::version(uint8_t) { lacking(); }
Bytes IAppInfo::id(uint8_t) { lacking(); }
uint8_t IAppInfo::color() { lacking(); }
uint32_t IAppInfo::memoryFree() { lacking(); }
uint32_t IAppInfo::memoryTotal() { lacking(); }
Bytes IAppInfo::value(uint8_t) { lacking(); }
int32_t IAppInfo::getSespakeSMProtocol() { lacking(); }
Bytes IAppInfo::getSespakeSMInfo(uint8_t) { lacking(); }
void IAppInfo::setSespakeSMInfo(const Bytes&, uint8_t, const Bytes&, const Bytes&, uint8_t) { lacking(); }

IAppLabel IAppLabel::stub;
Bytes IAppLabel::read() { lacking(); }
void IAppLabel::write(const Bytes&) { lacking(); }
uint32_t IAppLabel::encoding() { lacking(); }

IAppSession IAppSession::stub;
Bytes IAppSession::startSetZudaveRozSM(const Bytes&, uint8_t) { lacking(); }
Bytes IAppSession::finishSetZudaveRozSM(const Bytes&) { lacking(); }
uint8_t IAppSession::getStatusSM() { lacking(); }
void IAppSession::setStatusSM(const uint8_t&) { lacking(); }
void IAppSession::setStrictSession(const Bytes&) { lacking(); }
void IAppSession::setStandartSession(const Bytes&) { lacking(); }
void IAppSession::setLimitedSession() { lacking(); }
void IAppSession::setOfflineSession() { lacking(); }
void IAppSession::endSession() { lacking(); }

// No stub object is defined for IAppPack here, unlike the interfaces above. The output argument is
// left as it was when this throws.
void IAppPack::sm(const Bytes&, Bytes&) { lacking(); }
void IAppPack::chain(const Bytes&, Bytes&) { lacking(); }
Bytes IAppPack::keyGet(uint64_t) { lacking(); }
void IAppPack::keyClear() { lacking(); }
void IAppPack::keySet(uint64_t, Bytes) { lacking(); }
void IAppPack::keySave() { lacking(); }
void IAppPack::keyRestore() { lacking(); }

// Chunked transfers. The offset of every chunk stays inside the 16-bit range: a transfer that
// would wrap is refused before anything moves.
namespace {

// Called once before the first chunk moves, so a refused transfer has changed neither the buffer
// nor the card.
void check_transfer(size_t size, uint16_t offset, uint32_t chunk) {
  // An empty transfer passes even with a zero chunk size, because the loops of the callers then
  // never run.
  if (size == 0) return;
  // A zero chunk would leave the callers' loops standing still. The sum is taken in size_t and the
  // limit is inclusive: offset 0xFF00 with 0x100 bytes gives 0x10000 and passes, its last byte
  // lying at 0xFFFF, while 0x101 bytes are refused.
  if (chunk == 0 || size_t(offset) + size > 0x10000) ExternalRaise(status::wrong_shape);
}

}  // namespace

// The size of the buffer on entry is the number of bytes wanted. If read_bit throws part way, the
// chunks already copied stay in the buffer.
void CFSCommon::read(Bytes& buffer, uint16_t offset) {
  // Taken once, so the check and every step of the loop use the same chunk size.
  const uint32_t n = bit_size();
  check_transfer(buffer.size(), offset, n);
  Bytes chunk(n);
  for (size_t p = 0; p < buffer.size(); p += n) {
    // The last chunk is cut to what is left: 600 bytes with n = 250 are read as 250, 250 and 100.
    chunk.resize(std::min<size_t>(n, buffer.size() - p));
    // The cast loses nothing, because check_transfer has shown that offset + p is at most 0xFFFF.
    read_bit(chunk, uint16_t(offset + p));
    std::copy(chunk.begin(), chunk.end(), buffer.begin() + long(p));
  }
}

// Chunks go out in ascending order and nothing is rolled back: if write_bit throws on the third
// chunk, the first two have already been handed over.
void CFSCommon::write(const Bytes& data, uint16_t offset) {
  const uint32_t n = bit_size();
  check_transfer(data.size(), offset, n);
  Bytes chunk;
  for (size_t p = 0; p < data.size(); p += n) {
    // The minimum keeps the end iterator inside data on the last, shorter chunk.
    chunk.assign(data.begin() + long(p), data.begin() + long(p + std::min<size_t>(n, data.size() - p)));
    write_bit(chunk, uint16_t(offset + p));
  }
}

}  // namespace libapdu
