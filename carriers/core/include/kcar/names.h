/* Container and reader names: the name grammar, the name CRC, unique and fully qualified names. */
#ifndef KCAR_NAMES_H
#define KCAR_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "azu/support/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KCAR_MAX_NAME 260        /* container name and folder */
#define KCAR_MAX_UNIQUE 256      /* carrier unique number */
#define KCAR_MAX_READER 255      /* reader nickname */
#define KCAR_MEDIA_TYPE_SIZE 256 /* media type buffer, terminator counted */
#define KCAR_MAX_TEXT_OUT 4096   /* longest text handed out through the length protocol */

/* name_flags */
#define KCAR_NAME_CRC_VALID 0x01u
#define KCAR_NAME_NO_CONTAINER 0x02u

/* Form flags of the formatted names */
#define KCAR_FORM_UNIQUE 0x08u
#define KCAR_FORM_FQCN 0x10u

/* The fully qualified prefix: backslash, backslash, full stop, backslash. */
#define KCAR_FQCN_PREFIX "\\\\.\\"

typedef struct CARRIER_NAMES {
  char* unique;
  char* folder;
  char* name;
  char media_type[KCAR_MEDIA_TYPE_SIZE];
  uint16_t name_crc;
  uint8_t name_flags;
} CARRIER_NAMES;

typedef struct SEARCH_PATTERN {
  const char* text; /* borrowed: outlives the pattern */
  CARRIER_NAMES names;
  char* reader;
  const char* default_reader; /* borrowed */
} SEARCH_PATTERN;

/* Splits a container name (null: an empty pattern). 0; 0x8010001C a name the grammar refuses;
   0x8009001F a part too long or a suffix not of four characters; 0x8009000E. */
uint32_t search_pattern_create(RZ_CALL_CTX_* ctx, const char* text, SEARCH_PATTERN** out);
void search_pattern_destroy(RZ_CALL_CTX_* ctx, SEARCH_PATTERN* pattern);

/* The four-character suffix of a CRC: the low byte, then the high byte, as upper-case hex. */
void kcar_crc_suffix(uint16_t crc, char out[5]);

CARRIER_NAMES* carrier_names_new(RZ_CALL_CTX_* ctx);
void carrier_names_free(RZ_CALL_CTX_* ctx, CARRIER_NAMES* names);
/* Deep copy into a new record. 0, 87, 0x8009000E. */
uint32_t carrier_names_copy(RZ_CALL_CTX_* ctx, const CARRIER_NAMES* names, CARRIER_NAMES** out);
/* Frees the three texts of a record held by value and zeroes it. */
void carrier_names_clear(RZ_CALL_CTX_* ctx, CARRIER_NAMES* names);

/* media_type "\" [unique] "\" (folder "\" suffix | name). 87 without a name, 0x8009000B without a
   media type, 0x8009000E. */
uint32_t make_unique_name(RZ_CALL_CTX_* ctx, const CARRIER_NAMES* names, char** out);
/* "\\.\" reader ["\" container]. 87 without a reader, 0x8009000E. */
uint32_t make_fqcn_name(RZ_CALL_CTX_* ctx, const char* reader, const char* container, char** out);

/* An allocated copy of a decoded stored name: null when empty or longer than 260 characters. */
char* asn_get_container_name(RZ_CALL_CTX_* ctx, const char* text);

/* The (length, buffer) protocol of the name entry points: the length counts the terminator; over
   4096 gives 0x8009000B; no buffer or an in-length of 0 only stores the length; a short nonzero
   length stores the needed one and gives 234. */
uint32_t kcar_text_out(const char* text, char* buffer, uint32_t* length);

/* An allocated copy of len bytes of text (terminated), or null with no memory. */
char* kcar_strndup(RZ_CALL_CTX_* ctx, const char* text, size_t len);
char* kcar_strdup(RZ_CALL_CTX_* ctx, const char* text);

#ifdef __cplusplus
}

/* The name CRC (CRC-16/ARC over the case-folded UTF-8 form of the Windows-1251 name), continued
   from *crc. C++ linkage: the reader layer's change-mark CRC owns the C symbol of this name. */
void CRC16l(uint16_t* crc, const char* name);
/* The older CRC, used only when matching stored names. */
void CRC16l_broken(uint16_t* crc, const char* name);
#endif

#endif
