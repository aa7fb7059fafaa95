// The fixed secure-messaging test keys that both sides of a test use: the host-side double
// (sm_keys.h, over the kit's primitives) and the card side (SmCodec, over OpenSSL directly).
//
// Kind 0: GOST 28147-89 in counter mode (S-box id-tc26-gost-28147-param-Z) with the 4-byte
// imitation insert, no message counter.
// Kind 1: Kuznyechik CTR with an 8-byte OMAC (the first 8 bytes of the full MAC) over the 64-bit
// message counter (big-endian, starting at 0, advancing after every computed MAC) followed by the
// data.
// Every encryption or decryption starts the counter-mode stream afresh at the kind's IV, so one
// message never depends on the one before it.
#pragma once

#include <cstdint>

namespace vcard::sm_keys {

inline constexpr uint32_t kKindGost89 = 0;
inline constexpr uint32_t kKindKuznyechik = 1;

inline constexpr const char* kGost89SboxOid = "1.2.643.7.1.2.5.1.1";

inline constexpr uint8_t kEncKey[32] = {0x8C, 0x1E, 0x6A, 0x03, 0x57, 0xD2, 0x4B, 0x90, 0x21, 0xF3, 0x7E,
                                        0x45, 0xA8, 0x0D, 0x66, 0xBC, 0x13, 0x9A, 0xE4, 0x5F, 0x72, 0x08,
                                        0xC1, 0x3D, 0x96, 0x2B, 0x5E, 0xF0, 0x47, 0xA3, 0x19, 0x6D};
inline constexpr uint8_t kMacKey[32] = {0x31, 0xC7, 0x08, 0x9E, 0x64, 0xB5, 0x2A, 0xF1, 0x5D, 0x83, 0x17,
                                        0xEA, 0x40, 0x9C, 0x76, 0x2E, 0xD8, 0x05, 0x6B, 0xA4, 0x39, 0xF7,
                                        0x12, 0xCE, 0x8B, 0x50, 0xE3, 0x26, 0x7D, 0x94, 0x0F, 0xB1};
// Counter-mode IVs: 8 bytes for both ciphers (half a Kuznyechik block).
inline constexpr uint8_t kGost89Iv[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
inline constexpr uint8_t kKuznyechikIv[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

inline constexpr unsigned mac_length(uint32_t kind) { return kind == kKindGost89 ? 4 : 8; }

}  // namespace vcard::sm_keys
