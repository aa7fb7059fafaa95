// Binding a PKCS #11 library for a configuration path: the library path from the configuration,
// the function list, C_Initialize with the mutex callbacks, the vendors' extended lists, one
// record per configuration path for the life of the process, the token handler of the path, and
// the one table of return values.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "p11/p11.h"

namespace p11 {

// Turns a configuration path into a token handler whose library record is shared by later requests
// for the same path. create_token_handler asks the manager for the record; the manager searches
// its list and, on a miss, loads the library, initializes it and, for two vendors, fetches an
// extended function list. The vendor is told from the configured library path twice, once for the
// record and once for the handler class, and both choices must agree. The loader reports failures
// as carrier codes, and the layers above it reduce them to a null pointer.
uint32_t PKCS11_RV_TO_CSP_CODE(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return 0;
    case CKR_HOST_MEMORY: return kNoMemory;
    case CKR_DEVICE_MEMORY: return kStorageFull;
    case CKR_FUNCTION_NOT_SUPPORTED: return kNoSuchParam;
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return kAccessDenied;
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID: return kUnsupported;
    case CKR_PIN_INCORRECT:
    case P11_CKR_VENDOR_PIN_INCORRECT: return kWrongPin;
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: return kBadPinLength;
    case CKR_PIN_EXPIRED: return kUserPinChange;
    case CKR_PIN_LOCKED: return kPinBlocked;
    case CKR_USER_NOT_LOGGED_IN: return kUserLogin;
    // A pulled token is a card gone, so the key carrier core forgets the PINs it saved for it; a
    // session the library no longer knows makes the core select the applet again, which opens a
    // new one.
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT: return kCardRemoved;
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED: return kSelectAgain;
    default: return kInternal;
  }
}

bool call_trace_on() { return support_print_is(nullptr, SUPPORT_TRACE_CALL) != 0; }

// The blanks at both ends are part of the format, because the trace macro puts the word "call"
// straight after this text: the values 1 and 0 give " (0x1, 0x0) ". With call tracing off the
// result is empty and nothing is formatted.
std::string arglist(std::initializer_list<uint64_t> values) {
  if (!call_trace_on()) return std::string();
  std::string s = " (";
  char buf[32];
  bool first = true;
  for (uint64_t v : values) {
    snprintf(buf, sizeof(buf), "%s0x%llx", first ? "" : ", ", static_cast<unsigned long long>(v));
    s += buf;
    first = false;
  }
  return s + ") ";
}

// ---- configuration ----

namespace {

constexpr size_t kPathMax = 1024;

// Changes ASCII letters alone and does not depend on the locale, so other bytes of a path pass
// through as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The word must be given in lower case, since only the path is lowered. The configuration is read
// again on each call, and a path without a library entry gives an empty string, which matches no
// vendor.
bool contains_lower(const std::string& path, const char* word) {
  return lower(dll_path_by_connect(path)).find(word) != std::string::npos;
}

}  // namespace

std::string dll_path_by_connect(const std::string& path) {
  // The 11 is the length of "\pkcs11_dll", so a path of up to 1013 bytes is accepted and the
  // finished key has at most 1024.
  if (path.size() > kPathMax - 11) return std::string();
  std::string key = path + "\\pkcs11_dll";
  char buf[kPathMax] = {0};
  size_t len = sizeof(buf);
  if (support_registry_get_string(key.c_str(), buf, &len) != 0) return std::string();
  // The last byte is forced to zero so that building the string cannot run past the buffer.
  buf[sizeof(buf) - 1] = 0;
  return std::string(buf);
}

uint32_t read_long_param(const std::string& path, const char* name) {
  std::string key = path + "\\" + name;
  if (key.size() > kPathMax) return 0;
  int32_t v = 0;
  // An integer entry wins, and a boolean one is tried next and read as 1 or 0. A missing entry
  // also gives 0, so a caller cannot tell it from a stored zero and 0 has to mean the default.
  if (support_registry_get_long(key.c_str(), &v) == 0) return static_cast<uint32_t>(v);
  int b = 0;
  if (support_registry_get_bool(key.c_str(), &b) == 0) return b != 0 ? 1u : 0u;
  return 0;
}

bool IsRutoken(const std::string& path) { return contains_lower(path, "rtpkcs11ecp"); }
bool IsJaCarta(const std::string& path) { return contains_lower(path, "jcpkcs11-2"); }
bool IsESMART(const std::string& path) { return contains_lower(path, "isbc_pkcs11_main"); }

void* library_symbol(const TPkcs11ReaderDll* dll, const char* name) {
  return dll == nullptr ? nullptr : support_load_library_getaddr_in(dll->library, name);
}

// ---- C_Initialize's mutex callbacks: plain mutexes ----

