/* Message catalogues (POSIX catalogues made by gencat), the provider's paths and locale, and the
   interface language. Texts are set 1 of a catalogue, message number = text number. */
#ifndef AZU_SUPPORT_CATALOG_H
#define AZU_SUPPORT_CATALOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_PATH_MAX 1024

#define SUPPORT_LANG_RUSSIAN 0x0419u
#define SUPPORT_LANG_ENGLISH 0x0409u

/* The provider's folders. NLS = $VELMORAGOST_NLS_DIR, else the build tree's catalogue folder. */
typedef struct csp_paths {
  char install_dir[SUPPORT_PATH_MAX]; /* NLS/provider */
  char cat_dir[SUPPORT_PATH_MAX];     /* NLS/provider/cat: NLS/<locale>/LC_MESSAGES/ is
                                         cat_dir/../../<locale>/LC_MESSAGES/ */
} csp_paths;

/* 0; 87 for null; 234 when a folder name does not fit. */
uint32_t csp_get_paths(csp_paths* out);

/* setlocale(LC_ALL, ""), else C.UTF-8 when the environment names a locale that is not installed.
   0 when a locale was set, 0x80090020 otherwise. */
uint32_t support_init_locale(void);

/* A catalogue by file name ("velmoragost_provider.cat", a module's "librdr<name>.cat"). The handle
   lives as long as the process; null for a null, empty or path-like name. */
typedef struct support_resource support_resource;
support_resource* support_resource_open(const char* cat_name);

/* The provider catalogue "velmoragost_provider.cat". */
support_resource* support_resource_provider(void);
#define CSP_RESOURCE (support_resource_provider())

/* Text number n in the process language (support_resource_string) or the dialog language
   (support_resource_string_local). buf null asks for the length; lengths count the NUL; 234 with
   the needed length when short; 4316 when the catalogue or the text is absent; 87 for a null
   handle or len. The language's catalogue NLS/<ru|en>/LC_MESSAGES/<name> is read first, then the
   fallback copy NLS/provider/cat/<name>. */
uint32_t support_resource_string(support_resource* cat, uint32_t n, char* buf, size_t* len);
uint32_t support_resource_string_local(support_resource* cat, uint32_t n, char* buf, size_t* len);

/* The dialog language: 0x0419 when the message locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, the
   first one set) starts with "ru", else 0x0409. get answers the value read by the last update
   (the first call reads it). */
uint16_t support_wnd_language_get(void);
/* Reads the message locale again; answers 0. */
uint32_t support_wnd_language_update(void);

/* Non-zero when the printf conversions of text are exactly those of expected (for example
   "%s%s"): same number, order, length modifiers and conversions; flags, width and precision
   digits may differ; "%%" is text; "*" and positional ("%1$s") forms never match. A catalogue
   text must pass before it serves as a format. */
int support_resource_format_ok(const char* text, const char* expected);

#ifdef __cplusplus
}
#endif

#endif
