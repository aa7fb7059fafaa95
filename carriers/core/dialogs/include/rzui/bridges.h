// Window bridges: a provider thread hands a question to the UI thread, blocks until the user has
// answered (no time limit) and gets the answer back as plain data. The message, PIN and new-PIN
// windows come in two generations, chosen once per process by \config\Parameters\ios_modern_controls.
// Calling a bridge on the UI thread is a caller error: it is traced; the old generation then runs
// inline, the modern one answers Cancel (0) at once.
#pragma once

#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "azu/support/secure.h"
#include "ui/secure_string.h"

namespace rzui {

// An entry longer than the maximum length: never cut; the buffer stays empty and the caller asks
// again.
constexpr int32_t RZUI_ENTRY_TOO_LONG = -2;

class ModalAlertArgs {
 public:
  ModalAlertArgs() { init(); }
  void init();
  void setHeader(const char* s) { header_ = s ? s : ""; }
  void setMessage(const char* s) { message_ = s ? s : ""; }
  void setOut1(const char* s) { out1_.assign(s ? s : ""); }
  void setOut2(const char* s) { out2_.assign(s ? s : ""); }
  void setOut1(const ui::SecureString& s) { out1_ = s; }
  void setOut2(const ui::SecureString& s) { out2_ = s; }
  std::string getHeader() const { return header_; }
  std::string getMessage() const { return message_; }
  ui::SecureString getOut1() const { return out1_; }
  ui::SecureString getOut2() const { return out2_; }
  void setSavePassword(bool v) { save_password_ = v; }
  bool getSavePassword() const { return save_password_; }
  void setSavePasswordCBEnable(bool v) { save_password_cb_enable_ = v; }
  bool getSavePasswordCBEnable() const { return save_password_cb_enable_; }
  void setRetValue(int32_t v) { ret_value_ = v; }
  int32_t getRetValue() const { return ret_value_; }
  void setContainerList(const std::vector<std::string>& list) {
    if (&list != &container_list_) container_list_ = list;
  }
  const std::vector<std::string>& getContainerList() const { return container_list_; }
  // Waits, with no time limit, until letGo() was called.
  void waitInput() { semaphore_->acquire(); }
  void letGo() { semaphore_->release(); }

 private:
  std::string header_;
  std::string message_;
  ui::SecureString out1_;
  ui::SecureString out2_;
  std::vector<std::string> container_list_;
  bool save_password_ = false;
  bool save_password_cb_enable_ = false;
  int32_t ret_value_ = 0;
  std::unique_ptr<std::counting_semaphore<>> semaphore_;
};

class FKCModalAlertArgs {
 public:
  void setHeader(const char* s) { header_ = s ? s : ""; }
  void setMessage(const char* s) { message_ = s ? s : ""; }
  std::string getHeader() const { return header_; }
  std::string getMessage() const { return message_; }
  void setCtx(void* p) { ctx_ = p; }
  void* getCtx() const { return ctx_; }
  void setFkcInfo(void* p) { fkc_info_ = p; }
  void* getFkcInfo() const { return fkc_info_; }
  void setRetValue(int32_t v) { ret_value_ = v; }
  int32_t getRetValue() const { return ret_value_; }

 private:
  std::string header_;
  std::string message_;
  void* ctx_ = nullptr;
  void* fkc_info_ = nullptr;
  int32_t ret_value_ = 0;
};

struct TBioWndContext_;

class BioRndmArgs {
 public:
  void setWndContext(TBioWndContext_* c) { wnd_context_ = c; }
  TBioWndContext_* getWndContext() const { return wnd_context_; }
  void setRetValue(int32_t v) { ret_value_ = v; }
  int32_t getRetValue() const { return ret_value_; }

 private:
  TBioWndContext_* wnd_context_ = nullptr;
  int32_t ret_value_ = 0;
};

// The performers: run on the UI thread, one method per window and generation.
class iOSMainThreadWindows {
 public:
  void displayMessageMainThread(const std::shared_ptr<ModalAlertArgs>& args);
  void displayMessageMainThreadNew(const std::shared_ptr<ModalAlertArgs>& args);
  void queryPINMainThread(const std::shared_ptr<ModalAlertArgs>& args);
  void queryPINMainThreadNew(const std::shared_ptr<ModalAlertArgs>& args);
  void queryPINUseDoubleMainThread(const std::shared_ptr<ModalAlertArgs>& args);
  void queryPINUseDoubleMainThreadNew(const std::shared_ptr<ModalAlertArgs>& args);
  void fkcQueryPINMainThread(FKCModalAlertArgs& args);
  void showSelectDialogMainThread(const std::shared_ptr<ModalAlertArgs>& args);
};

class iOSMainThreadRndm {
 public:
  void showRndmMainThread(BioRndmArgs& args);
};

// Non-zero: the modern generation. Read once per process.
long use_modern_controls();

// The bridges. Entries come back as their UTF-8 bytes (no terminator).
int32_t ios_display_message(const char* text);
// max_len < 0: no limit. An entry longer than max_len: RZUI_ENTRY_TOO_LONG, pin left empty.
int32_t ios_read_pin(const char* title, const char* message, azu::SecureBytes& pin,
                     int32_t max_len, bool offer_save, bool* save);
int32_t ios_read_pin_two_fields(const char* text, azu::SecureBytes& first,
                                azu::SecureBytes& second, int32_t max_len);
// 1-based position of the chosen name, 0 for Cancel. Texts in the provider's code page.
int32_t ios_enum_containers(const char* header, const std::vector<std::string>& names);
int32_t ios_fkc_read_pin(void* ctx, void* fkcInfo);
// The touch random-gathering screen, shown on the UI thread until it is finished; the outcome is
// the context's status. 0, or 1 (no screen) when called on the UI thread.
int32_t show_dialog(TBioWndContext_* context);
// For callers on the UI thread. Texts in Windows-1251 (the provider's code page when that is
// UTF-8).
bool ask_credential(const char* prompt, ui::SecureString& text);
int32_t show_for_check_ca_thumbprint(const char* first, const char* second);

namespace testing {
// Forgets the generation read: the next two-generation window reads the setting again.
void reset_modern_controls();
}  // namespace testing

}  // namespace rzui
