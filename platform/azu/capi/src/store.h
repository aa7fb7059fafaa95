// Certificate stores: the entries of a store, the file that keeps a persistent one, and the
// contexts handed out of stores or given properties.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"

namespace azu::capi::store {

using Bytes = std::vector<uint8_t>;
using Props = std::map<DWORD, Bytes>;  // property id -> encoded value

constexpr int kCert = 1;
constexpr int kCrl = 2;

struct Entry {
  int kind = kCert;
  Bytes der;
  Props props;
  uint64_t id = 0;  // position in the handle's snapshot (increasing in list order)
};

// ---- The file ----

// StoreFile ::= SEQUENCE { version INTEGER (1), entries SEQUENCE OF SEQUENCE { kind INTEGER,
//   encoded OCTET STRING, properties SEQUENCE OF SEQUENCE { id INTEGER, value OCTET STRING } } }
int encode_file(const std::vector<Entry>& entries, Bytes& out);
// 0 or a CRYPT_E_ASN1_* status.
DWORD decode_file(const uint8_t* p, size_t n, std::vector<Entry>& out);

// The file of a store name (already upper-cased UTF-8): <home>/stores/<escaped name>. Every byte
// outside [A-Z0-9_-] becomes %XX, so the name never reaches outside the folder.
std::string escape_name(const std::string& upper_utf8);
std::string store_path(const std::string& upper_utf8);

// The entries of a file; a missing file is an empty store.
DWORD read_file(const std::string& path, std::vector<Entry>& out);

// One change under the store's lock: the current file is read, change applied to it and, when it
// answers 0, the result written to <file>.tmp, synced and renamed over the file.
template <class F>
DWORD change_file(const std::string& path, F&& change);
DWORD change_file_impl(const std::string& path, DWORD (*fn)(void*, std::vector<Entry>&), void* arg);
template <class F>
DWORD change_file(const std::string& path, F&& change) {
  auto thunk = [](void* a, std::vector<Entry>& e) -> DWORD { return (*static_cast<F*>(a))(e); };
  return change_file_impl(path, thunk, &change);
}

// ---- Property values ----

// The encoded value of CERT_KEY_PROV_INFO_PROP_ID: SEQUENCE { container UTF8String, provider
// UTF8String OPTIONAL, provType INTEGER, flags INTEGER, keySpec INTEGER }.
DWORD encode_key_prov_info(const CRYPT_KEY_PROV_INFO& info, Bytes& out);
struct KeyProvInfo {
  std::wstring container;
  std::optional<std::wstring> provider;
  DWORD prov_type = 0, flags = 0, key_spec = 0;
};
DWORD decode_key_prov_info(const Bytes& v, KeyProvInfo& out);

// ---- Stores and their contexts (store.cpp) ----

// The properties of a context: those of its entry for a store copy, its own for a stand-alone
// one. false when the context is unknown or not valid.
bool context_props(const void* ctx, Props& out);
// Sets or removes (value empty optional) one property of a certificate context; on a store copy the
// change is committed to its store. 0 or a status.
DWORD set_context_prop(PCCERT_CONTEXT ctx, DWORD id, const std::optional<Bytes>& value);

}  // namespace azu::capi::store
