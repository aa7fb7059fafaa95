// The card side of the PRO secure messaging, with OpenSSL directly: a protected command (class
// bits 0C) carries 87 L 01 E (triple-DES CBC, zero IV, slot 3), 97 01 FF and 8E 08 with a retail
// MAC (slot 1, method 1) over the header, 00 00 00 00 and the zero-filled 87 and 97 objects. The
// inner command runs; an answer with data goes back as 87 and 8E (the MAC over the header,
// 00 00 00 00 and the 87 object), one without data as its bare status word. A failed check
// answers 69 88 bare. Inner commands: the echo 80 EE 00 00, and GET DATA 00 CA 01 81, which
// answers `object` (also unprotected); `inner`, when set, answers every other inner command.
#pragma once

#include <functional>

#include "cards/card.h"

namespace vcard {

class ProSmCard : public Card {
 public:
  ProSmCard(Bytes mac_key, Bytes enc_key, Bytes atr);
  Bytes atr() const override { return atr_; }
  Bytes transmit(const Bytes& capdu) override;
  // The keys of later commands (a PIN object's keys after its login).
  void set_keys(Bytes mac_key, Bytes enc_key) {
    k1_ = std::move(mac_key);
    k3_ = std::move(enc_key);
  }

  Bytes object{0x01, 0x81, 0x04, 0x12, 0x34, 0x56, 0x78};
  // Answers inner commands (data || SW) other than the echo and the GET DATA object.
  std::function<Bytes(const Bytes& header, const Bytes& data)> inner;

 private:
  Bytes run(const Bytes& header, const Bytes& data) const;
  Bytes k1_, k3_, atr_;
};

}  // namespace vcard
