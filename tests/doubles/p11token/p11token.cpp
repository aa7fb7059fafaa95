// A PKCS #11 test token: slots from an INI file (P11TOKEN_CONFIG), objects, PINs and locks kept
// in a state file that spans processes, GOST keys, signatures, key agreement and digests computed
// by OpenSSL with the GOST engine (used by its handle, the process's defaults untouched), a call
// log, and fault injection through p11token_control or the configuration's [faults] section.
// Built with P11TOKEN_VENDOR it also offers the token makers' extensions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "p11/pkcs11_std.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<uint8_t>;

constexpr CK_MECHANISM_TYPE kGen512 = 0xD4321005UL, kSign512 = 0xD4321006UL, kDerive12 = 0xD4321007UL;
constexpr CK_MECHANISM_TYPE kHash256 = 0xD4321012UL, kHash512 = 0xD4321013UL;
constexpr CK_ULONG kVendorAdmin = 0x80000001UL;
constexpr int kGostParamsetCtrl = EVP_PKEY_ALG_CTRL + 1;
constexpr CK_ATTRIBUTE_TYPE kAttrSecret = 0xFEED0001UL;  // the private scalar, never answered

std::string hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

unsigned long num(const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); }

// ---- configuration ----

struct SlotConf {
  CK_SLOT_ID id = 0;
  std::string description = "P11Token slot", model = "P11Token", serial = "00000001", label = "p11token";
  bool present = true;
  std::string user_pin = "12345678", so_pin = "87654321";
  unsigned user_tries = 3, so_tries = 3, pin_min = 4, pin_max = 32;
  bool to_be_changed = false;
  unsigned long free_memory = 65536;
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  std::vector<CK_ULONG> applets;
  unsigned long token_type = 0, rt_flags = 3;
  bool jacarta = false;
};

const std::vector<CK_MECHANISM_TYPE> kDefaultMechanisms = {
    CKM_GOSTR3410_KEY_PAIR_GEN, CKM_GOSTR3410, CKM_GOSTR3410_DERIVE, CKM_GOSTR3411, kGen512,
    kSign512, kDerive12, kHash256, kHash512, CKM_SHA_1};

CK_MECHANISM_TYPE mechanism_of(const std::string& w) {
  static const std::map<std::string, CK_MECHANISM_TYPE> names = {
      {"gost-gen", CKM_GOSTR3410_KEY_PAIR_GEN}, {"gost-sign", CKM_GOSTR3410}, {"gost-derive", CKM_GOSTR3410_DERIVE},
      {"gost94", CKM_GOSTR3411}, {"gost512-gen", kGen512}, {"gost512-sign", kSign512}, {"gost12-derive", kDerive12},
      {"streebog256", kHash256}, {"streebog512", kHash512}, {"sha1", CKM_SHA_1}, {"ecdsa", CKM_ECDSA},
      {"ec-gen", CKM_EC_KEY_PAIR_GEN}, {"rsa-x509", CKM_RSA_X_509}, {"rsa-gen", CKM_RSA_PKCS_KEY_PAIR_GEN}};
  auto it = names.find(w);
  return it != names.end() ? it->second : num(w);
}

struct Fault {
  std::vector<CK_RV> seq;  // answers of the next calls
  bool always = false;
  size_t skip = 0;         // calls to let through first
};

struct Config {
  std::vector<SlotConf> slots;
  std::string state, log;
  std::map<std::string, Fault> faults;
  std::map<std::string, std::string> flags;  // other fault switches
};

Config read_config() {
  Config c;
  const char* path = getenv("P11TOKEN_CONFIG");
  if (path == nullptr) return c;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      section = trim(line.substr(1, line.find(']') - 1));
      if (section.rfind("slot", 0) == 0) {
        SlotConf s;
        s.id = num(trim(section.substr(4)));
        c.slots.push_back(s);
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (k == "state") { c.state = v; continue; }
    if (k == "log") { c.log = v; continue; }
    if (section == "faults") {
      if (k.rfind("C_", 0) == 0) {
        Fault f;
        std::stringstream ss(v);
        std::string w;
        while (std::getline(ss, w, ',')) f.seq.push_back(num(trim(w)));
        f.always = f.seq.size() == 1;
        c.faults[k] = f;
      } else {
        c.flags[k] = v;
      }
      continue;
    }
    if (c.slots.empty()) continue;
    SlotConf& s = c.slots.back();
    if (k == "description") s.description = v;
    else if (k == "model") s.model = v;
    else if (k == "serial") s.serial = v;
    else if (k == "label") s.label = v;
    else if (k == "present") s.present = num(v) != 0;
    else if (k == "user_pin") s.user_pin = v;
    else if (k == "so_pin") s.so_pin = v;
    else if (k == "user_tries") s.user_tries = static_cast<unsigned>(num(v));
    else if (k == "so_tries") s.so_tries = static_cast<unsigned>(num(v));
    else if (k == "pin_min") s.pin_min = static_cast<unsigned>(num(v));
    else if (k == "pin_max") s.pin_max = static_cast<unsigned>(num(v));
    else if (k == "to_be_changed") s.to_be_changed = num(v) != 0;
    else if (k == "free_memory") s.free_memory = v == "unavailable" ? CK_UNAVAILABLE_INFORMATION : num(v);
    else if (k == "token_type") s.token_type = num(v);
    else if (k == "rt_flags") s.rt_flags = num(v);
    else if (k == "jacarta") s.jacarta = num(v) != 0;
    else if (k == "mechanisms" || k == "applets") {
      std::stringstream ss(v);
      std::string w;
      while (std::getline(ss, w, ',')) {
        w = trim(w);
        if (w.empty()) continue;
        if (k == "mechanisms") s.mechanisms.push_back(mechanism_of(w));
        else s.applets.push_back(num(w));
      }
    }
  }
  for (SlotConf& s : c.slots)
    if (s.mechanisms.empty()) s.mechanisms = kDefaultMechanisms;
  return c;
}

// ---- state ----

struct Obj {
  CK_OBJECT_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_ULONG space = 0;                 // the applet it belongs to (0: the token itself)
  CK_SESSION_HANDLE session = 0;      // session objects only
  std::map<CK_ATTRIBUTE_TYPE, Bytes> a;
  bool has(CK_ATTRIBUTE_TYPE t) const { return a.count(t) != 0; }
  bool flag(CK_ATTRIBUTE_TYPE t) const {
    auto it = a.find(t);
    return it != a.end() && !it->second.empty() && it->second[0] != 0;
  }
  CK_ULONG ulong(CK_ATTRIBUTE_TYPE t) const {
    auto it = a.find(t);
    CK_ULONG v = 0;
    if (it != a.end() && it->second.size() == sizeof(v)) memcpy(&v, it->second.data(), sizeof(v));
    return v;
  }
};

struct PinState {
  unsigned user_fails = 0, so_fails = 0;
  std::string user_pin, so_pin;
};

struct Find {
  std::vector<CK_OBJECT_HANDLE> found;
  size_t pos = 0;
  bool active = false;
};

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  Find find;
  EVP_MD_CTX* digest = nullptr;
  CK_MECHANISM_TYPE sign_mech = 0;
  CK_OBJECT_HANDLE sign_key = 0;
  bool signing = false;
};

