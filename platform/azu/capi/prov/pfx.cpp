// PFXExportCertStoreEx and PFXImportCertStore: the codec of src/pfx_codec.cpp over the
// certificate stores and the provider core's key containers.
#include "pfx_keys.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../src/pfx_codec.h"
#include "azu/capi/capi_pfx.h"

using namespace azu::capi;
using namespace azu::capi::prov;

namespace {

using Bytes = std::vector<uint8_t>;

// The password as NUL-terminated UTF-8 (empty for NULL or ""). False for a text that is no
// valid wide text.
bool password_utf8(LPCWSTR pw, azu::SecureBytes& out) {
  out.clear();
  if (pw == nullptr || *pw == 0) return true;
  size_t n = std::wcslen(pw);
  for (size_t i = 0; i < n; i++) {
    auto c = static_cast<uint32_t>(pw[i]);
    // Each wide unit must be a whole code point: surrogates are refused, not paired. Units before
    // the bad one are already in out, so drop it on false.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      // 0xE9 takes this branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
      out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | (c >> 18)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  // The terminator counts in the size: "ab" gives 61 62 00, three bytes, while NULL and "" return
  // earlier with no bytes at all.
  out.push_back(0);
  return true;
}

struct ProvHandle {
  HCRYPTPROV h = 0;
  ~ProvHandle() {
    if (h) CryptReleaseContext(h, 0);
  }
};

struct KeyHandle {
  HCRYPTKEY k = 0;
  ~KeyHandle() {
    if (k) CryptDestroyKey(k);
  }
};

struct MaterialPtr {
  KEY_MATERIAL* m = nullptr;
  ~MaterialPtr() { DestroyKeyMaterial(m); }
};

// The key-provider information of a certificate (the texts as UTF-8); false when it has none.
struct KeyProv {
  std::string container;
  std::string provider;
  bool has_provider = false;
  DWORD type = 0;
  DWORD flags = 0;
  DWORD spec = 0;
};

bool key_prov_of(PCCERT_CONTEXT c, KeyProv& out) {
  DWORD cb = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return false;
  // The block is made of 64-bit words because it is read as a structure with pointers and must be
  // aligned for it. The size rounds up: 50 bytes take 7 words (56 bytes).
  std::vector<uint64_t> block((cb + 7) / 8);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &cb)) return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  // The texts live in block, which dies with this call, so converted copies are kept. A missing
  // container name becomes an empty text, while a missing provider name is told apart by
  // has_provider.
  out.container = utf8_of(info->pwszContainerName ? info->pwszContainerName : L"");
  out.has_provider = info->pwszProvName != nullptr;
  if (out.has_provider) out.provider = utf8_of(info->pwszProvName);
  out.type = info->dwProvType;
  out.flags = info->dwFlags;
  out.spec = info->dwKeySpec;
  return true;
}

// The public key x || y (little-endian) of a GOST certificate: the OCTET STRING in its BIT STRING.
bool cert_public_key(PCCERT_CONTEXT c, Blob& out) {
  const CRYPT_BIT_BLOB& b = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  Input in(b.pbData, b.cbData);
  const uint8_t* p = nullptr;
  size_t n = 0;
  // The octet string must fill the BIT STRING exactly; bytes after it make the key unusable. out
  // only points at the key bytes, so c must stay alive while it is in use.
  if (in.r.primitive(ASN1_TAG_OCTET_STRING, p, n) || !in.r.at_end()) return false;
  out = {p, n};
  return true;
}

// The certificate's SubjectPublicKeyInfo algorithm as a whole AlgorithmIdentifier.
Bytes key_algorithm(PCCERT_CONTEXT c) {
  const CRYPT_ALGORITHM_IDENTIFIER& a = c->pCertInfo->SubjectPublicKeyInfo.Algorithm;
  Bytes params(a.Parameters.pbData, a.Parameters.pbData + a.Parameters.cbData);
  return tlv(0x30, cat(oid_tlv(a.pszObjId), params));
}

// Why a certificate's key cannot go into the file: a key that is missing, not exportable or not
// the certificate's (NTE_BAD_KEY_STATE), or a status that passes unchanged.
DWORD key_refusal(DWORD st) {
  // A status of 0 takes the default branch, so the result of container_key can be passed straight
  // through.
  switch (st) {
    case AZU_NTE_BAD_KEY_STATE:
    case AZU_NTE_NO_KEY:
    case AZU_NTE_BAD_KEYSET:
    case AZU_NTE_BAD_KEY:
    case AZU_SCARD_E_NO_CONTAINER:
      return AZU_NTE_BAD_KEY_STATE;
    default:
      return st;
  }
}

