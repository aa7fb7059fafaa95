#include "testcar.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "azu/asn1/objid.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/ecdsa.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/params.h"
#include "azu/crypto/random.h"
#include "azu/crypto/rsa.h"
#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "carriers/abi.h"
#include "carriers/rsa_record.h"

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
  uint32_t transaction = 0;  // the two-step signature's transaction identifier
  bool transaction_open = false;
  CARRIER_PROVIDER_INFO caller{};  // the caller record of the last lock (for the callbacks)
};

Ctx* as(void* c) { return static_cast<Ctx*>(c); }

// ---- Instances configured from the configuration, their stored state and their call log ----------

const char* function_name(uint32_t code) {
  static const std::map<uint32_t, const char*> names = {
#include "testcar_names.inc"
  };
  auto it = names.find(code);
  return it == names.end() ? "?" : it->second;
}

// One line per call: the function, its argument and the carrier's name, so that carriers may
// share one log in call order.
void log_call(const std::string& name, const Carrier& car, uint32_t code, const std::string& arg) {
  if (car.call_log.empty()) return;
  FILE* f = std::fopen(car.call_log.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\t%s\t%s\n", function_name(code), arg.c_str(), name.c_str());
  std::fclose(f);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s.empty() ? "-" : s;
}
std::string hex(const std::string& t) { return hex(reinterpret_cast<const uint8_t*>(t.data()), t.size()); }
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> v;
  if (s == "-") return v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}

