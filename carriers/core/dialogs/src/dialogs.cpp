#include "rzui/dialogs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "azu/status.h"
#include "azu/support/catalog.h"
#include "rzui/bridges.h"

namespace rzui {

namespace {

std::string take_text(char* p) {
  std::string s = p ? p : "";
  std::free(p);
  return s;
}

void zero(azu::SecureBytes& b) {
  if (!b.empty()) support_secure_wipe(b.data(), b.size());
}

// The text of a byte buffer: its bytes up to the first zero byte, or all of them.
size_t text_length(const azu::SecureBytes& b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return n;
}

}  // namespace

// ---- texts ----

uint32_t RzuiLogic::rzui_get_resource_string(uint32_t id, std::string& text) {
  size_t len = 0;
  uint32_t st = support_resource_string(CSP_RESOURCE, id, nullptr, &len);
  if (st != 0) return st;
  std::string buf(len + 1, '\0');
  size_t n = buf.size();
  st = support_resource_string(CSP_RESOURCE, id, buf.data(), &n);
  if (st == 0) text = buf.c_str();
  return st;
}

std::string RzuiLogic::rzui_get_resource_string_ex(uint32_t id, const std::string& default_text) {
  std::string text;
  if (rzui_get_resource_string(id, text) == 0) return text;
  return default_text;
}

std::string RzuiLogic::format_text(uint32_t id, const char* default_text, const char* expected) {
  std::string text;
  if (rzui_get_resource_string(id, text) == 0 && support_resource_format_ok(text.c_str(), expected))
    return text;
  return default_text;
}

std::string RzuiLogic::get_tries_warning_string(uint64_t tries, const std::string& term) {
  if (tries == PWDFKC_TRIES_NONE_YET) return std::string();
  if (tries == 0) return rzui_get_resource_string_ex(kTextNoTries, "There are no tries left");
  char buf[512];
  std::string f = format_text(kTextWrong, "Wrong %s", "%s");
  std::snprintf(buf, sizeof(buf), f.c_str(), term.c_str());
  std::string out = buf;
  if (tries != PWDFKC_TRIES_UNKNOWN) {
    f = format_text(kTextTriesLeft, "Tries left: %d", "%d");
    std::snprintf(buf, sizeof(buf), f.c_str(), static_cast<int>(tries));
    out += ". ";
    out += buf;
  }
  return out;
}

bool RzuiLogic::parse_dword(const char* text, uint32_t* value) {
  if (!text || !value || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || !end || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::string length_line(int32_t max_len) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "At most %d bytes", static_cast<int>(max_len));
  return buf;
}

// ---- the source record ----

PinSourceParam::~PinSourceParam() {
  ClearPinParam();
  std::free(param_);
}

uint32_t PinSourceParam::Init() {
  if (param_) {
    ClearPinParam();
    return 0;
  }
  param_ = static_cast<CRYPT_PIN_WND_SOURCE_PARAM*>(std::calloc(1, sizeof(*param_)));
  return param_ ? 0 : AZU_NTE_NO_MEMORY;
}

uint32_t PinSourceParam::InitPassword(uint32_t role, const azu::SecureBytes& secret,
                                      uint32_t new_role, const azu::SecureBytes& new_secret,
                                      bool process_store, bool save) {
  if (!param_) return AZU_NTE_FAIL;
  rzui_free_pass_param_struct(param_);
  param_->request_flags = static_cast<uint8_t>((param_->request_flags & ~0x03u) |
                                               (process_store ? CRYPT_PIN_REQUEST_PROCESS_STORE : 0u) |
                                               (save ? CRYPT_PIN_REQUEST_SAVE : 0u));
  auto copy = [](const azu::SecureBytes& b, size_t* n) -> char* {
    *n = text_length(b);
    char* p = static_cast<char*>(std::malloc(*n + 1));
    if (!p) return nullptr;
    if (*n) std::memcpy(p, b.data(), *n);
    p[*n] = 0;
    return p;
  };
  size_t n = 0;
  if (new_role) {
    param_->secret = copy(new_secret, &n);
    if (!param_->secret) goto fail;
    param_->role = new_role;
    param_->secret_length = static_cast<uint32_t>(n + 1);
    if (role) {
      size_t m = text_length(secret);
      param_->old_block = static_cast<unsigned char*>(std::malloc(m + 5));
      if (!param_->old_block) goto fail;
      for (int i = 0; i < 4; ++i) param_->old_block[i] = static_cast<unsigned char>(role >> (8 * i));
      if (m) std::memcpy(param_->old_block + 4, secret.data(), m);
      param_->old_block[m + 4] = 0;
      param_->old_block_length = static_cast<uint32_t>(m + 5);
    }
  } else if (role) {
    param_->secret = copy(secret, &n);
    if (!param_->secret) goto fail;
    param_->role = role;
    param_->secret_length = static_cast<uint32_t>(n + 1);
  }
  return 0;
fail:
  rzui_free_pass_param_struct(param_);
  return AZU_NTE_NO_MEMORY;
}

void PinSourceParam::ClearPinParam() {
  if (!param_) return;
  rzui_free_pass_param_struct(param_);
  param_->request_flags = static_cast<uint8_t>(param_->request_flags & ~0x03u);
}

// ---- the PIN windows ----

uint32_t ReadPinIOS::GetAskPassword(RZUIFKCWndPasswdContext_* ctx, bool* /*process_store*/,
                                    bool* save, azu::SecureBytes& pin, uint64_t tries) {
  int32_t max_len = 0, min_len = 0;
  if (get_ask_pass_restrictions(ctx, &max_len, &min_len) != 0) return AZU_NTE_FAIL;
  std::string title = take_text(get_title_string(ctx));
  std::string term = take_text(get_old_password_term(ctx));
  std::string warning = RzuiLogic::get_tries_warning_string(tries, term);
  std::string header = take_text(get_header_string(ctx));
  std::string message = header;
  if (!warning.empty()) message += "\n" + warning;
  bool offer = (ctx->config->remember_options & 0x03u) == 0x03u;
  std::string shown = message;
  for (;;) {
    bool saved = save ? *save : false;
    int32_t r = ios_read_pin(title.c_str(), shown.c_str(), pin, max_len, offer, &saved);
    if (r == RZUI_ENTRY_TOO_LONG) {
      // Never cut an entry: ask again and say how long it may be.
      shown = message + "\n" + length_line(max_len);
      continue;
    }
    if (r == 0) return AZU_SCARD_W_CANCELLED_BY_USER;
    if (save) *save = saved;
    return 0;
  }
}

uint32_t ReadPinIOS::GetChangePassword(RZUIFKCWndPasswdContext_* ctx, azu::SecureBytes& new_pin) {
  int32_t max_len = 0, min_len = 0;
  if (get_new_pass_restrictions(ctx, &max_len, &min_len) != 0) return AZU_NTE_FAIL;
  std::string header = take_text(get_header_string(ctx));
  std::string note = ctx->config->main.note ? ctx->config->main.note : "";
  std::string text = header;
  for (;;) {
    azu::SecureBytes a, b;
    int32_t r = ios_read_pin_two_fields(text.c_str(), a, b, max_len);
    if (r == RZUI_ENTRY_TOO_LONG) {
      text = header + "\n" + length_line(max_len);
      continue;
    }
    if (r == 0) return AZU_SCARD_W_CANCELLED_BY_USER;
    if (a == b) {
      new_pin.swap(a);
      return 0;
    }
    text = header + "\n" + note;
  }
}

uint32_t ReadPinIOS::GetAskChangePasswords(RZUIFKCWndPasswdContext_*, azu::SecureBytes&,
                                           azu::SecureBytes&, uint64_t) {
  return AZU_E_NOTIMPL;
}

// ---- the PIN dialog ----

RZQueryPinExDialog::RZQueryPinExDialog() : pin_(160, 0), new_pin_(160, 0) {}

RZQueryPinExDialog::~RZQueryPinExDialog() {
  done_window_context(&ctx_);
  strategy_.reset();
  zero(pin_);
  zero(new_pin_);
}

uint32_t RZQueryPinExDialog::Init(PWDFKC_CONTEXT* owner,
                                  const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config) {
  if (initialised_) return 0;
  uint32_t st = init_window_context(&ctx_, owner, config);
  if (st != 0) return st;
  owner_ = owner;
  initialised_ = true;
  return 0;
}

uint32_t RZQueryPinExDialog::ShowQueryPinExDialog(PWDFKC_CONTEXT* owner,
                                                  const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config) {
  uint32_t st = Init(owner, config);
  if (st != 0) return st;
  if (!strategy_) return AZU_NTE_FAIL;
  switch (ctx_.mode) {
    case RZUI_MODE_UNBLOCK:
    case RZUI_MODE_CHANGE:
      return AskChangePassword();
    case RZUI_MODE_NEW:
      return ChangePassword();
    case RZUI_MODE_ASK:
      return AskPassword();
    default:
      return AZU_NTE_FAIL;
  }
}

uint32_t RZQueryPinExDialog::check_entry(PinSourceParam& src, uint32_t role, bool* accepted,
                                         uint64_t* tries) {
  static const azu::SecureBytes none;
  uint32_t st = src.InitPassword(role, pin_, 0, none, process_store_request_, save_request_);
  if (st != 0) return st;
  st = ctx_.config->set_password(owner_, ctx_.config->parent_window, src.get());
  src.ClearPinParam();
  *accepted = st == 0;
  if (st == AZU_SCARD_W_WRONG_CHV || st == AZU_SCARD_E_INVALID_CHV) st = get_lowest_counter(&ctx_, tries);
  return st;
}

uint32_t RZQueryPinExDialog::blocked() {
  if (ctx_.mode == RZUI_MODE_UNBLOCK) return AZU_SCARD_W_CHV_BLOCKED;
  if (ctx_.config->mode_options & RZUI_OPTION_UNBLOCK) return unblock_blocked();
  return AZU_SCARD_W_CHV_BLOCKED;
}

// The unblocking offered for a position that has just run out of tries. Left without an
// unblocking, the position is still blocked, and that is what the caller learns, not a cancel.
uint32_t RZQueryPinExDialog::unblock_blocked() {
  ctx_.mode = RZUI_MODE_UNBLOCK;
  const uint32_t st = AskChangePassword();
  return st == AZU_SCARD_W_CANCELLED_BY_USER ? AZU_SCARD_W_CHV_BLOCKED : st;
}

uint32_t RZQueryPinExDialog::AskPassword() {
  uint64_t tries = PWDFKC_TRIES_NONE_YET;
  PinSourceParam src;
  if (src.Init() != 0) return AZU_NTE_NO_MEMORY;
  uint32_t role = ctx_.mode == RZUI_MODE_UNBLOCK ? ctx_.config->unblock.role : ctx_.config->main.role;
  for (;;) {
    zero(pin_);
    uint32_t st = strategy_->GetAskPassword(&ctx_, &process_store_request_, &save_request_, pin_, tries);
    if (st != 0) return st;
    bool accepted = false;
    st = check_entry(src, role, &accepted, &tries);
    zero(pin_);
    if (st == AZU_SCARD_W_CHV_BLOCKED || (st == 0 && !accepted && tries == 0)) return blocked();
    if (st != 0) return st;
    if (accepted) return 0;
  }
}

uint32_t RZQueryPinExDialog::ChangePassword() {
  PinSourceParam src;
  if (src.Init() != 0) return AZU_NTE_NO_MEMORY;
  zero(new_pin_);
  uint32_t st = strategy_->GetChangePassword(&ctx_, new_pin_);
  if (st != 0) return st;
  static const azu::SecureBytes none;
  st = src.InitPassword(0, none, ctx_.config->main.role, new_pin_, process_store_request_,
                        save_request_);
  if (st != 0) return st;
  st = ctx_.config->set_container ? ctx_.config->set_container(owner_, ctx_.config->parent_window, src.get())
                                  : AZU_NTE_INVALID_PARAMETER;
  src.ClearPinParam();
  zero(new_pin_);
  if (st == AZU_SCARD_W_CARD_NOT_AUTHENTICATED && (ctx_.config->mode_options & RZUI_OPTION_CHANGE)) {
    ctx_.mode = RZUI_MODE_CHANGE;
    return AskChangePassword();
  }
  return st;
}

uint32_t RZQueryPinExDialog::AskChangePassword() {
  uint64_t tries = PWDFKC_TRIES_NONE_YET;
  PinSourceParam src;
  if (src.Init() != 0) return AZU_NTE_NO_MEMORY;
  uint32_t role = ctx_.mode == RZUI_MODE_UNBLOCK ? ctx_.config->unblock.role : ctx_.config->main.role;
  for (;;) {
    zero(pin_);
    zero(new_pin_);
    uint32_t st = strategy_->GetAskChangePasswords(&ctx_, pin_, new_pin_, tries);
    if (st == AZU_E_NOTIMPL) {
      zero(pin_);
      zero(new_pin_);
      st = strategy_->GetAskPassword(&ctx_, &process_store_request_, &save_request_, pin_, tries);
      if (st != 0) return st;
      st = strategy_->GetChangePassword(&ctx_, new_pin_);
    }
    if (st != 0) return st;
    bool accepted = false;
    st = check_entry(src, role, &accepted, &tries);
    if (st == AZU_SCARD_W_CHV_BLOCKED || (st == 0 && !accepted && tries == 0)) return blocked();
    if (st != 0) return st;
    if (!accepted) continue;
    st = src.InitPassword(role, pin_, ctx_.config->main.role, new_pin_, process_store_request_,
                          save_request_);
    zero(pin_);
    zero(new_pin_);
    if (st != 0) return st;
    st = ctx_.config->set_container ? ctx_.config->set_container(owner_, ctx_.config->parent_window, src.get())
                                    : AZU_NTE_INVALID_PARAMETER;
    src.ClearPinParam();
    return st;
  }
}

uint32_t RZQueryPinExDialog::SetAskPassword(CRYPT_PIN_WND_SOURCE_PARAM* source, bool* accepted,
                                            uint64_t* tries) {
  if (!source) return AZU_NTE_FAIL;
  uint32_t st = ctx_.config->set_password(owner_, ctx_.config->parent_window, source);
  if (accepted) *accepted = st == 0;
  if (st == AZU_SCARD_W_WRONG_CHV || st == AZU_SCARD_E_INVALID_CHV) {
    uint64_t t = 0;
    st = get_lowest_counter(&ctx_, &t);
    if (st == 0 && tries) *tries = t;
  }
  return st;
}

uint32_t RZQueryPinExDialog::TryUnblock() {
  if (ctx_.mode != RZUI_MODE_UNBLOCK && (ctx_.config->mode_options & RZUI_OPTION_UNBLOCK)) return unblock_blocked();
  return AZU_SCARD_W_CHV_BLOCKED;
}

// ---- the container choice ----

uint32_t GetContainerIOS::GetContainer(bool second_header, const std::vector<RZUISelectItem_>& items,
                                       RZUISelectItem_& chosen) {
  std::string header = RzuiLogic::rzui_get_resource_string_ex(
      second_header ? kTextContainerList2 : kTextContainerList, "Container list:");
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& it : items) names.emplace_back(it.name, strnlen(it.name, sizeof(it.name)));
  int32_t r = ios_enum_containers(header.c_str(), names);
  if (r == 0) return AZU_SCARD_W_CANCELLED_BY_USER;
  if (r < 0 || static_cast<size_t>(r) > items.size())
    throw std::out_of_range("carriers/core/dialogs/src/dialogs: list position out of range");
  chosen = items[static_cast<size_t>(r) - 1];
  return 0;
}

