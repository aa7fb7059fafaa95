// Binding libraries and functions by name.
#include "azu/support/loader.h"

#include <dlfcn.h>
#include <errno.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"

namespace {

constexpr int kOpenTries = 20;

// Registrations run from constructors, before main: the tables are made on first use.
std::mutex& table_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<std::string>& linked_libraries() {
  static auto* s = new std::set<std::string>;
  return *s;
}
std::map<std::string, void*>& symbols() {
  static auto* m = new std::map<std::string, void*>;
  return *m;
}

void* process_handle() {
  static void* h = dlopen(nullptr, RTLD_NOW);
  return h;
}

// The configured application path of the name, or the name itself.
std::string configured_name(const char* name) {
  std::string path = std::string("\\config\\Apppath\\") + name;
  size_t len = 0;
  if (support_registry_get_string(path.c_str(), nullptr, &len) != AZU_OK || len <= 1) return name;
  std::vector<char> buf(len);
  if (support_registry_get_string(path.c_str(), buf.data(), &len) != AZU_OK || buf[0] == '\0') {
    return name;
  }
  return std::string(buf.data());
}

bool is_linked(const std::string& name) {
  std::lock_guard<std::mutex> lock(table_mutex());
  return linked_libraries().count(name) != 0;
}

}  // namespace

extern "C" void* support_load_library_registry(const char* name, uint32_t flags) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  std::string file = configured_name(name);
  if (is_linked(file) || is_linked(name)) return process_handle();
  void* h = nullptr;
  for (int i = 0; i < kOpenTries && h == nullptr; ++i) {
    errno = 0;
    h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr && errno != EINTR) break;
  }
  if (h == nullptr) {
    const char* why = dlerror();
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "cannot load %s (flags 0x%x): %s", file.c_str(), flags,
                  why != nullptr ? why : "unknown error");
  }
  return h;
}

extern "C" void* support_load_library_getaddr(void* handle, const char* symbol) {
  if (symbol == nullptr || symbol[0] == '\0') return nullptr;
  if (handle != nullptr) {
    void* p = dlsym(handle, symbol);
    if (p != nullptr) return p;
  }
  {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto it = symbols().find(symbol);
    if (it != symbols().end()) return it->second;
  }
  return dlsym(RTLD_DEFAULT, symbol);
}

extern "C" void* support_load_library_getaddr_in(void* handle, const char* symbol) {
  if (handle == nullptr || symbol == nullptr || symbol[0] == '\0') return nullptr;
  if (handle == process_handle()) return support_load_library_getaddr(handle, symbol);
  return dlsym(handle, symbol);
}

extern "C" void support_unload_library_registry(void* handle) { (void)handle; }

extern "C" uint32_t support_register_linked_library(const char* name) {
  if (name == nullptr || name[0] == '\0') return AZU_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(table_mutex());
  linked_libraries().insert(name);
  return AZU_OK;
}

extern "C" uint32_t support_register_symbol(const char* name, void* address) {
  if (name == nullptr || name[0] == '\0' || address == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(table_mutex());
  symbols()[name] = address;
  return AZU_OK;
}
