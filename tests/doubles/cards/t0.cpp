#include "cards/t0.h"

#include <algorithm>

namespace vcard {

uint16_t bytes_remaining_status(std::size_t n) { return static_cast<uint16_t>(0x6100 | (n >= 256 ? 0 : n)); }

Bytes GetResponseChain::begin(Bytes data, uint16_t status) {
  clear();
  if (data.empty()) return reply(status);
  data_ = std::move(data);
  status_ = status;
  pending_ = true;
  return reply(bytes_remaining_status(data_.size()));
}

std::optional<Bytes> GetResponseChain::answer(const Command& c) {
  const bool get_response = c.ins == 0xC0 && c.apdu_case <= 2;
  if (!get_response) {
    clear();
    return std::nullopt;
  }
  if (!pending_) return reply(sw::kConditionsNotSatisfied);
  const std::size_t waiting = data_.size() - offset_;
  const std::size_t n = std::min<std::size_t>(c.has_le ? c.ne : 256, waiting);
  Bytes out(data_.begin() + offset_, data_.begin() + offset_ + n);
  offset_ += n;
  if (offset_ < data_.size()) {
    out.push_back(0x61);
    out.push_back(static_cast<uint8_t>(bytes_remaining_status(data_.size() - offset_)));
    return out;
  }
  const uint16_t status = status_;
  clear();
  out.push_back(static_cast<uint8_t>(status >> 8));
  out.push_back(static_cast<uint8_t>(status));
  return out;
}

void GetResponseChain::clear() {
  data_.clear();
  offset_ = 0;
  status_ = sw::kOk;
  pending_ = false;
}

}  // namespace vcard
