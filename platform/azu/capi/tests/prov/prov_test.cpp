// The provider core over the real key carrier core on HDIMAGE under a fresh app home: providers,
// parameters, the acquire forms, container names and enumeration, public keys, certificate and
// request signatures checked by the openssl CLI, and the recipient key agreement.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "azu/capi/prov/core.h"
#include "../kit_util.h"
#include "azu/crypto/ec.h"

namespace {

using kit::Bytes;
using namespace azu::capi::prov;

// Ends a listing: the tests below expect it after the last provider, container record and
// extension record.
constexpr DWORD kNoMoreItems = 259;

// Releases the handle when the scope ends, so a failed ASSERT that returns early gives it back
// too. A zero handle is skipped, because releasing it is an error. Pass it by reference: a copy
// would release the same handle twice.
struct Prov {
  HCRYPTPROV h = 0;
  ~Prov() {
    if (h) CryptReleaseContext(h, 0);
  }
};

// Returns 0 on success, else the error code. The last error is cleared first, so a code left by an
// earlier call can't be taken for this one's. Pass a fresh Prov: p.h is the output, and a handle
// it already held is not released here.
DWORD acquire(Prov& p, const char* container, DWORD type, DWORD flags, const char* provider = nullptr) {
  CSP_SetLastError(0);
  return CryptAcquireContextA(&p.h, container, provider, type, flags) ? 0 : CSP_GetLastError();
}

std::string kcartool() { return azu::test::kcartool_program(); }

// A keyless container made by another process.
void make_container(const std::string& name) {
  // An ASSERT in a helper leaves the helper and not the test, so when the program fails the test
  // is marked failed but runs on.
  auto r = azu::test::run_program({kcartool(), "create", name});
  ASSERT_TRUE(r.ok()) << r.out << r.err;
}

// googletest builds a new fixture for each test, so each starts with its own home; the tests that
// compare whole listings depend on that. The window script is the empty /dev/null, so it holds no
// answer for a window.
struct Home : ::testing::Test {
  azu::test::TempHome home;
  azu::test::ScopedEnv backend{"RZUI_BACKEND", "script"};
  azu::test::ScopedEnv script{"RZUI_SCRIPT", "/dev/null"};
};

// Asks for the size, then for the data. A failure comes back as "error" and the decimal code, so
// it shows up in the caller's comparison instead of passing for an empty value. Terminating zeros
// are kept, which is why expected strings are built with explicit lengths.
std::string text_param(HCRYPTPROV h, DWORD param, DWORD flags = 0) {
  DWORD n = 0;
  if (!CryptGetProvParam(h, param, nullptr, &n, flags)) return "error " + std::to_string(CSP_GetLastError());
  std::string s(n, '\0');
  if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(s.data()), &n, flags))
    return "error " + std::to_string(CSP_GetLastError());
  // The second call sets n to the length it wrote, which may be less than the size first reported.
  s.resize(n);
  return s;
}

// Every record of PP_ENUMCONTAINERS with the flags, until ERROR_NO_MORE_ITEMS.
std::vector<std::string> enumerate(HCRYPTPROV h, DWORD flags, DWORD* end = nullptr) {
  std::vector<std::string> out;
  // The size query gives the length of the longest possible record, not of the next one, so one
  // query serves the whole loop.
  DWORD longest = 0;
  EXPECT_TRUE(CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST | flags));
  for (DWORD f = CRYPT_FIRST;; f = CRYPT_NEXT) {
    std::string buf(longest, '\0');
    // The call overwrites n with the record's real length, so it is set back to the full buffer
    // size each round.
    DWORD n = longest;
    // Any failure ends the loop, not just the end of the list; a caller that must tell them apart
    // passes end and checks the code.
    if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &n, f | flags)) {
      if (end) *end = CSP_GetLastError();
      break;
    }
    // Built from pointer and length, since a record can hold zeros inside it, as the unique-name
    // form does.
    out.emplace_back(buf.data(), n);
  }
  return out;
}

