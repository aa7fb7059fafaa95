// Format constants of the container files, the same in every container: the key of the version
// 1/2 header MAC (Streebog-256 of "velmoragost_mobile container header MAC key v1") and the salt
// extension of the check values (the first 16 bytes of Streebog-256 of
// "velmoragost_mobile check-value salt extension v1"). Changing either makes every stored
// container unreadable.
#pragma once

#include <cstdint>

namespace kcont {

inline constexpr uint8_t kHeaderMacKey[32] = {
    0x6D, 0x47, 0xE0, 0xDF, 0x63, 0x00, 0xB7, 0x95,
    0x6A, 0x0D, 0xFD, 0xEF, 0x18, 0x94, 0x68, 0xEE,
    0x2D, 0x59, 0x62, 0xA5, 0xB8, 0x2E, 0x97, 0xF7,
    0x1C, 0x6B, 0xFF, 0x3A, 0x08, 0x6F, 0x04, 0xE3,
};
inline constexpr uint8_t kCheckSaltExtension[16] = {
    0x62, 0xFA, 0x44, 0x6F, 0xA0, 0xFF, 0x45, 0x18,
    0xBF, 0x0C, 0x33, 0xC7, 0x60, 0x82, 0x39, 0x40,
};
inline constexpr const char* kHeaderMacKeyLabel = "velmoragost_mobile container header MAC key v1";
inline constexpr const char* kCheckSaltExtensionLabel = "velmoragost_mobile check-value salt extension v1";

}  // namespace kcont
