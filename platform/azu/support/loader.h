/* Binding libraries and functions by name. A library the program links in is registered by name
   and answers the process handle; functions of linked-in modules are registered with
   AZU_EXPORT_SYMBOL so that a by-name lookup finds them without a shared library. */
#ifndef AZU_SUPPORT_LOADER_H
#define AZU_SUPPORT_LOADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The handle of a library by name: the configured \config\Apppath\<name> replaces the name; a
   registered linked-in library answers the process handle; otherwise the library is opened
   (immediate binding, local symbols). Null when it cannot be opened. flags are recorded for the
   trace only. */
void* support_load_library_registry(const char* name, uint32_t flags);

/* The address of a function: the library of the handle first (a null handle skips this step),
   then the registered functions, then the whole program. Null when none has it. */
void* support_load_library_getaddr(void* handle, const char* symbol);

/* The address of a function of the handle's library alone: a library opened by name is searched
   by itself, so that a missing entry point counts as not found; the process handle (a linked-in
   library) follows the rule of support_load_library_getaddr. Null for a null handle. */
void* support_load_library_getaddr_in(void* handle, const char* symbol);

/* Bound libraries stay loaded for the life of the process: this does nothing. */
void support_unload_library_registry(void* handle);

/* Registers the name of a library the program links in (for example "vuzovud20.so"). 0; 87 for
   a null or empty name. */
uint32_t support_register_linked_library(const char* name);

/* Registers a function for the by-name lookup. 0; 87 for a null name or address. A second
   registration of a name replaces the first. */
uint32_t support_register_symbol(const char* name, void* address);

/* Registers fn under the name of the token name when the program starts:
   AZU_EXPORT_SYMBOL(hdimage_reader_get_table, hdimage_reader_get_table_impl).
   The registration lives in the object file that uses the macro: that file must be linked in
   (a static library member nothing else refers to is left out by the linker). */
#define AZU_EXPORT_SYMBOL(name, fn)                                                     \
  __attribute__((constructor)) static void azu_export_symbol_##name(void) {             \
    support_register_symbol(#name, (void*)(fn));                                        \
  }

#ifdef __cplusplus
}
#endif

#endif