TEST(Providers, ListedInOrderThenNoMoreItems) {
  const std::vector<std::pair<DWORD, std::string>> want = {
      {75, "RurudaRuz GOST R 34.10-2001 Cryptographic Service Provider"},
      {80, "RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider"},
      {81, "RurudaRuz GOST R 34.10-2012 Strong Cryptographic Service Provider"},
  };
  for (DWORD i = 0; i < want.size(); ++i) {
    DWORD type = 0, n = 0;
    ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, nullptr, &n));
    // The reported size counts the terminating zero.
    EXPECT_EQ(want[i].second.size() + 1, n);
    std::string name(n, '\0');
    // A four-byte buffer can't hold the name: the call fails and writes the needed size into
    // short_n. A separate variable keeps n intact for the full read that follows.
    DWORD short_n = 4;
    EXPECT_FALSE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &short_n));
    EXPECT_EQ(static_cast<DWORD>(AZU_ERROR_MORE_DATA), CSP_GetLastError());
    EXPECT_EQ(n, short_n);
    ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &n));
    EXPECT_EQ(want[i].first, type);
    // name still holds its terminating zero as a character, so the two are compared as C strings.
    EXPECT_STREQ(want[i].second.c_str(), name.c_str());
  }
  // Indexes 0 to 2 are taken, so 3 is the first past the end, and even a size query fails there.
  DWORD type = 0, n = 0;
  EXPECT_FALSE(CryptEnumProvidersA(3, nullptr, 0, &type, nullptr, &n));
  EXPECT_EQ(kNoMoreItems, CSP_GetLastError());
}

TEST_F(Home, VerifyContextParameters) {
  // Types 24 and 16 are not in the provider listing, yet a verify-only context opens for them and
  // answers the same parameters.
  for (DWORD type : {75u, 80u, 81u, 24u, 16u}) {
    Prov p;
    ASSERT_EQ(0u, acquire(p, nullptr, type, CRYPT_VERIFYCONTEXT)) << type;
    DWORD v = 0, n = sizeof(v);
    ASSERT_TRUE(CryptGetProvParam(p.h, PP_VERSION, reinterpret_cast<BYTE*>(&v), &n, 0));
    EXPECT_EQ(0x0100u, v);
    ASSERT_TRUE(CryptGetProvParam(p.h, PP_SECURITY_LEVEL, reinterpret_cast<BYTE*>(&v), &n, 0));
    EXPECT_EQ(1u, v);
    uint32_t builds[2] = {};
    // This value is two 32-bit numbers, 8 bytes, so n must grow from the 4 left by the calls
    // before.
    n = sizeof(builds);
    ASSERT_TRUE(CryptGetProvParam(p.h, PP_BUILD_NUMBERS, reinterpret_cast<BYTE*>(builds), &n, 0));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(builds[0], builds[1]);
    EXPECT_FALSE(CryptGetProvParam(p.h, 999, nullptr, &n, 0));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_TYPE), CSP_GetLastError());
    // No container: its parameters and keys are refused.
    EXPECT_FALSE(CryptGetProvParam(p.h, PP_CONTAINER, nullptr, &n, 0));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_KEYSET), CSP_GetLastError());
    HCRYPTKEY k = 0;
    EXPECT_FALSE(CryptGenKey(p.h, AT_SIGNATURE, 0, &k));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_KEYSET), CSP_GetLastError());
    // Hashing works on every handle.
    HCRYPTHASH hh = 0;
    // The hash is destroyed inside the loop body, before p goes out of scope and releases its
    // context.
    ASSERT_TRUE(CryptCreateHash(p.h, CALG_GR3411_2012_256, 0, 0, &hh));
    CryptDestroyHash(hh);
  }
  EXPECT_FALSE(CryptReleaseContext(0, 0));
  EXPECT_EQ(static_cast<DWORD>(AZU_E_INVALIDARG), CSP_GetLastError());
}

