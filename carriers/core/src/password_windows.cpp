// The carrier core's side of the password windows: the window configuration and context handed to
// RZQueryPinEx, the three callbacks the window calls while it is open, and the catalogue texts of
// the carrier windows.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "azu/status.h"
#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcont/keys.h"
#include "kcont/load.h"
#include "kcont/password.h"

// The window context: who opened the window, for which roles, and the mutex every callback holds.
struct KCAR_WND_CONTEXT {
  // The context lives on the stack of CallPasswordAndSignWindow, so the pointers in it are
  // borrowed and serve only until the dialog call returns.
  PROV_CONTEXT* prov;
  KCAR_CURRENT_PARAMS* cp;
  // The mode create_window_info settled on, which may differ from the one the caller asked for.
  uint32_t mode;
  // A code from code_of, so it may carry a kind in the low four bits; comparisons with it go
  // through same_position.
  uint32_t main_role;
  // Zero when no unblocking is offered or when that role shares the main role's position.
  uint32_t unblock_role;
  pthread_mutex_t mutex;
  bool main_blocked = false;  // the main role's PIN answered blocked in this window
};

// The window handle: the provider reference a call context is rebuilt from, and the context.
struct PWDFKC_CONTEXT {
  // Goes to rInitCallCtx in run_callback, because a callback arrives without the call context of
  // the code that opened the window.
  PROV_CONTEXT* prov;
  KCAR_WND_CONTEXT* wnd;
};

namespace {

// run_callback puts an arena of this size on the stack, so the thread that runs a callback needs
// at least that much room.
constexpr size_t kArenaSize = 16352;

// Built-in texts for catalogue entries the provider catalogue does not carry.
struct BuiltinText {
  uint32_t number;
  const char* text;
};
// Order is free, since lookup is a linear scan. A text used as a header fallback must keep exactly
// two "%s", provider name first and term second, or include_strings_to_string refuses it.
constexpr BuiltinText kBuiltins[] = {
    {2010, "Key carrier"},
    {2079, "The two entries differ"},
    {2080, "PIN"},
    {2081, "user PIN"},
    {2082, "administrator PIN"},
    {2090, "Key container"},
    {2092, "Container"},
    {2100, "Authentication"},
    {2101, "%s: enter the %s"},
    {2102, "%s: enter the %s of the key container"},
    {2103, "%s: set a new %s"},
    {2104, "%s: set a %s for the new key container"},
    {2105, "%s: set a new %s for the key container"},
    {2106, "%s: unblock the %s"},
    {2107, "%s: unblock the %s with the administrator PIN"},
    {2108, "%s: unblock the %s of the key container"},
    {2109, "%s: change the %s of the key container"},
    {2110, "%s: change the %s"},
    {2112, "Carrier"},
    {2114, "no number"},
    {2117, "Reader"},
    {2119, "Tries left"},
    {2120, "Tries"},
    {2121, "Card tries left"},
    {2122, "Second counter"},
    {2123, "Third counter"},
    {2140, "Password"},
    {2148, "password"},
    {2149, "user password"},
    {2150, "administrator password"},
    {2151, "password"},
    {2152, "user password"},
    {2153, "administrator password"},
    {2026, "Delete the parts of the split key container as well?"},
    {2032, "The carrier does not hold the container"},
    {2034, "The key container was not found"},
    {2035, "The carrier must be formatted first"},
    {2127, "Key carrier"},
    {2128, "Functional key carrier"},
    {2129, "Functional key carrier with a protected session"},
    {2130, "Carrier"},
    {2131, "Functional key carrier"},
    {2132, "Functional key carrier with a protected session"},
    {2133, "Choose the carrier for the new key container "},
    {2134, "Choose the carrier of the key container to delete "},
    {2135, "Insert the carrier of the key container "},
    {2136, "Carrier%s%sfor the new key container "},
    {2137, "Carrier%s%sof the key container to delete "},
    {2138, "Carrier%s%sof the key container "},
    {2154, "Carrier"},
    {2161, "Carrier selection"},
    {2162, "Key carrier"},
    {2163, "%s: the administrator sets the %s"},
    {2165, "Wrong administrator PINs may make the carrier format itself"},
    {2268, "PIN"},
};

// Returns null for a number not in the table, which callers take as having no fallback.
const char* builtin_text(uint32_t number) {
  for (const auto& b : kBuiltins)
    if (b.number == number) return b.text;
  return nullptr;
}

// The copy belongs to the caller, who releases it with rFreeMemory. A null text and a failed
// allocation both give null.
char* dup_text(RZ_CALL_CTX_* ctx, const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  auto* p = static_cast<char*>(rAllocMemory(ctx, n + 1, RZ_MEM_GENERAL));
  if (p != nullptr) std::memcpy(p, text, n + 1);
  return p;
}

// The dialog entry points, found by name once per process.
struct DialogEntries {
  RZQueryPinEx_fn query_pin = nullptr;
  RZAskForSign_fn ask_for_sign = nullptr;
};
// A failed lookup is kept as well: the pointer stays null for the rest of the process, and opening
// a window then answers as a silent context would.
const DialogEntries& dialogs() {
  static DialogEntries entries;
  static std::once_flag once;
  // Threads that arrive during the first lookup wait here, so none of them sees one pointer filled
  // and the other not.
  std::call_once(once, [] {
    entries.query_pin = reinterpret_cast<RZQueryPinEx_fn>(support_load_library_getaddr(nullptr, "RZQueryPinEx"));
    entries.ask_for_sign = reinterpret_cast<RZAskForSign_fn>(support_load_library_getaddr(nullptr, "RZAskForSign"));
    if (entries.query_pin == nullptr) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find the dialog function %s", "RZQueryPinEx");
    if (entries.ask_for_sign == nullptr) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find the dialog function %s", "RZAskForSign");
  });
  return entries;
}

// The range test comes first, so 0x0F and 0x60 are refused without asking for the position.
// Positions 1 to 5 remain.
bool role_valid(KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  return role >= 0x10u && role <= 0x5Fu && auth_position_present(cp, kcar_position_of(role));
}

uint32_t main_signing_code(KCAR_CURRENT_PARAMS* cp) { return auth_main_code(cp); }

// Only bits 4 to 7 count: 0x30 and 0x33 match, 0x20 and 0x30 do not. Restore codes can be compared
// with roles directly because their higher bits are ignored.
bool same_position(uint32_t a, uint32_t b) { return (a & 0xF0u) == (b & 0xF0u); }

// The kind is the low four bits of the descriptor's code. A missing descriptor also gives 0, the
// kind that the callers handle as a software password.
uint32_t kind_of(KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, role);
  return d ? (d->code & 0xFu) : 0;
}

// Falls back to the role itself: with a descriptor code of 0x33, role 0x30 becomes 0x33; with no
// descriptor or a zero code it stays 0x30.
uint32_t code_of(KCAR_CURRENT_PARAMS* cp, uint32_t role) {
  KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, role);
  return d && d->code ? d->code : role;
}

