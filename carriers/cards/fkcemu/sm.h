// The card's side of the secure-messaging session that follows a SESPAKE login: the envelope
// format of the PC/SC transport (84 00 00 00 Lc C, C = encrypt(P || MAC(P)), the answer
// encrypt(Q || MAC(Q)) || 90 00 with Q the plain answer and its status word) with the session keys
// of type 0 taken from the exchange's K: HMAC-Streebog-256 key expansion into a GOST 28147-89
// counter-mode key and a 4-byte GOST 28147-89 MAC key, both on S-box set Z, no padding.
#pragma once

#include <memory>

#include "azu/crypto/mac.h"
#include "azu/crypto/session_key.h"
#include "carriers/cards/fkcemu/state.h"

namespace carriers::fkcemu {

// The session type the card reports (GET DATA 14: padding, type).
inline constexpr uint8_t kSmType = 0;

class CardSm {
 public:
  // Null when the keys cannot be made.
  static std::shared_ptr<CardSm> from_key(const azu::SecureBytes& K);
  // The plain command inside a secure one; false when it is not one or its MAC does not match.
  bool unwrap(const Bytes& wrapped, Bytes& plain);
  // The secure answer of a plain one (data and status word).
  Bytes wrap(const Bytes& plain);

 private:
  Bytes mac_of(const Bytes& data);
  azu::crypto::SessionKey enc_;
  azu::crypto::MacObject mac_;
};

}  // namespace carriers::fkcemu
