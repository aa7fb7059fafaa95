// PFX files: the kit's PKCS #12 reader with the password "test" and with an empty one. The
// iteration bounds are lowered so that the fuzzer spends its time on structure, not on key
// derivation.
#include <string>

#include "azu/support/secure.h"
#include "fuzz.h"
#include "pfx_codec.h"

namespace pfx = azu::capi::pfx;

extern "C" void azu_fuzz_setup() { pfx::testing::set_iteration_bounds(20000, 80000); }

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string pki = azufuzz::pki_dir();
  for (const char* f : {"user256.pfx", "user512.pfx", "revoked.pfx", "enc256.pfx", "chain.pfx", "other.pfx",
                        "hugeiter.pfx"})
    azufuzz::write_seed(dir, f, azufuzz::read_file(pki + "/" + f));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* password : {"test", ""}) {
    const std::string pw = password;
    azu::SecureBytes secret(pw.begin(), pw.end());
    if (!pw.empty()) secret.push_back(0);
    pfx::Imported out;
    if (pfx::decode(data, size, secret, out) != 0) continue;
    for (const pfx::ImportedKey& k : out.keys) {
      FUZZ_CHECK(k.key != nullptr);
      FUZZ_CHECK(k.cert < int(out.certs.size()));
    }
  }
  return 0;
}
