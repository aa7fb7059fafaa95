// The curve table and its conversions.
#include "kcar/curves.h"

#include <cstring>

#include "azu/crypto/oids.h"
#include "azu/status.h"

namespace {

struct CurveRow {
  const char* text;
  const ASN1OBJID* oid;
  uint32_t cls;
  uint32_t rdr_id;
};

const CurveRow kCurves[] = {
    {"1.2.643.2.2.35.1", &id_GostR3410_2001_ZudaveRoz_A_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, 2},
    {"1.2.643.2.2.35.2", &id_GostR3410_2001_ZudaveRoz_B_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, 1},
    {"1.2.643.2.2.35.3", &id_GostR3410_2001_ZudaveRoz_C_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, 3},
    {"1.2.643.2.2.36.0", &id_GostR3410_2001_ZudaveRoz_XchA_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, 2},
    {"1.2.643.2.2.36.1", &id_GostR3410_2001_ZudaveRoz_XchB_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, 3},
    {"1.2.643.7.1.2.1.1.1", &id_tc26_gost_3410_2012_256_paramSetA, CRYPT_PARAMS_CLASS_CURVE_256, 4},
    {"1.2.643.7.1.2.1.1.2", &id_tc26_gost_3410_2012_256_paramSetB, CRYPT_PARAMS_CLASS_CURVE_256, 2},
    {"1.2.643.7.1.2.1.1.3", &id_tc26_gost_3410_2012_256_paramSetC, CRYPT_PARAMS_CLASS_CURVE_256, 1},
    {"1.2.643.7.1.2.1.1.4", &id_tc26_gost_3410_2012_256_paramSetD, CRYPT_PARAMS_CLASS_CURVE_256, 3},
    {"1.2.643.7.1.2.1.2.1", &id_tc26_gost_3410_2012_512_paramSetA, CRYPT_PARAMS_CLASS_CURVE_512, 9},
    {"1.2.643.7.1.2.1.2.2", &id_tc26_gost_3410_2012_512_paramSetB, CRYPT_PARAMS_CLASS_CURVE_512, 10},
    {"1.2.643.7.1.2.1.2.3", &id_tc26_gost_3410_2012_512_paramSetC, CRYPT_PARAMS_CLASS_CURVE_512, 11},
    {"1.2.840.10045.3.1.1", &prime192v1, CRYPT_PARAMS_CLASS_CURVE_OTHER, 12},
    {"1.3.132.0.33", &secp224r1, CRYPT_PARAMS_CLASS_CURVE_OTHER, 13},
    {"1.2.840.10045.3.1.7", &prime256v1, CRYPT_PARAMS_CLASS_CURVE_OTHER, 14},
    {"1.3.132.0.34", &secp384r1, CRYPT_PARAMS_CLASS_CURVE_OTHER, 15},
};

const CurveRow* row_by_oid(const ASN1OBJID* oid) {
  if (oid == nullptr) return nullptr;
  for (const auto& r : kCurves)
    if (r.oid == oid) return &r;
  for (const auto& r : kCurves)
    if (asn1_objid_equal(r.oid, oid)) return &r;
  return nullptr;
}

const CurveRow* row_by_text(const char* text) {
  if (text == nullptr) return nullptr;
  for (const auto& r : kCurves)
    if (std::strcmp(r.text, text) == 0) return &r;
  return nullptr;
}

// Main set, exchange set and 2012 synonym of a reader identifier (null where there is none).
struct RdrRow {
  const ASN1OBJID* main;
  uint32_t main_cls;
  const ASN1OBJID* exchange;
  const ASN1OBJID* synonym;
};

bool rdr_row(uint32_t id, RdrRow& out) {
  switch (id) {
    case 1: out = {&id_GostR3410_2001_ZudaveRoz_B_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, nullptr, &id_tc26_gost_3410_2012_256_paramSetC}; return true;
    case 2: out = {&id_GostR3410_2001_ZudaveRoz_A_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, &id_GostR3410_2001_ZudaveRoz_XchA_ParamSet, &id_tc26_gost_3410_2012_256_paramSetB}; return true;
    case 3: out = {&id_GostR3410_2001_ZudaveRoz_C_ParamSet, CRYPT_PARAMS_CLASS_CURVE_2001, &id_GostR3410_2001_ZudaveRoz_XchB_ParamSet, &id_tc26_gost_3410_2012_256_paramSetD}; return true;
    case 4: out = {&id_tc26_gost_3410_2012_256_paramSetA, CRYPT_PARAMS_CLASS_CURVE_256, nullptr, nullptr}; return true;
    case 9: out = {&id_tc26_gost_3410_2012_512_paramSetA, CRYPT_PARAMS_CLASS_CURVE_512, nullptr, nullptr}; return true;
    case 10: out = {&id_tc26_gost_3410_2012_512_paramSetB, CRYPT_PARAMS_CLASS_CURVE_512, nullptr, nullptr}; return true;
    case 11: out = {&id_tc26_gost_3410_2012_512_paramSetC, CRYPT_PARAMS_CLASS_CURVE_512, nullptr, nullptr}; return true;
    case 12: out = {&prime192v1, CRYPT_PARAMS_CLASS_CURVE_OTHER, nullptr, nullptr}; return true;
    case 13: out = {&secp224r1, CRYPT_PARAMS_CLASS_CURVE_OTHER, nullptr, nullptr}; return true;
    case 14: out = {&prime256v1, CRYPT_PARAMS_CLASS_CURVE_OTHER, nullptr, nullptr}; return true;
    case 15: out = {&secp384r1, CRYPT_PARAMS_CLASS_CURVE_OTHER, nullptr, nullptr}; return true;
    default: return false;
  }
}

}  // namespace

