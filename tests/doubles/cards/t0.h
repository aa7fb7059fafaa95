// T=0 long answers: a card that cannot send its data with the status word answers 61xx (xx the
// bytes waiting, 00 for 256 or more) and serves the data through GET RESPONSE (00 C0 00 00 Le).
#pragma once

#include <cstdint>
#include <optional>

#include "cards/apdu.h"

namespace vcard {

class GetResponseChain {
 public:
  // Keeps data and the final status word and gives the first answer: 61xx, or the status word
  // alone when there is no data.
  Bytes begin(Bytes data, uint16_t status = sw::kOk);
  // The answer to c when c is a GET RESPONSE and data waits: the next min(Ne, waiting) bytes with
  // 61xx while more wait, else with the final status word. Nothing for any other command, which
  // also drops what waited (a model then answers c itself); a GET RESPONSE with nothing waiting
  // answers 6985.
  std::optional<Bytes> answer(const Command& c);
  bool pending() const { return pending_; }
  void clear();

 private:
  Bytes data_;
  std::size_t offset_ = 0;
  uint16_t status_ = sw::kOk;
  bool pending_ = false;
};

// 61xx for n bytes waiting.
uint16_t bytes_remaining_status(std::size_t n);

}  // namespace vcard
