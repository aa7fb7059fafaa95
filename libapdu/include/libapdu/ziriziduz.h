// The ZIRiziduz applet's layers: the named-tree file system, the PIN objects with their encrypted
// challenge answers and tickets, the RSA and NIST-curve key files, and the match-on-card
// fingerprint layer with the secure-BIO reader protocol.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "libapdu/apdu_definitions.h"
#include "libapdu/keys.h"
#include "libapdu/layers.h"
#include "libapdu/pin_families.h"

namespace libapdu {

class IApplet;

namespace ziriziduz {
inline constexpr uint16_t kMf = 0x3F00;
// The PKCS #11 directories and the token-information file.
inline const Path kPrivateDir{0x3F00, 0x3000, 0x3002};
inline const Path kPublicDir{0x3F00, 0x3000, 0x3001};
inline const Path kTokenInfo{0x3F00, 0x3000, 0xC000};
// The base directory of the named tree.
inline const Path kBasePath{0x3F00, 0x3000, 0x3002, 0x5000};
// Login-type codes.
inline constexpr uint8_t kLoginPin = 0x20, kLoginBio = 0x23, kLoginPinOrBio = 0x24, kLoginPinAndBio = 0x25;
}  // namespace ziriziduz

// The named tree below 3F00/3000/3002/5000 over the card's flat numbered directories, plain
// paths elsewhere; pieces of 255 bytes.
class CFSZiriziduz : public CFSCommon, public ILoginTypeSink {
 public:
  explicit CFSZiriziduz(IApplet& applet);

  void select(Path path) override;
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  void remove() override;
  CFileInfo info() override { return currentInfo; }
  std::vector<uint16_t> list(uint8_t kind) override;
  void selectByName(std::vector<uint16_t> name) override;
  void selectByFID(uint16_t id) override;
  void resize(uint16_t size) override;
  void read_bit(Bytes& chunk, uint16_t offset) override;
  void write_bit(const Bytes& chunk, uint16_t offset) override;
  uint32_t bit_size() override { return 255; }
  // Deletes the object selected on the card.
  virtual void removeSimple();

  void setLoginType(uint8_t type) override { loginType = type; }
  // The numbered identifier of the named directory of a relative path.
  uint16_t selectName(const Path& relative);
  void selectSimple(const Path& path);
  std::vector<uint16_t> listSimple(uint8_t kind);
  // Creates one object in the directory selected on the card.
  void createSimple(uint16_t id, CFileInfo info);

  // The 16-byte DF name of a relative path of at most eight identifiers (low byte first).
  static Bytes nameOf(const Path& relative);
  // The identifiers a DF name carries (cut or filled to 16 bytes, trailing zeros dropped).
  static Path pathOfName(const uint8_t* name, size_t length);

  const Path& current() const { return currentPath; }
  const Path& physical() const { return physicalPath; }
  const Path& named() const { return namePath; }
  const Bytes& attributes() const { return accessRules; }
  uint8_t login() const { return loginType; }

 private:
  enum class Reply { path, fid };
  void readSelectReply(const Bytes& reply, Reply form);
  void keepAccessInStep(const Bytes& rules);
  void selectBase();
  void selectNamed(const Path& relative);
  void removeNamedTree(const Path& kept);
  void createNamed(uint16_t id, const CFileInfo& info);
  Bytes send(const Bytes& command);  // data after a judged status word
  Bytes exchange(const Bytes& command);  // the whole reply, unjudged
  uint8_t userReference();

  IApplet& applet;
  Path currentPath, physicalPath;
  const Path basePath = ziriziduz::kBasePath;
  CFileInfo currentInfo{0, 0, 0xFF, 0xFF, 3};
  Path namePath;
  Bytes accessRules;
  uint8_t loginType = 0;
};

// PIN objects 3F00/00xx: counters from the object's control parameters, the verified state from
// the card's security status, the user PIN verified by an encrypted challenge answer, login
// tickets, card tickets, and change and unblock under secure messaging.
class CPinZiriziduz : public CPinCommon {
 public:
  explicit CPinZiriziduz(IApplet& applet) : CPinCommon(applet) {}

  void select(const Path& path) override;
  void login(const Bytes& pin) override;
  void change(const Bytes& pin) override;
  void unblock(const Bytes& pin) override;
  void logout() override;
  PinInfo info() override { return pinInfo; }
  uint8_t encoding() override { return 3; }
  Bytes challengeGet() override;
  void externalLogin(const Bytes& data) override;
  void externalLoginAuthenticateTicket(const Bytes& cardTicket) override;
  bool securityStatus(uint16_t reference) override;
  void loginAdmin(const Bytes& pin) override;
  void loginUser(const Bytes& pin, bool selectPinObject) override;
  Bytes loginUserGenerateTicket(const Bytes& pin, bool flag) override;

  static bool isZeroes(const uint8_t* bytes, size_t count);
  static bool isZeroes(const uint32_t* chars, size_t count);

 protected:
  void NamesInitProc() override;

