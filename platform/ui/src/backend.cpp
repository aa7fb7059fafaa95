#include "ui/backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <strings.h>

#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "ui/script.h"
#include "ui/terminal.h"
#include "ui/thread.h"

namespace ui {

int UiBackend::displayMessage(const std::string& title, const std::string& msg) {
  DialogSpec spec;
  spec.kind = WindowKind::Message;
  spec.title = title;
  spec.message = msg;
  return run(spec, false).button == 1 ? 1 : 0;
}

int UiBackend::queryField(const std::string& title, const std::string& msg, SecureString& out,
                          bool secure, bool showSwitch, bool switchEnabled, bool* save) {
  DialogSpec spec;
  spec.kind = WindowKind::Field;
  spec.title = title;
  spec.message = msg;
  spec.secure1 = secure;
  spec.show_switch = showSwitch;
  spec.switch_enabled = switchEnabled;
  DialogAnswer a = run(spec, false);
  out = std::move(a.out1);
  if (save && showSwitch && a.save) *save = true;
  return a.button;
}

int UiBackend::queryTwoFields(const std::string& title, const std::string& msg, SecureString& out1,
                              SecureString& out2, bool secure1, bool secure2) {
  DialogSpec spec;
  spec.kind = WindowKind::TwoFields;
  spec.title = title;
  spec.message = msg;
  spec.secure1 = secure1;
  spec.secure2 = secure2;
  DialogAnswer a = run(spec, false);
  out1 = std::move(a.out1);
  out2 = std::move(a.out2);
  return a.button;
}

int UiBackend::selectList(const std::string& title, const std::vector<std::string>& items) {
  DialogSpec spec;
  spec.kind = WindowKind::List;
  spec.title = title;
  spec.items = items;
  return run(spec, false).button;
}

void UiBackend::show(const DialogSpec& spec, Completion completion) {
  // The window is shown on the UI thread after the caller returned; its answer goes to the
  // completion there.
  UiThread::instance().post([this, spec, completion = std::move(completion)]() mutable {
    DialogAnswer a;
    try {
      a = run(spec, true);
    } catch (const std::exception& e) {
      // The window could not be shown: it counts as cancelled, so the caller waiting for the
      // completion is not left waiting.
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: window \"%s\" failed: %s", spec.title.c_str(), e.what());
      a = DialogAnswer{};
    }
    if (completion) completion(a);
  });
}

void UiBackend::gatherTouches(TouchScreen& screen) {
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "rzui %s: the touch screen is cancelled", name());
  screen.cancel();
}

DialogAnswer CancelBackend::run(const DialogSpec& spec, bool) {
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "rzui: no dialog backend, window \"%s\" cancelled",
                spec.title.c_str());
  DialogAnswer a;
  a.button = 0;
  return a;
}

std::unique_ptr<UiBackend> makeBackend(const std::string& name) {
  if (strcasecmp(name.c_str(), "cancel") == 0) return std::make_unique<CancelBackend>();
  if (strcasecmp(name.c_str(), "script") == 0) return ScriptBackend::fromEnvironment();
  if (strcasecmp(name.c_str(), "terminal") == 0) return std::make_unique<TerminalBackend>();
  return nullptr;
}

namespace {

std::mutex g_mu;
std::unique_ptr<UiBackend> g_backend;

bool have_terminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::unique_ptr<UiBackend> choose() {
  std::string name;
  const char* from = "";
  if (const char* env = std::getenv("RZUI_BACKEND"); env && *env) {
    name = env;
    from = "RZUI_BACKEND";
  } else {
    char buf[64];
    size_t len = sizeof(buf);
    if (support_registry_get_string("\\config\\Parameters\\ui_backend", buf, &len) == 0 && buf[0]) {
      name = buf;
      from = "\\config\\Parameters\\ui_backend";
    }
  }
  if (!name.empty()) {
    if (auto b = makeBackend(name)) return b;
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "rzui: unknown dialog backend \"%s\" in %s, using cancel",
                  name.c_str(), from);
    return std::make_unique<CancelBackend>();
  }
  if (have_terminal()) return std::make_unique<TerminalBackend>();
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "rzui: no terminal, every window answers Cancel");
  return std::make_unique<CancelBackend>();
}

}  // namespace

UiBackend& backend() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_backend) g_backend = choose();
  return *g_backend;
}

namespace testing {
void resetBackend() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_backend.reset();
}
void setBackend(std::unique_ptr<UiBackend> b) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_backend = std::move(b);
}
}  // namespace testing

}  // namespace ui
