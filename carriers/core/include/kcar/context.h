// Carrier contexts (the core's own state of a KCAR_CURRENT_PARAMS) and the per-user context cache.
#pragma once

#include <memory>

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "azu/support/callctx.h"
#include "azu/support/sync.h"
#include "kcar/lists.h"
#include "kcar/manager.h"
#include "kcar/names.h"
#include "kcar/records.h"

// Container states
#define KCAR_CSTATE_WRITTEN 0x0002u
#define KCAR_CSTATE_EXISTS 0x0004u
#define KCAR_CSTATE_NEW 0x0020u
#define KCAR_CSTATE_FOLDER_MARK1 0x0040u
#define KCAR_CSTATE_DELETED 0x0080u
#define KCAR_CSTATE_FOLDER_MARK2 0x0100u

// Reader states
#define KCAR_RSTATE_LOCKED 0x01u
#define KCAR_RSTATE_CONNECTED 0x02u
#define KCAR_RSTATE_APPLET 0x04u
#define KCAR_RSTATE_FOLDER 0x08u
#define KCAR_RSTATE_FILE 0x10u
#define KCAR_RSTATE_ENUM 0x20u

#define KCAR_MACHINE_MUTEX_PREFIX "88b93850-eea8-48a8-b6b7-be67dfafc220"
#define KCAR_USER_MUTEX_PREFIX "5a189306-c591-40ef-97f7-1693c008c9bf"

struct KCAR_SECRET_BUF {
  uint32_t length;
  uint8_t* data;
};

// A password kept for one authentication position (fixed 200-byte entry, zeroed before it is
// freed): the code, the text, the text form a container check accepted, and the IV of its
// encryption in the process store.
struct KCAR_PASSWORD_ENTRY {
  uint32_t code;
  char text[161];
  uint8_t form;
  uint8_t reserved1[22];
  uint8_t iv[8];
  uint8_t reserved[4];
};
static_assert(sizeof(KCAR_PASSWORD_ENTRY) == 200, "200-byte password entry");

// One authentication position of a carrier context, as the carrier describes it.
struct KCAR_AUTH_DESCRIPTOR {
  uint32_t code = 0;        // role nibble and kind nibble; 0 when never filled
  uint32_t min_length = 0;
  uint32_t max_length = 0;
  std::string phrase;       // the carrier's hint for a card PIN
  uint32_t tries_left = 10;
  uint32_t utf8 = 0;        // the carrier wants PINs in UTF-8
};

struct KCAR_POST_ACTION {
  uint32_t code;  // 1 open (create) folder, 2 clear folder, 4 restore default login, 5 clear tries
  uint32_t done;
  char* folder;
  uint32_t role;
  uint32_t role2;
};

struct KCAR_SM_ELEMENT;
struct CARRIER_PART_OF;

// The core's state of one carrier context (KCAR_CURRENT_PARAMS::core).
struct KCAR_CTX_STATE {
  char* user_identity = nullptr;
  KCAR_CONTEXT* manager = nullptr;  // the manager the context was made under
  int32_t use_count = 0;
  CARRIER_NAMES* names = nullptr;
  RZC_RWLOCK_ lock{};
  bool lock_made = false;
  pthread_mutex_t op_mutex{};
  bool op_made = false;
  ubi_mutex_t container_mutex = nullptr;
  uint32_t mutex_held = 0;
  uint32_t mutex_wanted = 0;
  uint32_t no_stored_defaults = 0;
  uint32_t no_default_passwords = 0;
  void* hash_storage = nullptr;
  uint32_t security_level = 1;
  uint16_t container_state = 0;
  char reader_name[256] = {};
  uint8_t reader_state = 0;
  uint32_t fkc_options = 0;
  // The secure-messaging parameters read at selection: session type, cipher, cipher mode, MAC
  // cipher and the fifth value.
  uint32_t sm_mode = 0;
  uint32_t sm_cipher = 0x661Eu;
  uint32_t sm_cipher_mode = 3;
  uint32_t sm_mac_cipher = 0x661Eu;
  uint32_t sm_fifth = 0;
  uint32_t applet_count = 0;
  uint32_t current_applet = 0;
  char file_mode[4] = {};
  uint32_t file_number = 0;
  KCAR_SECRET_BUF secrets[4] = {};
  uint32_t auth_roles = 0;
  uint32_t auth_kinds[5] = {};    // kind of each position 1..5 (low nibble of the code)
  uint32_t auth_positions[2] = {};
  uint32_t password_tries = 5;
  KCAR_PASSWORD_ENTRY* kept[5] = {};
  KCAR_RDR_SLOT* slot = nullptr;
  uint8_t password_flags = 0;
  KCAR_POST_ACTION post{};
  uint32_t auto_close = 0;
  uint32_t restore_depth = 0;     // restore handlers running on this context
  uint32_t open_flags = 0;
  KCAR_AUTH_DESCRIPTOR auth[5];   // positions 1..5
  uint32_t auth_flags = 0;        // the authentication flags rebuilt with the descriptors
  uint32_t check_value_known = 0; // a container password was checked and kept
  uint32_t format_warned = 0;
  uint32_t reauth_guard = 0;      // the unblocking procedure runs: no nested unblocking
  char mutex_name[1024] = {};     // kept for diagnostics and tests
  PROV_CONTEXT* writing_prov = nullptr;        // the provider of the container write in progress
  std::shared_ptr<KCAR_SM_ELEMENT> sm_own;     // the session kept in the context (not process-wide)
  std::shared_ptr<KCAR_SM_ELEMENT> sm_pinned;  // the session of the last lookup, until the operation ends
  // The carrier's serialised user (0) and root (1) stores, with the carrier's write count they
  // were built at.
  std::vector<uint8_t> certstore[2];
  uint64_t certstore_writes[2] = {};
  bool certstore_made[2] = {};
  // The parts a new split container was given before its first key (borrowed; their shares are
  // destroyed with the record).
  CARRIER_PART_OF* part_of = nullptr;
};