 private:
  Bytes send(const Bytes& command);  // judged; the data alone
  Bytes selectObject(const Path& path);  // the select command's data
  Bytes encryptedResponse(const Bytes& pin);
  void verifyEncrypted(uint8_t p1, const Bytes& pin);
  template <class Send>
  void bookkeeping(Send&& sendIt);
  void loginTicket(const Bytes& text);
  std::vector<Bytes> verifiedRecords();

  Path selectedPath;
  uint16_t pinId = 0;
  PinInfo pinInfo{0, 0, 255, 255, 16};
  Path pinObjectPath;
};

// RSA and NIST-curve key files in the PKCS #11 directories under 3F00/3000.
class CCryZiriziduz : public CCryCommon {
 public:
  explicit CCryZiriziduz(IApplet& applet);

  void select(Path path) override;
  void create(uint16_t fid, CCryptoInfo info) override;
  CCryptoInfo info() override { return current; }
  std::vector<Path> list(uint16_t kind) override;
  Bytes encrypt(const Bytes& data) override;
  Bytes decrypt(const Bytes& data) override;
  uint8_t genKeyPair(uint8_t& reference, bool flag) override;
  Bytes signUseHashData(uint8_t& key, const Bytes& extra, const Bytes& hash, bool raw) override;
  Bytes genAgreementKey(const Bytes& peer, const Bytes& ukm, uint8_t& key, uint8_t& kind) override;
  CProviderInfo provider(uint16_t algorithm) override;

  // The key file of a key entry and of a key number, and a key entry's certificate object.
  static uint16_t keyFileOfEntry(uint16_t entry) { return uint16_t(((entry & 0x00FF) | 0x0040) + 1); }
  static uint16_t keyFileOfNumber(uint8_t number) { return uint16_t((number + 0x41) & 0xFF); }
  static uint16_t certificateOfEntry(uint16_t entry) { return uint16_t((entry & 0x00BF) | 0x8400); }
  // The 14.113-style create command body; exposed for byte-exact tests.
  Bytes keyFileCommand(uint16_t fid, const CCryptoInfo& record);

 private:
  Bytes send(const Bytes& command);  // judged; the data alone
  Bytes chained(const Bytes& command);
  Bytes selectKeyFile(uint16_t fid);
  Bytes decipher(const Bytes& data);
  std::vector<uint16_t>& sizesFor(uint16_t algorithm);

  CProviderInfo providerInfo{0x1001, {}, 3};
  std::map<uint16_t, std::vector<uint16_t>> sizes;  // by algorithm
  CCryptoInfo current;
  std::optional<uint16_t> selectedKeyFile;  // the key file of the key entry selected last
};

// Match on card: the fingerprint object 3F00/0023, templates from the host or from a reader with
// its own sensor (secure BIO), card tickets and ticket login.
class CBioZiriziduz : public IAppBio {
 public:
  explicit CBioZiriziduz(IApplet& applet) : applet(applet) {}

  void select(const Path& path) override;
  uint32_t loginType() override;
  Bytes getEnrolledFingers() override;
  Bytes readPublicBioData(uint8_t finger) override;
  Bytes appletMoC(const Bytes& verification, uint8_t finger) override;
  void enrollTemplate(const Bytes& publicData, const Bytes& bioTemplate, uint8_t finger) override;
  void eraseTemplate(uint8_t finger) override;
  void eraseTemplate(const Bytes& fingers) override;
  void loginByTicket(const Bytes& ticket) override;
  void unlock() override;
  bool secureBIO() override;
  bool secureBIOWaitForReadiness(Notify notify, Cancel cancel) override;
  bool secureBIOCaptureStart(bool flag, uint8_t mode) override;
  void secureBIOCaptureStatus(Bytes& status) override;
  bool secureBIOTransmitParams(uint16_t offset, uint16_t length) override;
  void secureBIOCapture(uint16_t& length, Notify notify, Cancel cancel, uint32_t* failReason) override;
  void secureBIOEnrollTemplate(uint16_t value, uint8_t finger, uint16_t placeholder) override;
  Bytes secureBIOGenerateTicket(uint8_t finger, uint16_t placeholder) override;
  bool supported(uint32_t* engine, uint32_t* method) override;

  // The matching engine the card is told of, and the text a secure-BIO reader names itself with.
  static constexpr const char* kEngineName = "Precise BioMatch 3.0";
  static constexpr const char* kReaderName = "JCR SecurBio";
  // The secure-BIO waits: one pause between status reads, and the limit of a wait without cancel.
  static constexpr uint32_t kPauseMs = 500;
  static constexpr uint32_t kReadinessLimitMs = 60000;
  static constexpr uint16_t kMaxPlaceholder = 125;

  const Path& path() const { return bioPath; }

 private:
  Bytes exchange(const Bytes& command);  // the whole reply, unjudged
  Bytes send(const Bytes& command);      // judged; the data alone
  Bytes sendChained(uint8_t ins, uint8_t p1, uint8_t lastCla, const Bytes& data);

  Path bioPath{0x3F00, 0x0023};
  IApplet& applet;
};

}  // namespace libapdu
