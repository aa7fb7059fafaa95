// Certificates and stored key data as token objects: fault 6 across processes, fault 7 (another
// application's data object with the same label), the extension file, and the deletion order.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "rig.h"

using namespace p11test;

namespace {

Bytes der_of_pem(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (x == nullptr) return {};
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  X509_free(x);
  return out;
}

uint32_t write_file(TSupSysContext_* c, TRdrFileNumber n, const Bytes& data) {
  uint32_t st = rdr_file_open(c, "w", n);
  if (st != 0) return st;
  size_t count = 0;
  st = rdr_file_write(c, 0, static_cast<int64_t>(data.size()), data.data(), &count);
  rdr_file_close(c);
  return st;
}

uint32_t read_file(TSupSysContext_* c, TRdrFileNumber n, Bytes& out) {
  uint32_t st = rdr_file_open(c, "r", n);
  if (st != 0) return st;
  uint64_t len = 0;
  st = rdr_file_length(c, &len);
  out.assign(len, 0);
  size_t count = 0;
  if (st == 0 && len != 0) st = rdr_file_read(c, 0, static_cast<int64_t>(len), out.data(), &count);
  rdr_file_close(c);
  return st;
}

const char kApp[] = "RurudaRuz AZU";

// Fault 6: a key made with key spec 2 is still a signature key with its file-9 certificate after
// the process that made it (every context and the library) is gone.
TEST(Files, SignatureKeyKeepsItsRoleAcrossProcesses) {
  Rig rig;
  const Bytes cert = der_of_pem(azu::test::pki_file("ca.crt"));
  ASSERT_FALSE(cert.empty());
  int made = azu::test::run_child([&]() -> int {
    if (rig.start() != 0) return 1;
    TSupSysContext_* c = rig.open();
    uint32_t tries = 0;
    if (c == nullptr || rdr_login_ex(c, kUser, "12345678", &tries) != 0) return 2;
    unsigned char point[128];
    if (make_key(c, "role", 0x2E49, "1.2.643.7.1.2.1.1.1", point, 2) != 0) return 3;
    if (write_file(c, RDR_FILE_CERTIFICATE_SIG, cert) != 0) return 4;
    // An empty extension file: the stored key data keeps its header.
    if (rdr_file_unlink(c, 10) != 0 && rdr_file_unlink(c, 10) != 2) return 5;
    return 0;
  });
  ASSERT_EQ(made, 0);
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  ASSERT_EQ(rdr_folder_open(c, 0, "role"), 0u);
  uint32_t algid = 0;
  EXPECT_EQ(rdr_crypt_get_key_algid(c, 2, &algid), 0u);
  EXPECT_EQ(algid, 0x2E49u);
  EXPECT_NE(rdr_crypt_get_key_algid(c, 1, &algid), 0u);
  Bytes back;
  ASSERT_EQ(read_file(c, RDR_FILE_CERTIFICATE_SIG, back), 0u);
  EXPECT_EQ(back, cert);
  EXPECT_EQ(rdr_file_open(c, "r", RDR_FILE_CERTIFICATE_KX), 2u);
}

// Fault 7: another application's data object with the container's label is neither read nor
// changed nor deleted; deletion removes the public key first, then the private key, then the rest.
TEST(Files, ForeignDataObjectAndDeletionOrder) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  // The foreign object, made before the container.
  CK_FUNCTION_LIST* f = rig.functions();
  ASSERT_NE(f, nullptr);
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  const char label[] = "shared";
  const char other[] = "Other App";
  const char value[] = "foreign value";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},       {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, (void*)label, 6},          {CKA_APPLICATION, (void*)other, 9},
                      {CKA_VALUE, (void*)value, sizeof value - 1}};
  CK_OBJECT_HANDLE foreign = 0;
  ASSERT_EQ(f->C_CreateObject(s, t, 5, &foreign), CKR_OK);
  f->C_CloseSession(s);

  unsigned char point[128];
  ASSERT_EQ(make_key(c, "shared", 0x2E49, "1.2.643.7.1.2.1.1.1", point, 2), 0u);
  const Bytes ext = {1, 2, 3, 4, 5};
  EXPECT_EQ(write_file(c, 10, ext), 0u);
  Bytes back;
  ASSERT_EQ(read_file(c, 10, back), 0u);
  EXPECT_EQ(back, ext);
  // Ours carries our application; the foreign one is unchanged.
  EXPECT_EQ(rig.objects(1, {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, (void*)label, 6},
                            {CKA_APPLICATION, (void*)kApp, 13}}), 1);
  EXPECT_EQ(rig.objects(1, {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, (void*)label, 6},
                            {CKA_APPLICATION, (void*)other, 9}, {CKA_VALUE, (void*)value, sizeof value - 1}}), 1);

  CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
  auto pub_h = rig.handles(1, {{CKA_CLASS, &pub, sizeof pub}, {CKA_LABEL, (void*)label, 6}});
  auto priv_h = rig.handles(1, {{CKA_CLASS, &priv, sizeof priv}, {CKA_LABEL, (void*)label, 6}});
  ASSERT_EQ(pub_h.size(), 1u);
  ASSERT_EQ(priv_h.size(), 1u);
  const size_t before = rig.log().size();
  ASSERT_EQ(rdr_folder_clear(c), 0u);
  std::vector<std::string> destroyed;
  auto log = rig.log();
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].rfind("C_DestroyObject rv=0x0", 0) == 0) destroyed.push_back(log[i].substr(log[i].find("object=") + 7));
  ASSERT_GE(destroyed.size(), 3u);
  EXPECT_EQ(destroyed[0], std::to_string(pub_h[0]));
  EXPECT_EQ(destroyed[1], std::to_string(priv_h[0]));
  // Only the foreign object is left.
  EXPECT_EQ(rig.objects(1, {{CKA_LABEL, (void*)label, 6}}), 1);
  EXPECT_EQ(rig.objects(1, {{CKA_APPLICATION, (void*)other, 9}}), 1);
}

// A destroy failing halfway stops and is answered; the container is not left listed without its
// private key.
TEST(Files, DeletionFailingHalfway) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  TSupSysContext_* c = rig.open();
  ASSERT_NE(c, nullptr);
  uint32_t tries = 0;
  ASSERT_EQ(rdr_login_ex(c, kUser, "12345678", &tries), 0u);
  unsigned char point[128];
  ASSERT_EQ(make_key(c, "half", 0x2E49, "1.2.643.7.1.2.1.1.1", point, 2), 0u);
  ASSERT_EQ(rig.control("fail C_DestroyObject 2 0x6"), 0);
  EXPECT_EQ(rdr_folder_clear(c), 0x80090029u);  // a destroy answering CKR_FUNCTION_FAILED
  // The public key went first: the container is no longer listed.
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  uint32_t st = rdr_folder_enum_open(c, &e, &longest, nullptr, 0);
  std::vector<std::string> names;
  if (st == 0) {
    std::string b(longest + 1, '\0');
    while (rdr_folder_enum_next(e, b.data()) == 0) names.emplace_back(b.c_str());
    rdr_folder_enum_close(e);
  }
  EXPECT_TRUE(std::find(names.begin(), names.end(), "half") == names.end());
}

}  // namespace
