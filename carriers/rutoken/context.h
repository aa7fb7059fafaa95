// The carrier context every Rutoken model works through, the model constants and operations, and
// the handlers the function tables route to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "carriers/abi.h"

namespace carriers::rutoken {

class ApduProcesserBase;

// Model type numbers (3 does not exist).
enum ModelType : int32_t {
  kRutokenS = 0,
  kRutokenEcp = 1,
  kRutokenLite = 2,
  kRutokenEcpSc = 4,
  kRutokenLiteSc2 = 5,
  kRutokenPinPad = 6,
  kRutokenFkcOld = 7,
  kRutokenEcpMicron = 8,
  kRutokenEcpMicronSc = 9,
  kRutokenNfc = 10,
};

enum _ERutokenApplet : uint32_t { kFileApplet = 0, kCryptApplet = 1, kPkcsApplet = 2, kNoApplet = 4 };

// Statuses of this module.
constexpr uint32_t kNoAppletSelected = 0x80090005u;
constexpr uint32_t kBadAnswer = 0xFFFE0001u;
constexpr uint32_t kNoParam = 0x80090029u;
constexpr uint32_t kExists = 0x8009000Fu;
constexpr uint32_t kNoRoom = 0x80090023u;
constexpr uint32_t kBadName = 0x8010001Cu;
constexpr uint32_t kBadPinLength = 0x8010002Au;
constexpr uint32_t kWrongPin = 0x8010006Bu;
constexpr uint32_t kPinBlocked = 0x8010006Cu;
constexpr uint32_t kCancelled = 0x8010006Eu;
constexpr uint32_t kCardRemoved = 0x80100069u;
constexpr uint32_t kAdminLogin = 0x252D1210u;
constexpr uint32_t kUserLogin = 0x252D1220u;
constexpr uint32_t kModuleFailure = 0x8009001Du;
constexpr uint32_t kInternal = 0x80090020u;
constexpr uint32_t kBadHashLength = 0x80090004u;
constexpr uint32_t kBadKey = 0x80090003u;
constexpr uint32_t kBadContainer = 0x80090016u;

// What a model's register function passes and what its constants hold.
struct TUniquePrefixesBlock {
  const char* file;
  const char* crypt;
  const char* pkcs;
};

struct TAtrInfoBlock {
  const uint8_t* atr;
  const uint8_t* mask;
  uint8_t length;
};

struct ModelRow {
  int32_t type;
  const char* display_name;
  const char* model_key;  // the configuration path's model element, index 1 of the catalogue row
  TUniquePrefixesBlock prefixes;
  TAtrInfoBlock atr;
};

// The row of a model type, or null for a type outside the table.
const ModelRow* model_row(int32_t type);
// "\config\KeyCarriers\<model key>\Default".
std::string config_path_of(int32_t type);

class InstallToConfigFunctor {
 public:
  virtual ~InstallToConfigFunctor() = default;
  virtual uint32_t operator()(int32_t folders) const = 0;
};

// Writes ATR, mask, the seven file sizes and the folder list under the model's path.
class SingleConnectInstallToConfigFunctor : public InstallToConfigFunctor {
 public:
  SingleConnectInstallToConfigFunctor(TAtrInfoBlock atr, std::string path) : atr_(atr), path_(std::move(path)) {}
  uint32_t operator()(int32_t folders) const override;

 private:
  TAtrInfoBlock atr_;
  std::string path_;
};

// Writes the "Folders" list of N folder names.
class SetFoldersFunctor {
 public:
  explicit SetFoldersFunctor(std::string path) : path_(std::move(path)) {}
  uint32_t operator()(int32_t folders) const;

