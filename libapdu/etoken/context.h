// The eToken-family carrier: the model descriptors, the carrier context of one connect and the
// mapping of token-library statuses to carrier statuses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "carriers/abi.h"
#include "libapdu/bytes.h"
#include "libapdu/layers.h"
#include "libapdu/sender.h"
#include "libapdu/token.h"
#include "libapdu/token_type.h"

namespace etoken {

using libapdu::Bytes;
using libapdu::Path;

// Carrier statuses the module answers beside the framework's.
inline constexpr uint32_t kDamagedFile = 1392;
inline constexpr uint32_t kNotSupported = 0x80090029u;
inline constexpr uint32_t kNoRoom = 0x80090023u;
inline constexpr uint32_t kExists = 0x8009000Fu;
inline constexpr uint32_t kBadLength = 0x80090020u;
inline constexpr uint32_t kWrongPin = 0x8010006Bu;
inline constexpr uint32_t kPinBlocked = 0x8010006Cu;
inline constexpr uint32_t kNoPin = 0x8010002Au;
inline constexpr uint32_t kUserLogin = 0x252D1220u;
inline constexpr uint32_t kAdminLogin = 0x252D1210u;
inline constexpr uint32_t kOpenFolderAgain = 0x252D1303u;
inline constexpr uint32_t kChangeUserPin = 0x252D1420u;
inline constexpr uint32_t kChangeAdminPin = 0x252D1410u;

// A token-library status (a status word, a library code or a transport status) as a carrier status.
uint32_t ETOKERR_TO_SUPERR(uint32_t code);

// The model descriptor of one registration: its names and the ATR its record carries.
class ISCardInfo {
 public:
  virtual ~ISCardInfo() = default;
  virtual ISCardInfo* Clone() const = 0;
  virtual const char* GetIDName() const = 0;
  virtual const char* GetIDPrefix() const = 0;
  virtual const uint8_t* GetATR() const = 0;
  virtual const uint8_t* GetATRMask() const = 0;
  virtual size_t GetATRSize() const = 0;
};

// A descriptor over one token-type record.
template <const libapdu::TTokenType& Record, const char* Name, const char* Prefix>
class TModelInfo : public ISCardInfo {
 public:
  ISCardInfo* Clone() const override { return new TModelInfo(); }
  const char* GetIDName() const override { return Name; }
  const char* GetIDPrefix() const override { return Prefix; }
  const uint8_t* GetATR() const override { return Record.atr; }
  const uint8_t* GetATRMask() const override { return Record.atrMask; }
  size_t GetATRSize() const override { return Record.atrLength; }
};

// The carrier state of one connect: the token object over the reader's send functions, the
// applets of the two applet numbers, authentication and the open folder and file.
class TETokenContext {
 public:
  enum class AppletMode : uint32_t { storage = 0, crypto = 1 };

  static TETokenContext* CreateObject(const ISCardInfo& model);
  explicit TETokenContext(const ISCardInfo& model);
  virtual ~TETokenContext();
  TETokenContext(const TETokenContext&) = delete;
  TETokenContext& operator=(const TETokenContext&) = delete;

  // Binding and applets.
  uint32_t bind_with_etok(TSCardInfoConnectCarrier* record);
  uint32_t select_applet(uint32_t number);
  bool IsSafeNetDevice(uint16_t type);
  uint32_t duplicate(TETokenContext** out);
  // What the card selection is known to be lasts one capture (the core locks once per capture).
  void forget_selection() { selectionKnown = false; }

  bool isNzkMode() const;
  bool isSupportSESPAKE() const { return selectedApplet == libapdu::applet_type::fkn; }
  bool isSupportDH() const { return isNzkMode() && supportDH; }
  uint32_t getSMType();
  uint32_t getAuthState() const { return authState; }
  uint32_t getDefFknPassState() const { return defFknPassState; }

  // Authentication.
  uint32_t get_password_info(TReaderInfoAuthInfo* rec);
  uint32_t set_auth_info(TReaderInfoAuthInfo* rec);
  uint32_t set_sm_state(uint32_t state);
  uint32_t get_current_sespake_counters(TReaderParamCounters* rec);
  uint32_t login(TReaderInfoLoginAscii* rec);
  bool IsNeedPinChange();
  uint32_t chng_pin(const std::string& pin);
  void UpdatePINSettingsAfterChangePin();
  uint32_t logout();
  uint32_t first_step_sespake(TReaderInfoAuthChallenge* rec);
  uint32_t second_step_sespake(TReaderInfoAuthChallenge* rec);

