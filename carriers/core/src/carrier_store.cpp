// The certificate store of a carrier: the user and root stores built from its containers, the
// authority certificates written into a container, the friend providers and the carrier's GUID.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "azu/support/codepage.h"
#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/certstore.h"
#include "kcar/choice.h"
#include "kcar/client_settings.h"
#include "kcar/context.h"
#include "kcar/enum_containers.h"
#include "kcar/extensions.h"
#include "kcar/files.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/names.h"
#include "kcont/header.h"
#include "kcont/load.h"
// The platform's declarations last: their structure-type names would shadow the crypto library's.
#include "azu/capi/capi.h"
#include "kcont/certstore.h"

namespace {

// The namespace GUID 164D5953-A4A7-025C-A048-433496682FA6, fields most significant byte first.
constexpr uint8_t kGuidNamespace[16] = {0x53, 0x59, 0x4D, 0x16, 0xA7, 0xA4, 0x5C, 0x02,
                                        0xA0, 0x48, 0x43, 0x34, 0x96, 0x68, 0x2F, 0xA6};

}  // namespace

uint32_t kcar_guid_of_unique(const char* unique, uint8_t guid[16]) {
  if (unique == nullptr || unique[0] == 0) return AZU_NTE_FAIL;
  azu::crypto::Bytes input(kGuidNamespace, kGuidNamespace + sizeof kGuidNamespace);
  input.insert(input.end(), unique, unique + std::strlen(unique));
  azu::crypto::Bytes value;
  if (uint32_t r = azu::crypto::hash_data(azu::crypto::hash_alg::sha1, input, value)) return r;
  if (value.size() < 16) return AZU_NTE_FAIL;
  uint8_t* v = value.data();
  v[6] = static_cast<uint8_t>((v[6] & 0x0F) | 0x50);  // version 5
  v[8] = static_cast<uint8_t>((v[8] & 0x3F) | 0x80);  // the variant of RFC 4122, in its byte 8
  // The memory form: the first three fields little-endian, the last eight bytes as they stand.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) guid[i] = v[order[i]];
  return 0;
}

int kcar_get_smartcard_guid(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* guid, uint32_t* length) {
  KCAR_CURRENT_PARAMS* cp = handle != nullptr ? handle->carrier : nullptr;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || length == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (st->names == nullptr || st->names->unique == nullptr || st->names->unique[0] == 0)
    return kcar_answer(ctx, AZU_NTE_BAD_TYPE);
  if (guid == nullptr) {
    *length = 16;
    return 1;
  }
  if (*length < 16) {
    *length = 16;
    return kcar_answer(ctx, AZU_ERROR_MORE_DATA);
  }
  // The local code page is UTF-8: the unique number is hashed as it stands.
  uint8_t out[16];
  if (uint32_t r = kcar_guid_of_unique(st->names->unique, out)) return kcar_answer(ctx, r);
  std::memcpy(guid, out, 16);
  *length = 16;
  return 1;
}

// ---- The platform's certificate functions ----

