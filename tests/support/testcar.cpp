#include "testcar.h"

#include <algorithm>
#include <cstring>

#include "azu/support/loader.h"
#include "carriers/abi.h"

namespace testcar {
namespace {

std::mutex g_mu;
std::map<std::string, Carrier> g_carriers;

struct Ctx {
  std::string name;
  bool connected = false;
  uint32_t applet = 0;
  bool folder_open = false;
  std::string folder;
  bool file_open = false;
  uint32_t file = 0;
  uint32_t mode = 0;
};

Ctx* as(void* c) { return static_cast<Ctx*>(c); }

// Logs the call and answers a queued fault (0 when none applies). Partial and the carrier
// changes go on with the operation after their effect.
uint32_t enter(Ctx* c, uint32_t code, const std::string& arg, bool* partial = nullptr) {
  Carrier& car = g_carriers[c->name];
  car.log.push_back(Call{code, arg});
  auto it = car.faults.find(code);
  if (it == car.faults.end() || it->second.empty()) return 0;
  Fault f = it->second.front();
  if (arg.compare(0, f.arg_prefix.size(), f.arg_prefix) != 0) return 0;
  if (!f.always) it->second.pop_front();
  switch (f.kind) {
    case Fault::Status: return f.status;
    case Fault::Partial:
      if (partial) *partial = true;
      return 0;
    case Fault::AppletCount: car.applets = f.value; return 0;
    case Fault::Unique: car.unique = f.text; return 0;
  }
  return 0;
}

#define ENTER(code, arg)                                  \
  std::lock_guard<std::mutex> g(g_mu);                    \
  Ctx* c = as(ctx);                                       \
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;  \
  if (uint32_t f = enter(c, code, arg)) return f;         \
  Carrier& car = g_carriers[c->name];                     \
  (void)car;

std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>>& folders(Carrier& car, Ctx* c) {
  return car.data[c->applet];
}

PinRole* pin_role(Carrier& car, uint32_t role) {
  auto it = car.pins.find(role & 0xF0u);
  return it == car.pins.end() ? nullptr : &it->second;
}

uint32_t t_nickname(void* ctx, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string n = ctx != nullptr ? as(ctx)->name : std::string("TESTCAR");
  std::strncpy(static_cast<char*>(info), n.c_str(), 255);
  static_cast<char*>(info)[255] = 0;
  return 0;
}

uint32_t t_dup(void* ctx, void* info) {
  std::lock_guard<std::mutex> g(g_mu);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (ctx == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* n = new Ctx;
  n->name = as(ctx)->name;
  rec->new_module_ctx = n;
  return 0;
}

uint32_t t_free(void* ctx, void*) {
  delete as(ctx);
  return 0;
}

uint32_t t_flags(void* ctx, void* info) {
  std::lock_guard<std::mutex> g(g_mu);
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint8_t byte = 0;
  uint64_t count = 1;
  if (rec->set == SUPSYS_FLAGS_READER) {
    count = 8;
    if (ctx != nullptr) byte = g_carriers[as(ctx)->name].support_flags;
  } else if (rec->set == SUPSYS_FLAGS_SYSTEM) {
    count = 6;
  }
  if (rec->buf != nullptr && rec->bits > 0) rec->buf[0] = byte;
  rec->bits = count;
  return 0;
}

uint32_t t_version(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *static_cast<TSupSysInfoVersion*>(info) = TSupSysInfoVersion{SUPSYS_INTERFACE_VERSION, {0, 0, 0}};
  return 0;
}

uint32_t t_register(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr || rec->path == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string p(rec->path, strnlen(rec->path, rec->path_len));
  std::string lower = p;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t k = lower.find("keydevices\\");
  if (k == std::string::npos) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string rest = p.substr(k + 11);
  std::string name = rest.substr(0, rest.find('\\'));
  auto* c = new Ctx;
  c->name = name;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_carriers[name];
  }
  rec->module_ctx = c;
  return 0;
}

uint32_t t_unregister(void* ctx, void*) {
  delete as(ctx);
  return 0;
}

uint32_t t_type(void* ctx, void* info) {
  ENTER(READER_FUN_CARRIER_TYPE, "");
  std::strncpy(static_cast<char*>(info), car.type.c_str(), RDR_CARRIER_TYPE_LEN - 1);
  return 0;
}

uint32_t t_lock(void* ctx, void*) {
  ENTER(READER_FUN_LOCK, "");
  return 0;
}
uint32_t t_unlock(void* ctx, void*) {
  ENTER(READER_FUN_UNLOCK, "");
  return 0;
}

uint32_t t_connect(void* ctx, void* info) {
  ENTER(READER_FUN_CONNECT_CARRIER, "");
  auto* rec = static_cast<TReaderInfoConnectCarrier*>(info);
  rec->applets = car.applets;
  c->connected = true;
  c->folder_open = c->file_open = false;
  return 0;
}

uint32_t t_disconnect(void* ctx, void*) {
  ENTER(READER_FUN_DISCONNECT_CARRIER, "");
  c->connected = c->folder_open = c->file_open = false;
  return 0;
}

uint32_t t_local_machine(void* ctx, void* info) {
  ENTER(READER_FUN_LOCAL_MACHINE, std::to_string(static_cast<TReaderInfoValue32*>(info)->value));
  return 0;
}

uint32_t t_get_param(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  ENTER(READER_FUN_GET_PARAM, std::to_string(rec->type));
  switch (rec->type) {
    case RDR_PARAM_UNIVERSAL_FLAGS: rec->u.value = car.universal_flags; return 0;
    case RDR_PARAM_FKC_FLAGS: rec->u.value = car.fkc_flags; return 0;
    case RDR_PARAM_PASSWORD_FLAGS: rec->u.value = car.password_flags; return 0;
    case RDR_PARAM_AUTH_STATE: {
      PinRole* r = pin_role(car, rec->u.value);
      if (r == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
      if (r->blocked) return r->blocked_state;
      return r->authenticated ? 0 : 0x252D1200u | (rec->u.value & 0xF0u);
    }
    case RDR_PARAM_DEFAULT_PASSWORD: {
      PinRole* r = pin_role(car, rec->u.password.role);
      if (r == nullptr || r->default_pin.empty()) return SUPSYS_ERR_NOT_SUPPORTED;
      if (rec->u.password.capacity < r->default_pin.size()) return SUPSYS_ERR_MORE_DATA;
      std::memcpy(rec->u.password.buf, r->default_pin.c_str(), r->default_pin.size() + 1);
      return 0;
    }
    default: return SUPSYS_ERR_NOT_SUPPORTED;
  }
}

uint32_t t_select(void* ctx, void* info) {
  uint32_t n = static_cast<TReaderInfoValue32*>(info)->value;
  ENTER(READER_FUN_SELECT_APPLET, std::to_string(n));
  if (!c->connected) return 0x80100069u;
  if (n >= car.applets) return SUPSYS_ERR_INVALID_PARAMETER;
  c->applet = n;
  c->folder_open = c->file_open = false;
  return 0;
}

uint32_t t_password_type(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  ENTER(READER_FUN_PASSWORD_TYPE, std::to_string(rec->value));
  auto it = car.role_codes.find(rec->value & 0xF0u);
  if (it == car.role_codes.end()) return SUPSYS_ERR_INVALID_PARAMETER;
  rec->value = it->second;
  return 0;
}

uint32_t t_login(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoLoginAscii*>(info);
  ENTER(READER_FUN_LOGIN_EX, std::to_string(rec->role));
  PinRole* r = pin_role(car, rec->role);
  if (r == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string given = rec->pin ? std::string(rec->pin, rec->pin_len) : std::string();
  r->last_login = given;
  if (r->blocked) {
    rec->tries = 0;
    return 0x8010006Cu;
  }
  if (given != r->pin) {
    if (r->tries > 0) --r->tries;
    r->blocked = r->tries == 0;
    r->authenticated = false;
    rec->tries = r->tries;
    return r->blocked ? 0x8010006Cu : 0x8010006Bu;
  }
  r->tries = r->max_tries;
  r->authenticated = true;
  rec->tries = r->tries;
  return 0;
}

uint32_t t_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  ENTER(READER_FUN_GET_AUTH_INFO, std::to_string(rec->role));
  static const PinRole kUnset{};
  const PinRole* r = pin_role(car, rec->role);
  if (rec->request != RDR_AUTH_REQUEST_PIN) return SUPSYS_ERR_NOT_SUPPORTED;
  if (r == nullptr) r = &kUnset;  // a role without a PIN set up answers the defaults
  rec->a.max_len = r->max_length;
  rec->b.min_len = r->min_length;
  rec->c.utf8 = r->utf8 ? 1 : 0;
  return 0;
}

uint32_t t_phrase(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRoleText*>(info);
  ENTER(READER_FUN_PASSWD_PHRASE, std::to_string(rec->role));
  PinRole* r = pin_role(car, rec->role);
  if (r == nullptr || r->phrase.empty()) return SUPSYS_ERR_NOT_SUPPORTED;
  if (rec->buf != nullptr) {
    if (rec->length < r->phrase.size()) return SUPSYS_ERR_MORE_DATA;
    std::memcpy(rec->buf, r->phrase.data(), r->phrase.size());
  }
  rec->length = r->phrase.size();
  return 0;
}

uint32_t t_change_pin(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoChangePin*>(info);
  ENTER(READER_FUN_CHANGE_PIN, std::to_string(rec->role) + ":" + std::to_string(rec->auth_role));
  PinRole* target = pin_role(car, rec->role);
  PinRole* auth = pin_role(car, rec->auth_role);
  if (target == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (car.change_needs_login && (auth == nullptr || !auth->authenticated)) return 0x252D1200u | (rec->auth_role & 0xF0u);
  if (auth != nullptr && rec->auth_pin != nullptr && !car.change_needs_login) {
    if (auth->blocked) return 0x8010006Cu;
    if (std::string(rec->auth_pin, rec->auth_len) != auth->pin) {
      if (auth->tries > 0) --auth->tries;
      auth->blocked = auth->tries == 0;
      return auth->blocked ? 0x8010006Cu : 0x8010006Bu;
    }
  }
  target->pin = rec->new_pin ? std::string(rec->new_pin, rec->new_len) : std::string();
  target->tries = target->max_tries;
  target->blocked = false;
  return 0;
}

uint32_t t_clear_tries(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  ENTER(READER_FUN_CLEAR_TRIES, std::to_string(rec->value));
  PinRole* r = pin_role(car, rec->value);
  if (r == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  PinRole* admin = pin_role(car, 0x10);
  if (car.clear_needs_admin && (admin == nullptr || !admin->authenticated)) return 0x252D1210u;
  r->tries = r->max_tries;
  r->blocked = false;
  return 0;
}

uint32_t t_restore_default(void* ctx, void*) {
  ENTER(READER_FUN_RESTORE_DEFAULT_PIN, "");
  PinRole* admin = pin_role(car, 0x10);
  if (car.restore_needs_admin && (admin == nullptr || !admin->authenticated)) return 0x252D1210u;
  PinRole* user = pin_role(car, 0x20);
  if (user == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  user->pin = user->default_pin;
  user->tries = user->max_tries;
  user->blocked = false;
  return 0;
}

uint32_t t_self_login(void* ctx, void* info) {
  ENTER(READER_FUN_SELF_LOGIN, std::to_string(static_cast<TReaderInfoValue32*>(info)->value));
  return 0;
}

uint32_t t_provider_info(void* ctx, void* info) {
  ENTER(READER_FUN_PROVIDER_INFO, "");
  if (!car.take_callbacks) return SUPSYS_ERR_NOT_SUPPORTED;
  car.callbacks = static_cast<TReaderInfoProviderInfo*>(info)->callbacks;
  return 0;
}

uint32_t t_sm(void* ctx, void*) {
  ENTER(READER_FUN_SET_SM_STATE, "");
  return 0;
}

uint32_t t_unique(void* ctx, void* info) {
  ENTER(READER_FUN_UNIQUE, "");
  auto* rec = static_cast<TSupSysInfoText*>(info);
  uint64_t need = car.unique.size();
  if (rec->text == nullptr) {
    rec->length = need;
    return 0;
  }
  if (rec->length < need) {
    rec->length = need;
    return SUPSYS_ERR_MORE_DATA;
  }
  std::memcpy(rec->text, car.unique.data(), need);
  if (rec->length > need) rec->text[need] = 0;
  rec->length = need;
  return 0;
}

uint32_t t_enum_open(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  ENTER(READER_FUN_FOLDER_ENUM_OPEN, std::to_string(rec->mode));
  // Folders are fixed on this carrier: a new name cannot be made up.
  if (rec->mode != 0) return SUPSYS_ERR_NOT_FOUND;
  auto* names = new std::vector<std::string>;
  size_t longest = 0;
  for (const auto& [name, files] : folders(car, c)) {
    if (name.empty()) continue;
    names->push_back(name);
    longest = std::max(longest, name.size());
  }
  rec->length = longest;
  rec->module_a = reinterpret_cast<uint64_t>(names);
  rec->module_b = 0;
  return 0;
}

uint32_t t_enum_next(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  ENTER(READER_FUN_FOLDER_ENUM_NEXT, "");
  auto* names = reinterpret_cast<std::vector<std::string>*>(rec->module_a);
  if (names == nullptr || rec->module_b >= names->size()) return SUPSYS_ERR_NOT_FOUND;
  const std::string& n = (*names)[rec->module_b++];
  if (rec->name == nullptr || rec->length < n.size()) return SUPSYS_ERR_INVALID_PARAMETER;
  std::memcpy(rec->name, n.c_str(), n.size() + 1);
  rec->length = n.size();
  return 0;
}

uint32_t t_enum_close(void*, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  delete reinterpret_cast<std::vector<std::string>*>(rec->module_a);
  rec->module_a = 0;
  return 0;
}

uint32_t t_folder_open(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  std::string name = rec->name ? std::string(rec->name, rec->name_len) : std::string();
  ENTER(READER_FUN_FOLDER_OPEN, name);
  auto& f = folders(car, c);
  if (!f.count(name)) {
    if (rec->flags != 7u) return SUPSYS_ERR_NOT_FOUND;
    f[name];
  }
  c->folder = name;
  c->folder_open = true;
  c->file_open = false;
  return 0;
}

uint32_t t_folder_close(void* ctx, void*) {
  ENTER(READER_FUN_FOLDER_CLOSE, "");
  c->folder_open = c->file_open = false;
  c->folder.clear();
  return 0;
}

uint32_t t_folder_clear(void* ctx, void*) {
  ENTER(READER_FUN_FOLDER_CLEAR, c->folder);
  if (!c->folder_open) return SUPSYS_ERR_INVALID_PARAMETER;
  folders(car, c).erase(c->folder);
  c->folder_open = c->file_open = false;
  return 0;
}

uint32_t t_file_open(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  ENTER(READER_FUN_FILE_OPEN, std::to_string(rec->number) + ":" + std::to_string(rec->flags));
  std::string folder = c->folder_open ? c->folder : std::string();
  auto& files = folders(car, c)[folder];
  if (!files.count(rec->number)) {
    if ((rec->flags & 4) == 0) return SUPSYS_ERR_NOT_FOUND;
    files[rec->number];
  } else if ((rec->flags & 6) == 6 && (rec->flags & 8) == 0 && (rec->flags & 1) == 0) {
    files[rec->number].clear();  // "w" truncates
  }
  c->file = rec->number;
  c->mode = rec->flags;
  c->file_open = true;
  return 0;
}

std::vector<uint8_t>* open_file(Carrier& car, Ctx* c) {
  if (!c->file_open) return nullptr;
  return &folders(car, c)[c->folder_open ? c->folder : std::string()][c->file];
}

uint32_t t_file_close(void* ctx, void*) {
  ENTER(READER_FUN_FILE_CLOSE, "");
  c->file_open = false;
  return 0;
}

uint32_t t_unlink(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  ENTER(READER_FUN_FILE_UNLINK, std::to_string(rec->number));
  auto& files = folders(car, c)[c->folder_open ? c->folder : std::string()];
  return files.erase(rec->number) ? 0 : SUPSYS_ERR_NOT_FOUND;
}

uint32_t t_read(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRead*>(info);
  std::lock_guard<std::mutex> g(g_mu);
  Ctx* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  bool partial = false;
  if (uint32_t f = enter(c, READER_FUN_FILE_READ, std::to_string(rec->offset) + "+" + std::to_string(rec->length), &partial))
    return f;
  std::vector<uint8_t>* data = open_file(g_carriers[c->name], c);
  if (data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  int64_t want = rec->length;
  if (partial) want /= 2;
  int64_t avail = rec->offset < static_cast<int64_t>(data->size()) ? static_cast<int64_t>(data->size()) - rec->offset : 0;
  int64_t n = std::min(want, avail);
  if (n > 0) std::memcpy(rec->buf, data->data() + rec->offset, static_cast<size_t>(n));
  rec->length -= n;
  return partial ? 0x252D0002u : 0;
}

uint32_t t_write(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  std::lock_guard<std::mutex> g(g_mu);
  Ctx* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  bool partial = false;
  if (uint32_t f = enter(c, READER_FUN_FILE_WRITE, std::to_string(rec->offset) + "+" + std::to_string(rec->length), &partial))
    return f;
  Carrier& car = g_carriers[c->name];
  std::vector<uint8_t>* data = open_file(car, c);
  if (data == nullptr || (c->mode & 2) == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  int64_t n = partial ? rec->length / 2 : rec->length;
  size_t end = static_cast<size_t>(rec->offset + n);
  if (end > data->size()) {
    if (end - data->size() > car.free_space) return 0x70u;
    car.free_space -= end - data->size();
    data->resize(end);
  }
  if (n > 0) std::memcpy(data->data() + rec->offset, rec->data, static_cast<size_t>(n));
  rec->length -= n;
  return partial ? 0x252D0002u : 0;
}

uint32_t t_chsize(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  ENTER(READER_FUN_FILE_CHSIZE, std::to_string(rec->value));
  std::vector<uint8_t>* data = open_file(car, c);
  if (data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  data->resize(rec->value);
  return 0;
}

uint32_t t_length(void* ctx, void* info) {
  ENTER(READER_FUN_FILE_LENGTH, "");
  std::vector<uint8_t>* data = open_file(car, c);
  if (data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  static_cast<TReaderInfoValue64*>(info)->value = data->size();
  return 0;
}

uint32_t t_free_space(void* ctx, void* info) {
  ENTER(READER_FUN_FREE_SPACE, "");
  static_cast<TReaderInfoValue64*>(info)->value = car.free_space;
  return 0;
}

uint32_t t_logout(void* ctx, void*) {
  ENTER(READER_FUN_LOGOUT, "");
  for (auto& [role, r] : car.pins) r.authenticated = false;
  return 0;
}

constexpr TSupSysFunction_ kTable[] = {
    {SUPSYS_FUN_NICKNAME, t_nickname},
    {SUPSYS_FUN_CONTEXT_DUP, t_dup},
    {SUPSYS_FUN_CONTEXT_FREE, t_free},
    {SUPSYS_FUN_FLAGS, t_flags},
    {SUPSYS_FUN_VERSIONSUPPORT, t_version},
    {READER_FUN_CARRIER_TYPE, t_type},
    {SUPSYS_FUN_REGISTER, t_register},
    {SUPSYS_FUN_UNREGISTER, t_unregister},
    {READER_FUN_LOCK, t_lock},
    {READER_FUN_UNLOCK, t_unlock},
    {READER_FUN_CONNECT_CARRIER, t_connect},
    {READER_FUN_DISCONNECT_CARRIER, t_disconnect},
    {READER_FUN_LOCAL_MACHINE, t_local_machine},
    {READER_FUN_GET_PARAM, t_get_param},
    {READER_FUN_GET_AUTH_INFO, t_auth_info},
    {READER_FUN_SELECT_APPLET, t_select},
    {READER_FUN_PASSWORD_TYPE, t_password_type},
    {READER_FUN_PROVIDER_INFO, t_provider_info},
    {READER_FUN_SET_SM_STATE, t_sm},
    {READER_FUN_UNIQUE, t_unique},
    {READER_FUN_FOLDER_ENUM_OPEN, t_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, t_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, t_enum_close},
    {READER_FUN_FOLDER_OPEN, t_folder_open},
    {READER_FUN_FOLDER_CLOSE, t_folder_close},
    {READER_FUN_PASSWD_PHRASE, t_phrase},
    {READER_FUN_LOGOUT, t_logout},
    {READER_FUN_SELF_LOGIN, t_self_login},
    {READER_FUN_RESTORE_DEFAULT_PIN, t_restore_default},
    {READER_FUN_LOGIN_EX, t_login},
    {READER_FUN_FOLDER_CLEAR, t_folder_clear},
    {READER_FUN_FILE_OPEN, t_file_open},
    {READER_FUN_FILE_CLOSE, t_file_close},
    {READER_FUN_FILE_UNLINK, t_unlink},
    {READER_FUN_CLEAR_TRIES, t_clear_tries},
    {READER_FUN_CHANGE_PIN, t_change_pin},
    {READER_FUN_FILE_READ, t_read},
    {READER_FUN_FILE_WRITE, t_write},
    {READER_FUN_FILE_CHSIZE, t_chsize},
    {READER_FUN_FILE_LENGTH, t_length},
    {READER_FUN_FREE_SPACE, t_free_space},
};

template <size_t N>
constexpr bool sorted(const TSupSysFunction_ (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].code >= t[i].code) return false;
  return true;
}
static_assert(sorted(kTable), "sorted by code");

const TSupSysFunctionTable_ kTableRec{sizeof(kTable) / sizeof(kTable[0]), kTable};

}  // namespace

std::mutex& lock() { return g_mu; }
Carrier& carrier_unlocked(const std::string& name) { return g_carriers[name]; }

void reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_carriers.clear();
}

void fault(const std::string& name, uint32_t code, Fault f) {
  std::lock_guard<std::mutex> g(g_mu);
  g_carriers[name].faults[code].push_back(std::move(f));
}

std::vector<Call> calls(const std::string& name, bool clear) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<Call> v = g_carriers[name].log;
  if (clear) g_carriers[name].log.clear();
  return v;
}

std::vector<uint32_t> codes(const std::string& name) {
  std::vector<uint32_t> v;
  for (const Call& c : calls(name)) v.push_back(c.code);
  return v;
}

std::string config(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names)
    s += "[CONFIG\\KeyDevices\\" + n + "]\nDLL = string:\"libtestcar.so\"\n[CONFIG\\KeyDevices\\" + n + "\\Default]\n";
  return s;
}

}  // namespace testcar

extern "C" {
const TSupSysFunctionTable_* testcar_reader_get_table(void) { return &testcar::kTableRec; }
}

namespace {
__attribute__((constructor)) void testcar_register() {
  support_register_linked_library("libtestcar.so");
  // The carrier instances are module sections of their own; each finds the same table.
  support_register_symbol("testcar_reader_get_table", reinterpret_cast<void*>(&testcar_reader_get_table));
  support_register_symbol("testcar1_reader_get_table", reinterpret_cast<void*>(&testcar_reader_get_table));
  support_register_symbol("testcar2_reader_get_table", reinterpret_cast<void*>(&testcar_reader_get_table));
}
}  // namespace
