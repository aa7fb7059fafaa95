/* Records the provider side hands to the key carrier core: the provider context of a provider
   handle and the container handle of an acquired container. The provider core fills them; until
   it exists, the carrier core's harness does. */
#ifndef AZU_CAPI_PROVIDER_RECORDS_H
#define AZU_CAPI_PROVIDER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "azu/support/callctx.h"
#include "azu/support/sync.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KCAR_CONTEXT;
struct KCAR_CURRENT_PARAMS;

/* Provider flags the carrier core reads. */
#define PROV_FLAG_NEWKEYSET 0x08u
#define PROV_FLAG_DELETEKEYSET 0x10u
#define PROV_FLAG_MACHINE_KEYSET 0x20u
#define PROV_FLAG_SILENT 0x40u

/* The random generator: generate(call, gen, buf, len, 0, p1, p2, p3) -> status. */
typedef uint32_t (*prov_generate_fn)(RZ_CALL_CTX_* call, void* gen, unsigned char* buf, uint32_t len,
                                     uint32_t zero, void* p1, void* p2, void* p3);
typedef struct PROV_RANDOM_GENERATOR {
  prov_generate_fn generate;
  void* gen; /* the generator state (a PRSG of the kit) */
} PROV_RANDOM_GENERATOR;

/* The provider's hash, HMAC, symmetric-key hash and session-key operations used by carriers. */
typedef uint32_t (*prov_hash_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t algid, const unsigned char* data,
                                 size_t len, unsigned char* out, size_t* out_len);
typedef uint32_t (*prov_hmac_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t algid, const unsigned char* key,
                                 size_t key_len, const unsigned char* data, size_t len, unsigned char* out,
                                 size_t* out_len);
typedef uint32_t (*prov_key_hash_fn)(RZ_CALL_CTX_* call, void* prov, void* key, unsigned char* out,
                                     size_t* out_len);
typedef uint32_t (*prov_session_key_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t op, void* key, void* data,
                                        size_t len);
/* Keyed derivation and expansion: KDF_TREE with the HMAC of hash_alg, the counter in counter_bytes
   bytes, out_len bytes of output. */
typedef uint32_t (*prov_kdf_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t hash_alg, const unsigned char* key,
                                size_t key_len, const unsigned char* label, size_t label_len,
                                const unsigned char* seed, size_t seed_len, uint32_t counter_bytes,
                                unsigned char* out, size_t out_len);
typedef uint32_t (*prov_pbkdf2_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t hash_alg, const unsigned char* password,
                                   size_t password_len, const unsigned char* salt, size_t salt_len,
                                   uint32_t iterations, unsigned char* out, size_t out_len);
/* Session keys and MAC objects are the kit's objects (azu::crypto::SessionKey, MacObject): the
   creation functions fill the object out points to, destruction wipes it. */
typedef uint32_t (*prov_create_key_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t alg, const unsigned char* key,
                                       size_t key_len, void* out);
typedef uint32_t (*prov_duplicate_key_fn)(RZ_CALL_CTX_* call, void* prov, const void* key, void* out);
typedef void (*prov_destroy_fn)(RZ_CALL_CTX_* call, void* prov, void* object);
typedef uint32_t (*prov_create_mac_fn)(RZ_CALL_CTX_* call, void* prov, uint32_t mac_alg, const void* key, void* out);
/* The RSA completion of a carrier's private operation: 0 when out^e = in mod n (all big-endian of
   len bytes, e the public exponent), else 0x80090020. */
typedef uint32_t (*prov_rsa_complete_fn)(RZ_CALL_CTX_* call, void* prov, const unsigned char* n, uint32_t e,
                                         const unsigned char* in, const unsigned char* out, size_t len);
typedef struct PROV_FUNCTION_BLOCK {
  prov_hash_fn hash;
  prov_hmac_fn hmac;
  prov_key_hash_fn symmetric_key_hash;
  prov_session_key_fn session_key;
  prov_kdf_fn keyed_derivation;
  prov_kdf_fn keyed_expansion;
  prov_pbkdf2_fn pbkdf2;
  prov_create_key_fn create_session_key;
  prov_duplicate_key_fn duplicate_key;
  prov_destroy_fn destroy_key;
  prov_create_mac_fn create_mac;
  prov_destroy_fn destroy_mac;
  prov_rsa_complete_fn rsa_complete;
} PROV_FUNCTION_BLOCK;

typedef struct PROV_INFO {
  const char* name;
  uint32_t type;
} PROV_INFO;

/* The window context for dialogs of a provider context (null when there is none). */
typedef void* (*prov_window_context_fn)(void* prov);

typedef struct PROV_CONTEXT {
  struct KCAR_CONTEXT* manager;      /* the carrier manager, made on first use */
  RZC_RWLOCK_ reader_lock;           /* guards manager */
  int rwlock_kind;                   /* handed to every RZC_RWLOCK_INIT */
  uint32_t protection_level;         /* 1 to 4 */
  void* trace_ctx;
  uint32_t flags;                    /* PROV_FLAG_* */
  prov_window_context_fn window_context;
  PROV_INFO info;
  PROV_RANDOM_GENERATOR random;
  const PROV_FUNCTION_BLOCK* functions;
  struct KCAR_CURRENT_PARAMS* param226_carrier; /* the carrier context of parameter 226 */
  /* The context information the CryptoAPI layer handed over on acquire (for the client id). */
  const unsigned char* context_info;
  size_t context_info_len;
} PROV_CONTEXT;

typedef struct CONTAINER_HANDLE {
  uint32_t acquire_flags;
  uint64_t client_id;                       /* 0 until set */
  struct KCAR_CURRENT_PARAMS* carrier;      /* the carrier context of the open container */
  uint32_t check_carrier;                   /* check the carrier on use */
  const char* ReaderDefault;                /* the provider's default reader, or null */
  PROV_RANDOM_GENERATOR random;
  void* window_context;
  PROV_CONTEXT* prov;
} CONTAINER_HANDLE;

#ifdef __cplusplus
}
#endif

#endif
