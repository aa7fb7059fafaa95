// The PIN codes: properties and types, login and logout, PIN change, clearing the retry counter
// and the reset to the factory user PIN.
#include <cstring>

#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/context.h"

namespace carriers::rutoken {

namespace {

// Processor reference of a role nibble: 1 administrator, 2 user, 0 none.
uint8_t ref_of(uint32_t role) {
  // The low nibble is masked off, so 0x22 means the user just as 0x20 does.
  switch (role & 0xF0) {
    case 0x10: return 1;
    case 0x20: return 2;
    default: return 0;
  }
}

// The fixed ceiling applies even if the token reports a larger maximum. The comparison is done in
// 64 bits, before callers narrow the length to size_t.
bool within(uint64_t len, uint16_t min, uint16_t max) { return len <= RDR_PIN_MAX && len >= min && len <= max; }

}  // namespace

// The request field is the question on entry and is overwritten with 3 on success. The utf8 mark
// is only ever set here, not cleared.
uint32_t pin_get_auth_info(TRuTokenContext_* c, TReaderInfoAuthInfo* info) {
  if (info->request != RDR_AUTH_REQUEST_PIN) return SUPSYS_ERR_NOT_SUPPORTED;
  uint8_t ref = ref_of(info->role);
  if (ref == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  bool utf8 = false;
  uint16_t min = 0, max = 0;
  uint32_t st = c->operations->GetPinInfo(ref, &utf8, &min, &max);
  if (st != 0) return st;
  info->request = 3;
  info->a.max_len = max;
  info->b.min_len = min;
  if (utf8) info->c.utf8 = 1;
  return 0;
}

// Compares the whole value, not just the nibble, so an already converted 0x22 or 0x12 is refused.
uint32_t pin_password_type(TRuTokenContext_*, TReaderInfoValue32* info) {
  if (info->value == 0x20) info->value = 0x22;
  else if (info->value == 0x10) info->value = 0x12;
  else return SUPSYS_ERR_INVALID_PARAMETER;
  return 0;
}

uint32_t pin_login(TRuTokenContext_* c, TReaderInfoLoginAscii* info) {
  uint8_t ref = ref_of(info->role);
  if (ref == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  bool utf8 = false;
  uint16_t min = 0, max = 0;
  uint32_t st = c->operations->GetPinInfo(ref, &utf8, &min, &max);
  if (st != 0) return st;
  if (info->pin == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The length is checked before authentication, so a PIN that cannot fit is not presented to the
  // token.
  if (!within(info->pin_len, min, max)) return kBadPinLength;
  // Drops the rights held for this role first; the status is not looked at, as the authentication
  // decides the outcome.
  c->processor->ResetAccessRights(ref);
  st = c->processor->Authenticate(info->pin, static_cast<size_t>(info->pin_len), false, ref);
  if (st != kWrongPin) return st;
  if (!c->tries_known) return kWrongPin;  // a bare 6300: the caller's tries field stays as it was
  uint8_t tries = 0;
  // The counter query's status becomes the result, which lets a wrong PIN turn into a blocked one.
  // The tries field is filled only for those two answers.
  st = c->processor->getRetryCounter(&tries, false, ref);
  if (st == kWrongPin || st == kPinBlocked) info->tries = tries;
  return st;
}

uint32_t pin_logout(TRuTokenContext_* c) {
  uint32_t st = c->processor->ResetAccessRights(0);
  // With the card gone there is no session left to end, so this counts as logged out.
  return st == kCardRemoved ? 0 : st;
}

uint32_t pin_clear_tries(TRuTokenContext_* c, TReaderInfoValue32* info) {
  // The 2151 unblocks through a PIN change with the administrator authenticating.
  if ((info->value & 0xF0) != 0x20 || is_micron(c)) return SUPSYS_ERR_NOT_SUPPORTED;
  return c->processor->ClearTries(nullptr, 0);
}

uint32_t pin_change(TRuTokenContext_* c, TReaderInfoChangePin* info) {
  uint8_t target = ref_of(info->role);
  if (target == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  uint8_t auth = ref_of(info->auth_role);
  // The user cannot authorise a change of the administrator PIN; this is refused before any token
  // access.
  if (target == 1 && auth == 2) return kAdminLogin;
  bool utf8 = false;
  uint16_t min = 0, max = 0;
  uint32_t st = c->operations->GetPinInfo(target, &utf8, &min, &max);
  if (st != 0) return st;
  if (info->new_pin == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (!within(info->new_len, min, max)) return kBadPinLength;
  // Both a pointer and a nonzero length are needed. Otherwise the change is sent with no
  // authenticating PIN, as null and 0.
  bool has_auth = info->auth_pin != nullptr && info->auth_len != 0;
  if (has_auth && !within(info->auth_len, min, max)) return kBadPinLength;
  // On the 2151 the clearing presents the authenticating PIN as the Micron administrator PIN: only
  // an administrator's change spends it.
  if (!is_micron(c) || auth == 1)
    c->processor->ClearTries(info->auth_pin, has_auth ? static_cast<size_t>(info->auth_len) : 0);
  st = c->processor->ChangePIN(has_auth ? info->auth_pin : nullptr, has_auth ? static_cast<size_t>(info->auth_len) : 0,
                               info->new_pin, static_cast<size_t>(info->new_len), auth, utf8, target, false);
  // A block reported with no authenticating role on the user PIN becomes a request for
  // administrator login, if the administrator may change that PIN.
  if (st == kPinBlocked) return (auth == 0 && target == 2 && c->admin_may_change_user_pin) ? kAdminLogin : kPinBlocked;
  // User login is suggested only where it could help: for the user PIN, when the user may change
  // it.
  if (st == kUserLogin) return (target == 2 && c->user_may_change_user_pin) ? kUserLogin : kAdminLogin;
  return st;
}

// No authenticating PIN is passed, so a missing login comes back as a status naming who must log
// in, translated as in pin_change for role 0 and the user PIN.
uint32_t pin_restore_default(TRuTokenContext_* c) {
  bool utf8 = false;
  uint16_t min = 0, max = 0;
  uint32_t st = c->operations->GetPinInfo(2, &utf8, &min, &max);
  if (st != 0) return st;
  const std::string& factory = DEFAULT_USER_PIN();
  // Tested before anything is changed, since the token's limits may exclude the factory PIN's
  // length.
  if (min > factory.size() || max < factory.size()) return kBadPinLength;
  c->processor->ClearTries(nullptr, 0);
  st = c->processor->ChangePIN(nullptr, 0, factory.data(), factory.size(), 0, utf8, 2, false);
  if (st == kPinBlocked) return c->admin_may_change_user_pin ? kAdminLogin : kPinBlocked;
  if (st == kUserLogin) return c->user_may_change_user_pin ? kUserLogin : kAdminLogin;
  return st;
}

}  // namespace carriers::rutoken
