// The card side of the Java and Zivud secure messaging: a card that hands out challenges, checks
// a secured command's full triple-DES MAC (slot 2) over the command as sent with its challenge,
// decrypts it (slot 1), runs the inner command, and answers with 22 (IV) and 32 (cryptogram under
// slot 3) elements and the MAC (slot 4) over the body, the host's N, the status word and 0D 08.
// Any failed check answers 69 88 bare. The inner commands: the echo 80 EE 00 00, which answers
// its data, and whatever a handler is set for.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "cards/card.h"

namespace vcard {

class JavaSmCard : public Card {
 public:
  // keys[n] is slot n (1 to 4); challenge_ins is 17 for Java, 12 for Zivud.
  JavaSmCard(std::array<Bytes, 5> keys, uint8_t challenge_ins = 0x17);
  Bytes atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
  Bytes transmit(const Bytes& capdu) override;
  void reset() override { challenge_.reset(); }
  // The keys of later commands (slots 1 to 4 of keys; a PIN's keys after its login).
  void set_keys(const std::array<Bytes, 5>& keys) { keys_ = keys; }

  // Answers inner commands (data || SW) other than the echo.
  std::function<Bytes(const Bytes& header, const Bytes& data)> inner;
  bool flip_answer_mac = false;
  // Makes every later answer carry this data's cryptogram, computed now: the answer's plain data
  // then never passes through the card while it answers (for the host's secret scans).
  void prepare_answer(const Bytes& data);
  // What the last secured command carried: its extended form, Le, and its inner data.
  bool last_extended = false;
  uint32_t last_ne = 0;
  Bytes last_inner;

 private:
  std::optional<Bytes> unwrap(const Bytes& capdu, Bytes& n);
  Bytes wrap(const Bytes& inner_answer, const Bytes& n) const;

  std::array<Bytes, 5> keys_;
  uint8_t challenge_ins_;
  std::optional<Bytes> challenge_;
  std::optional<std::pair<Bytes, Bytes>> prepared_;  // answer IV and cryptogram
};

}  // namespace vcard
