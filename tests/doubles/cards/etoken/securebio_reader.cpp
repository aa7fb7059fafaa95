/*
 * Stands between the host and a card, answering the reader's own commands and passing the others
 * on. A capture start arms a sequence that successive status reads step through to its result. An
 * announced placeholder is kept until the next command that is not the reader's own, which gets
 * the capture data written into it and goes to the card. The capture depends only on the finger's
 * name and the length, so a test can compute it too.
 */
#include "cards/etoken/securebio_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "cards/apdu.h"
#include <openssl/sha.h>

#include "cards/tlv.h"

namespace vcard::etoken {

namespace {

bool starts_with(const Bytes& b, const Bytes& prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// A 17-byte status answer: state, sub-state, the length at bytes 10 and 11, 90 00.
Bytes status_answer(uint8_t state, uint8_t sub, uint16_t length) {
  // The length is high byte first, so 96 gives 00 60; the placeholder fields in transmit are low
  // byte first.
  Bytes a(15, 0x00);
  a[0] = state;
  a[1] = sub;
  a[10] = uint8_t(length >> 8);
  a[11] = uint8_t(length);
  return reply(a, sw::kOk);
}

}  // namespace

Bytes SecureBioReader::capture_of(const std::string& finger, size_t length) {
  Bytes out;
  for (uint32_t counter = 0; out.size() < length; ++counter) {
    Bytes input(finger.begin(), finger.end());
    input.insert(input.end(), {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)});
    uint8_t block[SHA256_DIGEST_LENGTH];
    SHA256(input.data(), input.size(), block);
    out.insert(out.end(), block, block + sizeof block);
  }
  // Cuts the last block: 96 bytes are three whole digests, while 40 would keep 8 bytes of the
  // second.
  out.resize(length);
  return out;
}

Bytes SecureBioReader::status() {
  ++status_reads;
  // waited_ is not reset by a new capture, so the not-ready answers are spent once per reader.
  if (waited_ < plan.not_ready) {
    ++waited_;
    return reply(0x6A81);
  }
  if (!capturing_) return status_answer(3, 0, 0);
  if (step_ < plan.sub_states.size()) return status_answer(0, plan.sub_states[step_++], 0);
  // The result is reported once. With the default plan, reads one to three give the sub-states,
  // the fourth the result and the fifth the idle state 3.
  capturing_ = false;
  return plan.fails ? status_answer(2, 0, 0) : status_answer(1, 1, plan.length);
}

Bytes SecureBioReader::transmit(const Bytes& capdu) {
  static const Bytes detect = from_hex("00A4040008A000000448000F01");
  static const Bytes name_query = from_hex("800A2000010200");
  if (capdu == detect) {
    detecting_ = true;
    return reply(sw::kOk);
  }
  // The last byte of the query is not compared. The name is given only straight after detection,
  // since other commands clear the flag.
  if (detecting_ && starts_with(capdu, Bytes(name_query.begin(), name_query.end() - 1))) {
    detecting_ = false;
    const std::string text = std::string("model: ") + kName + "; firmware 7";
    return reply(tlv(0x02, Bytes(text.begin(), text.end())), sw::kOk);
  }
  detecting_ = false;
  if (capdu.size() >= 6 && capdu[0] == 0xFF && capdu[1] == 0xC2 && capdu[2] == 0x00 && capdu[3] == 0x43) {
    const uint8_t sub = capdu[5];
    if (sub == 0x11 && capdu.size() >= 8) {
      if (capdu[6] == 1 && capdu[7] == 1) {
        ++cancels;
        capturing_ = false;
      } else {
        ++starts;
        capturing_ = true;
        step_ = 0;
      }
      return reply(sw::kOk);
    }
    if (sub == 0x12) return status();
    if (sub == 0x13 && capdu.size() >= 13) {
      // Low byte first: 40 01 is 0x0140, or 320. A second announcement replaces one not yet used.
      pending_ = std::make_pair(uint16_t(capdu[6] | capdu[7] << 8), uint16_t(capdu[10] | capdu[11] << 8));
      placeholders.push_back(*pending_);
      return reply(sw::kOk);
    }
    return reply(sw::kWrongData);
  }
  if (!pending_) return card_->transmit(capdu);
  const auto [offset, length] = *pending_;
  // Cleared before the checks, so a refused command uses up its announcement too.
  pending_.reset();
  // The bounds test comes first because the iterators of the second are valid only within the
  // command.
  if (size_t(offset) + length > capdu.size() ||
      !std::all_of(capdu.begin() + offset, capdu.begin() + offset + length, [](uint8_t b) { return b == 0; }))
    return reply(sw::kWrongData);
  Bytes filled = capdu;
  const Bytes capture = capture_of(plan.finger, length);
  std::copy(capture.begin(), capture.end(), filled.begin() + offset);
  return card_->transmit(filled);
}

}  // namespace vcard::etoken
