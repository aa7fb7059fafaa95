// Choosing the carrier for a container: the reader search, the fit of one applet, the container
// and free-folder searches, and the names read from container folders.
#pragma once

#include <cstdint>
#include <string>

#include "azu/capi/provider_records.h"
#include "azu/support/sync.h"
#include "kcar/context.h"
#include "kcar/names.h"

#define KCAR_MISMATCH 34u  // this carrier or applet does not fit the name (never returned)
#define KCAR_MIN_FREE_SPACE 4096u
#define KCAR_CARRIER_FIXED_NAME_FILE 0x10u  // universal flag: a folder's name file has a fixed size

// The carrier kinds a client may use: bit 0 ordinary carriers, bit 1 functional key carriers
// without secure messaging, bit 2 with it; every: bit 0 any carrier for opening, bit 1 for creating.
struct KCAR_CARRIER_TYPES {
  uint32_t kinds;
  uint32_t every;
};

uint32_t make_choice_carrier(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const SEARCH_PATTERN* pattern,
                             uint32_t positions, uint32_t flags, KCAR_CURRENT_PARAMS** out);
// 0 when the selected applet of the candidate fits (its names filled in), 34 on mismatch.
uint32_t check_current_applet(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cand, uint32_t flags,
                              const SEARCH_PATTERN* pattern);
int is_valid_applet(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                    const KCAR_CARRIER_TYPES* types);
int is_applet_enabled(KCAR_CURRENT_PARAMS* cp, uint32_t flags, const KCAR_CARRIER_TYPES* types, const char* filter);
// 0 found (*out the folder, or the name on carriers without folders), 2 not found, 0x80090016.
uint32_t is_exist_container(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                            const CARRIER_NAMES* names, char** out);
uint32_t is_exist_free_space(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp);
// 0 with the folder to use in *out (null: none needed), 0x8009000F, 0x80090023, 0x80090016.
uint32_t is_exist_free_folder(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, uint32_t flags,
                              const CARRIER_NAMES* names, char** out);
uint32_t check_creation_with_container_name(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                            uint32_t flags, const CARRIER_NAMES* names, char** folder);

// The stored name of the container in the open folder: "name.key", else the header. 0 with the
// name (empty: a container without a stored name), 2 an empty or unfinished folder, 0x80090016 no
// valid container; *damaged set when a header is present but does not decode.
uint32_t get_carrier_name(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** name,
                          bool* damaged = nullptr);
// On carriers that make their folders: whether the open folder's name file is there but all zeros,
// a creation or a deletion that did not finish. Such a folder holds no container (get_carrier_name
// answers 2). (A card's fixed-size name file is all zeros until it is first written.)
bool folder_unfinished(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// On carriers that make their folders: when the folder is unfinished, removes its files as a
// deletion removes them and then the folder. It takes the folder's marker lock first and looks at
// the folder again under it. True when it did.
bool finish_unfinished_folder(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder);

// The named mutex of a folder's marker (its name file of zeros) on carriers that make their
// folders and keep names in name files; elsewhere it takes nothing. A creation holds it from the zeroed name file to the written
// one, a deletion from the zeroing to its end, and the finisher of an unfinished folder before it
// looks again, so that work in progress in another process is never touched. The reader is
// captured first: the lock ranks after the reader lock. status() is 0 when held or not needed.
class FolderMarkLock {
 public:
  FolderMarkLock(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder);
  ~FolderMarkLock();
  FolderMarkLock(const FolderMarkLock&) = delete;
  FolderMarkLock& operator=(const FolderMarkLock&) = delete;
  uint32_t status() const { return status_; }

 private:
  ubi_mutex_t mutex_ = nullptr;
  uint32_t status_ = 0;
};
// The name of that mutex for a folder of a reader.
std::string kcar_folder_mark_lock_name(const char* reader, const char* folder);

// Opens the folder and reads its container's name (see get_carrier_name).
uint32_t get_container_name_in_folder(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                      const char* folder, char** name, bool* damaged = nullptr);
// The carrier's default container: its folder and name (the carrier's own default, else def.key).
// 0x80090016 when there is none.
uint32_t get_default_folder_on_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** folder,
                                       char** name);
// Makes the context's folder the carrier's default (the carrier's own, else def.key).
uint32_t set_default_folder_on_carrier(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// 0 when the carrier accepts the container name (and folder) for a new container, else 0x8010001C.
uint32_t check_contname_restrictions(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, const char* name,
                                     const char* folder);