// The owned texts of one window configuration.
struct WindowInfo {
  // Holds plain pointers into the texts below, so this object must outlive the dialog call that
  // reads the configuration.
  CRYPTOAPI_PASSWORD_FKC_WND_CONFIG cfg{};
  // A list, because adding a node leaves earlier strings where they are. A vector could move them
  // and break pointers already stored in cfg.
  std::list<std::string> texts;
  const char* keep(std::string s) {
    texts.push_back(std::move(s));
    return texts.back().c_str();
  }
  // Takes over a text allocated from the call context: copies it into the list, then frees the
  // original. Null passes through, so a missing text becomes a null field.
  const char* keep_owned(RZ_CALL_CTX_* ctx, char* p) {
    if (p == nullptr) return nullptr;
    const char* k = keep(p);
    rFreeMemory(ctx, p);
    return k;
  }
};

// A header text of the number: the format's two "%s" get the provider name and the term.
const char* header_text(RZ_CALL_CTX_* ctx, WindowInfo& w, uint32_t number, const char* provider, const char* term) {
  char* t = kcar_get_export_utf8_string(ctx, number);
  if (t == nullptr) return nullptr;
  // On success t is replaced by the filled text and the old one is freed; on failure t is
  // untouched and still has to be freed here.
  if (include_strings_to_string(ctx, &t, provider, term, builtin_text(number)) != 0) {
    rFreeMemory(ctx, t);
    return nullptr;
  }
  return w.keep_owned(ctx, t);
}

// The authentication state of a card PIN or SESPAKE role into the scratch record.
uint32_t add_auth_state(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                        uint32_t unblock_role, PWDFKC_AUTH_INFO* info) {
  // The state becomes flag bits: 1 for a blocked main role, 4 for one that still needs
  // authentication. Zero adds no bit, and a code not handled below is returned as an error.
  uint32_t s = car_get_auth_state(ctx, prov, cp, role);
  if (s == 2 || s == AZU_NTE_NOT_SUPPORTED) {
    info->flags |= 4;
  } else if (kcar_is_restore_auth_code(s)) {
    // The unblocking role is tested first: a restore code that points at it means the main PIN can
    // only be recovered through unblocking. A code for the role itself just asks for its PIN.
    if (unblock_role && same_position(s, unblock_role)) info->flags |= 1;
    else if (same_position(s, role)) info->flags |= 4;
    else return KCAR_UNRELATED_ROLE;
  } else if (s == 0x80100034u) {
    info->flags |= 16;
  } else if (s != 0) {
    return s;
  }
  return 0;
}

// Fills the main half of the record, counters 0 to 4 and flags 1, 4 and 16, by the kind of the
// role. Flags are only added to, so the caller must pass a zeroed record or one that
// get_unblocking_auth_info has filled.
uint32_t get_main_auth_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                            uint32_t unblock_role, PWDFKC_AUTH_INFO* info) {
  KCAR_CTX_STATE* st = kstate(cp);
  const uint32_t kind = kind_of(cp, role);
  uint32_t r = 0;
  if (kind == 0) {
    // Kind 0 is a software password, which exists only at position 3.
    if (kcar_position_of(role) != 3) return AZU_ERROR_INVALID_PARAMETER;
    info->counters[0] = st->password_tries;
    if (st->password_tries == 0) info->flags |= 1;
    // The password is needed when the container has one and its keys are marked present, yet the
    // private part of the first key is not loaded.
    if ((cp->container_flags & KCAR_CONTAINER_PASSWORD) && (cp->state & KCAR_STATE_HAS_KEYS) && cp->keys[0].priv == nullptr)
      info->flags |= 4;
  } else if (kind == 1 || kind == 4) {
    return AZU_ERROR_INVALID_PARAMETER;
  } else if (kind == 2) {
    // Counter 1 is the total shown beside the tries left in counter 0; for this kind the total is
    // a fixed 10.
    info->counters[1] = 10;
    // The descriptor cannot be null here: kind_of gives 2 only when it found one.
    info->counters[0] = auth_descriptor(cp, role)->tries_left;
    if ((r = add_auth_state(ctx, prov, cp, role, unblock_role, info)) != 0) return r;
  } else {
    uint32_t c[3] = {}, present = 0;
    if ((r = car_get_sespake_counters(ctx, prov, cp, role, c, &present)) != 0) return r;
    // Stays in place when the carrier reports no counters. Being nonzero, it keeps the role from
    // looking blocked.
    uint32_t tries = 0x8000u;
    if (present) {
      // Any of the three counters at 0 blocks the role.
      if (c[0] == 0 || c[1] == 0 || c[2] == 0) return KCAR_PIN_BLOCKED;
      // The order follows the labels create_window_info gives these slots: card tries left, second
      // counter, third counter.
      info->counters[2] = c[1];
      info->counters[3] = c[2];
      info->counters[4] = c[0];
      // The scarcest counter decides, capped at 10: counters 12, 50 and 200 give 10, while 3, 50
      // and 200 give 3.
      tries = std::min(std::min(c[0], c[1]), std::min(c[2], 10u));
    }
    info->counters[0] = info->counters[1] = tries;
    if (tries == 0) info->flags |= 1;
    if ((r = add_auth_state(ctx, prov, cp, role, unblock_role, info)) != 0) return r;
  }
  // If AutoAuth succeeds for the position, the user need not be asked and bit 4 is dropped. A
  // blocked role is left alone, so no attempt is made on it.
  if ((info->flags & 4) && !(info->flags & 1) && AutoAuth(ctx, prov, cp, role & 0xF0u) == 0) info->flags &= ~4u;
  return 0;
}

// Fills the other half of the record: counters 8 to 12, which mirror 0 to 4 of the main role, and
// flags 2 (blocked) and 8 (needs authentication).
uint32_t get_unblocking_auth_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                  PWDFKC_AUTH_INFO* info) {
  const uint32_t kind = kind_of(cp, role);
  // A software password or a role of kind 1 cannot unblock, and neither can the container
  // position.
  if (kind < 2 || kcar_position_of(role) == 3) return AZU_ERROR_INVALID_PARAMETER;
  // Used for kinds other than 2 and 3, which have no counter read here.
  uint32_t tries = 3;
  if (kind == 2) {
    tries = auth_descriptor(cp, role)->tries_left;
  } else if (kind == 3) {
    uint32_t c[3] = {}, present = 0;
    if (uint32_t r = car_get_sespake_counters(ctx, prov, cp, role, c, &present)) return r;
    tries = 0x8000u;
    if (present) {
      info->counters[10] = c[1];
      info->counters[11] = c[2];
      info->counters[12] = c[0];
      // Unlike the main role's figure this is not capped at 10, and a zero counter does not end
      // the call: it reaches the test at the end and sets the blocked bit.
      tries = std::min(c[0], std::min(c[1], c[2]));
    }
  }
  info->counters[8] = tries;
  uint32_t s = car_get_auth_state(ctx, prov, cp, role);
  // Deliberately empty: an authenticated role, or a carrier that cannot tell, adds no flag.
  if (s == AZU_NTE_NOT_SUPPORTED || s == 0) {
  } else if ((kcar_is_restore_auth_code(s) && (s & 0xF0u) == 0x10u) || s == KCAR_NOT_AUTHENTICATED) {
    // Reached for a restore code of position 1 or a plain not-authenticated answer. A restore code
    // of another position ends in the unrelated-role error.
    info->flags |= 8;
  } else if (s == KCAR_PIN_BLOCKED) {
    info->flags |= 2;
  } else {
    return KCAR_UNRELATED_ROLE;
  }
  if (tries == 0) info->flags |= 2;
  return 0;
}

