// The card model's GOST key pairs: made, signed with and agreed with through OpenSSL and the GOST
// engine directly. Numbers cross this interface big-endian, as the card keeps them.
#pragma once

#include <string>

#include "cards/card.h"

namespace vcard::rutoken {

struct GostKey {
  char letter = 0;  // the parameter-set letter (A, B, C, E; F, G, H for 512-bit keys)
  Bytes priv;       // the private scalar, big-endian
  Bytes pub;        // X || Y, big-endian
};

// The key size of a letter (32 or 64), 0 for a letter the card cannot use.
std::size_t key_size(char letter);
// A fresh key pair. Throws std::runtime_error when the letter has no curve or OpenSSL fails.
GostKey generate(char letter);
// The key pair of a PEM private key file (GOST R 34.10-2001 or 2012). Throws std::runtime_error
// when the file holds no such key or its curve has no letter.
GostKey read_private_pem(const std::string& path);
// The DER bytes of a PEM or DER certificate file.
Bytes read_certificate_der(const std::string& path);
// The public point of a private scalar.
Bytes public_of(char letter, const Bytes& priv);
// r || s of a hash given as a big-endian number.
Bytes sign(const GostKey& key, const Bytes& hash);
// Whether r || s is a signature of the hash by the public key.
bool verify(char letter, const Bytes& pub, const Bytes& hash, const Bytes& rs);
// The VKO value with the peer's point X || Y and the UKM, both big-endian as the card takes them:
// GOST R 34.10-2001 with GOST R 34.11-94 when old, else GOST R 34.10-2012 with Streebog-256.
Bytes agree(const GostKey& key, const Bytes& peer, const Bytes& ukm, bool old);
// The public key as a PEM SubjectPublicKeyInfo: GOST R 34.10-2001 when old, else 2012.
std::string public_pem(char letter, const Bytes& pub, bool old = false);
// The private key as PEM PKCS #8 (for the openssl CLI in the checks).
std::string private_pem(const GostKey& key, bool old);

}  // namespace vcard::rutoken
