/* Whole-text matching with extended regular expressions. */
#ifndef AZU_SUPPORT_REGEX_H
#define AZU_SUPPORT_REGEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* *matched = 1 when the whole text matches "^(" pattern ")$" (REG_EXTENDED), else 0. 0 on
   success; 87 for a null argument or a pattern that does not compile (*matched is then 0). */
uint32_t support_regex_match(const char* text, const char* pattern, int* matched);

#ifdef __cplusplus
}
#endif

#endif