// Builds the configuration; the mode may be raised to unblocking or change.
uint32_t create_window_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t kind,
                            uint32_t mode, uint32_t main_role, uint32_t unblock_role, int change_offered, WindowInfo& w) {
  // The order matters: texts and options are set first, then the live authentication state may
  // raise the mode or refuse the window. Callers must read the final mode from the configuration,
  // not from their own argument.
  KCAR_CTX_STATE* st = kstate(cp);
  CRYPTOAPI_PASSWORD_FKC_WND_CONFIG& c = w.cfg;
  const uint32_t main_code = code_of(cp, main_role);
  const uint32_t main_kind = main_code & 0xFu;
  // From here on zero means that no unblocking role takes part.
  const uint32_t unblock_code = unblock_role ? code_of(cp, unblock_role) : 0;
  const bool at3 = kcar_position_of(main_code) == 3;
  const bool soft3 = is_software_password_container(cp);
  const bool signing = same_position(main_code, main_signing_code(cp));
  const uint32_t admin = auth_unblocking_code(cp);
  (void)kind;
  // Without a kind only the container position makes sense, where it stands for a software
  // password.
  if (!at3 && main_kind == 0) return AZU_ERROR_INVALID_PARAMETER;
  c.language = support_wnd_language_get();
  c.mode = mode;
  // Zero withholds the remember options, as for a role that is not the main signing one. Otherwise
  // the value is 3, or 1 when default passwords are turned off.
  c.signing_remember_options = signing ? static_cast<uint8_t>(st->no_default_passwords ? 1 : 3) : 0;
  // The administrator's own PIN gets no remember options. The comparison is by position and is
  // skipped when the carrier has no such role.
  const bool not_admin = admin == 0 || !same_position(main_code, admin);
  c.remember_options = not_admin ? static_cast<uint8_t>((st->no_default_passwords || st->no_stored_defaults) ? 1 : 3) : 0;
  char* title = nullptr;
  // Kind 1 is titled as authentication, kind 0 as a password, and the others as a PIN.
  if (uint32_t r = get_full_title(ctx, main_kind == 1 ? 2100 : main_kind == 0 ? 2140 : 2268, &title)) return r;
  c.title = w.keep_owned(ctx, title);
  char* term = nullptr;
  if (uint32_t r = create_password_term(ctx, prov, cp, main_code, &term)) return r;
  const char* main_term = w.keep_owned(ctx, term);
  const char* provider = prov && prov->info.name ? prov->info.name : "";
  c.headers[0] = header_text(ctx, w, at3 ? 2102 : 2101, provider, main_term);
  c.headers[1] = header_text(ctx, w, at3 ? (soft3 ? 2104 : 2105) : 2103, provider, main_term);
  if (unblock_code) {
    // When the administrator sets the main PIN, modes 2 and 3 get a header that says so. Otherwise
    // mode 3 names the container or the administrator PIN, and the remaining modes use the short
    // unblock text.
    uint32_t n = ((st->auth_flags & KCAR_AUTH_ADMIN_SETS_MAIN) && (mode == 2 || mode == 3) && signing) ? 2163
                 : mode == 3 ? (at3 ? 2108 : 2107) : 2106;
    c.headers[2] = header_text(ctx, w, n, provider, main_term);
  }
  c.headers[3] = header_text(ctx, w, (at3 && soft3) ? 2109 : 2110, provider, main_term);
  // The window cannot be shown without these headings, so a missing one ends the call before any
  // dialog opens.
  if (c.headers[0] == nullptr || c.headers[1] == nullptr || c.headers[3] == nullptr) return KCAR_MISSING_TEXT;
  if (main_kind == 2 && !auth_descriptor(cp, main_code)->phrase.empty())
    c.card_pin_label = w.keep(auth_descriptor(cp, main_code)->phrase);
  c.extra_text = w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, 2090));
  c.reader_term = w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, 2117));
  c.reader_name = w.keep(get_current_reader_name(cp));
  c.carrier_term = w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, 2112));
  const char* unique = st->names ? st->names->unique : nullptr;
  // An empty unique name counts as none, and the carrier is then labelled with the "no number"
  // text.
  c.unique_name_present = unique != nullptr && unique[0] != 0;
  c.carrier_name = c.unique_name_present ? w.keep(unique) : w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, 2114));
  if (at3) {
    c.container_term = w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, 2092));
    c.container_name = st->names && st->names->name ? w.keep(st->names->name) : nullptr;
  }
  // Fills one password field: code, term and length limits. Without a descriptor the limits are 0
  // and 160, the upper one matching what GetPasswordFromWindow accepts.
  auto position = [&](uint32_t code, CRYPTOAPI_PASSWORD_POSITION& p, bool with_note) -> uint32_t {
    KCAR_AUTH_DESCRIPTOR* d = auth_descriptor(cp, code);
    p.role = code;
    char* t = nullptr;
    if (uint32_t r = create_password_term(ctx, prov, cp, code, &t)) return r;
    p.term = w.keep_owned(ctx, t);
    p.note = with_note ? w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, 2079)) : nullptr;
    p.min_length = static_cast<int16_t>(d ? d->min_length : 0);
    p.max_length = static_cast<int16_t>(d ? d->max_length : 160);
    return 0;
  };
  if (uint32_t r = position(main_code, c.main, true)) return r;
  if (unblock_code)
    if (uint32_t r = position(unblock_code, c.unblock, false)) return r;
  // The index must match the slot of the same counter in PWDFKC_AUTH_INFO: 0 to 4 for the main
  // role, 8 to 12 for the unblocking one.
  auto counter = [&](int i, uint32_t number) {
    c.counters[i].present = 1;
    c.counters[i].name = w.keep_owned(ctx, kcar_get_export_utf8_string(ctx, number));
  };
  counter(0, 2119);
  // Code 0x30 is a software password, for which get_main_auth_info supplies the tries left but no
  // total.
  if (main_code != 0x30u) counter(1, 2120);
  if (main_kind == 2 || main_kind == 3) counter(2, 2121);
  if (main_kind == 3) {
    counter(3, 2122);
    counter(4, 2123);
  }
  if (unblock_code) {
    counter(8, 2119);
    counter(10, 2121);
    if ((unblock_code & 0xFu) == 3) {
      counter(11, 2122);
      counter(12, 2123);
    }
  }
  // The options say which switches the window may offer. Modes 3 and 4 carry their own option
  // whatever the caller passed, and mode 3 offers no change.
  switch (mode) {
    case 1:
    case 2:
      c.mode_options = static_cast<uint8_t>((unblock_code ? RZUI_OPTION_UNBLOCK : 0) | (change_offered ? RZUI_OPTION_CHANGE : 0));
      break;
    case 3:
      c.mode_options = RZUI_OPTION_UNBLOCK;
      break;
    case 4:
      c.mode_options = static_cast<uint8_t>(RZUI_OPTION_CHANGE | (unblock_code ? RZUI_OPTION_UNBLOCK : 0));
      break;
    default:
      break;
  }
  // Kind 1 has no tries or PIN state to query, and get_main_auth_info would reject it.
  if (main_kind != 1) {
    PWDFKC_AUTH_INFO info{};
    // The unblocking half is filled first and the main half is added to the same record. A change
    // with the old password does not depend on the unblocking role's state, so mode 4 skips it.
    if (unblock_code && mode != 4)
      if (uint32_t r = get_unblocking_auth_info(ctx, prov, cp, unblock_code, &info)) return r;
    uint32_t r = get_main_auth_info(ctx, prov, cp, main_code, unblock_code, &info);
    // This answer is not a failure of the window: the role is treated as needing authentication.
    if (r == 0x80100034u) info.flags |= 4;
    else if (r != 0) return r;
    // A blocked main PIN makes asking or setting pointless, so the window turns into an unblocking
    // one if that is on offer; otherwise the caller learns at once that the PIN is blocked.
    if ((info.flags & 1) && (c.mode == 1 || c.mode == 2)) {
      if (!(c.mode_options & RZUI_OPTION_UNBLOCK)) return KCAR_PIN_BLOCKED;
      c.mode = 3;
    }
    // With the unblocking role blocked too there is no way forward. This follows the step above so
    // that it also catches a mode just raised to 3.
    if ((info.flags & 2) && c.mode == 3) return KCAR_PIN_BLOCKED;
    if (c.mode == 2) {
      // Here only the administrator may set the main PIN, so the unblocking role is required, and
      // the window asks for its PIN unless it is already authenticated.
      if ((st->auth_flags & KCAR_AUTH_ADMIN_SETS_MAIN) && signing) {
        if (!(c.mode_options & RZUI_OPTION_UNBLOCK)) return KCAR_NOT_AUTHENTICATED;
        if (info.flags & 8) c.mode = 3;
      } else if ((info.flags & 4) && !(st->container_state & KCAR_CSTATE_AWAITING_PASSWORD)) {
        // Setting a new password needs an authenticated role. As it is not, the old password must
        // be entered too: mode 2 with flag 4 and change offered becomes mode 4. A container still
        // waiting for its first password has no old one and stays in mode 2.
        if (!change_offered) return KCAR_NOT_AUTHENTICATED;
        c.mode = 4;
      }
    }
  }
  c.parent_window = prov && prov->window_context ? prov->window_context(prov) : nullptr;
  return 0;
}

