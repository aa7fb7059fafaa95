// A fault-injecting test carrier: a reader module registered through the module framework like any
// other ("TESTCAR1", "TESTCAR2" under \CONFIG\KeyDevices; getter testcar_reader_get_table), holding
// its applets, folders and files in memory. A fault script queues answers per function code; a call
// log records what the carrier core asked. Thread-safe and deterministic. Test binaries only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
