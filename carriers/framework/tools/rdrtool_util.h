// Small helpers of rdrtool's token commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libapdu/bytes.h"

namespace rdrtool {

// Raises libapdu::CAException with the status.
[[noreturn]] void fail(uint32_t status);

// Hex digits to bytes; with spaces allowed, white space between them is skipped.
libapdu::Bytes hex_bytes(std::string_view text, bool spaces);
std::string to_hex(const uint8_t* p, size_t n, bool upper);
// A decimal or 0x number of at most max.
uint64_t number(const std::string& s, uint64_t max);
// A whole file, read into a wiping buffer (a missing file is SUPSYS_ERR_NOT_FOUND).
libapdu::Bytes read_secret_file(const std::string& path);
// A GOST public key of the card's x||y (big-endian) as a SubjectPublicKeyInfo PEM on parameter set
// A; alg "gost2001" or "gost2012_256".
std::string public_key_pem(const libapdu::Bytes& cardKey, const std::string& alg);

}  // namespace rdrtool
