// The Rutoken media module: the models, their function tables and getters, registration, the
// per-model constants, the configuration the module reads and the installation it offers.
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/context.h"
#include "carriers/rutoken/module.h"
#include "carriers/supsys.h"
#include "carriers/tables.h"

namespace carriers::rutoken {

namespace {

// kModels takes sizeof of each array as the length of both the ATR and its mask, so an array must
// hold exactly the ATR's bytes, with no padding.
const uint8_t kAtr0[] = {0x3B, 0x6F, 0x00, 0xFF, 0x00, 0x56, 0x72, 0x75, 0x54, 0x6F,
                         0x6B, 0x6E, 0x73, 0x30, 0x20, 0x00, 0x00, 0x90, 0x00};
const uint8_t kAtr1[] = {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x20, 0x44, 0x53, 0x20, 0xC1};
const uint8_t kAtr2[] = {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x6C, 0x69, 0x74, 0x65, 0xC2};
const uint8_t kAtr4[] = {0x3B, 0x9C, 0x96, 0x00, 0x52, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x45, 0x43, 0x50, 0x73, 0x63};
const uint8_t kAtr5[] = {0x3B, 0x9E, 0x96, 0x00, 0x52, 0x75, 0x74, 0x6F, 0x6B,
                         0x65, 0x6E, 0x4C, 0x69, 0x74, 0x65, 0x53, 0x43, 0x32};
const uint8_t kAtr6[] = {0x3B, 0x8B, 0x01, 0x52, 0x74, 0x50, 0x49, 0x4E, 0x50, 0x61, 0x64, 0x20, 0x20, 0x32, 0x9C};
const uint8_t kAtr7[] = {0x3B, 0x8B, 0x01, 0x52, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x20, 0x45, 0x43, 0x50, 0xA0};
const uint8_t kAtr8[] = {0x3B, 0x18, 0x96, 0x72, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x6D};
const uint8_t kAtr9[] = {0x3B, 0x1A, 0x96, 0x72, 0x75, 0x74, 0x6F, 0x6B, 0x65, 0x6E, 0x6D, 0x73, 0x63};
const uint8_t kAtr10[] = {0x3B, 0x9C, 0x96, 0x80, 0x11, 0x40, 0x52, 0x75, 0x74, 0x6F,
                          0x6B, 0x65, 0x6E, 0x45, 0x43, 0x50, 0x73, 0x63, 0xC0};
// Shared by the models whose ATR is compared in full. Just the first atr.length bytes are used, 19
// for kAtr0, so an ATR using this mask must not be longer than 32 bytes.
const uint8_t kMaskFF[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Must stay as long as kAtr10, 19 bytes, because the ATR's length is applied to it as well.
const uint8_t kMaskNfc[] = {0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};

// One row per model: type, display name, registry key, the prefixes for the file, crypt and PKCS
// applets, and the ATR with its mask. A null prefix means the model lacks that applet, and the
// flags passed to RUTOKEN_MODEL_CODES below have to agree: the PIN-pad has no file prefix and
// registers with FILE false. A new model needs a row here, its ids and codes, a table and a
// getter.
const ModelRow kModels[] = {
    {kRutokenS, "Rutoken S", "Rutoken", {"rutoken_", nullptr, nullptr}, {kAtr0, kMaskFF, sizeof(kAtr0)}},
    {kRutokenEcp, "Rutoken ECP", "RutokenECP", {"rutoken_ecp_", "rutoken_crypt_", "rutoken_pkcs_"},
     {kAtr1, kMaskFF, sizeof(kAtr1)}},
    {kRutokenLite, "Rutoken Lite", "RutokenLite", {"rutoken_lt_", nullptr, nullptr}, {kAtr2, kMaskFF, sizeof(kAtr2)}},
    {kRutokenEcpSc, "Rutoken ECP Smart Card", "RutokenECPSC",
     {"rutoken_ecp_sc_", "rutoken_crypt_sc_", "rutoken_pkcs_sc_"}, {kAtr4, kMaskFF, sizeof(kAtr4)}},
    {kRutokenLiteSc2, "Rutoken Lite Smart Card", "RutokenLiteSC2", {"rutoken_lite_sc2_", nullptr, nullptr},
     {kAtr5, kMaskFF, sizeof(kAtr5)}},
    {kRutokenPinPad, "Rutoken PINPad", "RutokenPinPad", {nullptr, "pinpad_", "pinpad_pkcs_"},
     {kAtr6, kMaskFF, sizeof(kAtr6)}},
    {kRutokenFkcOld, "ZudaveRoz Rutoken", "RutokenFkcOld", {"rutoken_ecp_", nullptr, nullptr},
     {kAtr7, kMaskFF, sizeof(kAtr7)}},
    {kRutokenEcpMicron, "Rutoken 2151", "RutokenECPM", {"rutoken_ecp_m_", "rutoken_crypt_m_", nullptr},
     {kAtr8, kMaskFF, sizeof(kAtr8)}},
    {kRutokenEcpMicronSc, "Rutoken 2151 SmartCard", "RutokenECPMSC", {"rutoken_ecp_m_sc_", "rutoken_crypt_m_sc_", nullptr},
     {kAtr9, kMaskFF, sizeof(kAtr9)}},
    {kRutokenNfc, "Rutoken NFC", "RutokenNFC", {"rutoken_nfc_ecp_", nullptr, "rutoken_nfc_pkcs_"},
     {kAtr10, kMaskNfc, sizeof(kAtr10)}},
};

// Both switches are read when a carrier is registered, so a change does not reach contexts that
// already exist.
constexpr const char kCryptSwitch[] = "\\config\\parameters\\EnableNativeTokenCryptMode";
constexpr const char kPkcsSwitch[] = "\\config\\parameters\\EnableNativeTokenPkcsMode";
constexpr const char kFactoryPinSetting[] = "\\config\\parameters\\RutokenFactoryUserPin";
constexpr const char kFactoryPinDefault[] = "40719385";

// A missing or unreadable setting counts as off; any value but 0 counts as on.
bool switch_on(const char* path) {
  int32_t v = 0;
  return support_registry_get_long(path, &v) == 0 && v != 0;
}

}  // namespace

// The row belongs to the static table and is not freed. RUTOKEN_MODEL_CODES uses the result
// without a null check, so each type listed there must have a row.
const ModelRow* model_row(int32_t type) {
  for (const ModelRow& r : kModels)
    if (r.type == type) return &r;
  return nullptr;
}

// kRutokenEcp gives \config\KeyCarriers\RutokenECP\Default; an unknown type gives an empty string.
std::string config_path_of(int32_t type) {
  const ModelRow* r = model_row(type);
  return r == nullptr ? std::string() : std::string("\\config\\KeyCarriers\\") + r->model_key + "\\Default";
}

bool isEnabledCryptMode() { return switch_on(kCryptSwitch); }
// Writes the setting and leaves existing contexts as they are: their crypt_enabled was fixed at
// registration.
uint32_t enableCryptMode(int32_t value) { return support_registry_put_long(kCryptSwitch, value); }

// The setting is read at the first call and kept for the life of the process, so a later change
// needs a restart. Initialising a local static is thread-safe, so concurrent first calls are fine.
const std::string& DEFAULT_USER_PIN() {
  static const std::string pin = [] {
    // Larger than the 32 characters allowed, so a value that is somewhat too long, say 40
    // characters, is read whole and refused below rather than cut to fit.
    char buf[64] = {};
    size_t len = sizeof(buf);
    if (support_registry_get_string(kFactoryPinSetting, buf, &len) != 0) return std::string(kFactoryPinDefault);
    std::string v(buf);
    bool ok = v.size() >= 4 && v.size() <= 32;
    // A space is accepted. Bytes from 0x80 up fail whether char is signed or not: they are
    // negative or above 0x7E.
    for (char ch : v) ok = ok && ch >= 0x20 && ch <= 0x7E;
    if (!ok) {
      // The trace leaves out the value, which is a PIN.
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "The factory user PIN setting is not 4 to 32 printable characters: ignored");
      return std::string(kFactoryPinDefault);
    }
    return v;
  }();
  return pin;
}

// Builds the list of folder names that the configuration keeps: 3 gives 0A00\0B00\0C00. Zero or
// more than 31 falls back to 15 names, 0A00 to 1800, and a negative number gives an empty list.
std::string folder_list(int32_t folders) {
  if (folders < 0) return std::string();
  int32_t n = (folders >= 1 && folders <= 31) ? folders : 15;
  std::string s;
  char name[8];
  for (int32_t i = 0; i < n; ++i) {
    // The last possible name is 2800, for i = 30, so the four digits and the closing zero fit the
    // buffer.
    snprintf(name, sizeof(name), "%04X", 0x0A00 + 0x0100 * i);
    // The separator goes between names and not at the end; ContsAmountFromConfig counts separators
    // and adds one.
    if (i != 0) s += '\\';
    s += name;
  }
  return s;
}

// Replaces the whole list, and an out-of-range number follows the rules of folder_list: a negative
// one writes an empty string.
uint32_t SetFoldersFunctor::operator()(int32_t folders) const {
  return support_registry_put_string((path_ + "\\Folders").c_str(), folder_list(folders).c_str());
}

// Writes the ATR, the mask, the seven sizes and the folder list, stopping at the first error. What
// was written before the error stays, and running it again overwrites it.
uint32_t SingleConnectInstallToConfigFunctor::operator()(int32_t folders) const {
  uint32_t st = support_registry_put_hex((path_ + "\\ATR").c_str(), atr_.atr, atr_.length);
  if (st == 0) st = support_registry_put_hex((path_ + "\\Mask").c_str(), atr_.mask, atr_.length);
  // The same for each model. The entry at index i is stored as size_ followed by i + 1, so the
  // first one is size_1.
  static const int32_t kSizes[7] = {60, 70, 3072, 60, 70, 300, 8};
  for (int i = 0; st == 0 && i < 7; ++i)
    st = support_registry_put_long((path_ + "\\size_" + std::to_string(i + 1)).c_str(), kSizes[i]);
  if (st == 0) st = SetFoldersFunctor(path_)(folders);
  return st;
}

// Has the same signature as the PIN-pad's function, so that a handler can keep either one in
// visualize_.
uint16_t get_common_visualize_flags() { return 0; }

// Reads the configuration at each call. NoVisualSign sets bit 1 and VisualPassword bit 2, so with
// both on the result is 3.
uint16_t get_pinpad_visualize_flags() {
  const std::string path = config_path_of(kRutokenPinPad);
  uint16_t flags = 0;
  if (switch_on((path + "\\NoVisualSign").c_str())) flags |= 1;
  if (switch_on((path + "\\VisualPassword").c_str())) flags |= 2;
  return flags;
}

// For an unknown type the handler exists but is empty: status_ holds the error, and the install
// and folder functors stay null, which the methods below check for.
TTokenConstHandler::TTokenConstHandler(int32_t type) {
  const ModelRow* r = model_row(type);
  if (r == nullptr) {
    status_ = SUPSYS_ERR_INVALID_PARAMETER;
    return;
  }
  // Set before the functors are made, because both are built from it.
  path_ = config_path_of(type);
  visualize_ = type == kRutokenPinPad ? get_pinpad_visualize_flags : get_common_visualize_flags;
  install_ = std::make_unique<SingleConnectInstallToConfigFunctor>(r->atr, path_);
  folders_ = std::make_unique<SetFoldersFunctor>(path_);
  prefixes_ = r->prefixes;
}

// Answers SUPSYS_ERR_NOT_SUPPORTED both for an applet the model lacks, such as crypt on
// kRutokenNfc, and for an unknown applet number; out is then left unchanged.
uint32_t TTokenConstHandler::GetUniquePrefix(uint32_t applet, std::string& out) const {
  const char* p = applet == kFileApplet    ? prefixes_.file
                  : applet == kCryptApplet ? prefixes_.crypt
                  : applet == kPkcsApplet  ? prefixes_.pkcs
                                           : nullptr;
  if (p == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  out = p;
  return 0;
}

// Rewrites the folder list alone, while RegisterTokenInConfig also writes the ATR, the mask and
// the sizes.
uint32_t TTokenConstHandler::ChangeFolderAmountInConfig(int32_t folders) const {
  return folders_ ? (*folders_)(folders) : SUPSYS_ERR_INVALID_PARAMETER;
}

uint32_t TTokenConstHandler::RegisterTokenInConfig(int32_t folders) const {
  return install_ ? (*install_)(folders) : SUPSYS_ERR_INVALID_PARAMETER;
}

// Clamps to 1 to 31, the same upper limit that folder_list has: 0 becomes 1 and 40 becomes 31.
uint64_t EnsureContsAmountRestriction(uint64_t n) { return n < 1 ? 1 : (n > 31 ? 31 : n); }

// Derives the container limit from the folder list: 0A00\0B00\0C00 has two separators and gives 3.
// A missing or empty list gives 0, which the clamp turns into 1.
uint64_t ContsAmountFromConfig(const std::string& path) {
  // The longest list folder_list writes, 31 names, takes 154 characters and fits easily.
  char buf[1025] = {};
  size_t len = sizeof(buf);
  uint64_t n = 0;
  if (support_registry_get_string((path + "\\folders").c_str(), buf, &len) == 0 && buf[0] != 0) {
    n = 1;
    for (const char* p = buf; *p != 0; ++p)
      if (*p == '\\') ++n;
  }
  return EnsureContsAmountRestriction(n);
}

// Builds the context for one carrier and hands it over in rec->module_ctx. From then on it belongs
// to the caller, and the tables name rt_context_free for releasing it. On failure module_ctx is
// not touched.
uint32_t common_rutoken_register(TSupSysInfoRegister* rec, int32_t type, bool file, bool crypt, bool pkcs) {
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // PKCS and crypt need both the model's flag and the configuration switch; file access depends on
  // the model alone.
  bool pkcs_on = pkcs && switch_on(kPkcsSwitch);
  bool crypt_on = crypt && switch_on(kCryptSwitch);
  if (rec->path == nullptr || rec->path_len == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // The path need not end in a zero: path_len bounds the copy, and an earlier zero ends it.
  std::string internal(rec->path, strnlen(rec->path, rec->path_len));
  // Allocated without throwing, so that a lack of memory comes back as a status code.
  auto* c = new (std::nothrow) TRuTokenContext_(type, internal);
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  if (c->construct_status != 0) {
    // Copied first, because construct_status is part of the object deleted on the next line.
    uint32_t st = c->construct_status;
    delete c;
    return st;
  }
  c->model = type;
  c->processor = make_processor(type, c);
  c->file_enabled = file ? 1 : 0;
  c->crypt_enabled = crypt_on ? 1 : 0;
  c->pkcs_enabled = pkcs_on ? 1 : 0;
  // No reader is attached at registration, so the transport pointers start out empty.
  c->send = nullptr;
  c->send_simple = nullptr;
  c->reader = nullptr;
  // 3F00 is the identifier of the master file in ISO 7816-4, the root of the card's file tree.
  c->current_folder = 0x3F00;
  c->open_file = 0;
  // Added to the flags the context already has, not put in their place. They are read once here,
  // so a later change of the PIN-pad settings does not reach this context.
  c->visualize |= c->constants->visualize_flags();
  c->container_limit = ContsAmountFromConfig(c->constants->path());
  rec->module_ctx = c;
  return 0;
}

namespace {

// ---- the module's own codes ----

support_resource* catalogue() {
  // Opened at the first request and kept for the life of the process; a failed open is remembered
  // as well and not tried again.
  static support_resource* cat = support_resource_open("librdrrutoken.cat");
  return cat;
}

// Serves two kinds of call: without a text buffer it reports the length, with one it copies the
// name. For the 9 characters of Rutoken S a length of 8 gives SUPSYS_ERR_MORE_DATA and 9 is
// enough.
uint32_t name_answer(void* info, const char* name) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t n = strlen(name);
  uint32_t st = 0;
  if (rec->text != nullptr) {
    // length does not count the closing zero but the copy includes it, so the caller's buffer must
    // be one byte larger than the length it states.
    if (rec->length < n) st = SUPSYS_ERR_MORE_DATA;
    else memcpy(rec->text, name, n + 1);
  }
  // Set on both paths, so a caller whose buffer was too small learns the size it needs.
  rec->length = n;
  return st;
}

uint32_t rutoken_info_instance(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The handle is the shared catalogue, which the caller must not close; it is 0 if the catalogue
  // could not be opened.
  static_cast<TSupSysInfoInstance*>(info)->handle = reinterpret_cast<uint64_t>(catalogue());
  return 0;
}

uint32_t rutoken_info_flags(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The system set is the one set answered, with six flags that are all off.
  if (rec->set != SUPSYS_FLAGS_SYSTEM) return SUPSYS_ERR_NOT_SUPPORTED;
  // At most six bits are considered, which fit the first element of the buffer; a request for 0
  // bits leaves the buffer alone.
  uint64_t bits = rec->bits < 6 ? rec->bits : 6;
  if (rec->buf != nullptr && bits != 0) rec->buf[0] = 0;
  // Tells the caller how many flags exist, whatever number it asked for.
  rec->bits = 6;
  return 0;
}

}  // namespace

// The ids records of the models (row 0 the strings, row 2 the icon).
#define RUTOKEN_IDS_RECORD(NAME, FIRST, COUNT, ICON)                                                   \
  static const TSupSysInfoIdsEntry NAME##_ENTRIES[2] = {{0, FIRST, COUNT}, {2, ICON, 1}};           \
  static uint32_t NAME##_handler(void*, void* info) {                                                \
    auto* rec = static_cast<TSupSysInfoIds*>(info);                                                  \
    if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;                                         \
    rec->count = 2;                                                                                  \
    rec->entries = NAME##_ENTRIES;                                                                   \
    return 0;                                                                                        \
  }

// The arguments are the first string id, the number of strings and the icon id. The icon id equals
// the first string id in these rows except for RUTOKEN_FKCOLD_IDS, which borrows the icon 0x1100
// of the ECP model.
RUTOKEN_IDS_RECORD(RUTOKEN_IDS, 0x1000, 5, 0x1000)
RUTOKEN_IDS_RECORD(RUTOKEN_ECP_IDS, 0x1100, 7, 0x1100)
RUTOKEN_IDS_RECORD(RUTOKEN_LT_IDS, 0x1200, 5, 0x1200)
RUTOKEN_IDS_RECORD(RUTOKEN_ECP_ST23_IDS, 0x1500, 7, 0x1500)
RUTOKEN_IDS_RECORD(RUTOKEN_LT_ST23_IDS, 0x1400, 5, 0x1400)
RUTOKEN_IDS_RECORD(RUTOKEN_PINPAD_IDS, 0x1600, 7, 0x1600)
RUTOKEN_IDS_RECORD(RUTOKEN_FKCOLD_IDS, 0x1700, 5, 0x1100)
RUTOKEN_IDS_RECORD(RUTOKEN_ECP_MICRON_IDS, 0x1800, 7, 0x1800)
RUTOKEN_IDS_RECORD(RUTOKEN_ECP_MICRON_SC_IDS, 0x1900, 7, 0x1900)
RUTOKEN_IDS_RECORD(RUTOKEN_NFC_IDS, 0x1A00, 7, 0x1A00)

#define RUTOKEN_MODEL_CODES(TYPE, NAME_FN, IDS, REG_FN, FILE, CRYPT, PKCS)                          \
  static uint32_t NAME_FN(void*, void* info) { return name_answer(info, model_row(TYPE)->display_name); } \
  static uint32_t REG_FN(void*, void* info) {                                                       \
    return common_rutoken_register(static_cast<TSupSysInfoRegister*>(info), TYPE, FILE, CRYPT, PKCS); \
  }

RUTOKEN_MODEL_CODES(kRutokenS, rutoken_name, RUTOKEN_IDS, rutoken_register_in, true, false, false)
RUTOKEN_MODEL_CODES(kRutokenEcp, rutoken_name_ecp, RUTOKEN_ECP_IDS, rutoken_ecp_register, true, true, true)
RUTOKEN_MODEL_CODES(kRutokenLite, rutoken_name_lt, RUTOKEN_LT_IDS, rutoken_register_lt_in, true, false, false)
RUTOKEN_MODEL_CODES(kRutokenEcpSc, rutoken_name_ecp_st23, RUTOKEN_ECP_ST23_IDS, rutoken_ecp_st23_register, true, true, true)
RUTOKEN_MODEL_CODES(kRutokenLiteSc2, rutoken_name_lt_st23, RUTOKEN_LT_ST23_IDS, rutoken_register_lt_st23_in, true, false, false)
RUTOKEN_MODEL_CODES(kRutokenPinPad, rutoken_name_pinpad, RUTOKEN_PINPAD_IDS, rutoken_pinpad_register, false, true, true)
RUTOKEN_MODEL_CODES(kRutokenFkcOld, rutoken_name_fkcold, RUTOKEN_FKCOLD_IDS, rutoken_fkcold_register, true, false, false)
RUTOKEN_MODEL_CODES(kRutokenEcpMicron, rutoken_name_ecp_micron, RUTOKEN_ECP_MICRON_IDS, rutoken_ecp_micron_register, true,
                    true, false)
RUTOKEN_MODEL_CODES(kRutokenEcpMicronSc, rutoken_name_ecp_micron_sc, RUTOKEN_ECP_MICRON_SC_IDS,
                    rutoken_ecp_micron_sc_register, true, true, false)
RUTOKEN_MODEL_CODES(kRutokenNfc, rutoken_name_nfc, RUTOKEN_NFC_IDS, rutoken_register_nfc_in, true, false, true)

// The 46 codes every table but the PIN-pad's has, in code order.
#define RUTOKEN_TABLE_ENTRIES(NAME_FN, IDS_FN, REG_FN)                                             \
  {SUPSYS_FUN_NAME, NAME_FN}, {SUPSYS_FUN_INSTANCE, rutoken_info_instance},                         \
      {SUPSYS_FUN_CONTEXT_DUP, rt_context_dup}, {SUPSYS_FUN_CONTEXT_FREE, rt_context_free},          \
      {SUPSYS_FUN_INFO_IDS, IDS_FN}, {SUPSYS_FUN_FLAGS, rutoken_info_flags},                         \
      {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport}, {SUPSYS_FUN_REGISTER, REG_FN},        \
      {SUPSYS_FUN_UNREGISTER, rt_context_free}, {READER_FUN_LOCK, dispatch_lock},                    \
      {READER_FUN_UNLOCK, dispatch_unlock}, {READER_FUN_GET_PARAM, dispatch_get_param},              \
      {READER_FUN_GET_AUTH_INFO, dispatch_get_auth_info}, {READER_FUN_SELECT_APPLET, rt_select_applet}, \
      {READER_FUN_PASSWORD_TYPE, dispatch_password_type}, {READER_FUN_PROVIDER_INFO, rt_provider_info}, \
      {READER_FUN_ALGID_INFO, dispatch_algid_info}, {READER_FUN_MEDIA_CONNECT, rt_media_connect},    \
      {READER_FUN_UNIQUE, dispatch_unique}, {READER_FUN_USER_DEFINED_NAME, dispatch_user_defined_name}, \
      {READER_FUN_FOLDER_ENUM_OPEN, dispatch_folder_enum_open},                                      \
      {READER_FUN_FOLDER_ENUM_NEXT, dispatch_folder_enum_next},                                      \
      {READER_FUN_FOLDER_ENUM_CLOSE, dispatch_folder_enum_close},                                    \
      {READER_FUN_FOLDER_OPEN, dispatch_folder_open}, {READER_FUN_FOLDER_CLOSE, dispatch_folder_close}, \
      {READER_FUN_LOGOUT, dispatch_logout}, {READER_FUN_AUTH_CHALLENGE, rt_auth_challenge},          \
      {READER_FUN_RESTORE_DEFAULT_PIN, dispatch_restore_default_pin},                                \
      {READER_FUN_LOGIN_EX, dispatch_login_ex}, {READER_FUN_FOLDER_CLEAR, dispatch_folder_clear},    \
      {READER_FUN_FILE_OPEN, dispatch_file_open}, {READER_FUN_FILE_CLOSE, dispatch_file_close},      \
      {READER_FUN_FILE_UNLINK, dispatch_file_unlink}, {READER_FUN_CLEAR_TRIES, rt_clear_tries},      \
      {READER_FUN_CHANGE_PIN, dispatch_change_pin}, {READER_FUN_FILE_READ, dispatch_file_read},      \
      {READER_FUN_FILE_WRITE, dispatch_file_write}, {READER_FUN_FILE_CHSIZE, dispatch_file_chsize},  \
      {READER_FUN_FILE_LENGTH, dispatch_file_length}, {READER_FUN_NEW_KEY, dispatch_new_key},        \
      {READER_FUN_KEY_SET, dispatch_key_set}, {READER_FUN_SIGNATURE, dispatch_signature},            \
      {READER_FUN_FREE_SPACE, dispatch_free_space}, {READER_FUN_AGREEMENT, dispatch_agreement},      \
      {READER_FUN_PUBKEY_PARAMS, dispatch_pubkey_params}, {READER_FUN_SET_GOST_2001, dispatch_set_gost_2001}

namespace {

// The tables made from the macro differ in three entries: the name, the ids and the registration.
// They are constexpr so that the assertions below can check them at compile time.
constexpr TSupSysFunction_ kRutokenTable[] = {RUTOKEN_TABLE_ENTRIES(rutoken_name, RUTOKEN_IDS_handler, rutoken_register_in)};
constexpr TSupSysFunction_ kRutokenEcpTable[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_ecp, RUTOKEN_ECP_IDS_handler, rutoken_ecp_register)};
// A model registered for file access alone still lists the key and signature codes; which applets
// are enabled is recorded in the context, not in the table.
constexpr TSupSysFunction_ kRutokenLtTable[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_lt, RUTOKEN_LT_IDS_handler, rutoken_register_lt_in)};
constexpr TSupSysFunction_ kRutokenEcpSt23Table[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_ecp_st23, RUTOKEN_ECP_ST23_IDS_handler, rutoken_ecp_st23_register)};
constexpr TSupSysFunction_ kRutokenLtSt23Table[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_lt_st23, RUTOKEN_LT_ST23_IDS_handler, rutoken_register_lt_st23_in)};
constexpr TSupSysFunction_ kRutokenFkcOldTable[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_fkcold, RUTOKEN_FKCOLD_IDS_handler, rutoken_fkcold_register)};
constexpr TSupSysFunction_ kRutokenEcpMicronTable[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_ecp_micron, RUTOKEN_ECP_MICRON_IDS_handler, rutoken_ecp_micron_register)};
constexpr TSupSysFunction_ kRutokenEcpMicronScTable[] = {RUTOKEN_TABLE_ENTRIES(
    rutoken_name_ecp_micron_sc, RUTOKEN_ECP_MICRON_SC_IDS_handler, rutoken_ecp_micron_sc_register)};
