#include "rzui/bridges.h"

#include <cstring>
#include <mutex>

#include "azu/status.h"
#include "azu/support/codepage.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "rzui/alerts.h"
#include "rzui/select.h"
#include "rzui/touch.h"
#include "ui/backend.h"
#include "ui/thread.h"

namespace rzui {

namespace {

const char kTitle[] = "RurudaRuz AZU";
const char kCredentialTitle[] = "ZURU RUV";

bool valid_utf8(const std::string& s) {
  if (s.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                             nullptr, 0) > 0;
}

// Texts a window reads as UTF-8: an invalid one shows empty.
std::string as_utf8(const std::string& s) { return valid_utf8(s) ? s : std::string(); }

bool provider_is_utf8() {
  const char* enc = get_current_encoding();
  return enc && (std::strstr(enc, "utf8") || std::strstr(enc, "UTF-8"));
}

// Texts of the provider's code page (Windows-1251 unless the provider runs in UTF-8) to UTF-8
// and back.
std::string from_provider(const char* s) {
  if (!s) return std::string();
  if (provider_is_utf8()) return as_utf8(s);
  int n = MultiByteToWideChar(CP_1251, 0, s, -1, nullptr, 0);
  if (n <= 0) return std::string();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_1251, 0, s, -1, w.data(), n);
  int m = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return std::string();
  std::string out(static_cast<size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), m, nullptr, nullptr);
  out.resize(static_cast<size_t>(m - 1));
  return out;
}

// A UTF-8 entry in the provider's code page; an entry that cannot be converted is empty.
ui::SecureString to_provider(const ui::SecureString& s) {
  if (provider_is_utf8()) return valid_utf8(std::string(s.view())) ? s : ui::SecureString();
  if (s.empty()) return ui::SecureString();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return ui::SecureString();
  azu::SecureBytes wb(sizeof(wchar_t) * static_cast<size_t>(n), 0);
  auto* w = reinterpret_cast<wchar_t*>(wb.data());
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w, n);
  int m = WideCharToMultiByte(CP_1251, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (m <= 0) return ui::SecureString();
  azu::SecureBytes out(static_cast<size_t>(m), 0);
  WideCharToMultiByte(CP_1251, 0, w, n, reinterpret_cast<char*>(out.data()), m, nullptr, nullptr);
  return ui::SecureString(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

void to_bytes(const ui::SecureString& s, azu::SecureBytes& out) {
  azu::SecureBytes next(s.data(), s.data() + s.size());
  out.swap(next);
}

std::unique_ptr<std::once_flag> g_modern_once = std::make_unique<std::once_flag>();
long g_modern = 0;

// The caller error of a bridge on the UI thread.
bool on_main_thread() {
  if (!ui::UiThread::instance().isMainThread()) return false;
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "You shall not call RurudaRuz AZU from main thread");
  return true;
}

void perform(const std::function<void()>& fn) { ui::UiThread::instance().performAndWait(fn); }

}  // namespace

void ModalAlertArgs::init() {
  semaphore_ = std::make_unique<std::counting_semaphore<>>(0);
}

long use_modern_controls() {
  std::call_once(*g_modern_once, [] {
    int32_t v = 0;
    if (support_registry_get_long("\\config\\Parameters\\ios_modern_controls", &v) != 0) v = 0;
    g_modern = v;
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "rzui ios_modern_controls = %ld", g_modern);
  });
  return g_modern;
}

namespace testing {
void reset_modern_controls() {
  g_modern_once = std::make_unique<std::once_flag>();
  g_modern = 0;
}
}  // namespace testing

// ---- performers ----

void iOSMainThreadWindows::displayMessageMainThread(const std::shared_ptr<ModalAlertArgs>& args) {
  args->setRetValue(ModalAlert::displayMessage(as_utf8(args->getHeader()),
                                               as_utf8(args->getMessage()))
                        ? 1
                        : 0);
}

