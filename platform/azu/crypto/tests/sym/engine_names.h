// Names the GOST engine library exports, looked up by the engine-oracle test with dlsym: its key
// diversification and wrap routines and its S-box parameter sets. They belong to that library's
// interface and are spelt here only.
#pragma once

namespace engine_names {

inline constexpr const char* kDiversify = "keyDiversifyCryptoPro";
inline constexpr const char* kWrap = "keyWrapCryptoPro";
inline constexpr const char* kSboxA = "Gost28147_CryptoProParamSetA";
inline constexpr const char* kSboxC = "Gost28147_CryptoProParamSetC";

}  // namespace engine_names