 private:
  std::string path_;
};

// The folder list text for N folders: 0A00\0B00\... (15 names outside 1..31, empty for N < 0).
std::string folder_list(int32_t folders);

class TTokenConstHandler {
 public:
  explicit TTokenConstHandler(int32_t type);
  uint32_t status() const { return status_; }
  uint32_t GetRegistrationConfigPath(std::string& out) const {
    out = path_;
    return 0;
  }
  const std::string& path() const { return path_; }
  uint32_t GetUniquePrefix(uint32_t applet, std::string& out) const;
  uint32_t ChangeFolderAmountInConfig(int32_t folders) const;
  uint32_t RegisterTokenInConfig(int32_t folders) const;
  uint16_t visualize_flags() const { return visualize_ ? visualize_() : 0; }

 private:
  uint32_t status_ = 0;
  std::string path_;
  uint16_t (*visualize_)() = nullptr;
  std::unique_ptr<InstallToConfigFunctor> install_;
  std::unique_ptr<SetFoldersFunctor> folders_;
  TUniquePrefixesBlock prefixes_{};
};

uint16_t get_common_visualize_flags();
uint16_t get_pinpad_visualize_flags();

struct TRuTokenContext_;

// The per-model operations.
class TTokenDynamicHandler {
 public:
  TTokenDynamicHandler(int32_t type, TRuTokenContext_* ctx);
  ~TTokenDynamicHandler();
  uint32_t status() const { return status_; }
  uint32_t GetFileSize(uint16_t file, uint64_t kept, uint64_t* size) const;
  uint32_t AddAuthTypes(uint32_t* word) const;
  uint32_t GetFkcFlags(bool gost2012, uint32_t* word) const;
  uint32_t GetPinInfo(uint8_t role, bool* utf8, uint16_t* min, uint16_t* max) const;

 private:
  int32_t type_;
  uint32_t status_ = 0;
  TRuTokenContext_* ctx_;
  std::unique_ptr<ApduProcesserBase> processor_;
};

struct KeySlot {
  uint8_t agree = 0;
  uint8_t confirm = 0;
  uint32_t curve = 0;
  uint16_t id = 0;
  uint8_t exchange_oid = 0;
  uint8_t permission = 0;
};

struct MapFileElt {
  char name[262];
  uint16_t folder;
  uint16_t kx;
  uint16_t sig;
  uint8_t flags;
};

struct CryptoPath {
  uint8_t path[256];
  uint8_t length = 0;
  bool read = false;
};

// The data the PIN-pad signs: a block of bytes with the value the token computed for it.
struct HashedData {
  std::vector<uint8_t> data;
  std::vector<uint8_t> value;
};

struct DataPool4Hash {
  HashedData previous;
  HashedData current;
};

struct PkcsKeyPair {
  uint16_t object = 0;
  std::vector<uint8_t> key_id;
  std::vector<uint8_t> certificate;
  uint16_t folder = 0;
};

// One PIN-pad hash object.
struct PinPadHash {
  uint32_t algid = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> value;
  bool valued = false;
};

struct TRuTokenContext_ {
  TRuTokenContext_(int32_t type, std::string internal);
  ~TRuTokenContext_();

