// Drives one PKCS #11 token reader through the reader layer as the key carrier core does, and
// reports what each carrier operation costs the token library.
//
//   p11bench count READER PIN [--keys N] [--agreement] [--hash ALGID] [--key ALGID OID]
//       makes N key pairs on the token (not counted), then prints one line per operation:
//       "<operation>\t<PKCS #11 calls>", the calls counted from the carrier's call-level trace
//       lines (VELMORAGOST_TRACE must include 0x08); --show lists each row's calls on stderr.
//   p11bench time READER PIN LIBRARY [--signatures N] [--rounds R]
//       makes a P-256 key pair through the reader layer; each round, N ECDSA signatures with it
//       through the reader layer, then N bare C_SignInit/C_Sign pairs on the same key in the same
//       process: "round\t<reader s>\t<bare s>"; the key pair is deleted at the end.
//
// The home (VELMORAGOST_HOME) must already bind the library (rdrtool pkcs11 LIBRARY).
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "p11/pkcs11_std.h"

namespace {

constexpr uint32_t kUser = 0x20;
constexpr uint32_t kSignatureKey = 2;
constexpr uint32_t kExchangeKey = 1;
constexpr uint32_t kAllPermissions = 0x3F;

struct Failure {
  std::string what;
  uint32_t status;
};

void check(const char* what, uint32_t st) {
  if (st != 0) throw Failure{what, st};
}

// The carrier's PKCS #11 calls: the trace line written before each one ("C_X ... call from LIB",
// or "C_X call" for the vendor entry points looked up at binding).
struct CallCounter {
  unsigned long calls = 0;
  bool show = false;  // each counted call to stderr
  static void sink(void* arg, unsigned level, const char* line) {
    if (!(level & SUPPORT_TRACE_CALL)) return;
    const char* text = std::strstr(line, "): ");
    if (text == nullptr) return;
    text += 3;
    if (std::strncmp(text, "C_", 2) != 0 && std::strncmp(text, "JC_", 3) != 0) return;
    const size_t n = std::strlen(text);
    if (std::strstr(text, "call from ") == nullptr && !(n > 5 && std::strcmp(text + n - 5, " call") == 0)) return;
    auto* self = static_cast<CallCounter*>(arg);
    ++self->calls;
    if (self->show) std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::strcspn(text, " (")), text);
  }
};

struct Reader {
  TSupSysList_* list = nullptr;
  TSupSysContext_* c = nullptr;
  explicit Reader(const std::string& name) {
    check("support_load_library", support_load_library());
    check("rdr_register_start", rdr_register_start(&list));
    rdr_register_all(list);  // readers of other modules may fail; the token's is looked up below
    check("the reader", supsys_parse_internal_name(list, name.c_str(), &c));
  }
  ~Reader() {
    if (c != nullptr) {
      rdr_unlock(c);
      supsys_context_free(c);
    }
    if (list != nullptr) supsys_unregister_all(list, 1);
  }
};

std::string key_name(unsigned i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bench-%03u", i);
  return buf;
}

// A key pair made through the reader layer; its point (X at 0, Y at 64) when asked.
void make_key(TSupSysContext_* c, const std::string& name, uint32_t algid, const char* oid, uint32_t spec,
              unsigned char* point = nullptr) {
  unsigned char scratch[128];
  check("folder open (create)", rdr_folder_open(c, 1, name.c_str()));
  uint32_t state = 0;
  check("key generation", rdr_crypt_simple_key_gen(c, algid, oid, 0, spec, spec == kExchangeKey ? 1 : 0, algid,
                                                   nullptr, 0, kAllPermissions, &state,
                                                   point != nullptr ? point : scratch));
  check("folder close", rdr_folder_close(c));
}

struct Options {
  unsigned keys = 20;
  bool agreement = false;
  uint32_t hash_alg = 0x8021;
  uint32_t key_alg = 0x2E49;
  std::string key_oid = "1.2.643.7.1.2.1.1.1";
  unsigned signatures = 200;
  unsigned rounds = 5;
  bool show = false;
};