// A password object from the window's UTF-8 text (null: the empty text).
uint32_t GetPasswordFromWindow(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const char* utf8, uint32_t role, bool filter,
                               KCAR_PASSWORD_ENTRY** out) {
  // Room for 160 characters and the terminator.
  char local[161] = {};
  const char* text = "";
  if (utf8 != nullptr && utf8[0] != 0) {
    // The limit counts UTF-8 bytes, not letters: 81 letters of two bytes each make 162 and are
    // refused.
    if (std::strlen(utf8) > 160) return KCAR_BAD_PIN_LENGTH;
    if (pcallctx_utf82cpy(ctx, local, utf8) == nullptr) return AZU_NTE_NO_MEMORY;
    text = local;
  }
  uint32_t r = 0;
  // Only a new password is held to the policies. An existing one is passed without the filter, so
  // it can still be entered if it no longer meets them.
  if (filter) {
    KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
    r = password_filter(text, mgr ? &mgr->password_policies : nullptr);
  }
  if (r == 0) r = CreateNewPassword(ctx, cp, code_of(cp, role), text, out);
  // The buffer may hold the plain password and text may point into it, so it is wiped only after
  // CreateNewPassword has run.
  support_secure_wipe(local, sizeof(local));
  return r;
}

// Maps a restore code of a window answer: the main role needs authentication, the unblocking one
// is blocked, any other is unrelated to this window.
uint32_t map_restore(const KCAR_WND_CONTEXT* w, uint32_t r, uint32_t main_answer) {
  // Zero and ordinary errors pass through unchanged. With main role 0x20 and unblocking role 0x10,
  // a restore code for 0x20 gives main_answer and one for 0x10 gives the blocked answer.
  if (!kcar_is_restore_auth_code(r)) return r;
  if (same_position(r, w->main_role)) return main_answer;
  if (w->unblock_role && same_position(r, w->unblock_role)) return KCAR_PIN_BLOCKED;
  return KCAR_UNRELATED_ROLE;
}

uint32_t wnd_get_auth_info(RZ_CALL_CTX_* ctx, KCAR_WND_CONTEXT* w, PWDFKC_AUTH_INFO* info) {
  // The helpers below only add flag bits and fill the counters of their kind, so leftovers from an
  // earlier call would show up as state.
  std::memset(info, 0, sizeof(*info));
  const uint32_t main = w->main_role;
  const uint32_t unblock = w->unblock_role && !same_position(w->unblock_role, main) ? w->unblock_role : 0;
  if (!role_valid(w->cp, main) || (unblock && !role_valid(w->cp, unblock))) return AZU_ERROR_INVALID_PARAMETER;
  if (unblock)
    if (uint32_t r = get_unblocking_auth_info(ctx, w->prov, w->cp, code_of(w->cp, unblock), info)) return r;
  uint32_t r = get_main_auth_info(ctx, w->prov, w->cp, code_of(w->cp, main), unblock, info);
  // The window reads blocked and unauthenticated roles from the flags, so as return values these
  // two become the unrelated-role answer.
  if (r == KCAR_NOT_AUTHENTICATED || r == KCAR_PIN_BLOCKED) return KCAR_UNRELATED_ROLE;
  return r;
}

