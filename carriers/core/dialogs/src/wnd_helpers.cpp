#include "rzui/wnd_helpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "azu/status.h"
#include "azu/support/codepage.h"
#include "azu/support/misc.h"
#include "azu/support/secure.h"

namespace {

char* dup_text(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

void free_secret(char* p) {
  if (!p) return;
  support_secure_wipe(p, std::strlen(p));
  std::free(p);
}

bool has_config(const RZUIFKCWndPasswdContext_* ctx) { return ctx && ctx->config; }

// The position asked for in the current mode.
const CRYPTOAPI_PASSWORD_POSITION& asked(const RZUIFKCWndPasswdContext_* ctx) {
  return ctx->mode == RZUI_MODE_UNBLOCK ? ctx->config->unblock : ctx->config->main;
}

bool utf8_locale() {
  const char* enc = get_current_encoding();
  return enc && (std::strstr(enc, "utf8") || std::strstr(enc, "UTF-8"));
}

// The UTF-8 form of len bytes of a current-code-page text, in a new malloc() buffer with a NUL;
// null when memory runs out or the text cannot be converted. Intermediate copies are zeroed.
char* to_utf8(const char* text, size_t len, size_t* out_len) {
  if (utf8_locale()) {
    char* p = static_cast<char*>(std::malloc(len + 1));
    if (!p) return nullptr;
    std::memcpy(p, text, len);
    p[len] = 0;
    *out_len = len;
    return p;
  }
  if (len == 0) {
    char* p = static_cast<char*>(std::calloc(1, 1));
    if (p) *out_len = 0;
    return p;
  }
  int wn = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(len), nullptr, 0);
  if (wn <= 0) return nullptr;
  wchar_t* w = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(wn)));
  if (!w) return nullptr;
  char* out = nullptr;
  if (MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(len), w, wn) == wn) {
    int bn = WideCharToMultiByte(CP_UTF8, 0, w, wn, nullptr, 0, nullptr, nullptr);
    if (bn > 0) {
      out = static_cast<char*>(std::malloc(static_cast<size_t>(bn) + 1));
      if (out) {
        if (WideCharToMultiByte(CP_UTF8, 0, w, wn, out, bn, nullptr, nullptr) == bn) {
          out[bn] = 0;
          *out_len = static_cast<size_t>(bn);
        } else {
          std::free(out);
          out = nullptr;
        }
      }
    }
  }
  support_secure_wipe(w, sizeof(wchar_t) * static_cast<size_t>(wn));
  std::free(w);
  return out;
}

}  // namespace

extern "C" {

uint32_t init_window_context(RZUIFKCWndPasswdContext_* ctx, PWDFKC_CONTEXT* owner,
                             const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config) {
  if (!ctx || !owner || !config || !config->get_auth_info) return AZU_NTE_INVALID_PARAMETER;
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->owner = owner;
  ctx->config = config;
  int32_t t = SUPPORT_DIALOG_TIMEOUT_DEFAULT, t2 = SUPPORT_DIALOG_TIMEOUT_DEFAULT;
  support_get_dialog_timeouts(&t, &t2);
  ctx->timeout = t;
  ctx->timeout2 = t;
  ctx->short_timeout = t < 60 ? t : 60;
  ctx->mode = config->mode;
  ctx->state1 = 1;
  ctx->state2 = 1;
  ctx->state3 = 0;
  auto* info = static_cast<PWDFKC_AUTH_INFO*>(std::calloc(1, sizeof(PWDFKC_AUTH_INFO)));
  if (!info) return AZU_NTE_NO_MEMORY;
  uint32_t st = config->get_auth_info(owner, config->parent_window, info);
  if (st != 0) {
    std::free(info);
    return st;
  }
  ctx->auth_info = info;
  return 0;
}

void done_window_context(RZUIFKCWndPasswdContext_* ctx) {
  if (!ctx) return;
  std::free(ctx->auth_info);
  ctx->auth_info = nullptr;
}

uint32_t update_auth_info(PWDFKC_CONTEXT* owner, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config,
                          PWDFKC_AUTH_INFO* info) {
  if (!config || !config->get_auth_info) return AZU_NTE_INVALID_PARAMETER;
  return config->get_auth_info(owner, config->parent_window, info);
}

uint32_t get_lowest_counter(RZUIFKCWndPasswdContext_* ctx, uint64_t* tries) {
  if (!ctx || !tries || !ctx->config) return AZU_ERROR_INVALID_PARAMETER;
  PWDFKC_AUTH_INFO info;
  std::memset(&info, 0, sizeof(info));
  uint32_t st = update_auth_info(ctx->owner, ctx->config, &info);
  if (st != 0) return st;
  *tries = ctx->mode == RZUI_MODE_UNBLOCK ? info.counters[PWDFKC_SLOT_UNBLOCK_TRIES]
                                          : info.counters[PWDFKC_SLOT_MAIN_TRIES];
  return 0;
}

char* get_title_string(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->title) : nullptr;
}