uint32_t RZSelectContainerDialog::ShowSelectContainerDialog(
    const CRYPTOAPI_SELECT_WND_CONFIG_* request, CRYPTOAPI_SELECT_WND_OUT_* answer) {
  if (!request || !answer) return AZU_E_INVALIDARG;
  if (!request->open || !request->next || !request->close || !strategy_) return AZU_E_INVALIDARG;
  void* handle = nullptr;
  uint32_t st = request->open(request->callback_data, &handle, request->flags);
  if (st != 0) return st;
  items_.clear();
  RZUISelectItem_ item;
  std::memset(&item, 0, sizeof(item));
  try {
    while (request->next(request->callback_data, handle, &item) == 0) items_.push_back(item);
  } catch (...) {
    request->close(request->callback_data, handle);
    throw;
  }
  st = request->close(request->callback_data, handle);
  if (st != 0) {
    items_.clear();
    return st;
  }
  std::memset(&item, 0, sizeof(item));
  st = strategy_->GetContainer((request->flags & RZUI_SELECT_SECOND_HEADER) != 0, items_, item);
  if (st != 0) return st;
  // Each field is read within its own bounds, terminated or not.
  int nick = static_cast<int>(strnlen(item.reader_nickname, sizeof(item.reader_nickname)));
  int name = static_cast<int>(strnlen(item.name, sizeof(item.name)));
  int n = std::snprintf(answer->name, sizeof(answer->name), "\\\\.\\%.*s\\%.*s", nick,
                        item.reader_nickname, name, item.name);
  if (n < 0) return AZU_NTE_FAIL;
  return static_cast<size_t>(n) >= sizeof(answer->name) ? AZU_ERROR_MORE_DATA : 0;
}

}  // namespace rzui
