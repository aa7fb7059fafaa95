// The bags behind a PFX's MAC: the input is an AuthenticatedSafe, which the target wraps in a PFX
// with a fresh SHA-256 MAC (iteration 1, password "test"), so that mutations reach the bags. The
// kit's PKCS #12 reader then reads it with that password.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <string>

#include "azu/support/secure.h"
#include "fuzz.h"
#include "pfx_codec.h"

namespace pfx = azu::capi::pfx;

namespace {

// A DER length.
void put_length(FuzzBytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(uint8_t(n));
    return;
  }
  FuzzBytes digits;
  for (; n; n >>= 8) digits.insert(digits.begin(), uint8_t(n));
  out.push_back(uint8_t(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

FuzzBytes tlv(uint8_t tag, const FuzzBytes& value) {
  FuzzBytes out{tag};
  put_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// PFX { version 3, ContentInfo { data, [0] OCTET STRING safes } }, no MAC yet.
FuzzBytes bare_pfx(const uint8_t* safes, size_t n) {
  static const FuzzBytes kDataOid{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
  FuzzBytes info = kDataOid;
  const FuzzBytes content = tlv(0xa0, tlv(0x04, FuzzBytes(safes, safes + n)));
  info.insert(info.end(), content.begin(), content.end());
  FuzzBytes body{0x02, 0x01, 0x03};
  const FuzzBytes ci = tlv(0x30, info);
  body.insert(body.end(), ci.begin(), ci.end());
  return tlv(0x30, body);
}

// The PFX with its MAC, or empty when OpenSSL refuses the frame.
FuzzBytes with_mac(const uint8_t* safes, size_t n) {
  const FuzzBytes bare = bare_pfx(safes, n);
  const unsigned char* p = bare.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(bare.size()));
  if (!p12) return {};
  FuzzBytes out;
  static const unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  if (PKCS12_set_mac(p12, "test", 4, const_cast<unsigned char*>(kSalt), sizeof kSalt, 1, EVP_sha256()) == 1) {
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  return out;
}

// The AuthenticatedSafe inside a PFX file: the content of its data ContentInfo.
FuzzBytes safes_of(const FuzzBytes& file) {
  const unsigned char* p = file.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(file.size()));
  if (!p12) return {};
  FuzzBytes out;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes) {
    unsigned char* der = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(safes), &der, ASN1_ITEM_rptr(PKCS12_AUTHSAFES));
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
    sk_PKCS7_pop_free(safes, PKCS7_free);
  }
  PKCS12_free(p12);
  return out;
}

}  // namespace

extern "C" void azu_fuzz_setup() { pfx::testing::set_iteration_bounds(20000, 80000); }

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string pki = azufuzz::pki_dir();
  for (const char* f : {"user256.pfx", "user512.pfx", "enc256.pfx", "chain.pfx", "other.pfx"}) {
    const FuzzBytes safes = safes_of(azufuzz::read_file(pki + "/" + f));
    if (!safes.empty()) azufuzz::write_seed(dir, f, safes);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzBytes file = with_mac(data, size);
  if (file.empty()) return 0;
  azu::SecureBytes password{'t', 'e', 's', 't', 0};
  pfx::Imported out;
  if (pfx::decode(file.data(), file.size(), password, out) != 0) return 0;
  for (const pfx::ImportedKey& k : out.keys) {
    FUZZ_CHECK(k.key != nullptr);
    FUZZ_CHECK(k.cert < int(out.certs.size()));
  }
  return 0;
}