struct Token {
  Config conf;
  bool initialized = false;
  std::map<CK_OBJECT_HANDLE, Obj> objects;
  std::map<CK_SLOT_ID, PinState> pins;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::map<CK_SLOT_ID, CK_USER_TYPE> logged;  // per slot, this process
  std::map<CK_SLOT_ID, CK_ULONG> applet;       // the selected applet of each slot
  std::set<CK_SLOT_ID> removed;                // pulled: CKR_DEVICE_REMOVED, then absent
  std::set<CK_SLOT_ID> vanish_next;
  CK_OBJECT_HANDLE next_handle = 1;
  CK_SESSION_HANDLE next_session = 1;
  bool grow_pending = false;
  std::map<std::string, unsigned long> calls;
};

std::recursive_mutex g_mutex;
Token* g_token = nullptr;
std::atomic<int> g_inside{0};
std::atomic<bool> g_overlap{false};

const SlotConf* slot_conf(CK_SLOT_ID id) {
  for (const SlotConf& s : g_token->conf.slots)
    if (s.id == id) return &s;
  return nullptr;
}

void log_line(const std::string& s) {
  if (g_token == nullptr || g_token->conf.log.empty()) return;
  FILE* f = fopen(g_token->conf.log.c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "%s\n", s.c_str());
  fclose(f);
}

void save_state() {
  if (g_token->conf.state.empty()) return;
  std::string tmp = g_token->conf.state + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  fprintf(f, "next %lu\n", static_cast<unsigned long>(g_token->next_handle));
  for (auto& [slot, p] : g_token->pins)
    fprintf(f, "pin %lu %u %u %s %s\n", static_cast<unsigned long>(slot), p.user_fails, p.so_fails,
            hex(Bytes(p.user_pin.begin(), p.user_pin.end())).c_str(), hex(Bytes(p.so_pin.begin(), p.so_pin.end())).c_str());
  for (auto& [h, o] : g_token->objects) {
    if (o.session != 0) continue;
    fprintf(f, "obj %lu %lu %lu", static_cast<unsigned long>(h), static_cast<unsigned long>(o.slot),
            static_cast<unsigned long>(o.space));
    for (auto& [t, v] : o.a) fprintf(f, " %lx=%s", static_cast<unsigned long>(t), v.empty() ? "-" : hex(v).c_str());
    fprintf(f, "\n");
  }
  fclose(f);
  rename(tmp.c_str(), g_token->conf.state.c_str());
}

void load_state() {
  for (const SlotConf& s : g_token->conf.slots) g_token->pins[s.id] = PinState{0, 0, s.user_pin, s.so_pin};
  if (g_token->conf.state.empty()) return;
  std::ifstream in(g_token->conf.state);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string kind;
    ss >> kind;
    if (kind == "next") {
      ss >> g_token->next_handle;
    } else if (kind == "pin") {
      unsigned long slot;
      PinState p;
      std::string u, s;
      ss >> slot >> p.user_fails >> p.so_fails >> u >> s;
      Bytes ub = unhex(u), sb = unhex(s);
      p.user_pin.assign(ub.begin(), ub.end());
      p.so_pin.assign(sb.begin(), sb.end());
      g_token->pins[slot] = p;
    } else if (kind == "obj") {
      Obj o;
      ss >> o.handle >> o.slot >> o.space;
      std::string kv;
      while (ss >> kv) {
        size_t eq = kv.find('=');
        std::string v = kv.substr(eq + 1);
        o.a[std::strtoul(kv.substr(0, eq).c_str(), nullptr, 16)] = v == "-" ? Bytes() : unhex(v);
      }
      g_token->objects[o.handle] = o;
    }
  }
}

// ---- faults ----

// The forced answer of this call of the function, or CKR_OK.
CK_RV fault(const char* fn) {
  auto it = g_token->conf.faults.find(fn);
  if (it == g_token->conf.faults.end()) return CKR_OK;
  Fault& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return CKR_OK;
  }
  if (f.seq.empty()) return CKR_OK;
  CK_RV rv = f.seq.front();
  if (!f.always) f.seq.erase(f.seq.begin());
  return rv;
}

bool flag_on(const char* name) { return g_token->conf.flags.count(name) != 0; }

struct Guard {
  std::lock_guard<std::recursive_mutex> lock;
  explicit Guard() : lock(g_mutex) {
    if (g_inside.fetch_add(1) != 0) g_overlap = true;
  }
  ~Guard() { g_inside.fetch_sub(1); }
};

#define ENTER(fn)                                             \
  Guard guard_;                                               \
  if (g_token == nullptr && strcmp(fn, "C_Initialize") != 0 && strcmp(fn, "C_GetInfo") != 0) \
    return CKR_CRYPTOKI_NOT_INITIALIZED;                      \
  const char* fn_ = fn;                                       \
  if (g_token != nullptr) {                                   \
    ++g_token->calls[fn_];                                    \
    CK_RV forced_ = fault(fn_);                               \
    if (forced_ != CKR_OK) return done(fn_, forced_, "forced"); \
  }

CK_RV done(const char* fn, CK_RV rv, const std::string& detail = std::string()) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%s rv=0x%lx", fn, static_cast<unsigned long>(rv));
  log_line(std::string(buf) + (detail.empty() ? "" : " " + detail) + (g_overlap ? " OVERLAP" : ""));
  return rv;
}
#define DONE(rv, ...) return done(fn_, (rv), ##__VA_ARGS__)

std::string attr_list(const CK_ATTRIBUTE* t, CK_ULONG n) {
  std::string s = "attrs=";
  char b[48];
  for (CK_ULONG i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%s%lx:%lu", i ? "," : "", static_cast<unsigned long>(t[i].type),
             static_cast<unsigned long>(t[i].ulValueLen));
    s += b;
  }
  return s;
}

std::string mech_str(CK_MECHANISM_TYPE m) {
  char b[32];
  snprintf(b, sizeof(b), "mech=0x%lx", static_cast<unsigned long>(m));
  return b;
}

// ---- crypto ----

ENGINE* engine() {
  static ENGINE* e = [] {
    ENGINE* x = ENGINE_by_id("gost");
    if (x != nullptr && !ENGINE_init(x)) x = nullptr;
    // The engine's key formats are known by type only once registered; its algorithms are not
    // made the process's defaults.
    if (x != nullptr) ENGINE_register_pkey_asn1_meths(x);
    return x;
  }();
  return e;
}

const Bytes kGost94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kStreebog256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kStreebog512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

int nid_of_der(const Bytes& der) {
  const unsigned char* p = der.data();
  ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  if (o == nullptr) return NID_undef;
  int nid = OBJ_obj2nid(o);
  ASN1_OBJECT_free(o);
  return nid;
}

// A key of the type and parameter set; with a scalar, that private key and its public point.
EVP_PKEY* gost_key(int key_nid, int param_nid, const Bytes* scalar_le) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(key_nid, engine());
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
      EVP_PKEY_CTX_ctrl(ctx, -1, -1, kGostParamsetCtrl, param_nid, nullptr) <= 0 || EVP_PKEY_keygen(ctx, &pkey) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  if (scalar_le != nullptr) {
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    BIGNUM* d = BN_lebin2bn(scalar_le->data(), static_cast<int>(scalar_le->size()), nullptr);
    const EC_GROUP* g = EC_KEY_get0_group(ec);
    EC_POINT* q = EC_POINT_new(g);
    EC_POINT_mul(g, q, d, nullptr, nullptr, nullptr);
    EC_KEY_set_private_key(ec, d);
    EC_KEY_set_public_key(ec, q);
    EC_POINT_free(q);
    BN_clear_free(d);
  }
  return pkey;
}

