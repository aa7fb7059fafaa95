// The framework's use of the support services: library handles, getters by name, catalogues.
#include <cstring>

#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "carriers/framework/src/internal.h"

namespace carriers::fw {

void* load_library(const char* dll) {
  if (dll == nullptr || *dll == 0) return nullptr;
  return support_load_library_registry(dll, 0);
}

void* library_function(void* library, const char* name) { return support_load_library_getaddr(library, name); }

void unload_library(void* library) {
  if (library != nullptr) support_unload_library_registry(library);
}

uint32_t catalog_text(uint64_t instance, uint32_t id, char* buf, size_t* len) {
  if (instance == 0) return 4316u;
  return support_resource_string_local(reinterpret_cast<support_resource*>(instance), id, buf, len);
}

void language_update() { support_wnd_language_update(); }

}  // namespace carriers::fw