namespace {

struct CapiFunctions {
  decltype(&CryptEncodeObject) encode = nullptr;
  decltype(&CryptDecodeObject) decode = nullptr;
  decltype(&CertOpenStore) open_store = nullptr;
  decltype(&CertCloseStore) close_store = nullptr;
  decltype(&CertSaveStore) save_store = nullptr;
  decltype(&CertEnumCertificatesInStore) enum_certs = nullptr;
  decltype(&CertAddCertificateContextToStore) add_context = nullptr;
  decltype(&CertAddEncodedCertificateToStore) add_encoded = nullptr;
  decltype(&CertDuplicateCertificateContext) duplicate = nullptr;
  decltype(&CertGetCertificateContextProperty) get_property = nullptr;
  decltype(&CertSetCertificateContextProperty) set_property = nullptr;
  decltype(&CertCreateCertificateContext) create = nullptr;
  decltype(&CertFreeCertificateContext) free_context = nullptr;
  decltype(&CSP_GetLastError) last_error = nullptr;  // optional
};

CapiFunctions g_capi;
bool g_capi_bound = false;
std::once_flag g_capi_once;

template <typename Fn>
bool bind(void* lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(support_load_library_getaddr(lib, name));
  return out != nullptr;
}

void bind_capi() {
  void* lib = support_load_library_registry("vuzovud20.so", 7);
  if (lib == nullptr) return;
  CapiFunctions f;
  const bool all = bind(lib, "CryptEncodeObject", f.encode) && bind(lib, "CryptDecodeObject", f.decode) &&
                   bind(lib, "CertOpenStore", f.open_store) && bind(lib, "CertCloseStore", f.close_store) &&
                   bind(lib, "CertSaveStore", f.save_store) &&
                   bind(lib, "CertEnumCertificatesInStore", f.enum_certs) &&
                   bind(lib, "CertAddCertificateContextToStore", f.add_context) &&
                   bind(lib, "CertAddEncodedCertificateToStore", f.add_encoded) &&
                   bind(lib, "CertDuplicateCertificateContext", f.duplicate) &&
                   bind(lib, "CertGetCertificateContextProperty", f.get_property) &&
                   bind(lib, "CertSetCertificateContextProperty", f.set_property) &&
                   bind(lib, "CertCreateCertificateContext", f.create) &&
                   bind(lib, "CertFreeCertificateContext", f.free_context);
  if (!all) return;
  bind(lib, "CSP_GetLastError", f.last_error);
  g_capi = f;
  g_capi_bound = true;
}

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The platform's reason for its last failure.
uint32_t platform_error() {
  const uint32_t e = g_capi.last_error != nullptr ? g_capi.last_error() : 0;
  return e != 0 ? e : AZU_NTE_FAIL;
}

// ---- Writes per carrier ----

std::mutex g_writes_lock;
std::map<std::string, uint64_t> g_writes;

std::string carrier_key(KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  std::string key = get_current_reader_name(cp);
  if (st != nullptr && st->names != nullptr && st->names->unique != nullptr) key += std::string(1, '\0') + st->names->unique;
  return key;
}

uint64_t carrier_writes(KCAR_CURRENT_PARAMS* cp) {
  std::lock_guard<std::mutex> g(g_writes_lock);
  auto it = g_writes.find(carrier_key(cp));
  return it == g_writes.end() ? 0 : it->second;
}

// ---- Collecting the containers of the carrier ----

std::string take_text(RZ_CALL_CTX_* ctx, char* text) {
  std::string s = text != nullptr ? text : "";
  rFreeMemory(ctx, text);
  return s;
}

// The containers of every applet of the reader of the work context, connected.
void read_applet_containers(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* work,
                            std::vector<KCAR_CONT_INFO>& out) {
  if (!(work->universal_flags & KCAR_CARRIER_FOLDERS)) {
    KCAR_CONT_INFO info;
    if (readContInfo(ctx, prov, work, nullptr, info) == 0) out.push_back(std::move(info));
    return;
  }
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  if (car_folder_enum_open(ctx, prov, work, &e, &longest, nullptr, 0) != 0) return;
  std::string buffer(longest + 2, '\0');
  std::vector<std::string> folders;
  while (car_folder_enum_next(ctx, prov, work, e, buffer.data()) == 0) folders.emplace_back(buffer.c_str());
  car_folder_enum_close(ctx, work, e);
  for (const std::string& folder : folders) {
    if (car_folder_open(ctx, prov, work, folder.c_str(), 0) != 0) continue;
    KCAR_CONT_INFO info;
    if (readContInfo(ctx, prov, work, folder.c_str(), info) == 0) out.push_back(std::move(info));
    car_folder_close(ctx, work);
  }
}

// FillCertInfoListByReaderName: every container on the reader of cp, one connection of the carrier.
uint32_t collect_containers(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                            std::vector<KCAR_CONT_INFO>& out) {
  PROV_CONTEXT* prov = handle->prov;
  KCAR_CARRIER_TYPES types{};
  if (uint32_t r = kcar_get_carrier_types(ctx, handle, &types)) return r;
  uint32_t positions = 0;
  get_start_auth_positions(ctx, prov->flags & 0x7Fu, &positions);
  CARRIER_NAMES empty{};
  KCAR_CURRENT_PARAMS* work = nullptr;
  if (uint32_t r = create_new_current_params(ctx, prov->flags & 0x7Fu, nullptr, &empty, cp->reader, kstate(cp)->slot,
                                             positions, &work))
    return r;
  kcar_op_lock(work);
  uint32_t applets = 0;
  uint32_t r = supsys_connect(work->reader);
  if (r == 0) r = car_connect_carrier(ctx, prov, work, &applets);
  if (r != 0) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "FillCertInfoListByReaderName: Cannot get info from the reader: 0x%x", r);
  for (uint32_t applet = 0; r == 0 && applet < applets; ++applet) {
    if (car_select_applet(ctx, prov, work, applet, 1) != 0) continue;
    if (!is_valid_applet(ctx, handle, work, 0, &types)) continue;
    read_applet_containers(ctx, prov, work, out);
  }
  delete_current_params(ctx, work, 1, 0);
  return 0;
}

