// CMS EnvelopedData for GOST recipients: content decryption done by the kit (GOST 28147-89 CFB,
// Magma/Kuznyechik CTR-ACPKM with and without OMAC-ACPKM), the key transport through the engine;
// and a GOST 28147-89 EnvelopedData for one recipient certificate.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "azu/crypto/hash.h"
#include "azu/support/secure.h"

namespace azu::crypto {

// Decrypts a DER EnvelopedData ContentInfo with the recipient's private key (an engine key) and
// certificate (which picks the recipient; null takes the first key-transport recipient).
// Errors: 0x80090005 for a malformed message, an unsupported content cipher or a MAC mismatch
// (nothing written), 0x8009000B when no recipient matches, 0x80090020 for an engine failure.
uint32_t cms_decrypt_content(ByteView cms_der, EVP_PKEY* key, X509* cert, SecureBytes& out,
                             std::string* error = nullptr);

// The same over files: the message (DER, or PEM "CMS"/"PKCS7"), a PEM private key and a PEM
// certificate; the plaintext is written to out_path through a temporary file and a rename.
uint32_t cms_decrypt_file(const std::string& cms_path, const std::string& key_pem_path,
                          const std::string& cert_pem_path, const std::string& out_path,
                          std::string* error = nullptr);

// A DER EnvelopedData of the data for one recipient certificate (a GOST R 34.10 key): content
// encrypted here with GOST 28147-89 CFB under the Z set with key meshing, a fresh random key and IV;
// the content key wrapped for the recipient by the engine's key transport.
uint32_t cms_encrypt_gost(ByteView data, X509* recipient, Bytes& der, std::string* error = nullptr);

}  // namespace azu::crypto