int count(const std::string& reader, const std::string& pin, const Options& o) {
  CallCounter counter;
  counter.show = o.show;
  support_trace_set_sink(&CallCounter::sink, &counter);
  Reader r(reader);
  TSupSysContext_* c = r.c;
  auto row = [&](const char* name, auto&& op) {
    const unsigned long before = counter.calls;
    if (o.show) std::fprintf(stderr, "%s:\n", name);
    op();
    std::printf("%s\t%lu\n", name, counter.calls - before);
    std::fflush(stdout);
  };
  uint32_t applets = 0;
  check("lock", rdr_lock(c, nullptr));
  row("connect", [&] { check("connect", rdr_connect_carrier(c, &applets)); });
  check("select", rdr_select_applet(c, 0));
  uint32_t fkc = 0;
  check("carrier flags", rdr_get_fkc_flags(c, &fkc));  // what the core asks at every selection
  // The core brackets each operation with lock and unlock; the first selection after a lock
  // checks the session that is still open.
  check("unlock", rdr_unlock(c));
  check("lock", rdr_lock(c, nullptr));
  row("applet selection (live session)", [&] { check("select", rdr_select_applet(c, 0)); });
  uint32_t tries = 0;
  row("login", [&] { check("login", rdr_login_ex(c, kUser, pin.c_str(), &tries)); });
  for (unsigned i = 0; i < o.keys; ++i) make_key(c, key_name(i), o.key_alg, o.key_oid.c_str(), kSignatureKey);
  unsigned char peer[128] = {};
  if (o.agreement) {
    make_key(c, "bench-peer", o.key_alg, o.key_oid.c_str(), kSignatureKey, peer);
    make_key(c, "bench-x", 0xAA46, "1.2.643.7.1.2.1.1.1", kExchangeKey);
  }
  make_key(c, "bench-del", o.key_alg, o.key_oid.c_str(), kSignatureKey);
  row("folder enumeration", [&] {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    check("enum open", rdr_folder_enum_open(c, &e, &longest, nullptr, 0));
    std::vector<char> buf(longest + 2);
    while (rdr_folder_enum_next(e, buf.data()) == 0) {
    }
    check("enum close", rdr_folder_enum_close(e));
  });
  row("folder open", [&] { check("folder open", rdr_folder_open(c, 0, key_name(0).c_str())); });
  const size_t hash_len = o.key_alg == 0x2E3D ? 64 : 32;
  std::vector<unsigned char> hash(hash_len, 0x5A);
  unsigned char s1[64], s2[64];
  uint64_t l1 = 0, l2 = 0;
  check("signature", rdr_crypt_signature(c, kSignatureKey, 0, nullptr, hash.data(), hash.size(), s1, &l1, s2, &l2));
  row("signature", [&] {
    check("signature", rdr_crypt_signature(c, kSignatureKey, 0, nullptr, hash.data(), hash.size(), s1, &l1, s2, &l2));
  });
  row("hash in three pieces", [&] {
    TRdrHash* h = nullptr;
    check("hash init", rdr_crypt_hash_init(c, o.hash_alg, &h));
    std::vector<unsigned char> data(3000, 0xA5);
    size_t done = 0;
    for (int i = 0; i < 3; ++i) check("hash data", rdr_crypt_hash_data(c, h, data.data() + 1000 * i, 1000, &done));
    unsigned char v[64];
    size_t vl = sizeof v;
    check("hash value", rdr_crypt_hash_getval(c, h, v, &vl));
    check("hash destroy", rdr_crypt_hash_destroy(c, h));
  });
  check("folder close", rdr_folder_close(c));
  if (o.agreement) {
    check("folder open", rdr_folder_open(c, 0, "bench-x"));
    const unsigned char ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char out[32];
    uint64_t out_len = sizeof out;
    row("agreement", [&] {
      check("agreement", rdr_crypt_agreement(c, kExchangeKey, 0, peer, 32, ukm, sizeof ukm, nullptr, 0, out, &out_len));
    });
    check("folder close", rdr_folder_close(c));
  }
  check("folder open", rdr_folder_open(c, 0, "bench-del"));
  row("container deletion", [&] { check("deletion", rdr_folder_clear(c)); });
  rdr_folder_close(c);
  support_trace_set_sink(nullptr, nullptr);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int time_signatures(const std::string& reader, const std::string& pin, const std::string& library, const Options& o) {
  Reader r(reader);
  TSupSysContext_* c = r.c;
  uint32_t applets = 0;
  check("lock", rdr_lock(c, nullptr));
  check("connect", rdr_connect_carrier(c, &applets));
  check("select", rdr_select_applet(c, 0));
  uint32_t tries = 0;
  check("login", rdr_login_ex(c, kUser, pin.c_str(), &tries));
  make_key(c, "bench-ec", 0x2203, "1.2.840.10045.3.1.7", kSignatureKey);
  check("folder open", rdr_folder_open(c, 0, "bench-ec"));
  unsigned char hash[32];
  for (unsigned i = 0; i < sizeof hash; ++i) hash[i] = static_cast<unsigned char>(i * 7 + 1);
  unsigned char s1[64], s2[64];
  uint64_t l1 = 0, l2 = 0;
  check("signature", rdr_crypt_signature(c, kSignatureKey, 0, nullptr, hash, sizeof hash, s1, &l1, s2, &l2));

  // The same key by its CKA_ID (the container name and a NUL), on a session of our own: the
  // library's login is the application's, so the session is logged in already.
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto get = lib != nullptr ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(lib, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK) throw Failure{"the library's function list", 0};
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) throw Failure{"C_GetSlotList", 0};
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
    throw Failure{"C_OpenSession", 0};
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  const char id[] = "bench-ec";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(id), sizeof id}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (f->C_FindObjectsInit(s, t, 2) != CKR_OK || f->C_FindObjects(s, &key, 1, &found) != CKR_OK || found != 1)
    throw Failure{"the private key", 0};
  f->C_FindObjectsFinal(s);
  CK_MECHANISM m = {CKM_ECDSA, nullptr, 0};
  unsigned char sig[128];
  // Round by round, so that a change in the machine's load falls on both alike.
  for (unsigned round = 0; round < o.rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < o.signatures; ++i)
      check("signature", rdr_crypt_signature(c, kSignatureKey, 0, nullptr, hash, sizeof hash, s1, &l1, s2, &l2));
    const double through_reader = seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < o.signatures; ++i) {
      CK_ULONG sl = sizeof sig;
      if (f->C_SignInit(s, &m, key) != CKR_OK || f->C_Sign(s, hash, sizeof hash, sig, &sl) != CKR_OK)
        throw Failure{"C_SignInit/C_Sign", 0};
    }
    std::printf("round\t%.6f\t%.6f\n", through_reader, seconds_since(start));
  }
  f->C_CloseSession(s);
  dlclose(lib);
  rdr_folder_clear(c);
  rdr_folder_close(c);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: p11bench count READER PIN [--keys N] [--agreement] [--hash ALGID] [--key ALGID OID] [--show]\n"
               "       p11bench time READER PIN LIBRARY [--signatures N] [--rounds R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  Options o;
  std::vector<std::string> rest;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keys" && i + 1 < argc) o.keys = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--signatures" && i + 1 < argc) o.signatures = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--hash" && i + 1 < argc) o.hash_alg = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--rounds" && i + 1 < argc) o.rounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--agreement") o.agreement = true;
    else if (a == "--show") o.show = true;
    else if (a == "--key" && i + 2 < argc) {
      o.key_alg = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
      o.key_oid = argv[++i];
    } else rest.push_back(a);
  }
  try {
    if (mode == "count" && rest.empty()) return count(argv[2], argv[3], o);
    if (mode == "time" && rest.size() == 1) return time_signatures(argv[2], argv[3], rest[0], o);
  } catch (const Failure& f) {
    std::fprintf(stderr, "p11bench: %s failed: 0x%x\n", f.what.c_str(), f.status);
    return 1;
  }
  return usage();
}
