// OCSP responses: CResponse::Import of an OCSPResponse or a bare BasicOCSPResponse, the getters,
// the single response of each test-PKI certificate, the responder, and Verify in an empty app home.
// What imports exports the bytes it was given.
#include <cstdlib>
#include <string>
#include <vector>

#include "azu/ocsp/ocsp.h"
#include "fuzz.h"
#include "openssl_seeds.h"

namespace ocsp = ZudaveRoz::PKI::OCSP::Client;

namespace {

// Takes one response through import, the getters, a lookup per test certificate, Verify and a
// byte-exact export. Each step runs in its own quietly(), which swallows HResultException alone: a
// refused step does not stop the later ones, while another kind of exception still escapes.
// azu_fuzz_setup has to run first, since it fills pki_certs, which the inputs then share, and
// points the app home at an empty folder.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const ZudaveRoz::PKI::HResultException&) {
  }
}

// The test PKI's certificates, freed at exit.
struct Certs : std::vector<PCCERT_CONTEXT> {
  // The vector owns one reference per entry, so a copy of this struct would release the same
  // contexts a second time.
  ~Certs() {
    for (PCCERT_CONTEXT c : *this) CertFreeCertificateContext(c);
  }
} pki_certs;

}  // namespace

extern "C" void azu_fuzz_setup() {
  // An empty app home of its own: Verify looks in the stores.
  char tmpl[] = "/tmp/azu-fuzz-ocsp.XXXXXX";
  // mkdtemp writes the final name into tmpl, which is why it is a local array and not a literal;
  // setenv copies the value.
  if (const char* home = mkdtemp(tmpl)) setenv("VELMORAGOST_HOME", home, 1);
  for (const char* f : {"ca.crt", "user256.crt", "revoked.crt", "ocsp.crt", "inter.crt", "leafinter.crt"}) {
    const FuzzBytes der = azufuzz::read_der(azufuzz::pki_dir() + "/" + f);
    if (PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), DWORD(der.size())))
      pki_certs.push_back(c);
  }
}

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string resp = "openssl ocsp -index demoCA/index.txt -rsigner ocsp.crt -rkey ocsp.key -CA ca.crt ";
  // The dot-files are the requests; they are removed at the end so that only responses stay behind
  // as seeds.
  azufuzz::openssl_seeds(dir,
                         "for c in user256 revoked; do "
                         "openssl ocsp -issuer ca.crt -cert $c.crt -reqout $OUT/.$c.req && " + resp +
                             "-reqin $OUT/.$c.req -respout $OUT/$c.resp; done; "
                             "openssl ocsp -issuer ca.crt -cert leafinter.crt -reqout $OUT/.u.req && " + resp +
                             "-reqin $OUT/.u.req -respout $OUT/unknown.resp; "
                             "openssl ocsp -respin $OUT/user256.resp -resp_text -noverify >/dev/null; rm -f $OUT/.*.req");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ocsp::CResponse r;
  bool imported = false;
  quietly([&] {
    r.Import(data, DWORD(size), nullptr);
    // Reached only when Import did not throw, so a refused input leaves the flag false.
    imported = true;
  });
  if (!imported) return 0;
  quietly([&] { r.get_Status(); });
  quietly([&] { r.get_SignatureAlgorithmOid(); });
  quietly([&] {
    HCERTSTORE st = r.get_Certificates();
    if (st) CertCloseStore(st, 0);
  });
  quietly([&] { r.get_ProducedAt(); });
  DWORD count = 0;
  quietly([&] { count = r.get_SRNumber(); });
  // If get_SRNumber threw, count is still 0 and the loop is skipped. The cap of 64 bounds the time
  // one input can take.
  for (DWORD i = 0; i < count && i < 64; ++i) {
    SYSTEMTIME t{};
    quietly([&] { r.get_SRStatus(i); });
    quietly([&] { r.get_SRRevTime(i, &t); });
    quietly([&] { r.get_SRThisUpdate(i, &t); });
    quietly([&] { r.get_SRNextUpdate(i, &t); });
    quietly([&] { r.get_SRRevReason(i); });
  }
  for (PCCERT_CONTEXT c : pki_certs) quietly([&] { r.get_SRIndexByCert(c, nullptr); });
  quietly([&] {
    PCCERT_CONTEXT responder = r.get_OCSPCertificate(nullptr);
    // Runs with a null certificate too when no responder was found.
    r.Verify(responder, nullptr);
    if (responder) CertFreeCertificateContext(responder);
  });
  quietly([&] {
    DWORD n = 0;
    // The first call asks for the size, the second fills the buffer and may lower n, hence the
    // resize.
    r.Export(nullptr, &n);
    std::vector<BYTE> out(n);
    r.Export(out.data(), &n);
    out.resize(n);
    FUZZ_CHECK(out == FuzzBytes(data, data + size));
  });
  return 0;
}
