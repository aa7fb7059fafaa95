// Modal alerts over the dialog backend (ui/backend.h), in two generations: the old one asks and
// blocks on the UI thread until a button is pressed; the modern one (CustomAlertController)
// returns at once and reports the answer through handlers on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/secure_string.h"

namespace rzui {

// The localised text of key from the dialogs' table "RZ_Localizable" (CSPBundle); the key
// itself when the table has no such entry.
std::string RZSimpleLocalizedString(const std::string& key);

// The dialogs' resource bundle: the folder "dozov_izadeva_rodozo.bundle" of the main bundle (the
// program's folder) when there is one, else the main bundle. Its table is the file
// RZ_Localizable.strings, lines of the form "key" = "text"; (\" and \\ escapes; // comments).
class CSPBundle {
 public:
  static CSPBundle& sharedInstance();
  std::string bundle() const;
  void setBundle(const std::string& path);
  // The text of key, or null when the table lacks it.
  bool lookup(const std::string& key, std::string& text) const;

 private:
  CSPBundle();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class CustomAlertController : public std::enable_shared_from_this<CustomAlertController> {
 public:
  enum class Style { Alert, ActionSheet };
  enum class ActionStyle { Default, Cancel, Destructive };
  struct TextField {
    bool secure = false;
    bool autocorrection = true;
    bool autocapitalization = true;
    std::string placeholder;
    ui::SecureString text;
  };
  using Handler = std::function<void(CustomAlertController&)>;

  static std::shared_ptr<CustomAlertController> alertControllerWithTitle(const std::string& title,
                                                                        const std::string& message,
                                                                        Style style);
  void addTextField(const std::function<void(TextField&)>& configure);
  void addAction(const std::string& title, ActionStyle style, Handler handler);
  std::vector<TextField>& textFields() { return fields_; }

  // Queues the alert for the UI thread and returns. The alert's window lives from then until the
  // alert is answered (viewDidDisappear).
  void show();
  void viewDidDisappear();
  bool hasAlertWindow() const { return alert_window_ != nullptr; }

 private:
  struct Action {
    std::string title;
    ActionStyle style;
    Handler handler;
  };
  struct Window {
    std::string title;
  };
  CustomAlertController() = default;
  std::string title_;
  std::string message_;
  std::vector<TextField> fields_;
  std::vector<Action> actions_;
  std::shared_ptr<Window> alert_window_;
};

class ModalAlert {
 public:
  using Done = std::function<void()>;
  using Done1 = std::function<void(const ui::SecureString&)>;
  using Done2 = std::function<void(const ui::SecureString&, const ui::SecureString&)>;

  // Old generation: the index of the pressed button (0 button1, 1 button2). The field forms run
  // on the UI thread (a call from elsewhere is carried there).
  static int queryWith(const std::string& title, const std::string& message,
                       const std::string& button1, const std::string& button2);
  static bool ask(const std::string& title, const std::string& message);
  static bool displayMessage(const std::string& title, const std::string& message);
  static int queryWithFields(const std::string& title, const std::string& message,
                             const std::string& button1, const std::string& button2,
                             ui::SecureString& out1, bool secure, bool isSwitch, bool enableCB,
                             bool* savePassword);
  static int queryWithFields(const std::string& title, const std::string& message,
                             const std::string& button1, const std::string& button2,
                             ui::SecureString& out1, bool secure);
  static int queryWithFields(const std::string& title, const std::string& message,
                             const std::string& button1, const std::string& button2,
                             ui::SecureString& out1);
  static int queryField(const std::string& title, const std::string& message,
                        ui::SecureString& out1, bool secure, bool isSwitch, bool enableCB,
                        bool* savePassword);
  static int queryField(const std::string& title, const std::string& message,
                        ui::SecureString& out1, bool secure);
  static int queryWithFieldsUseDouble(const std::string& title, const std::string& message,
                                      const std::string& button1, const std::string& button2,
                                      ui::SecureString& out1, bool secure1, ui::SecureString& out2,
                                      bool secure2);
  static int queryWithFieldsUseDouble(const std::string& title, const std::string& message,
                                      const std::string& button1, const std::string& button2,
                                      ui::SecureString& out1, ui::SecureString& out2);
  static int queryTwoFields(const std::string& title, const std::string& message,
                            ui::SecureString& out1, bool secure1, ui::SecureString& out2,
                            bool secure2);

  // Modern generation: return at once; a missing (null) button is left out, a null handler is
  // not called.
  static void queryWith(const std::string& title, const std::string& message, const char* button1,
                        const char* button2, Done cancelCompletion, Done okCompletion);
  static void displayMessage(const std::string& title, const std::string& message,
                             Done cancelCompletion, Done okCompletion);
  static void ask(const std::string& title, const std::string& message, Done cancelCompletion,
                  Done okCompletion);
  static void displayMessageOKButton(const std::string& title, const std::string& message);
  static void displayMessageOKButton(const std::string& title, const std::string& message,
                                     Done okCompletion);
  static void queryOneFieldInternal(const std::string& title, const std::string& message,
                                    const char* button1, const char* button2, bool secure,
                                    Done cancelCompletion, Done1 okCompletion);
  static void queryWithFields(const std::string& title, const std::string& message,
                              const char* button1, const char* button2, Done cancelCompletion,
                              Done1 okCompletion);
  static void queryWithFields(const std::string& title, const std::string& message,
                              Done cancelCompletion, Done1 okCompletion);
  static void queryTwoFieldsInternal(const std::string& title, const std::string& message,
                                     const char* button1, const char* button2, bool secure1,
                                     bool secure2, Done cancelCompletion, Done2 okCompletion);
  static void queryTwoFields(const std::string& title, const std::string& message, bool secure1,
                             bool secure2, Done cancelCompletion, Done2 okCompletion);

  // An error alert: the title "<operation> failed. Error: <text of code>", an OK button, and a
  // trace line.
  static void alertError(const std::string& operation, long code);
};

// The PIN alert of functional key carriers (old generation). Either button ends it with
// 0x8010006E; the typed PIN is not read out. A check of the entered PIN against the carrier
// (which would set tries and answer 2 for a wrong PIN with tries left) is not built: no carrier
// of this system uses the alert yet.
class FKCModalAlertDelegate {
 public:
  int64_t result = -1;
  void* ctx = nullptr;
  void* fkcInfo = nullptr;
  uint32_t tries = 0;
};

class FKCModalAlert {
 public:
  static int64_t queryWithFields(const std::string& title, const std::string& message,
                                 const std::string& button1, const std::string& button2,
                                 void* ctx, void* fkcInfo, bool secure);
  static int64_t queryWithFields(const std::string& title, const std::string& message,
                                 const std::string& button1, const std::string& button2,
                                 void* ctx, void* fkcInfo);
  static int64_t queryField(const std::string& title, const std::string& message, void* ctx,
                            void* fkcInfo, bool secure);
};

// "MM-DD-YYYY  HH:MM:SS." and the microseconds of the current second, at most 38 characters.
std::string get_time_milis();

}  // namespace rzui
