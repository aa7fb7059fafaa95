// Encoders of the records that certificate requests and certificates are built from: the
// to-be-signed parts, extensions and the extension values a request carries.
#include <algorithm>

#include "codec_req.h"

namespace azu::capi {
namespace {

using Bytes = std::vector<uint8_t>;

// A failure with its status, thrown inside an encoder and answered by req_encode.
struct Refused {
  DWORD status;
};

[[noreturn]] void refuse(DWORD st = AZU_E_INVALIDARG) { throw Refused{st}; }

enum class Type { None, ToBeSigned, RequestToBeSigned, Extensions, NameValue, AltName, KeyUsage, Policies,
                  Integer, ChoiceOfTime, SequenceOfAny, EnhancedKeyUsage, Template };

Type type_of(LPCSTR type) {
  auto v = reinterpret_cast<uintptr_t>(type);
  if (v <= 0xFFFF) {
    switch (v) {
      case 2: return Type::ToBeSigned;
      case 4: return Type::RequestToBeSigned;
      case 5: return Type::Extensions;
      case 6: return Type::NameValue;
      case 12: return Type::AltName;
      case 14: return Type::KeyUsage;
      case 16: return Type::Policies;
      case 27: return Type::Integer;
      case 30: return Type::ChoiceOfTime;
      case 34: return Type::SequenceOfAny;
      case 36: return Type::EnhancedKeyUsage;
      case 64: return Type::Template;
      default: return Type::None;
    }
  }
  struct Row { const char* oid; Type type; };
  static const Row rows[] = {
      {szOID_KEY_USAGE, Type::KeyUsage},
      {szOID_ENHANCED_KEY_USAGE, Type::EnhancedKeyUsage},
      {szOID_SUBJECT_ALT_NAME2, Type::AltName},
      {szOID_CERT_POLICIES, Type::Policies},
      {szOID_CERTIFICATE_TEMPLATE, Type::Template},
  };
  for (const auto& r : rows)
    if (std::strcmp(type, r.oid) == 0) return r.type;
  return Type::None;
}

// ---- DER pieces, written front to back ----

// Identifier octets as they appear on the wire.
constexpr uint8_t kBool = 0x01, kInt = 0x02, kBits = 0x03, kOctets = 0x04, kOid = 0x06, kUtf8 = 0x0C,
                  kSeq = 0x30, kSet = 0x31, kUtc = 0x17, kGenTime = 0x18;


void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// One whole element (tag, length, contents, nothing after it).
void check_element(const uint8_t* p, size_t n) {
  if (!p || n == 0) refuse();
  asn1::Header h;
  if (asn1::parse_header(p, n, h, false, true) != ASN1_OK || h.header_len + h.content_len != n) refuse();
}

Bytes raw(const CRYPTOAPI_BLOB& b) {
  check_element(b.pbData, b.cbData);
  return Bytes(b.pbData, b.pbData + b.cbData);
}

Bytes oid(LPCSTR text) {
  if (!text) refuse();
  Bytes c;
  if (!oid_contents(text, c)) refuse();
  return tlv(kOid, c);
}

// Two's-complement contents, big-endian, made minimal.
Bytes minimal_int(Bytes be) {
  if (be.empty()) refuse();
  size_t i = 0;
  while (i + 1 < be.size() && ((be[i] == 0x00 && !(be[i + 1] & 0x80)) || (be[i] == 0xFF && (be[i + 1] & 0x80)))) ++i;
  return tlv(kInt, be.data() + i, be.size() - i);
}

Bytes int_of(int64_t v) {
  Bytes be(8);
  for (int i = 7; i >= 0; --i) {
    be[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFF);
    v >>= 8;  // arithmetic shift keeps the sign
  }
  return minimal_int(be);
}

Bytes uint_of(DWORD v) { return int_of(static_cast<int64_t>(v)); }

// A serial blob, least significant byte first.
Bytes serial_of(const CRYPT_INTEGER_BLOB& b) {
  if (b.cbData == 0 || !b.pbData) refuse();
  Bytes be(b.pbData, b.pbData + b.cbData);
  std::reverse(be.begin(), be.end());
  return minimal_int(be);
}

Bytes algid(const CRYPT_ALGORITHM_IDENTIFIER& a) {
  Bytes c = oid(a.pszObjId);
  if (a.Parameters.cbData) append(c, raw(a.Parameters));
  return tlv(kSeq, c);
}

Bytes bit_string(const CRYPT_BIT_BLOB& b, uint8_t tag = kBits) {
  if ((b.cbData && !b.pbData) || b.cUnusedBits > 7 || (b.cbData == 0 && b.cUnusedBits)) refuse();
  Bytes c;
  c.push_back(static_cast<uint8_t>(b.cUnusedBits));
  if (b.cbData) {
    c.insert(c.end(), b.pbData, b.pbData + b.cbData);
    c.back() &= static_cast<uint8_t>(0xFF << b.cUnusedBits);
  }
  return tlv(tag, c);
}

// Named bits: trailing zero bits dropped.
Bytes named_bits(const CRYPT_BIT_BLOB& b) {
  if (b.cbData && !b.pbData) refuse();
  size_t n = b.cbData;
  while (n && b.pbData[n - 1] == 0) --n;
  Bytes c{0};
  if (n) {
    uint8_t last = b.pbData[n - 1];
    uint8_t unused = 0;
    while (!(last & (1u << unused))) ++unused;
    c[0] = unused;
    c.insert(c.end(), b.pbData, b.pbData + n);
  }
  return tlv(kBits, c);
}

Bytes name(const CERT_NAME_BLOB& b) {
  Bytes r = raw(b);
  if (r[0] != kSeq) refuse();
  return r;
}

Bytes spki(const CERT_PUBLIC_KEY_INFO& k) {
  Bytes c = algid(k.Algorithm);
  append(c, bit_string(k.PublicKey));
  return tlv(kSeq, c);
}

Bytes extension(const CERT_EXTENSION& e) {
  Bytes c = oid(e.pszObjId);
  if (e.fCritical) append(c, Bytes{kBool, 1, 0xFF});
  if (e.Value.cbData && !e.Value.pbData) refuse();
  append(c, tlv(kOctets, e.Value.pbData, e.Value.cbData));
  return tlv(kSeq, c);
}

Bytes extensions(DWORD n, const CERT_EXTENSION* arr) {
  if (n && !arr) refuse();
  Bytes c;
  for (DWORD i = 0; i < n; ++i) append(c, extension(arr[i]));
  return tlv(kSeq, c);
}

void two_digits(std::string& s, unsigned v) {
  s += static_cast<char>('0' + (v / 10) % 10);
  s += static_cast<char>('0' + v % 10);
}

Bytes time_of(const FILETIME& ft) {
  SYSTEMTIME st;
  if (!CSP_FileTimeToSystemTime(&ft, &st) || st.wYear > 9999) refuse();
  std::string s;
  bool utc = st.wYear >= 1950 && st.wYear <= 2049;
  if (utc) {
    two_digits(s, st.wYear % 100);
  } else {
    two_digits(s, st.wYear / 100);
    two_digits(s, st.wYear % 100);
  }
  for (unsigned v : {st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond}) two_digits(s, v);
  s += 'Z';
  return tlv(utc ? kUtc : kGenTime, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// SET OF: the encodings in ascending order.
Bytes set_of(std::vector<Bytes> items, uint8_t tag = kSet) {
  std::sort(items.begin(), items.end());
  Bytes c;
  for (const auto& i : items) append(c, i);
  return tlv(tag, c);
}

// UTF-8 of wide text; code points outside Unicode (or surrogates) are refused.
std::string utf8_checked(const wchar_t* p, size_t n) {
  std::wstring w(p, n);
  for (wchar_t ch : w) {
    auto c = static_cast<uint32_t>(ch);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) refuse();
  }
  return utf8_of(w);
}

Bytes encode(Type t, const void* info) {
  switch (t) {
    case Type::ToBeSigned: {
      const auto* ci = static_cast<const CERT_INFO*>(info);
      if (ci->dwVersion > CERT_V3) refuse();
      Bytes c;
      if (ci->dwVersion != CERT_V1) append(c, tlv(0xA0, uint_of(ci->dwVersion)));
      append(c, serial_of(ci->SerialNumber));
      append(c, algid(ci->SignatureAlgorithm));
      append(c, name(ci->Issuer));
      Bytes validity = time_of(ci->NotBefore);
      append(validity, time_of(ci->NotAfter));
      append(c, tlv(kSeq, validity));
      append(c, name(ci->Subject));
      append(c, spki(ci->SubjectPublicKeyInfo));
      if (ci->IssuerUniqueId.cbData) append(c, bit_string(ci->IssuerUniqueId, 0x81));
      if (ci->SubjectUniqueId.cbData) append(c, bit_string(ci->SubjectUniqueId, 0x82));
      if (ci->cExtension) append(c, tlv(0xA3, extensions(ci->cExtension, ci->rgExtension)));
      return tlv(kSeq, c);
    }
    case Type::RequestToBeSigned: {
      const auto* ri = static_cast<const CERT_REQUEST_INFO*>(info);
      if (ri->cAttribute && !ri->rgAttribute) refuse();
      Bytes c = uint_of(ri->dwVersion);
      append(c, name(ri->Subject));
      append(c, spki(ri->SubjectPublicKeyInfo));
      std::vector<Bytes> attrs;
      for (DWORD i = 0; i < ri->cAttribute; ++i) {
        const CRYPT_ATTRIBUTE& a = ri->rgAttribute[i];
        if (a.cValue && !a.rgValue) refuse();
        std::vector<Bytes> values;
        for (DWORD k = 0; k < a.cValue; ++k) values.push_back(raw(a.rgValue[k]));
        Bytes ac = oid(a.pszObjId);
        append(ac, set_of(std::move(values)));
        attrs.push_back(tlv(kSeq, ac));
      }
      append(c, set_of(std::move(attrs), 0xA0));
      return tlv(kSeq, c);
    }
    case Type::Extensions: {
      const auto* e = static_cast<const CERT_EXTENSIONS*>(info);
      return extensions(e->cExtension, e->rgExtension);
    }
    case Type::NameValue: {
      const auto* v = static_cast<const CERT_NAME_VALUE*>(info);
      if (v->dwValueType != CERT_RDN_UTF8_STRING || v->Value.cbData % sizeof(wchar_t) ||
          (v->Value.cbData && !v->Value.pbData))
        refuse();
      const auto* w = reinterpret_cast<const wchar_t*>(v->Value.pbData);
      size_t n = v->Value.cbData / sizeof(wchar_t);
      while (n && w[n - 1] == 0) --n;  // a terminator is not part of the text
      std::string s = utf8_checked(w, n);
      return tlv(kUtf8, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    case Type::AltName: {
      const auto* a = static_cast<const CERT_ALT_NAME_INFO*>(info);
      if (a->cAltEntry && !a->rgAltEntry) refuse();
      Bytes c;
      for (DWORD i = 0; i < a->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& e = a->rgAltEntry[i];
        if (e.dwAltNameChoice != CERT_ALT_NAME_DNS_NAME || !e.pwszDNSName) refuse();
        std::string s;
        for (const wchar_t* p = e.pwszDNSName; *p; ++p) {
          if (*p < 0 || *p > 0x7F) refuse();  // IA5String
          s += static_cast<char>(*p);
        }
        append(c, tlv(0x82, reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      }
      return tlv(kSeq, c);
    }
    case Type::KeyUsage:
      return named_bits(*static_cast<const CRYPT_BIT_BLOB*>(info));
    case Type::Policies: {
      const auto* p = static_cast<const CERT_POLICIES_INFO*>(info);
      if (p->cPolicyInfo && !p->rgPolicyInfo) refuse();
      Bytes c;
      for (DWORD i = 0; i < p->cPolicyInfo; ++i) {
        const CERT_POLICY_INFO& pi = p->rgPolicyInfo[i];
        if (pi.cPolicyQualifier) refuse();
        append(c, tlv(kSeq, oid(pi.pszPolicyIdentifier)));
      }
      return tlv(kSeq, c);
    }
    case Type::Integer:
      return int_of(*static_cast<const int*>(info));
    case Type::ChoiceOfTime:
      return time_of(*static_cast<const FILETIME*>(info));
    case Type::SequenceOfAny: {
      const auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(info);
      if (s->cValue && !s->rgValue) refuse();
      Bytes c;
      for (DWORD i = 0; i < s->cValue; ++i) append(c, raw(s->rgValue[i]));
      return tlv(kSeq, c);
    }
    case Type::EnhancedKeyUsage: {
      const auto* u = static_cast<const CTL_USAGE*>(info);
      if (u->cUsageIdentifier && !u->rgpszUsageIdentifier) refuse();
      Bytes c;
      for (DWORD i = 0; i < u->cUsageIdentifier; ++i) append(c, oid(u->rgpszUsageIdentifier[i]));
      return tlv(kSeq, c);
    }
    case Type::Template: {
      const auto* te = static_cast<const CERT_TEMPLATE_EXT*>(info);
      Bytes c = oid(te->pszObjId);
      append(c, uint_of(te->dwMajorVersion));
      if (te->fMinorVersion) append(c, uint_of(te->dwMinorVersion));
      return tlv(kSeq, c);
    }
    case Type::None:
      break;
  }
  refuse(AZU_CRYPT_E_ASN1_PDU_TYPE);
}

}  // namespace

bool req_encodes(LPCSTR type) { return type && type_of(type) != Type::None; }

BOOL req_encode(LPCSTR type, const void* info, BYTE* out, DWORD* pcb) {
  if (!info || !pcb) return fail(AZU_E_INVALIDARG);
  Bytes der;
  try {
    der = encode(type_of(type), info);
  } catch (const Refused& r) {
    return fail(r.status);
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
  if (der.size() > 0xFFFFFFFFu) return fail(AZU_CRYPT_E_ASN1_LARGE);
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

}  // namespace azu::capi
