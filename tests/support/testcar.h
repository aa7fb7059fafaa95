// A fault-injecting test carrier: a reader module registered through the module framework like any
// other ("TESTCAR1" to "TESTCAR4" and "TESTVNK" under \CONFIG\KeyDevices; getter testcar_reader_get_table), holding
// its applets, folders, files and card keys in memory. An instance whose \CONFIG\KeyDevices\<NAME>\Default
// section carries settings (tests/support/testcar-config.sh writes them) is configured from them
// when it registers, and may keep its stored state in a file shared between processes. A fault script queues answers per function code; a call
// log records what the carrier core asked. Thread-safe and deterministic. Test binaries only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "azu/support/secure.h"
#include "cards/peer/sespake_card.h"
#include "carriers/abi.h"

namespace testcar {

// Configuration text that registers the carriers of the names.
std::string config(const std::vector<std::string>& names = {"TESTCAR1"});

struct Fault {
  enum Kind { Status, Partial, AppletCount, Unique } kind = Status;
  uint32_t status = 0;     // Status: the answer
  uint32_t value = 0;      // AppletCount: the new count
  std::string text{};      // Unique: the new unique name
  bool always = false;     // stays queued
  std::string arg_prefix{};  // applies only to calls whose logged argument starts with it
};

// A card PIN role (authentication kind 2): its PIN, tries, blocked and authenticated states.
struct PinRole {
  std::string pin;
  uint32_t tries = 3;
  uint32_t max_tries = 3;
  bool blocked = false;
  bool authenticated = false;
  uint32_t min_length = 4;
  uint32_t max_length = 16;
  std::string phrase;        // the hint text; empty: none (50)
  std::string default_pin;   // the carrier's built-in default PIN
  bool utf8 = false;         // the carrier wants PINs in UTF-8
  std::string last_login;    // the bytes the last login presented (for conversion checks)
  uint32_t blocked_state = 0x8010006Cu;  // the authentication state of the blocked role (or the
                                         // restore code of the role that must log in first)
};

// A key held by the card: the private value never leaves it.
struct CardKey {
  uint32_t kind = 0;         // 1-3 GOST R 34.10, 4 ECDSA, 5 RSA (d, x, y: d, n, e big-endian)
  uint32_t alg = 0;          // the algorithm identifier the key was made for
  uint32_t slot = 0;         // the key number the core asked for
  std::string oid;           // parameter OID text
  azu::SecureBytes d;        // the private value, little-endian
  std::vector<uint8_t> x, y; // the public point, little-endian
  uint32_t permissions = 0;  // the agreement permission the core asked for
  uint32_t flags = 0;        // the key flags the core passed
};

struct Call {
  uint32_t code;
  std::string arg;  // applet index, folder name, file number or mode
};

struct Carrier {
  uint32_t applets = 1;
  // applet -> folder -> file number -> bytes; folder "" is the root
  std::map<uint32_t, std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>>> data;
  uint32_t universal_flags = 0x01;  // containers in folders
  uint32_t fkc_flags = 0;
  uint32_t password_flags = 0;
  uint8_t support_flags = 0xC0;     // reader support flags (bit 0 removable, bit 1 unique numbers)
  std::string unique = "TC-0001";
  std::string type = "TESTCAR";
  uint64_t free_space = 1 << 20;
  std::string default_folder;       // empty: not supported (50)
  std::map<uint32_t, uint32_t> role_codes{{0x30, 0x30}};  // role -> authentication code
  bool take_callbacks = true;       // false: the provider callbacks are refused with 50
  CARRIER_CALLBACKS callbacks{};    // the table taken at the last connect, for calls as a module makes them
  // Card PIN roles by role byte (0x10 administrator, 0x20 user); the password type of a role
  // comes from role_codes (kind 2 in its low nibble). Logins, changes, the tries reset and the
  // default-login restore work on them; the password flags say which roles exist.
  std::map<uint32_t, PinRole> pins;
  bool clear_needs_admin = false;    // clearing tries answers 0x252D1210 until the administrator logs in
  bool restore_needs_admin = false;  // restoring the default login likewise
  bool change_needs_login = false;   // a PIN change answers 0x252D12R0 until its role logged in (no PIN asked)
  // Keys on the card: universal bit 3 with the options word fkc_flags. Keys are kept per applet,
  // folder and key spec; key operations and writes need the user role (0x20) logged in when it
  // has a PIN.
  bool keys_on_card = false;
  std::map<uint32_t, std::map<std::string, std::map<uint32_t, CardKey>>> keys;
  std::vector<uint32_t> curve_ids{1, 2, 3, 4, 9, 10, 11, 14};  // the curves offered
  uint32_t container_level = 0;   // 0: the query is not supported
  bool no2001 = false;            // the GOST R 34.10-2001 mode answers 50
  bool wrong_signature = false;   // signatures come back with a flipped byte
  uint32_t rng_block = 256;       // the random block; 0: no generator
  bool has_store_flags = false;   // the hardware store flags (50 when absent)
  uint32_t store_flags = 0;
  std::map<uint32_t, uint64_t> container_params;  // type -> value of the last SET_CONTAINER_PARAM
  std::string rng = "good";       // good, counter, zero
  uint64_t rng_counter = 0;
  bool unique_per_applet = false; // applet i >= 1 answers the unique number followed by "-i"
  // SESPAKE on the user role (auth=sespake, kind 3): the card's half of the login, with its
  // verifier and counters (stored), and the secure-messaging session after it (per process).
  // While secure messaging is on, every write comes in through the host's slot 1 and 3 callbacks
  // and every read goes out through slot 2; key operations and writes need it on.
  bool sespake = false;
  vcard::sespake::Responder responder;
  uint32_t sm_type = 0;             // GET_PARAM 20: the session type
  uint32_t sm_cipher = 0;           // GET_PARAM 20: 0 GOST 28147-89, 1 Magma (type 1)
  std::vector<uint32_t> sespake_ids{2, 4, 11};  // the parameter sets offered for a new verifier
  bool flip_mac_b = false;          // MAC_B goes out with its last byte changed
  bool sm_on = false;
  std::shared_ptr<vcard::sespake::SmSession> sm;
  std::string state_file;         // the stored state (empty: in memory only)
  std::string call_log;           // one line per call: function, argument, carrier (empty: none)
  bool no_storage = false;        // storage=none: every folder and file call answers 50 (logged "-> 50")
  std::map<uint32_t, std::deque<Fault>> faults;
  std::vector<Call> log;
};

// Runs fn on the carrier of the name under the carriers' lock (made on first use).
template <typename Fn>
auto with(const std::string& name, Fn fn);

std::mutex& lock();
Carrier& carrier_unlocked(const std::string& name);
void reset();  // forgets every carrier

template <typename Fn>
auto with(const std::string& name, Fn fn) {
  std::lock_guard<std::mutex> g(lock());
  return fn(carrier_unlocked(name));
}

// Queues a fault for the code on the carrier.
void fault(const std::string& name, uint32_t code, Fault f);
// The calls logged so far (and clears the log when asked).
std::vector<Call> calls(const std::string& name, bool clear = false);
// Only the codes of the log, in order.
std::vector<uint32_t> codes(const std::string& name);

}  // namespace testcar
