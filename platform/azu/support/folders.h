/* Key-store folders from configuration-style names, and directory listing. */
#ifndef AZU_SUPPORT_FOLDERS_H
#define AZU_SUPPORT_FOLDERS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* support_nextent kinds */
#define SUPPORT_DIRENT_SKIP 0
#define SUPPORT_DIRENT_OTHER 1
#define SUPPORT_DIRENT_FOLDER 2

typedef struct support_dir support_dir;

/* "\protected_local", "\protected_global", "\protected_local\hsm_keys",
   "\protected_global\hsm_keys" (plus further elements) to a folder of the app home, creating
   missing folders (0700). buf gets the folder path (no trailing "/"); null asks for the length.
   87 for an element "." / ".." or with "/"; 2 for another root. */
uint32_t support_path2dir(const char* cfgpath, char* buf, size_t* len);

/* Opens a folder for listing; max_name_len gets the longest name the file system allows
   (1024 when it gives none). */
uint32_t support_opendir(const char* path, support_dir** dir, size_t* max_name_len);
/* The next entry: name (NUL counted in *len, 234 when short), kind 2 folder, 1 other, 0 for a
   name starting with "." or an entry that cannot be examined. 2 at the end. */
uint32_t support_nextent(support_dir* dir, char* name, size_t* len, int* kind);
uint32_t support_closedir(support_dir* dir);

/* One user per app home: nothing to switch. */
uint32_t support_thread_actualize_uids(void);
uint32_t support_thread_deactualize_uids(void);

#ifdef __cplusplus
}
#endif

#endif