TEST_F(Home, AcquireForms) {
  make_container("\\\\.\\HDIMAGE\\acq1");
  // One character over the limit of 846. With its terminating zero the longest allowed name takes
  // 847 bytes, the record size the enumeration test expects.
  const std::string long_name(847, 'n');
  const char* p75 = "RurudaRuz GOST R 34.10-2001 Cryptographic Service Provider";
  // The rows share the container acq1, so none may remove it: the refused CRYPT_NEWKEYSET has to
  // leave it in place for the rows after it and for the delete below.
  struct Row {
    const char* what;
    const char* name;
    DWORD type;
    DWORD flags;
    const char* provider;
    DWORD status;
  } rows[] = {
      {"open by fully qualified name", "\\\\.\\HDIMAGE\\acq1", 80, 0, nullptr, 0},
      {"open by plain name, silent", "acq1", 81, CRYPT_SILENT, nullptr, 0},
      {"verify-only open of any GOST type", "\\\\.\\HDIMAGE\\acq1", 75, CRYPT_VERIFYCONTEXT, nullptr, 0},
      {"missing container", "\\\\.\\HDIMAGE\\missing", 80, 0, nullptr, AZU_NTE_BAD_KEYSET},
      {"new over an existing one", "\\\\.\\HDIMAGE\\acq1", 80, CRYPT_NEWKEYSET, nullptr, AZU_NTE_EXISTS},
      {"name over 846 characters", long_name.c_str(), 80, 0, nullptr, AZU_NTE_BAD_KEYSET_PARAM},
      {"provider of another type", "acq1", 80, 0, p75, AZU_NTE_PROV_TYPE_NO_MATCH},
      {"unknown flags", "acq1", 80, 0x1000, nullptr, AZU_NTE_BAD_FLAGS},
      {"container without its flags", nullptr, 80, 0, nullptr, AZU_NTE_BAD_KEYSET_PARAM},
      {"RSA type with a container", "acq1", PROV_RSA_FULL, 0, nullptr, AZU_NTE_PROV_TYPE_NOT_DEF},
  };
  for (const Row& r : rows) {
    Prov p;
    EXPECT_EQ(r.status, acquire(p, r.name, r.type, r.flags, r.provider)) << r.what;
    // Checked apart from the status: a failure that set no error code would also read as 0, and
    // the missing handle gives it away.
    EXPECT_EQ(r.status == 0, p.h != 0) << r.what;
  }
  // A new container stays unwritten until its first key: another process does not find it.
  {
    // n stays open while the other process looks, so the container exists for this context but
    // can't yet be found from outside.
    Prov n;
    ASSERT_EQ(0u, acquire(n, "\\\\.\\HDIMAGE\\acq2", 80, CRYPT_NEWKEYSET));
    // The expected output carries 0x80090016, the value of NTE_BAD_KEYSET, the same answer as for
    // a container that never existed.
    auto r = azu::test::run_program({kcartool(), "open", "\\\\.\\HDIMAGE\\acq2"});
    EXPECT_EQ("error 0x80090016\n", r.out);
  }
  // Deleting with another GOST type than the container's: no handle, and the container is gone.
  Prov d;
  // A successful delete returns no handle, so d has nothing to release. Opening the name again
  // then shows that the container has gone.
  ASSERT_EQ(0u, acquire(d, "\\\\.\\HDIMAGE\\acq1", 75, CRYPT_DELETEKEYSET));
  EXPECT_EQ(0u, d.h);
  Prov again;
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_KEYSET), acquire(again, "\\\\.\\HDIMAGE\\acq1", 80, 0));
}

TEST_F(Home, ContainerNamesAndKeylessContainer) {
  make_container("\\\\.\\HDIMAGE\\names1");
  Prov p;
  ASSERT_EQ(0u, acquire(p, "names1", 80, CRYPT_VERIFYCONTEXT));
  // Six characters and the terminating zero make 7 bytes. The container was opened by its plain
  // name, and PP_CONTAINER gives that form without the reader prefix.
  EXPECT_EQ(std::string("names1", 7), text_param(p.h, PP_CONTAINER));
  const std::string fq = "\\\\.\\HDIMAGE\\names1";
  EXPECT_EQ(fq + '\0', text_param(p.h, PP_FQCN));
  char small[4];
  DWORD n = sizeof(small);
  EXPECT_FALSE(CryptGetProvParam(p.h, PP_FQCN, reinterpret_cast<BYTE*>(small), &n, 0));
  EXPECT_EQ(static_cast<DWORD>(AZU_ERROR_MORE_DATA), CSP_GetLastError());
  // The failed call still reports the full size: 18 characters of the qualified name and a zero,
  // 19 bytes.
  EXPECT_EQ(fq.size() + 1, n);
  // No keys: neither key nor fingerprint, and no window was asked for.
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptGetUserKey(p.h, AT_SIGNATURE, &k));
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_NO_KEY), CSP_GetLastError());
  // The container exists but is empty, so the answer is NTE_NO_KEY; a context with no container
  // answers NTE_BAD_KEYSET instead.
  for (DWORD param : {PP_SIGNATURE_KEY_FP, PP_EXCHANGE_KEY_FP}) {
    BYTE fp[8];
    n = sizeof(fp);
    EXPECT_FALSE(CryptGetProvParam(p.h, param, fp, &n, 0));
    EXPECT_EQ(static_cast<DWORD>(AZU_NTE_NO_KEY), CSP_GetLastError());
  }
}

