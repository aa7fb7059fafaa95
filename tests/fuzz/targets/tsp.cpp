// Time stamps: CStamp::Import of a token or a whole TimeStampResp, every getter, and Export. What
// imports exports bytes that import again and export the same.
#include <string>
#include <vector>

#include "azu/tsp/tsp.h"
#include "fuzz.h"
#include "openssl_seeds.h"

namespace tsp = ZudaveRoz::PKI::TSP::Client;

namespace {

// Imports a time stamp, calls the getters, verifies it against its TSA certificate, then exports,
// imports and exports again. Both exports go through exported(), which asks for the size with a
// null buffer and then fetches the bytes. The steps run in quietly(), so an HResultException ends
// just that step, while the two round-trip checks stand outside it and judge what the steps left
// in local variables.
std::vector<uint8_t> exported(const tsp::CStamp& s) {
  DWORD n = 0;
  s.Export(nullptr, &n);
  std::vector<uint8_t> out(n);
  s.Export(out.data(), &n);
  out.resize(n);
  return out;
}

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const ZudaveRoz::PKI::HResultException&) {
  }
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  // The first query asks for the TSA certificate with -cert, the second does not and has no nonce
  // either. -token_out writes the bare token instead of the whole response, so both import forms
  // get a seed.
  azufuzz::openssl_seeds(dir,
                         "printf data >$OUT/.data; "
                         "openssl ts -query -data $OUT/.data -md_gost12_256 -cert -out $OUT/.q; "
                         "openssl ts -query -data $OUT/.data -sha256 -no_nonce -out $OUT/.q2; "
                         "openssl ts -reply -config pki.cnf -section tsa -queryfile $OUT/.q -out $OUT/granted.tsr; "
                         "openssl ts -reply -config pki.cnf -section tsa -queryfile $OUT/.q -token_out -out $OUT/token.der; "
                         "openssl ts -reply -config pki.cnf -section tsa_config -queryfile $OUT/.q2 -out $OUT/nocert.tsr; "
                         "openssl ts -reply -config pki.cnf -section tsa_strict -queryfile $OUT/.q -out $OUT/refused.tsr; "
                         "rm -f $OUT/.data $OUT/.q $OUT/.q2");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tsp::CStamp s;
  bool imported = false;
  quietly([&] {
    s.Import(data, DWORD(size), nullptr);
    imported = true;
  });
  if (!imported) return 0;
  quietly([&] { s.get_Status(); });
  quietly([&] { s.get_FailInfo(); });
  quietly([&] { s.get_StatusString(); });
  quietly([&] { s.get_DataHashAlgOID(); });
  quietly([&] {
    DWORD n = 0;
    // Size first, then data, as in exported(); a throw from the first call skips the second.
    s.get_DataHash(nullptr, &n);
    std::vector<BYTE> b(n);
    s.get_DataHash(b.data(), &n);
  });
  quietly([&] { s.get_PolicyID(); });
  quietly([&] {
    DWORD n = 0;
    s.get_SerialNumber(nullptr, &n);
    std::vector<BYTE> b(n);
    s.get_SerialNumber(b.data(), &n);
  });
  quietly([&] { s.get_Time(); });
  quietly([&] { s.get_Accuracy(); });
  quietly([&] { s.get_Ordering(); });
  quietly([&] { s.get_HasNonce(); });
  quietly([&] { s.get_Nonce(); });
  quietly([&] { s.get_TsaName(); });
  quietly([&] {
    DWORD n = 0;
    s.get_TsaNameBlob(nullptr, &n);
    std::vector<BYTE> b(n);
    s.get_TsaNameBlob(b.data(), &n);
  });
  quietly([&] {
    HCERTSTORE st = s.get_Certificates();
    if (st) CertCloseStore(st, 0);
  });
  quietly([&] {
    PCCERT_CONTEXT c = s.get_TSACertificate(nullptr);
    // Without a TSA certificate Verify is left out.
    if (c) {
      s.Verify(c, nullptr);
      CertFreeCertificateContext(c);
    }
  });
  std::vector<uint8_t> once;
  quietly([&] { once = exported(s); });
  // Empty when Export threw or gave no bytes; there is nothing to round-trip then.
  if (once.empty()) return 0;
  tsp::CStamp again;
  bool re = false;
  quietly([&] {
    again.Import(once.data(), DWORD(once.size()), nullptr);
    re = true;
  });
  // Checked outside quietly(), so a refusal of the stamp's own export counts as a failure.
  FUZZ_CHECK(re);
  std::vector<uint8_t> twice;
  quietly([&] { twice = exported(again); });
  // The second export is compared with the first, not with the input. If it threw, twice is empty
  // and the check fails, because once is not.
  FUZZ_CHECK(twice == once);
  return 0;
}