char* get_header_string(const RZUIFKCWndPasswdContext_* ctx) {
  if (!has_config(ctx) || ctx->mode < 1 || ctx->mode > 4) return nullptr;
  return dup_text(ctx->config->headers[ctx->mode - 1]);
}

int need_old_password(const RZUIFKCWndPasswdContext_* ctx) {
  return ctx && (ctx->mode == 1 || ctx->mode == 3 || ctx->mode == 4) ? 1 : 0;
}

int need_new_passwords(const RZUIFKCWndPasswdContext_* ctx) {
  return ctx && (ctx->mode == 2 || ctx->mode == 3 || ctx->mode == 4) ? 1 : 0;
}

char* get_old_password_term(const RZUIFKCWndPasswdContext_* ctx) {
  if (!has_config(ctx) || !need_old_password(ctx)) return nullptr;
  return dup_text(asked(ctx).term);
}

char* get_new_password_term(const RZUIFKCWndPasswdContext_* ctx) {
  if (!has_config(ctx) || !need_new_passwords(ctx)) return nullptr;
  return dup_text(ctx->config->main.term);
}

char* rzui_get_reader_name(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->reader_name) : nullptr;
}
char* rzui_get_carrier_name(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->carrier_name) : nullptr;
}
char* rzui_get_container_name(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->container_name) : nullptr;
}
char* get_reader_term(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->reader_term) : nullptr;
}
char* get_carrier_term(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->carrier_term) : nullptr;
}
char* get_container_term(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? dup_text(ctx->config->container_term) : nullptr;
}

uint32_t is_exist_unique(const RZUIFKCWndPasswdContext_* ctx) {
  return has_config(ctx) ? ctx->config->unique_name_present : 0;
}

char* get_counter_name_by_id(const RZUIFKCWndPasswdContext_* ctx, uint32_t number) {
  if (!has_config(ctx) || number >= PWDFKC_COUNTERS) return nullptr;
  const CRYPTOAPI_PASSWORD_COUNTER& c = ctx->config->counters[number];
  return c.present ? dup_text(c.name) : nullptr;
}

uint32_t get_ask_pass_restrictions(const RZUIFKCWndPasswdContext_* ctx, int32_t* max_len,
                                   int32_t* min_len) {
  if (!has_config(ctx)) return AZU_ERROR_INVALID_PARAMETER;
  if (!need_old_password(ctx)) return AZU_ERROR_INVALID_STATE;
  if (max_len) *max_len = asked(ctx).max_length;
  if (min_len) *min_len = asked(ctx).min_length;
  return 0;
}

uint32_t get_new_pass_restrictions(const RZUIFKCWndPasswdContext_* ctx, int32_t* max_len,
                                   int32_t* min_len) {
  if (!has_config(ctx)) return AZU_ERROR_INVALID_PARAMETER;
  if (!need_new_passwords(ctx)) return AZU_ERROR_INVALID_STATE;
  if (max_len) *max_len = ctx->config->main.max_length;
  if (min_len) *min_len = ctx->config->main.min_length;
  return 0;
}

void rzui_free_pass_param_struct(CRYPT_PIN_WND_SOURCE_PARAM* r) {
  if (!r) return;
  if (r->secret) {
    support_secure_wipe(r->secret, r->secret_length ? r->secret_length : std::strlen(r->secret));
    std::free(r->secret);
  }
  if (r->old_block) {
    support_secure_wipe(r->old_block, r->old_block_length);
    std::free(r->old_block);
  }
  r->secret = nullptr;
  r->old_block = nullptr;
  r->secret_length = 0;
  r->old_block_length = 0;
}