// Checks a password the user typed for the main or unblocking role. For the main role a success
// also runs the post action, whose result becomes the answer.
uint32_t wnd_set_password(RZ_CALL_CTX_* ctx, KCAR_WND_CONTEXT* w, CRYPT_PIN_WND_SOURCE_PARAM* src) {
  KCAR_CURRENT_PARAMS* cp = w->cp;
  // The window-open bit is set only around the dialog call, so a callback outside it is refused.
  if (!role_valid(cp, src->role) || !(kstate(cp)->container_state & KCAR_CSTATE_WINDOW_OPEN))
    return AZU_ERROR_INVALID_PARAMETER;
  KCAR_PASSWORD_ENTRY* e = nullptr;
  uint32_t r = GetPasswordFromWindow(ctx, cp, src->secret, src->role, false, &e);
  if (r != 0) return r;
  // The base is 3; saving adds 4 and the process store adds 8, so a request for both passes 15.
  uint32_t mode = 3 | ((src->request_flags & CRYPT_PIN_REQUEST_PROCESS_STORE) ? 8u : 0u) |
                  ((src->request_flags & CRYPT_PIN_REQUEST_SAVE) ? 4u : 0u);
  r = ShowPassword(ctx, w->prov, cp, e, mode);
  // Noted so that a later cancel of the window is reported as a blocked PIN and not as a plain
  // cancel.
  if (r == KCAR_PIN_BLOCKED && same_position(src->role, w->main_role)) w->main_blocked = true;
  if (r == 0) r = same_position(src->role, w->main_role) ? perform_post_action(ctx, w->prov, cp) : 0;
  // A restore code means nothing to the window. Only one that points at the unblocking role after
  // a main-role entry becomes "blocked"; the rest become the unrelated-role answer.
  if (kcar_is_restore_auth_code(r)) {
    r = !same_position(src->role, w->main_role) ? KCAR_UNRELATED_ROLE
        : (w->unblock_role && same_position(r, w->unblock_role)) ? KCAR_PIN_BLOCKED
                                                                 : KCAR_UNRELATED_ROLE;
  }
  // The user accepted the password but did not ask to save it, so the stored default for the code
  // is cleared. This reads e->code and must come before the entry is deleted.
  if (r == 0 && !(src->request_flags & CRYPT_PIN_REQUEST_SAVE)) car_passwd_default_clear(ctx, w->prov, cp, e->code);
  DeletePasswordEntry(ctx, e);
  return r;
}


}  // namespace
// Declared outside the unnamed namespace, which is closed and reopened for it. Inside, the name
// would declare a separate function and the call below would be ambiguous.
uint32_t wnd_old_password(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const CRYPT_PIN_WND_SOURCE_PARAM* src,
                          uint32_t* old_role, KCAR_PASSWORD_ENTRY** old);
namespace {

// The new container password: written at once when the key set is loaded here, else kept for the
// pending write of the container being made.
uint32_t set_container_password(RZ_CALL_CTX_* ctx, KCAR_WND_CONTEXT* w, uint32_t old_role, KCAR_PASSWORD_ENTRY* old,
                                KCAR_PASSWORD_ENTRY* fresh) {
  KCAR_CURRENT_PARAMS* cp = w->cp;
  KCAR_CTX_STATE* st = kstate(cp);
  // A null set_info means no container is being made, so the existing one is loaded and rewritten
  // here. Otherwise the set belongs to the pending write and must survive this call.
  const bool loaded_here = cp->set_info == nullptr;
  uint32_t r = 0;
  if (loaded_here) {
    bool backup_used = false;
    if ((r = kcont::load_exportable_container(ctx, w->prov, cp, backup_used)) != 0) return r;
    // If the set cannot be built, the keys just loaded are cleared here, since the shared clean-up
    // below does not exist yet.
    if ((r = MakeSameSetInfo(ctx, w->prov, cp, cp->header_version, false)) != 0) {
      kcont::clear_unmasked_keys_info(cp);
      return r;
    }
  }
  // Exits after the set is ready go through here when it was loaded locally, so neither the set
  // nor the unmasked keys outlast the change.
  auto done = [&](uint32_t s) {
    if (loaded_here) {
      DeleteSetInfo(ctx, cp);
      kcont::clear_unmasked_keys_info(cp);
    }
    return s;
  };
  // The old password is proved before anything in the set is altered, so a wrong one leaves the
  // flags and protection as they were.
  if (old != nullptr && (r = DoSoftwareAuthentication(ctx, w->prov, cp, old_role, old)) != 0) return done(r);
  KCAR_SET_INFO& set = *cp->set_info;
  // An empty new password is a valid choice and means that the container has none.
  if (fresh->text[0] != 0) set.flags |= KCAR_SET_PASSWORD;
  else set.flags &= ~KCAR_SET_PASSWORD;
  st->check_value_known = 0;
  int flag0 = 0;
  // New protection parameters are made only for a software container with header version 4, unless
  // the reader reports the flag. A missing reader or a failed query counts as the flag not being
  // set.
  if (is_software_password_container(cp) && set.header_version == 4 &&
      !(cp->reader != nullptr && rdr_get_support_flag(cp->reader, 0, &flag0) == 0 && flag0))
    kcont::make_pbkdf2_protection_params(set.keys[0].alg, set.protection);
  // The remembered state of the previous password is dropped before the new one is written or
  // stored.
  DeleteMyPasswordStatus(ctx, cp, fresh->code);
  if (loaded_here) {
    kcar_rewrite_with_password(cp, set);
    return done(SetSoftwarePasswordWithSetContainer(ctx, w->prov, cp, fresh));
  }
  // Nothing goes to the carrier here: the password is kept, and the updated flags and protection
  // stay in the set for the pending write.
  return SetMyPassword(ctx, w->prov, cp, fresh);
}

uint32_t wnd_set_container(RZ_CALL_CTX_* ctx, KCAR_WND_CONTEXT* w, CRYPT_PIN_WND_SOURCE_PARAM* src) {
  KCAR_CURRENT_PARAMS* cp = w->cp;
  KCAR_CTX_STATE* st = kstate(cp);
  if (!role_valid(cp, src->role) || !(st->container_state & KCAR_CSTATE_WINDOW_OPEN)) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t old_role = 0;
  KCAR_PASSWORD_ENTRY* old = nullptr;
  // The old password is read first, so a malformed block is refused before the new one is turned
  // into an entry.
  uint32_t r = wnd_old_password(ctx, cp, src, &old_role, &old);
  if (r != 0) return r;
  const uint32_t code = code_of(cp, src->role);
  const uint32_t kind = code & 0xFu;
  KCAR_PASSWORD_ENTRY* fresh = nullptr;
  // Kinds 1 and 4 have no password that can be set through this window.
  if (kind == 1 || kind == 4) {
    r = AZU_ERROR_INVALID_PARAMETER;
  } else if ((r = GetPasswordFromWindow(ctx, cp, src->secret, src->role, true, &fresh)) != 0) {
  } else if (kcar_position_of(code) == 3 && kind == 0) {
    // A software password protects the container itself, so changing it goes through the key set
    // and not through a carrier command.
    r = set_container_password(ctx, w, old_role, old, fresh);
  } else if (kcar_position_of(code) == 3 && (st->container_state & KCAR_CSTATE_AWAITING_PASSWORD)) {
    // The container does not yet have its password, so there is nothing to change: the new one is
    // only kept.
    r = SetMyPassword(ctx, w->prov, cp, fresh);
  } else if (kind == 0) {
    r = AZU_ERROR_INVALID_PARAMETER;
  } else {
    // A restore code for the main role is answered as not authenticated; one for the unblocking
    // role as blocked.
    r = map_restore(w, ChangeAuthenthification(ctx, w->prov, cp, old_role, old, fresh), KCAR_NOT_AUTHENTICATED);
  }
  // Reached on success and on failure alike once the old password was parsed, so neither entry is
  // leaked.
  DeletePasswordEntry(ctx, fresh);
  DeletePasswordEntry(ctx, old);
  car_release_reader(cp);
  return r;
}

// Runs a callback under a call context rebuilt over a zeroed stack arena and the window mutex.
template <typename Fn>
uint32_t run_callback(PWDFKC_CONTEXT* owner, Fn fn) {
  // A missing owner and an owner without a window get different error codes, and both return
  // before the arena is set up.
  if (owner == nullptr) return KCAR_BAD_AUTH_CHANGE;
  if (owner->wnd == nullptr) return AZU_NTE_BAD_UID;
  KCAR_WND_CONTEXT* w = owner->wnd;
  alignas(16) unsigned char arena[kArenaSize];
  std::memset(arena, 0, sizeof(arena));
  RZ_CALL_CTX_ call{};
  rInitCallCtx(&call, owner->prov, arena, sizeof(arena));
  // The rebuilt call context has no generator of its own, so it uses the provider's.
  if (owner->prov != nullptr) call.rng = owner->prov->random.gen;
  uint32_t r;
  if (int e = pthread_mutex_lock(&w->mutex); e != 0) {
    // pthread_mutex_lock returns the error number itself. It becomes the answer, the callback body
    // does not run and there is nothing to unlock.
    r = static_cast<uint32_t>(e);
  } else {
    r = fn(&call, w);
    // The reader is released while the mutex is still held, so the next callback cannot start on a
    // reader this one has not let go.
    car_release_reader(w->cp);
    pthread_mutex_unlock(&w->mutex);
  }
  rDoneCallCtx(&call);
  // The arena may hold password copies. It is wiped last, because rDoneCallCtx still works on a
  // context built over it.
  support_secure_wipe(arena, sizeof(arena));
  return r;
}

}  // namespace

