// kcartool's certificate store commands: the stores a carrier serves from its containers, and the
// authority certificates a container keeps.
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "azu/support/codepage.h"
#include "tool.h"
// The platform's declarations last: their structure-type names would shadow the crypto library's.
#include "azu/capi/capi.h"

namespace kcartool {
namespace {

// Fetches a container's certificate store into a file, or replaces its root store with
// certificates read from files. Both commands hold the container in an Opened, whose destructor
// closes it on every return path. Stores travel as serialized bytes: cmd_certstore writes out what
// the container returns and can have print_store reopen it from memory, while cmd_set_roots builds
// a memory store and serializes it before the container is opened.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  // With length -1 the count includes the terminator: "ab" gives n = 3, and the final resize cuts
  // the string to 2.
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

// Per certificate of the saved store: the upper-case SHA-1 thumbprint, the container and the
// provider it is bound to.
uint32_t print_store(std::vector<uint8_t>& bytes) {
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SERIALIZED, kEncoding, 0, 0, &blob);
  if (store == nullptr) return CSP_GetLastError();
  // The enumeration frees the context passed back to it, so the body must not free c, and leaving
  // the loop early would leave one to free.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(c->pbCertEncoded, c->cbCertEncoded, md, &n, EVP_sha1(), nullptr);
    for (unsigned int i = 0; i < n; ++i) std::printf("%02X", md[i]);
    std::string container, provider;
    DWORD size = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      std::vector<uint8_t> info(size);
      if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size)) {
        const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
        // The two name pointers lead into info itself, so the texts are copied before that buffer
        // goes. A certificate without the property prints two empty columns.
        container = narrow(k->pwszContainerName);
        provider = narrow(k->pwszProvName);
      }
    }
    std::printf("\t%s\t%s\n", container.c_str(), provider.c_str());
  }
  CertCloseStore(store, 0);
  return 0;
}

// The container opened on the handle, closed at the end of the command.
struct Opened {
  Tool t;
  CONTAINER_HANDLE* h = nullptr;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  uint32_t open(const char* name) {
    if (uint32_t r = t.start()) return r;
    if (uint32_t r = t.open(name, 0, &h, &cp)) return r;
    h->carrier = cp;
    return 0;
  }
  ~Opened() {
    // The body runs before t is destroyed, so t.c is still usable here. A failed open leaves cp
    // null and nothing is closed.
    if (cp != nullptr) kcar_close(t.c, h, cp);
  }
};

}  // namespace

int cmd_certstore(const char* name, const char* out_file, bool root, bool print) {
  Opened o;
  if (uint32_t r = o.open(name)) return failed(r);
  uint32_t len = 0;
  // The first call, without a buffer, only asks for the length; the second may lower len, hence
  // the resize before writing.
  if (!kcar_get_certstore(o.t.c, o.h, nullptr, &len, root)) return failed(rGetLastError(o.t.c));
  std::vector<uint8_t> store(len);
  if (!kcar_get_certstore(o.t.c, o.h, store.data(), &len, root)) return failed(rGetLastError(o.t.c));
  store.resize(len);
  if (!write_bytes(out_file, store)) return failed(AZU_ERROR_WRITE_FAULT);
  if (print)
    if (uint32_t r = print_store(store)) return failed(r);
  return 0;
}

int cmd_set_roots(const char* name, char** cert_files, int count) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) return failed(CSP_GetLastError());
  std::vector<uint8_t> saved;
  uint32_t r = 0;
  // The first failure ends the loop with its code in r. A certificate given twice is kept once, as
  // the later replaces the earlier.
  for (int i = 0; i < count && r == 0; ++i) {
    std::vector<uint8_t> der;
    if ((r = read_certificate(cert_files[i], der)) == 0 &&
        !CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      r = CSP_GetLastError();
  }
  CRYPT_DATA_BLOB blob{};
  if (r == 0 && !CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    r = CSP_GetLastError();
  // The first save had no buffer and set only cbData; this one fills the bytes. An unreadable
  // certificate therefore fails the command before the container is touched.
  if (r == 0) {
    saved.resize(blob.cbData);
    blob.pbData = saved.data();
    if (!CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
      r = CSP_GetLastError();
  }
  CertCloseStore(store, 0);
  if (r != 0) return failed(r);
  Opened o;
  if ((r = o.open(name)) != 0) return failed(r);
  if (!kcar_set_root_certstore(o.t.c, o.h, saved.data(), blob.cbData)) return failed(rGetLastError(o.t.c));
  return 0;
}

}  // namespace kcartool
