// The layer interfaces of an applet. Every base operation raises 0xFACE (the family does not offer
// it); each interface has a static stub object for adapters that lack a layer. The families
// implement them in classes of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "libapdu/apdu_definitions.h"
#include "libapdu/bytes.h"

namespace libapdu {

using Path = std::vector<uint16_t>;

// The description of one file on the token.
struct CFileInfo {
  uint8_t type = 0;  // 1 elementary file, 2 directory, 4 a ZIRiziduz key file, 0 none
  uint16_t size = 0;
  uint8_t readAccess = 0;   // 0 anyone; else the reference of the PIN that must be presented
  uint8_t writeAccess = 0;
  uint8_t extra = 0;        // 3 from every producer
};

class IAppFS {
 public:
  virtual ~IAppFS() = default;
  virtual void select(Path path);
  virtual void create(uint16_t id, CFileInfo info, const Bytes& data);
  virtual void remove();
  virtual CFileInfo info();
  virtual std::vector<uint16_t> list(uint8_t kind);
  // Fills the whole buffer from the current file, starting at offset.
  virtual void read(Bytes& buffer, uint16_t offset);
  virtual void write(const Bytes& data, uint16_t offset);
  virtual void selectByName(std::vector<uint16_t> name);
  virtual void selectByFID(uint16_t id);
  virtual void resize(uint16_t size);
  virtual void factoryReset(const Bytes& code);
  static IAppFS stub;
};

// The base of every family file system: read and write go in chunks of bit_size bytes.
class CFSCommon : public IAppFS, public IAPDUDefinitions {
 public:
  // A non-empty transfer with a chunk size of 0, or one that would pass offset 65535, raises
  // 0x6B00 before any chunk moves.
  void read(Bytes& buffer, uint16_t offset) override;
  void write(const Bytes& data, uint16_t offset) override;
  virtual void read_bit(Bytes& chunk, uint16_t offset) = 0;
  virtual void write_bit(const Bytes& chunk, uint16_t offset) = 0;
  virtual uint32_t bit_size() = 0;
};

// The ZIRiziduz file system takes the login type the biometric layer reports.
class ILoginTypeSink {
 public:
  virtual ~ILoginTypeSink() = default;
  virtual void setLoginType(uint8_t type) = 0;
};

struct PinInfo {
  uint16_t minLength = 0;
  uint16_t maxLength = 0;
  uint8_t triesLeft = 255;
  uint8_t triesMax = 255;
  uint8_t verified = 16;  // 255 verified, 0 not, 16 not read yet
};

class IAppPin {
 public:
  virtual ~IAppPin() = default;
  virtual void select(const Path& path);
  virtual void login(const Bytes& pin);
  virtual void change(const Bytes& pin);
  virtual void unblock(const Bytes& pin);
  virtual void logout();
  virtual PinInfo info();
  virtual const Path& pathUser();
  virtual const Path& pathAdmin();
  virtual const Path& pathGlobal();
  virtual uint8_t encoding();
  virtual Bytes challengeGet();
  virtual void externalLogin(const Bytes& response);
  virtual void externalLoginAuthenticateTicket(const Bytes& ticket);
  virtual bool securityStatus(uint16_t reference);
  virtual void loginAdmin(const Bytes& pin);
  virtual void loginUser(const Bytes& pin, bool flag);
  virtual Bytes loginUserGenerateTicket(const Bytes& pin, bool flag);
  static const Path EmptyPath;
  static IAppPin stub;
};

// One key container as the library sees it.
struct CCryptoInfo {
  uint16_t algorithm = 0;  // 0x1001 RSA, 0x1007 elliptic curve
  uint16_t keyLength = 0;
  uint8_t pinReference = 255;
  Bytes id, certificate, publicKey, publicExponent, modulus;
  Bytes privateKey, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
  uint8_t keySpec = 0;  // 1 exchange, 2 signature, 3 not told
  Path path;
};

struct CProviderInfo {
  uint16_t algorithm = 0;
  std::vector<uint16_t> keySizes;
  uint8_t usage = 0;
};

class IAppCrypto {
 public:
  virtual ~IAppCrypto() = default;
  virtual void select(Path path);
  virtual void create(uint16_t reference, CCryptoInfo info);
  virtual void remove();
  virtual CCryptoInfo info();
  virtual std::vector<Path> list(uint16_t kind);
  virtual Bytes encrypt(const Bytes& data);
  virtual Bytes decrypt(const Bytes& data);
  virtual uint8_t genKeyPair(uint8_t& parameter, bool flag);
  virtual void removeKeyPair(uint8_t& key, uint8_t kind);
  virtual Bytes getPublicKey(uint8_t& kind, uint8_t& key);
  virtual Bytes getListCryptObjects(uint8_t& kind, uint8_t& key);
  virtual void startHash(uint8_t& algorithm);
  virtual void continueHash(const Bytes& data);
  virtual Bytes finishHash();
  virtual Bytes signUseHashData(uint8_t& key, const Bytes& extra, const Bytes& hash, bool flag);
  virtual Bytes genAgreementKey(const Bytes& peer, const Bytes& ukm, uint8_t& key, uint8_t& kind);
  virtual CProviderInfo provider(uint16_t algorithm);
  static IAppCrypto stub;
};

class IAppBio {
 public:
  using Notify = std::function<void(uint8_t)>;
  using Cancel = std::function<bool()>;
  virtual ~IAppBio() = default;
  virtual void select(const Path& path);
  virtual uint32_t loginType();
  virtual Bytes getEnrolledFingers();
  virtual Bytes readPublicBioData(uint8_t finger);
  virtual Bytes appletMoC(const Bytes& verification, uint8_t finger);
  virtual void enrollTemplate(const Bytes& publicData, const Bytes& bioTemplate, uint8_t finger);
  virtual void eraseTemplate(uint8_t finger);
  virtual void eraseTemplate(const Bytes& fingers);
  virtual void loginByTicket(const Bytes& ticket);
  virtual void unlock();
  virtual bool secureBIO();
  virtual bool secureBIOWaitForReadiness(Notify notify, Cancel cancel);
  virtual bool secureBIOCaptureStart(bool flag, uint8_t value);
  virtual void secureBIOCaptureStatus(Bytes& status);
  virtual bool secureBIOTransmitParams(uint16_t offset, uint16_t length);
  virtual void secureBIOCapture(uint16_t& length, Notify notify, Cancel cancel, uint32_t* failReason);
  virtual void secureBIOEnrollTemplate(uint16_t value, uint8_t finger, uint16_t placeholder);
  virtual Bytes secureBIOGenerateTicket(uint8_t finger, uint16_t placeholder);
  virtual bool supported(uint32_t* engine, uint32_t* method);
  static IAppBio stub;
};

class IAppInfo {
 public:
  virtual ~IAppInfo() = default;
  virtual Bytes rnd(uint64_t n);
  virtual bool isFips();
  virtual Bytes version(uint8_t kind);
  virtual Bytes id(uint8_t kind);
  virtual uint8_t color();
  virtual uint32_t memoryFree();
  virtual uint32_t memoryTotal();
  virtual Bytes value(uint8_t tag);
  virtual int32_t getSespakeSMProtocol();
  virtual Bytes getSespakeSMInfo(uint8_t record);
  virtual void setSespakeSMInfo(const Bytes& prefix, uint8_t index, const Bytes& salt, const Bytes& point,
                                uint8_t role);
  static IAppInfo stub;
};

class IAppLabel {
 public:
  virtual ~IAppLabel() = default;
  virtual Bytes read();
  virtual void write(const Bytes& label);
  virtual uint32_t encoding();
  static IAppLabel stub;
};

class IAppSession {
 public:
  virtual ~IAppSession() = default;
  virtual Bytes startSetZudaveRozSM(const Bytes& point, uint8_t role);
  virtual Bytes finishSetZudaveRozSM(const Bytes& confirmation);
  virtual uint8_t getStatusSM();
  virtual void setStatusSM(const uint8_t& status);
  virtual void setStrictSession(const Bytes& data);
  virtual void setStandartSession(const Bytes& data);
  virtual void setLimitedSession();
  virtual void setOfflineSession();
  virtual void endSession();
  static IAppSession stub;
};

class IAppPack {
 public:
  virtual ~IAppPack() = default;
  virtual void sm(const Bytes& command, Bytes& answer);
  virtual void chain(const Bytes& command, Bytes& answer);
  virtual Bytes keyGet(uint64_t slot);
  virtual void keyClear();
  virtual void keySet(uint64_t slot, Bytes key);
  virtual void keySave();
  virtual void keyRestore();
};

}  // namespace libapdu
