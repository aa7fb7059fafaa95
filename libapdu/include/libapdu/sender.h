// The token's APDU transport: one command exchange, the ATR the transport was built with, and reader
// control calls.
#pragma once

#include <cstdint>
#include <functional>

#include "carriers/abi.h"
#include "libapdu/bytes.h"

namespace libapdu {

class ISender {
 public:
  virtual ~ISender() = default;
  // The reply holds the answer data followed by SW1 SW2. A transport failure raises CAException
  // with the reader's 32-bit status.
  virtual void send(const Bytes& command, Bytes& reply) = 0;
  virtual Bytes atr() = 0;
  virtual void control(uint32_t code, const Bytes& input, Bytes& output);
};

// The transport over the PC/SC reader's send functions. Accepted command shapes: ISO/IEC 7816-3
// cases 1 to 4 in their short forms, the extended forms 2E, 3E and 4E, and an extended Lc with a
// one-byte Le; anything else raises 0x6B00 and nothing is sent. 6Cxx is answered by one resend
// with the corrected Le; 61xx by GET RESPONSE, at most 256 rounds (then 0x6281).
class CZudaveRozAPDUSender : public ISender {
 public:
  CZudaveRozAPDUSender(TSendAPDU plain, TSendSecureAPDU secure, TSupSysEContext_* context, const Bytes& atr);
  void send(const Bytes& command, Bytes& reply) override;
  Bytes atr() override { return atrBytes; }
  void setSMState(int32_t state) { smState = state; }
  // One raw exchange, through the secure function while smState is set; 0x252D1305 from it sets
  // the reply length to 2.
  uint32_t sendAPDU(const uint8_t* command, uint64_t length, uint8_t* reply, uint64_t* replyLength) const;

  static constexpr uint32_t kMaxGetResponseRounds = 256;

 private:
  Bytes atrBytes;
  TSupSysEContext_* readerContext;
  TSendAPDU plainSend;
  TSendSecureAPDU secureSend;
  int32_t smState = 0;

  // One exchange offering `capacity` bytes; a non-zero status raises it, the reply kept so far stays.
  Bytes exchange(const Bytes& command, size_t capacity) const;
};

}  // namespace libapdu

namespace supfuncs {
void sleep(uint32_t ms);
// Puts a stand-in in the place of sleep while it lives (tests count the waits instead of taking
// them).
class ScopedSleep {
 public:
  explicit ScopedSleep(std::function<void(uint32_t)> standIn);
  ~ScopedSleep();
  ScopedSleep(const ScopedSleep&) = delete;
  ScopedSleep& operator=(const ScopedSleep&) = delete;

 private:
  std::function<void(uint32_t)> saved_;
};
}  // namespace supfuncs
