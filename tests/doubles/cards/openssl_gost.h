// The card side's cryptography: OpenSSL with the GOST engine, called directly (the card never
// uses the code under test). The engine's algorithms are taken from the engine itself, by name,
// without making it the process default.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ec.h>

#include "cards/card.h"

namespace vcard::ossl {

// The digest of the named algorithm ("sha1", "md_gost94", "md_gost12_256", "md_gost12_512")
// over data. Throws std::runtime_error when OpenSSL or the engine fails.
Bytes digest(const std::string& name, const uint8_t* data, std::size_t size);

// A streaming digest for hashes fed in parts.
class Digest {
 public:
  explicit Digest(const std::string& name);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const uint8_t* data, std::size_t size);
  Bytes final();

 private:
  struct Impl;
  Impl* impl_;
};

// A length-keeping cipher (a counter mode: "gost89-cnt-12", "kuznyechik-ctr") over in, started
// afresh at iv; encryption and decryption are the same.
Bytes stream_crypt(const std::string& cipher, const uint8_t* key, std::size_t key_size, const uint8_t* iv,
                   std::size_t iv_size, const Bytes& in);

// The engine's MAC digests ("gost-mac-12": 4 bytes, "kuznyechik-mac": 16 bytes) keyed with key;
// the first out_size bytes.
Bytes engine_mac(const std::string& mac, const uint8_t* key, std::size_t key_size, const Bytes& data,
                 std::size_t out_size);

// HMAC over the named digest (the engine's for the GOST ones) and PBKDF2 with that HMAC.
Bytes hmac(const std::string& name, const uint8_t* key, std::size_t key_size, const Bytes& data);
Bytes pbkdf2(const std::string& name, const uint8_t* password, std::size_t password_size, const Bytes& salt,
             unsigned iterations, std::size_t out_size);

// A copy of the group of a GOST curve ("gost2001" or "gost2012_256"/"gost2012_512" with the
// engine's paramset name: "A", "B", "C", "TCA"...), for the caller to free with EC_GROUP_free.
EC_GROUP* gost_curve_group(const std::string& algorithm, const std::string& paramset);

}  // namespace vcard::ossl