TEST_F(Home, ContainerEnumeration) {
  make_container("\\\\.\\HDIMAGE\\enum-a");
  make_container("\\\\.\\HDIMAGE\\enum-b");
  Prov p;
  // Opened without a container name: the listing belongs to the provider and needs no open
  // container.
  ASSERT_EQ(0u, acquire(p, nullptr, 80, CRYPT_VERIFYCONTEXT));
  DWORD n = 0;
  ASSERT_TRUE(CryptGetProvParam(p.h, PP_ENUMCONTAINERS, nullptr, &n, CRYPT_FIRST));
  EXPECT_EQ(847u, n);
  // With 0x08 a record holds two names, so the longest size doubles: 2 x 847 = 1694.
  ASSERT_TRUE(CryptGetProvParam(p.h, PP_ENUMCONTAINERS, nullptr, &n, CRYPT_FIRST | 0x08));
  EXPECT_EQ(1694u, n);

  DWORD end = 0;
  std::vector<std::string> plain = enumerate(p.h, 0, &end);
  EXPECT_EQ(kNoMoreItems, end);
  // Compared as sets, so the test does not depend on the order in which containers are listed.
  EXPECT_EQ((std::set<std::string>{std::string("enum-a", 7), std::string("enum-b", 7)}),
            std::set<std::string>(plain.begin(), plain.end()));

  // With 0x10 the records hold fully qualified names: 12 characters of prefix, 6 of name and a
  // zero make 19 bytes.
  std::vector<std::string> fq = enumerate(p.h, 0x10);
  EXPECT_EQ((std::set<std::string>{std::string("\\\\.\\HDIMAGE\\enum-a", 19), std::string("\\\\.\\HDIMAGE\\enum-b", 19)}),
            std::set<std::string>(fq.begin(), fq.end()));

  // Unique names: "unique\0plain\0"; the unique name opens the container again.
  std::vector<std::string> unique = enumerate(p.h, 0x08);
  ASSERT_EQ(2u, unique.size());
  for (const std::string& rec : unique) {
    // c_str() stops at the first zero, which gives the unique name; the plain name starts one byte
    // after that zero. The two lengths plus two zeros must equal the record size, so nothing else
    // may follow.
    const std::string u = rec.c_str();
    const std::string name = rec.c_str() + u.size() + 1;
    EXPECT_EQ(u.size() + name.size() + 2, rec.size());
    Prov o;
    EXPECT_EQ(0u, acquire(o, u.c_str(), 80, CRYPT_VERIFYCONTEXT)) << u;
    EXPECT_EQ(name + '\0', text_param(o.h, PP_CONTAINER));
  }

  // A record that does not fit: ERROR_MORE_DATA with the longest length, and nothing is lost.
  char small[4];
  n = sizeof(small);
  EXPECT_FALSE(CryptGetProvParam(p.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(small), &n, CRYPT_FIRST));
  EXPECT_EQ(static_cast<DWORD>(AZU_ERROR_MORE_DATA), CSP_GetLastError());
  // n gets the longest record size and not the size of the record that failed to fit, so a buffer
  // of that size will do for whatever comes next.
  EXPECT_EQ(847u, n);
  std::string buf(n, '\0');
  EXPECT_TRUE(CryptGetProvParam(p.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf.data()), &n, CRYPT_NEXT));
  // rfind from position 0 is a starts-with test; either container may come first.
  EXPECT_TRUE(buf.rfind("enum-", 0) == 0);
}