uint32_t wnd_old_password(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const CRYPT_PIN_WND_SOURCE_PARAM* src,
                          uint32_t* old_role, KCAR_PASSWORD_ENTRY** old) {
  *old_role = 0;
  *old = nullptr;
  // No old password is valid only as a null block of length 0; a null pointer with a length is
  // refused.
  if (src->old_block == nullptr) return src->old_block_length == 0 ? 0 : AZU_ERROR_INVALID_PARAMETER;
  const uint32_t n = src->old_block_length;
  const unsigned char* b = src->old_block;
  // The block is a 4-byte role followed by a text whose only zero is the last byte. With n = 9 the
  // text is bytes 4 to 7 and byte 8 must be 0; n = 5 is the empty text.
  if (n < 5 || b[n - 1] != 0 || std::memchr(b + 4, 0, n - 5) != nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // The role is read byte by byte, low byte first, so neither alignment nor host byte order
  // matters: 33 00 00 00 in hexadecimal gives 0x33.
  const uint32_t role = b[0] | (b[1] << 8) | (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  if (role >= 0x60u || (kcar_position_of(role) != 0 && !role_valid(cp, role))) return AZU_ERROR_INVALID_PARAMETER;
  // Position 0 means that no old role is given: the call succeeds with a null entry and the text
  // is ignored.
  if (kcar_position_of(role) == 0) return 0;
  *old_role = code_of(cp, role);
  return GetPasswordFromWindow(ctx, cp, reinterpret_cast<const char*>(b + 4), role, false, old);
}

// Errors come back as return codes. The second parameter is unused here and in the two callbacks
// below.
extern "C" uint32_t rzui_callback_get_auth_info(PWDFKC_CONTEXT* owner, void*, PWDFKC_AUTH_INFO* info) {
  if (info == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return run_callback(owner, [&](RZ_CALL_CTX_* c, KCAR_WND_CONTEXT* w) { return wnd_get_auth_info(c, w, info); });
}

extern "C" uint32_t rzui_callback_set_password(PWDFKC_CONTEXT* owner, void*, CRYPT_PIN_WND_SOURCE_PARAM* source) {
  if (source == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return run_callback(owner, [&](RZ_CALL_CTX_* c, KCAR_WND_CONTEXT* w) { return wnd_set_password(c, w, source); });
}

extern "C" uint32_t rzui_callback_set_container(PWDFKC_CONTEXT* owner, void*, CRYPT_PIN_WND_SOURCE_PARAM* source) {
  if (source == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return run_callback(owner, [&](RZ_CALL_CTX_* c, KCAR_WND_CONTEXT* w) { return wnd_set_container(c, w, source); });
}

// ---- opening windows ----

uint32_t CallPasswordAndSignWindow(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t mode,
                                   uint32_t main_role, uint32_t unblock_role, int change_offered, uint32_t kind,
                                   void* sign_info, void* sign_result) {
  // Refusals come before the dialog opens, then the configuration is built, the window-open bit is
  // set, and the dialog runs while the callbacks work through wnd.
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (kcar_is_silent(prov, cp)) return AZU_NTE_SILENT_CONTEXT;
  // One carrier state can have one window at a time; a second request made while it is open is
  // refused.
  if (st->container_state & KCAR_CSTATE_WINDOW_OPEN) return KCAR_BAD_AUTH_CHANGE;
  support_wnd_language_update();
  // A role cannot unblock itself, so an unblocking role at the main role's position is dropped.
  if (unblock_role && same_position(unblock_role, main_role)) unblock_role = 0;
  const bool sign = kind == 0 || kind == 2;
  // A signing window only asks for the main signing role. It cannot set, unblock or change, so a
  // request for another mode or role is refused.
  if (sign && (mode != RZUI_MODE_ASK || !same_position(main_role, main_signing_code(cp)) || change_offered))
    return KCAR_BAD_AUTH_CHANGE;
  const DialogEntries& d = dialogs();
  // The two entry points are checked separately: a missing signing dialog does not stop plain PIN
  // windows.
  if ((sign ? reinterpret_cast<void*>(d.ask_for_sign) : reinterpret_cast<void*>(d.query_pin)) == nullptr)
    return AZU_NTE_SILENT_CONTEXT;
  WindowInfo info;
  if (uint32_t r = create_window_info(ctx, prov, cp, kind, mode, main_role, unblock_role, change_offered, info)) return r;
  info.cfg.get_auth_info = rzui_callback_get_auth_info;
  info.cfg.set_password = rzui_callback_set_password;
  info.cfg.set_container = rzui_callback_set_container;
  // The roles are stored as codes and the mode is taken from the configuration, which may have
  // raised it. main_blocked keeps its default of false.
  KCAR_WND_CONTEXT wnd{prov, cp, info.cfg.mode, code_of(cp, main_role), unblock_role ? code_of(cp, unblock_role) : 0, {}};
  if (pthread_mutex_init(&wnd.mutex, nullptr) != 0) return AZU_NTE_FAIL;
  PWDFKC_CONTEXT owner{prov, &wnd};
  // The dialog receives a pointer to this structure, so the order and types of its fields are part
  // of the interface.
  struct {
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG* config;
    void* sign_info;
    void* sign_result;
    uint32_t acquire_flags;
    uint32_t with_auth;
  } sign_request{&info.cfg, sign_info, sign_result, st->open_flags, kind == 2 ? 1u : 0u};
  // Set just before the dialog and cleared right after it, because the set callbacks refuse to
  // work without it and a new window refuses to open with it.
  st->container_state |= KCAR_CSTATE_WINDOW_OPEN;
  // The reader must not stay held while the user thinks; the callbacks release it again after each
  // use.
  car_release_reader(cp);
  uint32_t r = sign ? d.ask_for_sign(&owner, &sign_request) : d.query_pin(&owner, &info.cfg);
  st->container_state &= static_cast<uint16_t>(~KCAR_CSTATE_WINDOW_OPEN);
  pthread_mutex_destroy(&wnd.mutex);
  // Declining the unblock a blocked PIN offers leaves the PIN blocked: that is the answer.
  const bool blocked = wnd.main_blocked || (mode != RZUI_MODE_UNBLOCK && info.cfg.mode == RZUI_MODE_UNBLOCK);
  // Only a cancel is rewritten. Asking for a blocked PIN raises the window to unblocking, and
  // cancelling it returns the blocked answer; success and other errors pass unchanged.
  return r == KCAR_CANCELLED && blocked ? KCAR_PIN_BLOCKED : r;
}

// Kind 1 is the window without signing, so it needs no sign information and goes to RZQueryPinEx.
uint32_t CallPasswordWindow(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t mode,
                            uint32_t main_role, uint32_t unblock_role, int change_offered) {
  return CallPasswordAndSignWindow(ctx, prov, cp, mode, main_role, unblock_role, change_offered, 1, nullptr, nullptr);
}

uint32_t check_password_and_ask_hvis_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                         uint32_t kind, void* sign_info, void* sign_result, int* unblock_offered) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // Cleared before the first carrier check, so the caller gets a defined value if the call stops
  // there.
  if (unblock_offered) *unblock_offered = 0;
  if (kcar_position_of(role) == 3 && !carrier_holds_containers(cp)) return KCAR_NO_CONTAINER_CARRIER;
  uint32_t unblock = 0;
  const uint32_t admin = auth_unblocking_code(cp);
  // Unblocking is offered only if the carrier allows it and has an administrator role at a
  // position other than the one asked for.
  if ((st->auth_flags & KCAR_AUTH_UNBLOCK_CHANGE) && admin != 0 && !same_position(admin, role)) unblock = admin;
  if (unblock_offered) *unblock_offered = unblock != 0;
  // A software password is checked by the core itself: the carrier cannot call it authenticated.
  if ((kind == 1 || kind == 2) && kind_of(cp, role) != 0) {
    uint32_t s = car_get_auth_state(ctx, prov, cp, role);
    // These answers end the call without a window. Other nonzero states mean that the user has to
    // be asked.
    if (s == 86 || s == 1627 || s == 2202 || s == KCAR_CANCELLED) return s;
    if (s == 0) {
      // The role is already authenticated. A plain request is then done, while a signing request
      // still needs the user's consent, so kind 2 becomes 0 and the window opens without
      // authentication.
      if (kind == 1) return 0;
      kind = 0;
    }
  }
  return CallPasswordAndSignWindow(ctx, prov, cp, RZUI_MODE_ASK, role, unblock, 0, kind, sign_info, sign_result);
}

uint32_t create_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // Entry 2 of the array is position 3. Without a code there the container uses a software
  // password, 0x30.
  const uint32_t role = st->auth[2].code ? st->auth[2].code : 0x30u;
  const uint32_t kind = role & 0xFu;
  const bool password_set = cp->set_info != nullptr && (cp->set_info->flags & KCAR_SET_PASSWORD);
  if (kind == 0 && (cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD)) return AZU_NTE_NOT_SUPPORTED;
  // Nothing to ask: either the software container is not meant to have a password, or the role is
  // of kind 1.
  if ((kind == 0 && !password_set) || kind == 1) return 0;
  KCAR_PASSWORD_ENTRY* saved = nullptr;
  // This only probes for a password the program already supplied. The entry is a copy for the
  // caller to release, and with one at hand no window is needed.
  if (GetMyPasswordEntry(ctx, prov, cp, role, &saved) == 0 && saved != nullptr) {
    DeletePasswordEntry(ctx, saved);
    return 0;
  }
  // A container that should get a password never silently gets none.
  if (kcar_is_silent(prov, cp)) return AZU_NTE_SILENT_CONTEXT;
  uint32_t mode = RZUI_MODE_NEW;
  uint32_t unblock = 0;
  // A card PIN for the container may need the position 2 role first. If no password for it is
  // saved or supplied by the carrier, the window starts in unblocking mode and asks for it.
  if (kind != 0 && auth_position_present(cp, 2) && st->auth[1].code != 0) {
    KCAR_PASSWORD_ENTRY* u = nullptr;
    bool known = GetMyPasswordEntry(ctx, prov, cp, st->auth[1].code, &u) == 0 && u != nullptr;
    DeletePasswordEntry(ctx, u);
    if (!known && GetDefaultPasswordFromMedia(ctx, prov, cp, st->auth[1].code) != 0) {
      mode = RZUI_MODE_UNBLOCK;
      unblock = st->auth[1].code;
    }
  }
  uint32_t r = CallPasswordWindow(ctx, prov, cp, mode, role, unblock, 0);
  // The unrelated-role code is internal to the window, so callers of this function get 0x8010006A
  // in its place.
  return r == KCAR_UNRELATED_ROLE ? 0x8010006Au : r;
}

uint32_t change_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t auth_role,
                             uint32_t role) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t code = code_of(cp, role);
  // Without the carrier's permission to unblock by change the administrator role counts as absent.
  const uint32_t admin = (st->auth_flags & KCAR_AUTH_UNBLOCK_CHANGE) ? auth_unblocking_code(cp) : 0;
  const bool admin_sets_main = (st->auth_flags & KCAR_AUTH_ADMIN_SETS_MAIN) != 0;
  const bool signing = same_position(code, main_signing_code(cp));
  uint32_t mode;
  uint32_t unblock = admin;
  // Authorising with a different role is possible only for the administrator, and not when that
  // role is also the main signing one on a carrier where the administrator sets the main PIN.
  if (auth_role != 0 && !same_position(auth_role, code)) {
    if ((admin_sets_main && same_position(auth_role, main_signing_code(cp))) || admin == 0 || !same_position(auth_role, admin))
      return KCAR_BAD_AUTH_CHANGE;
    mode = RZUI_MODE_UNBLOCK;
  } else {
    unblock = 0;
    // The carrier wants the old password together with the new one, so the change window is chosen
    // without probing.
    if ((st->auth_flags & KCAR_AUTH_CHANGE_WITH_OLD) && password_policy_of(cp, code) == 1) {
      mode = RZUI_MODE_CHANGE;
    } else {
      mode = RZUI_MODE_NEW;
      if (auth_role == 0 && (code & 0xFu) == 0) {
        // Probes whether a software password opens without the user. The position goes into the
        // low byte, so code 0x30 passes 0x252D1230. A restore code in reply means the old password
        // must be typed.
        uint32_t a = AutoAuth(ctx, prov, cp, 0x252D1200u | (code & 0xF0u));
        if (kcar_is_restore_auth_code(a)) mode = RZUI_MODE_CHANGE;
      }
    }
  }
  // Where only the administrator sets the main PIN, the window must not offer the user a change of
  // it.
  const int change_offered = !(admin_sets_main && signing);
  uint32_t r = CallPasswordWindow(ctx, prov, cp, mode, code, unblock, change_offered);
  return r == KCAR_UNRELATED_ROLE ? 0x8010006Au : r;
}

