// The dialog logic behind the entry points: the PIN dialog's question-and-check loop with its
// strategy, the source record handed to the carrier core's callbacks, the shared texts, and the
// container choice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "azu/support/secure.h"
#include "rzui/records.h"
#include "rzui/wnd_helpers.h"

namespace rzui {

// Catalogue texts of the dialogs, with their built-in defaults.
constexpr uint32_t kTextNoTries = 2096;        // "There are no tries left"
constexpr uint32_t kTextTriesLeft = 2099;      // "Tries left: %d"
constexpr uint32_t kTextWrong = 2144;          // "Wrong %s"
constexpr uint32_t kTextContainerList = 2027;  // "Container list:"
constexpr uint32_t kTextContainerList2 = 2028; // "Container list:"

class RzuiLogic {
 public:
  // 0 with text set, or the catalogue's failure (text untouched).
  static uint32_t rzui_get_resource_string(uint32_t id, std::string& text);
  static std::string rzui_get_resource_string_ex(uint32_t id, const std::string& default_text);
  // A catalogue text that serves as a printf format with exactly the conversions of expected
  // ("%s", "%d"), else the default.
  static std::string format_text(uint32_t id, const char* default_text, const char* expected);
  static std::string get_tries_warning_string(uint64_t tries, const std::string& term);
  static bool parse_dword(const char* text, uint32_t* value);
};

// Owns one CRYPT_PIN_WND_SOURCE_PARAM; its texts are zeroed before they are freed.
class PinSourceParam {
 public:
  PinSourceParam() = default;
  ~PinSourceParam();
  PinSourceParam(const PinSourceParam&) = delete;
  PinSourceParam& operator=(const PinSourceParam&) = delete;

  uint32_t Init();
  uint32_t InitPassword(uint32_t role, const azu::SecureBytes& secret, uint32_t new_role,
                        const azu::SecureBytes& new_secret, bool process_store, bool save);
  void ClearPinParam();
  CRYPT_PIN_WND_SOURCE_PARAM* get() { return param_; }

 private:
  CRYPT_PIN_WND_SOURCE_PARAM* param_ = nullptr;
};

class ReadPinStrategy {
 public:
  virtual ~ReadPinStrategy() = default;
  virtual uint32_t GetAskPassword(RZUIFKCWndPasswdContext_* ctx, bool* process_store, bool* save,
                                  azu::SecureBytes& pin, uint64_t tries) = 0;
  virtual uint32_t GetChangePassword(RZUIFKCWndPasswdContext_* ctx, azu::SecureBytes& new_pin) = 0;
  virtual uint32_t GetAskChangePasswords(RZUIFKCWndPasswdContext_* ctx, azu::SecureBytes& pin,
                                         azu::SecureBytes& new_pin, uint64_t tries) = 0;
};

// The PIN windows through the window bridges.
class ReadPinIOS : public ReadPinStrategy {
 public:
  uint32_t GetAskPassword(RZUIFKCWndPasswdContext_* ctx, bool* process_store, bool* save,
                          azu::SecureBytes& pin, uint64_t tries) override;
  uint32_t GetChangePassword(RZUIFKCWndPasswdContext_* ctx, azu::SecureBytes& new_pin) override;
  uint32_t GetAskChangePasswords(RZUIFKCWndPasswdContext_* ctx, azu::SecureBytes& pin,
                                 azu::SecureBytes& new_pin, uint64_t tries) override;
};

// The length line shown when an entry was longer than the position allows.
std::string length_line(int32_t max_len);

class RZQueryPinExDialog {
 public:
  RZQueryPinExDialog();
  ~RZQueryPinExDialog();
  RZQueryPinExDialog(const RZQueryPinExDialog&) = delete;
  RZQueryPinExDialog& operator=(const RZQueryPinExDialog&) = delete;

  void SetStrategy(std::unique_ptr<ReadPinStrategy> s) { strategy_ = std::move(s); }
  uint32_t Init(PWDFKC_CONTEXT* owner, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config);
  uint32_t ShowQueryPinExDialog(PWDFKC_CONTEXT* owner,
                                const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config);
  uint32_t AskPassword();
  uint32_t ChangePassword();
  uint32_t AskChangePassword();
  uint32_t SetAskPassword(CRYPT_PIN_WND_SOURCE_PARAM* source, bool* accepted, uint64_t* tries);
  uint32_t TryUnblock();

  RZUIFKCWndPasswdContext_& context() { return ctx_; }

 private:
  uint32_t check_entry(PinSourceParam& src, uint32_t role, bool* accepted, uint64_t* tries);
  uint32_t blocked();
  uint32_t unblock_blocked();
  RZUIFKCWndPasswdContext_ ctx_{};
  azu::SecureBytes pin_;
  azu::SecureBytes new_pin_;
  bool process_store_request_ = false;
  bool save_request_ = false;
  PWDFKC_CONTEXT* owner_ = nullptr;
  std::unique_ptr<ReadPinStrategy> strategy_;
  bool initialised_ = false;
};

class GetContainerStrategy {
 public:
  virtual ~GetContainerStrategy() = default;
  virtual uint32_t GetContainer(bool second_header, const std::vector<RZUISelectItem_>& items,
                                RZUISelectItem_& chosen) = 0;
};

class GetContainerIOS : public GetContainerStrategy {
 public:
  uint32_t GetContainer(bool second_header, const std::vector<RZUISelectItem_>& items,
                        RZUISelectItem_& chosen) override;
};

class RZSelectContainerDialog {
 public:
  explicit RZSelectContainerDialog(std::unique_ptr<GetContainerStrategy> s)
      : strategy_(std::move(s)) {}
  uint32_t ShowSelectContainerDialog(const CRYPTOAPI_SELECT_WND_CONFIG_* request,
                                     CRYPTOAPI_SELECT_WND_OUT_* answer);

 private:
  std::unique_ptr<GetContainerStrategy> strategy_;
  std::vector<RZUISelectItem_> items_;
};

}  // namespace rzui
