// The host side of the kit for unit tests: the reader's plain and secure send functions over a
// card in the same process, with the results the PC/SC reader gives. The secure path does no
// cryptography (that belongs to the reader's transport): with a session it marks the exchanges as
// secured, follows a bare 61xx or 6Cxx once, and reports a bare final status word as the lost
// channel. The simple send function is the PC/SC reader's own SendSimpleAPDU builder (Lc and Le,
// 61xx, 6Cxx and the status-word mapping) over these send functions, for the protocol set here.
// A fault rule that pulls the card leaves the host without a card: every exchange answers
// kNoCard until insert(). It never links the token library or a carrier module.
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
  static uint32_t send_simple_apdu(TSupSysEContext_* ctx, uint32_t secure, TStatusWordMap sw_map,
                                   const uint8_t* header, const uint8_t* data, uint64_t data_len, uint8_t* resp,
                                   uint64_t* resp_len, void* arg);
  static uint32_t card_status(TSupSysEContext_* ctx);
  // The card binding record a media module receives from the reader, with these send functions.
  TSCardInfoConnectCarrier connect_record();

  // 1 T=0, 2 T=1 (the default): what the simple send function builds commands for.
  void set_protocol(uint32_t protocol) { protocol_ = protocol; }
  uint32_t protocol() const { return protocol_; }
  // The card after a pull: out until insert() puts it back (powered on again).
  bool removed() const { return removed_; }
  void insert();
  void remove();

  void set_session(bool open) { session_ = open; }
  Transcript& transcript() { return transcript_; }
  FaultPlan& faults() { return faults_; }
  Card& card() { return card_; }

  static constexpr uint32_t kBadArgument = 87, kMoreData = 234, kNoAnswer = 0x8010002F, kNoSession = 0x80090020,
                            kChannelLost = 0x252D1305, kNoCard = 0x80100069;

 private:
  // One exchange with the card through the fault plan, recorded; a transport fault answers its
  // status with an empty reply.
  uint32_t exchange(const Bytes& command, bool secure, Bytes& answer);
  uint32_t deliver(const Bytes& answer, uint8_t* resp, uint64_t* resp_len, uint32_t status);

  Card& card_;
  Transcript transcript_;
  FaultPlan faults_;
  bool session_ = false;
  bool removed_ = false;
  uint32_t protocol_ = 2;
  Bytes atr_;
};

}  // namespace vcard
