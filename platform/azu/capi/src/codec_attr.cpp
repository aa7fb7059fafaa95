// Encoders of message parts: one attribute (type and SET OF already encoded values) and a
// ContentInfo whose content is a SEQUENCE of already encoded elements; the signature algorithm
// entries of CryptFindOIDInfo.
#include <algorithm>

#include "azu/capi/capi_msg.h"
#include "codec_attr.h"

namespace azu::capi {
namespace {

using Bytes = std::vector<uint8_t>;


// One whole DER element (tag, length, contents, nothing after it).
bool whole_element(const uint8_t* p, size_t n) {
  if (!p || n == 0) return false;
  asn1::Header h;
  return asn1::parse_header(p, n, h, false, true) == ASN1_OK && h.header_len + h.content_len == n;
}

// Attribute ::= SEQUENCE { type OID, values SET OF ANY }, the values in DER set order.
DWORD attribute(const CRYPT_ATTRIBUTE& a, Bytes& der) {
  Bytes oid;
  if (!a.pszObjId || !oid_contents(a.pszObjId, oid)) return AZU_E_INVALIDARG;
  if (a.cValue && !a.rgValue) return AZU_E_INVALIDARG;
  std::vector<Bytes> values;
  for (DWORD i = 0; i < a.cValue; ++i) {
    const CRYPT_ATTR_BLOB& v = a.rgValue[i];
    if (!whole_element(v.pbData, v.cbData)) return AZU_E_INVALIDARG;
    values.emplace_back(v.pbData, v.pbData + v.cbData);
  }
  std::sort(values.begin(), values.end());
  Bytes set;
  for (const auto& v : values) set.insert(set.end(), v.begin(), v.end());
  Bytes c = tlv(0x06, oid);
  Bytes s = tlv(0x31, set);
  c.insert(c.end(), s.begin(), s.end());
  der = tlv(0x30, c);
  return 0;
}

// ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SEQUENCE OF ANY }; with no
// elements the content is left out.
DWORD content_info(const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY& ci, Bytes& der) {
  Bytes oid;
  if (!ci.pszObjId || !oid_contents(ci.pszObjId, oid)) return AZU_E_INVALIDARG;
  if (ci.cValue && !ci.rgValue) return AZU_E_INVALIDARG;
  Bytes c = tlv(0x06, oid);
  if (ci.cValue) {
    Bytes seq;
    for (DWORD i = 0; i < ci.cValue; ++i) {
      const CRYPT_DER_BLOB& v = ci.rgValue[i];
      if (!whole_element(v.pbData, v.cbData)) return AZU_E_INVALIDARG;
      seq.insert(seq.end(), v.pbData, v.pbData + v.cbData);
    }
    Bytes x = tlv(0xA0, tlv(0x30, seq));
    c.insert(c.end(), x.begin(), x.end());
  }
  der = tlv(0x30, c);
  return 0;
}

}  // namespace

DWORD encode_attribute(const CRYPT_ATTRIBUTE& a, std::vector<uint8_t>& der) { return attribute(a, der); }

bool attr_encodes(LPCSTR type) {
  auto v = reinterpret_cast<uintptr_t>(type);
  return v == 22 || v == 23;
}

BOOL attr_encode(LPCSTR type, const void* info, BYTE* out, DWORD* pcb) {
  if (!info || !pcb || !attr_encodes(type)) return fail(AZU_E_INVALIDARG);
  Bytes der;
  try {
    DWORD st = reinterpret_cast<uintptr_t>(type) == 22
                   ? attribute(*static_cast<const CRYPT_ATTRIBUTE*>(info), der)
                   : content_info(*static_cast<const CRYPT_CONTENT_INFO_SEQUENCE_OF_ANY*>(info), der);
    if (st) return fail(st);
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

namespace {


struct SignRow {
  const char* oid;
  const wchar_t* name;
  ALG_ID hash;
  DWORD key;  // stays addressable: ExtraInfo points at it
};

SignRow sign_rows[] = {
    {"1.2.643.2.2.3", L"GOST R 34.11-94/34.10-2001", CALG_GR3411, CALG_GR3410EL},
    {"1.2.643.7.1.1.3.2", L"GOST R 34.11-2012/34.10-2012 256", CALG_GR3411_2012_256, CALG_GR3410_12_256},
    {"1.2.643.7.1.1.3.3", L"GOST R 34.11-2012/34.10-2012 512", CALG_GR3411_2012_512, CALG_GR3410_12_512},
    {"1.2.840.113549.1.1.4", L"md5RSA", CALG_MD5, CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.5", L"sha1RSA", CALG_SHA1, CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.11", L"sha256RSA", CALG_SHA_256, CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.12", L"sha384RSA", CALG_SHA_384, CALG_RSA_SIGN},
    {"1.2.840.113549.1.1.13", L"sha512RSA", CALG_SHA_512, CALG_RSA_SIGN},
};

const CRYPT_OID_INFO* sign_infos() {
  static const auto* table = [] {
    constexpr size_t kRows = sizeof(sign_rows) / sizeof(sign_rows[0]);
    static CRYPT_OID_INFO infos[kRows];
    for (size_t i = 0; i < kRows; ++i) {
      CRYPT_OID_INFO& o = infos[i];
      o.cbSize = sizeof(CRYPT_OID_INFO);
      o.pszOID = sign_rows[i].oid;
      o.pwszName = sign_rows[i].name;
      o.dwGroupId = CRYPT_SIGN_ALG_OID_GROUP_ID;
      o.Algid = sign_rows[i].hash;
      o.ExtraInfo.cbData = sizeof(DWORD);
      o.ExtraInfo.pbData = reinterpret_cast<BYTE*>(&sign_rows[i].key);
    }
    return infos;
  }();
  return table;
}

}  // namespace

extern "C" PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD key_type, void* key, DWORD group) {
  if (key_type != CRYPT_OID_INFO_SIGN_KEY || !key || (group != 0 && group != CRYPT_SIGN_ALG_OID_GROUP_ID))
    return nullptr;
  const auto* algs = static_cast<const ALG_ID*>(key);
  const CRYPT_OID_INFO* infos = sign_infos();
  for (size_t i = 0; i < sizeof(sign_rows) / sizeof(sign_rows[0]); ++i)
    if (sign_rows[i].hash == algs[0] && sign_rows[i].key == algs[1]) return &infos[i];
  return nullptr;
}