// A certificate whose issuer and subject (names and unique identifiers) are the same.
bool self_issued(PCCERT_CONTEXT c) {
  const CERT_INFO* i = c->pCertInfo;
  auto same_blob = [](const auto& a, const auto& b) {
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
  };
  return same_blob(i->Issuer, i->Subject) && same_blob(i->IssuerUniqueId, i->SubjectUniqueId) &&
         i->IssuerUniqueId.cUnusedBits == i->SubjectUniqueId.cUnusedBits;
}

// The provider type of a certificate's key by its public-key algorithm; 0 for another one.
uint32_t provider_type_of(PCCERT_CONTEXT c) {
  const char* oid = c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  static const struct {
    const char* oid;
    uint32_t type;
  } kTypes[] = {{"1.2.643.2.2.19", 75},     {"1.2.643.7.1.1.1.1", 80}, {"1.2.643.7.1.1.1.2", 81},
                {"1.2.840.113549.1.1.1", 24}, {"1.2.840.10045.2.1", 16}};
  for (const auto& t : kTypes)
    if (oid != nullptr && std::strcmp(oid, t.oid) == 0) return t.type;
  return 0;
}

std::wstring wide(const std::string& utf8) {
  std::wstring w(utf8.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return w;
}

// Adds the container's certificates, each bound to its container and the friend provider of its
// key's type (this provider when there is none).
uint32_t add_user_certificates(HCERTSTORE store, const PROV_INFO& self, const std::vector<KCAR_FRIEND_PROVIDER>& friends,
                               const KCAR_CONT_INFO& info) {
  for (int k = 0; k < 2; ++k) {
    if (info.cert[k].empty()) continue;
    PCCERT_CONTEXT c = g_capi.create(kEncoding, info.cert[k].data(), static_cast<DWORD>(info.cert[k].size()));
    if (c == nullptr) return platform_error();
    const uint32_t type = provider_type_of(c);
    std::string name = self.name != nullptr ? self.name : "";
    uint32_t ptype = self.type;
    for (const KCAR_FRIEND_PROVIDER& f : friends) {
      if (type != 0 && f.type == type) {
        name = f.name;
        ptype = f.type;
        break;
      }
    }
    if (name.empty()) {
      g_capi.free_context(c);
      return AZU_ERROR_FILE_NOT_FOUND;
    }
    std::wstring container = wide(info.unique_name), provider = wide(name);
    CRYPT_KEY_PROV_INFO kpi{};
    kpi.pwszContainerName = container.data();
    kpi.pwszProvName = provider.data();
    kpi.dwProvType = ptype;
    kpi.dwFlags = 1;
    kpi.dwKeySpec = info.key_spec[k];
    const bool ok = g_capi.set_property(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &kpi) &&
                    g_capi.add_context(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const uint32_t e = ok ? 0 : platform_error();
    g_capi.free_context(c);
    if (!ok) return e;
  }
  return 0;
}

// Adds the authority certificates the container keeps in its extensions (undecodable lists are
// passed over).
void add_root_certificates(HCERTSTORE store, const KCAR_CONT_INFO& info) {
  KCAR_EXTENSIONS* list = nullptr;
  if (CopyExtensionsStruct(info.extensions, &list) != 0 || list == nullptr) return;
  for (const KCAR_EXTENSION& x : list->items) {
    const std::string oid = azu::asn1::oid_to_text(x.oid);
    if (oid != KCAR_EXT_INTERMEDIATE_CERTS && oid != KCAR_EXT_SIGNATURE_ROOTS && oid != KCAR_EXT_EXCHANGE_ROOTS) continue;
    DWORD n = 0;
    if (!g_capi.decode(kEncoding, oid.c_str(), x.value.data(), static_cast<DWORD>(x.value.size()), 0, nullptr, &n)) continue;
    std::vector<uint8_t> buf(n);
    if (!g_capi.decode(kEncoding, oid.c_str(), x.value.data(), static_cast<DWORD>(x.value.size()), 0, buf.data(), &n))
      continue;
    const auto* certs = reinterpret_cast<const CRYPT_BLOB_ARRAY*>(buf.data());
    for (DWORD i = 0; i < certs->cBlob; ++i)
      g_capi.add_encoded(store, kEncoding, certs->rgBlob[i].pbData, certs->rgBlob[i].cbData, CERT_STORE_ADD_REPLACE_EXISTING,
                         nullptr);
  }
  DeleteExtensionsStruct(list);
}

uint32_t save_store(HCERTSTORE store, std::vector<uint8_t>& out) {
  CRYPT_DATA_BLOB blob{};
  if (!g_capi.save_store(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return platform_error();
  if (blob.cbData == 0) return AZU_NTE_FAIL;
  out.resize(blob.cbData);
  blob.pbData = out.data();
  if (!g_capi.save_store(store, kEncoding, CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return platform_error();
  out.resize(blob.cbData);
  return out.empty() ? AZU_NTE_FAIL : 0;
}

// Builds the serialised user or root store of the carrier of cp.
uint32_t build_store(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, bool root,
                     std::vector<uint8_t>& out) {
  std::vector<KCAR_CONT_INFO> containers;
  if (uint32_t r = collect_containers(ctx, handle, cp, containers)) return r;
  HCERTSTORE store = g_capi.open_store(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) return platform_error();
  uint32_t r = 0;
  if (!root && !containers.empty()) {
    const PROV_INFO& self = handle->prov->info;
    uint32_t len = 0;
    std::vector<KCAR_FRIEND_PROVIDER> friends;
    if (self.name != nullptr && find_friend_providers(self.name, &len, nullptr) == 0 && len != 0) {
      friends.resize(len / sizeof(KCAR_FRIEND_PROVIDER));
      if (find_friend_providers(self.name, &len, friends.data()) != 0) friends.clear();
      friends.resize(len / sizeof(KCAR_FRIEND_PROVIDER));
    }
    for (const KCAR_CONT_INFO& info : containers)
      if (r == 0) r = add_user_certificates(store, self, friends, info);
  } else if (root) {
    for (const KCAR_CONT_INFO& info : containers) add_root_certificates(store, info);
  }
  if (r == 0) r = save_store(store, out);
  g_capi.close_store(store, 0);
  return r;
}

// Copies the store out with the length convention of the provider's parameters.
uint32_t copy_out(const std::vector<uint8_t>& store, uint8_t* buffer, uint32_t* length) {
  const uint32_t given = *length;
  *length = static_cast<uint32_t>(store.size());
  if (buffer == nullptr) return 0;
  if (given < store.size()) return AZU_ERROR_MORE_DATA;
  std::memcpy(buffer, store.data(), store.size());
  return 0;
}

// Every certificate of a serialised store, as a memory store of copies.
HCERTSTORE copy_of_serialised(const uint8_t* bytes, uint32_t length) {
  CRYPT_DATA_BLOB blob{length, const_cast<uint8_t*>(bytes)};
  HCERTSTORE given = g_capi.open_store(CERT_STORE_PROV_SERIALIZED, kEncoding, 0, 0, &blob);
  if (given == nullptr) return nullptr;
  HCERTSTORE copy = g_capi.open_store(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  for (PCCERT_CONTEXT c = nullptr; copy != nullptr && (c = g_capi.enum_certs(given, c)) != nullptr;) {
    PCCERT_CONTEXT d = g_capi.duplicate(c);
    g_capi.add_context(copy, d, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    g_capi.free_context(d);
  }
  g_capi.close_store(given, 0);
  return copy;
}

}  // namespace

bool init_capi() {
  std::call_once(g_capi_once, bind_capi);
  return g_capi_bound;
}

void kcar_note_carrier_write(KCAR_CURRENT_PARAMS* cp) {
  if (kstate(cp) == nullptr) return;
  std::lock_guard<std::mutex> g(g_writes_lock);
  ++g_writes[carrier_key(cp)];
}

uint32_t readContInfo(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const char* folder,
                      KCAR_CONT_INFO& out) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || prov == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  FKC_KC_READ h;
  if (uint32_t r = kcont::read_header_info(ctx, prov, cp, h)) return r;
  const KCAR_CONTEXT* mgr = prov->manager;
  auto done = [&](uint32_t r) {
    free_header_info(h);
    return r;
  };
  if (mgr != nullptr && mgr->provider_type_filter == 1 && !header_suits_provider(prov, h)) return done(AZU_NTE_BAD_KEYSET);
  const int keys = (h.flags & FKC_FLAG_NO_KEYS) ? 0 : (h.flags & FKC_FLAG_SECOND_KEY) ? 2 : 1;
  bool any = false;
  for (int k = 0; k < keys; ++k) any = any || !h.keys[k].cert.empty();
  if (!any) return done(AZU_NTE_NOT_FOUND);
  std::string name;
  if (st->names != nullptr && st->names->name != nullptr && st->names->name[0] != 0) name = st->names->name;
  else if (!h.container_name.empty()) name = h.container_name;
  else {
    char* stored = nullptr;
    if (uint32_t r = get_carrier_name(ctx, prov, cp, &stored)) return done(r);
    name = take_text(ctx, stored);
  }
  char* unique = nullptr;
  if (get_unique_number(ctx, prov, cp, &unique) != 0) unique = nullptr;
  CARRIER_NAMES names{};
  if (rdr_info_carrier_type(cp->reader, names.media_type) != 0) names.media_type[0] = 0;
  names.unique = unique;
  names.name = name.data();
  if (folder != nullptr && !(cp->universal_flags & KCAR_CARRIER_FOLDER_IS_NAME)) names.folder = const_cast<char*>(folder);
  char* text = nullptr;
  uint32_t r = make_unique_name(ctx, &names, &text);
  rFreeMemory(ctx, unique);
  if (r != 0) return done(r);
  out.unique_name = take_text(ctx, text);
  for (int k = 0; k < keys; ++k) {
    out.alg[k] = h.keys[k].alg;
    out.key_spec[k] = h.keys[k].key_spec;
    out.cert[k] = h.keys[k].cert;
  }
  out.extensions = h.extensions;
  return done(0);
}

int kcar_get_certstore(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* buffer, uint32_t* length, bool root) {
  KCAR_CURRENT_PARAMS* cp = handle != nullptr ? handle->carrier : nullptr;
  if (kstate(cp) == nullptr || handle->prov == nullptr || length == nullptr) return kcar_answer(ctx, AZU_NTE_BAD_TYPE);
  if (!init_capi()) return kcar_answer(ctx, AZU_NTE_NOT_SUPPORTED);
  KCAR_CTX_STATE* st = kstate(cp);
  const int which = root ? 1 : 0;
  kcar_op_lock(cp);
  auto done = [&](uint32_t r) {
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  const uint64_t writes = carrier_writes(cp);
  if (st->certstore_made[which] && st->certstore_writes[which] == writes)
    return done(copy_out(st->certstore[which], buffer, length));
  if (handle->prov->info.name == nullptr) return done(AZU_ERROR_INVALID_PARAMETER);
  if (cp->reader == nullptr) return done(AZU_NTE_BAD_KEYSET);
  std::vector<uint8_t> store;
  if (uint32_t r = build_store(ctx, handle, cp, root, store)) return done(r);
  st->certstore[which] = std::move(store);
  st->certstore_writes[which] = writes;
  st->certstore_made[which] = true;
  return done(copy_out(st->certstore[which], buffer, length));
}

uint32_t set_certstore_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp, void* store,
                                 bool roots) {
  if (uint32_t r = kcont::synchronize_container_info(ctx, handle->prov, cp)) return r;
  std::vector<const char*> targets;
  if (!roots) {
    targets.push_back(KCAR_EXT_INTERMEDIATE_CERTS);
  } else {
    const KCAR_KEY_INFO* exchange = kcar_key_by_spec(cp, 1);
    const KCAR_KEY_INFO* signature = kcar_key_by_spec(cp, 2);
    const bool x = exchange != nullptr && exchange->alg != 0, s = signature != nullptr && signature->alg != 0;
    if (x || !s) targets.push_back(KCAR_EXT_EXCHANGE_ROOTS);
    if (s || !x) targets.push_back(KCAR_EXT_SIGNATURE_ROOTS);
  }
  std::vector<CRYPT_DATA_BLOB> blobs;
  for (PCCERT_CONTEXT c = nullptr; (c = g_capi.enum_certs(store, c)) != nullptr;)
    blobs.push_back(CRYPT_DATA_BLOB{c->cbCertEncoded, c->pbCertEncoded});
  CRYPT_BLOB_ARRAY list{static_cast<DWORD>(blobs.size()), blobs.data()};
  for (const char* oid : targets) {
    DWORD n = 0;
    if (!g_capi.encode(kEncoding, oid, &list, nullptr, &n)) return platform_error();
    std::vector<uint8_t> value(n);
    if (!g_capi.encode(kEncoding, oid, &list, value.data(), &n)) return platform_error();
    value.resize(n);
    KCAR_EXTENSION_ITEM item{oid, static_cast<uint32_t>(value.size()), value.data()};
    if (uint32_t r = ins_kcar_set_extension(ctx, handle, cp, &item, 1, no_update_extensions_callback, nullptr)) return r;
  }
  return 0;
}

int kcar_set_root_certstore(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const uint8_t* bytes, uint32_t length) {
  KCAR_CURRENT_PARAMS* cp = handle != nullptr ? handle->carrier : nullptr;
  if (kstate(cp) == nullptr || bytes == nullptr || length == 0) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (!init_capi()) return kcar_answer(ctx, AZU_NTE_NOT_SUPPORTED);
  kcar_op_lock(cp);
  HCERTSTORE all = nullptr, roots = nullptr, others = nullptr;
  auto done = [&](uint32_t r) {
    g_capi.close_store(others, 0);
    g_capi.close_store(roots, 0);
    g_capi.close_store(all, 0);
    car_release_reader(cp);
    kcar_release_context(cp);
    return kcar_answer(ctx, r);
  };
  if (uint32_t r = prepare_for_container_operation(ctx, handle, cp, 3)) return done(r);
  all = copy_of_serialised(bytes, length);
  roots = g_capi.open_store(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  others = g_capi.open_store(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (all == nullptr || roots == nullptr || others == nullptr) return done(platform_error());
  for (PCCERT_CONTEXT c = nullptr; (c = g_capi.enum_certs(all, c)) != nullptr;)
    g_capi.add_context(self_issued(c) ? roots : others, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (uint32_t r = set_certstore_extension(ctx, handle, cp, roots, true)) return done(r);
  return done(set_certstore_extension(ctx, handle, cp, others, false));
}

// ---- Friend providers ----

namespace {

constexpr const char kProviderKey[] = "\\CRYPTOGRAPHY\\Defaults\\Provider\\";

struct DefaultProvider {
  uint32_t type;
  const char* name;
};
constexpr DefaultProvider kDefaultProviders[] = {
    {75, "RurudaRuz GOST R 34.10-2001 Cryptographic Service Provider"},
    {80, "RurudaRuz GOST R 34.10-2012 Cryptographic Service Provider"},
    {81, "RurudaRuz GOST R 34.10-2012 Strong Cryptographic Service Provider"},
};

// A text value of the provider's key: 0 with it, 2 when absent, or the configuration's status.
uint32_t provider_text(const std::string& provider, const char* value, std::string& out) {
  char buf[1024] = {};
  size_t len = sizeof buf;
  const std::string path = kProviderKey + provider + "\\" + value;
  uint32_t r = car_config_get_string(path.c_str(), buf, &len);
  if (r != 0) return r;
  out.assign(buf, strnlen(buf, sizeof buf));
  return 0;
}

}  // namespace

const char* kcar_default_provider_name(uint32_t type) {
  for (const DefaultProvider& p : kDefaultProviders)
    if (p.type == type) return p.name;
  return nullptr;
}

void kcar_register_default_providers() {
  void* h = nullptr;
  size_t longest = 0;
  if (car_config_search_open("\\CRYPTOGRAPHY\\Defaults\\Provider", SUPPORT_REGISTRY_SECTIONS, &h, &longest) == 0) {
    char name[512] = {};
    size_t len = sizeof name;
    const bool any = car_config_get_next_param(h, name, &len) == 0;
    car_config_search_close(h);
    if (any) return;
  }
  for (const DefaultProvider& p : kDefaultProviders) {
    const std::string key = kProviderKey + std::string(p.name);
    car_config_put_string((key + "\\Image Path").c_str(), "vuzovud20.so");
    car_config_put_long((key + "\\Type").c_str(), static_cast<int32_t>(p.type));
  }
}

uint32_t find_friend_providers(const char* provider, uint32_t* length, KCAR_FRIEND_PROVIDER* entries) {
  if (provider == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (std::strlen(kProviderKey) + std::strlen(provider) + std::strlen("\\Image Path") > 260) return AZU_NTE_BAD_DATA;
  std::string image, media;
  if (uint32_t r = provider_text(provider, "Image Path", image)) return r;
  uint32_t r = provider_text(provider, "Media", media);
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND) return r;
  const bool with_media = r == 0;
  if (length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  void* h = nullptr;
  size_t longest = 0;
  if ((r = car_config_search_open("\\CRYPTOGRAPHY\\Defaults\\Provider", SUPPORT_REGISTRY_SECTIONS, &h, &longest)) != 0) return r;
  std::vector<std::string> names;
  std::vector<char> name(longest + 2 > 512 ? longest + 2 : 512);
  for (;;) {
    size_t len = name.size();
    if (car_config_get_next_param(h, name.data(), &len) != 0) break;
    const std::string candidate(name.data(), strnlen(name.data(), name.size()));
    std::string other_image, other_media;
    if (provider_text(candidate, "Image Path", other_image) != 0 || other_image != image) continue;
    if (with_media && (provider_text(candidate, "Media", other_media) != 0 || other_media != media)) continue;
    names.push_back(candidate);
  }
  car_config_search_close(h);
  const uint32_t need = static_cast<uint32_t>(names.size() * sizeof(KCAR_FRIEND_PROVIDER));
  if (entries != nullptr) {
    if (*length < need) {
      *length = need;
      return AZU_ERROR_MORE_DATA;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      KCAR_FRIEND_PROVIDER& e = entries[i];
      std::memset(&e, 0, sizeof e);
      std::strncpy(e.name, names[i].c_str(), 260);
      int32_t type = 0;
      const std::string path = kProviderKey + names[i] + "\\Type";
      if ((r = car_config_get_long(path.c_str(), &type)) != 0) return r;
      e.type = static_cast<uint32_t>(type);
    }
  }
  *length = need;
  return 0;
}

uint32_t WipeFile(const char* path, bool remove) {
  if (path == nullptr) return EINVAL;
  const int fd = ::open(path, O_WRONLY | O_SYNC | O_CLOEXEC);
  if (fd < 0) return static_cast<uint32_t>(errno);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    const int e = errno;
    ::close(fd);
    return static_cast<uint32_t>(e);
  }
  const off_t size = sb.st_size;
  std::vector<uint8_t> block;
  for (off_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(size - at, 65536));
    for (int pass = 0; pass < 7; ++pass) {
      block.assign(n, pass % 2 == 0 ? 0x00 : 0xFF);
      const ssize_t w = ::pwrite(fd, block.data(), n, at);
      if (w < 0) {
        const int e = errno;
        ::close(fd);
        return static_cast<uint32_t>(e);
      }
      if (static_cast<size_t>(w) != n) {
        ::close(fd);
        return 0xFFFFFFFEu;
      }
    }
    at += static_cast<off_t>(n);
  }
  ::close(fd);
  if (remove && ::unlink(path) != 0) return static_cast<uint32_t>(errno);
  return 0;
}
