// Certificate stores: persistence across processes, parallel writers, add dispositions with
// properties, deletes, read-only stores, store names and the files they map to, finds and walks,
// the key-provider property and argument errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "azu/capi/capi.h"
#include "azu/capi/tests/kit_util.h"

namespace {

namespace fs = std::filesystem;
using kit::Bytes;
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The two locations lead to the same stores, which the tests use by writing through one and
// reading through the other.
constexpr DWORD kUser = CERT_SYSTEM_STORE_CURRENT_USER;
constexpr DWORD kMachine = CERT_SYSTEM_STORE_LOCAL_MACHINE;

// The flags must contain a location, since a system store opened with none is refused. The caller
// closes the handle.
HCERTSTORE open_sys(const std::wstring& name, DWORD flags = kUser) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM, kEnc, 0, flags, name.c_str());
}
HCERTSTORE open_mem() { return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr); }

// Takes the expected hash from openssl, independently of the store code. The fingerprint is
// printed as hex pairs joined by colons, so the colons are dropped before the text is turned into
// 20 bytes.
Bytes sha1_of(const std::string& file) {
  std::string fp = kit::openssl_line({"x509", "-in", azu::test::pki_file(file), "-noout", "-fingerprint", "-sha1"},
                                     "sha1 Fingerprint=");
  fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
  return kit::unhex(fp);
}

// The encoded certificates of a store, in walk order.
std::vector<Bytes> listing(HCERTSTORE s) {
  std::vector<Bytes> out;
  // The walk frees the context it is given as the previous one, so the loop needs no free of its
  // own.
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  // The end of a walk is also reported as an error code. Checking it tells a finished walk from
  // one that stopped for another reason.
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
  return out;
}
// Opens a new handle, so it shows what is stored now and not the snapshot of a handle opened
// earlier.
std::vector<Bytes> listing(const std::wstring& name) {
  HCERTSTORE s = open_sys(name);
  EXPECT_NE(s, nullptr);
  auto out = listing(s);
  CertCloseStore(s, 0);
  return out;
}

// A copy of the property that owns its strings. has_provider keeps a missing provider name apart
// from an empty one, which the provider string alone could not do.
struct Info {
  std::wstring container;
  bool has_provider = false;
  std::wstring provider;
  DWORD type = 0, flags = 0, spec = 0;
};

// A null provider is allowed and reads back as has_provider false. The record and the strings it
// points to need to live only until the call returns, as the tests read the property back after
// that.
bool set_info(PCCERT_CONTEXT c, const std::wstring& container, const wchar_t* provider, DWORD type, DWORD spec) {
  CRYPT_KEY_PROV_INFO i{};
  i.pwszContainerName = const_cast<LPWSTR>(container.c_str());
  i.pwszProvName = const_cast<LPWSTR>(provider);
  i.dwProvType = type;
  i.dwKeySpec = spec;
  return CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 1, &i);
}

// The property read back with the two calls; nullopt when the size query fails.
std::optional<Info> get_info(PCCERT_CONTEXT c) {
  DWORD cb = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return std::nullopt;
  Bytes buf(cb);
  EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb));
  auto* p = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  // The record and its strings come back in one block. A pointer outside the buffer would tie the
  // caller to memory it does not own.
  auto inside = [&](const void* q) { return q >= buf.data() && q < buf.data() + buf.size(); };
  EXPECT_TRUE(inside(p->pwszContainerName));
  EXPECT_EQ(p->cProvParam, 0u);
  EXPECT_EQ(p->rgProvParam, nullptr);
  Info i;
  // The strings are copied out here because buf, which they point into, ends with this function.
  i.container = p->pwszContainerName;
  if (p->pwszProvName) {
    EXPECT_TRUE(inside(p->pwszProvName));
    i.has_provider = true;
    i.provider = p->pwszProvName;
  }
  i.type = p->dwProvType;
  i.flags = p->dwFlags;
  i.spec = p->dwKeySpec;
  return i;
}

// Matches by certificate, so a context with other properties, or with none, finds the stored copy.
// The caller owns the returned reference and must free it or hand it to a delete.
PCCERT_CONTEXT find_existing(HCERTSTORE s, PCCERT_CONTEXT c) {
  return CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_EXISTING, c, nullptr);
}

// Descends into subfolders, so a store name that made a folder would show up in the comparison
// too.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// gtest builds a new fixture for each test, so each one starts with its own home folder and no
// store files from another.
class Store : public ::testing::Test {
 protected:
  azu::test::TempHome home;
};