namespace {

// The mutexes live in malloc'd memory: SoftHSM2 2.6 frees the mutexes it holds with free() when
// the process ends, whichever functions made them.
CK_RV cryptoki_create_mutex(void** out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  void* mem = malloc(sizeof(std::mutex));
  if (mem == nullptr) return CKR_HOST_MEMORY;
  auto* m = new (mem) std::mutex;
  *out = m;
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "cryptoki_create_mutex: %p", static_cast<void*>(m));
  return CKR_OK;
}

CK_RV cryptoki_destroy_mutex(void* m) {
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "cryptoki_destroy_mutex: %p", m);
  if (m == nullptr) return CKR_MUTEX_BAD;
  // The mutex was built by placement new in malloc'd memory, so its destructor is called by hand
  // before free; delete would not match that allocation.
  static_cast<std::mutex*>(m)->~mutex();
  free(m);
  return CKR_OK;
}

CK_RV cryptoki_lock_mutex(void* m) {
  if (m == nullptr) return CKR_MUTEX_BAD;
  static_cast<std::mutex*>(m)->lock();
  return CKR_OK;
}

CK_RV cryptoki_unlock_mutex(void* m) {
  if (m == nullptr) return CKR_MUTEX_BAD;
  static_cast<std::mutex*>(m)->unlock();
  return CKR_OK;
}

// Serves the load warning alone. The match is case-sensitive, and when it gives null the caller
// prints the library path in place of a product name.
const char* product_of(const std::string& lib) {
  if (lib.find("rtpkcs11") != std::string::npos) return "Rutoken drivers";
  if (lib.find("jcPKCS11") != std::string::npos) return "JaCarta Unified client";
  if (lib.find("isbc") != std::string::npos) return "Esmart PKI client";
  return nullptr;
}

void binding_warning(const std::string& lib, const std::string& path, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void binding_warning(const std::string& lib, const std::string& path, const char* fmt, ...) {
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof(why), fmt, ap);
  va_end(ap);
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "Cannot bind PKCS #11 module %s for %s: %s", lib.c_str(), path.c_str(), why);
}

}  // namespace

// The output is written on success only, and the record then belongs to the caller. Each failure
// after the library is loaded unloads it again before returning.
uint32_t standard_pkcs11_register_module(const std::string& path, TPkcs11ReaderDll** out) {
  std::string lib = dll_path_by_connect(path);
  if (lib.empty()) return kNotFound;
  void* handle = support_load_library_registry(lib.c_str(), 0);
  if (handle == nullptr) {
    const char* product = product_of(lib);
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING,
                  "Could not load module %s. Install %s from token developer website or unregister %s", lib.c_str(),
                  product != nullptr ? product : lib.c_str(), path.c_str());
    return kInternal;
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(support_load_library_getaddr_in(handle, "C_GetFunctionList"));
  if (get_list == nullptr) {
    binding_warning(lib, path, "no C_GetFunctionList in the library");
    support_unload_library_registry(handle);
    return kInternal;
  }
  CK_FUNCTION_LIST* list = nullptr;
  CK_RV rv = get_list(&list);
  if (rv != CKR_OK || list == nullptr) {
    binding_warning(lib, path, "C_GetFunctionList rv: 0x%lx", static_cast<unsigned long>(rv));
    support_unload_library_registry(handle);
    // A null list with CKR_OK needs its own code: the table would turn CKR_OK into 0 and report
    // success without a record.
    return rv != CKR_OK ? PKCS11_RV_TO_CSP_CODE(rv) : kInternal;
  }
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = cryptoki_create_mutex;
  args.DestroyMutex = cryptoki_destroy_mutex;
  args.LockMutex = cryptoki_lock_mutex;
  args.UnlockMutex = cryptoki_unlock_mutex;
  args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  // Each refusal changes one thing and tries again. A library that rejects the callbacks gets OS
  // locking instead, and one that then insists on creating threads gets that ban lifted, so the
  // third call can carry both changes. Any other result ends the loop at once.
  for (int i = 0; i < 3; ++i) {
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_Initialize (flags 0x%lx, callbacks %s) call from %s",
                  static_cast<unsigned long>(args.flags), args.CreateMutex != nullptr ? "yes" : "no", lib.c_str());
    rv = list->C_Initialize(&args);
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_Initialize rv: %ld", static_cast<long>(rv));
    if (rv == CKR_ARGUMENTS_BAD || rv == CKR_CANT_LOCK) {
      args.flags |= CKF_OS_LOCKING_OK;
      // The standard wants all four callbacks or none, so they are cleared together.
      args.CreateMutex = nullptr;
      args.DestroyMutex = nullptr;
      args.LockMutex = nullptr;
      args.UnlockMutex = nullptr;
    } else if (rv == CKR_NEED_TO_CREATE_THREADS) {
      args.flags &= ~static_cast<CK_FLAGS>(CKF_LIBRARY_CANT_CREATE_OS_THREADS);
    } else {
      break;
    }
  }
  // An already initialized library is usable, for example when another configuration path names
  // the same one.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    binding_warning(lib, path, "C_Initialize refused, rv: 0x%lx", static_cast<unsigned long>(rv));
    support_unload_library_registry(handle);
    return PKCS11_RV_TO_CSP_CODE(rv);
  }
  auto* rec = new (std::nothrow) TPkcs11ReaderDll;
  if (rec == nullptr) {
    list->C_Finalize(nullptr);
    support_unload_library_registry(handle);
    return kNoMemory;
  }
  rec->library = handle;
  rec->library_path = lib;
  rec->function_list = list;
  *out = rec;
  return 0;
}