// The reader records of a fresh home: the file store, with and without the applet field; a size
// query does not advance, and CRYPT_FIRST starts again.
TEST_F(Home, ReaderEnumerationAndGuid) {
  Prov p;
  ASSERT_EQ(0u, acquire(p, nullptr, 80, CRYPT_VERIFYCONTEXT));
  DWORD n = 0;
  ASSERT_TRUE(CryptGetProvParam(p.h, PP_ENUMREADERS, nullptr, &n, CRYPT_FIRST));
  EXPECT_EQ(298u, n);
  // The second round starts again with CRYPT_FIRST after the first has run to the end, so the
  // restart is tested as well.
  for (DWORD extra : {0u, 0x20u}) {
    std::string buf(298, '\0');
    n = 298;
    ASSERT_TRUE(CryptGetProvParam(p.h, PP_ENUMREADERS, reinterpret_cast<BYTE*>(buf.data()), &n, CRYPT_FIRST | extra));
    // Without the extra flag: two 8-byte strings and a closing zero, 17 bytes. With 0x20 a third
    // string of 10 bytes comes before the closing zero, 27 bytes. Explicit lengths keep the inner
    // zeros.
    const std::string want = extra ? std::string("HDIMAGE\0HDIMAGE\0NO_UNIQUE\0\0", 27) : std::string("HDIMAGE\0HDIMAGE\0\0", 17);
    EXPECT_EQ(want, buf.substr(0, n));
    // The read above cut n down to the record length; it is restored so that the next call can't
    // fail for lack of room.
    n = 298;
    EXPECT_FALSE(CryptGetProvParam(p.h, PP_ENUMREADERS, reinterpret_cast<BYTE*>(buf.data()), &n, CRYPT_NEXT | extra));
    EXPECT_EQ(static_cast<DWORD>(AZU_ERROR_NO_MORE_ITEMS), CSP_GetLastError());
  }
  // PP_ENUMCONTAINERS takes 0x10, but this parameter refuses it.
  EXPECT_FALSE(CryptGetProvParam(p.h, PP_ENUMREADERS, nullptr, &n, 0x10));
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_FLAGS), CSP_GetLastError());

  // The file store has no unique number: the GUID of its container answers NTE_BAD_TYPE.
  make_container("\\\\.\\HDIMAGE\\guid-a");
  Prov o;
  ASSERT_EQ(0u, acquire(o, "\\\\.\\HDIMAGE\\guid-a", 80, 0));
  uint8_t guid[16];
  n = sizeof guid;
  EXPECT_FALSE(CryptGetProvParam(o.h, PP_SMARTCARD_GUID, guid, &n, 0));
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_TYPE), CSP_GetLastError());
  EXPECT_FALSE(CryptGetProvParam(p.h, PP_SMARTCARD_GUID, guid, &n, 0)) << "no container";
}

TEST_F(Home, PublicKeyImport) {
  // No -out is given, so the DER certificate arrives on standard output; its private key is thrown
  // away because just the public key is imported.
  auto ec = azu::test::run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", "/dev/null", "-subj", "/CN=ec", "-days", "1", "-outform", "DER"});
  ASSERT_TRUE(ec.ok()) << ec.err;
  const Bytes ec_der = kit::bytes_of(ec.out);
  kit::Cert ec_cert(CertCreateCertificateContext(X509_ASN_ENCODING, ec_der.data(), static_cast<DWORD>(ec_der.size())));
  // A null certificate name stands for the EC certificate made above. The expected algorithm
  // depends on the key alone, so the same rows serve each of the three provider types.
  struct Row {
    const char* cert;
    ALG_ID alg;
  } rows[] = {{"user2001.crt", 0x2E23}, {"user256.crt", 0x2E49}, {"user512.crt", 0x2E3D}, {"rsa.crt", 0xA400},
              {nullptr, 0x2203}};
  for (DWORD type : {75u, 80u, 81u}) {
    Prov p;
    ASSERT_EQ(0u, acquire(p, nullptr, type, CRYPT_VERIFYCONTEXT));
    for (const Row& r : rows) {
      // Duplicating gives c a reference of its own, so ec_cert stays usable for the next provider
      // type.
      kit::Cert c = r.cert ? kit::cert(r.cert) : kit::Cert(CertDuplicateCertificateContext(ec_cert.get()));
      HCRYPTKEY k = 0;
      ASSERT_TRUE(CryptImportPublicKeyInfo(p.h, X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, &k))
          << (r.cert ? r.cert : "ec");
      ALG_ID alg = 0;
      DWORD n = sizeof(alg);
      ASSERT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &n, 0));
      EXPECT_EQ(r.alg, alg) << (r.cert ? r.cert : "ec");
      BYTE fp[8];
      n = sizeof(fp);
      // The fingerprint call must succeed exactly when gost_family knows the algorithm, so the RSA
      // and EC keys have to be refused.
      EXPECT_EQ(gost_family(alg) != 0, CryptGetKeyParam(k, KP_KEY_FP, fp, &n, 0) == TRUE);
      CryptDestroyKey(k);
    }
  }
}

