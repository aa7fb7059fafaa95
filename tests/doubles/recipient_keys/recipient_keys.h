// A recipient key source standing in for the provider core behind the decrypt control of
// enveloped messages: GOST private keys read from PEM files (made by openssl), each behind a
// handle of its own (a verify context of the kit, so CMSG_CRYPT_RELEASE_CONTEXT_FLAG may release
// it). While an object lives it is the installed key agreement; it counts the agreements asked.
#pragma once

#include <map>
#include <string>

#include "azu/capi/msg_env.h"

namespace azu::testdoubles {

class RecipientKeys {
 public:
  RecipientKeys();
  ~RecipientKeys();
  RecipientKeys(const RecipientKeys&) = delete;
  RecipientKeys& operator=(const RecipientKeys&) = delete;

  // The key of a PEM file under a fresh handle (answered for key spec 1); throws on failure.
  HCRYPTPROV add(const std::string& pem_path);
  // A handle without a key (the control must pass the double's NTE_NO_KEY through).
  HCRYPTPROV add_empty();
  int calls() const { return calls_; }

 private:
  static DWORD agree(HCRYPTPROV prov, DWORD spec, const ELLIPTIC_POINT* peer, const uint8_t* ukm, size_t n,
                     azu::capi::RecipientAgreement kind, azu::SecureBytes& out);
  struct Key;
  std::map<HCRYPTPROV, Key*> keys_;
  int calls_ = 0;
  azu::capi::RecipientKeyAgreeFn previous_ = nullptr;
};

}  // namespace azu::testdoubles