TEST_F(Store, PersistsAcrossProcessesWithPropertiesAndOneStoreForBothLocations) {
  kit::Cert c = kit::cert("user256.crt");
  // The property is set before the add, so it has to travel into the store with the context.
  ASSERT_TRUE(set_info(c.get(), L"\\\\.\\HDIMAGE\\e2e", L"RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider", 80, AT_KEYEXCHANGE));
  HCERTSTORE s = open_sys(L"MY");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  ASSERT_TRUE(CertCloseStore(s, 0));
  // The file: version 1, one certificate entry with its bytes and property 2.
  auto parsed = azu::test::run_openssl({"asn1parse", "-inform", "DER", "-in", home.file("stores/MY")});
  ASSERT_TRUE(parsed.ok()) << parsed.err;
  // The three INTEGER lines are told apart by their nesting depth. In the last string 0x50 is the
  // provider type 80 set above, and the closing line break makes sure that nothing follows the key
  // spec in the dump.
  for (const char* want : {"d=1  hl=2 l=   1 prim: INTEGER           :01", "d=3  hl=2 l=   1 prim: INTEGER           :01",
                           "d=5  hl=2 l=   1 prim: INTEGER           :02", // {container, provider, 80, 0, 1}
                           "[HEX DUMP]:30560C0F5C5C2E5C4844494D4147455C6532650C3A52757275646152757A",
                           "020150020100020101\n"})
    EXPECT_NE(parsed.out.find(want), std::string::npos) << want << "\n" << parsed.out;

  // Another process sees it under another spelling and the other location, with its property.
  Bytes hash = sha1_of("user256.crt");
  // A failed EXPECT in the child would not count in the parent, so each step returns its own exit
  // code, and the value of rc shows which one failed.
  int rc = azu::test::run_child([&]() -> int {
    HCERTSTORE m = open_sys(L"my", kMachine);
    if (!m) return 2;
    CRYPT_HASH_BLOB hb{static_cast<DWORD>(hash.size()), hash.data()};
    PCCERT_CONTEXT f = CertFindCertificateInStore(m, kEnc, 0, CERT_FIND_SHA1_HASH, &hb, nullptr);
    if (!f) return 3;
    // A found context names the handle it was found through.
    if (f->hCertStore != m) return 4;
    auto i = get_info(f);
    if (!i || i->container != L"\\\\.\\HDIMAGE\\e2e" || i->type != 80 || i->spec != AT_KEYEXCHANGE || !i->has_provider)
      return 5;
    // The child's delete is seen by the parent.
    if (!CertDeleteCertificateFromStore(f)) return 6;
    // The delete has consumed f, so only the store is left to close.
    CertCloseStore(m, 0);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // A fresh handle is needed to see the child's delete, and the name is spelled in a third way.
  EXPECT_TRUE(listing(L"My").empty());
}

TEST_F(Store, ParallelWritersLoseNothing) {
  // Distinct certificates of their own, made by openssl.
  azu::test::TempDir tmp;
  constexpr int kWriters = 12;
  std::vector<Bytes> certs;
  for (int i = 0; i < kWriters; ++i) {
    std::string out = tmp.file("c" + std::to_string(i) + ".der");
    // Each run makes a new key and subject, so no two certificates are equal and ADD_NEW cannot
    // fail as a duplicate. The private keys are thrown away. All this happens before the first
    // fork, so the parent knows the full set to expect.
    auto r = azu::test::run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-keyout", "/dev/null", "-subj", "/CN=c" + std::to_string(i), "-days", "1",
                                     "-outform", "DER", "-out", out});
    ASSERT_TRUE(r.ok()) << r.err;
    certs.push_back(kit::bytes_of(azu::test::read_file(out)));
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each writer holds its own handle, opened before the others write, and adds one
      // certificate to the store all of them share.
      HCERTSTORE s = open_sys(L"CA");
      PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, certs[i].data(), static_cast<DWORD>(certs[i].size()));
      bool ok = s && c && CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr);
      // _exit skips destructors and gtest's own shutdown. A normal exit path in the child could
      // remove the temporary folders that the parent and the other writers still use.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    // Waiting for every child before the listing makes sure that all writes are done. WIFEXITED
    // also catches a child that was killed by a signal.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto got = listing(L"CA");
  // The order in which the writers got their turn is not fixed, so both lists are sorted before
  // they are compared.
  std::sort(got.begin(), got.end());
  std::sort(certs.begin(), certs.end());
  EXPECT_EQ(got, certs);
  auto files = files_in(home.file("stores"));
  // The lock file stays after the last writer. Comparing the whole set also catches any temporary
  // file left in the folder.
  EXPECT_EQ(files, (std::set<std::string>{"CA", "CA.lock"}));
}

