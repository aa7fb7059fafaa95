/* The configuration registry: typed values under backslash paths, kept in INI files of the app
   home. Paths are case-insensitive for ASCII letters; at most 1024 characters. */
#ifndef AZU_SUPPORT_REGISTRY_H
#define AZU_SUPPORT_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_REGISTRY_MAX_PATH 1024

/* search_open kinds */
#define SUPPORT_REGISTRY_SECTIONS 1
#define SUPPORT_REGISTRY_VALUES 2

/* check_access modes */
#define SUPPORT_REGISTRY_ACCESS_READ 1
#define SUPPORT_REGISTRY_ACCESS_WRITE 2

typedef struct support_registry_search support_registry_search;

/* Reads. 0; 2 when absent (the output stays untouched); 87 for a bad path; 1630 when the value has
   another type; 234 with the needed length when the buffer is short. A null buffer asks for the
   length. String lengths count the NUL. */
uint32_t support_registry_get_long(const char* path, int32_t* value);
uint32_t support_registry_get_bool(const char* path, int* value);
uint32_t support_registry_get_string(const char* path, char* buf, size_t* len);
uint32_t support_registry_get_hex(const char* path, unsigned char* buf, size_t* len);
/* Strings each followed by a NUL, then a final NUL. */
uint32_t support_registry_get_multi_string(const char* path, char* buf, size_t* len);

/* Writes; missing sections are created. A value of another type is replaced. */
uint32_t support_registry_put_long(const char* path, int32_t value);
uint32_t support_registry_put_string(const char* path, const char* value);
uint32_t support_registry_put_hex(const char* path, const void* data, size_t len);
uint32_t support_registry_put_bool(const char* path, int value);
/* values: strings each followed by a NUL, ended by an empty string ("a\0b\0\0"). */
uint32_t support_registry_put_multi_string(const char* path, const char* values);

/* 0, or 2 when absent. delete_section removes the whole subtree. */
uint32_t support_registry_delete_param(const char* path);
uint32_t support_registry_delete_section(const char* path);

/* 0 when the section exists, else 2. */
uint32_t support_registry_test_section(const char* path);

/* Enumerates the sub-sections (kind 1) or the values (kind 2) of a section in file order.
   max_name_len: the buffer size (NUL counted) that holds the longest name. 2 when absent. */
uint32_t support_registry_search_open(const char* path, int kind, support_registry_search** h,
                                      size_t* max_name_len);
/* The next name (not the full path); 2 at the end; 234 with the needed length when short. */
uint32_t support_registry_get_param(support_registry_search* h, char* name, size_t* len);
uint32_t support_registry_search_close(support_registry_search* h);

/* 0 when the mode (read 1 | write 2) is granted on the backing file (its folder when the file
   does not exist yet), else 5. */
uint32_t support_registry_check_access(const char* path, int mode);

#ifdef __cplusplus
}
#endif

#endif
