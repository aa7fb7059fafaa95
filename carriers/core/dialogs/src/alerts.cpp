#include "rzui/alerts.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "azu/status.h"
#include "azu/support/trace.h"
#include "ui/backend.h"
#include "ui/thread.h"

namespace rzui {

// ---- localised words ----

struct CSPBundle::Impl {
  mutable std::mutex mu;
  std::string path;
  mutable bool loaded = false;
  mutable std::map<std::string, std::string> table;
};

namespace {

std::string program_folder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash ? slash : 1);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A quoted text at s[i] ("..." with \" \\ \n escapes); i moves past it.
bool quoted(const std::string& s, size_t& i, std::string& out) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  out.clear();
  while (i < s.size() && s[i] != '"') {
    char c = s[i++];
    if (c == '\\' && i < s.size()) {
      c = s[i++];
      if (c == 'n') c = '\n';
    }
    out.push_back(c);
  }
  if (i >= s.size()) return false;
  ++i;
  return true;
}

void load_table(const std::string& file, std::map<std::string, std::string>& table) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = 0;
    std::string key, text;
    if (!quoted(line, i, key)) continue;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    if (!quoted(line, i, text)) continue;
    table[key] = text;
  }
}

}  // namespace

CSPBundle::CSPBundle() : impl_(std::make_shared<Impl>()) {
  std::string main = program_folder();
  std::string res = main + "/dozov_izadeva_rodozo.bundle";
  impl_->path = is_dir(res) ? res : main;
}

CSPBundle& CSPBundle::sharedInstance() {
  static CSPBundle* b = new CSPBundle();  // lives for the whole process
  return *b;
}

std::string CSPBundle::bundle() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->path;
}

void CSPBundle::setBundle(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->path = path;
  impl_->loaded = false;
  impl_->table.clear();
}

bool CSPBundle::lookup(const std::string& key, std::string& text) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->loaded) {
    impl_->loaded = true;
    load_table(impl_->path + "/RZ_Localizable.strings", impl_->table);
  }
  auto it = impl_->table.find(key);
  if (it == impl_->table.end()) return false;
  text = it->second;
  return true;
}

std::string RZSimpleLocalizedString(const std::string& key) {
  std::string text;
  if (CSPBundle::sharedInstance().lookup(key, text)) return text;
  return key;
}

// ---- modern generation ----

std::shared_ptr<CustomAlertController> CustomAlertController::alertControllerWithTitle(
    const std::string& title, const std::string& message, Style) {
  std::shared_ptr<CustomAlertController> c(new CustomAlertController());
  c->title_ = title;
  c->message_ = message;
  return c;
}

void CustomAlertController::addTextField(const std::function<void(TextField&)>& configure) {
  fields_.emplace_back();
  if (configure) configure(fields_.back());
}

void CustomAlertController::addAction(const std::string& title, ActionStyle style,
                                      Handler handler) {
  actions_.push_back(Action{title, style, std::move(handler)});
}

void CustomAlertController::show() {
  auto self = shared_from_this();
  ui::UiThread::instance().post([self] {
    self->alert_window_ = std::make_shared<Window>(Window{self->title_});
    // The cancel-style action takes the cancel position; the others follow in the order added.
    std::vector<size_t> order;
    for (size_t i = 0; i < self->actions_.size(); ++i)
      if (self->actions_[i].style == ActionStyle::Cancel) order.push_back(i);
    for (size_t i = 0; i < self->actions_.size(); ++i)
      if (self->actions_[i].style != ActionStyle::Cancel) order.push_back(i);
    if (order.size() > 2) order.resize(2);
    ui::DialogSpec spec;
    spec.title = self->title_;
    spec.message = self->message_;
    spec.kind = self->fields_.empty()       ? ui::WindowKind::Message
                : self->fields_.size() == 1 ? ui::WindowKind::Field
                                            : ui::WindowKind::TwoFields;
    // A lone action that is not of cancel style stands at the second position.
    int first = -1, second = -1;
    if (order.size() == 2) {
      first = static_cast<int>(order[0]);
      second = static_cast<int>(order[1]);
    } else if (order.size() == 1) {
      if (self->actions_[order[0]].style == ActionStyle::Cancel) first = static_cast<int>(order[0]);
      else second = static_cast<int>(order[0]);
    }
    spec.has_button1 = first >= 0;
    spec.has_button2 = second >= 0;
    if (first >= 0) spec.button1 = self->actions_[first].title;
    if (second >= 0) spec.button2 = self->actions_[second].title;
    if (!self->fields_.empty()) {
      spec.secure1 = self->fields_[0].secure;
      spec.placeholder1 = self->fields_[0].placeholder;
    }
    if (self->fields_.size() > 1) {
      spec.secure2 = self->fields_.back().secure;
      spec.placeholder2 = self->fields_.back().placeholder;
    }
    ui::backend().show(spec, [self, first, second](ui::DialogAnswer& a) {
      if (!self->fields_.empty()) self->fields_[0].text = std::move(a.out1);
      if (self->fields_.size() > 1) self->fields_.back().text = std::move(a.out2);
      int pick = a.button == 0 ? first : (a.button == 1 ? second : -1);
      if (pick >= 0 && self->actions_[pick].handler) self->actions_[pick].handler(*self);
      for (auto& f : self->fields_) f.text.clear();
      self->viewDidDisappear();
    });
  });
}

