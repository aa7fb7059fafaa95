// The secure-messaging double of the host side: the key carrier core's encrypt, decrypt and MAC
// callbacks over the kit's primitives with the fixed test keys of sm_test_keys.h. A send function
// under test gets call_block() and callbacks(); the callbacks find the double again through the
// call block's carrier_ctx. The card side of the same session is vcard::SmCodec. Host-side test
// code: never linked into the card models.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "carriers/abi.h"
#include "cards/sm_test_keys.h"

namespace vcard {

class SmKeysDouble {
 public:
  SmKeysDouble();
  ~SmKeysDouble();
  SmKeysDouble(const SmKeysDouble&) = delete;
  SmKeysDouble& operator=(const SmKeysDouble&) = delete;

  // Starts a session of the kind (sm_keys::kKindGost89 or kKindKuznyechik; any other number
  // makes the MAC callback answer 0x80090029) with the message counter at 0; stop() ends it, and
  // the callbacks then answer 0x252D1305.
  void start(uint32_t kind);
  void stop();

  // The 48-byte block whose carrier_ctx leads to this double.
  CARRIER_PROVIDER_INFO call_block() const;
  // Encrypt, decrypt and MAC set; the other eleven entries answer 0x80090020 if ever called.
  const CARRIER_CALLBACKS& callbacks() const { return callbacks_; }

  // What the callbacks saw. Length queries (no output) are counted apart and change nothing.
  struct Counts {
    int encrypt = 0, decrypt = 0, mac = 0, length_queries = 0;
  };
  Counts counts() const;
  uint64_t mac_counter() const;
  // The data of every computed MAC, in order (the MAC inputs as the transport built them).
  std::vector<std::vector<uint8_t>> mac_inputs() const;

  // The same computations for the test's own expectations; mac() does not advance the counter
  // and uses the given counter value for kind 1.
  std::vector<uint8_t> crypt(const std::vector<uint8_t>& in) const;
  std::vector<uint8_t> mac(const std::vector<uint8_t>& data, uint64_t counter) const;

 private:
  static SmKeysDouble* from(const CARRIER_PROVIDER_INFO& call);
  static uint32_t encrypt_cb(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                             uint64_t* out_len, uint32_t* value);
  static uint32_t decrypt_cb(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                             uint64_t* out_len);
  static uint32_t mac_cb(CARRIER_PROVIDER_INFO call, const uint8_t* data, uint64_t data_len, uint8_t* mac,
                         uint64_t* mac_len);
  uint32_t crypt_call(const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t* out_len, bool encrypt);

  mutable std::mutex mutex_;
  bool session_ = false;
  uint32_t kind_ = 0;
  uint64_t counter_ = 0;
  Counts counts_;
  std::vector<std::vector<uint8_t>> mac_inputs_;
  CARRIER_CALLBACKS callbacks_{};
};

}  // namespace vcard