// The public key as the engine writes it, byte for byte, for each GOST key of the test PKI.
TEST(PublicKeyExport, SameBytesAsTheEngine) {
  for (const char* name : {"user2001.crt", "user256.crt", "user512.crt", "ca.crt"}) {
    kit::Cert c = kit::cert(name);
    ALG_ID alg = 0;
    LPCRYPT_PARAMS params = nullptr;
    Bytes xy;
    // Takes the certificate's key apart into algorithm, parameters and raw point; gost_spki_der
    // then rebuilds the DER from those pieces alone, so anything lost on the way shows in the
    // comparison.
    ASSERT_EQ(0u, gost_public_key_of(c->pCertInfo->SubjectPublicKeyInfo, alg, params, xy)) << name;
    Bytes der;
    ASSERT_EQ(0u, gost_spki_der(params, alg, xy.data(), xy.size(), der)) << name;
    // The expected bytes take two steps: openssl prints the key as PEM, then reads that text from
    // its standard input and writes DER.
    auto r = azu::test::run_openssl({"x509", "-in", azu::test::pki_file(name), "-noout", "-pubkey"});
    ASSERT_TRUE(r.ok());
    azu::test::ProcessOptions in;
    in.input = r.out;
    auto d = azu::test::run_openssl({"pkey", "-pubin", "-outform", "DER"}, in);
    EXPECT_EQ(kit::hex(kit::bytes_of(d.out)), kit::hex(der)) << name;
  }
}

}  // namespace

namespace {

// The container holds no key and the certificate was not made for it, yet the acquire succeeds:
// with these flags the binding is followed without matching the key. Before the property is set
// there is nothing to follow, and the call fails.
TEST_F(Home, CertificatePrivateKey) {
  make_container("\\\\.\\HDIMAGE\\bound1");
  kit::Cert c = kit::cert("user256.crt");
  HCRYPTPROV h = 0;
  DWORD spec = 0;
  BOOL caller_free = FALSE;
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c.get(), 0, nullptr, &h, &spec, &caller_free));
  EXPECT_EQ(static_cast<DWORD>(AZU_CRYPT_E_NO_KEY_PROPERTY), CSP_GetLastError());

  std::wstring container = L"\\\\.\\HDIMAGE\\bound1";
  // The zeroed structure leaves the provider name null, so the provider is chosen by type 80
  // alone.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.dwProvType = 80;
  info.dwKeySpec = AT_KEYEXCHANGE;
  ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));

  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c.get(), 0, nullptr, &h, &spec, &caller_free));
  EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), spec);
  // Without the cache flag the handle belongs to the caller, who has to release it.
  EXPECT_TRUE(caller_free);
  EXPECT_EQ(std::string("bound1", 7), text_param(h, PP_CONTAINER));
  CryptReleaseContext(h, 0);

  // Cached: the same handle each time, released with the context.
  HCRYPTPROV first = 0, second = 0;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c.get(), CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG,
                                                nullptr, &first, &spec, &caller_free));
  // A cached handle belongs to the certificate context. The test must not release first or second,
  // or the context would be left with a dead handle.
  EXPECT_FALSE(caller_free);
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c.get(), CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG,
                                                nullptr, &second, &spec, &caller_free));
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string("bound1", 7), text_param(second, PP_CONTAINER));

  // A binding to a container that is not there.
  std::wstring missing = L"\\\\.\\HDIMAGE\\nothere";
  // Only the container name changes; the type and key specification set earlier still apply.
  info.pwszContainerName = missing.data();
  kit::Cert other = kit::cert("user2001.crt");
  // Setting the property does not look for the container, so a binding to a missing one is
  // accepted here and fails at the acquire.
  ASSERT_TRUE(CertSetCertificateContextProperty(other.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(other.get(), 0, nullptr, &h, &spec, &caller_free));
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_KEYSET), CSP_GetLastError());
}

}  // namespace

