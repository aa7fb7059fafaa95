// Shared pieces of the symmetric primitives (not part of the public headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "azu/support/secure.h"

namespace azu::crypto {

// Secret working buffers: wiped when freed.
using SecretVector = azu::SecureBytes;

// The engine's digest for a hash algorithm identifier (null when unknown or the engine is missing).
const EVP_MD* engine_digest(uint32_t alg);

// Owns an EVP_CIPHER_CTX.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace azu::crypto