size_t coord_of(int key_nid) { return key_nid == NID_id_GostR3410_2012_512 ? 64 : 32; }

Bytes public_value(EVP_PKEY* pkey, size_t coord) {
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
  Bytes v(2 * coord);
  BN_bn2lebinpad(x, v.data(), static_cast<int>(coord));
  BN_bn2lebinpad(y, v.data() + coord, static_cast<int>(coord));
  BN_free(x);
  BN_free(y);
  return v;
}

Bytes scalar_of(EVP_PKEY* pkey, size_t coord) {
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
  Bytes v(coord);
  BN_bn2lebinpad(EC_KEY_get0_private_key(ec), v.data(), static_cast<int>(coord));
  return v;
}

int key_nid_of(const Obj& o) {
  auto it = o.a.find(CKA_GOSTR3411_PARAMS);
  Bytes hp = it != o.a.end() ? it->second : Bytes();
  int pn = nid_of_der(o.a.count(CKA_GOSTR3410_PARAMS) ? o.a.at(CKA_GOSTR3410_PARAMS) : Bytes());
  if (hp == kGost94) return NID_id_GostR3410_2001;
  if (hp == kStreebog512) return NID_id_GostR3410_2012_512;
  const char* ln = OBJ_nid2sn(pn);
  if (ln != nullptr && strstr(OBJ_nid2ln(pn), "512") != nullptr) return NID_id_GostR3410_2012_512;
  return NID_id_GostR3410_2012_256;
}

EVP_PKEY* private_of(const Obj& o) {
  auto it = o.a.find(kAttrSecret);
  if (it == o.a.end()) return nullptr;
  int pn = nid_of_der(o.a.count(CKA_GOSTR3410_PARAMS) ? o.a.at(CKA_GOSTR3410_PARAMS) : Bytes());
  return gost_key(key_nid_of(o), pn, &it->second);
}

const EVP_MD* digest_of(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_SHA_1: return EVP_sha1();
    case CKM_GOSTR3411: return ENGINE_get_digest(engine(), NID_id_GostR3411_94);
    case kHash256: return ENGINE_get_digest(engine(), NID_id_GostR3411_2012_256);
    case kHash512: return ENGINE_get_digest(engine(), NID_id_GostR3411_2012_512);
    default: return nullptr;
  }
}

// ---- helpers ----

bool slot_has(CK_SLOT_ID slot, CK_MECHANISM_TYPE m) {
  const SlotConf* s = slot_conf(slot);
  return s != nullptr && std::find(s->mechanisms.begin(), s->mechanisms.end(), m) != s->mechanisms.end();
}

bool slot_present(const SlotConf& s) { return s.present && g_token->removed.count(s.id) == 0; }

CK_ULONG space_of(CK_SLOT_ID slot) {
  auto it = g_token->applet.find(slot);
  return it != g_token->applet.end() ? it->second : 0;
}

Session* session_of(CK_SESSION_HANDLE h, CK_RV& rv) {
  auto it = g_token->sessions.find(h);
  if (it == g_token->sessions.end()) {
    rv = CKR_SESSION_HANDLE_INVALID;
    return nullptr;
  }
  if (g_token->removed.count(it->second.slot) != 0) {
    rv = CKR_DEVICE_REMOVED;
    return nullptr;
  }
  rv = CKR_OK;
  return &it->second;
}

bool logged_user(CK_SLOT_ID slot) {
  auto it = g_token->logged.find(slot);
  return it != g_token->logged.end() && it->second == CKU_USER;
}

bool visible(const Obj& o, const Session& s) {
  if (o.slot != s.slot || o.space != space_of(s.slot)) return false;
  if (o.flag(CKA_PRIVATE) && !logged_user(s.slot)) return false;
  return true;
}

Bytes ulong_bytes(CK_ULONG v) {
  Bytes b(sizeof(v));
  memcpy(b.data(), &v, sizeof(v));
  return b;
}

Bytes bbool(bool v) { return Bytes{static_cast<uint8_t>(v ? 1 : 0)}; }

void apply(Obj& o, const CK_ATTRIBUTE* t, CK_ULONG n) {
  for (CK_ULONG i = 0; i < n; ++i) {
    const auto* p = static_cast<const uint8_t*>(t[i].pValue);
    o.a[t[i].type] = p != nullptr ? Bytes(p, p + t[i].ulValueLen) : Bytes();
  }
}

CK_OBJECT_HANDLE add_object(Obj o, CK_SESSION_HANDLE session) {
  o.handle = g_token->next_handle++;
  if (!o.flag(CKA_TOKEN)) o.session = session;
  g_token->objects[o.handle] = o;
  return o.handle;
}

bool wrong_length(const char* what) {
  auto it = g_token->conf.flags.find("bad_length");
  return it != g_token->conf.flags.end() && it->second == what;
}

}  // namespace

// ---- the interface ----