// The stored state of the card (applets, folders, files, keys, PINs): written whole under an
// exclusive lock after every change, read under a shared lock at connect. Login and secure-messaging
// states are not stored: each process starts as after the card was inserted.
void save_state(const Carrier& car) {
  if (car.state_file.empty()) return;
  int fd = ::open(car.state_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  std::string s = "applets " + std::to_string(car.applets) + "\n";
  for (const auto& [applet, folders] : car.data)
    for (const auto& [folder, files] : folders) {
      s += "folder " + std::to_string(applet) + " " + hex(folder) + "\n";
      for (const auto& [number, bytes] : files)
        s += "file " + std::to_string(applet) + " " + hex(folder) + " " + std::to_string(number) + " " +
             hex(bytes.data(), bytes.size()) + "\n";
    }
  for (const auto& [applet, folders] : car.keys)
    for (const auto& [folder, keys] : folders)
      for (const auto& [spec, k] : keys)
        s += "key " + std::to_string(applet) + " " + hex(folder) + " " + std::to_string(spec) + " " +
             std::to_string(k.kind) + " " + std::to_string(k.alg) + " " + std::to_string(k.slot) + " " + hex(k.oid) +
             " " + hex(k.d.data(), k.d.size()) + " " + hex(k.x.data(), k.x.size()) + " " + hex(k.y.data(), k.y.size()) +
             " " + std::to_string(k.permissions) + " " + std::to_string(k.flags) + "\n";
  for (const auto& [role, r] : car.pins)
    s += "pin " + std::to_string(role) + " " + hex(r.pin) + " " + std::to_string(r.tries) + " " +
         std::to_string(r.blocked ? 1 : 0) + "\n";
  if (car.sespake) {
    const auto& v = car.responder.verifier;
    const auto& rs = car.responder;
    s += "sespake " + std::to_string(v.paramset) + " " + hex(v.salt.data(), v.salt.size()) + " " +
         std::to_string(v.index) + " " + std::to_string(v.cofactor ? 1 : 0) + " " + std::to_string(v.prehash ? 1 : 0) +
         " " + hex(v.point.data(), v.point.size()) + " " + std::to_string(rs.has_counters ? 1 : 0) + " " +
         std::to_string(rs.counters[0]) + " " + std::to_string(rs.counters[1]) + " " + std::to_string(rs.counters[2]) + "\n";
  }
  if (::ftruncate(fd, 0) == 0) {
    size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::pwrite(fd, s.data() + at, s.size() - at, static_cast<off_t>(at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  azu::crypto::wipe(s.data(), s.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

void load_state(Carrier& car) {
  if (car.state_file.empty()) return;
  int fd = ::open(car.state_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::flock(fd, LOCK_SH);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (s.empty()) return;
  car.data.clear();
  car.keys.clear();
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string what;
    l >> what;
    if (what == "applets") {
      l >> car.applets;
    } else if (what == "folder") {
      uint32_t a;
      std::string f;
      l >> a >> f;
      auto v = unhex(f);
      car.data[a][std::string(v.begin(), v.end())];
    } else if (what == "file") {
      uint32_t a, num;
      std::string f, b;
      l >> a >> f >> num >> b;
      auto v = unhex(f);
      car.data[a][std::string(v.begin(), v.end())][num] = unhex(b);
    } else if (what == "key") {
      uint32_t a, spec;
      std::string f, oid, d, x, y;
      CardKey k;
      l >> a >> f >> spec >> k.kind >> k.alg >> k.slot >> oid >> d >> x >> y >> k.permissions >> k.flags;
      auto fv = unhex(f), ov = unhex(oid), dv = unhex(d);
      k.oid.assign(ov.begin(), ov.end());
      k.d.assign(dv.begin(), dv.end());
      azu::crypto::wipe(dv.data(), dv.size());
      k.x = unhex(x);
      k.y = unhex(y);
      car.keys[a][std::string(fv.begin(), fv.end())][spec] = std::move(k);
    } else if (what == "sespake") {
      auto& v = car.responder.verifier;
      auto& rs = car.responder;
      std::string salt, point;
      uint32_t index = 1, cofactor = 1, prehash = 0, has = 0;
      l >> v.paramset >> salt >> index >> cofactor >> prehash >> point >> has >> rs.counters[0] >> rs.counters[1] >>
          rs.counters[2];
      v.salt = unhex(salt);
      v.point = unhex(point);
      v.index = static_cast<uint8_t>(index);
      v.cofactor = cofactor != 0;
      v.prehash = prehash != 0;
      rs.has_counters = has != 0;
    } else if (what == "pin") {
      uint32_t role, tries, blocked;
      std::string p;
      l >> role >> p >> tries >> blocked;
      auto pv = unhex(p);
      PinRole& r = car.pins[role];
      r.pin.assign(pv.begin(), pv.end());
      r.tries = tries;
      r.blocked = blocked != 0;
    }
  }
  azu::crypto::wipe(s.data(), s.size());
}

// A setting of the instance: \CONFIG\KeyDevices\<NAME>\Default\<key>, as text.
bool setting(const std::string& name, const char* key, std::string& out) {
  const std::string path = "\\CONFIG\\KeyDevices\\" + name + "\\Default\\" + key;
  char buf[1024];
  size_t len = sizeof buf;
  if (support_registry_get_string(path.c_str(), buf, &len) == 0) {
    out.assign(buf, strnlen(buf, sizeof buf));
    return true;
  }
  int32_t v = 0;
  if (support_registry_get_long(path.c_str(), &v) == 0) {
    out = std::to_string(v);
    return true;
  }
  return false;
}

uint32_t number(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 0)); }

// Applies the instance's settings; an instance without any keeps the carrier as the tests set it.
void configure(const std::string& name, Carrier& car) {
  std::string v;
  bool universal_given = false;
  if (setting(name, "applets", v)) car.applets = number(v);
  if (setting(name, "folders", v)) car.universal_flags = number(v) ? (car.universal_flags | 0x01u) : (car.universal_flags & ~0x01u);
  if (setting(name, "universal_flags", v)) {
    car.universal_flags = number(v);
    universal_given = true;
  }
  if (setting(name, "support_flags", v)) car.support_flags = static_cast<uint8_t>(number(v));
  if (setting(name, "unique", v)) {
    car.unique = v;
    car.unique_per_applet = true;
  } else if (setting(name, "testcar", v)) {
    // Configured carriers are told apart by their unique numbers, as two cards are.
    car.unique = "TC-" + name;
  }
  if (setting(name, "keys", v) && v == "card") {
    car.keys_on_card = true;
    if (!universal_given) car.universal_flags = 0x0F;
    car.fkc_flags |= 0x0002u;
  }
  if (setting(name, "fkc_options", v)) car.fkc_flags = number(v) | (car.keys_on_card ? 0x0002u : 0u);
  if (setting(name, "fkc_layout", v)) {
    if (v == "files") car.fkc_flags |= 0x0100u;
    else car.fkc_flags &= ~0x0100u;
  }
  if (setting(name, "user_pin", v)) {
    PinRole& r = car.pins[0x20];
    r.pin = v;
    r.max_tries = r.tries = 10;
    car.password_flags = 0x2;
    car.role_codes = {{0x20, 0x22}};
  } else if (car.keys_on_card) {
    car.password_flags = 0x2;
    car.role_codes = {{0x20, 0x22}};
  } else if (setting(name, "testcar", v)) {
    // A configured carrier without a PIN holds software-password containers.
    car.password_flags = 0x4;
  }
  if (setting(name, "auth", v) && v == "sespake") {
    car.sespake = true;
    std::string pw;
    setting(name, "user_pin", pw);
    car.role_codes = {{0x20, 0x23}};
    car.password_flags = 0x22;  // the user position, the main one
    car.pins[0x20].pin.clear();  // the card keeps the verifier only
    vcard::Bytes salt(16);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
    car.responder.verifier = vcard::sespake::make_verifier(car.responder.verifier.paramset, pw, salt, 1, false);
    // RFC 8133's counters are the card's; without a setting they start at their limits (10).
    car.responder.has_counters = true;
    azu::crypto::wipe(pw.data(), pw.size());
  }
  if (setting(name, "counters", v)) {
    std::istringstream in(v);
    std::string part;
    for (int i = 0; i < 3 && std::getline(in, part, ','); ++i)
      car.responder.counters[i] = car.responder.counter_limits[i] = number(part);
    car.responder.has_counters = true;
  }
  if (setting(name, "sm_type", v)) car.sm_type = number(v);
  if (setting(name, "sm_cipher", v)) car.sm_cipher = number(v);
  if (setting(name, "rng", v)) {
    if (v == "none") car.rng_block = 0;
    else car.rng = v;
  }
  if (setting(name, "no2001", v)) car.no2001 = number(v) != 0;
  if (setting(name, "state_file", v)) car.state_file = v;
  if (setting(name, "call_log", v)) car.call_log = v;
  if (setting(name, "storage", v)) car.no_storage = v == "none";
}

// The folder and file calls, which a carrier without storage answers 50.
bool storage_call(uint32_t code) {
  switch (code) {
    case READER_FUN_FOLDER_ENUM_OPEN: case READER_FUN_FOLDER_ENUM_NEXT: case READER_FUN_FOLDER_ENUM_CLOSE:
    case READER_FUN_FOLDER_OPEN: case READER_FUN_FOLDER_CLOSE: case READER_FUN_FOLDER_CLEAR:
    case READER_FUN_FILE_OPEN: case READER_FUN_FILE_CLOSE: case READER_FUN_FILE_UNLINK:
    case READER_FUN_FILE_READ: case READER_FUN_FILE_WRITE: case READER_FUN_FILE_CHSIZE: case READER_FUN_FILE_LENGTH:
      return true;
    default:
      return false;
  }
}

// Logs the call and answers a queued fault (0 when none applies). Partial and the carrier
// changes go on with the operation after their effect.
uint32_t enter(Ctx* c, uint32_t code, const std::string& arg, bool* partial = nullptr) {
  Carrier& car = g_carriers[c->name];
  if (car.no_storage && storage_call(code)) {
    car.log.push_back(Call{code, arg + " -> 50"});
    log_call(c->name, car, code, arg + " -> 50");
    return SUPSYS_ERR_NOT_SUPPORTED;
  }
  car.log.push_back(Call{code, arg});
  log_call(c->name, car, code, arg);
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

uint32_t need_user(Carrier& car);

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
    configure(name, g_carriers[name]);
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

uint32_t t_lock(void* ctx, void* info) {
  ENTER(READER_FUN_LOCK, "");
  if (info != nullptr) c->caller = *static_cast<CARRIER_PROVIDER_INFO*>(info);
  return 0;
}
uint32_t t_unlock(void* ctx, void*) {
  ENTER(READER_FUN_UNLOCK, "");
  return 0;
}

uint32_t t_connect(void* ctx, void* info) {
  ENTER(READER_FUN_CONNECT_CARRIER, "");
  auto* rec = static_cast<TReaderInfoConnectCarrier*>(info);
  load_state(car);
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
    case RDR_PARAM_CONTAINER_LEVEL:
      if (car.container_level == 0) return 0x80090029u;
      rec->u.value = car.container_level;
      return 0;
    case RDR_PARAM_PASSWORD_FLAGS: rec->u.value = car.password_flags; return 0;
    case RDR_PARAM_AUTH_STATE: {
      PinRole* r = pin_role(car, rec->u.value);
      if (r == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
      if (r->blocked) return r->blocked_state;
      return r->authenticated ? 0 : 0x252D1200u | (rec->u.value & 0xF0u);
    }
    case RDR_PARAM_SESPAKE_COUNTERS: {
      if (!car.sespake) return SUPSYS_ERR_NOT_SUPPORTED;
      auto& k = rec->u.counters;
      k.present = car.responder.has_counters ? 1 : 0;
      for (int i = 0; i < 3; ++i) k.counters[i] = htobe32(car.responder.counters[i]);
      return 0;
    }
    case RDR_PARAM_SM:
      if (!car.sespake) return SUPSYS_ERR_NOT_SUPPORTED;
      rec->u.sm = TReaderParamSm{0, car.sm_type, car.sm_cipher, car.sm_cipher, 0};
      return 0;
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
  if (rec->request == RDR_AUTH_REQUEST_SESPAKE_GET) {
    if (!car.sespake || (rec->role & 0xF0u) != 0x20u || rec->a.buf16 == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
    const auto& v = car.responder.verifier;
    rec->paramset = v.paramset;
    std::memcpy(rec->a.buf16, v.salt.data(), 16);
    rec->b.byte = v.index;
    rec->value2 = v.cofactor ? 1 : 0;
    rec->value1 = v.prehash ? 1 : 0;
    return 0;
  }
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

// Secure messaging on for the role after a login (the session of the last exchange, made on first
// use and kept while the login lasts), or off.
uint32_t t_sm(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoSmState*>(info);
  ENTER(READER_FUN_SET_SM_STATE, rec != nullptr ? std::to_string(rec->state) + ":" + std::to_string(rec->value) : "");
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->state == 0) {
    car.sm_on = false;
    return 0;
  }
  if (!car.sespake || car.responder.key().empty()) return 0x8010006Fu;
  if (car.sm == nullptr) {
    try {
      car.sm = std::make_shared<vcard::sespake::SmSession>(car.sm_type, car.responder.key());
    } catch (const std::exception&) {
      return SUPSYS_ERR_NOT_SUPPORTED;
    }
  }
  car.sm_on = true;
  return 0;
}

// The two SESPAKE rounds of the user role: u1 to u2, then MAC_A to MAC_B.
uint32_t t_challenge(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthChallenge*>(info);
  ENTER(READER_FUN_AUTH_CHALLENGE, std::to_string(rec->step));
  if (!car.sespake || (rec->role & 0xF0u) != 0x20u || rec->data1 == nullptr || rec->data2 == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  PinRole& user = car.pins[0x20];
  if (rec->step == 1) {
    user.authenticated = false;
    car.sm_on = false;
    car.sm.reset();
    return car.responder.first(static_cast<const uint8_t*>(rec->data1), static_cast<uint8_t*>(rec->data2));
  }
  if (rec->step != 2) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t r = car.responder.second(static_cast<const uint8_t*>(rec->data1), static_cast<uint8_t*>(rec->data2));
  if (r == 0 && car.flip_mac_b) static_cast<uint8_t*>(rec->data2)[31] ^= 0x01;
  user.authenticated = r == 0;
  return r;
}

// A new SESPAKE verifier for the user role, set under its secure messaging.
uint32_t t_set_auth_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  ENTER(READER_FUN_SET_AUTH_INFO, std::to_string(rec->role));
  if (!car.sespake || rec->request != RDR_AUTH_REQUEST_SESPAKE_SET || (rec->role & 0xF0u) != 0x20u) return SUPSYS_ERR_NOT_SUPPORTED;
  if (rec->a.buf16 == nullptr || rec->c.new_data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (uint32_t r = need_user(car)) return r;
  if (vcard::sespake::coord_len(rec->paramset) == 0 || rec->b.byte != 1) return SUPSYS_ERR_INVALID_PARAMETER;
  auto& v = car.responder.verifier;
  v.paramset = rec->paramset;
  v.salt.assign(rec->a.buf16, rec->a.buf16 + 16);
  v.index = rec->b.byte;
  v.prehash = false;
  const auto* point = static_cast<const uint8_t*>(rec->c.new_data);
  v.point.assign(point, point + 128);
  for (int i = 0; i < 3; ++i) car.responder.counters[i] = car.responder.counter_limits[i];
  return 0;
}

uint32_t t_unique(void* ctx, void* info) {
  ENTER(READER_FUN_UNIQUE, "");
  auto* rec = static_cast<TSupSysInfoText*>(info);
  const std::string unique =
      car.unique_per_applet && c->applet >= 1 ? car.unique + "-" + std::to_string(c->applet) : car.unique;
  uint64_t need = unique.size();
  if (rec->text == nullptr) {
    rec->length = need;
    return 0;
  }
  if (rec->length < need) {
    rec->length = need;
    return SUPSYS_ERR_MORE_DATA;
  }
  std::memcpy(rec->text, unique.data(), need);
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

// A read under secure messaging: the card seals the bytes, the host opens them through slot 2.
uint32_t sm_read(Carrier& car, Ctx* c, const uint8_t* stored, size_t n, void* out) {
  if (car.sm == nullptr || car.callbacks.Carrier_Decrypt == nullptr) return 0x252D1305u;
  vcard::Bytes sealed = car.sm->seal(vcard::Bytes(stored, stored + n));
  uint64_t len = n;
  return car.callbacks.Carrier_Decrypt(c->caller, sealed.data(), sealed.size(), static_cast<uint8_t*>(out), &len);
}

// A write under secure messaging: the host encrypts through slot 1 and MACs the cryptogram
// through slot 3; the card checks and opens it with its own keys.
uint32_t sm_write(Carrier& car, Ctx* c, const uint8_t* in, size_t n, vcard::Bytes& plain) {
  if (car.sm == nullptr || car.callbacks.Carrier_Encrypt == nullptr || car.callbacks.Carrier_ComputeMac == nullptr)
    return 0x252D1305u;
  vcard::Bytes cryptogram(n);
  uint64_t len = n;
  uint32_t flag = 0;
  if (uint32_t r = car.callbacks.Carrier_Encrypt(c->caller, in, n, cryptogram.data(), &len, &flag)) return r;
  vcard::Bytes mac(16);
  uint64_t mac_len = mac.size();
  if (uint32_t r = car.callbacks.Carrier_ComputeMac(c->caller, cryptogram.data(), len, mac.data(), &mac_len)) return r;
  mac.resize(mac_len);
  return car.sm->open(cryptogram, mac, plain) ? 0 : 0x80090005u;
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
  if (n > 0) {
    Carrier& car = g_carriers[c->name];
    if (car.sm_on) {
      if (uint32_t r = sm_read(car, c, data->data() + rec->offset, static_cast<size_t>(n), rec->buf)) return r;
    } else {
      std::memcpy(rec->buf, data->data() + rec->offset, static_cast<size_t>(n));
    }
  }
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
  if (uint32_t r = need_user(car)) return r;
  int64_t n = partial ? rec->length / 2 : rec->length;
  vcard::Bytes plain;
  const uint8_t* bytes = static_cast<const uint8_t*>(rec->data);
  if (car.sm_on && n > 0) {
    if (uint32_t r = sm_write(car, c, bytes, static_cast<size_t>(n), plain)) return r;
    bytes = plain.data();
  }
  size_t end = static_cast<size_t>(rec->offset + n);
  if (end > data->size()) {
    if (end - data->size() > car.free_space) return 0x70u;
    car.free_space -= end - data->size();
    data->resize(end);
  }
  if (n > 0) std::memcpy(data->data() + rec->offset, bytes, static_cast<size_t>(n));
  azu::crypto::wipe(plain.data(), plain.size());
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
  car.sm_on = false;
  car.sm.reset();
  return 0;
}

// ---- Keys on the card ----------------------------------------------------------------------------
// The card half computes with the kit's own curve functions, never with the carrier core.

constexpr uint32_t kNeedUser = 0x252D1220u;

// Key operations and writes need the user role once it has a PIN.
uint32_t need_user(Carrier& car) {
  if (!car.keys_on_card && !car.sespake) return 0;
  auto it = car.pins.find(0x20);
  if (it == car.pins.end()) return 0;
  return it->second.authenticated && (!car.sespake || car.sm_on) ? 0 : kNeedUser;
}

std::map<uint32_t, CardKey>& folder_keys(Carrier& car, Ctx* c) {
  return car.keys[c->applet][c->folder_open ? c->folder : std::string()];
}

CardKey* key_by_spec(Carrier& car, Ctx* c, uint32_t spec) {
  auto& keys = folder_keys(car, c);
  auto it = keys.find(spec);
  return it == keys.end() ? nullptr : &it->second;
}

CardKey* key_by_slot(Carrier& car, Ctx* c, uint32_t slot) {
  for (auto& [spec, k] : folder_keys(car, c))
    if (k.slot == slot) return &k;
  return nullptr;
}

LPCRYPT_PARAMS curve_of(const std::string& oid) {
  const ASN1OBJID o = azu::asn1::oid(oid);
  return crypt_params_curve_by_oid(&o);
}

void reverse_into(const uint8_t* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// The key's private value as mode-48 material of its curve.
KEY_MATERIAL* material_of(const CardKey& k) {
  KEY_MATERIAL* m = nullptr;
  LPCRYPT_PARAMS p = curve_of(k.oid);
  if (p == nullptr || CreateKeyMaterial(k.d.data(), k.d.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &m) != 0)
    return nullptr;
  KeyMaterialSetAlgorithm(m, k.alg);
  return m;
}

// The public point big-endian, X at 0 and Y at 64.
void put_point(const CardKey& k, unsigned char* out) {
  std::memset(out, 0, 128);
  reverse_into(k.x.data(), k.x.size(), out);
  reverse_into(k.y.data(), k.y.size(), out + 64);
}

// Takes a key made by the kit (generation) or given (import) into the card.
uint32_t keep_key(CardKey& k, const KEY_MATERIAL* m) {
  if (UnmaskKeyMaterial(m, k.d) != 0) return SUPSYS_ERR_INTERNAL;
  const KEY_MATERIAL* pub = KeyMaterialGetPublic(m);
  KEY_MATERIAL* made = nullptr;
  if (pub == nullptr) {
    if (public_from_private(m, &made) != 0) return SUPSYS_ERR_INTERNAL;
    pub = made;
  }
  const uint8_t* xy = nullptr;
  size_t n = 0;
  uint32_t st = KeyMaterialPublicBytes(pub, &xy, &n) == 0 && n == 2 * k.d.size() ? 0 : SUPSYS_ERR_INTERNAL;
  if (st == 0) {
    k.x.assign(xy, xy + n / 2);
    k.y.assign(xy + n / 2, xy + n);
  }
  DestroyKeyMaterial(made);
  return st;
}

uint32_t t_new_key(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcKeyGen*>(info);
  ENTER(READER_FUN_NEW_KEY, std::to_string(rec->v4) + ":" + std::to_string(rec->v3));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  if (rec->v3 < 1 || rec->v3 > 4 || rec->paramset_oid == nullptr || rec->pubkey == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  if ((car.fkc_flags & 0x0800u) && (rec->ptr == nullptr || rec->v8 == 0)) return SUPSYS_ERR_INVALID_PARAMETER;
  LPCRYPT_PARAMS p = curve_of(rec->paramset_oid);
  if (p == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  KEY_MATERIAL* m = nullptr;
  if (GenerateEllipticKeyMaterial(p, rec->v6, &m) != 0) return SUPSYS_ERR_INTERNAL;
  CardKey k;
  k.kind = rec->v3;
  k.alg = rec->v6;
  k.slot = rec->value;
  k.oid = rec->paramset_oid;
  k.permissions = rec->v5 ? 1u : 0u;
  k.flags = rec->v9;
  uint32_t st = keep_key(k, m);
  DestroyKeyMaterial(m);
  if (st) return st;
  put_point(k, rec->pubkey);
  folder_keys(car, c)[rec->v4] = std::move(k);
  return 0;
}

// Import in two steps: the masked value, then its mask (mask mode 0: value = V - M per 32-bit word).
uint32_t t_key_set(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoKeySet*>(info);
  ENTER(READER_FUN_KEY_SET, std::to_string(rec->step) + ":" + std::to_string(rec->v7));
  if (!car.keys_on_card || !(car.fkc_flags & 0x0004u)) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  if (rec->p1 == nullptr || rec->v2 == 0 || rec->v2 > 64 || rec->v2 % 4) return SUPSYS_ERR_INVALID_PARAMETER;
  static thread_local azu::SecureBytes staged;
  static thread_local CardKey pending;
  std::vector<uint8_t> le(rec->v2);
  reverse_into(static_cast<const uint8_t*>(rec->p1), rec->v2, le.data());
  if (rec->step == 1) {
    if (rec->p3 == nullptr || rec->p5 == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    staged.assign(le.begin(), le.end());
    pending = CardKey{};
    pending.kind = rec->v6;
    pending.alg = rec->v8;
    pending.slot = rec->v11;
    pending.oid = static_cast<const char*>(rec->p5);
    pending.permissions = rec->v9 ? 1u : 0u;
    pending.flags = rec->v10;
    azu::crypto::wipe(le.data(), le.size());
    return 0;
  }
  if (staged.size() != le.size()) return SUPSYS_ERR_INVALID_PARAMETER;
  LPCRYPT_PARAMS p = curve_of(pending.oid);
  if (p == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  for (size_t i = 0; i < le.size(); i += 4) {
    uint32_t v = 0, mk = 0;
    std::memcpy(&v, staged.data() + i, 4);
    std::memcpy(&mk, le.data() + i, 4);
    v -= mk;
    std::memcpy(staged.data() + i, &v, 4);
  }
  azu::crypto::wipe(le.data(), le.size());
  KEY_MATERIAL* m = nullptr;
  uint32_t st = CreateKeyMaterial(staged.data(), staged.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_MUL, p, &m);
  staged.clear();
  if (st) return SUPSYS_ERR_INVALID_PARAMETER;
  CardKey k = pending;
  st = keep_key(k, m);
  DestroyKeyMaterial(m);
  if (st) return st;
  folder_keys(car, c)[rec->v7] = std::move(k);
  return 0;
}

uint32_t t_pubkey_params(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoPubkeyParams*>(info);
  ENTER(READER_FUN_PUBKEY_PARAMS, std::to_string(rec->request) + ":" + std::to_string(rec->key));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  CardKey* k = key_by_spec(car, c, rec->key);
  if (k == nullptr) return 0x8009000Du;
  switch (rec->request) {
    case RDR_PUBKEY_POINT:
      if (rec->pubkey == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
      put_point(*k, rec->pubkey);
      return 0;
    case RDR_PUBKEY_ALGID: rec->algid = k->alg; return 0;
    case RDR_PUBKEY_PARAMSET: rec->algid = k->alg; rec->paramset = 0; return 0;
    case RDR_PUBKEY_OID:
      if (rec->oid == nullptr || k->oid.size() >= 40) return SUPSYS_ERR_INVALID_PARAMETER;
      std::memcpy(rec->oid, k->oid.c_str(), k->oid.size() + 1);
      return 0;
    case RDR_PUBKEY_DH: rec->able_dh = k->permissions; return 0;
    case RDR_PUBKEY_PERMISSIONS: rec->permissions = k->permissions; return 0;
    default: return SUPSYS_ERR_NOT_SUPPORTED;
  }
}

// Signs the provider's hash value (GOST: arrived big-endian; ECDSA: the digest as it is) with a
// fresh k; the halves go out as r then s, big-endian.
uint32_t card_sign(Carrier& car, const CardKey& k, const unsigned char* hash, size_t hash_len, unsigned char* r_out,
                   unsigned char* s_out, uint64_t& half) {
  LPCRYPT_PARAMS p = curve_of(k.oid);
  if (p == nullptr || p->curve == nullptr || hash_len == 0 || hash_len > 64) return SUPSYS_ERR_INVALID_PARAMETER;
  const size_t len = p->curve->coord_len;
  uint8_t digest[64];
  if (k.kind == 4)
    std::memcpy(digest, hash, hash_len);
  else
    reverse_into(hash, hash_len, digest);
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(digest, hash_len, words);
  uint8_t q[64] = {};
  for (uint32_t i = 0; i < p->q32.count && 4 * i < len; ++i)
    for (int b = 0; b < 4 && 4 * i + b < len; ++b) q[4 * i + b] = static_cast<uint8_t>(p->q32.words[i] >> (8 * b));
  KEY_MATERIAL* m = material_of(k);
  if (m == nullptr) return SUPSYS_ERR_INTERNAL;
  azu::SecureBytes nonce(len);
  uint8_t first[64], second[64];
  uint32_t st = SUPSYS_ERR_INTERNAL;
  for (int attempt = 0; attempt < 7 && st == SUPSYS_ERR_INTERNAL; ++attempt) {
    if (azu::crypto::CreateUserKeyData(nullptr, q, len, nonce.data()) != 0) break;
    st = k.kind == 4 ? EllipticSignECDSA(p, words, hash_len, m, nonce.data(), len, first, second)
                     : EllipticSignatureEx(p, p->curve->variant, words, m, nonce.data(), len, first, second);
  }
  DestroyKeyMaterial(m);
  if (st) return SUPSYS_ERR_INTERNAL;
  // The kit's halves: GOST first = s, second = r little-endian; ECDSA first = s, second = r big-endian.
  if (k.kind == 4) {
    std::memcpy(r_out, second, len);
    std::memcpy(s_out, first, len);
  } else {
    reverse_into(second, len, r_out);
    reverse_into(first, len, s_out);
  }
  if (car.wrong_signature) s_out[len - 1] ^= 0x01;
  half = len;
  return 0;
}

struct CardHash {
  uint32_t alg;
  std::vector<uint8_t> data;
};

// The two-step signature: step 1 answers the whole signature (A = r, B = s, C zero) and keeps the
// transaction identifier; step 2 checks it and answers D.
uint32_t t_weak_signature_1(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWeakSign1*>(info);
  ENTER(READER_FUN_WEAK_SIGNATURE_1, std::to_string(rec->value2));
  if (!car.keys_on_card || !(car.fkc_flags & 0x1000u)) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  CardKey* k = key_by_spec(car, c, rec->value2);
  if (k == nullptr) return 0x8009000Du;
  if (rec->out1 == nullptr || rec->out2 == nullptr || rec->out3 == nullptr || rec->data == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  uint64_t half = 0;
  if (uint32_t st = card_sign(car, *k, rec->data, rec->data_len, rec->out1, rec->out2, half)) return st;
  std::memset(rec->out3, 0, half);
  rec->out1_len = rec->out2_len = rec->out3_len = half;
  c->transaction = rec->value1;
  c->transaction_open = true;
  return 0;
}

uint32_t t_weak_signature_2(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWeakSign2*>(info);
  ENTER(READER_FUN_WEAK_SIGNATURE_2, std::to_string(rec->data_len));
  if (!c->transaction_open || rec->value != c->transaction || rec->out == nullptr || rec->data == nullptr ||
      rec->data_len == 0 || rec->data_len > 64)
    return SUPSYS_ERR_INVALID_PARAMETER;
  c->transaction_open = false;
  for (uint64_t i = 0; i < rec->data_len; ++i) rec->out[i] = static_cast<uint8_t>(rec->data[i] ^ 0x5A);
  rec->out_len = rec->data_len;
  return 0;
}

// RSA keys on the card (kind 5): d the private exponent, x the modulus and y the public exponent,
// all big-endian. The public key travels as the 1032-byte record {exponent, modulus length,
// modulus least significant byte first}.
uint32_t put_rsa_record(const CardKey& k, unsigned char* out) {
  return carriers::put_rsa_public_record(k.x.data(), k.x.size(), k.y.data(), k.y.size(), out)
             ? 0
             : SUPSYS_ERR_INVALID_PARAMETER;
}

uint32_t t_rsa_new_key(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaKeyGen*>(info);
  ENTER(READER_FUN_RSA_NEW_KEY, std::to_string(rec->v3) + ":" + std::to_string(rec->v1));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  if (rec->p10 == nullptr || rec->v1 < 128 || rec->v1 > 256 || rec->v1 % 128 || rec->v2 == 0 || rec->v2 > 0xFFFFFFFFu)
    return SUPSYS_ERR_INVALID_PARAMETER;
  azu::crypto::RsaPrivateKey key;
  if (azu::crypto::RsaGenerateKey(rec->v1 * 8, static_cast<uint32_t>(rec->v2), key) != 0) return SUPSYS_ERR_INTERNAL;
  CardKey k;
  k.kind = 5;
  k.alg = rec->v5;
  k.slot = rec->v9;
  k.permissions = rec->v4 ? 1u : 0u;
  k.flags = rec->v8;
  k.d.assign(key.d.begin(), key.d.end());
  k.x = key.n;
  k.y = key.e;
  if (uint32_t st = put_rsa_record(k, static_cast<unsigned char*>(rec->p10))) return st;
  folder_keys(car, c)[rec->v3] = std::move(k);
  return 0;
}

uint32_t t_rsa_exptmod(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaExptmod*>(info);
  ENTER(READER_FUN_RSA_EXPTMOD, std::to_string(rec->key));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  CardKey* k = key_by_slot(car, c, rec->key);
  if (k == nullptr || k->kind != 5) return 0x8009000Du;
  if (rec->buf1 == nullptr || rec->buf2 == nullptr || rec->length != k->x.size() || rec->out_len < k->x.size())
    return SUPSYS_ERR_INVALID_PARAMETER;
  azu::crypto::RsaPrivateKey key;
  key.n = k->x;
  key.e = k->y;
  key.d.assign(k->d.begin(), k->d.end());
  azu::SecureBytes out;
  if (azu::crypto::RsaPrivateRaw(key, rec->buf1, rec->length, out) != 0) return SUPSYS_ERR_INVALID_PARAMETER;
  std::memcpy(rec->buf2, out.data(), out.size());
  if (car.wrong_signature) rec->buf2[out.size() - 1] ^= 0x01;
  rec->out_len = out.size();
  return 0;
}

uint32_t t_rsa_public_key(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaPublicKey*>(info);
  ENTER(READER_FUN_RSA_PUBLIC_KEY, std::to_string(rec->key));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  CardKey* k = key_by_spec(car, c, rec->key);
  if (k == nullptr || k->kind != 5) return 0x8009000Du;
  return put_rsa_record(*k, rec->buf);
}

// Lengths in bits: 1024 to 2048 in steps of 1024.
uint32_t t_rsa_length(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaLength*>(info);
  ENTER(READER_FUN_RSA_AVAILABLE_LENGTH, "");
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  rec->value[0] = 1024;
  rec->value[1] = 2048;
  rec->value[2] = 1024;
  return 0;
}

uint32_t t_signature(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcSignInfo*>(info);
  ENTER(READER_FUN_SIGNATURE, std::to_string(rec->param));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  CardKey* k = key_by_spec(car, c, rec->param);
  if (k == nullptr) k = key_by_slot(car, c, rec->key);
  if (k == nullptr) return 0x8009000Du;
  if (rec->sig1 == nullptr || rec->sig2 == nullptr || rec->hash == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint64_t half = 0;
  if (uint32_t st = card_sign(car, *k, rec->hash, rec->hash_len, rec->sig1, rec->sig2, half)) return st;
  rec->sig1_len = rec->sig2_len = half;
  return 0;
}

// The agreed key (VKO of the key's family) plus the mask, 32-bit word by word.
uint32_t t_agreement(void* ctx, void* info) {
  auto* rec = static_cast<TReaderAgreeInfo*>(info);
  ENTER(READER_FUN_AGREEMENT, std::to_string(rec->key) + ":" + std::to_string(rec->ukm_len));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  CardKey* k = key_by_slot(car, c, rec->key);
  if (k == nullptr) return 0x8009000Du;
  if (rec->peer == nullptr || rec->ukm == nullptr || rec->ukm_len == 0 || rec->ukm_len > 16 || rec->result == nullptr ||
      rec->coord_len != k->d.size() || k->kind == 4)
    return SUPSYS_ERR_INVALID_PARAMETER;
  LPCRYPT_PARAMS p = curve_of(k->oid);
  const size_t len = k->d.size();
  uint8_t x[64], y[64], ukm[16];
  reverse_into(rec->peer, len, x);
  reverse_into(rec->peer + 64, len, y);
  reverse_into(rec->ukm, rec->ukm_len, ukm);
  ELLIPTIC_POINT* point = nullptr;
  if (p == nullptr || CreateEllipticPoint_32(p, x, len, y, len, &point) != 0) return SUPSYS_ERR_INVALID_PARAMETER;
  KEY_MATERIAL* m = material_of(*k);
  azu::SecureBytes out;
  uint32_t st = m == nullptr ? SUPSYS_ERR_INTERNAL
                : k->kind == 1 ? vko_gost3410_2001(m, point, ukm, rec->ukm_len, out)
                               : vko_gost3410_2012(m, point, ukm, rec->ukm_len, len == 64 ? 0x8022u : 0x8021u, out);
  DestroyKeyMaterial(m);
  DestroyEllipticPoint(point);
  if (st) return st == 0x80090005u ? SUPSYS_ERR_INVALID_PARAMETER : SUPSYS_ERR_INTERNAL;
  if (rec->result_len < out.size() || (rec->extra != nullptr && rec->extra_len != out.size()))
    return SUPSYS_ERR_INVALID_PARAMETER;
  for (size_t i = 0; i + 4 <= out.size(); i += 4) {
    uint32_t v = 0, mk = 0;
    std::memcpy(&v, out.data() + i, 4);
    if (rec->extra != nullptr) std::memcpy(&mk, rec->extra + i, 4);
    v += mk;
    std::memcpy(rec->result + i, &v, 4);
  }
  rec->result_len = out.size();
  return 0;
}

uint32_t t_set_2001(void* ctx, void*) {
  ENTER(READER_FUN_SET_GOST_2001, "");
  return car.no2001 ? SUPSYS_ERR_NOT_SUPPORTED : 0;
}

uint32_t t_algid_info(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAlgids*>(info);
  ENTER(READER_FUN_ALGID_INFO, std::to_string(rec->kind));
  const bool sespake = rec->kind == 0 && car.sespake;
  if (!sespake && (!car.keys_on_card || rec->kind != 1)) return SUPSYS_ERR_NOT_SUPPORTED;
  const std::vector<uint32_t>& ids = sespake ? car.sespake_ids : car.curve_ids;
  if (rec->count < ids.size() || rec->algids == nullptr) return SUPSYS_ERR_MORE_DATA;
  std::copy(ids.begin(), ids.end(), rec->algids);
  rec->count = ids.size();
  return 0;
}

uint32_t t_get_store_flags(void* ctx, void* info) {
  ENTER(READER_FUN_GET_HW_STORE_FLAGS, "");
  if (!car.has_store_flags || info == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  static_cast<TReaderInfoValue32*>(info)->value = car.store_flags;
  return 0;
}

uint32_t t_set_store_flags(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  ENTER(READER_FUN_SET_HW_STORE_FLAGS, rec != nullptr ? std::to_string(rec->value) : "");
  if (!car.has_store_flags || rec == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  car.store_flags = rec->value;
  return 0;
}

uint32_t t_container_param(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoContainerParam*>(info);
  ENTER(READER_FUN_SET_CONTAINER_PARAM, rec != nullptr ? std::to_string(rec->type) : "");
  if (!car.keys_on_card || rec == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  if (uint32_t r = need_user(car)) return r;
  car.container_params[rec->type] = rec->value;
  return 0;
}

uint32_t t_hash_init(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashInit*>(info);
  ENTER(READER_FUN_HASH_INIT, std::to_string(rec->algid));
  if (!car.keys_on_card) return SUPSYS_ERR_NOT_SUPPORTED;
  rec->handle = new CardHash{rec->algid, {}};
  return 0;
}

uint32_t t_hash_data(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashData*>(info);
  ENTER(READER_FUN_HASH_DATA, std::to_string(rec->left));
  auto* h = static_cast<CardHash*>(rec->handle);
  if (h == nullptr || (rec->data == nullptr && rec->left != 0)) return SUPSYS_ERR_INVALID_PARAMETER;
  // The card takes at most 64 KiB a call: the reader layer feeds the rest.
  const uint64_t n = std::min<uint64_t>(rec->left, 65536);
  h->data.insert(h->data.end(), rec->data, rec->data + n);
  rec->taken = n;
  return 0;
}

uint32_t t_hash_getval(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoHashVal*>(info);
  ENTER(READER_FUN_HASH_GETVAL, "");
  auto* h = static_cast<CardHash*>(rec->handle);
  if (h == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  azu::crypto::Bytes d;
  if (azu::crypto::hash_data(h->alg, h->data, d) != 0 || d.size() > RDR_HASH_MAX) return SUPSYS_ERR_INVALID_PARAMETER;
  std::memcpy(rec->value, d.data(), d.size());
  rec->length = d.size();
  return 0;
}

uint32_t t_hash_destroy(void*, void* info) {
  delete static_cast<CardHash*>(info);
  return 0;
}

uint32_t t_random(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoBuffer*>(info);
  ENTER(READER_FUN_GET_RANDOM, std::to_string(rec->length));
  if (car.rng_block == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  if (rec->buf == nullptr || rec->length == 0) {
    rec->length = car.rng_block;
    return 0;
  }
  const uint64_t n = std::min<uint64_t>(rec->length, car.rng_block);
  if (car.rng == "zero") {
    std::memset(rec->buf, 0, n);
  } else if (car.rng == "counter") {
    for (uint64_t i = 0; i < n; ++i) rec->buf[i] = static_cast<uint8_t>(car.rng_counter++);
  } else if (azu::crypto::system_random(rec->buf, n) != 0) {
    return SUPSYS_ERR_INTERNAL;
  }
  rec->length = n;
  return 0;
}

// A call that changes the card's stored state, which is saved after it.
template <uint32_t (*F)(void*, void*)>
uint32_t saving(void* ctx, void* info) {
  const uint32_t r = F(ctx, info);
  if (ctx != nullptr) {
    std::lock_guard<std::mutex> g(g_mu);
    save_state(g_carriers[as(ctx)->name]);
  }
  return r;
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
    {READER_FUN_SET_CONTAINER_PARAM, t_container_param},
    {READER_FUN_GET_AUTH_INFO, t_auth_info},
    {READER_FUN_SELECT_APPLET, t_select},
    {READER_FUN_PASSWORD_TYPE, t_password_type},
    {READER_FUN_PROVIDER_INFO, t_provider_info},
    {READER_FUN_ALGID_INFO, t_algid_info},
    {READER_FUN_SET_AUTH_INFO, saving<t_set_auth_info>},
    {READER_FUN_SET_SM_STATE, t_sm},
    {READER_FUN_UNIQUE, t_unique},
    {READER_FUN_FOLDER_ENUM_OPEN, t_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, t_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, t_enum_close},
    {READER_FUN_FOLDER_OPEN, saving<t_folder_open>},
    {READER_FUN_FOLDER_CLOSE, t_folder_close},
    {READER_FUN_PASSWD_PHRASE, t_phrase},
    {READER_FUN_GET_RANDOM, t_random},
    {READER_FUN_GET_HW_STORE_FLAGS, t_get_store_flags},
    {READER_FUN_SET_HW_STORE_FLAGS, t_set_store_flags},
    {READER_FUN_LOGOUT, t_logout},
    {READER_FUN_SELF_LOGIN, t_self_login},
    {READER_FUN_AUTH_CHALLENGE, saving<t_challenge>},
    {READER_FUN_RESTORE_DEFAULT_PIN, saving<t_restore_default>},
    {READER_FUN_HASH_INIT, t_hash_init},
    {READER_FUN_HASH_DATA, t_hash_data},
    {READER_FUN_HASH_GETVAL, t_hash_getval},
    {READER_FUN_HASH_DESTROY, t_hash_destroy},
    {READER_FUN_LOGIN_EX, saving<t_login>},
    {READER_FUN_FOLDER_CLEAR, saving<t_folder_clear>},
    {READER_FUN_FILE_OPEN, saving<t_file_open>},
    {READER_FUN_FILE_CLOSE, t_file_close},
    {READER_FUN_FILE_UNLINK, saving<t_unlink>},
    {READER_FUN_CLEAR_TRIES, saving<t_clear_tries>},
    {READER_FUN_CHANGE_PIN, saving<t_change_pin>},
    {READER_FUN_FILE_READ, t_read},
    {READER_FUN_FILE_WRITE, saving<t_write>},
    {READER_FUN_FILE_CHSIZE, saving<t_chsize>},
    {READER_FUN_FILE_LENGTH, t_length},
    {READER_FUN_NEW_KEY, saving<t_new_key>},
    {READER_FUN_KEY_SET, saving<t_key_set>},
    {READER_FUN_SIGNATURE, t_signature},
    {READER_FUN_FREE_SPACE, t_free_space},
    {READER_FUN_AGREEMENT, t_agreement},
    {READER_FUN_PUBKEY_PARAMS, t_pubkey_params},
    {READER_FUN_SET_GOST_2001, t_set_2001},
    {READER_FUN_WEAK_SIGNATURE_1, t_weak_signature_1},
    {READER_FUN_WEAK_SIGNATURE_2, t_weak_signature_2},
    {READER_FUN_RSA_NEW_KEY, saving<t_rsa_new_key>},
    {READER_FUN_RSA_EXPTMOD, t_rsa_exptmod},
    {READER_FUN_RSA_PUBLIC_KEY, t_rsa_public_key},
    {READER_FUN_RSA_AVAILABLE_LENGTH, t_rsa_length},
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
  support_register_symbol("testcar3_reader_get_table", reinterpret_cast<void*>(&testcar_reader_get_table));
  support_register_symbol("testcar4_reader_get_table", reinterpret_cast<void*>(&testcar_reader_get_table));
  support_register_symbol("testvnk_reader_get_table", reinterpret_cast<void*>(&testcar_reader_get_table));
}
}  // namespace
