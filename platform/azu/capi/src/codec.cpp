// Object codecs: extension values, integers and names to flat records, and names back to DER.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "azu/capi/capi_msg.h"
#include "codec_attr.h"
#include "codec_req.h"
#include "internal.h"
#include "object_handlers.h"

namespace azu::capi {
namespace {

using asn1::Reader;

enum class Kind { None, KeyUsage, InfoAccess, SubjectKeyId, BasicConstraints, EnhancedKeyUsage, AuthorityKeyId, CrlNumber, MultiByteInteger, Name, SigningTime, ContentInfoSeq };

Kind kind_of(LPCSTR type) {
  auto v = reinterpret_cast<uintptr_t>(type);
  if (v <= 0xFFFF) {
    switch (v) {
      case 7: return Kind::Name;
      case 14: return Kind::KeyUsage;
      case 23: return Kind::ContentInfoSeq;
      case 28: return Kind::MultiByteInteger;
      case 31: return Kind::AuthorityKeyId;
      case 36: return Kind::EnhancedKeyUsage;
      default: return Kind::None;
    }
  }
  struct Row { const char* oid; Kind kind; };
  static const Row rows[] = {
      {szOID_KEY_USAGE, Kind::KeyUsage},
      {szOID_AUTHORITY_INFO_ACCESS, Kind::InfoAccess},
      {szOID_SUBJECT_KEY_IDENTIFIER, Kind::SubjectKeyId},
      {szOID_BASIC_CONSTRAINTS2, Kind::BasicConstraints},
      {szOID_ENHANCED_KEY_USAGE, Kind::EnhancedKeyUsage},
      {szOID_AUTHORITY_KEY_IDENTIFIER2, Kind::AuthorityKeyId},
      {szOID_CRL_NUMBER, Kind::CrlNumber},
      {szOID_RSA_signingTime, Kind::SigningTime},
  };
  for (const auto& r : rows)
    if (std::strcmp(type, r.oid) == 0) return r.kind;
  return Kind::None;
}

// GeneralName as decoded.
struct AltName {
  DWORD choice = 0;
  std::wstring text;  // 2, 3, 7
  std::string oid;    // 9
  Blob blob;          // 5 (the Name), 8 (the address), 1/4/6 (the whole element)
};

std::wstring wide_ia5(const uint8_t* p, size_t n) {
  return wide_of_utf8(std::string(reinterpret_cast<const char*>(p), n));
}

int get_general_name(Reader& r, AltName& out) {
  asn1::Header h;
  AZU_ASN1_TRY(r.peek(h));
  if (ASN1_TAG_CLASS(h.tag) != ASN1_CLASS_CONTEXT || ASN1_TAG_NUMBER(h.tag) > 8) return r.fail(ASN1_E_INVALID_CHOICE);
  uint32_t num = ASN1_TAG_NUMBER(h.tag);
  out.choice = num + 1;
  const uint8_t* p;
  size_t n;
  switch (num) {
    case 1: case 2: case 6:
      AZU_ASN1_TRY(r.primitive(ASN1_CTX(num), p, n));
      out.text = wide_ia5(p, n);
      return ASN1_OK;
    case 4: {
      Reader in;
      AZU_ASN1_TRY(r.enter(ASN1_CTXC(4), in));
      AZU_ASN1_TRY(in.raw(p, n));
      std::vector<NameRdn> rdns;
      int st = parse_name(p, n, rdns);
      if (st) return r.fail(st);
      out.blob = {p, n};
      return r.leave(in);
    }
    case 7:
      AZU_ASN1_TRY(r.primitive(ASN1_CTX(7), p, n));
      out.blob = {p, n};
      return ASN1_OK;
    case 8:
      AZU_ASN1_TRY(r.primitive(ASN1_CTX(8), p, n));
      if (!oid_text(p, n, out.oid)) return r.fail(ASN1_E_BAD_OID);
      return ASN1_OK;
    default:
      AZU_ASN1_TRY(r.raw(p, n));
      out.blob = {p, n};
      return ASN1_OK;
  }
}

void put_alt(Flat& f, CERT_ALT_NAME_ENTRY& e, const AltName& a) {
  e.dwAltNameChoice = a.choice;
  switch (a.choice) {
    case CERT_ALT_NAME_RFC822_NAME: case CERT_ALT_NAME_DNS_NAME: case CERT_ALT_NAME_URL:
      e.pwszURL = f.wstr(a.text);
      break;
    case CERT_ALT_NAME_REGISTERED_ID:
      e.pszRegisteredID = f.str(a.oid);
      break;
    default:
      e.EncodedName.cbData = static_cast<DWORD>(a.blob.n);
      e.EncodedName.pbData = f.bytes(a.blob);
      break;
  }
}

void put_alts(Flat& f, CERT_ALT_NAME_INFO& info, const std::vector<AltName>& alts) {
  info.cAltEntry = static_cast<DWORD>(alts.size());
  info.rgAltEntry = nullptr;
  if (alts.empty()) return;
  info.rgAltEntry = f.make<CERT_ALT_NAME_ENTRY>(alts.size());
  for (size_t i = 0; i < alts.size(); ++i) put_alt(f, info.rgAltEntry[i], alts[i]);
}

using Fill = std::function<void(Flat&)>;

// Parses the value of the kind and answers the layout of its record.
int decode(Kind kind, const uint8_t* pb, size_t cb, Fill& fill, Input& in) {
  Reader& r = in.r;
  const uint8_t* p;
  size_t n;
  switch (kind) {
    case Kind::KeyUsage: {
      AZU_ASN1_TRY(r.primitive(ASN1_TAG_BIT_STRING, p, n));
      BitBlob b;
      AZU_ASN1_TRY(dec_bitblob(r, p, n, b));
      AZU_ASN1_TRY(r.finish());
      fill = [b](Flat& f) {
        auto* v = f.make<CRYPT_BIT_BLOB>();
        v->cbData = static_cast<DWORD>(b.bits.n);
        v->pbData = f.bytes(b.bits);
        v->cUnusedBits = b.unused;
      };
      return ASN1_OK;
    }
    case Kind::SubjectKeyId: {
      AZU_ASN1_TRY(r.primitive(ASN1_TAG_OCTET_STRING, p, n));
      AZU_ASN1_TRY(r.finish());
      Blob b{p, n};
      fill = [b](Flat& f) {
        auto* v = f.make<CRYPT_DATA_BLOB>();
        v->cbData = static_cast<DWORD>(b.n);
        v->pbData = f.bytes(b);
      };
      return ASN1_OK;
    }
    case Kind::BasicConstraints: {
      Reader s;
      AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, s));
      bool ca = false;
      bool has_len = false;
      int64_t len = 0;
      if (s.next_is(ASN1_TAG_BOOLEAN)) AZU_ASN1_TRY(asn1::get_bool(s, ca));
      if (s.next_is(ASN1_TAG_INTEGER)) {
        AZU_ASN1_TRY(s.primitive(ASN1_TAG_INTEGER, p, n));
        if (!integer_ok(p, n) || (p[0] & 0x80)) return s.fail(ASN1_E_BAD_VALUE);
        if (n > 5 || (n == 5 && p[0] != 0)) return s.fail(ASN1_E_STRING_OVERFLOW);
        for (size_t i = 0; i < n; ++i) len = (len << 8) | p[i];
        has_len = true;
      }
      AZU_ASN1_TRY(r.leave(s));
      AZU_ASN1_TRY(r.finish());
      fill = [ca, has_len, len](Flat& f) {
        auto* v = f.make<CERT_BASIC_CONSTRAINTS2_INFO>();
        v->fCA = ca;
        v->fPathLenConstraint = has_len;
        v->dwPathLenConstraint = static_cast<DWORD>(len);
      };
      return ASN1_OK;
    }
    case Kind::EnhancedKeyUsage: {
      Reader s;
      AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, s));
      std::vector<std::string> oids;
      while (!s.at_end()) {
        std::string o;
        AZU_ASN1_TRY(get_oid_text(s, o));
        oids.push_back(std::move(o));
      }
      AZU_ASN1_TRY(r.leave(s));
      AZU_ASN1_TRY(r.finish());
      fill = [oids](Flat& f) {
        auto* v = f.make<CTL_USAGE>();
        v->cUsageIdentifier = static_cast<DWORD>(oids.size());
        if (oids.empty()) return;
        v->rgpszUsageIdentifier = f.make<LPSTR>(oids.size());
        for (size_t i = 0; i < oids.size(); ++i) v->rgpszUsageIdentifier[i] = f.str(oids[i]);
      };
      return ASN1_OK;
    }
    case Kind::InfoAccess: {
      Reader s;
      AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, s));
      std::vector<std::pair<std::string, AltName>> items;
      while (!s.at_end()) {
        Reader d;
        AZU_ASN1_TRY(s.enter(ASN1_TAG_SEQUENCE, d));
        std::pair<std::string, AltName> it;
        AZU_ASN1_TRY(get_oid_text(d, it.first));
        AZU_ASN1_TRY(get_general_name(d, it.second));
        AZU_ASN1_TRY(s.leave(d));
        items.push_back(std::move(it));
      }
      AZU_ASN1_TRY(r.leave(s));
      AZU_ASN1_TRY(r.finish());
      fill = [items](Flat& f) {
        auto* v = f.make<CERT_AUTHORITY_INFO_ACCESS>();
        v->cAccDescr = static_cast<DWORD>(items.size());
        if (items.empty()) return;
        v->rgAccDescr = f.make<CERT_ACCESS_DESCRIPTION>(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
          v->rgAccDescr[i].pszAccessMethod = f.str(items[i].first);
          put_alt(f, v->rgAccDescr[i].AccessLocation, items[i].second);
        }
      };
      return ASN1_OK;
    }
    case Kind::AuthorityKeyId: {
      Reader s;
      AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, s));
      Blob key, serial;
      std::vector<AltName> issuer;
      if (s.next_is(ASN1_CTX(0))) {
        AZU_ASN1_TRY(s.primitive(ASN1_CTX(0), p, n));
        key = {p, n};
      }
      if (s.next_is(ASN1_CTXC(1))) {
        Reader g;
        AZU_ASN1_TRY(s.enter(ASN1_CTXC(1), g));
        while (!g.at_end()) {
          AltName a;
          AZU_ASN1_TRY(get_general_name(g, a));
          issuer.push_back(std::move(a));
        }
        AZU_ASN1_TRY(s.leave(g));
      }
      if (s.next_is(ASN1_CTX(2))) {
        AZU_ASN1_TRY(s.primitive(ASN1_CTX(2), p, n));
        if (!integer_ok(p, n)) return s.fail(ASN1_E_BAD_VALUE);
        serial = {p, n};
      }
      AZU_ASN1_TRY(r.leave(s));
      AZU_ASN1_TRY(r.finish());
      std::vector<uint8_t> rev = reversed(serial.p, serial.n);
      fill = [key, issuer, rev](Flat& f) {
        auto* v = f.make<CERT_AUTHORITY_KEY_ID2_INFO>();
        v->KeyId.cbData = static_cast<DWORD>(key.n);
        v->KeyId.pbData = f.bytes(key);
        put_alts(f, v->AuthorityCertIssuer, issuer);
        v->AuthorityCertSerialNumber.cbData = static_cast<DWORD>(rev.size());
        v->AuthorityCertSerialNumber.pbData = f.bytes(rev);
      };
      return ASN1_OK;
    }
    case Kind::CrlNumber: {
      AZU_ASN1_TRY(r.primitive(ASN1_TAG_INTEGER, p, n));
      if (!integer_ok(p, n)) return r.fail(ASN1_E_BAD_VALUE);
      if (n > 4) return r.fail(ASN1_E_STRING_OVERFLOW);
      AZU_ASN1_TRY(r.finish());
      int32_t v = (p[0] & 0x80) ? -1 : 0;
      for (size_t i = 0; i < n; ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | p[i]);
      fill = [v](Flat& f) { *f.make<int32_t>() = v; };
      return ASN1_OK;
    }
    case Kind::MultiByteInteger: {
      AZU_ASN1_TRY(r.primitive(ASN1_TAG_INTEGER, p, n));
      if (!integer_ok(p, n)) return r.fail(ASN1_E_BAD_VALUE);
      AZU_ASN1_TRY(r.finish());
      std::vector<uint8_t> rev = reversed(p, n);
      fill = [rev](Flat& f) {
        auto* v = f.make<CRYPT_INTEGER_BLOB>();
        v->cbData = static_cast<DWORD>(rev.size());
        v->pbData = f.bytes(rev);
      };
      return ASN1_OK;
    }
    case Kind::Name: {
      std::vector<NameRdn> rdns;
      AZU_ASN1_TRY(parse_name(pb, cb, rdns));
      fill = [rdns](Flat& f) {
        auto* v = f.make<CERT_NAME_INFO>();
        v->cRDN = static_cast<DWORD>(rdns.size());
        if (rdns.empty()) return;
        v->rgRDN = f.make<CERT_RDN>(rdns.size());
        for (size_t i = 0; i < rdns.size(); ++i) {
          CERT_RDN& rd = v->rgRDN[i];
          rd.cRDNAttr = static_cast<DWORD>(rdns[i].size());
          rd.rgRDNAttr = f.make<CERT_RDN_ATTR>(rdns[i].size());
          for (size_t k = 0; k < rdns[i].size(); ++k) {
            const NameAttr& a = rdns[i][k];
            CERT_RDN_ATTR& ra = rd.rgRDNAttr[k];
            ra.pszObjId = f.str(a.oid);
            ra.dwValueType = rdn_value_type(a.tag);
            ra.Value.cbData = static_cast<DWORD>(a.value.n);
            ra.Value.pbData = f.bytes(a.value);
          }
        }
      };
      return ASN1_OK;
    }
    case Kind::SigningTime: {
      FILETIME ft{};
      AZU_ASN1_TRY(get_time(r, ft));
      AZU_ASN1_TRY(r.finish());
      fill = [ft](Flat& f) { *f.make<FILETIME>() = ft; };
      return ASN1_OK;
    }
    case Kind::ContentInfoSeq: {
      // ContentInfo whose content is a SEQUENCE: its type and the elements of that SEQUENCE.
      Reader ci;
      AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, ci));
      std::string type;
      AZU_ASN1_TRY(get_oid_text(ci, type));
      std::vector<Blob> items;
      if (!ci.at_end()) {
        Reader x, seq;
        AZU_ASN1_TRY(ci.enter(ASN1_CTXC(0), x));
        AZU_ASN1_TRY(x.enter(ASN1_TAG_SEQUENCE, seq));
        while (!seq.at_end()) {
          AZU_ASN1_TRY(seq.raw(p, n));
          items.push_back({p, n});
        }
        AZU_ASN1_TRY(x.leave(seq));
        AZU_ASN1_TRY(ci.leave(x));
      }
      AZU_ASN1_TRY(r.leave(ci));
      AZU_ASN1_TRY(r.finish());
      fill = [type, items](Flat& f) {
        auto* v = f.make<CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY>();
        v->pszObjId = f.str(type);
        v->cValue = static_cast<DWORD>(items.size());
        if (items.empty()) return;
        v->rgValue = f.make<CRYPT_DER_BLOB>(items.size());
        for (size_t i = 0; i < items.size(); ++i) {
          v->rgValue[i].cbData = static_cast<DWORD>(items[i].n);
          v->rgValue[i].pbData = f.bytes(items[i]);
        }
      };
      return ASN1_OK;
    }
    default:
      return ASN1_E_BAD_PARAMETER;
  }
}

