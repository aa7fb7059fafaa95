// Algorithm identifiers of object identifiers.
#include "internal.h"

extern "C" ALG_ID CertOIDToAlgId(LPCSTR oid) {
  struct Row {
    const char* oid;
    ALG_ID alg;
  };
  static const Row rows[] = {
      // hashes
      {"1.2.643.2.2.9", CALG_GR3411},
      {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256},
      {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
      {"1.3.14.3.2.26", CALG_SHA1},
      {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
      {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
      {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
      {"1.2.840.113549.2.5", CALG_MD5},
      // public keys
      {"1.2.643.2.2.19", CALG_GR3410EL},
      {"1.2.643.2.2.98", CALG_DH_EL_SF},
      {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256},
      {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512},
      {"1.2.840.113549.1.1.1", CALG_RSA_SIGN},
      // signatures: their hash
      {"1.2.643.2.2.3", CALG_GR3411},
      {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256},
      {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512},
      {"1.2.840.113549.1.1.5", CALG_SHA1},
      {"1.2.840.113549.1.1.11", CALG_SHA_256},
      {"1.2.840.113549.1.1.12", CALG_SHA_384},
      {"1.2.840.113549.1.1.13", CALG_SHA_512},
      // ciphers
      {"1.2.643.2.2.21", CALG_G28147},
  };
  if (!oid) return 0;
  for (const auto& r : rows)
    if (std::strcmp(oid, r.oid) == 0) return r.alg;
  return 0;
}
