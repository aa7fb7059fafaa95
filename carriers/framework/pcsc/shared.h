// Shared smart-card connections: one PC/SC card connection per reader for every reader context of
// the process, transactions around card traffic, and PC/SC results as carrier statuses.
#pragma once

#include <cstdint>

#include "carriers/framework/pcsc/reader.h"
#include "pcsc/rtpcsc.h"

namespace carriers::pcsc {

// PC/SC result to carrier status.
uint32_t scard_error(uint32_t result);

// Entry points; each catches everything (0x80090020).
uint32_t get_shared_smartcardhandle(TPCSCContext_* ctx, uint32_t protocols, TSharedSmartcard** out);
uint32_t release_shared_smartcardhandle(TSharedSmartcard* card, uint32_t disposition);
// buf null asks for the length; *len in characters (the list's final NUL counted).
uint32_t list_readers(char* buf, uint64_t* len);
// atr holds *atr_len bytes in; out the ATR's length.
uint32_t get_card_info_by_handle(TSharedSmartcard* card, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                                 uint64_t* atr_len);
uint32_t start_transaction(TPCSCContext_* ctx, TSharedSmartcard* card);
uint32_t end_transaction(TPCSCContext_* ctx, TSharedSmartcard* card);
// The protocol the connection last answered.
uint32_t shared_protocol(const TSharedSmartcard* card);
// After an exchange that brought no status word: 0x80100069 when the card has left the reader
// (asked for a moment, as the service notices a removal at its next poll), else 0.
uint32_t card_left(TSharedSmartcard* card);
constexpr int kLeftPolls = 15, kLeftPollMs = 100;
// The PC/SC result as it is; no card handle: 0x80100069.
uint32_t transmit(TSharedSmartcard* card, const rtpcsc::SCARD_IO_REQUEST* pci, const uint8_t* cmd, uint64_t cmd_len,
                  uint8_t* resp, uint64_t* resp_len);

}  // namespace carriers::pcsc

namespace carriers::testing {
// Live connections of the manager (0 when it does not exist) and one connection's holder count.
size_t shared_connections();
uint64_t shared_references(const carriers::pcsc::TSharedSmartcard* card);
}  // namespace carriers::testing