TEST_F(Store, SnapshotKeepsItsOwnChangesAndOthersStayInTheFile) {
  HCERTSTORE a = open_sys(L"ROOT");
  ASSERT_NE(a, nullptr);
  // The child changes the store after a was opened, through the other location.
  int rc = azu::test::run_child([]() -> int {
    HCERTSTORE b = open_sys(L"ROOT", kMachine);
    kit::Cert c = kit::cert("ca.crt");
    return b && CertAddCertificateContextToStore(b, c.get(), CERT_STORE_ADD_NEW, nullptr) && CertCloseStore(b, 0) ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(listing(a).empty());  // the handle's snapshot
  kit::Cert u = kit::cert("user256.crt");
  ASSERT_TRUE(CertAddCertificateContextToStore(a, u.get(), CERT_STORE_ADD_NEW, nullptr));
  // Only the certificate added through this handle is visible in it; the child's is still missing.
  EXPECT_EQ(listing(a).size(), 1u);
  CertCloseStore(a, 0);
  // The file holds both: ca.crt from the child and user256.crt from a. Had the add written out a's
  // snapshot as it stood, the child's certificate would be lost and the size would be 1.
  EXPECT_EQ(listing(L"root").size(), 2u);
}

// The dispositions on both kinds of store; REPLACE takes the properties of the new context.
TEST_F(Store, AddNewAndReplaceWithProperties) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "system" : "memory");
    HCERTSTORE s = persistent ? open_sys(L"AddressBook") : open_mem();
    ASSERT_NE(s, nullptr);
    kit::Cert bound = kit::cert("user256.crt");
    ASSERT_TRUE(set_info(bound.get(), L"first", nullptr, 80, AT_SIGNATURE));
    PCCERT_CONTEXT copy = nullptr;
    // The last argument returns a reference to the store's own context, not to the one passed in.
    // It has to be freed separately.
    ASSERT_TRUE(CertAddCertificateContextToStore(s, bound.get(), CERT_STORE_ADD_NEW, &copy));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->hCertStore, s);
    auto i = get_info(copy);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->container, L"first");
    EXPECT_FALSE(i->has_provider);
    EXPECT_EQ(i->spec, AT_SIGNATURE);
    CertFreeCertificateContext(copy);

    kit::Cert plain = kit::cert("user256.crt");
    // The same certificate without a property still counts as a duplicate, since properties play
    // no part in the comparison.
    EXPECT_FALSE(CertAddCertificateContextToStore(s, plain.get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(CSP_GetLastError(), CRYPT_E_EXISTS);
    // This disposition is refused as a bad argument, even though the certificate is already there
    // and ADD_NEW would report that it exists.
    EXPECT_FALSE(CertAddCertificateContextToStore(s, plain.get(), 2, nullptr));
    EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);

    kit::Cert rebound = kit::cert("user256.crt");
    ASSERT_TRUE(set_info(rebound.get(), L"second", L"prov", 81, AT_KEYEXCHANGE));
    ASSERT_TRUE(CertAddCertificateContextToStore(s, rebound.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // The search uses plain, which has no property, so what is read back can only come from the
    // stored copy.
    PCCERT_CONTEXT f = find_existing(s, plain.get());
    ASSERT_NE(f, nullptr);
    i = get_info(f);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->container, L"second");
    EXPECT_EQ(i->provider, L"prov");
    EXPECT_EQ(i->type, 81u);
    CertFreeCertificateContext(f);
    // The replacement took the place of the old entry and did not add a second one.
    EXPECT_EQ(listing(s).size(), 1u);

    // Replacing with a context that has no property leaves none.
    ASSERT_TRUE(CertAddCertificateContextToStore(s, plain.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    f = find_existing(s, plain.get());
    ASSERT_NE(f, nullptr);
    DWORD cb = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(f, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
    EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
    // A property set on a store copy is committed to the store.
    ASSERT_TRUE(set_info(f, L"third", nullptr, 75, AT_KEYEXCHANGE));
    CertFreeCertificateContext(f);
    CertCloseStore(s, 0);
    if (persistent) {
      // Only a system store can be checked from another process, because a memory store ends with
      // its handle. No add follows the property change, so the child sees "third" only if setting
      // the property wrote the file.
      int rc = azu::test::run_child([&]() -> int {
        HCERTSTORE o = open_sys(L"ADDRESSBOOK");
        PCCERT_CONTEXT g = find_existing(o, plain.get());
        auto gi = g ? get_info(g) : std::nullopt;
        bool ok = gi && gi->container == L"third" && gi->type == 75;
        CertFreeCertificateContext(g);
        CertCloseStore(o, 0);
        return ok ? 0 : 1;
      });
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(Store, DeleteConsumesItsReferenceAndRemovesOnlyThatCertificate) {
  HCERTSTORE s = open_sys(L"TRUST");
  kit::Cert a = kit::cert("user256.crt");
  kit::Cert b = kit::cert("ca.crt");
  ASSERT_TRUE(CertAddCertificateContextToStore(s, a.get(), CERT_STORE_ADD_NEW, nullptr));
  ASSERT_TRUE(CertAddCertificateContextToStore(s, b.get(), CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT f = find_existing(s, a.get());
  ASSERT_NE(f, nullptr);
  // A second reference to the same context. The delete uses up f, and keep is what allows the
  // encoded bytes to be read afterwards.
  PCCERT_CONTEXT keep = CertDuplicateCertificateContext(f);
  ASSERT_TRUE(CertDeleteCertificateFromStore(f));  // f is gone; keep still holds the block
  EXPECT_EQ(Bytes(keep->pbCertEncoded, keep->pbCertEncoded + keep->cbCertEncoded), kit::der("user256.crt"));
  // Deleting it again: not found, and that reference is consumed as well.
  EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(keep)));
  // The context still names its store but the entry is gone, so this is a failed search and not a
  // bad argument.
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
  EXPECT_EQ(find_existing(s, a.get()), nullptr);
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
  CertFreeCertificateContext(keep);
  // A context of no store: refused, and still consumed.
  EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(a.get())));
  EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  CertCloseStore(s, 0);
  // Reads the store through a new handle, which shows that the removal reached the file and left
  // the other certificate alone.
  EXPECT_EQ(listing(L"TRUST"), std::vector<Bytes>{kit::der("ca.crt")});
}

TEST_F(Store, ReadOnlyStoreRefusesEveryChange) {
  // The store is filled through a writable handle first, so that the read-only one has a
  // certificate to find, change and delete.
  HCERTSTORE w = open_sys(L"MY");
  kit::Cert c = kit::cert("user256.crt");
  ASSERT_TRUE(CertAddCertificateContextToStore(w, c.get(), CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(w, 0);
  std::string before = azu::test::read_file(home.file("stores/MY"));

  HCERTSTORE r = open_sys(L"MY", kUser | CERT_STORE_READONLY_FLAG);
  ASSERT_NE(r, nullptr);
  kit::Cert other = kit::cert("ca.crt");
  // This certificate is not in the store and the disposition allows a replacement, so the refusal
  // can only come from the read-only handle.
  EXPECT_FALSE(CertAddCertificateContextToStore(r, other.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  EXPECT_EQ(CSP_GetLastError(), E_ACCESSDENIED);
  PCCERT_CONTEXT f = find_existing(r, c.get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(set_info(f, L"x", nullptr, 80, 1));
  EXPECT_EQ(CSP_GetLastError(), E_ACCESSDENIED);
  // No free follows, because a refused delete consumes its reference too.
  EXPECT_FALSE(CertDeleteCertificateFromStore(f));
  EXPECT_EQ(CSP_GetLastError(), E_ACCESSDENIED);
  kit::Crl crl = kit::crl("ca.crl");
  EXPECT_FALSE(CertAddCRLContextToStore(r, crl.get(), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(CSP_GetLastError(), E_ACCESSDENIED);
  CertCloseStore(r, 0);
  // Byte equality shows that none of the refused calls rewrote the file, not even with the same
  // certificates.
  EXPECT_EQ(azu::test::read_file(home.file("stores/MY")), before);
}

TEST_F(Store, NamesFoldCaseAndNeverLeaveTheStoreFolder) {
  // ASCII letters are raised to upper case, and the dots, slashes and non-ASCII bytes of these
  // names become % and two hex digits of their UTF-8 form. So "../x" gives %2E%2E%2FX, which holds
  // no path separator. Encoding the dot also keeps a store called "MY.lock" apart from MY.lock,
  // the lock file of MY. The Cyrillic row starts with U+0438, UTF-8 D0 B8; folding its case would
  // have given D0 98.
  struct Row {
    std::wstring name;
    std::string file;
  } rows[] = {
      {L"my", "MY"},
      {L"../x", "%2E%2E%2FX"},
      {L"a/b", "A%2FB"},
      {L"/etc/passwd", "%2FETC%2FPASSWD"},
      {L"MY.lock", "MY%2ELOCK"},
      {L"\u0438\u043c\u044f", "%D0%B8%D0%BC%D1%8F"},  // no case folding outside ASCII
  };
  kit::Cert c = kit::cert("user256.crt");
  std::set<std::string> expect;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    HCERTSTORE s = open_sys(r.name);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(s, 0);
    expect.insert(r.file);
    // The first change to a store also creates its lock file, so two names are expected for each
    // row.
    expect.insert(r.file + ".lock");
  }
  // Equality of the sets means that each name got its own file and that no subfolder appeared.
  EXPECT_EQ(files_in(home.file("stores")), expect);
  // This is where "../x" would have landed if it had been used as a path.
  EXPECT_FALSE(fs::exists(home.file("x")));
  EXPECT_FALSE(fs::exists(home.file("a")));
  // Only the "my" row maps to this file, so one certificate shows that no other name was folded
  // into it.
  EXPECT_EQ(listing(L"mY").size(), 1u);

  // CertOpenSystemStoreA reaches the same store.
  HCERTSTORE s = CertOpenSystemStoreA(0, "My");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(listing(s).size(), 1u);
  CertCloseStore(s, 0);
  // An unknown name is an empty store and makes no file until it changes.
  s = open_sys(L"Nothing");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(listing(s).empty());
  CertCloseStore(s, 0);
  EXPECT_FALSE(fs::exists(home.file("stores/NOTHING")));
  // Names that cannot be a file.
  for (const std::wstring& bad : {std::wstring(), std::wstring(100, L'\u044f')}) {
    // The long name has 100 letters of two UTF-8 bytes each, and each byte takes three characters,
    // so the file name would need 600. Linux file systems commonly stop at 255. The empty name
    // would leave no file name at all.
    EXPECT_EQ(open_sys(bad), nullptr);
    EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  }
}

TEST_F(Store, OpenExistingOpensOnlyListedStoresAndWrittenOnes) {
  const DWORD existing = kUser | CERT_STORE_OPEN_EXISTING_FLAG;
  // None of these has a file yet, since the home folder is new. They open because the names are
  // known, and "root" shows that case is ignored here too.
  for (const wchar_t* listed : {L"MY", L"AddressBook", L"root", L"TRUST", L"CA", L"REQUEST"}) {
    HCERTSTORE s = open_sys(listed, existing);
    // A narrow output stream does not print a wide string as text, so the length of the name
    // stands in for it in the message.
    EXPECT_NE(s, nullptr) << static_cast<int>(std::wcslen(listed));
    CertCloseStore(s, 0);
  }
  EXPECT_EQ(open_sys(L"Elsewhere", existing), nullptr);
  EXPECT_EQ(CSP_GetLastError(), AZU_E_FILE_NOT_FOUND);
  // The refused open must leave no file behind, or the next open with the flag would succeed.
  EXPECT_FALSE(fs::exists(home.file("stores/ELSEWHERE")));
  // Without the flag it is made on its first change; from then on it exists.
  HCERTSTORE made = open_sys(L"Elsewhere");
  ASSERT_NE(made, nullptr);
  kit::Cert c = kit::cert("user256.crt");
  ASSERT_TRUE(CertAddCertificateContextToStore(made, c.get(), CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(made, 0);
  // The other spelling maps to the same file, and that file is now what makes the store count as
  // existing.
  HCERTSTORE again = open_sys(L"elsewhere", existing);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(listing(again).size(), 1u);
  CertCloseStore(again, 0);
}

TEST_F(Store, DamagedFileIsReportedAndKept) {
  // The folder is made by hand because no store has been written in this home yet.
  fs::create_directories(home.file("stores"));
  azu::test::write_file(home.file("stores/MY"), "\x30\x05\x02\x01\x01\x30\x10");
  EXPECT_EQ(open_sys(L"MY"), nullptr);
  // The mask clears the low byte, so any code from 0x80093100 to 0x800931FF passes. That is the
  // range of the ASN.1 decoding errors; the test fixes the family and not the exact code.
  EXPECT_EQ(CSP_GetLastError() & 0xFFFFFF00u, 0x80093100u);
  // A store that cannot be read must not be replaced by an empty one, or its contents would be
  // lost for good.
  EXPECT_EQ(azu::test::read_file(home.file("stores/MY")), std::string("\x30\x05\x02\x01\x01\x30\x10", 7));
}

TEST_F(Store, FindsWalksAndCrls) {
  HCERTSTORE s = open_sys(L"CA");
  std::vector<std::string> names = {"ca.crt", "user256.crt", "tsa.crt"};
  for (const auto& n : names) {
    kit::Cert c = kit::cert(n);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c.get(), CERT_STORE_ADD_NEW, nullptr));
  }
  auto all = listing(s);
  ASSERT_EQ(all.size(), 3u);
  // The walk returns certificates in the order in which they were added, so the index in names is
  // also the position in the store.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(all[i], kit::der(names[i]));

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    Bytes h = sha1_of(n);
    CRYPT_HASH_BLOB hb{20, h.data()};
    PCCERT_CONTEXT f = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &hb, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Bytes(f->pbCertEncoded, f->pbCertEncoded + f->cbCertEncoded), kit::der(n));
    // A continued find goes past it.
    EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &hb, f), nullptr);
    // The second find was given f as the previous context and freed it, so f must not be used or
    // freed from here on.
    EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);

    kit::Cert c = kit::cert(n);
    // The match is made on the issuer and serial number in the certificate's info, not on its
    // encoded bytes.
    PCCERT_CONTEXT g = CertGetSubjectCertificateFromStore(s, kEnc, c->pCertInfo);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Bytes(g->pbCertEncoded, g->pbCertEncoded + g->cbCertEncoded), kit::der(n));
    CertFreeCertificateContext(g);
  }
  Bytes zero(20, 0);
  CRYPT_HASH_BLOB hb{20, zero.data()};
  EXPECT_EQ(CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &hb, nullptr), nullptr);
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
  // This certificate is never added to the store, so a correct search has nothing to return.
  kit::Cert absent = kit::cert("revoked.crt");
  EXPECT_EQ(CertGetSubjectCertificateFromStore(s, kEnc, absent->pCertInfo), nullptr);
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);

  // CRLs: their own walk, find, duplicate add and delete.
  kit::Crl crl = kit::crl("ca.crl");
  ASSERT_TRUE(CertAddCRLContextToStore(s, crl.get(), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_FALSE(CertAddCRLContextToStore(s, crl.get(), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_EXISTS);
  PCCRL_CONTEXT e = CertEnumCRLsInStore(s, nullptr);
  ASSERT_NE(e, nullptr);
  // The store has one CRL, so the second step ends the walk and frees e.
  EXPECT_EQ(CertEnumCRLsInStore(s, e), nullptr);
  CertCloseStore(s, 0);

  s = open_sys(L"CA");
  // The store is read back from its file. The CRL lies in the same store but does not count among
  // the certificates.
  EXPECT_EQ(listing(s).size(), 3u);
  PCCRL_CONTEXT f = CertFindCRLInStore(s, kEnc, 0, CRL_FIND_EXISTING, crl.get(), nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->hCertStore, s);
  // Like its certificate counterpart, the delete takes over the reference, so f is not freed
  // afterwards.
  ASSERT_TRUE(CertDeleteCRLFromStore(f));
  EXPECT_EQ(CertFindCRLInStore(s, kEnc, 0, CRL_FIND_EXISTING, crl.get(), nullptr), nullptr);
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
  // Contexts outlive the handle they came from.
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(first, nullptr);
  CertCloseStore(s, 0);
  // The handle is closed, yet the context can still take a property and give it back.
  EXPECT_TRUE(set_info(first, L"late", nullptr, 80, 1));
  EXPECT_EQ(get_info(first)->container, L"late");
  CertFreeCertificateContext(first);
}

TEST_F(Store, KeyProviderPropertyOnStandAloneContexts) {
  kit::Cert c = kit::cert("user256.crt");
  DWORD cb = 0;
  EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_NOT_FOUND);
  // Non-ASCII text has to survive the round trip, and the provider name is empty rather than null.
  ASSERT_TRUE(set_info(c.get(), L"\u043a\u043e\u043d\u0442\u0435\u0439\u043d\u0435\u0440", L"", 80, AT_SIGNATURE));
  auto i = get_info(c.get());
  ASSERT_TRUE(i);
  EXPECT_EQ(i->container, L"\u043a\u043e\u043d\u0442\u0435\u0439\u043d\u0435\u0440");
  EXPECT_TRUE(i->has_provider);  // an empty provider name stays a name
  EXPECT_EQ(i->provider, L"");
  // Another context of the same certificate has none of it.
  kit::Cert other = kit::cert("user256.crt");
  // The property belongs to one context and not to the certificate, so a second context made from
  // the same file starts without it.
  EXPECT_FALSE(get_info(other.get()));
  // Short buffer.
  ASSERT_TRUE(CertGetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb));
  Bytes small(cb - 1);
  DWORD scb = cb - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, small.data(), &scb));
  EXPECT_EQ(CSP_GetLastError(), ERROR_MORE_DATA);
  // The failed call replaces the given size with the needed one: cb - 1 goes in and cb comes back,
  // so the caller can allocate and try again.
  EXPECT_EQ(scb, cb);
  // Removal, other ids, flags and a record without container.
  ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
  // Setting the property to null removed it, and reading it now gives the same result as never
  // having set it.
  EXPECT_FALSE(get_info(c.get()));
  CRYPT_KEY_PROV_INFO empty{};
  // The third row differs from the removal above only in its flags, so the flags alone cause the
  // refusal. The last row has valid flags and id but a null container name.
  struct Bad {
    DWORD id, flags;
    const void* data;
  } bad[] = {{3, 0, &empty}, {1, 0, nullptr}, {CERT_KEY_PROV_INFO_PROP_ID, 2, nullptr}, {CERT_KEY_PROV_INFO_PROP_ID, 0, &empty}};
  for (const auto& b : bad) {
    EXPECT_FALSE(CertSetCertificateContextProperty(c.get(), b.id, b.flags, b.data));
    EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  }
  // Reading an unsupported id is a bad argument, whereas a supported one with no value gives
  // CRYPT_E_NOT_FOUND.
  EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), 20, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  // A context with a property lives on after its holder lets go of it (the registry drops it).
  PCCERT_CONTEXT d = CertCreateCertificateContext(kEnc, kit::der("ca.crt").data(), static_cast<DWORD>(kit::der("ca.crt").size()));
  ASSERT_TRUE(set_info(d, L"gone", nullptr, 80, 1));
  CertFreeCertificateContext(d);
  HCERTSTORE m = open_mem();  // any store call sweeps
  CertCloseStore(m, 0);
}

