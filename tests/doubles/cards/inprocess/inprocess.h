// The host side of the kit for unit tests: the reader's plain and secure send functions over a
// card in the same process, with the results the PC/SC reader gives. The secure path does no
// cryptography (that belongs to the reader's transport): with a session it marks the exchanges as
// secured, follows a bare 61xx or 6Cxx once, and reports a bare final status word as the lost
// channel. It never links the token library or a carrier module.
#pragma once

#include <cstdint>

#include "carriers/abi.h"
#include "cards/card.h"
#include "cards/fault_plan.h"
#include "cards/transcript.h"

namespace vcard {

class InProcess {
 public:
  explicit InProcess(Card& card);
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  // The reader context the send functions take back.
  TSupSysEContext_* context() { return reinterpret_cast<TSupSysEContext_*>(this); }
  static uint32_t send_apdu(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                            uint64_t* resp_len);
  static uint32_t send_secure_apdu(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                                   uint64_t* resp_len);

  void set_session(bool open) { session_ = open; }
  Transcript& transcript() { return transcript_; }
  FaultPlan& faults() { return faults_; }
  Card& card() { return card_; }

  static constexpr uint32_t kBadArgument = 87, kMoreData = 234, kNoAnswer = 0x8010002F, kNoSession = 0x80090020,
                            kChannelLost = 0x252D1305;

 private:
  // One exchange with the card through the fault plan, recorded; a transport fault answers its
  // status with an empty reply.
  uint32_t exchange(const Bytes& command, bool secure, Bytes& answer);
  uint32_t deliver(const Bytes& answer, uint8_t* resp, uint64_t* resp_len, uint32_t status);

  Card& card_;
  Transcript transcript_;
  FaultPlan faults_;
  bool session_ = false;
};

}  // namespace vcard