// The private key of a certificate bound to a container, for the file. With fill false only what
// needs no PIN is checked and the key is a zero scalar of its length. 0, or the status that
// keeps the key out of the file.
DWORD container_key(PCCERT_CONTEXT c, const KeyProv& kp, bool fill, pfx::ExportItem& item) {
  size_t len = pfx::key_length_of(c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                      ? c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                                      : "");
  if (len == 0) return AZU_NTE_BAD_KEY_STATE;
  ProvHandle prov;
  // Of the stored flags only CRYPT_MACHINE_KEYSET is passed on, so a stored flag that creates or
  // deletes a container cannot take effect here.
  if (!CryptAcquireContextA(&prov.h, kp.container.c_str(), kp.has_provider ? kp.provider.c_str() : nullptr, kp.type,
                            kp.flags & CRYPT_MACHINE_KEYSET))
    return CSP_GetLastError();
  // A stored spec of 0 is taken as the exchange key; prov_key_exportable would match no key for 0.
  DWORD spec = kp.spec ? kp.spec : AT_KEYEXCHANGE;
  if (DWORD st = prov_key_exportable(prov.h, spec)) return st;
  if (!fill) {
    item.scalar.assign(len, 0);
  } else {
    MaterialPtr key;
    if (DWORD st = prov_export_private_key(prov.h, spec, &key.m)) return st;
    const KEY_MATERIAL* pub = KeyMaterialGetPublic(key.m);
    const uint8_t* xy = nullptr;
    size_t xy_len = 0;
    Blob cert_xy;
    // The container may hold another key than the certified one. Lengths are compared first, so
    // memcmp stays inside both buffers. A mismatch shows only in the filling pass, which can
    // therefore drop a key the size pass had counted.
    if (!pub || KeyMaterialPublicBytes(pub, &xy, &xy_len) || !cert_public_key(c, cert_xy) || cert_xy.n != xy_len ||
        std::memcmp(cert_xy.p, xy, xy_len) != 0)
      return AZU_NTE_BAD_KEY_STATE;
    if (uint32_t st = UnmaskKeyMaterial(key.m, item.scalar)) return st;
    if (item.scalar.size() != len) return AZU_NTE_BAD_KEY_STATE;
  }
  item.key_alg = key_algorithm(c);
  return 0;
}

DWORD export_store(HCERTSTORE store, CRYPT_DATA_BLOB* blob, LPCWSTR password, DWORD flags) {
  if (!store || !blob) return AZU_E_INVALIDARG;
  if (flags & ~(EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY | REPORT_NO_PRIVATE_KEY))
    return AZU_NTE_BAD_FLAGS;
  azu::SecureBytes pw;
  if (!password_utf8(password, pw)) return AZU_E_INVALIDARG;
  const bool with_keys = flags & EXPORT_PRIVATE_KEYS;
  const bool strict = flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
  const bool fill = blob->pbData != nullptr;
  std::vector<pfx::ExportItem> items;
  bool any_key = false;
  // Passing c back frees it and yields the next one, so only a return from inside the loop has to
  // free the current context itself.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    pfx::ExportItem item;
    item.cert.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    KeyProv kp;
    if (with_keys && key_prov_of(c, kp)) {
      any_key = true;
      DWORD st = key_refusal(container_key(c, kp, fill, item));
      // Without strict, only NTE_BAD_KEY_STATE is forgiven, and key_refusal folds missing and
      // unexportable keys into it. Other statuses, such as a cancelled PIN window, end the export
      // instead of quietly leaving the key out.
      if (st != 0 && (strict || st != AZU_NTE_BAD_KEY_STATE)) {
        CertFreeCertificateContext(c);
        return st;
      }
      // container_key can fail after it has filled the scalar (a wrong length is found last), so
      // both fields are emptied and the certificate goes in alone.
      if (st != 0) {
        item.key_alg.clear();
        item.scalar.clear();
      }
    }
    items.push_back(std::move(item));
  }
  if (with_keys && strict && !any_key) return AZU_NTE_NO_KEY;
  Bytes der;
  if (DWORD st = pfx::encode(items, pw, der)) return st;
  if (der.size() > 0xFFFFFFFFu) return AZU_NTE_FAIL;
  const DWORD need = static_cast<DWORD>(der.size());
  if (!fill) {
    blob->cbData = need;
    return 0;
  }
  // The size is known only after the keys have been read and encoded, so a buffer that is too
  // small is refused after any PIN window has been shown.
  if (blob->cbData < need) {
    blob->cbData = need;
    return AZU_ERROR_MORE_DATA;
  }
  std::memcpy(blob->pbData, der.data(), der.size());
  blob->cbData = need;
  return 0;
}

// A container made by the import, deleted again when the import fails.
struct NewContainer {
  std::string name;
  DWORD type = 0;
};

DWORD random_container_name(std::string& out) {
  uint8_t r[8];
  if (azu::crypto::system_random(r, sizeof r)) return AZU_NTE_FAIL;
  static const char kHex[] = "0123456789abcdef";
  out = "\\\\.\\HDIMAGE\\pfx-";
  // Each byte gives two digits, 0x3f becoming "3f", so the eight random bytes end the name with 16
  // hex digits.
  for (uint8_t b : r) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return 0;
}