TEST_F(Store, NullStoresAndContextsAndBadArguments) {
  kit::Cert c = kit::cert("user256.crt");
  kit::Crl crl = kit::crl("ca.crl");
  DWORD cb = 0;
  // The call under test is evaluated as an argument, before the body runs, so CSP_GetLastError is
  // read right after it.
  auto expect_invalid = [](bool failed, const char* what) {
    EXPECT_TRUE(failed) << what;
    EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG) << what;
  };
  // In these calls on a null store the other arguments are valid; a null previous context, for
  // example, just means a walk from the start.
  expect_invalid(!CertEnumCertificatesInStore(nullptr, nullptr), "enum");
  expect_invalid(!CertFindCertificateInStore(nullptr, kEnc, 0, CERT_FIND_EXISTING, c.get(), nullptr), "find");
  expect_invalid(!CertGetSubjectCertificateFromStore(nullptr, kEnc, c->pCertInfo), "subject");
  expect_invalid(!CertAddCertificateContextToStore(nullptr, c.get(), CERT_STORE_ADD_NEW, nullptr), "add");
  expect_invalid(!CertDeleteCertificateFromStore(nullptr), "delete");
  expect_invalid(!CertEnumCRLsInStore(nullptr, nullptr), "enum crl");
  expect_invalid(!CertFindCRLInStore(nullptr, kEnc, 0, CRL_FIND_EXISTING, crl.get(), nullptr), "find crl");
  expect_invalid(!CertAddCRLContextToStore(nullptr, crl.get(), CERT_STORE_ADD_NEW, nullptr), "add crl");
  expect_invalid(!CertDeleteCRLFromStore(nullptr), "delete crl");
  expect_invalid(!CertGetCertificateContextProperty(nullptr, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb), "get prop");
  // Null data is a valid request to remove the property, so here the null context is what gets
  // refused.
  expect_invalid(!CertSetCertificateContextProperty(nullptr, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr), "set prop");
  expect_invalid(!CertOpenSystemStoreA(0, nullptr), "open system");
  expect_invalid(!CertOpenStore(CERT_STORE_PROV_SYSTEM, kEnc, 0, kUser, nullptr), "system without name");
  // The name is valid, but the flags name neither the user nor the machine location.
  expect_invalid(!CertOpenStore(CERT_STORE_PROV_SYSTEM, kEnc, 0, 0, L"MY"), "no location");
  expect_invalid(!CertOpenStore(reinterpret_cast<LPCSTR>(7), kEnc, 0, 0, nullptr), "unknown provider");
  // Closing a null store is the exception in this test: it counts as success.
  EXPECT_TRUE(CertCloseStore(nullptr, 0));

  // With a real store in hand, the cases below fail because of the context or the find type.
  HCERTSTORE s = open_mem();
  expect_invalid(!CertAddCertificateContextToStore(s, nullptr, CERT_STORE_ADD_NEW, nullptr), "add null");
  expect_invalid(!CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_EXISTING, nullptr, nullptr), "find null");
  expect_invalid(!CertFindCertificateInStore(s, kEnc, 0, 0x70000, c.get(), nullptr), "find type");
  expect_invalid(!CertGetSubjectCertificateFromStore(s, kEnc, nullptr), "subject null");
  // A context of another store is no position in this one.
  HCERTSTORE t = open_mem();
  ASSERT_TRUE(CertAddCertificateContextToStore(t, c.get(), CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT ft = CertEnumCertificatesInStore(t, nullptr);
  ASSERT_NE(ft, nullptr);
  // The walk takes over ft even when it refuses it, so the test does not free it again.
  expect_invalid(!CertEnumCertificatesInStore(s, ft), "foreign previous");  // ft is freed
  CertCloseStore(t, 0);
  EXPECT_TRUE(CertCloseStore(s, 0));
}

}  // namespace

