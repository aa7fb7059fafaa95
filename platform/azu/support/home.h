/* The app home folder and its layout. */
#ifndef AZU_SUPPORT_HOME_H
#define AZU_SUPPORT_HOME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the app home layout once per home (config/, secrets/, run/mutex/, key-store roots).
   0, or 0x80090013 when a folder cannot be made. Every other support call runs it itself. */
uint32_t support_load_library(void);

/* The app home: $VELMORAGOST_HOME, else $XDG_DATA_HOME/velmoragost_mobile, else
   ~/.local/share/velmoragost_mobile. The text stays valid until the calling thread's next call. */
const char* support_home_dir(void);

/* The app home as text into buf (null asks for the length; the length counts the NUL; 234 when
   short). */
uint32_t support_home_path(char* buf, size_t* len);

#ifdef __cplusplus
}
#endif

#endif