constexpr TSupSysFunction_ kRutokenNfcTable[] = {
    RUTOKEN_TABLE_ENTRIES(rutoken_name_nfc, RUTOKEN_NFC_IDS_handler, rutoken_register_nfc_in)};

// The PIN-pad's 49 codes: no lock, unlock, provider information or free space; its own file
// open, size change, signature and 2001 switch; the hardware-store flags, the OID list and the
// four hash codes.
constexpr TSupSysFunction_ kRutokenPinPadTable[] = {
    {SUPSYS_FUN_NAME, rutoken_name_pinpad},
    {SUPSYS_FUN_INSTANCE, rutoken_info_instance},
    {SUPSYS_FUN_CONTEXT_DUP, rt_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, rt_context_free},
    {SUPSYS_FUN_INFO_IDS, RUTOKEN_PINPAD_IDS_handler},
    {SUPSYS_FUN_FLAGS, rutoken_info_flags},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_REGISTER, rutoken_pinpad_register},
    {SUPSYS_FUN_UNREGISTER, rt_context_free},
    {READER_FUN_GET_PARAM, dispatch_get_param},
    {READER_FUN_GET_AUTH_INFO, dispatch_get_auth_info},
    {READER_FUN_SELECT_APPLET, rt_select_applet},
    {READER_FUN_PASSWORD_TYPE, dispatch_password_type},
    {READER_FUN_ALGID_INFO, dispatch_algid_info},
    {READER_FUN_MEDIA_CONNECT, rt_media_connect},
    {READER_FUN_UNIQUE, dispatch_unique},
    {READER_FUN_USER_DEFINED_NAME, dispatch_user_defined_name},
    {READER_FUN_FOLDER_ENUM_OPEN, dispatch_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, dispatch_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, dispatch_folder_enum_close},
    {READER_FUN_FOLDER_OPEN, dispatch_folder_open},
    {READER_FUN_FOLDER_CLOSE, dispatch_folder_close},
    {READER_FUN_GET_HW_STORE_FLAGS, dispatch_get_hw_store_flags},
    {READER_FUN_SET_HW_STORE_FLAGS, dispatch_set_hw_store_flags},
    {READER_FUN_GET_OIDS, dispatch_get_oids},
    {READER_FUN_LOGOUT, dispatch_logout},
    {READER_FUN_AUTH_CHALLENGE, rt_auth_challenge},
    {READER_FUN_RESTORE_DEFAULT_PIN, dispatch_restore_default_pin},
    {READER_FUN_HASH_INIT, dispatch_hash_init},
    {READER_FUN_HASH_DATA, dispatch_hash_data},
    {READER_FUN_HASH_GETVAL, dispatch_hash_getval},
    {READER_FUN_HASH_DESTROY, dispatch_hash_destroy},
    {READER_FUN_LOGIN_EX, dispatch_login_ex},
    {READER_FUN_FOLDER_CLEAR, dispatch_folder_clear},
    {READER_FUN_FILE_OPEN, dispatch_pinpad_file_open},
    {READER_FUN_FILE_CLOSE, dispatch_file_close},
    {READER_FUN_FILE_UNLINK, dispatch_file_unlink},
    {READER_FUN_CLEAR_TRIES, rt_clear_tries},
    {READER_FUN_CHANGE_PIN, dispatch_change_pin},
    {READER_FUN_FILE_READ, dispatch_file_read},
    {READER_FUN_FILE_WRITE, dispatch_file_write},
    {READER_FUN_FILE_CHSIZE, dispatch_pinpad_file_chsize},
    {READER_FUN_FILE_LENGTH, dispatch_file_length},
    {READER_FUN_NEW_KEY, dispatch_new_key},
    {READER_FUN_KEY_SET, dispatch_key_set},
    {READER_FUN_SIGNATURE, dispatch_pinpad_signature},
    {READER_FUN_AGREEMENT, dispatch_agreement},
    {READER_FUN_PUBKEY_PARAMS, dispatch_pubkey_params},
    {READER_FUN_SET_GOST_2001, dispatch_pinpad_set_gost_2001},
};