// The core state of a context (never null for contexts made here).
inline KCAR_CTX_STATE* kstate(const KCAR_CURRENT_PARAMS* cp) {
  return cp ? static_cast<KCAR_CTX_STATE*>(cp->core) : nullptr;
}

// The per-user cache record.
struct KCAR_USER_CACHE {
  uint32_t limit;
  car_list_ in_use;
  car_list_ idle;
  RZC_RWLOCK_ lock;
};

struct KCAR_CACHE_ENTRY {
  KCAR_CURRENT_PARAMS* cp;
  uint32_t in_use;
};

struct KCAR_CLOSE_RULES {
  uint32_t remove;
  uint32_t decrement;
  uint32_t use_cache;
  uint32_t only_this;
};

uint32_t makeSID(RZ_CALL_CTX_* ctx, uint32_t open_flags, const char* given, char** out);
uint32_t copySID(RZ_CALL_CTX_* ctx, const char* identity, char** out);
// The container mutex name of the names (the last 1023 characters of a longer one).
std::string kcar_container_mutex_name(uint32_t open_flags, uint32_t protection_level, const char* identity,
                                      const CARRIER_NAMES* names);

uint32_t create_new_current_params(RZ_CALL_CTX_* ctx, uint32_t open_flags, const char* identity,
                                   const CARRIER_NAMES* names, const TSupSysContext_* reader,
                                   KCAR_RDR_SLOT* slot, uint32_t positions, KCAR_CURRENT_PARAMS** out);
void delete_current_params(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, int release, int close_list);
uint32_t remake_current_params(RZ_CALL_CTX_* ctx, uint32_t open_flags, KCAR_CURRENT_PARAMS** cp);
void close_reader_context(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp);
void move_reader_context(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* target, KCAR_CURRENT_PARAMS* source);

// Operation mutex of a context (rank 5); wanted is set after it is taken.
void kcar_op_lock(KCAR_CURRENT_PARAMS* cp);
void kcar_op_unlock(KCAR_CURRENT_PARAMS* cp);

// Cache
uint32_t init_current_params_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr);
KCAR_CURRENT_PARAMS* find_current_params_in_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* probe);
uint32_t put_current_params_to_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp,
                                     KCAR_CURRENT_PARAMS** shared);
uint32_t remove_current_params_from_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, KCAR_CURRENT_PARAMS* cp,
                                          const KCAR_CLOSE_RULES* rules, int* freed, KCAR_CURRENT_PARAMS** cached);
car_list_node_* find_same_params(RZ_CALL_CTX_* ctx, KCAR_USER_CACHE* rec, KCAR_CURRENT_PARAMS* probe);
int check_this_carrier(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cached, KCAR_CURRENT_PARAMS* probe, const char* reader);
uint32_t sync_current_params_cache_by_size(RZ_CALL_CTX_* ctx, const char* identity, KCAR_CONTEXT* mgr, uint32_t size);
uint32_t sync_all_caches_by_size(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr, char kind, uint32_t size);
extern "C" void carrier_list_terminator(RZ_CALL_CTX_* ctx, void* entry);
extern "C" void lpkfcu_list_terminator(RZ_CALL_CTX_* ctx, void* record);

// The reader's current nickname in the context's reader-name buffer (borrowed).
const char* get_current_reader_name(KCAR_CURRENT_PARAMS* cp);
