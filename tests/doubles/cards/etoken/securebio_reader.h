// A reader with its own fingerprint sensor in front of any card (the option securebio of the
// etoken model). It answers its detection pair (00 A4 04 00 08 A0 00 00 04 48 00 0F 01, then
// 80 0A 20 00 01 02 with its name in element 02) and its commands FF C2 00 43: 11 starts a
// capture, 12 reports the status, 13 takes the offset and length of the next command's
// placeholder, which it fills with the capture before the card sees the command. A placeholder
// that is not all zero bytes answers 6A80 and is not forwarded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cards/card.h"

namespace vcard::etoken {

// What the reader reports: k times 6A81 before it is ready, then, after a capture start, the
// running sub-states in turn, then finished with a length or failed.
struct CapturePlan {
  unsigned not_ready = 0;
  std::vector<uint8_t> sub_states{0, 1, 2};
  bool fails = false;
  uint16_t length = 96;
  std::string finger = "right-index";  // the finger on the sensor
};

class SecureBioReader : public Card {
 public:
  SecureBioReader(std::unique_ptr<Card> card, CapturePlan capture) : plan(std::move(capture)), card_(std::move(card)) {}
  Bytes atr() const override { return card_->atr(); }
  Bytes transmit(const Bytes& capdu) override;
  void power_on() override { card_->power_on(); }
  void reset() override { card_->reset(); }
  void power_off() override { card_->power_off(); }

  // The capture of a finger: SHA-256 of the name and a 4-byte counter, block after block.
  static Bytes capture_of(const std::string& finger, size_t length);
  static constexpr const char* kName = "Reader JCR SecurBio 2.1 (sensor)";

  Card& card() { return *card_; }
  CapturePlan plan;
  int starts = 0, cancels = 0, status_reads = 0;
  std::vector<std::pair<uint16_t, uint16_t>> placeholders;  // offset and length announced

 private:
  Bytes status();
  std::unique_ptr<Card> card_;
  bool detecting_ = false;
  bool capturing_ = false;
  unsigned waited_ = 0;
  size_t step_ = 0;
  std::optional<std::pair<uint16_t, uint16_t>> pending_;
};

}  // namespace vcard::etoken
