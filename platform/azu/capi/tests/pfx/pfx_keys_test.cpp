// PKCS #12 with the provider core: keys of the CLI's files imported into new HDIMAGE containers
// (they decrypt the CLI's messages, their fingerprints are the certificates'), exported again and
// read by the CLI, and the export of keys that may not leave their container.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../kit_util.h"
#include "azu/capi/capi_msg.h"

namespace {

using azu::test::pki_file;
using azu::test::read_file;
using azu::test::run_openssl;
using azu::test::TempDir;
using azu::test::write_file;
using kit::Bytes;

// Members are built in the order they are declared, and the initializer of script calls
// script_file(), which writes into t, so t has to stay above script. The fixture is made anew for
// each test, so each test starts with a full set of answers.
struct Home : ::testing::Test {
  azu::test::TempHome home;
  TempDir t;
  azu::test::ScopedEnv backend{"RZUI_BACKEND", "script"};
  // The new-password window of each imported key, answered with no password, so that no PIN
  // window follows.
  azu::test::ScopedEnv script{"RZUI_SCRIPT", script_file().c_str()};
  // Eight equal answers leave a margin: the busiest test here imports three keys. A test that
  // opened more than eight windows would need a higher count.
  std::string script_file() {
    std::string lines;
    for (int i = 0; i < 8; i++) lines += "two ok \"\" \"\"\n";
    write_file(t.file("script"), lines);
    return t.file("script");
  }
};

// Flag 0 closes the store without forcing out contexts that are still held. unique_ptr skips its
// deleter for null, so a failed import needs no special care.
struct StoreClose {
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

Bytes file_bytes(const std::string& path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// The CLI packs the key and certificate under the password "test" and PFXImportCertStore reads the
// result back. A failed import gives a null Store, and callers go straight to
// SKIP_WITHOUT_KEY_SETS, which reads the last error to choose between skipping and failing. The
// CLI result is checked with EXPECT because a function that returns a value cannot use ASSERT.
Store import_cli_pfx(const TempDir& t, const std::string& name, DWORD flags) {
  auto r = run_openssl({"pkcs12", "-export", "-inkey", pki_file(name + ".key"), "-in", pki_file(name + ".crt"), "-keypbe",
                        "gost89", "-certpbe", "gost89", "-macalg", "md_gost12_512", "-passout", "pass:test", "-out",
                        t.file(name + ".pfx")});
  EXPECT_TRUE(r.ok()) << r.err;
  Bytes file = file_bytes(t.file(name + ".pfx"));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
  return Store(PFXImportCertStore(&blob, L"test", flags));
}

// The carrier core's key sets answer NTE_NOT_SUPPORTED until they are linked.
#define SKIP_WITHOUT_KEY_SETS(store)                                                     \
  if (!(store) && CSP_GetLastError() == AZU_NTE_NOT_SUPPORTED) GTEST_SKIP() << "no key sets"; \
  ASSERT_TRUE(store) << std::hex << CSP_GetLastError()

// An empty string means that the certificate has no key binding; type and spec are then left as
// the caller set them.
std::wstring key_container(PCCERT_CONTEXT c, DWORD* type, DWORD* spec) {
  DWORD cb = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return L"";
  // The block is made of 64-bit words so that the structure with its pointers is aligned. The
  // division plus one always covers cb: 20 bytes give 3 words, which is 24 bytes.
  std::vector<uint64_t> block(cb / 8 + 1);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &cb)) return L"";
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  *type = info->dwProvType;
  *spec = info->dwKeySpec;
  // The name pointer leads into block, so the text has to be copied into the returned wstring
  // before block is destroyed.
  return info->pwszContainerName;
}

// Gives the expected value for a container's key: the public key alone is imported into a context
// without a container, and its fingerprint is read there. One provider type serves the
// certificates of all three key types.
Bytes fingerprint_of_certificate(PCCERT_CONTEXT c) {
  HCRYPTPROV v = 0;
  EXPECT_TRUE(CryptAcquireContextA(&v, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY k = 0;
  EXPECT_TRUE(CryptImportPublicKeyInfo(v, X509_ASN_ENCODING, &c->pCertInfo->SubjectPublicKeyInfo, &k));
  Bytes fp(8);
  DWORD n = 8;
  EXPECT_TRUE(CryptGetKeyParam(k, KP_KEY_FP, fp.data(), &n, 0));
  CryptDestroyKey(k);
  CryptReleaseContext(v, 0);
  return fp;
}

// Gathers streamed output. The callback gets the Sink through the stream's argument, which arrives
// as a const pointer and is cast back, and appends each chunk; the final flag can be ignored
// because data is read only after the message has been closed.
struct Sink {
  Bytes data;
  static BOOL cb(const void* arg, BYTE* p, DWORD n, BOOL) {
    auto* s = static_cast<Sink*>(const_cast<void*>(arg));
    s->data.insert(s->data.end(), p, p + n);
    return TRUE;
  }
};

// The CLI's message for the certificate, decrypted with the key of h.
Bytes decrypt_cli_message(const TempDir& t, const std::string& name, HCRYPTPROV h, const Bytes& plain) {
  write_file(t.file("plain"), std::string(plain.begin(), plain.end()));
  // This first run happens for enc2001 too, but there its result is replaced by the second run,
  // which writes the same m.der, so r.ok() judges the run whose file is used.
  auto r = run_openssl({"cms", "-encrypt", "-binary", "-kuznyechik-ctr-acpkm", "-outform", "DER", "-in", t.file("plain"),
                        "-out", t.file("m.der"), pki_file(name + ".crt")});
  if (name == "enc2001")  // the 2015 ciphers need a 2012 key
    r = run_openssl({"cms", "-encrypt", "-binary", "-gost89", "-outform", "DER", "-in", t.file("plain"), "-out",
                     t.file("m.der"), pki_file(name + ".crt")});
  EXPECT_TRUE(r.ok()) << r.err;
  Bytes msg = file_bytes(t.file("m.der"));
  Sink sink;
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG m = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &stream);
  // The whole message goes in as one final update before a key is known. Plaintext can reach the
  // sink only after the control call below has supplied the key.
  EXPECT_TRUE(CryptMsgUpdate(m, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  // Recipient index 0 is enough, as the CLI encrypted to a single certificate. The handle h stays
  // with the caller, who releases it.
  CMSG_CTRL_DECRYPT_PARA para{sizeof para, h, AT_KEYEXCHANGE, 0};
  EXPECT_TRUE(CryptMsgControl(m, 0, CMSG_CTRL_DECRYPT, &para)) << std::hex << CSP_GetLastError();
  CryptMsgClose(m);
  return sink.data;
}

// Exports in two calls, first with a null buffer for the size and then into a buffer of that size.
// An empty result means failure, with the code in err; on success err stays 0.
Bytes export_store(HCERTSTORE s, DWORD flags, DWORD* err) {
  CRYPT_DATA_BLOB blob{0, nullptr};
  *err = 0;
  if (!PFXExportCertStoreEx(s, &blob, L"x", nullptr, flags)) {
    *err = CSP_GetLastError();
    return {};
  }
  const DWORD size = blob.cbData;
  Bytes out(size);
  blob.pbData = out.data();
  if (!PFXExportCertStoreEx(s, &blob, L"x", nullptr, flags)) {
    *err = CSP_GetLastError();
    return {};
  }
  EXPECT_EQ(blob.cbData, size) << "the size query is exact";
  return out;
}

// Each key makes the full trip: CLI file, new container, decryption, export, CLI again. The second
// column is the provider type that the import has to record for that key.
TEST_F(Home, ImportedKeysDecryptAndExportAgain) {
  const struct {
    const char* name;
    DWORD type;
  } cases[] = {{"enc2001", 75}, {"enc256", 80}, {"enc512", 81}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s = import_cli_pfx(t, c.name, CRYPT_EXPORTABLE | CRYPT_USER_KEYSET);
    // The macro returns from the test body, so a skip at the first key ends the whole test and not
    // just this round.
    SKIP_WITHOUT_KEY_SETS(s);
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(s.get(), nullptr);
    ASSERT_NE(cert, nullptr);
    DWORD type = 0, spec = 0;
    const std::wstring container = key_container(cert, &type, &spec);
    // rfind with position 0 tests for a prefix. The next check leaves exactly 16 characters for
    // the part of the name after it.
    EXPECT_EQ(container.rfind(L"\\\\.\\HDIMAGE\\pfx-", 0), 0u);
    EXPECT_EQ(container.size(), std::wstring(L"\\\\.\\HDIMAGE\\pfx-").size() + 16);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(spec, static_cast<DWORD>(AT_KEYEXCHANGE));

    HCRYPTPROV h = 0;
    BOOL caller_free = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &h, &spec, &caller_free)) << std::hex
                                                                                               << CSP_GetLastError();
    Bytes fp(8);
    DWORD n = 8;
    EXPECT_TRUE(CryptGetProvParam(h, PP_EXCHANGE_KEY_FP, fp.data(), &n, 0)) << std::hex << CSP_GetLastError();
    // Equal fingerprints show that the container holds the private half of this very certificate's
    // key.
    EXPECT_EQ(fp, fingerprint_of_certificate(cert));
    const Bytes plain(5000, 0x5C);
    EXPECT_EQ(decrypt_cli_message(t, c.name, h, plain), plain);
    // The provider handle and the enumerated context are given up before the export, which
    // therefore has to find the key through the store's certificate and its recorded container.
    CryptReleaseContext(h, 0);
    CertFreeCertificateContext(cert);

    DWORD err = 0;
    // With the report flag a key that cannot be exported makes the call fail, so a lost key shows
    // up here and not later as a file without keys.
    Bytes der = export_store(s.get(), EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY, &err);
    ASSERT_FALSE(der.empty()) << std::hex << err;
    write_file(t.file("o.pfx"), std::string(der.begin(), der.end()));
    auto keys = run_openssl({"pkcs12", "-in", t.file("o.pfx"), "-nocerts", "-nodes", "-passin", "pass:x", "-out",
                             t.file("k.pem")});
    ASSERT_TRUE(keys.ok()) << keys.err;
    auto pub = run_openssl({"pkey", "-in", t.file("k.pem"), "-pubout"});
    auto want = run_openssl({"x509", "-in", pki_file(std::string(c.name) + ".crt"), "-pubkey", "-noout"});
    // The public key computed from the exported private key has to match the certificate's, which
    // shows that the scalar came through both directions unchanged.
    EXPECT_EQ(pub.out, want.out);
  }
}

// The same store is exported twice, and only the report flag differs: it decides whether a locked
// key is an error or is dropped.
TEST_F(Home, KeysThatMayNotLeave) {
  Store s = import_cli_pfx(t, "enc256", CRYPT_USER_KEYSET);  // not CRYPT_EXPORTABLE
  SKIP_WITHOUT_KEY_SETS(s);
  DWORD err = 0;
  EXPECT_TRUE(export_store(s.get(), EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY, &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(AZU_NTE_BAD_KEY_STATE));
  // Without the report flag the key is left out and the certificate goes alone.
  Bytes der = export_store(s.get(), EXPORT_PRIVATE_KEYS, &err);
  ASSERT_FALSE(der.empty()) << std::hex << err;
  write_file(t.file("o.pfx"), std::string(der.begin(), der.end()));
  auto info = run_openssl({"pkcs12", "-in", t.file("o.pfx"), "-info", "-noout", "-passin", "pass:x"});
  ASSERT_TRUE(info.ok()) << info.err;
  // The CLI prints this name for an encrypted key bag, so its absence shows that no such bag was
  // written.
  EXPECT_EQ(info.output().find("Shrouded Keybag"), std::string::npos) << info.output();
  EXPECT_NE(info.output().find("Certificate bag"), std::string::npos);
}

TEST_F(Home, ChainFileKeepsOrderAndBindsTheKeyOnly) {
  Bytes file = file_bytes(pki_file("chain.pfx"));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
  Store s(PFXImportCertStore(&blob, L"test", CRYPT_EXPORTABLE));
  SKIP_WITHOUT_KEY_SETS(s);
  std::vector<std::string> order = {"encsub256.crt", "subca.crt", "ca.crt"};
  size_t i = 0;
  // CertEnumCertificatesInStore frees the context passed in, so a loop that runs to null needs no
  // free of its own.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s.get(), nullptr); c; c = CertEnumCertificatesInStore(s.get(), c), i++) {
    // Guards order[i] against a store with too many certificates; the check after the loop catches
    // one with too few.
    ASSERT_LT(i, order.size());
    EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), kit::der(order[i]));
    DWORD cb = 0;
    // A size query with a null buffer succeeds only if the property exists, so it tells whether a
    // key is bound. Only the first certificate, the owner of the key, may have one.
    EXPECT_EQ(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) != FALSE, i == 0);
  }
  EXPECT_EQ(i, order.size());
}

}  // namespace
