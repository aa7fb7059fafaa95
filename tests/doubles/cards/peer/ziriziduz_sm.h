// The card side of the ZIRiziduz secure messaging, with OpenSSL directly: the card sends its
// Diffie-Hellman group (by default the 1024-bit group with the 160-bit subgroup of RFC 5114) and
// public value, chooses Kenc and Kmac, sends them masked with the slices of the shared value,
// checks each piece's counter block and retail MAC, decrypts and reassembles the pieces and runs
// the inner command (the echo 80 EE 00 00 answers its data, `inner` every other one). A failed
// check answers 69 88 bare; 80 86 FF FF closes the channel.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cards/card.h"

namespace vcard {

class ZiriziduzSmCard : public Card {
 public:
  ZiriziduzSmCard();
  ~ZiriziduzSmCard() override;
  Bytes atr() const override { return {0x3B, 0xD5, 0x18, 0xFF, 0x80, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x0B}; }
  Bytes transmit(const Bytes& capdu) override;
  void reset() override;
  // Another group: the prime p and generator g, big-endian.
  void set_group(const Bytes& p, const Bytes& g);
  // Answers reassembled inner commands (data || SW) other than the echo; the header is the
  // command's own, without the secure-messaging and chaining bits.
  std::function<Bytes(const Bytes& header, const Bytes& data)> inner;

  Bytes kenc, kmac;            // chosen at every 80 86 00 00; set them to fix them
  bool fix_keys = false;
  uint16_t piece_error = 0;    // the next protected piece is answered with this status word
  size_t masked_length = 32;   // how many bytes of masked keys 80 86 00 00 answers
  int closes = 0;
  std::vector<uint8_t> counter_blocks;  // the last byte of each checked piece's counter block

 private:
  struct Group;
  std::unique_ptr<Group> group_;
  bool open_ = false;
  uint32_t counter_ = 0;
  Bytes gathered_;

  Bytes open_channel(const Bytes& a);
  Bytes piece(const Bytes& capdu);
};

}  // namespace vcard