uint32_t change_every_password_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // Goes through positions 1 to 5, with position p in entry p - 1. The first failure or cancel
  // ends the loop, and passwords changed before it stay changed.
  for (uint32_t p = 1; p <= 5; ++p) {
    if (!auth_position_present(cp, p) || st->auth[p - 1].code == 0) continue;
    if (uint32_t r = change_password_wnd(ctx, prov, cp, 0, st->auth[p - 1].code)) return r;
  }
  return 0;
}

// ---- texts ----

char* kcar_get_export_tchar_string(RZ_CALL_CTX_* ctx, uint32_t number) {
  size_t len = 0;
  // The first call asks only for the length. An empty catalogue text counts as missing, so the
  // built-in one is used.
  if (support_resource_string_local(CSP_RESOURCE, number, nullptr, &len) == 0 && len > 0) {
    auto* t = static_cast<char*>(rAllocMemory(ctx, len + 1, RZ_MEM_GENERAL));
    if (t == nullptr) return nullptr;
    size_t n = len + 1;
    if (support_resource_string_local(CSP_RESOURCE, number, t, &n) == 0) return t;
    // If the second call fails, the buffer is dropped and the built-in text still gets its chance.
    rFreeMemory(ctx, t);
  }
  const char* b = builtin_text(number);
  if (b == nullptr) {
    // Neither source knows the number: the null result comes with a last error, unlike a null from
    // a failed allocation.
    rSetLastError(ctx, AZU_NTE_BAD_KEY_STATE);
    return nullptr;
  }
  return dup_text(ctx, b);
}