extern "C" {

static CK_FUNCTION_LIST g_list;

static size_t g_init_calls = 0;

EXPORT CK_RV C_Initialize(void* args) {
  ENTER("C_Initialize");
  if (g_token != nullptr) DONE(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  auto* t = new Token;
  t->conf = read_config();
  auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
  char detail[96];
  snprintf(detail, sizeof(detail), "flags=0x%lx callbacks=%s", a != nullptr ? static_cast<unsigned long>(a->flags) : 0ul,
           a != nullptr && a->CreateMutex != nullptr ? "yes" : "no");
  // The answers of C_Initialize count across the calls, which a refused call does not survive.
  CK_RV forced = CKR_OK;
  auto f = t->conf.faults.find("C_Initialize");
  if (f != t->conf.faults.end() && !f->second.seq.empty())
    forced = f->second.always ? f->second.seq[0] : g_init_calls < f->second.seq.size() ? f->second.seq[g_init_calls] : CKR_OK;
  ++g_init_calls;
  t->conf.faults.erase("C_Initialize");
  g_token = t;
  if (forced != CKR_OK) {
    done(fn_, forced, detail);
    g_token = nullptr;
    delete t;
    return forced;
  }
  load_state();
  DONE(CKR_OK, detail);
}

EXPORT CK_RV C_Finalize(void*) {
  ENTER("C_Finalize");
  Token* t = g_token;
  done(fn_, CKR_OK);
  g_token = nullptr;
  for (auto& [h, s] : t->sessions) EVP_MD_CTX_free(s.digest);
  delete t;
  return CKR_OK;
}

EXPORT CK_RV C_GetInfo(CK_INFO* info) {
  Guard g;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  memset(info, ' ', sizeof(*info));
  info->cryptokiVersion = {2, 40};
  memcpy(info->manufacturerID, "p11token", 8);
  info->flags = 0;
  memcpy(info->libraryDescription, "PKCS #11 test token", 19);
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

EXPORT CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  ENTER("C_GetSlotList");
  if (count == nullptr) DONE(CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> ids;
  for (const SlotConf& s : g_token->conf.slots)
    if (!present || slot_present(s)) ids.push_back(s.id);
  // A slot that appears between the two calls of a listing.
  if (flag_on("grow") && list != nullptr && !g_token->grow_pending) {
    g_token->grow_pending = true;
    SlotConf extra = g_token->conf.slots.back();
    extra.id = extra.id + 100;
    extra.description = "P11Token grown slot";
    g_token->conf.slots.push_back(extra);
    ids.push_back(extra.id);
  }
  if (list == nullptr) {
    *count = ids.size();
    DONE(CKR_OK);
  }
  if (*count < ids.size()) {
    *count = ids.size();
    DONE(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  if (flag_on("vanish")) g_token->vanish_next.insert(num(g_token->conf.flags["vanish"]));
  DONE(CKR_OK);
}

EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  ENTER("C_GetSlotInfo");
  const SlotConf* s = slot_conf(id);
  if (g_token->vanish_next.erase(id) != 0 || s == nullptr) DONE(CKR_SLOT_ID_INVALID);
  if (info == nullptr) DONE(CKR_ARGUMENTS_BAD);
  memset(info, ' ', sizeof(*info));
  memcpy(info->slotDescription, s->description.data(), std::min<size_t>(s->description.size(), 64));
  memcpy(info->manufacturerID, "p11token", 8);
  info->flags = CKF_REMOVABLE_DEVICE | (slot_present(*s) ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  DONE(CKR_OK);
}

EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  ENTER("C_GetTokenInfo");
  const SlotConf* s = slot_conf(id);
  if (s == nullptr) DONE(CKR_SLOT_ID_INVALID);
  if (!slot_present(*s)) DONE(CKR_TOKEN_NOT_PRESENT);
  if (info == nullptr) DONE(CKR_ARGUMENTS_BAD);
  memset(info, ' ', sizeof(*info));
  memcpy(info->label, s->label.data(), std::min<size_t>(s->label.size(), 32));
  memcpy(info->manufacturerID, "p11token", 8);
  memcpy(info->model, s->model.data(), std::min<size_t>(s->model.size(), 16));
  memcpy(info->serialNumber, s->serial.data(), std::min<size_t>(s->serial.size(), 16));
  const PinState& p = g_token->pins[id];
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  if (s->to_be_changed) info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
  if (p.user_fails >= s->user_tries) info->flags |= CKF_USER_PIN_LOCKED;
  else if (p.user_fails > 0) info->flags |= CKF_USER_PIN_COUNT_LOW;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = 0;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = 0;
  info->ulMaxPinLen = s->pin_max;
  info->ulMinPinLen = s->pin_min;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = s->free_memory;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  memset(info->utcTime, '0', sizeof(info->utcTime));
  DONE(CKR_OK);
}

EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  ENTER("C_GetMechanismList");
  const SlotConf* s = slot_conf(id);
  if (s == nullptr) DONE(CKR_SLOT_ID_INVALID);
  if (count == nullptr) DONE(CKR_ARGUMENTS_BAD);
  std::vector<CK_MECHANISM_TYPE> m = s->mechanisms;
  // More mechanisms than a first buffer of 128 holds.
  if (flag_on("many_mechanisms"))
    for (CK_MECHANISM_TYPE i = 0; i < 140; ++i) m.push_back(0x80001000UL + i);
  if (list == nullptr) {
    *count = m.size();
    DONE(CKR_OK);
  }
  if (*count < m.size()) {
    *count = m.size();
    DONE(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(m.begin(), m.end(), list);
  *count = m.size();
  DONE(CKR_OK);
}

EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  ENTER("C_GetMechanismInfo");
  if (!slot_has(id, type)) DONE(CKR_MECHANISM_INVALID);
  if (info == nullptr) DONE(CKR_ARGUMENTS_BAD);
  *info = CK_MECHANISM_INFO{256, 512, 0};
  switch (type) {
    case CKM_GOSTR3410_KEY_PAIR_GEN: case kGen512: case CKM_EC_KEY_PAIR_GEN: info->flags = CKF_GENERATE_KEY_PAIR; break;
    case CKM_GOSTR3410: case kSign512: case CKM_ECDSA: info->flags = CKF_SIGN; break;
    case CKM_GOSTR3410_DERIVE: case kDerive12: info->flags = CKF_DERIVE; break;
    case CKM_GOSTR3411: case kHash256: case kHash512: case CKM_SHA_1: *info = CK_MECHANISM_INFO{0, 0, CKF_DIGEST}; break;
    case CKM_RSA_X_509: *info = CK_MECHANISM_INFO{1024, 4096, flag_on("rsa_no_sign") ? 0ul : CKF_SIGN}; break;
    case CKM_RSA_PKCS_KEY_PAIR_GEN: *info = CK_MECHANISM_INFO{1024, 4096, CKF_GENERATE_KEY_PAIR}; break;
    default: break;
  }
  DONE(CKR_OK);
}

EXPORT CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* out) {
  ENTER("C_OpenSession");
  const SlotConf* s = slot_conf(id);
  if (s == nullptr) DONE(CKR_SLOT_ID_INVALID);
  if (!slot_present(*s)) DONE(CKR_TOKEN_NOT_PRESENT);
  if (!(flags & CKF_SERIAL_SESSION)) DONE(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  if (out == nullptr) DONE(CKR_ARGUMENTS_BAD);
  Session ss;
  ss.slot = id;
  ss.flags = flags;
  *out = g_token->next_session++;
  g_token->sessions[*out] = ss;
  DONE(CKR_OK);
}

static void end_session(CK_SESSION_HANDLE h) {
  auto it = g_token->sessions.find(h);
  if (it == g_token->sessions.end()) return;
  CK_SLOT_ID slot = it->second.slot;
  EVP_MD_CTX_free(it->second.digest);
  g_token->sessions.erase(it);
  for (auto o = g_token->objects.begin(); o != g_token->objects.end();)
    o = o->second.session == h ? g_token->objects.erase(o) : std::next(o);
  bool any = std::any_of(g_token->sessions.begin(), g_token->sessions.end(), [&](auto& kv) { return kv.second.slot == slot; });
  if (!any) g_token->logged.erase(slot);
}

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  ENTER("C_CloseSession");
  if (g_token->sessions.count(h) == 0) DONE(CKR_SESSION_HANDLE_INVALID);
  end_session(h);
  DONE(CKR_OK);
}

EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
  ENTER("C_CloseAllSessions");
  std::vector<CK_SESSION_HANDLE> mine;
  for (auto& [h, s] : g_token->sessions)
    if (s.slot == id) mine.push_back(h);
  for (CK_SESSION_HANDLE h : mine) end_session(h);
  DONE(CKR_OK);
}

EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  ENTER("C_GetSessionInfo");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (info == nullptr) DONE(CKR_ARGUMENTS_BAD);
  info->slotID = s->slot;
  info->flags = s->flags;
  auto it = g_token->logged.find(s->slot);
  info->state = it == g_token->logged.end() ? CKS_RW_PUBLIC_SESSION : it->second == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
  info->ulDeviceError = 0;
  DONE(CKR_OK);
}

EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
  ENTER("C_Login");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  const SlotConf* c = slot_conf(s->slot);
  char detail[48];
  snprintf(detail, sizeof(detail), "user=0x%lx pin_len=%lu", static_cast<unsigned long>(user), static_cast<unsigned long>(len));
  // Where the vendor user type is the administrator, the standard officer is refused.
  if (c->jacarta && user == CKU_SO) DONE(CKR_USER_TYPE_INVALID, detail);
  const bool so = user == CKU_SO || (c->jacarta && user == kVendorAdmin);
  if (!so && user != CKU_USER) DONE(CKR_USER_TYPE_INVALID, detail);
  auto li = g_token->logged.find(s->slot);
  if (li != g_token->logged.end()) DONE(li->second == (so ? CKU_SO : CKU_USER) ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN, detail);
  PinState& p = g_token->pins[s->slot];
  unsigned& fails = so ? p.so_fails : p.user_fails;
  const unsigned tries = so ? c->so_tries : c->user_tries;
  if (fails >= tries) DONE(CKR_PIN_LOCKED, detail);
  const std::string& want = so ? p.so_pin : p.user_pin;
  if (pin == nullptr || std::string(reinterpret_cast<char*>(pin), len) != want) {
    ++fails;
    save_state();
    DONE(fails >= tries ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT, detail);
  }
  fails = 0;
  save_state();
  g_token->logged[s->slot] = so ? CKU_SO : CKU_USER;
  if (!so && c->to_be_changed && flag_on("pin_expired")) DONE(CKR_PIN_EXPIRED, detail);
  DONE(CKR_OK, detail);
}

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE h) {
  ENTER("C_Logout");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (g_token->logged.erase(s->slot) == 0) DONE(CKR_USER_NOT_LOGGED_IN);
  DONE(CKR_OK);
}

EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR* pin, CK_ULONG len) {
  ENTER("C_InitPIN");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  auto li = g_token->logged.find(s->slot);
  if (li == g_token->logged.end() || li->second != CKU_SO) DONE(CKR_USER_NOT_LOGGED_IN);
  PinState& p = g_token->pins[s->slot];
  p.user_pin.assign(reinterpret_cast<char*>(pin), len);
  p.user_fails = 0;
  save_state();
  DONE(CKR_OK, "pin_len=" + std::to_string(len));
}

EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR* old_pin, CK_ULONG old_len, CK_UTF8CHAR* new_pin, CK_ULONG new_len) {
  ENTER("C_SetPIN");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  auto li = g_token->logged.find(s->slot);
  const bool so = li != g_token->logged.end() && li->second == CKU_SO;
  PinState& p = g_token->pins[s->slot];
  std::string& cur = so ? p.so_pin : p.user_pin;
  std::string detail = "old_len=" + std::to_string(old_len) + " new_len=" + std::to_string(new_len);
  // An empty old PIN is accepted from the logged-in user (the default PIN road).
  if (old_len != 0 && std::string(reinterpret_cast<char*>(old_pin), old_len) != cur) DONE(CKR_PIN_INCORRECT, detail);
  if (old_len == 0 && li == g_token->logged.end()) DONE(CKR_USER_NOT_LOGGED_IN, detail);
  const SlotConf* c = slot_conf(s->slot);
  if (new_len < c->pin_min || new_len > c->pin_max) DONE(CKR_PIN_LEN_RANGE, detail);
  cur.assign(reinterpret_cast<char*>(new_pin), new_len);
  save_state();
  DONE(CKR_OK, detail);
}

EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
  ENTER("C_FindObjectsInit");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (s->find.active) DONE(CKR_OPERATION_ACTIVE);
  s->find = Find{};
  s->find.active = true;
  for (auto& [oh, o] : g_token->objects) {
    if (!visible(o, *s)) continue;
    bool match = true;
    for (CK_ULONG i = 0; i < n && match; ++i) {
      auto it = o.a.find(t[i].type);
      const auto* p = static_cast<const uint8_t*>(t[i].pValue);
      Bytes want = p != nullptr ? Bytes(p, p + t[i].ulValueLen) : Bytes();
      if (t[i].type == CKA_TOKEN && it == o.a.end()) match = want == bbool(false);
      else match = it != o.a.end() && it->second == want;
    }
    if (match) s->find.found.push_back(oh);
  }
  DONE(CKR_OK, attr_list(t, n));
}

EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  ENTER("C_FindObjects");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (!s->find.active) DONE(CKR_OPERATION_NOT_INITIALIZED);
  CK_ULONG n = 0;
  while (n < max && s->find.pos < s->find.found.size()) out[n++] = s->find.found[s->find.pos++];
  *count = n;
  DONE(CKR_OK, "count=" + std::to_string(n));
}

EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  ENTER("C_FindObjectsFinal");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  s->find = Find{};
  DONE(CKR_OK);
}

EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* t, CK_ULONG n) {
  ENTER("C_GetAttributeValue");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  auto it = g_token->objects.find(oh);
  if (it == g_token->objects.end() || !visible(it->second, *s)) DONE(CKR_OBJECT_HANDLE_INVALID);
  const Obj& o = it->second;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    auto a = o.a.find(t[i].type);
    const bool sensitive = t[i].type == kAttrSecret || (t[i].type == CKA_VALUE && o.ulong(CKA_CLASS) == CKO_PRIVATE_KEY);
    if (sensitive) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    if (a == o.a.end()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    Bytes v = a->second;
    if (t[i].type == CKA_VALUE && o.ulong(CKA_CLASS) == CKO_PUBLIC_KEY && wrong_length("value")) v.pop_back();
    if (t[i].type == CKA_MODULUS && wrong_length("modulus")) v.insert(v.end(), 1025 - std::min<size_t>(v.size(), 1025), 0xAB);
    if (t[i].pValue == nullptr) {
      t[i].ulValueLen = v.size();
    } else if (t[i].ulValueLen < v.size()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (result == CKR_OK) result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!v.empty()) memcpy(t[i].pValue, v.data(), v.size());
      t[i].ulValueLen = v.size();
    }
  }
  DONE(result, attr_list(t, n));
}

EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh, CK_ATTRIBUTE* t, CK_ULONG n) {
  ENTER("C_SetAttributeValue");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  auto it = g_token->objects.find(oh);
  if (it == g_token->objects.end() || !visible(it->second, *s)) DONE(CKR_OBJECT_HANDLE_INVALID);
  if (it->second.flag(CKA_TOKEN) && !logged_user(s->slot)) DONE(CKR_USER_NOT_LOGGED_IN);
  if (flag_on("no_set_attribute")) DONE(CKR_ATTRIBUTE_READ_ONLY);
  apply(it->second, t, n);
  save_state();
  DONE(CKR_OK, attr_list(t, n));
}

EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  ENTER("C_CreateObject");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  Obj o;
  o.slot = s->slot;
  o.space = space_of(s->slot);
  apply(o, t, n);
  if (!o.has(CKA_CLASS)) DONE(CKR_TEMPLATE_INCOMPLETE, attr_list(t, n));
  if (o.flag(CKA_TOKEN) && !logged_user(s->slot)) DONE(CKR_USER_NOT_LOGGED_IN, attr_list(t, n));
  *out = add_object(o, h);
  save_state();
  DONE(CKR_OK, attr_list(t, n));
}

EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE oh) {
  ENTER("C_DestroyObject");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  auto it = g_token->objects.find(oh);
  if (it == g_token->objects.end() || !visible(it->second, *s)) DONE(CKR_OBJECT_HANDLE_INVALID);
  if (it->second.flag(CKA_TOKEN) && !logged_user(s->slot)) DONE(CKR_USER_NOT_LOGGED_IN);
  g_token->objects.erase(it);
  save_state();
  DONE(CKR_OK, "object=" + std::to_string(oh));
}

EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_ATTRIBUTE* pt, CK_ULONG pn, CK_ATTRIBUTE* vt,
                               CK_ULONG vn, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
  ENTER("C_GenerateKeyPair");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  std::string detail = mech_str(m->mechanism) + " " + attr_list(pt, pn) + " " + attr_list(vt, vn);
  if (!slot_has(s->slot, m->mechanism)) DONE(CKR_MECHANISM_INVALID, detail);
  if (m->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN && m->mechanism != kGen512) DONE(CKR_MECHANISM_INVALID, detail);
  Obj po, vo;
  po.slot = vo.slot = s->slot;
  po.space = vo.space = space_of(s->slot);
  // What the template leaves out comes from the mechanism.
  po.a[CKA_CLASS] = ulong_bytes(CKO_PUBLIC_KEY);
  vo.a[CKA_CLASS] = ulong_bytes(CKO_PRIVATE_KEY);
  po.a[CKA_KEY_TYPE] = vo.a[CKA_KEY_TYPE] = ulong_bytes(CKK_GOSTR3410);
  for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_WRAP, CKA_DERIVE, CKA_PRIVATE}) po.a[t] = bbool(false);
  po.a[CKA_VERIFY] = bbool(true);
  for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_UNWRAP, CKA_DERIVE, CKA_EXTRACTABLE, CKA_ALWAYS_AUTHENTICATE})
    vo.a[t] = bbool(false);
  vo.a[CKA_ALWAYS_SENSITIVE] = vo.a[CKA_NEVER_EXTRACTABLE] = bbool(true);
  vo.a[CKA_SENSITIVE] = bbool(true);
  vo.a[CKA_PRIVATE] = bbool(true);
  vo.a[CKA_SIGN] = bbool(true);
  po.a[CKA_TOKEN] = vo.a[CKA_TOKEN] = bbool(false);
  apply(po, pt, pn);
  apply(vo, vt, vn);
  if (po.ulong(CKA_CLASS) != CKO_PUBLIC_KEY || vo.ulong(CKA_CLASS) != CKO_PRIVATE_KEY) DONE(CKR_TEMPLATE_INCONSISTENT, detail);
  if (!po.has(CKA_GOSTR3410_PARAMS)) {
    if (!vo.has(CKA_GOSTR3410_PARAMS)) DONE(CKR_TEMPLATE_INCOMPLETE, detail);
    po.a[CKA_GOSTR3410_PARAMS] = vo.a[CKA_GOSTR3410_PARAMS];
  }
  vo.a[CKA_GOSTR3410_PARAMS] = po.a[CKA_GOSTR3410_PARAMS];
  const bool is512 = m->mechanism == kGen512;
  if (!po.has(CKA_GOSTR3411_PARAMS)) po.a[CKA_GOSTR3411_PARAMS] = is512 ? kStreebog512 : kStreebog256;
  const Bytes& hp = po.a[CKA_GOSTR3411_PARAMS];
  // A hash set that does not fit the key size.
  if (is512 ? hp != kStreebog512 : hp == kStreebog512) DONE(CKR_TEMPLATE_INCONSISTENT, detail);
  vo.a[CKA_GOSTR3411_PARAMS] = hp;
  if ((po.flag(CKA_TOKEN) || vo.flag(CKA_TOKEN)) && !logged_user(s->slot)) DONE(CKR_USER_NOT_LOGGED_IN, detail);
  int param_nid = nid_of_der(po.a[CKA_GOSTR3410_PARAMS]);
  int key_nid = key_nid_of(po);
  if ((key_nid == NID_id_GostR3410_2012_512) != is512) DONE(CKR_TEMPLATE_INCONSISTENT, detail);
  EVP_PKEY* k = gost_key(key_nid, param_nid, nullptr);
  if (k == nullptr) DONE(CKR_TEMPLATE_INCONSISTENT, detail);
  const size_t coord = coord_of(key_nid);
  po.a[CKA_VALUE] = public_value(k, coord);
  vo.a[kAttrSecret] = scalar_of(k, coord);
  EVP_PKEY_free(k);
  po.a[CKA_KEY_GEN_MECHANISM] = vo.a[CKA_KEY_GEN_MECHANISM] = ulong_bytes(m->mechanism);
  po.a[CKA_LOCAL] = vo.a[CKA_LOCAL] = bbool(true);
  *pub = add_object(po, h);
  *priv = add_object(vo, h);
  save_state();
  DONE(CKR_OK, detail);
}

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE key) {
  ENTER("C_SignInit");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (m == nullptr) DONE(CKR_ARGUMENTS_BAD);
  if (!slot_has(s->slot, m->mechanism) || (m->mechanism != CKM_GOSTR3410 && m->mechanism != kSign512))
    DONE(CKR_MECHANISM_INVALID, mech_str(m->mechanism));
  auto it = g_token->objects.find(key);
  if (it == g_token->objects.end() || !visible(it->second, *s)) DONE(CKR_KEY_HANDLE_INVALID, mech_str(m->mechanism));
  if (it->second.flag(CKA_PRIVATE) && !logged_user(s->slot)) DONE(CKR_USER_NOT_LOGGED_IN, mech_str(m->mechanism));
  s->sign_mech = m->mechanism;
  s->sign_key = key;
  s->signing = true;
  DONE(CKR_OK, mech_str(m->mechanism));
}

EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sig_len) {
  ENTER("C_Sign");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (!s->signing) DONE(CKR_OPERATION_NOT_INITIALIZED);
  auto it = g_token->objects.find(s->sign_key);
  if (it == g_token->objects.end()) {
    s->signing = false;
    DONE(CKR_KEY_HANDLE_INVALID);
  }
  const size_t coord = coord_of(key_nid_of(it->second));
  std::string detail = "data_len=" + std::to_string(len);
  if (len != coord) {
    s->signing = false;
    DONE(CKR_DATA_LEN_RANGE, detail);
  }
  size_t out_len = 2 * coord - (wrong_length("signature") ? 1 : 0);
  if (sig == nullptr) {
    *sig_len = out_len;
    DONE(CKR_OK, detail);
  }
  if (*sig_len < out_len) {
    *sig_len = out_len;
    DONE(CKR_BUFFER_TOO_SMALL, detail);
  }
  EVP_PKEY* k = private_of(it->second);
  EVP_PKEY_CTX* ctx = k != nullptr ? EVP_PKEY_CTX_new(k, engine()) : nullptr;
  Bytes out(2 * coord);
  size_t n = out.size();
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, out.data(), &n, data, len) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  s->signing = false;
  if (!ok) DONE(CKR_FUNCTION_FAILED, detail);
  memcpy(sig, out.data(), out_len);
  *sig_len = out_len;
  DONE(CKR_OK, detail);
}

EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM* m) {
  ENTER("C_DigestInit");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (m == nullptr) DONE(CKR_ARGUMENTS_BAD);
  const EVP_MD* md = slot_has(s->slot, m->mechanism) ? digest_of(m->mechanism) : nullptr;
  if (md == nullptr) DONE(CKR_MECHANISM_INVALID, mech_str(m->mechanism));
  if (s->digest != nullptr) DONE(CKR_OPERATION_ACTIVE, mech_str(m->mechanism));
  s->digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(s->digest, md, m->mechanism == CKM_SHA_1 ? nullptr : engine());
  DONE(CKR_OK, mech_str(m->mechanism));
}

