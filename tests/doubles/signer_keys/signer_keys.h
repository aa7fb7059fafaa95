// A signer key source standing in for the provider core behind the signed-message encoder and
// CMSG_CTRL_ADD_SIGNER: private keys of the test PKI read from PEM files (made by openssl), each
// behind a handle of its own (a verify context of the kit). While an object lives it is the
// installed signer key operation; it counts the signatures and can answer a status instead. A
// handle it does not hold goes to the operation installed before it (the provider core's, when
// linked), so it counts the signatures of real containers too.
#pragma once

#include <map>
#include <string>

#include "azu/capi/msg_sign.h"

namespace azu::testdoubles {

class SignerKeys {
 public:
  SignerKeys();
  ~SignerKeys();
  SignerKeys(const SignerKeys&) = delete;
  SignerKeys& operator=(const SignerKeys&) = delete;

  // The key of a PEM file under a fresh handle (answered for key specs 1 and 2); throws on failure.
  HCRYPTPROV add(const std::string& pem_path);
  // Every later signature answers status instead (0: sign again).
  void answer(DWORD status) { answer_ = status; }
  int calls() const { return calls_; }
  size_t largest_digest() const { return largest_; }

 private:
  static DWORD sign(HCRYPTPROV prov, DWORD spec, ALG_ID hash_alg, const uint8_t* digest, size_t n,
                    std::vector<uint8_t>& sig);
  std::map<HCRYPTPROV, void*> keys_;  // EVP_PKEY
  int calls_ = 0;
  size_t largest_ = 0;
  DWORD answer_ = 0;
  azu::capi::SignerKeySignFn previous_ = nullptr;
};

}  // namespace azu::testdoubles