constexpr DWORD kAllocFlag = 0x8000u;  // the caller-allocates form is the only one offered

BOOL decode_object(DWORD enc, LPCSTR type, const BYTE* pb, DWORD cb, DWORD flags, void* out, DWORD* pcb) {
  if (!encoding_ok(enc) || !type || !pcb) return fail(AZU_E_INVALIDARG);
  if (flags & kAllocFlag) return fail(AZU_NTE_BAD_FLAGS);
  Kind kind = kind_of(type);
  if (kind == Kind::None) return fail(AZU_CRYPT_E_ASN1_PDU_TYPE);
  if (!pb || cb == 0) return fail(AZU_CRYPT_E_ASN1_EOD);
  try {
    Input in(pb, cb);
    Fill fill;
    int st = decode(kind, pb, cb, fill, in);
    if (st) return fail(asn1_status(st));
    return deliver(out, pcb, fill);
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

BOOL encode_object(DWORD enc, LPCSTR type, const void* info, DWORD flags, BYTE* out, DWORD* pcb) {
  if (!encoding_ok(enc) || !type || !info || !pcb) return fail(AZU_E_INVALIDARG);
  if (flags & kAllocFlag) return fail(AZU_NTE_BAD_FLAGS);
  if (req_encodes(type)) return req_encode(type, info, out, pcb);
  if (attr_encodes(type)) return attr_encode(type, info, out, pcb);
  if (kind_of(type) != Kind::Name) return fail(AZU_CRYPT_E_ASN1_PDU_TYPE);
  const auto* ni = static_cast<const CERT_NAME_INFO*>(info);
  std::vector<uint8_t> der;
  try {
    std::vector<std::vector<EncAttr>> rdns;
    if (ni->cRDN && !ni->rgRDN) return fail(AZU_E_INVALIDARG);
    for (DWORD i = 0; i < ni->cRDN; ++i) {
      const CERT_RDN& rd = ni->rgRDN[i];
      if (rd.cRDNAttr == 0 || !rd.rgRDNAttr) return fail(AZU_E_INVALIDARG);
      std::vector<EncAttr> one;
      for (DWORD k = 0; k < rd.cRDNAttr; ++k) {
        const CERT_RDN_ATTR& a = rd.rgRDNAttr[k];
        if (!a.pszObjId || (a.Value.cbData && !a.Value.pbData)) return fail(AZU_E_INVALIDARG);
        EncAttr e;
        e.oid = a.pszObjId;
        e.value.assign(a.Value.pbData, a.Value.pbData + a.Value.cbData);
        if (a.dwValueType == CERT_RDN_ENCODED_BLOB) {
          e.tag = 0;
        } else if (a.dwValueType == CERT_RDN_ANY_TYPE) {
          bool printable = std::all_of(e.value.begin(), e.value.end(), [](uint8_t c) {
            return std::isalnum(c) || (c && std::strchr(" '()+,-./:=?", c));
          });
          e.tag = printable ? ASN1_TAG_PRINTABLE_STRING : ASN1_TAG_UTF8_STRING;
        } else {
          e.tag = rdn_value_tag(a.dwValueType);
          if (!e.tag) return fail(AZU_CRYPT_E_ASN1_BADTAG);
        }
        one.push_back(std::move(e));
      }
      rdns.push_back(std::move(one));
    }
    int st = encode_name(rdns, der);
    if (st) return fail(st == ASN1_E_BAD_OID ? AZU_CRYPT_E_ASN1_CORRUPT : asn1_status(st));
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
  if (!out) {
    *pcb = static_cast<DWORD>(der.size());
    return TRUE;
  }
  if (*pcb < der.size()) {
    *pcb = static_cast<DWORD>(der.size());
    return fail(AZU_ERROR_MORE_DATA);
  }
  std::memcpy(out, der.data(), der.size());
  *pcb = static_cast<DWORD>(der.size());
  return TRUE;
}

}  // namespace
}  // namespace azu::capi

namespace azu::capi {
namespace {

struct Installed {
  std::string type;
  ObjectHandlers handlers;
};

std::mutex& installed_lock() {
  static std::mutex m;
  return m;
}

std::vector<Installed>& installed() {
  static std::vector<Installed> v;
  return v;
}

// Integer structure types are small numbers in the pointer.
bool is_text_type(LPCSTR type) { return type != nullptr && reinterpret_cast<uintptr_t>(type) > 0xFFFFu; }

}  // namespace

void install_object_handlers(LPCSTR type, const ObjectHandlers& handlers) {
  if (!is_text_type(type)) return;
  std::lock_guard<std::mutex> g(installed_lock());
  for (Installed& i : installed())
    if (i.type == type) {
      i.handlers = handlers;
      return;
    }
  installed().push_back({type, handlers});
}

const ObjectHandlers* object_handlers_of(LPCSTR type) {
  if (!is_text_type(type)) return nullptr;
  std::lock_guard<std::mutex> g(installed_lock());
  for (const Installed& i : installed())
    if (i.type == type) return &i.handlers;
  return nullptr;
}

}  // namespace azu::capi

using namespace azu::capi;

extern "C" {

BOOL CryptDecodeObject(DWORD enc, LPCSTR type, const BYTE* pb, DWORD cb, DWORD flags, void* out, DWORD* pcb) {
  if (const ObjectHandlers* h = object_handlers_of(type); h != nullptr && h->decode != nullptr)
    return h->decode(enc, type, pb, cb, flags, out, pcb);
  return decode_object(enc, type, pb, cb, flags, out, pcb);
}

BOOL CryptDecodeObjectEx(DWORD enc, LPCSTR type, const BYTE* pb, DWORD cb, DWORD flags, PCRYPT_DECODE_PARA para,
                         void* out, DWORD* pcb) {
  if (const ObjectHandlers* h = object_handlers_of(type); h != nullptr && h->decode_ex != nullptr)
    return h->decode_ex(enc, type, pb, cb, flags, para, out, pcb);
  return decode_object(enc, type, pb, cb, flags, out, pcb);
}

BOOL CryptEncodeObject(DWORD enc, LPCSTR type, const void* info, BYTE* out, DWORD* pcb) {
  if (const ObjectHandlers* h = object_handlers_of(type); h != nullptr && h->encode != nullptr)
    return h->encode(enc, type, info, out, pcb);
  return encode_object(enc, type, info, 0, out, pcb);
}

BOOL CryptEncodeObjectEx(DWORD enc, LPCSTR type, const void* info, DWORD flags, PCRYPT_ENCODE_PARA para, void* out,
                         DWORD* pcb) {
  if (const ObjectHandlers* h = object_handlers_of(type); h != nullptr && h->encode_ex != nullptr)
    return h->encode_ex(enc, type, info, flags, para, out, pcb);
  return encode_object(enc, type, info, flags, static_cast<BYTE*>(out), pcb);
}

}  // extern "C"
