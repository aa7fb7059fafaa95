#include "cards/peer/pin_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <stdexcept>

namespace vcard {

Bytes pin_slot_key(const std::string& pin, const Bytes& salt, uint8_t slot) {
  // Each PIN byte b becomes 00 b, then the terminator 00 00.
  Bytes bmp;
  for (unsigned char b : pin) bmp.insert(bmp.end(), {0x00, b});
  bmp.insert(bmp.end(), {0x00, 0x00});
  Bytes key(24);
  const int ok = PKCS12_key_gen_uni(bmp.data(), int(bmp.size()), const_cast<unsigned char*>(salt.data()),
                                    int(salt.size()), slot, 999, int(key.size()), key.data(), EVP_sha1());
  OPENSSL_cleanse(bmp.data(), bmp.size());
  if (ok != 1) throw std::runtime_error("PKCS12_key_gen_uni failed");
  return key;
}

}  // namespace vcard
