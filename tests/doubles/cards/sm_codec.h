// The card side of secure messaging in the two formats of the carriers' transport, over the fixed
// test keys of sm_test_keys.h, computed with OpenSSL directly.
//
// Envelope format: a command 84 00 00 00 Lc C [00], where C = encrypt(P' || MAC(P') [|| padding]),
// P the plain APDU and P' = P padded when the padding flag is set; the answer is
// encrypt(Q' || MAC(Q') [|| padding]) || 90 00 with Q the plain answer (data, then its status
// word). The padding is 80 00.. to (n AND ~7) + 8 bytes, at least 16.
// ISO format: the plain header, Lc, [87 L 01|00 encrypt(data [|| 80 00..])] [97 01 Le] 8E 08 MAC
// [00], the MAC over the header [|| 80 00 00 00 with padding], the 87 and the 97 objects; the
// answer [87 ..] 99 02 SW1 SW2 8E 08 MAC 90 00, the MAC over the 87 and 99 objects. Lengths of 128
// and more are written 81 xx.
// Kind 1's MAC counter advances with every MAC checked or made, as the host's does with every MAC
// it computes, so one command and its answer take two steps on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "cards/card.h"
#include "cards/sm_test_keys.h"

namespace vcard {

enum class SmFormat { envelope, iso };

struct SmConfig {
  SmFormat format = SmFormat::iso;
  bool padding = false;
  uint32_t kind = sm_keys::kKindKuznyechik;  // the MAC length follows: 4 for kind 0, 8 for kind 1
};

// A session's own keys and counter-mode IV (32, 32 and 8 bytes), as a card derives them after a
// login, instead of the fixed test keys.
struct SmSessionKeys {
  Bytes enc, mac, iv;
};

class SmCodec {
 public:
  explicit SmCodec(SmConfig config) : config_(config) {}
  SmCodec(SmConfig config, SmSessionKeys keys) : config_(config), keys_(std::move(keys)) {}
  const SmConfig& config() const { return config_; }

  // The plain APDU inside a secure command, or nothing when the command is not one of the format
  // or its MAC, padding or objects are wrong (a card then answers a plain 6988).
  std::optional<Bytes> unwrap_command(const Bytes& wrapped);
  // The secure answer (with its outer 90 00) of a plain answer (data || SW1 SW2); flip_mac
  // spoils the MAC it carries.
  Bytes wrap_answer(const Bytes& plain, bool flip_mac = false);

  // The session restarts: the MAC counter goes back to 0.
  void restart() { counter_ = 0; }
  uint64_t mac_counter() const { return counter_; }

  // The primitives: the counter-mode cipher of the kind, and the MAC at a given counter value.
  Bytes crypt(const Bytes& in) const;
  Bytes mac(const Bytes& data, uint64_t counter) const;
  std::size_t mac_length() const { return sm_keys::mac_length(config_.kind); }

  static Bytes pad_envelope(const Bytes& b);
  static std::optional<Bytes> unpad_envelope(const Bytes& b);
  static Bytes pad_iso(const Bytes& b);
  static std::optional<Bytes> unpad_iso(const Bytes& b);

 private:
  Bytes next_mac(const Bytes& data) { return mac(data, counter_++); }
  std::optional<Bytes> unwrap_envelope(const Bytes& wrapped);
  std::optional<Bytes> unwrap_iso(const Bytes& wrapped);
  Bytes wrap_envelope(const Bytes& plain, bool flip_mac);
  Bytes wrap_iso(const Bytes& plain, bool flip_mac);

  SmConfig config_;
  SmSessionKeys keys_;  // empty: the fixed test keys
  uint64_t counter_ = 0;
};

}  // namespace vcard
