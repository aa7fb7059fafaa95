// PKCS #12: our files read by the openssl CLI, the CLI's files of every PBE and MAC family read
// by our codec, the failures of a wrong password, bad bytes and foreign keys, and the export and
// import entry points over memory stores. The keys of the test PKI come from its PEM files.
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "../kit_util.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "internal.h"
#include "pfx_codec.h"

namespace {

using azu::test::pki_file;
using azu::test::read_file;
using azu::test::run_openssl;
using azu::test::TempDir;
using azu::test::write_file;
using kit::Bytes;
namespace pfx = azu::capi::pfx;

// The codec takes a password with its terminating zero, except that an empty password is no bytes
// at all: "test" becomes 5 bytes and "" becomes 0. Non-ASCII text passes through as the bytes of
// the string literal.
azu::SecureBytes pw_of(const std::string& s) {
  azu::SecureBytes p(s.begin(), s.end());
  if (!s.empty()) p.push_back(0);
  return p;
}

// The little-endian scalar of a PEM key of the test PKI.
azu::SecureBytes scalar_of(const std::string& key_name) {
  // The GOST engine has to be loaded before the PEM is read, or OpenSSL could not parse these
  // keys.
  EXPECT_EQ(azu::crypto::ensure_gost_engine(), 0u);
  std::FILE* f = std::fopen(pki_file(key_name).c_str(), "r");
  // Stops here by exception, since a null FILE must not reach PEM_read_PrivateKey.
  if (!f) throw std::runtime_error("no key " + key_name);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  KEY_MATERIAL* m = nullptr;
  EXPECT_EQ(engine_pkey_to_material(pkey, &m), 0u);
  EVP_PKEY_free(pkey);
  azu::SecureBytes s;
  // The key material holds the scalar masked; this call writes the plain value into a SecureBytes.
  // The material does not depend on pkey, which has already been freed, and has to be destroyed
  // separately.
  EXPECT_EQ(UnmaskKeyMaterial(m, s), 0u);
  DestroyKeyMaterial(m);
  return s;
}

// Rebuilds the DER AlgorithmIdentifier from its decoded form: a SEQUENCE (tag 0x30) of the OID and
// the parameters. The parameters are already encoded in the certificate and are appended as they
// are.
Bytes spki_algorithm(const std::string& cert_name) {
  kit::Cert c = kit::cert(cert_name);
  const CRYPT_ALGORITHM_IDENTIFIER& a = c->pCertInfo->SubjectPublicKeyInfo.Algorithm;
  Bytes params(a.Parameters.pbData, a.Parameters.pbData + a.Parameters.cbData);
  return azu::capi::tlv(0x30, azu::capi::cat(azu::capi::oid_tlv(a.pszObjId), params));
}

// Without a key, key_alg and scalar stay empty, and the item stands for a certificate alone.
pfx::ExportItem item_of(const std::string& name, bool with_key) {
  pfx::ExportItem item;
  item.cert = kit::der(name + ".crt");
  if (with_key) {
    item.key_alg = spki_algorithm(name + ".crt");
    item.scalar = scalar_of(name + ".key");
  }
  return item;
}

// Returns PEM text, which can be compared directly with the output of pubkey_of_pfx.
std::string pubkey_of_cert(const std::string& name) {
  auto r = run_openssl({"x509", "-in", pki_file(name + ".crt"), "-pubkey", "-noout"});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// The public key of the key that `openssl pkcs12 -nocerts -nodes` takes from the file.
std::string pubkey_of_pfx(const TempDir& t, const std::string& file, const std::string& pass) {
  // With -nodes the key lands in k.pem unencrypted, so the next command needs no password. Each
  // call overwrites k.pem in the test's own directory.
  auto keys = run_openssl({"pkcs12", "-in", file, "-nocerts", "-nodes", "-passin", "pass:" + pass, "-out", t.file("k.pem")});
  EXPECT_TRUE(keys.ok()) << keys.err;
  auto pub = run_openssl({"pkey", "-in", t.file("k.pem"), "-pubout"});
  EXPECT_TRUE(pub.ok()) << pub.err;
  return pub.out;
}

// The passwords cover non-ASCII text, the empty string and plain ASCII, each with a different key
// type. The CLI's own listing confirms the algorithms and iteration counts, so a changed default
// in the encoder shows up here.
TEST(PfxCodec, OurFilesReadByTheCli) {
  struct Case {
    std::string name;
    std::string password;
  } cases[] = {{"enc256", "пароль 1"}, {"enc512", ""}, {"enc2001", "test"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Bytes der;
    // The first item brings a key with its certificate and the second only a certificate, so the
    // file has both a key bag and a certificate part for the CLI to list.
    ASSERT_EQ(pfx::encode({item_of(c.name, true), item_of("ca", false)}, pw_of(c.password), der), 0u);
    const std::string file = t.file("o.pfx");
    write_file(file, std::string(der.begin(), der.end()));
    auto info = run_openssl({"pkcs12", "-in", file, "-info", "-noout", "-passin", "pass:" + c.password});
    ASSERT_TRUE(info.ok()) << info.output();
    const std::string out = info.output();
    EXPECT_NE(out.find("MAC: GOST R 34.11-2012 with 512 bit hash, Iteration 2048"), std::string::npos) << out;
    EXPECT_NE(out.find("Shrouded Keybag: PBES2, PBKDF2, gost89, Iteration 2048, PRF id-tc26-hmac-gost-3411-2012-512"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("PKCS7 Encrypted data: PBES2, PBKDF2, gost89, Iteration 2048, PRF id-tc26-hmac-gost-3411-2012-512"),
              std::string::npos)
        << out;
    // Compares the key the CLI decrypts with the certificate's public key, which would reveal a
    // scalar written in the wrong byte order.
    EXPECT_EQ(pubkey_of_pfx(t, file, c.password), pubkey_of_cert(c.name));
    auto certs = run_openssl({"pkcs12", "-in", file, "-nokeys", "-passin", "pass:" + c.password});
    ASSERT_TRUE(certs.ok());
    EXPECT_EQ(std::count(certs.out.begin(), certs.out.end(), '\n') > 0, true);
    EXPECT_NE(certs.out.find("CN = " + c.name), std::string::npos) << certs.out;
    // "x" differs from all three passwords, the empty one included. The CLI has to fail at the
    // MAC, before it tries to decrypt anything.
    auto wrong = run_openssl({"pkcs12", "-in", file, "-info", "-noout", "-passin", "pass:x"});
    EXPECT_FALSE(wrong.ok());
    EXPECT_NE(wrong.output().find("Mac verify error"), std::string::npos) << wrong.output();
  }
}

// An all-zero scalar of the same length must give a file of the same size as the real one. An
// encoding that drops leading zeros, as a DER INTEGER does, would make the size follow the key's
// value and fail here.
TEST(PfxCodec, SizeDependsOnlyOnLengths) {
  Bytes a, b;
  pfx::ExportItem zero = item_of("enc256", true);
  zero.scalar.assign(zero.scalar.size(), 0);
  ASSERT_EQ(pfx::encode({zero}, pw_of("p"), a), 0u);
  ASSERT_EQ(pfx::encode({item_of("enc256", true)}, pw_of("p"), b), 0u);
  EXPECT_EQ(a.size(), b.size());
}

// A PFX made by the CLI from a key and certificate of the test PKI.
std::string cli_pfx(const TempDir& t, const std::string& name, const std::vector<std::string>& opts,
                    const std::string& pass = "test") {
  // The file is named after the key, so a second call with the same name in one TempDir replaces
  // the first file; callers read the bytes at once.
  const std::string out = t.file(name + ".pfx");
  std::vector<std::string> args{"pkcs12", "-export", "-inkey", pki_file(name + ".key"), "-in", pki_file(name + ".crt"),
                                "-certfile", pki_file("ca.crt"), "-passout", "pass:" + pass, "-out", out};
  // The caller's options come last, after the fixed arguments, and choose the encryption and MAC
  // algorithms.
  args.insert(args.end(), opts.begin(), opts.end());
  auto r = run_openssl(args);
  EXPECT_TRUE(r.ok()) << r.err;
  return out;
}

Bytes file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// Each row names a key, the CLI options for its file and the provider type expected from the
// decoder. The rows mix key types with GOST, AES and 3DES encryption, and one file has no MAC.
TEST(PfxCodec, CliFilesOfEveryFamily) {
  struct Case {
    std::string key;
    std::vector<std::string> opts;
    DWORD type;
  } cases[] = {
      {"enc256", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"}, 80},
      {"enc512", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_256"}, 81},
      {"enc2001", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost94"}, 75},
      {"enc256", {"-keypbe", "kuznyechik-ctr-acpkm", "-certpbe", "magma-ctr-acpkm", "-macalg", "md_gost12_512"}, 80},
      {"enc256", {"-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC", "-macalg", "sha256"}, 80},
      {"enc512", {"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"}, 81},
      {"enc256", {"-keypbe", "gost89", "-certpbe", "gost89", "-nomac"}, 80},
  };
  for (const Case& c : cases) {
    // opts[1] is the key encryption and the last option is the MAC algorithm or -nomac, which
    // together tell the rows apart in a failure message.
    SCOPED_TRACE(c.key + " " + c.opts[1] + " " + c.opts.back());
    TempDir t;
    Bytes file = file_bytes(cli_pfx(t, c.key, c.opts));
    pfx::Imported got;
    ASSERT_EQ(pfx::decode(file.data(), file.size(), pw_of("test"), got), 0u);
    // The certificates keep the order of the file: the key's own first, then the CA added by
    // -certfile.
    ASSERT_EQ(got.certs.size(), 2u);
    EXPECT_EQ(got.certs[0], kit::der(c.key + ".crt"));
    EXPECT_EQ(got.certs[1], kit::der("ca.crt"));
    ASSERT_EQ(got.keys.size(), 1u);
    // The cert field is an index into got.certs, so 0 ties the key to the first certificate.
    EXPECT_EQ(got.keys[0].cert, 0);
    EXPECT_EQ(got.keys[0].prov_type, c.type);
    EXPECT_FALSE(got.keys[0].param_set.empty());
    azu::SecureBytes k;
    ASSERT_EQ(UnmaskKeyMaterial(got.keys[0].key, k), 0u);
    // The decoded key is unmasked and compared with the scalar read directly from the PEM file, so
    // the check does not rest on the encoder.
    EXPECT_EQ(k, scalar_of(c.key + ".key"));
  }
}

TEST(PfxCodec, Failures) {
  TempDir t;
  Bytes good = file_bytes(cli_pfx(t, "enc256", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"}));
  Bytes nomac = file_bytes(cli_pfx(t, "enc512", {"-keypbe", "gost89", "-certpbe", "gost89", "-nomac"}));
  Bytes corrupt = good;
  // XOR with a nonzero mask always changes the byte, so the copy can never equal the good file.
  corrupt[corrupt.size() / 2] ^= 0x5A;
  Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  auto rsa = run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", t.file("rsa.key"), "-subj",
                          "/CN=rsa", "-days", "1", "-out", t.file("rsa.crt")});
  ASSERT_TRUE(rsa.ok()) << rsa.err;
  auto rsa_pfx = run_openssl({"pkcs12", "-export", "-inkey", t.file("rsa.key"), "-in", t.file("rsa.crt"), "-passout",
                              "pass:test", "-out", t.file("rsa.pfx")});
  ASSERT_TRUE(rsa_pfx.ok()) << rsa_pfx.err;
  Bytes rsa_file = file_bytes(t.file("rsa.pfx"));
  // Despite the name des, this file uses AES-128-CBC for its key. The CLI can write it, but the
  // decoder has to refuse it with the same code as other algorithms it does not support.
  auto des = run_openssl({"pkcs12", "-export", "-inkey", pki_file("enc256.key"), "-in", pki_file("enc256.crt"),
                          "-keypbe", "AES-128-CBC", "-certpbe", "gost89", "-macalg", "md_gost12_512", "-passout",
                          "pass:test", "-out", t.file("des.pfx")});
  ASSERT_TRUE(des.ok()) << des.err;
  Bytes des_file = file_bytes(t.file("des.pfx"));
  // Stays empty if the CLI refuses to make an MD5 MAC; the loop below then passes over that row.
  Bytes md5_file;
  if (run_openssl({"pkcs12", "-export", "-inkey", pki_file("enc256.key"), "-in", pki_file("enc256.crt"), "-keypbe",
                   "gost89", "-certpbe", "gost89", "-macalg", "md5", "-passout", "pass:test", "-out", t.file("md5.pfx")})
          .ok())
    md5_file = file_bytes(t.file("md5.pfx"));
  // The rows separate a password failure from damaged bytes and from unsupported algorithms. In
  // the file without a MAC, a wrong password can show only through the result of decryption, and
  // it still has to give the same status as a MAC mismatch.
  struct Case {
    const char* what;
    const Bytes* file;
    std::string password;
    DWORD status;
  } cases[] = {
      {"wrong password, MAC", &good, "wrong", pfx::kWrongPassword},
      {"empty password, MAC", &good, "", pfx::kWrongPassword},
      {"wrong password, no MAC", &nomac, "wrong", pfx::kWrongPassword},
      {"a flipped byte", &corrupt, "test", AZU_NTE_BAD_DATA},
      {"half a file", &truncated, "test", AZU_NTE_BAD_DATA},
      {"an RSA key", &rsa_file, "test", AZU_NTE_BAD_ALGID},
      {"AES-128-CBC key encryption", &des_file, "test", AZU_NTE_BAD_ALGID},
      {"an MD5 MAC", &md5_file, "test", AZU_NTE_BAD_ALGID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only md5_file is allowed to be empty.
    if (c.file->empty()) continue;
    pfx::Imported got;
    DWORD st = pfx::decode(c.file->data(), c.file->size(), pw_of(c.password), got);
    // A flipped byte may land in the MAC's input: then the MAC no longer verifies.
    if (c.file == &corrupt && st == pfx::kWrongPassword) continue;
    EXPECT_EQ(st, c.status) << std::hex << st;
  }
  pfx::Imported none;
  // Well-formed DER that ends too early: a SEQUENCE of 3 bytes holding just the INTEGER 3, with no
  // content after the version.
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x03};
  EXPECT_EQ(pfx::decode(junk, sizeof junk, pw_of(""), none), static_cast<DWORD>(AZU_NTE_BAD_DATA));
}

// Iteration counts are bounded per derivation and per file, and refused before any derivation:
// a MAC count of 2^31-1 answers at once instead of after hours.
TEST(PfxCodec, IterationBounds) {
  TempDir t;
  const Bytes huge = file_bytes(pki_file("hugeiter.pfx"));
  // This file needs three derivations of 2048 iterations, for the MAC, the certificates and the
  // key, so 6144 in all. The last two rows stand on either side of that sum: 6000 is refused and
  // 6144 is accepted, so a bound may be reached but not passed.
  const Bytes ours = file_bytes(cli_pfx(t, "enc256", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"}));
  // The bounds outlive this test, so the destructor puts the defaults back however the test ends;
  // otherwise later decodes would run under the last row's limits.
  struct Restore {
    ~Restore() { pfx::testing::set_iteration_bounds(pfx::kMaxIterations, pfx::kMaxFileIterations); }
  } restore;
  struct Case {
    const char* what;
    const Bytes* file;
    uint64_t per_derivation, per_file;
    DWORD status;
  } cases[] = {
      {"a MAC count of 2^31-1", &huge, pfx::kMaxIterations, pfx::kMaxFileIterations, AZU_NTE_BAD_DATA},
      {"2048 per derivation, within the bounds", &ours, pfx::kMaxIterations, pfx::kMaxFileIterations, 0},
      {"2048 per derivation over a bound of 2047", &ours, 2047, pfx::kMaxFileIterations, AZU_NTE_BAD_DATA},
      {"MAC, certificates and key over a file bound of 6000", &ours, 2048, 6000, AZU_NTE_BAD_DATA},
      {"MAC, certificates and key within a file bound of 6144", &ours, 2048, 6144, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bounds have to be set before decode, and each round sets both, so no row depends on the
    // one before it.
    pfx::testing::set_iteration_bounds(c.per_derivation, c.per_file);
    pfx::Imported got;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pfx::decode(c.file->data(), c.file->size(), pw_of("test"), got), c.status);
    // The time limit is what shows that a huge count is turned down before the work starts; the
    // status alone could not. Five seconds leave ample room for the rows that really derive keys.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

// pw_of("") passes zero bytes and not a lone terminator. Encoder and decoder have to agree on that
// form, and the decoder must also open a file that the CLI made with an empty password.
TEST(PfxCodec, EmptyPasswordBothWays) {
  TempDir t;
  Bytes der;
  ASSERT_EQ(pfx::encode({item_of("enc256", true)}, pw_of(""), der), 0u);
  pfx::Imported got;
  ASSERT_EQ(pfx::decode(der.data(), der.size(), pw_of(""), got), 0u);
  ASSERT_EQ(got.keys.size(), 1u);
  Bytes cli = file_bytes(cli_pfx(t, "enc256", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"}, ""));
  pfx::Imported got2;
  ASSERT_EQ(pfx::decode(cli.data(), cli.size(), pw_of(""), got2), 0u);
  EXPECT_EQ(got2.keys.size(), 1u);
}

// ---- The entry points over memory stores ----

struct StoreClose {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

// CERT_STORE_ADD_NEW refuses a certificate that is already in the store, so each name may be given
// only once. No key is bound to these certificates, which the export tests rely on.
Store memory_store(const std::vector<std::string>& certs) {
  Store s(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  for (const std::string& name : certs) {
    kit::Cert c = kit::cert(name);
    EXPECT_TRUE(CertAddCertificateContextToStore(s.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
  }
  return s;
}

// Calls the export twice, for the size and then for the data, and returns an empty result if
// either call fails. err is optional and is written only on failure, so a caller that compares it
// should set it beforehand.
Bytes export_of(HCERTSTORE s, LPCWSTR pw, DWORD flags, DWORD* err = nullptr) {
  CRYPT_DATA_BLOB blob{0, nullptr};
  if (!PFXExportCertStoreEx(s, &blob, pw, nullptr, flags)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  Bytes out(blob.cbData);
  blob.pbData = out.data();
  if (!PFXExportCertStoreEx(s, &blob, pw, nullptr, flags)) {
    if (err) *err = CSP_GetLastError();
    return {};
  }
  EXPECT_EQ(blob.cbData, out.size());
  out.resize(blob.cbData);
  return out;
}

TEST(PfxExport, CertificatesOnlyReadByTheCli) {
  Store s = memory_store({"enc256.crt", "ca.crt"});
  // No key is bound here, so asking for private keys without the report flag must still succeed
  // and write the certificates alone.
  for (DWORD flags : {0u, static_cast<DWORD>(EXPORT_PRIVATE_KEYS)}) {
    // The password goes in as a wide string while the CLI gets it as a byte string, so the file
    // opens only if the export converts the text as the CLI does.
    Bytes der = export_of(s.get(), L"пароль", flags);
    ASSERT_FALSE(der.empty());
    TempDir t;
    write_file(t.file("o.pfx"), std::string(der.begin(), der.end()));
    auto r = run_openssl({"pkcs12", "-in", t.file("o.pfx"), "-nokeys", "-passin", "pass:пароль"});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_NE(r.out.find("CN = enc256"), std::string::npos);
    // The first and last matches differ only if the output has at least two certificates.
    EXPECT_NE(r.out.find("BEGIN CERTIFICATE"), r.out.rfind("BEGIN CERTIFICATE"));
  }
}

TEST(PfxExport, Refusals) {
  Store s = memory_store({"enc256.crt"});
  DWORD err = 0;
  // Flag value 8 has to be refused already in the size query, with a null buffer.
  EXPECT_TRUE(export_of(s.get(), nullptr, 8, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(AZU_NTE_BAD_FLAGS));
  err = 0;
  // With keys reported and none bound, the export fails, so the exportability probe answers false.
  EXPECT_TRUE(export_of(s.get(), nullptr, EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(AZU_NTE_NO_KEY));
  CRYPT_DATA_BLOB blob{0, nullptr};
  ASSERT_TRUE(PFXExportCertStoreEx(s.get(), &blob, L"", nullptr, 0));
  // A buffer one byte too small has to fail and report the full size in cbData, so that the caller
  // can allocate again and retry.
  Bytes small(blob.cbData - 1);
  blob.pbData = small.data();
  blob.cbData = static_cast<DWORD>(small.size());
  EXPECT_FALSE(PFXExportCertStoreEx(s.get(), &blob, L"", nullptr, 0));
  EXPECT_EQ(CSP_GetLastError(), static_cast<DWORD>(AZU_ERROR_MORE_DATA));
  EXPECT_EQ(blob.cbData, small.size() + 1);
  EXPECT_FALSE(PFXExportCertStoreEx(nullptr, &blob, L"", nullptr, 0));
  EXPECT_EQ(CSP_GetLastError(), static_cast<DWORD>(AZU_E_INVALIDARG));
}

// A file with no key has to import as plain certificates, in file order and without a key binding.
// Both flag values must be accepted and give the same store.
TEST(PfxImport, CertificatesWithoutKeysInFileOrder) {
  TempDir t;
  auto r = run_openssl({"pkcs12", "-export", "-nokeys", "-in", pki_file("enc256.crt"), "-certfile", pki_file("ca.crt"),
                        "-certpbe", "gost89", "-macalg", "md_gost12_512", "-passout", "pass:test", "-out", t.file("c.pfx")});
  ASSERT_TRUE(r.ok()) << r.err;
  Bytes file = file_bytes(t.file("c.pfx"));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
  for (DWORD flags : {0u, 0x5001u}) {
    Store s(PFXImportCertStore(&blob, L"test", flags));
    ASSERT_TRUE(s) << std::hex << CSP_GetLastError();
    std::vector<Bytes> got;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s.get(), nullptr); c; c = CertEnumCertificatesInStore(s.get(), c)) {
      // The bytes are copied out because the next enumeration step frees this context.
      got.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
      DWORD cb = 0;
      EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], kit::der("enc256.crt"));
    EXPECT_EQ(got[1], kit::der("ca.crt"));
  }
}

TEST(PfxImport, FailuresSetTheLastError) {
  TempDir t;
  Bytes file = file_bytes(cli_pfx(t, "enc256", {"-keypbe", "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512"}));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
  // Clears the last error, so that the 86 expected below must come from this import.
  CSP_SetLastError(0);
  EXPECT_EQ(PFXImportCertStore(&blob, L"wrong", 0), nullptr);
  EXPECT_EQ(CSP_GetLastError(), 86u);
  // The password is right this time, so the refusal can only come from the flag value. Each of the
  // three failures expects a different code, so one left over from an earlier call would not pass.
  EXPECT_EQ(PFXImportCertStore(&blob, L"test", 2), nullptr);
  EXPECT_EQ(CSP_GetLastError(), static_cast<DWORD>(AZU_NTE_BAD_FLAGS));
  uint8_t junk[] = {1, 2, 3};
  CRYPT_DATA_BLOB bad{3, junk};
  EXPECT_EQ(PFXImportCertStore(&bad, L"", 0), nullptr);
  EXPECT_EQ(CSP_GetLastError(), static_cast<DWORD>(AZU_NTE_BAD_DATA));
}

}  // namespace
