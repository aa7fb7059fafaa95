// The GOST engine of OpenSSL, loaded once per process.
#pragma once

#include <cstdint>
#include <string>

namespace azu::crypto {

// Loads and initialises the "gost" engine and makes it the default for every method, once per
// process (thread-safe). Returns 0, or 0x80090020 when the engine cannot be had; the outcome of the
// first call is kept, and every later call answers the same.
uint32_t ensure_gost_engine();

// The readable reason of a failed load ("" after a successful one).
const std::string& gost_engine_error();

// Takes every entry off the calling thread's OpenSSL error queue and answers their texts joined
// by "; " ("" when the queue was empty).
std::string openssl_error_queue();

}  // namespace azu::crypto

extern "C" uint32_t azu_engine_status(void);