using carriers::count_of;
using carriers::sorted;
using carriers::table_of;

// An entry put out of code order stops the build here. A new table has to be added to this list by
// hand to be checked.
static_assert(sorted(kRutokenTable) && sorted(kRutokenEcpTable) && sorted(kRutokenLtTable) &&
                  sorted(kRutokenEcpSt23Table) && sorted(kRutokenLtSt23Table) && sorted(kRutokenFkcOldTable) &&
                  sorted(kRutokenNfcTable) && sorted(kRutokenPinPadTable) && sorted(kRutokenEcpMicronTable) &&
                  sorted(kRutokenEcpMicronScTable),
              "tables are sorted by code");
// Counting one of the macro's tables is enough, because the others expand the same list; the
// PIN-pad's is written out separately and is counted for itself.
static_assert(count_of(kRutokenTable) == 46 && count_of(kRutokenPinPadTable) == 49, "46 codes, 49 for the PIN-pad");

}  // namespace

// These stand outside the unnamed namespace, so other units can use them if they are declared
// there; the arrays behind them stay private to this unit.
const TSupSysFunctionTable_ RUTOKEN_TABLE = table_of(kRutokenTable);
const TSupSysFunctionTable_ RUTOKENECP_TABLE = table_of(kRutokenEcpTable);
const TSupSysFunctionTable_ RUTOKENLT_TABLE = table_of(kRutokenLtTable);
const TSupSysFunctionTable_ RUTOKENECP_ST23_TABLE = table_of(kRutokenEcpSt23Table);
const TSupSysFunctionTable_ RUTOKENLT_ST23_TABLE = table_of(kRutokenLtSt23Table);
const TSupSysFunctionTable_ RUTOKEN_PINPAD_TABLE = table_of(kRutokenPinPadTable);
const TSupSysFunctionTable_ RUTOKENFKCOLD_TABLE = table_of(kRutokenFkcOldTable);
const TSupSysFunctionTable_ RUTOKEN_NFC_TABLE = table_of(kRutokenNfcTable);
const TSupSysFunctionTable_ RUTOKENECP_MICRON_TABLE = table_of(kRutokenEcpMicronTable);
const TSupSysFunctionTable_ RUTOKENECP_MICRON_SC_TABLE = table_of(kRutokenEcpMicronScTable);