namespace {
void add_cancel_ok(CustomAlertController& c, const std::shared_ptr<ModalAlertArgs>& args,
                   int fields) {
  // The handlers keep the argument object alive until they have run.
  c.addAction(RZSimpleLocalizedString("Cancel"), CustomAlertController::ActionStyle::Default,
              [args](CustomAlertController&) {
                args->setRetValue(0);
                args->letGo();
              });
  c.addAction("OK", CustomAlertController::ActionStyle::Default,
              [args, fields](CustomAlertController& a) {
                args->setRetValue(1);
                if (fields >= 1) args->setOut1(a.textFields()[0].text);
                if (fields == 2) args->setOut2(a.textFields().back().text);
                if (fields == 1) args->setSavePassword(false);
                args->letGo();
              });
}

void add_field(CustomAlertController& c, const std::string& placeholder) {
  c.addTextField([&](CustomAlertController::TextField& f) {
    f.autocorrection = false;
    f.autocapitalization = false;
    f.secure = true;
    f.placeholder = placeholder;
  });
}
}  // namespace

void iOSMainThreadWindows::displayMessageMainThreadNew(const std::shared_ptr<ModalAlertArgs>& args) {
  auto c = CustomAlertController::alertControllerWithTitle(
      as_utf8(args->getHeader()), as_utf8(args->getMessage()), CustomAlertController::Style::Alert);
  add_cancel_ok(*c, args, 0);
  c->show();
}

void iOSMainThreadWindows::queryPINMainThread(const std::shared_ptr<ModalAlertArgs>& args) {
  ui::SecureString out;
  bool save = false;
  int r = ModalAlert::queryField(as_utf8(args->getHeader()), as_utf8(args->getMessage()), out, true,
                                 true, args->getSavePasswordCBEnable(), &save);
  args->setOut1(out);
  args->setSavePassword(save);
  args->setRetValue(r);
}

void iOSMainThreadWindows::queryPINMainThreadNew(const std::shared_ptr<ModalAlertArgs>& args) {
  auto c = CustomAlertController::alertControllerWithTitle(
      as_utf8(args->getHeader()), as_utf8(args->getMessage()), CustomAlertController::Style::Alert);
  add_field(*c, "");
  add_cancel_ok(*c, args, 1);
  c->show();
}

void iOSMainThreadWindows::queryPINUseDoubleMainThread(const std::shared_ptr<ModalAlertArgs>& args) {
  ui::SecureString a, b;
  int r = ModalAlert::queryTwoFields(as_utf8(args->getHeader()), as_utf8(args->getMessage()), a,
                                     true, b, true);
  args->setOut1(a);
  args->setOut2(b);
  args->setRetValue(r);
}

void iOSMainThreadWindows::queryPINUseDoubleMainThreadNew(
    const std::shared_ptr<ModalAlertArgs>& args) {
  auto c = CustomAlertController::alertControllerWithTitle(
      as_utf8(args->getHeader()), as_utf8(args->getMessage()), CustomAlertController::Style::Alert);
  add_field(*c, RZSimpleLocalizedString("<password>"));
  add_field(*c, RZSimpleLocalizedString("<confirmation>"));
  add_cancel_ok(*c, args, 2);
  c->show();
}

void iOSMainThreadWindows::fkcQueryPINMainThread(FKCModalAlertArgs& args) {
  args.setRetValue(static_cast<int32_t>(FKCModalAlert::queryField(
      from_provider(args.getHeader().c_str()), from_provider(args.getMessage().c_str()),
      args.getCtx(), args.getFkcInfo(), true)));
}

void iOSMainThreadWindows::showSelectDialogMainThread(const std::shared_ptr<ModalAlertArgs>& args) {
  std::vector<std::string> names;
  for (const auto& n : args->getContainerList()) names.push_back(from_provider(n.c_str()));
  args->setRetValue(static_cast<int32_t>(ModalSelect::show_select_dialog(from_provider(args->getHeader().c_str()), names)));
}

void iOSMainThreadRndm::showRndmMainThread(BioRndmArgs& args) {
  args.setRetValue(static_cast<int32_t>(ModalRndm::show_dialog(args.getWndContext())));
}

// ---- bridges ----

