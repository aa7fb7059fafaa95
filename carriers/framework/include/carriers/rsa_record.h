// The RSA public key record of the reader layer: a 32-bit exponent, the modulus length in bytes
// (both in host order) and the modulus least significant byte first, zero-padded to 1032 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace carriers {

inline constexpr size_t kRsaPublicRecordSize = 1032;

// Fills record (kRsaPublicRecordSize bytes) from the big-endian modulus and exponent; false when
// the modulus is empty or longer than 1024 bytes or the exponent longer than 4.
inline bool put_rsa_public_record(const uint8_t* n, size_t n_len, const uint8_t* e, size_t e_len, uint8_t* record) {
  if (record == nullptr || n == nullptr || n_len == 0 || n_len > kRsaPublicRecordSize - 8 || e_len > 4 ||
      (e_len != 0 && e == nullptr))
    return false;
  uint32_t exponent = 0;
  for (size_t i = 0; i < e_len; ++i) exponent = exponent << 8 | e[i];
  const auto length = static_cast<uint32_t>(n_len);
  std::memset(record, 0, kRsaPublicRecordSize);
  std::memcpy(record, &exponent, 4);
  std::memcpy(record + 4, &length, 4);
  for (size_t i = 0; i < n_len; ++i) record[8 + i] = n[n_len - 1 - i];
  return true;
}

}  // namespace carriers