uint32_t init_pass_param_struct(uint32_t role, const char* secret, int save, int process_store,
                                uint32_t new_role, const char* new_secret,
                                CRYPT_PIN_WND_SOURCE_PARAM* r) {
  if (!r) return AZU_ERROR_INVALID_PARAMETER;
  rzui_free_pass_param_struct(r);
  r->request_flags = static_cast<uint8_t>(
      (r->request_flags & ~0x03u) | (save ? CRYPT_PIN_REQUEST_SAVE : 0u) |
      ((process_store & 1) ? CRYPT_PIN_REQUEST_PROCESS_STORE : 0u));
  size_t n = 0;
  if (new_role && new_secret) {
    r->secret = to_utf8(new_secret, std::strlen(new_secret), &n);
    if (!r->secret) goto fail;
    r->role = new_role;
    r->secret_length = static_cast<uint32_t>(n + 1);
    if (role && secret) {
      size_t m = 0;
      char* old = to_utf8(secret, std::strlen(secret), &m);
      if (!old) goto fail;
      r->old_block = static_cast<unsigned char*>(std::malloc(m + 5));
      if (!r->old_block) {
        free_secret(old);
        goto fail;
      }
      for (int i = 0; i < 4; ++i) r->old_block[i] = static_cast<unsigned char>(role >> (8 * i));
      std::memcpy(r->old_block + 4, old, m + 1);
      r->old_block_length = static_cast<uint32_t>(m + 5);
      free_secret(old);
    }
  } else if (role && secret) {
    r->secret = to_utf8(secret, std::strlen(secret), &n);
    if (!r->secret) goto fail;
    r->role = role;
    r->secret_length = static_cast<uint32_t>(n + 1);
  }
  return 0;
fail:
  rzui_free_pass_param_struct(r);
  return AZU_NTE_NO_MEMORY;
}

int on_confirmation(RZUIFKCWndPasswdContext_* ctx, void* parent_window, const char* secret,
                    const char* new_secret, const char* confirmation, int save,
                    int process_store) {
  if (!has_config(ctx)) return RZUI_CONFIRM_FAILED;
  const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* cfg = ctx->config;
  switch (ctx->mode) {
    case 1:
      if (!secret) return RZUI_CONFIRM_FAILED;
      break;
    case 2:
      if (!new_secret || !confirmation) return RZUI_CONFIRM_FAILED;
      break;
    case 3:
    case 4:
      if (!secret || !new_secret || !confirmation) return RZUI_CONFIRM_FAILED;
      break;
    default:
      break;
  }
  // The asked position of the current mode (the unblocking one in mode 3).
  const CRYPTOAPI_PASSWORD_POSITION& pos = ctx->mode == 3 ? cfg->unblock : cfg->main;
  if (secret) {
    long len = static_cast<long>(std::strlen(secret));
    if (len < pos.min_length) return RZUI_CONFIRM_TOO_SHORT;
    if (len > pos.max_length) return RZUI_CONFIRM_TOO_LONG;
  }
  if (new_secret) {
    long len = static_cast<long>(std::strlen(new_secret));
    if (len < cfg->main.min_length) return RZUI_CONFIRM_NEW_TOO_SHORT;
    if (len > cfg->main.max_length) return RZUI_CONFIRM_NEW_TOO_LONG;
  }
  if (confirmation && new_secret && std::strcmp(confirmation, new_secret) != 0)
    return RZUI_CONFIRM_MISMATCH;
  uint32_t old_role = secret ? pos.role : 0;
  uint32_t new_role = new_secret ? cfg->main.role : 0;
  CRYPT_PIN_WND_SOURCE_PARAM rec;
  std::memset(&rec, 0, sizeof(rec));
  int answer = RZUI_CONFIRM_DONE;
  if (secret) {
    uint32_t st = init_pass_param_struct(old_role, secret, save, process_store, 0, nullptr, &rec);
    if (st != 0) {
      ctx->result = st;
      return RZUI_CONFIRM_FAILED;
    }
    st = cfg->set_password ? cfg->set_password(ctx->owner, parent_window, &rec)
                           : AZU_NTE_INVALID_PARAMETER;
    rzui_free_pass_param_struct(&rec);
    if (st == AZU_SCARD_E_INVALID_CHV) return RZUI_CONFIRM_BAD_LENGTH;
    if (st == AZU_SCARD_W_WRONG_CHV || st == AZU_SCARD_W_CHV_BLOCKED) {
      PWDFKC_AUTH_INFO info;
      std::memset(&info, 0, sizeof(info));
      uint32_t s2 = cfg->get_auth_info(ctx->owner, parent_window, &info);
      if (s2 != 0) {
        ctx->result = s2;
        return RZUI_CONFIRM_FAILED;
      }
      bool blocked_test = st == AZU_SCARD_W_CHV_BLOCKED;
      if (st == AZU_SCARD_W_WRONG_CHV) {
        if (ctx->mode == 1 || ctx->mode == 4) {
          if (!(info.flags & PWDFKC_FLAG_MAIN_BLOCKED)) return RZUI_CONFIRM_WRONG;
          blocked_test = true;
        } else if (ctx->mode == 3) {
          if (!(info.flags & PWDFKC_FLAG_UNBLOCK_BLOCKED)) return RZUI_CONFIRM_WRONG;
          ctx->result = AZU_SCARD_W_CHV_BLOCKED;
          return RZUI_CONFIRM_BLOCKED;
        } else {
          blocked_test = true;
        }
      }
      if (blocked_test) {
        if (!(cfg->mode_options & RZUI_OPTION_UNBLOCK) || (ctx->mode != 1 && ctx->mode != 4) ||
            (info.flags & PWDFKC_FLAG_UNBLOCK_BLOCKED)) {
          ctx->result = AZU_SCARD_W_CHV_BLOCKED;
          return RZUI_CONFIRM_BLOCKED;
        }
        ctx->mode = 3;
        return RZUI_CONFIRM_BLOCKED_UNBLOCK;
      }
    }
    if (st != 0) {
      ctx->result = st;
      return RZUI_CONFIRM_FAILED;
    }
  }
  if (new_secret) {
    uint32_t st = init_pass_param_struct(old_role, secret, save, process_store, new_role,
                                         new_secret, &rec);
    if (st != 0) {
      ctx->result = st;
      return RZUI_CONFIRM_FAILED;
    }
    st = cfg->set_container ? cfg->set_container(ctx->owner, parent_window, &rec)
                            : AZU_NTE_INVALID_PARAMETER;
    rzui_free_pass_param_struct(&rec);
    if (st == 0) return RZUI_CONFIRM_DONE;
    if (st == AZU_SCARD_E_INVALID_CHV) return RZUI_CONFIRM_NEW_BAD_LENGTH;
    if (st == AZU_SCARD_W_CARD_NOT_AUTHENTICATED && ctx->mode == 2) {
      if (cfg->mode_options & RZUI_OPTION_CHANGE) {
        ctx->mode = 4;
        return RZUI_CONFIRM_OLD_NEEDED;
      }
      if (cfg->mode_options & RZUI_OPTION_UNBLOCK) {
        ctx->mode = 3;
        return RZUI_CONFIRM_OLD_NEEDED;
      }
    }
    ctx->result = st;
    return RZUI_CONFIRM_FAILED;
  }
  return answer;
}