namespace {

// Every record of a provider parameter that lists with CRYPT_FIRST / CRYPT_NEXT.
std::vector<std::string> records_of(HCRYPTPROV h, DWORD param, DWORD flags, DWORD* end) {
  std::vector<std::string> out;
  // After the first round the listing goes on with 0 in place of CRYPT_FIRST. Both calls of a
  // round pass the same flags, so this relies on a size query not moving to the next record.
  for (DWORD f = CRYPT_FIRST;; f = 0) {
    DWORD n = 0;
    // The end of the list may show at the size query or at the read, so both store the error and
    // stop.
    if (!CryptGetProvParam(h, param, nullptr, &n, f | flags)) {
      *end = CSP_GetLastError();
      break;
    }
    std::string buf(n, '\0');
    if (!CryptGetProvParam(h, param, reinterpret_cast<BYTE*>(buf.data()), &n, f | flags)) {
      *end = CSP_GetLastError();
      break;
    }
    // The size query may report the longest possible record, so the buffer is cut to the length
    // the read returned.
    out.push_back(buf.substr(0, n));
  }
  return out;
}

TEST_F(Home, ParametersOfTheOpenContainer) {
  make_container("\\\\.\\HDIMAGE\\par-a");
  for (const char* arg : {"1.2.3.4 0401aa", "1.2.643.2.2.37.3.2 0500"}) {
    const std::string a = arg;
    auto r = azu::test::run_program({kcartool(), "ext-set", "par-a", a.substr(0, a.find(' ')), a.substr(a.find(' ') + 1)});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  }
  Prov p;
  ASSERT_EQ(0u, acquire(p, "\\\\.\\HDIMAGE\\par-a", 80, 0));
  // 133: the dotted OID, a zero byte, the value; the end is ERROR_NO_MORE_ITEMS.
  DWORD end = 0;
  // 7 characters, a zero and 3 value bytes make 11; 18, a zero and 2 make 21. Compared as a
  // vector, so the records must come in the order they were set.
  EXPECT_EQ((std::vector<std::string>{std::string("1.2.3.4\0\x04\x01\xAA", 11),
                                      std::string("1.2.643.2.2.37.3.2\0\x05\x00", 21)}),
            records_of(p.h, 133, 0, &end));
  EXPECT_EQ(kNoMoreItems, end);
  // 36: the unique name.
  EXPECT_NE(std::string::npos, text_param(p.h, 36).find("par-a"));
  // 164: the header version; 223: the carrier flags byte; 140 with 0x2000: no protecting container.
  DWORD version = 0, n = sizeof version;
  ASSERT_TRUE(CryptGetProvParam(p.h, 164, reinterpret_cast<BYTE*>(&version), &n, 0));
  EXPECT_EQ(2u, version);
  EXPECT_EQ(std::string("\0", 1), text_param(p.h, 140, 0x2000));
  // 140: the encryption-carrier list gains the open container.
  EXPECT_EQ(std::string("\0", 1), text_param(p.h, 140));
  ASSERT_TRUE(CryptSetProvParam(p.h, 140, nullptr, 0)) << std::hex << CSP_GetLastError();
  // Each name ends in a zero and one more closes the list: 5 + 1 + 1 = 7 bytes. The empty list
  // before was the closing zero alone.
  EXPECT_EQ(std::string("par-a\0\0", 7), text_param(p.h, 140));
  // 105 on a store that is not a functional key carrier.
  EXPECT_FALSE(CryptGetProvParam(p.h, 105, nullptr, &n, 0));
  EXPECT_EQ(0x80100022u, CSP_GetLastError());
  // An unknown parameter, and flags a parameter does not take.
  EXPECT_FALSE(CryptGetProvParam(p.h, 9999, nullptr, &n, 0));
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_TYPE), CSP_GetLastError());
  // The same parameter was read without flags above, so the refusal comes from 0x4 and differs
  // from the NTE_BAD_TYPE of an unknown parameter.
  EXPECT_FALSE(CryptGetProvParam(p.h, 164, nullptr, &n, 0x4));
  EXPECT_EQ(static_cast<DWORD>(AZU_NTE_BAD_FLAGS), CSP_GetLastError());
}