// Writes the configuration of one model, found by its registry key and not by its display name;
// case is ignored, so rutokenecp finds RutokenECP. An unknown key writes nothing.
uint32_t install_model(const std::string& model_key, int32_t folders) {
  for (const ModelRow& r : kModels) {
    if (strcasecmp(r.model_key, model_key.c_str()) != 0) continue;
    TTokenConstHandler constants(r.type);
    uint32_t st = constants.RegisterTokenInConfig(folders);
    if (st != 0) return st;
    // Written last and one level above Default, with the key spelled as in the table. If the
    // constants could not be stored, the DLL entry is not written.
    return support_registry_put_string(("\\config\\KeyCarriers\\" + std::string(r.model_key) + "\\DLL").c_str(),
                                       "librdrrutoken.so");
  }
  return SUPSYS_ERR_INVALID_PARAMETER;
}

}  // namespace carriers::rutoken

extern "C" {

// The getters have C linkage, so their names are not mangled and can be looked up as plain
// strings. They return static tables, which the caller must not free.
const TSupSysFunctionTable_* rutoken_media_get_table(void) { return &carriers::rutoken::RUTOKEN_TABLE; }
const TSupSysFunctionTable_* rutokenecp_media_get_table(void) { return &carriers::rutoken::RUTOKENECP_TABLE; }
const TSupSysFunctionTable_* rutokenlite_media_get_table(void) { return &carriers::rutoken::RUTOKENLT_TABLE; }
const TSupSysFunctionTable_* rutokenecpsc_media_get_table(void) { return &carriers::rutoken::RUTOKENECP_ST23_TABLE; }
const TSupSysFunctionTable_* rutokenlitesc2_media_get_table(void) { return &carriers::rutoken::RUTOKENLT_ST23_TABLE; }
const TSupSysFunctionTable_* rutokenpinpad_media_get_table(void) { return &carriers::rutoken::RUTOKEN_PINPAD_TABLE; }
const TSupSysFunctionTable_* rutokenfkcold_media_get_table(void) { return &carriers::rutoken::RUTOKENFKCOLD_TABLE; }
const TSupSysFunctionTable_* rutokennfc_media_get_table(void) { return &carriers::rutoken::RUTOKEN_NFC_TABLE; }
const TSupSysFunctionTable_* rutokenecpm_media_get_table(void) { return &carriers::rutoken::RUTOKENECP_MICRON_TABLE; }
const TSupSysFunctionTable_* rutokenecpmsc_media_get_table(void) {
  return &carriers::rutoken::RUTOKENECP_MICRON_SC_TABLE;
}

// Each getter is exported under its own name, one line per model.
AZU_EXPORT_SYMBOL(rutoken_media_get_table, rutoken_media_get_table)
AZU_EXPORT_SYMBOL(rutokenecp_media_get_table, rutokenecp_media_get_table)
AZU_EXPORT_SYMBOL(rutokenlite_media_get_table, rutokenlite_media_get_table)
AZU_EXPORT_SYMBOL(rutokenecpsc_media_get_table, rutokenecpsc_media_get_table)
AZU_EXPORT_SYMBOL(rutokenlitesc2_media_get_table, rutokenlitesc2_media_get_table)
AZU_EXPORT_SYMBOL(rutokenpinpad_media_get_table, rutokenpinpad_media_get_table)
AZU_EXPORT_SYMBOL(rutokenfkcold_media_get_table, rutokenfkcold_media_get_table)
AZU_EXPORT_SYMBOL(rutokennfc_media_get_table, rutokennfc_media_get_table)
AZU_EXPORT_SYMBOL(rutokenecpm_media_get_table, rutokenecpm_media_get_table)
AZU_EXPORT_SYMBOL(rutokenecpmsc_media_get_table, rutokenecpmsc_media_get_table)

__attribute__((constructor)) static void rutoken_register_library(void) {
  // Runs when the library is loaded, or before main if it is linked in. The name is the one that
  // install_model stores under DLL, and the two must stay the same.
  support_register_linked_library("librdrrutoken.so");
}

}  // extern "C"
