// The emulated card's state and its sealed files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "azu/crypto/params.h"
#include "azu/support/secure.h"

namespace carriers::fkcemu {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMaxTries = 10;
constexpr uint32_t kPinIterations = 10000;

// A PIN as the card keeps it: a salted PBKDF2-HMAC-Streebog-256 hash, never the PIN.
struct Pin {
  Bytes salt;
  Bytes hash;
  uint8_t tries = kMaxTries;
};

// A SESPAKE verifier (RFC 8133) as the card keeps it: never the password. The salt is in the
// order the card reports it (the protocol salt reversed); Q_PW in the carrier encoding.
struct Verifier {
  uint8_t paramset = 0;     // 0: none kept
  uint8_t index = 1;
  Bytes salt;               // 16 bytes
  Bytes point;              // 128 bytes
  uint8_t tries = kMaxTries;
};

struct Key {
  bool present = false;
  uint8_t curve = 0;
  uint8_t exchange = 0;     // the exchange parameter sets of curves 2 and 3
  uint8_t agree = 0;
  uint8_t permissions = 0;
  uint8_t kind = 0;         // 1 for GOST R 34.10-2001 keys
  uint8_t order = 0;        // the key's number: its place in the container (0 the first made)
  uint32_t algid = 0;
  azu::SecureBytes d;       // little-endian
  Bytes point;              // the carrier encoding, 128 bytes
};

struct Folder {
  std::map<std::string, Bytes> files;
  Key keys[2];              // by the key's use: 1 exchange, 2 signature
};

struct Applet {
  std::string id;
  uint8_t kind = 2;
  uint8_t functional = 1;
  Pin user, admin;
  Verifier user_v, admin_v;  // SESPAKE mode
  std::map<std::string, Folder> folders;
  std::string default_folder;
};

struct CardFile {
  Bytes serial;             // 8 bytes
  Pin user, admin;          // the credentials every new applet starts with
  Verifier user_v, admin_v; // the same credentials for the applets in SESPAKE mode
};

// PIN hashing and checking (constant time).
Pin make_pin(const std::string& pin);
bool pin_matches(const Pin& p, const uint8_t* pin, size_t len);
// The curve of a carrier curve number (the module's table), or null when the kit lacks it.
LPCRYPT_PARAMS curve_params(uint8_t curve, bool exchange);
// The curve a new verifier is made on.
constexpr uint8_t kSespakeParamset = 1;
// A verifier on the card's default curve (parameter set 1, point index 1) and a fresh salt.
Verifier make_verifier(const std::string& password);

// The files of a card folder. Loading answers false for a file that is missing, does not decode
// or fails authentication.
std::string card_dir(const std::string& card);
std::string applet_file_name(const std::string& id);
bool load_card(const std::string& dir, CardFile& out);
uint32_t save_card(const std::string& dir, const CardFile& c);
bool load_applet(const std::string& path, Applet& out);
uint32_t save_applet(const std::string& path, const Applet& a);
// Writes text whole: a temporary file (0600), fsync, rename, fsync of the folder.
uint32_t write_whole(const std::string& path, const std::string& text);

}  // namespace carriers::fkcemu
