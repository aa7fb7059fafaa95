// A small stand-in of the key carrier core for the container suites: containers of files 1 to 10
// in memory or in a folder (DIR/<container>/<file name>), reader calls that move at most 7 bytes
// and answer 0x252D0002 every third call, a scripted password with counted tries, settable reader
// flags and a count of reader captures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kcar/records.h"

namespace kcar_fake {

// Forgets every container, password and setting (memory mode again).
void reset();
// Folder-backed mode: containers live under dir (created when missing).
void use_folder(const std::string& dir);

// Reader support flags 0, 2 and 3, and the universal flags.
void set_support_flag(uint32_t flag, bool on);
void set_universal_flags(uint32_t flags);

// The password the user would type: none (no password to be had), a text, or a cancel.
void set_password(std::optional<std::string> text);
void set_cancel(bool cancel);
void set_tries(uint32_t tries);
uint32_t auth_calls();

// Makes car_file_unlink of the file number answer status (0: no failure).
void set_unlink_failure(uint32_t id, uint32_t status);

// Files of a container.
std::optional<std::vector<uint8_t>> file(const std::string& container, uint32_t id);
void put_file(const std::string& container, uint32_t id, const std::vector<uint8_t>& bytes);
// Every reader-level call made so far (reads and writes of at most 7 bytes each).
uint64_t io_calls();

// A carrier context of a container (owned by the fake until reset).
KCAR_CURRENT_PARAMS* open_context(const std::string& container);
// The call context and the provider context the core's services take (the stand-in needs neither:
// null).
RZ_CALL_CTX_* call();
void* prov();

// What the files saw: the order of whole-file writes, the reads per file and the fill passes.
struct Fill {
  uint32_t id;
  uint8_t byte;
  uint64_t length;  // bytes overwritten
};
std::vector<uint32_t> write_order();
uint32_t reads_of(uint32_t id);
std::vector<Fill> fills();
void clear_logs();

// A new container: the algorithm of its one key (a GOST R 34.10 or ECDSA signature algorithm; the
// key is its exchange partner, on the algorithm's default curve or P-256 for ECDSA) and the header
// version MakeSameSetInfo gives it; its password is the one set_password gave.
void set_new_key(ALG_ID signature_alg, uint32_t header_version, LPCRYPT_PARAMS curve = nullptr);
// A new container protected by another container's key instead of a password (null: a password).
void set_new_protecting(KCAR_CURRENT_PARAMS* protecting);
// Writes the new container of the context as the core writes one: its key set made with one fresh
// key (set_new_key's) under the password set_password gave (or set_new_protecting's container),
// then its files. The status of the write.
uint32_t write_new_container(KCAR_CURRENT_PARAMS* cp, uint32_t header_version);
// A new container that is one part of a split container, with the DER of its GostKeyPartInfo
// (empty: an ordinary container).
void set_new_part(std::vector<uint8_t> part_info);

// A recording secure-messaging session cache: sessions by identifier, a process-wide flag, a read
// lock that can be made to fail, and the count of read locks held.
KCAR_SM_SESSION* add_session(uint32_t id, bool process_wide);
void set_cache_lock_failure(bool fail);
int cache_locks_held();
uint32_t cache_lock_calls();

// Reader captures: capture() counts one up, car_release_reader one down; balanced() when equal.
void capture(KCAR_CURRENT_PARAMS* cp);
bool balanced();

}  // namespace kcar_fake
