/* Code pages: Windows-1251 (code pages 0 and 1251, every byte decodes) and UTF-8 (65001), to and
   from wide text (UTF-32 wchar_t), with the Win32 calling rules: a length of -1 means a
   NUL-terminated input whose NUL is converted and counted; an output size of 0 asks for the size;
   a short output answers 0 with last error 122; bad arguments or an unknown code page 87; invalid
   UTF-8 under MB_ERR_INVALID_CHARS 1113. */
#ifndef AZU_SUPPORT_CODEPAGE_H
#define AZU_SUPPORT_CODEPAGE_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CP_ACP 0u
#define CP_1251 1251u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_COMPOSITECHECK 0x00000200u
#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

/* The name of the provider's locale: "ru_RU.UTF-8" unless support_set_current_encoding chose
   another. A name containing "utf8" or "UTF-8" means texts are UTF-8 already. */
const char* get_current_encoding(void);
/* Selects the locale name get_current_encoding answers (for example "ru_RU.CP1251", the single-byte
   mode); null restores the default. 87 for an empty or overlong name. */
uint32_t support_set_current_encoding(const char* name);
/* Non-zero when the current encoding's texts are UTF-8; else they are Windows-1251. */
int support_current_encoding_is_utf8(void);

/* The number of wide characters written (or needed when cch is 0); 0 on failure (GetLastError). */
int MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* src, int cb, wchar_t* dst,
                        int cch);
/* The number of bytes written (or needed when cb is 0); 0 on failure (GetLastError). With code page
   65001 default_char and used_default must be null. Characters the single-byte page lacks become
   default_char (else '?') and set *used_default. */
int WideCharToMultiByte(uint32_t code_page, uint32_t flags, const wchar_t* src, int cch, char* dst,
                        int cb, const char* default_char, int* used_default);

/* Text of the current encoding to wide text and back. dst null answers the length the whole text
   needs (terminator not counted). Otherwise at most n elements are written, always terminated; the
   answer is the count written without the terminator, or (size_t)-1 for invalid input, a null src,
   n of 0, or a text that did not fit (its fitting prefix is left terminated in dst). */
size_t safe_mbsrtowcs(wchar_t* dst, const char* src, size_t n);
size_t safe_wcsrtombs(char* dst, const wchar_t* src, size_t n);

#ifdef __cplusplus
}
#endif

#endif
