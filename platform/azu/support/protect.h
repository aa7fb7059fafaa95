/* Protected values: data sealed under the app home's secret key (secrets/protect.key), as text
   "v1:" + Base64(nonce || ciphertext || tag), AES-256-GCM. */
#ifndef AZU_SUPPORT_PROTECT_H
#define AZU_SUPPORT_PROTECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seals len bytes of in into the text form (NUL counted in *outlen; null out asks for the length;
   234 when short). */
uint32_t support_protect_data(const void* in, size_t len, char* out, size_t* outlen);

/* Opens a text made by support_protect_data (text of textlen characters, no NUL needed) into out
   (*outlen bytes; null out asks for the length; 234 when short). 0x80090005 when the text is not
   a valid protected value or fails authentication. */
uint32_t support_unprotect_data(const char* text, size_t textlen, void* out, size_t* outlen);

#ifdef __cplusplus
}
#endif

#endif