int TCHAR_COMPARE(const void* a, const void* b) {
  signed char x = *static_cast<const signed char*>(a);
  signed char y = *static_cast<const signed char*>(b);
  return x > y ? 1 : (x < y ? -1 : 0);
}

uint32_t is_passwd_secure(const char* password, uint32_t* secure, double threshold) {
  if (!password || !secure) return AZU_ERROR_INVALID_PARAMETER;
  size_t n = std::strlen(password);
  double h = -INFINITY;
  if (n) {
    char* copy = static_cast<char*>(std::malloc(n));
    if (!copy) return AZU_NTE_NO_MEMORY;
    std::memcpy(copy, password, n);
    std::qsort(copy, n, 1, TCHAR_COMPARE);
    h = 0.0;
    size_t i = 0;
    while (i < n) {
      size_t j = i;
      while (j < n && copy[j] == copy[i]) ++j;
      double p = static_cast<double>(j - i) / static_cast<double>(n);
      h -= p * (std::log(p) / 0.6931471805599453);
      i = j;
    }
    support_secure_wipe(copy, n);
    std::free(copy);
  }
  // Unordered comparisons (NaN) count as secure.
  *secure = !(h < threshold) ? 1u : 0u;
  return 0;
}

size_t std_2utf8len(const char* text) {
  if (!text || !*text) return 0;
  size_t n = 0;
  char* u = to_utf8(text, std::strlen(text), &n);
  if (!u) return 0;
  free_secret(u);
  return n;
}

char* std_2utf8lcpy(char* dst, const char* text, size_t dst_size, size_t max_src) {
  if (!dst || !text) return nullptr;
  size_t len = strnlen(text, max_src);
  size_t n = 0;
  char* u = to_utf8(text, len, &n);
  if (!u) return nullptr;
  if (n + 1 > dst_size) {
    free_secret(u);
    return nullptr;
  }
  std::memcpy(dst, u, n + 1);
  free_secret(u);
  return dst;
}

}  // extern "C"