  // Names, folders and files.
  uint32_t form_etok_id(std::string& out);
  uint32_t get_etok_name(std::string& out);
  uint32_t enum_folder_begin(uint32_t mode);
  uint32_t enum_folder_next(TReaderInfoFolderEnum* rec);
  uint32_t enum_folder_close();
  uint32_t open_folder(const TReaderInfoFolderOpen* rec);
  uint32_t close_folder() { return 0; }
  uint32_t delete_folder();
  uint32_t open_file(const TReaderInfoOpen* rec);
  uint32_t close_file() { return 0; }
  uint32_t read_file(TReaderInfoRead* rec);
  uint32_t write_file(TReaderInfoWrite* rec);
  uint32_t get_fsize(uint64_t& size);
  uint32_t chng_fsize(uint64_t& size);
  uint32_t delete_file(const TReaderInfoUnlink* rec);
  static uint16_t Str2DirName(const std::string& name);
  static int CP1251toUTF8(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity);

  // On-token keys.
  uint32_t gen_key_pair(TReaderFkcKeyGen* rec);
  uint32_t signature(TReaderFkcSignInfo* rec);
  uint32_t gen_agreement_key(TReaderAgreeInfo* rec);
  static void addMaskToAgrKey(const uint8_t* a, const uint8_t* b, uint8_t* result, size_t count);

  // For the tests: the context's state.
  uint16_t selected() const { return selectedApplet; }
  const std::vector<uint16_t>& candidates() const { return folderCandidates; }
  const Path& folder() const { return folderPath; }
  const Path& file() const { return filePath; }
  bool pinSaved() const { return !savedPin.empty(); }

 private:
  // Runs one operation, answering library errors through the status mapping and anything else as 87.
  template <class F>
  uint32_t guarded(F&& f);
  void build_candidates();
  uint32_t build_applet_modes();
  void getKT2SettingsForNZKMode();
  uint32_t select_crypto_applet(uint16_t type);
  void forget_card_state();

  libapdu::IToken& tok();
  bool on_ziriziduz() const { return selectedApplet == libapdu::applet_type::ziriziduz; }
  // Selects a directory, or a file of the open folder, as the applet family does.
  void select_dir(const Path& path);
  void select_file(const Path& path);
  // The open folder and file selected again when the card's selection is not known.
  void reselect_folder();
  void reselect_file();
  std::vector<uint16_t> folder_ids() const;
  Path root() const;
  uint8_t user_pin_reference();
  libapdu::CFileInfo container_file_info(uint32_t number, uint16_t size);
  uint32_t access_for_read();
  uint32_t access_for_write();
  // The key-reference file of the open folder selected (created when asked and absent).
  void select_key_reference(bool create);
  uint8_t key_number_of(uint32_t slot);
  uint32_t file_op_error(uint32_t status);

  std::unique_ptr<ISCardInfo> modelInfo;
  libapdu::CZudaveRozAPDUSender* sender = nullptr;
  TSendAPDU plainSend = nullptr;
  TSendSecureAPDU secureSend = nullptr;
  TSupSysEContext_* readerContext = nullptr;
  Bytes modelAtr;
  bool bound = false;
  std::unique_ptr<libapdu::IToken> token;
  uint16_t selectedApplet = 0;
  std::string uniqueId;
  std::string tokenName;
  Bytes savedPin;
  bool supportDH = false;
  uint32_t smState = 0;
  Path folderPath;
  Path filePath;
  bool selectionKnown = false;
  const uint16_t largeCandidateCount = 36;
  const uint16_t candidateCount = 10;
  const uint16_t gost2FolderLimit = 10;
  std::vector<uint16_t> folderCandidates;
  std::vector<uint16_t> enumList;
  size_t enumCount = 0;
  bool rootListed = false;
  std::vector<uint16_t> knownFolders;
  int32_t mode = 1;
  uint32_t authState = 0;
  uint32_t defFknPassState = 0;
  std::map<AppletMode, uint16_t> appletModes;
};

// The applet type codes in the order the probe tries them.
extern const uint16_t APPLET_PROBE_ORDER[8];

// The factory default password of a role (0x10 the administrator, 0x20 the user), from its
// setting; empty for another role.
std::string factory_password(uint32_t role);

}  // namespace etoken