static CK_RV digest_final(Session* s, CK_BYTE* out, CK_ULONG* out_len) {
  const CK_ULONG n = static_cast<CK_ULONG>(EVP_MD_CTX_size(s->digest));
  if (out == nullptr) {
    *out_len = n;
    return CKR_OK;
  }
  if (*out_len < n) {
    *out_len = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  unsigned int got = 0;
  EVP_DigestFinal_ex(s->digest, out, &got);
  *out_len = got;
  EVP_MD_CTX_free(s->digest);
  s->digest = nullptr;
  return CKR_OK;
}

EXPORT CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE* data, CK_ULONG len, CK_BYTE* out, CK_ULONG* out_len) {
  ENTER("C_Digest");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (s->digest == nullptr) DONE(CKR_OPERATION_NOT_INITIALIZED);
  std::string detail = "data_len=" + std::to_string(len);
  if (out == nullptr || *out_len < static_cast<CK_ULONG>(EVP_MD_CTX_size(s->digest))) DONE(digest_final(s, out, out_len), detail);
  if (len != 0) EVP_DigestUpdate(s->digest, data, len);
  DONE(digest_final(s, out, out_len), detail);
}

EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE* data, CK_ULONG len) {
  ENTER("C_DigestUpdate");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (s->digest == nullptr) DONE(CKR_OPERATION_NOT_INITIALIZED);
  if (len != 0) EVP_DigestUpdate(s->digest, data, len);
  DONE(CKR_OK, "data_len=" + std::to_string(len));
}

EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG* out_len) {
  ENTER("C_DigestFinal");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  if (s->digest == nullptr) DONE(CKR_OPERATION_NOT_INITIALIZED);
  DONE(digest_final(s, out, out_len));
}

EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE* t, CK_ULONG n,
                         CK_OBJECT_HANDLE* out) {
  ENTER("C_DeriveKey");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  std::string detail = mech_str(m->mechanism) + " " + attr_list(t, n) + " param_len=" + std::to_string(m->ulParameterLen);
  if (!slot_has(s->slot, m->mechanism) || (m->mechanism != CKM_GOSTR3410_DERIVE && m->mechanism != kDerive12))
    DONE(CKR_MECHANISM_INVALID, detail);
  auto it = g_token->objects.find(base);
  if (it == g_token->objects.end() || !visible(it->second, *s)) DONE(CKR_KEY_HANDLE_INVALID, detail);
  Bytes pub, ukm;
  const auto* p = static_cast<const uint8_t*>(m->pParameter);
  if (m->mechanism == CKM_GOSTR3410_DERIVE) {
    if (m->ulParameterLen != sizeof(CK_ULONG) * 5 || p == nullptr) DONE(CKR_MECHANISM_PARAM_INVALID, detail);
    const auto* q = static_cast<const CK_ULONG*>(m->pParameter);
    pub.assign(reinterpret_cast<const uint8_t*>(q[1]), reinterpret_cast<const uint8_t*>(q[1]) + q[2]);
    ukm.assign(reinterpret_cast<const uint8_t*>(q[3]), reinterpret_cast<const uint8_t*>(q[3]) + q[4]);
  } else {
    uint32_t kdf, pl, ul;
    if (p == nullptr || m->ulParameterLen < 12) DONE(CKR_MECHANISM_PARAM_INVALID, detail);
    memcpy(&kdf, p, 4);
    memcpy(&pl, p + 4, 4);
    if (m->ulParameterLen < 12 + pl) DONE(CKR_MECHANISM_PARAM_INVALID, detail);
    pub.assign(p + 8, p + 8 + pl);
    memcpy(&ul, p + 8 + pl, 4);
    if (m->ulParameterLen != 12 + pl + ul) DONE(CKR_MECHANISM_PARAM_INVALID, detail);
    ukm.assign(p + 12 + pl, p + 12 + pl + ul);
  }
  const Obj& base_obj = it->second;
  const int key_nid = key_nid_of(base_obj);
  const size_t coord = coord_of(key_nid);
  if (pub.size() != 2 * coord) DONE(CKR_MECHANISM_PARAM_INVALID, detail);
  EVP_PKEY* mine = private_of(base_obj);
  EVP_PKEY* peer = gost_key(key_nid, nid_of_der(base_obj.a.at(CKA_GOSTR3410_PARAMS)), nullptr);
  Bytes key(64);
  size_t klen = 0;
  bool ok = mine != nullptr && peer != nullptr;
  if (ok) {
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(peer));
    // The generated private half goes first: with it, setting the peer's point fails the key check.
    EC_KEY_set_private_key(ec, nullptr);
    BIGNUM* x = BN_lebin2bn(pub.data(), static_cast<int>(coord), nullptr);
    BIGNUM* y = BN_lebin2bn(pub.data() + coord, static_cast<int>(coord), nullptr);
    ok = EC_KEY_set_public_key_affine_coordinates(ec, x, y) == 1;
    BN_free(x);
    BN_free(y);
  }
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(mine, engine()) : nullptr;
  ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
       EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()), ukm.data()) > 0 &&
       EVP_PKEY_derive(ctx, nullptr, &klen) > 0 && klen <= key.size() && EVP_PKEY_derive(ctx, key.data(), &klen) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(peer);
  if (!ok) DONE(CKR_FUNCTION_FAILED, detail);
  key.resize(klen);
  Obj o;
  o.slot = s->slot;
  o.space = space_of(s->slot);
  o.a[CKA_CLASS] = ulong_bytes(CKO_SECRET_KEY);
  apply(o, t, n);
  o.a[CKA_VALUE] = key;
  if (o.flag(CKA_TOKEN) && !logged_user(s->slot)) DONE(CKR_USER_NOT_LOGGED_IN, detail);
  *out = add_object(o, h);
  DONE(CKR_OK, detail);
}

EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE* out, CK_ULONG len) {
  ENTER("C_GenerateRandom");
  CK_RV rv;
  if (session_of(h, rv) == nullptr) DONE(rv);
  RAND_bytes(out, static_cast<int>(len));
  DONE(CKR_OK);
}

EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE*, CK_ULONG) {
  ENTER("C_SeedRandom");
  CK_RV rv;
  if (session_of(h, rv) == nullptr) DONE(rv);
  DONE(CKR_OK);
}

static CK_RV unsupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  static bool filled = false;
  if (!filled) {
    void** slots = reinterpret_cast<void**>(&g_list.C_Initialize);
    const size_t count = (sizeof(g_list) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void*);
    for (size_t i = 0; i < count; ++i) slots[i] = reinterpret_cast<void*>(&unsupported);
    g_list.version = {2, 40};
    g_list.C_Initialize = C_Initialize;
    g_list.C_Finalize = C_Finalize;
    g_list.C_GetInfo = C_GetInfo;
    g_list.C_GetFunctionList = C_GetFunctionList;
    g_list.C_GetSlotList = C_GetSlotList;
    g_list.C_GetSlotInfo = C_GetSlotInfo;
    g_list.C_GetTokenInfo = C_GetTokenInfo;
    g_list.C_GetMechanismList = C_GetMechanismList;
    g_list.C_GetMechanismInfo = C_GetMechanismInfo;
    g_list.C_OpenSession = C_OpenSession;
    g_list.C_CloseSession = C_CloseSession;
    g_list.C_CloseAllSessions = C_CloseAllSessions;
    g_list.C_GetSessionInfo = C_GetSessionInfo;
    g_list.C_Login = C_Login;
    g_list.C_Logout = C_Logout;
    g_list.C_InitPIN = C_InitPIN;
    g_list.C_SetPIN = C_SetPIN;
    g_list.C_FindObjectsInit = C_FindObjectsInit;
    g_list.C_FindObjects = C_FindObjects;
    g_list.C_FindObjectsFinal = C_FindObjectsFinal;
    g_list.C_GetAttributeValue = C_GetAttributeValue;
    g_list.C_SetAttributeValue = C_SetAttributeValue;
    g_list.C_CreateObject = C_CreateObject;
    g_list.C_DestroyObject = C_DestroyObject;
    g_list.C_GenerateKeyPair = C_GenerateKeyPair;
    g_list.C_SignInit = C_SignInit;
    g_list.C_Sign = C_Sign;
    g_list.C_DigestInit = C_DigestInit;
    g_list.C_Digest = C_Digest;
    g_list.C_DigestUpdate = C_DigestUpdate;
    g_list.C_DigestFinal = C_DigestFinal;
    g_list.C_DeriveKey = C_DeriveKey;
    g_list.C_GenerateRandom = C_GenerateRandom;
    g_list.C_SeedRandom = C_SeedRandom;
    filled = true;
  }
  *out = &g_list;
  return CKR_OK;
}

