// Shared pieces of the CryptoAPI-style layer: failing with a status, flat record layout, the DER
// reading helpers over the run time's reader, and the models of decoded records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "azu/asn1/der.h"
#include "azu/capi/capi.h"

namespace azu::capi {

inline BOOL fail(DWORD err) {
  CSP_SetLastError(err);
  return FALSE;
}

// Encoding types the layer accepts: 0, X509_ASN_ENCODING and X509 | PKCS_7.
inline bool encoding_ok(DWORD enc) {
  return enc == 0 || (enc & ~(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0;
}

// The CRYPT_E_ASN1_* code of a run-time status.
DWORD asn1_status(int st);

// Bytes somewhere (in the input or in a model).
struct Blob {
  const uint8_t* p = nullptr;
  size_t n = 0;
};

// Lays out one flat record. fill(flat) is run twice: once to measure (pieces go to scratch
// memory that is thrown away), once into the caller's block. Pieces are 8-byte aligned.
class Flat {
 public:
  // Measuring form.
  Flat() = default;
  // Writing form over a block of cap bytes.
  Flat(uint8_t* base, size_t cap) : base_(base), cap_(cap), measuring_(false) {}
  Flat(const Flat&) = delete;
  Flat& operator=(const Flat&) = delete;
  ~Flat() {
    for (void* p : scratch_) std::free(p);
  }

  bool measuring() const { return measuring_; }
  size_t used() const { return used_; }

  // Zero-filled memory for n bytes: std::bad_alloc when memory runs out while measuring,
  // std::length_error when the block has no room (a layout that differs between the passes).
  void* alloc(size_t n) {
    size_t at = (used_ + 7) & ~static_cast<size_t>(7);
    used_ = at + n;
    if (measuring_) {
      void* p = std::calloc(1, n ? n : 1);
      if (!p) throw std::bad_alloc();
      scratch_.push_back(p);
      return p;
    }
    if (used_ > cap_) throw std::length_error("flat record");
    std::memset(base_ + at, 0, n);
    return base_ + at;
  }
  template <class T>
  T* make(size_t count = 1) {
    return static_cast<T*>(alloc(sizeof(T) * (count ? count : 1)));
  }
  BYTE* bytes(const uint8_t* p, size_t n) {
    // Bytes inside the relocated source are not copied again.
    if (src_ && p && p >= src_ && p + n <= src_ + src_n_) return dst_ ? dst_ + (p - src_) : nullptr;
    if (n == 0) return nullptr;
    auto* q = static_cast<BYTE*>(alloc(n));
    if (p) std::memcpy(q, p, n);
    return q;
  }
  BYTE* bytes(const Blob& b) { return bytes(b.p, b.n); }
  BYTE* bytes(const std::vector<uint8_t>& v) { return bytes(v.data(), v.size()); }
  char* str(const std::string& s) {
    auto* q = static_cast<char*>(alloc(s.size() + 1));
    std::memcpy(q, s.c_str(), s.size() + 1);
    return q;
  }
  wchar_t* wstr(const std::wstring& s) {
    auto* q = static_cast<wchar_t*>(alloc((s.size() + 1) * sizeof(wchar_t)));
    std::memcpy(q, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return q;
  }
  // Bytes of [src, src+n) are taken from dst instead (a private copy made earlier in the block).
  void relocate(const uint8_t* src, size_t n, BYTE* dst) {
    src_ = src;
    src_n_ = n;
    dst_ = dst;
  }

 private:
  uint8_t* base_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  bool measuring_ = true;
  std::vector<void*> scratch_;
  const uint8_t* src_ = nullptr;
  size_t src_n_ = 0;
  BYTE* dst_ = nullptr;
};

// The two-call protocol for a record laid out by fill: out null answers the size; a short *pcb
// answers ERROR_MORE_DATA with the size; else the record is written at out.
template <class F>
BOOL deliver(void* out, DWORD* pcb, F&& fill) {
  if (!pcb) return fail(AZU_E_INVALIDARG);
  size_t need;
  try {
    Flat m;
    fill(m);
    need = m.used();
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
  if (need > 0xFFFFFFFFu) return fail(AZU_CRYPT_E_ASN1_LARGE);
  if (!out) {
    *pcb = static_cast<DWORD>(need);
    return TRUE;
  }
  if (*pcb < need) {
    *pcb = static_cast<DWORD>(need);
    return fail(AZU_ERROR_MORE_DATA);
  }
  try {
    Flat w(static_cast<uint8_t*>(out), need);
    fill(w);
  } catch (const std::exception&) {
    return fail(AZU_NTE_FAIL);
  }
  *pcb = static_cast<DWORD>(need);
  return TRUE;
}

// ---- DER writing (front to back) ----

// The length octets of n appended to out.
void put_len(std::vector<uint8_t>& out, size_t n);
// One element: the identifier octet, the length and the contents.
std::vector<uint8_t> tlv(uint8_t tag, const uint8_t* p, size_t n);
inline std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& c) { return tlv(tag, c.data(), c.size()); }

// OBJECT IDENTIFIER contents of dotted text; false when malformed.
bool oid_contents(const std::string& text, std::vector<uint8_t>& out);
// The OBJECT IDENTIFIER element of dotted text (std::invalid_argument when malformed).
inline std::vector<uint8_t> oid_tlv(const char* text) {
  std::vector<uint8_t> c;
  if (!oid_contents(text, c)) throw std::invalid_argument("oid");
  return tlv(0x06, c);
}
// The byte strings one after the other.
template <class... B>
std::vector<uint8_t> cat(const B&... parts) {
  std::vector<uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// ---- DER reading ----

// A reader over a whole input with its own diagnostics.
struct Input {
  asn1::Arena arena;
  asn1::Diag diag;
  asn1::DecodeEnv env;
  asn1::Reader r;
  Input(const uint8_t* p, size_t n) {
    env.arena = &arena;
    env.diag = &diag;
    env.in_place = true;
    r = asn1::Reader(p, n, &env);
  }
};

// Dotted text of OBJECT IDENTIFIER contents (arcs up to 64 bits); false when malformed.
bool oid_text(const uint8_t* p, size_t n, std::string& out);
// OBJECT IDENTIFIER contents of dotted text; false when malformed.
bool oid_contents(const std::string& text, std::vector<uint8_t>& out);
int get_oid_text(asn1::Reader& r, std::string& out);

// Days since 1970-01-01 of a civil date (proleptic Gregorian; m 1..12).
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A moment in FILETIME units.
FILETIME filetime_of(const ASN1DateTime& t);
// Time ::= CHOICE { utcTime, generalTime }
int get_time(asn1::Reader& r, FILETIME& out);

struct AlgId {
  std::string oid;
  Blob params;  // whole encoding, empty when absent
};
int get_algid(asn1::Reader& r, AlgId& out);

struct BitBlob {
  Blob bits;
  DWORD unused = 0;
};
// BIT STRING contents into bits and the unused count.
int dec_bitblob(asn1::Reader& r, const uint8_t* p, size_t n, BitBlob& out);

struct Ext {
  std::string oid;
  bool critical = false;
  Blob value;  // contents of extnValue
};
// Extensions ::= SEQUENCE OF Extension, read from r (already inside the SEQUENCE).
int get_extensions(asn1::Reader& r, std::vector<Ext>& out);

// The INTEGER contents reversed (least significant first).
std::vector<uint8_t> reversed(const uint8_t* p, size_t n);
// INTEGER contents must be non-empty and minimal.
bool integer_ok(const uint8_t* p, size_t n);

void put_algid(Flat& f, CRYPT_ALGORITHM_IDENTIFIER& dst, const AlgId& a);
void put_extensions(Flat& f, DWORD& count, PCERT_EXTENSION& arr, const std::vector<Ext>& exts);

// ---- Certificate contexts ----

// The provider handle cached on a certificate context (its key spec in *spec), or 0.
HCRYPTPROV cert_cached_provider(PCCERT_CONTEXT c, DWORD* spec);
// Caches prov on the context, which releases it with its last reference; answers the handle now
// cached (an earlier one when another caller was first: prov stays the caller's then).
HCRYPTPROV cert_cache_provider(PCCERT_CONTEXT c, HCRYPTPROV prov, DWORD spec);

// ---- Names ----

struct NameAttr {
  std::string oid;
  ASN1TAG tag = 0;      // tag of the value element
  Blob value;           // contents of a string value, or the whole element for other values
  Blob whole;           // the whole value element
};
using NameRdn = std::vector<NameAttr>;
// Name ::= SEQUENCE OF RelativeDistinguishedName (SET OF AttributeTypeAndValue).
int parse_name(const uint8_t* p, size_t n, std::vector<NameRdn>& out);

// The CERT_RDN_* value type of a value tag; CERT_RDN_ENCODED_BLOB for non-strings.
DWORD rdn_value_type(ASN1TAG tag);
// The value tag of a CERT_RDN_* type; 0 for none.
ASN1TAG rdn_value_tag(DWORD type);

// UTF-8 text of a string value (BMP and Universal strings converted; others taken as they are,
// Teletex as Latin-1).
std::string value_utf8(ASN1TAG tag, const Blob& v);
// UTF-8 of wide text.
std::string utf8_of(const std::wstring& w);
std::wstring wide_of_utf8(const std::string& s);

// The key of a name attribute OID ("" when the table has none).
const char* name_key(const std::string& oid);
// The OID of a key (case-insensitive), "" when unknown.
std::string key_oid(const std::string& key);

}  // namespace azu::capi

namespace azu::capi {
// One attribute to encode: a string value (tag and contents) or, with tag 0, a whole element.
struct EncAttr {
  std::string oid;
  ASN1TAG tag = 0;
  std::vector<uint8_t> value;
};
// Name ::= SEQUENCE OF SET OF AttributeTypeAndValue, RDNs in the order given (each SET sorted).
int encode_name(const std::vector<std::vector<EncAttr>>& rdns, std::vector<uint8_t>& out);
}  // namespace azu::capi
