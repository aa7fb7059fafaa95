/* Dialog time-outs, icon blobs and system message texts. */
#ifndef AZU_SUPPORT_MISC_H
#define AZU_SUPPORT_MISC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_DIALOG_TIMEOUT_DEFAULT 600 /* seconds */

/* The dialog time-out in seconds: \local\KeyDevices\dialog_timeout, else
   \config\Parameters\dialog_timeout, else 600; a negative value means INT32_MAX. Both outputs
   (either may be null) take it. Answers 0. */
uint32_t support_get_dialog_timeouts(int32_t* timeout, int32_t* timeout2);

/* Icons: opaque blobs, a 32-bit length then the bytes. support_icon_new copies len bytes (null
   with no memory or a length above 0x7FFFFFFF); support_icon_free frees one (null is fine). */
void* support_icon_new(const void* data, size_t len);
void support_icon_free(void* icon);
/* The transfer form of an icon: its length as 4 bytes, most significant first, then the bytes.
   out null asks for the length; 234 with the needed length when short; 87 for a null icon or
   len. */
uint32_t support_icon_2_net(const void* icon, void* out, size_t* len);

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

/* The system text of a status (flags FORMAT_MESSAGE_FROM_SYSTEM, optionally with IGNORE_INSERTS
   and a width), any language. Texts exist for every status of azu/status.h; another status gives
   "Unknown error 0x%08X". Answers the characters written without the NUL; 0 with last error 87
   for other flags or a null buffer, 122 when size cannot hold the text and its NUL. */
uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t message_id,
                        uint32_t language_id, char* buf, uint32_t size, va_list* args);

#ifdef __cplusplus
}
#endif

#endif