// Faults and state from a test: "fail NAME N RV" (the N-th call from now answers RV),
// "seq NAME RV,RV..." (the next calls answer these), "remove SLOT", "close_all", "flag NAME [VALUE]",
// "unflag NAME", "overlap?" (1 when two calls were ever inside at once), "calls NAME" (the count).
EXPORT long p11token_control(const char* command) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (g_token == nullptr || command == nullptr) return -1;
  std::stringstream ss(command);
  std::string verb, name, arg;
  ss >> verb >> name >> arg;
  if (verb == "fail") {
    Fault f;
    f.skip = num(arg.empty() ? "1" : arg) - 1;
    std::string rv;
    ss >> rv;
    f.seq = {num(rv)};
    g_token->conf.faults[name] = f;
    return 0;
  }
  if (verb == "seq") {
    Fault f;
    std::stringstream vs(arg);
    std::string w;
    while (std::getline(vs, w, ',')) f.seq.push_back(num(w));
    g_token->conf.faults[name] = f;
    return 0;
  }
  if (verb == "remove") {
    g_token->removed.insert(num(name));
    return 0;
  }
  if (verb == "close_all") {
    std::vector<CK_SESSION_HANDLE> all;
    for (auto& [h, s] : g_token->sessions) all.push_back(h);
    for (CK_SESSION_HANDLE h : all) end_session(h);
    return 0;
  }
  if (verb == "flag") {
    g_token->conf.flags[name] = arg;
    return 0;
  }
  if (verb == "unflag") {
    g_token->conf.flags.erase(name);
    return 0;
  }
  if (verb == "overlap?") return g_overlap ? 1 : 0;
  if (verb == "calls") return static_cast<long>(g_token->calls[name]);
  return -1;
}

#ifdef P11TOKEN_VENDOR

// ---- the token makers' extensions ----

static int g_extended_list_marker;

EXPORT CK_RV C_EX_GetFunctionListExtended(void** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_extended_list_marker;
  return CKR_OK;
}

EXPORT CK_RV C_EX_GetTokenInfoExtended(CK_SLOT_ID id, uint8_t* rec) {
  ENTER("C_EX_GetTokenInfoExtended");
  const SlotConf* s = slot_conf(id);
  if (s == nullptr || rec == nullptr) DONE(CKR_SLOT_ID_INVALID);
  uint64_t size = 0;
  memcpy(&size, rec, 8);
  if (size != 240) DONE(CKR_ARGUMENTS_BAD);
  const PinState& p = g_token->pins[id];
  auto put = [rec](size_t off, uint64_t v) { memcpy(rec + off, &v, 8); };
  put(8, s->token_type);
  put(40, s->rt_flags);
  put(48, s->pin_max);
  put(56, s->pin_min);
  put(88, s->so_tries > p.so_fails ? s->so_tries - p.so_fails : 0);
  put(104, s->user_tries > p.user_fails ? s->user_tries - p.user_fails : 0);
  DONE(CKR_OK);
}

EXPORT CK_RV C_EX_SlotManage(CK_SLOT_ID id, CK_ULONG mode, void* value) {
  ENTER("C_EX_SlotManage");
  const SlotConf* s = slot_conf(id);
  if (s == nullptr) DONE(CKR_SLOT_ID_INVALID);
  if (mode == 0x82) {
    auto* rec = static_cast<CK_ULONG*>(value);  // {ids, count}
    if (s->applets.empty()) DONE(CKR_FUNCTION_NOT_SUPPORTED);
    auto* ids = reinterpret_cast<CK_ULONG*>(rec[0]);
    if (ids != nullptr) {
      if (rec[1] < s->applets.size()) DONE(CKR_BUFFER_TOO_SMALL);
      std::copy(s->applets.begin(), s->applets.end(), ids);
    }
    rec[1] = s->applets.size();
    DONE(CKR_OK);
  }
  if (mode == 0x83) {
    CK_ULONG applet = *static_cast<CK_ULONG*>(value);
    if (std::find(s->applets.begin(), s->applets.end(), applet) == s->applets.end()) DONE(CKR_ARGUMENTS_BAD);
    g_token->applet[id] = applet;
    DONE(CKR_OK, "applet=" + std::to_string(applet));
  }
  DONE(CKR_ARGUMENTS_BAD);
}

EXPORT CK_RV C_EX_UnblockUserPIN(CK_SESSION_HANDLE h) {
  ENTER("C_EX_UnblockUserPIN");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  auto li = g_token->logged.find(s->slot);
  if (li == g_token->logged.end() || li->second != CKU_SO) DONE(CKR_USER_NOT_LOGGED_IN);
  g_token->pins[s->slot].user_fails = 0;
  save_state();
  DONE(CKR_OK);
}

static CK_RV JC_KT2_ReadExtInfo(CK_SLOT_ID id, uint8_t* rec) {
  ENTER("JC_KT2_ReadExtInfo");
  const SlotConf* s = slot_conf(id);
  if (s == nullptr || rec == nullptr) DONE(CKR_SLOT_ID_INVALID);
  const PinState& p = g_token->pins[id];
  auto put = [rec](size_t off, uint64_t v) { memcpy(rec + off, &v, 8); };
  put(108, s->user_tries);
  put(116, p.user_fails);
  put(142, s->so_tries);
  put(150, p.so_fails);
  DONE(CKR_OK);
}

static uint8_t g_jc_list[200];

EXPORT CK_RV JC_GetFunctionList(void** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  g_jc_list[0] = 1;
  g_jc_list[1] = 0;
  auto fn = &JC_KT2_ReadExtInfo;
  memcpy(g_jc_list + 170, &fn, sizeof(fn));
  *list = g_jc_list;
  return CKR_OK;
}

EXPORT CK_RV C_ISBC_GetPinCounter(CK_SESSION_HANDLE h, CK_ULONG kind, CK_BYTE* count) {
  ENTER("C_ISBC_GetPinCounter");
  CK_RV rv;
  Session* s = session_of(h, rv);
  if (s == nullptr) DONE(rv);
  const SlotConf* c = slot_conf(s->slot);
  const PinState& p = g_token->pins[s->slot];
  *count = static_cast<CK_BYTE>(kind == 1 ? c->user_tries - std::min(p.user_fails, c->user_tries)
                                          : c->so_tries - std::min(p.so_fails, c->so_tries));
  DONE(CKR_OK);
}

#endif

}  // extern "C"
