// token-crypto FUNC ...: the token library's crypto functions on files, for checks against the
// openssl CLI. PIN files hold the PIN's bytes (one trailing newline is not part of it); key files
// hold the key in hex; --in files hold raw bytes. Output is lower-case hex.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "rdrtool_token.h"
#include "rdrtool_util.h"

namespace rdrtool {
namespace {

using libapdu::Bytes;

// --name value pairs after the function name (and its positional arguments).
std::map<std::string, std::string> options(const std::vector<std::string>& a, size_t from) {
  // The loop steps over name and value together, so each name must start with "--", have a word
  // after it and appear once. A value is taken as typed, even if it begins with "--" itself.
  std::map<std::string, std::string> o;
  for (size_t i = from; i < a.size(); i += 2) {
    if (a[i].rfind("--", 0) != 0 || i + 1 >= a.size() || o.count(a[i]) != 0) fail(SUPSYS_ERR_INVALID_PARAMETER);
    o[a[i]] = a[i + 1];
  }
  return o;
}

// The result refers into the map, so the map has to outlive its use; callers keep it in a local
// for the whole operation.
const std::string& required(const std::map<std::string, std::string>& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) fail(SUPSYS_ERR_INVALID_PARAMETER);
  return it->second;
}

// Rejects any option the chosen function does not use, so a mistyped name stops the run instead of
// being ignored.
void only(const std::map<std::string, std::string>& o, std::initializer_list<const char*> names) {
  for (const auto& kv : o) {
    bool known = false;
    for (const char* n : names) known = known || kv.first == n;
    if (!known) fail(SUPSYS_ERR_INVALID_PARAMETER);
  }
}

Bytes pin_file(const std::string& path) {
  Bytes pin = read_secret_file(path);
  // The order matters: the line feed goes first, which exposes the carriage return of a CRLF
  // ending. "1234\r\n" gives the four digits, while "1234\n\n" keeps one line feed.
  if (!pin.empty() && pin.back() == '\n') pin.pop_back();
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  return pin;
}

Bytes key_file(const std::string& path) {
  Bytes text = read_secret_file(path);
  Bytes key = hex_bytes(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), true);
  return key;
}

// Turns a false result into the malformed status, so the caller never reaches the print of a
// half-filled buffer.
void produced(bool ok) {
  if (!ok) fail(libapdu::status::malformed);
}

void print(const Bytes& b) { std::cout << to_hex(b.data(), b.size(), false) << "\n"; }

int length(const Bytes& b) { return static_cast<int>(b.size()); }

void ecc_params(const std::vector<std::string>& a) {
  if (a.size() != 3) fail(SUPSYS_ERR_INVALID_PARAMETER);
  size_t len = static_cast<size_t>(number(a[2], 66));
  // The bound of 66 in the line above still lets other lengths through; this check leaves just the
  // three that are accepted.
  if (len != 32 && len != 48 && len != 66) fail(SUPSYS_ERR_INVALID_PARAMETER);
  Bytes ca, cb, p, g, h, n;
  libapdu::crypto_get_ECC_key_data(len, ca, cb, p, g, h, n);
  // Pointers keep the table from copying the six values, and its order fixes the order of the
  // output lines.
  const std::pair<const char*, const Bytes*> lines[] = {{"a", &ca}, {"b", &cb}, {"p", &p},
                                                        {"G", &g},  {"h", &h},  {"n", &n}};
  for (const auto& [name, value] : lines) std::cout << name << " " << to_hex(value->data(), value->size(), false) << "\n";
}

}  // namespace

void token_crypto(const std::vector<std::string>& a) {
  if (a.size() < 2) fail(SUPSYS_ERR_INVALID_PARAMETER);
  const std::string& fn = a[1];
  // Taken before the options are parsed, because its length is a bare word and would fail the
  // check for "--".
  if (fn == "ecc-params") return ecc_params(a);
  if (fn == "sm-mac") {
    if (a.size() < 3) fail(SUPSYS_ERR_INVALID_PARAMETER);
    // The variant in a[2] is positional, so the pairs start at index 3 here and at index 2 for the
    // functions below.
    const auto o = options(a, 3);
    only(o, {"--key-file", "--in"});
    const Bytes key = key_file(required(o, "--key-file")), data = read_secret_file(required(o, "--in"));
    Bytes mac;
    if (a[2] == "full") {
      produced(libapdu::crypto_sm_mac(key, data, mac));
    } else if (a[2] == "retail") {
      produced(libapdu::crypto_sm_mac_vuraro(key, data, mac));
    } else if (a[2] == "pro") {
      produced(libapdu::crypto_sm_mac_pro(key, data, mac));
    } else {
      fail(SUPSYS_ERR_INVALID_PARAMETER);
    }
    return print(mac);
  }
  const auto o = options(a, 2);
  Bytes out;
  if (fn == "md5-24") {
    only(o, {"--pin-file"});
    const Bytes pin = pin_file(required(o, "--pin-file"));
    // The pointer-style functions write into a buffer of the caller and are told its length, so
    // out must have its final size before the call.
    out.resize(24);
    produced(libapdu::crypto_etoken_md5_24(pin.data(), length(pin), nullptr, 0, out.data(), length(out)));
  } else if (fn == "kdf") {
    only(o, {"--id", "--pin-file", "--salt"});
    const uint32_t id = static_cast<uint32_t>(number(required(o, "--id"), 255));
    const Bytes pin = pin_file(required(o, "--pin-file"));
    const Bytes salt = hex_bytes(required(o, "--salt"), false);
    out.resize(24);
    produced(libapdu::crypto_etoken_java_sha1(id, pin.data(), length(pin), salt.data(), length(salt), out.data(),
                                              length(out)));
  } else if (fn == "des3-mac") {
    only(o, {"--key-file", "--in"});
    const Bytes key = key_file(required(o, "--key-file")), data = read_secret_file(required(o, "--in"));
    out.resize(8);
    produced(libapdu::crypto_etoken_des3_mac(data.data(), length(data), key.data(), length(key), out.data(),
                                             length(out)));
  } else if (fn == "sm-enc" || fn == "sm-dec") {
    only(o, {"--key-file", "--in", "--iv"});
    const Bytes key = key_file(required(o, "--key-file")), data = read_secret_file(required(o, "--in"));
    // The IV is optional; without the option an empty one is passed on.
    const Bytes iv = o.count("--iv") != 0 ? hex_bytes(o.at("--iv"), false) : Bytes();
    produced(fn == "sm-enc" ? libapdu::crypto_sm_enc(key, data, out, iv) : libapdu::crypto_sm_dec(key, data, out, iv));
  } else if (fn == "vuraro-response") {
    only(o, {"--pin-file", "--in"});
    const Bytes pin = pin_file(required(o, "--pin-file")), challenge = read_secret_file(required(o, "--in"));
    // The response covers whole 8-byte blocks of the challenge, rounded down: 16 bytes give 16, 20
    // give 16, and fewer than 8 give an empty buffer.
    out.resize(challenge.size() / 8 * 8);
    produced(libapdu::crypto_vuraro_response(pin.data(), length(pin), challenge.data(), length(challenge),
                                             out.data(), length(out)));
  } else {
    fail(SUPSYS_ERR_INVALID_PARAMETER);
  }
  // Shared by the branches that fill out; ecc-params and sm-mac have printed their own results and
  // returned by now.
  print(out);
}

}  // namespace rdrtool