namespace {

// A saved store, with the two-call sizing of CertSaveStore.
Bytes saved(HCERTSTORE s) {
  // A zeroed blob has no buffer, so the first call fills in only the size. The second writes into
  // out, and its size must agree with the first.
  CRYPT_DATA_BLOB blob{};
  EXPECT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  Bytes out(blob.cbData);
  blob.pbData = out.data();
  EXPECT_TRUE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  EXPECT_EQ(blob.cbData, out.size());
  return out;
}

TEST_F(Store, SavedStoreReopensWithItsProperties) {
  HCERTSTORE s = open_mem();
  ASSERT_NE(s, nullptr);
  kit::Cert bound = kit::cert("user256.crt");
  // The backslashes in the container name have to come back unchanged after saving and reopening.
  ASSERT_TRUE(set_info(bound.get(), L"HDIMAGE\\\\c1.000\\ABCD", L"prov", 80, AT_SIGNATURE));
  ASSERT_TRUE(CertAddCertificateContextToStore(s, bound.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  kit::Cert ca = kit::cert("ca.crt");
  // Adds the certificate from its encoded bytes, so there is no context that could bring a
  // property along.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, kEnc, ca.get()->pbCertEncoded, ca.get()->cbCertEncoded,
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  const Bytes bytes = saved(s);
  // A buffer one byte short gets the size back.
  Bytes shorter(bytes.size() - 1);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(shorter.size()), shorter.data()};
  EXPECT_FALSE(CertSaveStore(s, kEnc, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  EXPECT_EQ(CSP_GetLastError(), ERROR_MORE_DATA);
  // The size field works both ways: it held the length of the short buffer and now holds the
  // length that is needed.
  EXPECT_EQ(blob.cbData, bytes.size());
  EXPECT_FALSE(CertSaveStore(s, kEnc, 2, CERT_STORE_SAVE_TO_MEMORY, &blob, 0));
  EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
  // The original store is closed before the copy is opened, so what follows can come only from the
  // saved bytes.
  CertCloseStore(s, 0);

  CRYPT_DATA_BLOB in{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
  // The blob is passed in place of a store name, and the flags need no location for this provider.
  HCERTSTORE back = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEnc, 0, 0, &in);
  ASSERT_NE(back, nullptr);
  const auto certs = listing(back);
  ASSERT_EQ(certs.size(), 2u);
  PCCERT_CONTEXT f = find_existing(back, bound.get());
  ASSERT_NE(f, nullptr);
  auto i = get_info(f);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->container, L"HDIMAGE\\\\c1.000\\ABCD");
  EXPECT_EQ(i->provider, L"prov");
  EXPECT_EQ(i->type, 80u);
  CertFreeCertificateContext(f);
  f = find_existing(back, ca.get());
  ASSERT_NE(f, nullptr);
  // A certificate saved without the property must not pick up the one of its neighbour.
  EXPECT_FALSE(get_info(f));
  CertFreeCertificateContext(f);
  CertCloseStore(back, 0);

  // What is not a saved store does not open.
  Bytes junk(bytes.begin(), bytes.begin() + bytes.size() / 2);
  CRYPT_DATA_BLOB bad{static_cast<DWORD>(junk.size()), junk.data()};
  // The first half of a good saved store begins correctly and then breaks off, so checking only
  // its start would not be enough to refuse it.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEnc, 0, 0, &bad), nullptr);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEnc, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CSP_GetLastError(), E_INVALIDARG);
}

}  // namespace
