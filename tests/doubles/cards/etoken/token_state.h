// Card-side state of the token families' file systems, PINs and keys: PIN objects with try
// counters, and GOST key pairs computed with OpenSSL and the GOST engine. The personalities of
// personalities.h hold them; the commands that use them are in datastore_store.cpp,
// gost_objects.cpp and gost2_files.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cards/card.h"

namespace vcard::etoken {

// One PIN object. A wrong PIN answers "wrong" while a try remains after it and "blocked" for the
// attempt that used the last one and every attempt after; a right PIN resets the count. The
// counters are card state (they survive power-off and reset); `verified` is session state.
struct PinObject {
  enum class Outcome { ok, wrong, blocked };
  Bytes value;
  uint8_t limit = 10;
  uint8_t counted = 0;
  uint8_t minLength = 6, maxLength = 32;
  bool verified = false;
  bool mustChange = false;

  Outcome present(const Bytes& pin);
  bool blocked() const { return counted >= limit; }
};

// GOST R 34.10 key pairs on parameter set A: kind 1 GOST R 34.10-2001, kind 2 GOST R 34.10-2012
// with 256 bits. Numbers cross the card boundary big-endian: the public key as x||y, the hash as
// a big-endian integer, the signature as r||s, the UKM big-endian.
class GostKey {
 public:
  static std::unique_ptr<GostKey> generate(uint8_t kind);
  ~GostKey();
  GostKey(const GostKey&) = delete;
  GostKey& operator=(const GostKey&) = delete;

  uint8_t kind() const { return kind_; }
  Bytes publicKey() const;
  Bytes sign(const Bytes& hash) const;
  // The engine's VKO (GOST R 34.10-2012, 256-bit output) with the peer's x||y and the UKM.
  Bytes agree(const Bytes& peer, const Bytes& ukm) const;

 private:
  GostKey() = default;
  uint8_t kind_ = 0;
  void* pkey_ = nullptr;  // EVP_PKEY
};

// The key pairs of a GOST-2 or FKN applet, numbered by the card from 1.
struct KeyStore {
  size_t capacity = 16;
  std::map<uint8_t, std::unique_ptr<GostKey>> keys;
};

// The card's factory-reset code of the FKN applet: the carrier module's factory setting.
extern const char kFknFactoryCode[];

}  // namespace vcard::etoken