namespace {

TPkcs11ReaderDll* LoadPkcs11Dll(const std::string& path) {
  TPkcs11ReaderDll* rec = nullptr;
  return standard_pkcs11_register_module(path, &rec) == 0 ? rec : nullptr;
}

// The vendor's extended list through its entry point in the library; none: no record.
TPkcs11ReaderDll* load_with_extension(const std::string& path, const char* entry) {
  // The record is handed out only with its extended list filled in, so a handler of these vendors
  // can rely on the list being there.
  TPkcs11ReaderDll* rec = LoadPkcs11Dll(path);
  if (rec == nullptr) return nullptr;
  using GetExt = CK_RV (*)(void**);
  auto fn = reinterpret_cast<GetExt>(library_symbol(rec, entry));
  if (fn == nullptr) {
    binding_warning(rec->library_path, path, "no %s in the library", entry);
    delete rec;
    return nullptr;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "%s call", entry);
  CK_RV rv = fn(&rec->extended_function_list);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "%s rv: 0x%lx", entry, static_cast<unsigned long>(rv));
  // CKR_OK with a null list is refused as well, since later calls would go through that pointer.
  if (rv != CKR_OK || rec->extended_function_list == nullptr) {
    binding_warning(rec->library_path, path, "%s rv: 0x%lx", entry, static_cast<unsigned long>(rv));
    delete rec;
    return nullptr;
  }
  return rec;
}

}  // namespace

Pkcs11DllManager* Pkcs11DllManager::GetManagerInstance() {
  // Created once, on first use, and not deleted here, so the records stay valid until the process
  // ends. A failed allocation leaves null, which create_token_handler checks.
  static Pkcs11DllManager* instance = new (std::nothrow) Pkcs11DllManager;
  return instance;
}

size_t Pkcs11DllManager::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.size();
}

TPkcs11ReaderDll* Pkcs11DllManager::mGetFunctionTable(const std::string& path) {
  // The lock is held during the whole load, so two threads asking for a new path cannot both load
  // and initialize its library.
  std::lock_guard<std::mutex> lock(mutex_);
  for (TPkcs11ReaderDll* r : list_)
    if (r->reader_key == path) return r;
  TPkcs11ReaderDll* rec = nullptr;
  if (IsRutoken(path)) {
    rec = load_with_extension(path, "C_EX_GetFunctionListExtended");
  } else if (IsJaCarta(path)) {
    rec = load_with_extension(path, "JC_GetFunctionList");
  } else {
    rec = LoadPkcs11Dll(path);
  }
  // A failure is not remembered: the next request for this path tries the load again.
  if (rec == nullptr) return nullptr;
  rec->reader_key = path;
  list_.push_back(rec);
  return rec;
}

std::shared_ptr<BaseTokenHandler> create_token_handler(const std::string& path) {
  Pkcs11DllManager* m = Pkcs11DllManager::GetManagerInstance();
  if (m == nullptr) return nullptr;
  TPkcs11ReaderDll* dll = m->mGetFunctionTable(path);
  if (dll == nullptr) return nullptr;
  std::shared_ptr<BaseTokenHandler> h;
  if (IsRutoken(path)) {
    h = std::make_shared<RutokenPkcs11TokenHandler>(dll);
  } else if (IsJaCarta(path)) {
    h = std::make_shared<JaCartaPkcs11TokenHandler>(dll);
  } else if (IsESMART(path)) {
    h = std::make_shared<EsmartPkcs11TokenHandler>(dll);
  } else {
    h = std::make_shared<Pkcs11TokenHandler>(dll);
  }
  // The option is a negative one: absent or 0 calls init(true), and labels serve as container
  // names; 1 calls init(false), and names come from identifiers. If init fails the handler is
  // dropped, but the record stays with the manager.
  if (h->init(read_long_param(path, "NoLabelsInContainerNames") == 0) != 0) return nullptr;
  return h;
}

}  // namespace p11