void CustomAlertController::viewDidDisappear() { alert_window_.reset(); }

namespace {

using Style = CustomAlertController::ActionStyle;

std::shared_ptr<CustomAlertController> make_alert(const std::string& title,
                                                  const std::string& message) {
  return CustomAlertController::alertControllerWithTitle(title, message,
                                                         CustomAlertController::Style::Alert);
}

void field(CustomAlertController& c, bool secure) {
  c.addTextField([secure](CustomAlertController::TextField& f) {
    f.autocorrection = false;
    f.autocapitalization = false;
    f.secure = secure;
  });
}

void run_on_ui(const std::function<void()>& fn) { ui::UiThread::instance().performAndWait(fn); }

}  // namespace

void ModalAlert::queryWith(const std::string& title, const std::string& message,
                           const char* button1, const char* button2, Done cancelCompletion,
                           Done okCompletion) {
  auto c = make_alert(title, message);
  if (button1) c->addAction(button1, Style::Cancel, [cancelCompletion](CustomAlertController&) {
    if (cancelCompletion) cancelCompletion();
  });
  if (button2) c->addAction(button2, Style::Default, [okCompletion](CustomAlertController&) {
    if (okCompletion) okCompletion();
  });
  c->show();
}

void ModalAlert::displayMessage(const std::string& title, const std::string& message,
                                Done cancelCompletion, Done okCompletion) {
  std::string cancel = RZSimpleLocalizedString("Cancel");
  queryWith(title, message, cancel.c_str(), "OK", std::move(cancelCompletion),
            std::move(okCompletion));
}

void ModalAlert::ask(const std::string& title, const std::string& message, Done cancelCompletion,
                     Done okCompletion) {
  std::string no = RZSimpleLocalizedString("No"), yes = RZSimpleLocalizedString("Yes");
  queryWith(title, message, no.c_str(), yes.c_str(), std::move(cancelCompletion),
            std::move(okCompletion));
}

void ModalAlert::displayMessageOKButton(const std::string& title, const std::string& message) {
  queryWith(title, message, nullptr, "OK", nullptr, nullptr);
}

void ModalAlert::displayMessageOKButton(const std::string& title, const std::string& message,
                                        Done okCompletion) {
  queryWith(title, message, nullptr, "OK", nullptr, std::move(okCompletion));
}

void ModalAlert::queryOneFieldInternal(const std::string& title, const std::string& message,
                                       const char* button1, const char* button2, bool secure,
                                       Done cancelCompletion, Done1 okCompletion) {
  auto c = make_alert(title, message);
  field(*c, secure);
  if (button1) c->addAction(button1, Style::Cancel, [cancelCompletion](CustomAlertController&) {
    if (cancelCompletion) cancelCompletion();
  });
  if (button2) c->addAction(button2, Style::Default, [okCompletion](CustomAlertController& a) {
    if (okCompletion) okCompletion(a.textFields()[0].text);
  });
  c->show();
}

void ModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                 const char* button1, const char* button2, Done cancelCompletion,
                                 Done1 okCompletion) {
  queryOneFieldInternal(title, message, button1, button2, false, std::move(cancelCompletion),
                        std::move(okCompletion));
}

void ModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                 Done cancelCompletion, Done1 okCompletion) {
  std::string cancel = RZSimpleLocalizedString("Cancel");
  queryOneFieldInternal(title, message, cancel.c_str(), "OK", false, std::move(cancelCompletion),
                        std::move(okCompletion));
}

void ModalAlert::queryTwoFieldsInternal(const std::string& title, const std::string& message,
                                        const char* button1, const char* button2, bool secure1,
                                        bool secure2, Done cancelCompletion, Done2 okCompletion) {
  auto c = make_alert(title, message);
  field(*c, secure1);
  field(*c, secure2);
  if (button1) c->addAction(button1, Style::Cancel, [cancelCompletion](CustomAlertController&) {
    if (cancelCompletion) cancelCompletion();
  });
  if (button2) c->addAction(button2, Style::Default, [okCompletion](CustomAlertController& a) {
    if (okCompletion) okCompletion(a.textFields()[0].text, a.textFields()[1].text);
  });
  c->show();
}

void ModalAlert::queryTwoFields(const std::string& title, const std::string& message,
                                bool secure1, bool secure2, Done cancelCompletion,
                                Done2 okCompletion) {
  std::string cancel = RZSimpleLocalizedString("Cancel");
  queryTwoFieldsInternal(title, message, cancel.c_str(), "OK", secure1, secure2,
                         std::move(cancelCompletion), std::move(okCompletion));
}

namespace {
// Replaces the first two "%@" of format with a and b (the localised format is data, never a
// printf format).
std::string fill_objects(const std::string& format, const std::string& a, const std::string& b) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && used < 2) {
      out += used++ == 0 ? a : b;
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// The window of an old-generation alert: its kind, texts and two buttons.
ui::DialogSpec modal_spec(ui::WindowKind kind, const std::string& title, const std::string& message,
                          const std::string& button1, const std::string& button2) {
  ui::DialogSpec spec;
  spec.kind = kind;
  spec.title = title;
  spec.message = message;
  spec.button1 = button1;
  spec.button2 = button2;
  return spec;
}
}  // namespace

void ModalAlert::alertError(const std::string& operation, long code) {
  std::string text = RZSimpleLocalizedString(std::to_string(code));
  std::string title =
      fill_objects(RZSimpleLocalizedString("%@ failed. Error: %@"), operation, text);
  displayMessageOKButton(title, "");
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "%s failed. Error %ld.", operation.c_str(), code);
}

// ---- old generation ----

int ModalAlert::queryWith(const std::string& title, const std::string& message,
                          const std::string& button1, const std::string& button2) {
  ui::DialogSpec spec = modal_spec(ui::WindowKind::Message, title, message, button1, button2);
  int index = -1;
  run_on_ui([&] { index = ui::backend().ask(spec).button; });
  return index;
}

bool ModalAlert::ask(const std::string& title, const std::string& message) {
  return queryWith(title, message, RZSimpleLocalizedString("Yes"), RZSimpleLocalizedString("No")) == 0;
}

bool ModalAlert::displayMessage(const std::string& title, const std::string& message) {
  return queryWith(title, message, RZSimpleLocalizedString("Cancel"), "OK") == 1;
}

int ModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                const std::string& button1, const std::string& button2,
                                ui::SecureString& out1, bool secure, bool isSwitch, bool enableCB,
                                bool* savePassword) {
  ui::DialogSpec spec = modal_spec(ui::WindowKind::Field, title, message, button1, button2);
  spec.secure1 = secure;
  spec.show_switch = isSwitch;
  spec.switch_enabled = isSwitch && enableCB;
  int index = -1;
  run_on_ui([&] {
    ui::DialogAnswer a = ui::backend().ask(spec);
    index = a.button;
    out1 = std::move(a.out1);
    if (isSwitch && a.save && savePassword) *savePassword = true;
  });
  return index;
}

int ModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                const std::string& button1, const std::string& button2,
                                ui::SecureString& out1, bool secure) {
  return queryWithFields(title, message, button1, button2, out1, secure, false, false, nullptr);
}

int ModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                const std::string& button1, const std::string& button2,
                                ui::SecureString& out1) {
  return queryWithFields(title, message, button1, button2, out1, false);
}

int ModalAlert::queryField(const std::string& title, const std::string& message,
                           ui::SecureString& out1, bool secure, bool isSwitch, bool enableCB,
                           bool* savePassword) {
  return queryWithFields(title, message, RZSimpleLocalizedString("Cancel"), "OK", out1, secure,
                         isSwitch, enableCB, savePassword);
}

int ModalAlert::queryField(const std::string& title, const std::string& message,
                           ui::SecureString& out1, bool secure) {
  return queryWithFields(title, message, RZSimpleLocalizedString("Cancel"), "OK", out1, secure);
}

int ModalAlert::queryWithFieldsUseDouble(const std::string& title, const std::string& message,
                                         const std::string& button1, const std::string& button2,
                                         ui::SecureString& out1, bool secure1,
                                         ui::SecureString& out2, bool secure2) {
  ui::DialogSpec spec = modal_spec(ui::WindowKind::TwoFields, title, message, button1, button2);
  spec.secure1 = secure1;
  spec.secure2 = secure2;
  if (secure1 && secure2) {
    spec.placeholder1 = RZSimpleLocalizedString("<password>");
    spec.placeholder2 = RZSimpleLocalizedString("<confirmation>");
  }
  int index = -1;
  run_on_ui([&] {
    ui::DialogAnswer a = ui::backend().ask(spec);
    index = a.button;
    out1 = std::move(a.out1);
    out2 = std::move(a.out2);
  });
  return index;
}

int ModalAlert::queryWithFieldsUseDouble(const std::string& title, const std::string& message,
                                         const std::string& button1, const std::string& button2,
                                         ui::SecureString& out1, ui::SecureString& out2) {
  return queryWithFieldsUseDouble(title, message, button1, button2, out1, false, out2, false);
}

int ModalAlert::queryTwoFields(const std::string& title, const std::string& message,
                               ui::SecureString& out1, bool secure1, ui::SecureString& out2,
                               bool secure2) {
  return queryWithFieldsUseDouble(title, message, RZSimpleLocalizedString("Cancel"), "OK", out1,
                                  secure1, out2, secure2);
}

// ---- functional key carrier PIN alert ----

int64_t FKCModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                       const std::string& button1, const std::string& button2,
                                       void* ctx, void* fkcInfo, bool secure) {
  std::string msg = message;
  for (;;) {
    FKCModalAlertDelegate d;
    d.ctx = ctx;
    d.fkcInfo = fkcInfo;
    d.result = -1;
    ui::SecureString entry;
    ModalAlert::queryWithFields(title, msg, button1, button2, entry, secure);
    entry.clear();  // not read out
    // Either button ends the alert as cancelled.
    d.result = static_cast<int64_t>(AZU_SCARD_W_CANCELLED_BY_USER);
    if (d.result == 2 && d.tries != 0) {
      std::string f = RZSimpleLocalizedString("PIN is incorrect. %d tries left.");
      size_t at = f.find("%d");
      msg = at == std::string::npos ? f : f.replace(at, 2, std::to_string(d.tries));
      continue;
    }
    return d.result;
  }
}

int64_t FKCModalAlert::queryWithFields(const std::string& title, const std::string& message,
                                       const std::string& button1, const std::string& button2,
                                       void* ctx, void* fkcInfo) {
  return queryWithFields(title, message, button1, button2, ctx, fkcInfo, false);
}

int64_t FKCModalAlert::queryField(const std::string& title, const std::string& message, void* ctx,
                                  void* fkcInfo, bool secure) {
  return queryWithFields(title, message, RZSimpleLocalizedString("Cancel"), "OK", ctx, fkcInfo,
                         secure);
}

std::string get_time_milis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char date[32];
  struct tm tm;
  time_t t = tv.tv_sec;
  std::string out;
  if (localtime_r(&t, &tm) && strftime(date, sizeof(date), "%m-%d-%Y  %T.", &tm) > 0) out = date;
  else out = "error while getting time";
  out += std::to_string(static_cast<long>(tv.tv_usec));
  if (out.size() > 38) out.resize(38);
  return out;
}

}  // namespace rzui
