// What the two units of the emulator module share: the sending rule and the handlers of the key
// operations that the table lists.
#pragma once

#include "carriers/cards/fkc/common.h"

namespace carriers::fkc::emu {

// Class 00, status words through get_fkc_error, secure flag = the secure-messaging state.
uint32_t send(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t data_len,
              uint8_t* resp, uint64_t* resp_len);
inline uint32_t send(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<uint8_t>& data,
                     uint8_t* resp, uint64_t* resp_len) {
  return send(c, ins, p1, p2, data.data(), data.size(), resp, resp_len);
}

// The parameter-set identifier text of a curve id (exchange flag for ids 2 and 3), or null.
const char* oid_of_curve(uint32_t curve, bool exchange);

uint32_t new_key_fkchdimg(void* ctx, void* info);
uint32_t key_set_fkchdimg(void* ctx, void* info);
uint32_t signature_fkchdimg(void* ctx, void* info);
uint32_t dh_2012_fkchdimg(void* ctx, void* info);
uint32_t get_pubkey_params_fkchdimg(void* ctx, void* info);
uint32_t weak_signature_1_fkchdimg(void* ctx, void* info);
uint32_t weak_signature_2_fkchdimg(void* ctx, void* info);
uint32_t new_key_rsa_fkchdimg(void* ctx, void* info);
uint32_t exptmod_rsa_fkchdimg(void* ctx, void* info);
uint32_t get_pubkey_params_rsa_fkchdimg(void* ctx, void* info);
uint32_t get_available_length_rsa_fkchdimg(void* ctx, void* info);

}  // namespace carriers::fkc::emu