// A new container holding the key (spec 1) and its certificate.
DWORD import_key(const pfx::ImportedKey& k, const Bytes& cert, DWORD flags, std::vector<NewContainer>& made) {
  const char* provider = provider_name(k.prov_type);
  ProvHandle prov;
  std::string name;
  // Starting from NTE_EXISTS lets the loop run the first time; after that only a name clash draws
  // a new name. Eight clashes in a row leave NTE_EXISTS as the result.
  DWORD st = AZU_NTE_EXISTS;
  for (int attempt = 0; attempt < 8 && st == AZU_NTE_EXISTS; attempt++) {
    if (DWORD r = random_container_name(name)) return r;
    st = CryptAcquireContextA(&prov.h, name.c_str(), provider, k.prov_type, CRYPT_NEWKEYSET) ? 0 : CSP_GetLastError();
  }
  if (st) return st;
  // Noted before the next step can fail, so delete_containers also removes a container that got no
  // key or no certificate.
  made.push_back({name, k.prov_type});
  if (DWORD r = prov_import_private_key(prov.h, AT_KEYEXCHANGE, flags & CRYPT_EXPORTABLE, k.key)) return r;
  // Declared after prov, so it is destroyed first: the key handle goes before the provider context
  // it belongs to.
  KeyHandle key;
  if (!CryptGetUserKey(prov.h, AT_KEYEXCHANGE, &key.k)) return CSP_GetLastError();
  if (!CryptSetKeyParam(key.k, KP_CERTIFICATE, cert.data(), 0)) return CSP_GetLastError();
  return 0;
}

// A container that cannot be deleted does not stop the rest. These calls may change the last
// error, so the caller must hold its own status.
void delete_containers(const std::vector<NewContainer>& made) {
  for (const NewContainer& c : made) {
    HCRYPTPROV h = 0;
    CryptAcquireContextA(&h, c.name.c_str(), provider_name(c.type), c.type, CRYPT_DELETEKEYSET);
  }
}

DWORD add_certificate(HCERTSTORE store, const Bytes& der, const NewContainer* key) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()));
  if (!c) return CSP_GetLastError();
  DWORD st = 0;
  if (key) {
    // info only points at these two texts, so they have to live until the property is set. That
    // comes before the add, so that the certificate enters the store with its key binding.
    std::wstring container = wide_of_utf8(key->name);
    std::wstring provider = wide_of_utf8(provider_name(key->type));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = key->type;
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) st = CSP_GetLastError();
  }
  if (!st && !CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_NEW, nullptr)) {
    st = CSP_GetLastError();
    if (st == AZU_CRYPT_E_EXISTS) st = 0;  // the same certificate twice in the file
  }
  CertFreeCertificateContext(c);
  return st;
}

DWORD import_pfx(CRYPT_DATA_BLOB* blob, LPCWSTR password, DWORD flags, HCERTSTORE& out) {
  out = nullptr;
  if (!blob || (!blob->pbData && blob->cbData)) return AZU_E_INVALIDARG;
  if (flags & ~(CRYPT_EXPORTABLE | CRYPT_USER_KEYSET | PKCS12_ALLOW_OVERWRITE_KEY)) return AZU_NTE_BAD_FLAGS;
  azu::SecureBytes pw;
  if (!password_utf8(password, pw)) return AZU_E_INVALIDARG;
  pfx::Imported file;
  if (DWORD st = pfx::decode(blob->pbData, blob->cbData, pw, file)) return st;
  std::vector<NewContainer> made;
  // Maps a certificate's index to its container's index in made, -1 for none: three certificates
  // and one key for the last give {-1, -1, 0}. Indices survive the growth of made, which pointers
  // into it would not.
  std::vector<int> key_of_cert(file.certs.size(), -1);
  DWORD st = 0;
  for (const pfx::ImportedKey& k : file.keys) {
    if (k.cert < 0) continue;  // a key without its certificate could never be found again
    st = import_key(k, file.certs[static_cast<size_t>(k.cert)], flags, made);
    if (st) break;
    key_of_cert[static_cast<size_t>(k.cert)] = static_cast<int>(made.size() - 1);
  }
  HCERTSTORE store = nullptr;
  if (!st) {
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store) st = CSP_GetLastError();
  }
  for (size_t i = 0; !st && i < file.certs.size(); i++)
    st = add_certificate(store, file.certs[i], key_of_cert[i] >= 0 ? &made[static_cast<size_t>(key_of_cert[i])] : nullptr);
  // A failed status undoes the import: the store is closed and the containers listed in made are
  // deleted.
  if (st) {
    if (store) CertCloseStore(store, 0);
    delete_containers(made);
    return st;
  }
  out = store;
  return 0;
}

}  // namespace

extern "C" {

BOOL PFXExportCertStoreEx(HCERTSTORE hStore, CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, void* /*pvReserved*/,
                          DWORD dwFlags) {
  try {
    DWORD st = export_store(hStore, pPFX, szPassword, dwFlags);
    return st ? fail(st) : TRUE;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags) {
  HCERTSTORE store = nullptr;
  DWORD st;
  try {
    st = import_pfx(pPFX, szPassword, dwFlags, store);
  } catch (const std::bad_alloc&) {
    st = AZU_NTE_NO_MEMORY;
  }
  if (st) {
    // The last act, so the caller reads this status.
    CSP_SetLastError(st);
    return nullptr;
  }
  return store;
}

}  // extern "C"
