// The key records the ZIRiziduz tests and the benchmark build from OpenSSL keys.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "libapdu/layers.h"

namespace zirtest {

using libapdu::Bytes;
using libapdu::CCryptoInfo;

// One of a key's numbers, big-endian, padded to width (0: its own length).
inline Bytes bnParam(EVP_PKEY* k, const char* name, size_t width = 0) {
  BIGNUM* v = nullptr;
  EVP_PKEY_get_bn_param(k, name, &v);
  Bytes b(width != 0 ? width : size_t(BN_num_bytes(v)));
  BN_bn2binpad(v, b.data(), int(b.size()));
  BN_clear_free(v);
  return b;
}

// The card's record (algorithm 0x1001) of an RSA key: the CRT halves padded to half the modulus.
inline CCryptoInfo rsaRecordOf(EVP_PKEY* k) {
  CCryptoInfo r;
  r.algorithm = 0x1001;
  r.modulus = bnParam(k, OSSL_PKEY_PARAM_RSA_N);
  r.keyLength = uint16_t(r.modulus.size());
  const size_t half = r.modulus.size() / 2;
  r.publicExponent = bnParam(k, OSSL_PKEY_PARAM_RSA_E);
  r.privateExponent = bnParam(k, OSSL_PKEY_PARAM_RSA_D, r.modulus.size());
  r.prime1 = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1, half);
  r.prime2 = bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2, half);
  r.exponent1 = bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
  r.exponent2 = bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
  r.coefficient = bnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
  return r;
}

}  // namespace zirtest