char* kcar_get_export_utf8_string(RZ_CALL_CTX_* ctx, uint32_t number) {
  char* t = kcar_get_export_tchar_string(ctx, number);
  if (t == nullptr) return nullptr;
  const size_t n = pcallctx_2utf8len(ctx, t);
  auto* u = static_cast<char*>(rAllocMemory(ctx, n + 1, RZ_MEM_GENERAL));
  // An empty text is written directly, without calling the converter. The result is u only if the
  // allocation and the conversion both worked.
  char* answer = u != nullptr && (n == 0 ? (u[0] = 0, u) : pcallctx_2utf8cpy(ctx, u, t)) ? u : nullptr;
  if (answer == nullptr) rFreeMemory(ctx, u);
  rFreeMemory(ctx, t);
  return answer;
}

uint32_t get_full_title(RZ_CALL_CTX_* ctx, uint32_t number, char** out) {
  *out = nullptr;
  char* a = kcar_get_export_tchar_string(ctx, number);
  char* b = kcar_get_export_tchar_string(ctx, 2010);
  uint32_t r = 0;
  if (a == nullptr || b == nullptr) {
    r = AZU_NTE_FAIL;
  } else {
    // Joined before conversion, so one length covers the whole title: number 2100 with the
    // built-in texts gives "Authentication - Key carrier".
    std::string joined = std::string(a) + " - " + b;
    const size_t n = pcallctx_2utf8len(ctx, joined.c_str());
    auto* u = static_cast<char*>(rAllocMemory(ctx, n + 1, RZ_MEM_GENERAL));
    if (u == nullptr) r = AZU_NTE_NO_MEMORY;
    else if (pcallctx_2utf8cpy(ctx, u, joined.c_str()) == nullptr) r = AZU_NTE_NO_MEMORY;
    if (r == 0) *out = u;
    else rFreeMemory(ctx, u);
  }
  rFreeMemory(ctx, a);
  rFreeMemory(ctx, b);
  return r;
}

uint32_t include_strings_to_string(RZ_CALL_CTX_* ctx, char** text, const char* provider_name, const char* term,
                                   const char* fallback) {
  if (text == nullptr || *text == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // A catalogue text is a format only with exactly two "%s"; anything else would read arguments
  // that are not there.
  const char* format = support_resource_format_ok(*text, "%s%s") ? *text : fallback;
  // The fallback has to pass the same test, so a null or unsuitable built-in text ends here and
  // never reaches snprintf.
  if (format == nullptr || !support_resource_format_ok(format, "%s%s")) return KCAR_MISSING_TEXT;
  const char* p = provider_name ? provider_name : "";
  const char* t = term ? term : "";
  // The first pass only measures, so long provider names or terms are not cut. On an error return
  // *text is untouched and still belongs to the caller.
  int n = std::snprintf(nullptr, 0, format, p, t);
  if (n < 0) return AZU_NTE_FAIL;
  auto* out = static_cast<char*>(rAllocMemory(ctx, static_cast<size_t>(n) + 1, RZ_MEM_GENERAL));
  if (out == nullptr) return AZU_NTE_NO_MEMORY;
  std::snprintf(out, static_cast<size_t>(n) + 1, format, p, t);
  // The old text is freed only now, because format may point into it during both snprintf calls.
  rFreeMemory(ctx, *text);
  *text = out;
  return 0;
}