int32_t ios_display_message(const char* text) {
  bool main = on_main_thread();
  auto args = std::make_shared<ModalAlertArgs>();
  args->setHeader(kTitle);
  args->setMessage(text);
  iOSMainThreadWindows w;
  if (use_modern_controls()) {
    if (main) return 0;
    perform([&] { w.displayMessageMainThreadNew(args); });
    args->waitInput();
  } else {
    perform([&] { w.displayMessageMainThread(args); });
  }
  return args->getRetValue();
}

int32_t ios_read_pin(const char* title, const char* message, azu::SecureBytes& pin,
                     int32_t max_len, bool offer_save, bool* save) {
  bool main = on_main_thread();
  auto args = std::make_shared<ModalAlertArgs>();
  args->setHeader(title);
  args->setMessage(message);
  args->setSavePasswordCBEnable(offer_save);
  iOSMainThreadWindows w;
  if (use_modern_controls()) {
    if (main) {
      azu::SecureBytes().swap(pin);
      return 0;
    }
    perform([&] { w.queryPINMainThreadNew(args); });
    args->waitInput();
  } else {
    perform([&] { w.queryPINMainThread(args); });
  }
  ui::SecureString out = args->getOut1();
  args->setOut1("");
  azu::SecureBytes().swap(pin);
  if (save) *save = args->getSavePassword();
  int32_t r = args->getRetValue();
  if (r != 0 && max_len >= 0 && out.size() > static_cast<size_t>(max_len)) return RZUI_ENTRY_TOO_LONG;
  if (r != 0) to_bytes(out, pin);
  return r;
}

int32_t ios_read_pin_two_fields(const char* text, azu::SecureBytes& first,
                                azu::SecureBytes& second, int32_t max_len) {
  bool main = on_main_thread();
  auto args = std::make_shared<ModalAlertArgs>();
  args->setHeader(text);
  args->setMessage("");
  iOSMainThreadWindows w;
  azu::SecureBytes().swap(first);
  azu::SecureBytes().swap(second);
  if (use_modern_controls()) {
    if (main) return 0;
    perform([&] { w.queryPINUseDoubleMainThreadNew(args); });
    args->waitInput();
  } else {
    perform([&] { w.queryPINUseDoubleMainThread(args); });
  }
  ui::SecureString a = args->getOut1(), b = args->getOut2();
  args->setOut1("");
  args->setOut2("");
  int32_t r = args->getRetValue();
  if (r == 0) return 0;
  if (max_len >= 0 &&
      (a.size() > static_cast<size_t>(max_len) || b.size() > static_cast<size_t>(max_len)))
    return RZUI_ENTRY_TOO_LONG;
  to_bytes(a, first);
  to_bytes(b, second);
  return r;
}

int32_t ios_enum_containers(const char* header, const std::vector<std::string>& names) {
  on_main_thread();
  auto args = std::make_shared<ModalAlertArgs>();
  args->setHeader(header);
  args->setMessage("");
  args->setContainerList(names);
  iOSMainThreadWindows w;
  perform([&] { w.showSelectDialogMainThread(args); });
  return args->getRetValue();
}

int32_t ios_fkc_read_pin(void* ctx, void* fkcInfo) {
  FKCModalAlertArgs args;
  args.setMessage("Enter PIN:");
  args.setCtx(ctx);
  args.setFkcInfo(fkcInfo);
  iOSMainThreadWindows w;
  perform([&] { w.fkcQueryPINMainThread(args); });
  return args.getRetValue();
}

int32_t show_dialog(TBioWndContext_* context) {
  // The screen waits for taps on the UI thread: asked from there it could never be answered.
  if (on_main_thread()) return 1;
  BioRndmArgs args;
  args.setWndContext(context);
  iOSMainThreadRndm r;
  perform([&] { r.showRndmMainThread(args); });
  return args.getRetValue();
}

bool ask_credential(const char* prompt, ui::SecureString& text) {
  ui::SecureString entry;
  int r = ModalAlert::queryField(kCredentialTitle, from_provider(prompt), entry, true);
  text = to_provider(entry);
  return r != 0;
}

int32_t show_for_check_ca_thumbprint(const char* first, const char* second) {
  return ModalAlert::ask(kCredentialTitle, from_provider(first) + from_provider(second)) ? 1 : 0;
}

}  // namespace rzui