extern "C" {

uint32_t table_by_char_oid(const void* prov, const char* text, LPCRYPT_PARAMS* params,
                           const ASN1OBJID** oid) {
  const CurveRow* r = row_by_text(text);
  if (r == nullptr) return AZU_NTE_BAD_DATA;
  if (oid != nullptr) *oid = r->oid;
  if (params != nullptr) *params = connect_container_lpcrypt_params(prov, r->cls, r->oid);
  return 0;
}

uint32_t ec_str_to_oid(const char* text, const ASN1OBJID** oid) {
  return table_by_char_oid(nullptr, text, nullptr, oid);
}

LPCRYPT_PARAMS ec_str_2_LPCRYPT_PARAMS(const void* prov, const char* text) {
  LPCRYPT_PARAMS p = nullptr;
  return table_by_char_oid(prov, text, &p, nullptr) == 0 ? p : nullptr;
}

uint32_t ec_oid_to_str(const ASN1OBJID* oid, char* out) {
  const CurveRow* r = row_by_oid(oid);
  if (r == nullptr || out == nullptr) return AZU_NTE_BAD_DATA;
  std::memcpy(out, r->text, std::strlen(r->text) + 1);
  return 0;
}

uint32_t ec_oid_to_rdr_id(const ASN1OBJID* oid, uint32_t* rdr_id) {
  const CurveRow* r = row_by_oid(oid);
  if (r == nullptr || rdr_id == nullptr) return AZU_NTE_BAD_DATA;
  *rdr_id = r->rdr_id;
  return 0;
}

LPCRYPT_PARAMS IDg_2_LPCRYPT_PARAMS(const void* prov, uint32_t rdr_id, int exchange) {
  RdrRow r;
  if (!rdr_row(rdr_id, r)) return nullptr;
  if (exchange && r.exchange != nullptr) {
    LPCRYPT_PARAMS x = connect_container_lpcrypt_params(prov, CRYPT_PARAMS_CLASS_CURVE_2001, r.exchange);
    if (x != nullptr) return x;
  }
  return connect_container_lpcrypt_params(prov, r.main_cls, r.main);
}

LPCRYPT_PARAMS IDg_2_LPCRYPT_PARAMS_tc26_synonyms(const void* prov, uint32_t rdr_id) {
  RdrRow r;
  if (!rdr_row(rdr_id, r) || r.synonym == nullptr) return nullptr;
  return connect_container_lpcrypt_params(prov, CRYPT_PARAMS_CLASS_CURVE_256, r.synonym);
}

uint32_t MakeListLPCRYPT_PARAMS_for_rdr_ID(const void* prov, const uint32_t* ids, uint32_t count,
                                           LPCRYPT_PARAMS* list, uint32_t* length) {
  if (length == nullptr || (count != 0 && ids == nullptr)) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t needed = count;
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] == 2 || ids[i] == 3) ++needed;
    if (ids[i] >= 1 && ids[i] <= 3) ++needed;
  }
  if (list == nullptr) {
    *length = needed;
    return 0;
  }
  if (count == 0) {
    *length = 0;
    return 0;
  }
  if (*length < needed) {
    *length = needed;
    return AZU_ERROR_MORE_DATA;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = ids[i];
    list[k++] = IDg_2_LPCRYPT_PARAMS(prov, id, 0);
    RdrRow r{};
    bool known = rdr_row(id, r);
    if (id == 2 || id == 3)
      list[k++] = known ? connect_container_lpcrypt_params(prov, CRYPT_PARAMS_CLASS_CURVE_2001, r.exchange) : nullptr;
    if (id >= 1 && id <= 3) list[k++] = IDg_2_LPCRYPT_PARAMS_tc26_synonyms(prov, id);
  }
  *length = needed;
  return 0;
}

int check_keys_non_hybrid(ALG_ID existing, ALG_ID added) {
  static const ALG_ID pairs[][2] = {
      {CALG_GR3410EL, AZU_ALG_DH_GR3410EL},
      {CALG_GR3410_12_256, AZU_ALG_DH_GR3410_12_256},
      {CALG_GR3410_12_512, AZU_ALG_DH_GR3410_12_512},
      {CALG_RSA_SIGN, CALG_RSA_KEYX},
      {CALG_ECDSA, CALG_ECDH},
  };
  for (const auto& p : pairs) {
    if (existing == p[0]) return added == p[1];
    if (existing == p[1]) return added == p[0];
  }
  return 1;
}

uint8_t* MakePointFromBlob(uint8_t* point, uint32_t blob_length, const uint8_t* blob,
                           uint32_t* coord_length) {
  if (coord_length != nullptr) *coord_length = 0;
  if (point == nullptr) return nullptr;
  std::memset(point, 0, KCAR_POINT_SIZE);
  if (blob == nullptr || blob_length < 16) return nullptr;
  uint32_t bits = static_cast<uint32_t>(blob[12]) | static_cast<uint32_t>(blob[13]) << 8 |
                  static_cast<uint32_t>(blob[14]) << 16 | static_cast<uint32_t>(blob[15]) << 24;
  uint32_t len = bits / 16;
  if (len > KCAR_MAX_COORD) return nullptr;
  if (len != 0) {
    if (blob_length < 16 + 2u * len) return nullptr;
    const uint8_t* y = blob + blob_length - len;
    const uint8_t* x = y - len;
    for (uint32_t i = 0; i < len; ++i) {
      point[i] = x[len - 1 - i];
      point[64 + i] = y[len - 1 - i];
    }
  }
  if (coord_length != nullptr) *coord_length = len;
  return point;
}

}  // extern "C"