  std::vector<MapFileElt> containers;
  uint64_t container_pos = 0;
  uint8_t import_private[64] = {};
  uint8_t import_public[128] = {};
  uint32_t import_private_len = 0;
  uint32_t import_public_len = 0;
  uint16_t current_folder = 0x3F00;
  std::unique_ptr<TTokenConstHandler> constants;
  std::unique_ptr<TTokenDynamicHandler> operations;
  uint8_t admin_may_change_user_pin = 1;
  uint8_t user_may_change_user_pin = 1;
  uint8_t file_enabled = 0, crypt_enabled = 0, pkcs_enabled = 0;
  int32_t model = -1;
  std::unique_ptr<ApduProcesserBase> processor;
  KeySlot slots[2];
  std::string container_name;
  DataPool4Hash pinpad_data;
  uint64_t open_file_size = 0;
  TSendAPDU send = nullptr;
  TSendSimpleAPDU send_simple = nullptr;
  TSupSysEContext_* reader = nullptr;
  uint16_t open_file = 0;
  uint8_t gost2001 = 0;
  uint32_t tries_left = 0;
  bool tries_known = false;  // the last wrong-PIN answer carried the count
  PkcsKeyPair pkcs_pair;
  uint16_t visualize = 0;
  uint32_t applet = kNoApplet;
  CryptoPath crypto_paths[6];
  uint8_t info[10] = {};
  bool info_read = false;
  bool crypt_unusable = false, gost2012 = false, paramset_b = false, newer_firmware = false;
  bool properties_read = false;
  uint64_t container_limit = 0;
  void* provider_callback = nullptr;
  CARRIER_PROVIDER_INFO provider{};
  std::vector<uint16_t> pkcs_list;
  std::string internal_name;
  uint32_t construct_status = 0;
};

// The 2151 pair, whose keys and PINs live in the Micron applet as well.
inline bool is_micron(const TRuTokenContext_* c) {
  return c->model == kRutokenEcpMicron || c->model == kRutokenEcpMicronSc;
}

// A copy for a new connection (the rules of SUPSYS_FUN_CONTEXT_DUP); null without memory.
TRuTokenContext_* copy_context(const TRuTokenContext_& source);
// Registration of one model.
uint32_t common_rutoken_register(TSupSysInfoRegister* rec, int32_t type, bool file, bool crypt, bool pkcs);
// The container limit from the "\folders" list under the model's path, 1..31.
uint64_t ContsAmountFromConfig(const std::string& path);
uint64_t EnsureContsAmountRestriction(uint64_t n);
// The factory user PIN (the configured setting, read once per process).
const std::string& DEFAULT_USER_PIN();
// Switches of the native applets.
bool isEnabledCryptMode();
uint32_t enableCryptMode(int32_t value);

// The label of a label file (the Rutoken S reads every file as layout version 1).
uint32_t parse_label(const std::vector<uint8_t>& file, bool version_one, std::string& label);

// The curve identifier of a parameter-set letter, 0 when refused.
uint32_t ConvertChar2CurveID(int letter);

inline TRuTokenContext_* as_context(void* p) { return static_cast<TRuTokenContext_*>(p); }

// ---- handlers (the tables route to these) ----
uint32_t rt_context_dup(void* ctx, void* info);
uint32_t rt_context_free(void* ctx, void* info);
uint32_t rt_media_connect(void* ctx, void* info);
uint32_t rt_select_applet(void* ctx, void* info);
uint32_t rt_provider_info(void* ctx, void* info);
uint32_t rt_auth_challenge(void* ctx, void* info);
uint32_t rt_clear_tries(void* ctx, void* info);

// Dispatchers by the selected applet.
uint32_t dispatch_lock(void* ctx, void* info);
uint32_t dispatch_unlock(void* ctx, void* info);
uint32_t dispatch_get_param(void* ctx, void* info);
uint32_t dispatch_get_auth_info(void* ctx, void* info);
uint32_t dispatch_password_type(void* ctx, void* info);
uint32_t dispatch_algid_info(void* ctx, void* info);
uint32_t dispatch_unique(void* ctx, void* info);
uint32_t dispatch_user_defined_name(void* ctx, void* info);
uint32_t dispatch_folder_enum_open(void* ctx, void* info);
uint32_t dispatch_folder_enum_next(void* ctx, void* info);
uint32_t dispatch_folder_enum_close(void* ctx, void* info);
uint32_t dispatch_folder_open(void* ctx, void* info);
uint32_t dispatch_folder_close(void* ctx, void* info);
uint32_t dispatch_logout(void* ctx, void* info);
uint32_t dispatch_restore_default_pin(void* ctx, void* info);
uint32_t dispatch_login_ex(void* ctx, void* info);
uint32_t dispatch_folder_clear(void* ctx, void* info);
uint32_t dispatch_file_open(void* ctx, void* info);
uint32_t dispatch_file_close(void* ctx, void* info);
uint32_t dispatch_file_unlink(void* ctx, void* info);
uint32_t dispatch_change_pin(void* ctx, void* info);
uint32_t dispatch_file_read(void* ctx, void* info);
uint32_t dispatch_file_write(void* ctx, void* info);
uint32_t dispatch_file_chsize(void* ctx, void* info);
uint32_t dispatch_file_length(void* ctx, void* info);
uint32_t dispatch_new_key(void* ctx, void* info);
uint32_t dispatch_key_set(void* ctx, void* info);
uint32_t dispatch_signature(void* ctx, void* info);
uint32_t dispatch_free_space(void* ctx, void* info);
uint32_t dispatch_agreement(void* ctx, void* info);
uint32_t dispatch_pubkey_params(void* ctx, void* info);
uint32_t dispatch_set_gost_2001(void* ctx, void* info);
// PIN-pad table codes.
uint32_t dispatch_pinpad_file_open(void* ctx, void* info);
uint32_t dispatch_pinpad_file_chsize(void* ctx, void* info);
uint32_t dispatch_pinpad_signature(void* ctx, void* info);
uint32_t dispatch_pinpad_set_gost_2001(void* ctx, void* info);
uint32_t dispatch_get_hw_store_flags(void* ctx, void* info);
uint32_t dispatch_set_hw_store_flags(void* ctx, void* info);
uint32_t dispatch_get_oids(void* ctx, void* info);
uint32_t dispatch_hash_init(void* ctx, void* info);
uint32_t dispatch_hash_data(void* ctx, void* info);
uint32_t dispatch_hash_getval(void* ctx, void* info);
uint32_t dispatch_hash_destroy(void* ctx, void* info);

// ---- applet handlers (routed by the dispatchers) ----
// PINs
uint32_t pin_get_auth_info(TRuTokenContext_* c, TReaderInfoAuthInfo* info);
uint32_t pin_password_type(TRuTokenContext_* c, TReaderInfoValue32* info);
uint32_t pin_login(TRuTokenContext_* c, TReaderInfoLoginAscii* info);
uint32_t pin_logout(TRuTokenContext_* c);
uint32_t pin_change(TRuTokenContext_* c, TReaderInfoChangePin* info);
uint32_t pin_clear_tries(TRuTokenContext_* c, TReaderInfoValue32* info);
uint32_t pin_restore_default(TRuTokenContext_* c);
// Folders and files of the file applet
uint32_t classic_folder_open(TRuTokenContext_* c, TReaderInfoFolderOpen* info);
uint32_t classic_folder_clear(TRuTokenContext_* c);
uint32_t classic_file_open(TRuTokenContext_* c, TReaderInfoOpen* info);
uint32_t classic_file_read(TRuTokenContext_* c, TReaderInfoRead* info);
uint32_t classic_file_write(TRuTokenContext_* c, TReaderInfoWrite* info);
uint32_t classic_file_chsize(TRuTokenContext_* c, TReaderInfoValue64* info);
uint32_t classic_file_unlink(TRuTokenContext_* c, TReaderInfoUnlink* info);
uint32_t token_free_space(TRuTokenContext_* c, TReaderInfoValue64* info);
// Containers of the crypt applet
uint32_t crypt_enum_open(TRuTokenContext_* c, TReaderInfoFolderEnum* info);
uint32_t crypt_enum_next(TRuTokenContext_* c, TReaderInfoFolderEnum* info);
uint32_t crypt_enum_close(TRuTokenContext_* c, TReaderInfoFolderEnum* info);
uint32_t crypt_folder_open(TRuTokenContext_* c, TReaderInfoFolderOpen* info);
uint32_t RewriteContainerNameFile(TRuTokenContext_* c, const std::string& name, uint16_t folder, uint16_t kx,
                                  uint16_t sig, uint8_t flags);
uint32_t GetIDFromContainerName(TRuTokenContext_* c, const std::string& name, MapFileElt* out);
// Native keys
uint32_t crypt_folder_clear(TRuTokenContext_* c);
uint32_t crypt_file_open(TRuTokenContext_* c, TReaderInfoOpen* info);
uint32_t crypt_file_read(TRuTokenContext_* c, TReaderInfoRead* info);
uint32_t crypt_file_write(TRuTokenContext_* c, TReaderInfoWrite* info);
uint32_t crypt_file_chsize(TRuTokenContext_* c, TReaderInfoValue64* info);
uint32_t crypt_file_length(TRuTokenContext_* c, TReaderInfoValue64* info);
uint32_t crypt_file_unlink(TRuTokenContext_* c, TReaderInfoUnlink* info);
uint32_t native_new_key(TRuTokenContext_* c, TReaderFkcKeyGen* info);
uint32_t native_key_set(TRuTokenContext_* c, TReaderInfoKeySet* info);
uint32_t native_signature(TRuTokenContext_* c, TReaderFkcSignInfo* info);
uint32_t native_agreement(TRuTokenContext_* c, TReaderAgreeInfo* info);
uint32_t native_pubkey_params(TRuTokenContext_* c, TReaderInfoPubkeyParams* info);
uint32_t curve_list(TRuTokenContext_* c, TReaderInfoAlgids* info);

// PKCS #11 key pairs (the PKCS applet)
uint32_t pkcs_enum_open(TRuTokenContext_* c, TReaderInfoFolderEnum* info);
uint32_t pkcs_enum_next(TRuTokenContext_* c, TReaderInfoFolderEnum* info);
uint32_t pkcs_enum_close(TRuTokenContext_* c, TReaderInfoFolderEnum* info);
uint32_t pkcs_folder_open(TRuTokenContext_* c, TReaderInfoFolderOpen* info);
uint32_t pkcs_folder_close(TRuTokenContext_* c);
uint32_t LoadPkcsKeypair(TRuTokenContext_* c);
uint32_t pkcs_file_open(TRuTokenContext_* c, TReaderInfoOpen* info);
uint32_t pkcs_file_read(TRuTokenContext_* c, TReaderInfoRead* info);
uint32_t pkcs_file_length(TRuTokenContext_* c, TReaderInfoValue64* info);
uint32_t pkcs_file_close(TRuTokenContext_* c);
uint32_t pkcs_pubkey_params(TRuTokenContext_* c, TReaderInfoPubkeyParams* info);
uint32_t pkcs_signature(TRuTokenContext_* c, TReaderFkcSignInfo* info);
uint32_t pkcs_agreement(TRuTokenContext_* c, TReaderAgreeInfo* info);
// Marks the keys of the open container as GOST R 34.10-2001 keys.
uint32_t rutoken_set_2001_pkcs(TRuTokenContext_* c);

// The PIN-pad
uint32_t pinpad_file_open(TRuTokenContext_* c, TReaderInfoOpen* info);
bool pinpad_prefixed_file(const TRuTokenContext_* c);
uint32_t pinpad_file_length(TRuTokenContext_* c, uint64_t* length);
uint32_t pinpad_file_chsize(TRuTokenContext_* c, TReaderInfoValue64* info);
uint32_t pinpad_get_hw_store_flags(TRuTokenContext_* c, TReaderInfoValue32* info);
uint32_t pinpad_set_hw_store_flags(TRuTokenContext_* c, TReaderInfoValue32* info);
uint32_t pinpad_get_oids(TRuTokenContext_* c, TSupSysInfoText* info);
uint32_t pinpad_hash_init(TRuTokenContext_* c, TReaderInfoHashInit* info);
uint32_t pinpad_hash_data(TRuTokenContext_* c, TReaderInfoHashData* info);
uint32_t pinpad_hash_getval(TRuTokenContext_* c, TReaderInfoHashVal* info);
uint32_t pinpad_hash_destroy(TRuTokenContext_* c, void* info);
uint32_t pinpad_signature(TRuTokenContext_* c, TReaderFkcSignInfo* info);
// The device's checksum of an integrity marker, and the data kind of a confirmed signature.
uint32_t pinpad_checksum(const uint8_t* data, size_t len);
uint8_t pinpad_data_kind(const std::vector<uint8_t>& data);

// The key slot of a key specification (also accepting the key's algorithm identifier).
int slot_of_param(uint32_t param);

}  // namespace carriers::rutoken
