/* The thread-local last error of the kit's Win32-style functions (code pages, the CryptoAPI-style
   layer). Each thread starts at 0. */
#ifndef AZU_SUPPORT_LASTERROR_H
#define AZU_SUPPORT_LASTERROR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t GetLastError(void);
void SetLastError(uint32_t err);

#ifdef __cplusplus
}
#endif

#endif