TEST_F(Home, ContainerRecordsWithInformationBytesAndTheLongestName) {
  make_container("\\\\.\\HDIMAGE\\inf-a");
  Prov p;
  ASSERT_EQ(0u, acquire(p, nullptr, 80, CRYPT_VERIFYCONTEXT));
  DWORD end = 0;
  // With 0x400 two information bytes follow the name and its zero: 5 + 1 + 2 = 8 bytes.
  EXPECT_EQ((std::vector<std::string>{std::string("inf-a\0\x02\x00", 8)}), records_of(p.h, PP_ENUMCONTAINERS, 0x400, &end));
  EXPECT_EQ(kNoMoreItems, end);
  DWORD longest = 0, n = sizeof longest;
  // The sizes must match those that PP_ENUMCONTAINERS reports for the same flags: 1694 with 0x08
  // and 847 without.
  ASSERT_TRUE(CryptGetProvParam(p.h, 110, reinterpret_cast<BYTE*>(&longest), &n, 0x08));
  EXPECT_EQ(1694u, longest);
  ASSERT_TRUE(CryptGetProvParam(p.h, 110, reinterpret_cast<BYTE*>(&longest), &n, 0));
  EXPECT_EQ(847u, longest);
}

}  // namespace

#include "kcont/certstore.h"

namespace {

TEST(CertificateLists, TheObjectCodecReachesTheContainerListHandlers) {
  Bytes a(40, 0x30), b(7, 0x31);
  // The second byte is the DER length, the total less the two header bytes: 40 - 2 = 38 here and 7
  // - 2 = 5 for b.
  a[1] = 38;  // two opaque DER elements
  b[1] = 5;
  // The blobs point into a and b without copying, so both must stay alive and unchanged through
  // the loop.
  CRYPT_DATA_BLOB blobs[2] = {{static_cast<DWORD>(a.size()), a.data()}, {static_cast<DWORD>(b.size()), b.data()}};
  CRYPT_BLOB_ARRAY list{2, blobs};
  for (const char* type : {"1.2.643.2.2.37.3.1", "1.2.643.2.2.37.3.2", "1.2.643.2.2.37.3.3"}) {
    DWORD n = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, type, &list, nullptr, &n)) << type;
    Bytes der(n);
    // The size comes from the plain call and the data from the Ex call, so the two forms must
    // agree on the encoded length.
    ASSERT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, type, &list, 0, nullptr, der.data(), &n)) << type;
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, type, der.data(), n, 0, nullptr, &size));
    // A short buffer answers 234 with the size.
    std::vector<uint8_t> out(size);
    // One byte short is the tightest failing case; the call must replace shorter with the full
    // size.
    DWORD shorter = size - 1;
    EXPECT_FALSE(CryptDecodeObjectEx(X509_ASN_ENCODING, type, der.data(), n, 0, nullptr, out.data(), &shorter));
    EXPECT_EQ(static_cast<DWORD>(AZU_ERROR_MORE_DATA), CSP_GetLastError());
    EXPECT_EQ(size, shorter);
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, type, der.data(), n, 0, nullptr, out.data(), &size));
    // The array is read in place, so out has to outlive got.
    const auto* got = reinterpret_cast<const CRYPT_BLOB_ARRAY*>(out.data());
    ASSERT_EQ(2u, got->cBlob);
    // Collected in a set, so the decoder may return the two elements in either order.
    std::set<Bytes> both{Bytes(got->rgBlob[0].pbData, got->rgBlob[0].pbData + got->rgBlob[0].cbData),
                         Bytes(got->rgBlob[1].pbData, got->rgBlob[1].pbData + got->rgBlob[1].cbData)};
    EXPECT_EQ((std::set<Bytes>{a, b}), both);
  }
  // Other text types still go to the kit's own codec.
  DWORD n = 0;
  // This OID lies just past the three list types, and even its size query has to fail.
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, "1.2.643.2.2.37.3.4", &list, nullptr, &n));
}

}  // namespace
