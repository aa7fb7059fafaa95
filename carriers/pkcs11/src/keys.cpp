// Keys of the containers: the parameter-set OIDs, key-pair generation, object creation and
// deletion, the public key of a container name and the stored key data kept beside it.
#include <algorithm>
#include <cstring>
#include <new>

#include "azu/capi/capi.h"
#include "azu/support/trace.h"
#include "p11/p11.h"

namespace p11 {

// Usable only inside members that can see dll_, because the expansion reads dll_->library_path.
// name must be a string literal, since it is pasted onto the format text. The argument list is
// built only when call tracing is on, so a quiet run pays for one test. The do/while wrapper makes
// the macro a single statement under an if.
#define P11_BEFORE(name, ...)                                                                             \
  do {                                                                                                    \
    if (call_trace_on())                                                                                  \
      dbtrace_print(SUPPORT_TRACE_CALL, __func__, __LINE__, name "%scall from %s", arglist({__VA_ARGS__}).c_str(), \
                    dll_->library_path.c_str());                                                          \
  } while (0)
// The cast matches the %ld in the format, as CK_RV is an unsigned type.
#define P11_AFTER(name, rv) SUPPORT_TRACE(SUPPORT_TRACE_CALL, name " rv: %ld", static_cast<long>(rv))

const char kApplicationName[] = "RurudaRuz AZU";

namespace {

// Length of kApplicationName without its terminating zero; the two must change together. The same
// length is used to write and to search for data objects, so a mismatch between them would leave
// stored objects unfindable.
constexpr size_t kAppLen = 13;

// The attribute only borrows p: the buffer behind it must outlive the PKCS#11 call that takes the
// template. The const_cast is there because CK_ATTRIBUTE holds a plain void pointer even for input
// values. An empty value is passed as a null pointer with length zero.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
  return CK_ATTRIBUTE{t, n == 0 ? nullptr : const_cast<void*>(p), static_cast<CK_ULONG>(n)};
}

struct OidRow {
  const char* text;
};
// g_asn1OidArr: the parameter sets this carrier names, as dotted texts; their DER is the
// standard encoding of each.
constexpr OidRow g_asn1OidArr[] = {
    {"1.2.643.2.2.31.1"},    {"1.2.643.2.2.36.0"},    {"1.2.643.2.2.36.1"},    {"1.2.643.2.2.35.1"},
    {"1.2.643.2.2.35.2"},    {"1.2.643.2.2.35.3"},    {"1.2.643.7.1.2.1.1.1"}, {"1.2.643.7.1.2.1.1.2"},
    {"1.2.643.7.1.2.1.1.3"}, {"1.2.643.7.1.2.1.1.4"}, {"1.2.643.7.1.2.1.2.1"}, {"1.2.643.7.1.2.1.2.2"},
    {"1.2.643.7.1.2.1.2.3"}, {"1.2.643.7.1.1.2.2"},   {"1.2.643.7.1.1.2.3"},   {"1.2.840.10045.3.1.7"},
};

// Turns dotted text into a DER object identifier, or returns empty bytes for malformed text.
// std::stoull throws on a part that is not a number, so callers hand in only texts from
// g_asn1OidArr.
Bytes encode_oid(const std::string& text) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // The test is <= so that a trailing dot gets one more pass: "1.2." then yields an empty part and
  // is refused, as are "" and "1..2".
  while (pos <= text.size()) {
    size_t dot = text.find('.', pos);
    std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty()) return Bytes();
    arcs.push_back(std::stoull(part));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (arcs.size() < 2) return Bytes();
  Bytes body;
  auto put = [&body](uint64_t v) {
    // Ten bytes are enough for any 64-bit value at seven bits each.
    uint8_t tmp[10];
    int n = 0;
    // Splits the value into groups of seven bits, lowest first: 643 = 5 * 128 + 3 gives 3 and then
    // 5. A do/while is needed so that an arc of 0 still produces one byte.
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 0) body.push_back(static_cast<uint8_t>(tmp[--n] | (n != 0 ? 0x80 : 0)));
  };
  // DER folds the first two arcs into one number: 1.2 becomes 1 * 40 + 2 = 42, or 0x2A.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  // The length is a single byte, which is valid DER only while the body is shorter than 128 bytes;
  // the listed OIDs stay far below that.
  Bytes out{0x06, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// These three encodings serve two ends: gen_key writes one as CKA_GOSTR3411_PARAMS, and
// init_pubkey compares that attribute with the first to tell the 2001 algorithms from the 256-bit
// ones.
const Bytes kGostR3411_94 = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const Bytes kGostR3411_256 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const Bytes kGostR3411_512 = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// Reads a big-endian number. Each byte is widened to uint32_t before the shift, since shifting a
// promoted int by 24 could reach its sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool is_gost(uint32_t id) {
  switch (id) {
    case algid::kSig2001: case algid::kSig256: case algid::kSig512:
    case algid::kKx2001: case algid::kKx256: case algid::kKx512: return true;
    default: return false;
  }
}
bool is_ec(uint32_t id) { return id == algid::kEcdsa || id == algid::kEcdh; }
bool is_rsa(uint32_t id) { return id == algid::kRsaSign || id == algid::kRsaKx; }

// Encodes only texts found in the table; anything else gives empty bytes, which the key generators
// turn into kBadParam.
Bytes oid_text_to_der(const std::string& text) {
  for (const OidRow& r : g_asn1OidArr)
    if (text == r.text) return encode_oid(r.text);
  return Bytes();
}

std::string oid_der_to_text(const Bytes& der) {
  // The length byte must account for the whole buffer, so truncated input and trailing bytes are
  // both refused before the table is searched.
  if (der.size() < 2 || static_cast<size_t>(der[1]) + 2 != der.size()) return std::string();
  for (const OidRow& r : g_asn1OidArr)
    if (encode_oid(r.text) == der) return r.text;
  return std::string();
}

// Builds the 16-byte form that parse reads back. Permissions go first, most significant byte
// first: 0x01020304 is stored as 01 02 03 04. Byte 4 is 1 for key spec 1 and 0 otherwise, so any
// other spec comes back from parse as 2.
void StoredKeyParams::set(uint32_t perms, uint32_t spec) {
  permissions = perms;
  key_spec = spec;
  memset(bytes, 0, sizeof(bytes));
  bytes[0] = static_cast<uint8_t>(perms >> 24);
  bytes[1] = static_cast<uint8_t>(perms >> 16);
  bytes[2] = static_cast<uint8_t>(perms >> 8);
  bytes[3] = static_cast<uint8_t>(perms);
  bytes[4] = spec == 1 ? 1 : 0;
  ready = true;
}

bool StoredKeyParams::parse(const Bytes& value) {
  // Cleared first, so a failed parse never leaves the object marked ready from an earlier use.
  ready = false;
  // A longer value is accepted, but only its first 16 bytes are kept.
  if (value.size() < 16) return false;
  memcpy(bytes, value.data(), 16);
  permissions = be32(value.data());
  // Only the lowest bit of byte 4 counts; the other bits are ignored here, though they stay in
  // bytes.
  key_spec = (value[4] & 1) ? 1 : 2;
  ready = true;
  return true;
}

// ---- certificates ----

Bytes getSubjectFromCertInDER(const Bytes& der) {
  if (der.empty()) return Bytes();
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()));
  if (c == nullptr) return Bytes();
  // The subject blob points into memory owned by the context, so it has to be copied before the
  // context is freed.
  Bytes out(c->pCertInfo->Subject.pbData, c->pCertInfo->Subject.pbData + c->pCertInfo->Subject.cbData);
  CertFreeCertificateContext(c);
  return out;
}

// Returns the expiry as a FILETIME number, in 100-nanosecond steps since 1601. Zero means there
// was no certificate or it could not be decoded.
uint64_t getNotAfterTimeFromCertInDER(const Bytes& der) {
  if (der.empty()) return 0;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()));
  if (c == nullptr) return 0;
  uint64_t t = (uint64_t{c->pCertInfo->NotAfter.dwHighDateTime} << 32) | c->pCertInfo->NotAfter.dwLowDateTime;
  CertFreeCertificateContext(c);
  return t;
}

bool is_hsm_gen_arm_certificate(const Bytes& subject) {
  static const char kMark[] = "hsm_gen_arm";
  // A plain byte search over the encoded subject, without decoding its fields. The 11 leaves out
  // the terminating zero, which would not be present in a DER string.
  return std::search(subject.begin(), subject.end(), kMark, kMark + 11) != subject.end();
}

// ---- generation ----

Bytes Pkcs11TokenHandler::gen_cka_id(TPkcs11TokenSession_*, const std::string& name) {
  // The identifier is the name's bytes plus a zero byte: "ab" becomes 61 62 00. The session plays
  // no part, so the generators can call this before they test it for null.
  Bytes id(name.begin(), name.end());
  id.push_back(0);
  return id;
}

uint32_t Pkcs11TokenHandler::gen_key(TPkcs11TokenSession_* s, const std::string& name, uint32_t alg, int derive,
                                     const std::string& oid, CK_OBJECT_HANDLE* out) {
  Bytes id = gen_cka_id(s, name);
  // load_pubkey looks up a convertible name by CKA_ID and never by label. A container created
  // under such a name would be searched for by the converted identifier, not by the one made here,
  // so the name is refused.
  if (converter_->ConvertableToCkaID(name)) return kBadName;
  Bytes params = oid_text_to_der(oid);
  if (params.empty()) return kBadParam;
  // This mechanism covers both the 2001 and the 256-bit algorithms, which differ only in the hash
  // parameters below; the 512-bit case replaces it.
  CK_MECHANISM m{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
  const Bytes* hash_params = nullptr;
  switch (alg) {
    case algid::kSig2001: case algid::kKx2001: hash_params = &kGostR3411_94; break;
    case algid::kSig256: case algid::kKx256: hash_params = &kGostR3411_256; break;
    case algid::kSig512: case algid::kKx512:
      hash_params = &kGostR3411_512;
      m.mechanism = P11_CKM_GOSTR3410_512_KEY_PAIR_GEN;
      break;
    default: return kBadParam;
  }
  if (s == nullptr) return kBadParam;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE, drv = static_cast<CK_BBOOL>(derive & 0xFF);
  CK_ATTRIBUTE pub[] = {attr(CKA_LABEL, name.data(), name.size()), attr(CKA_ID, id.data(), id.size()),
                        attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &no, 1),
                        attr(CKA_GOSTR3410_PARAMS, params.data(), params.size()),
                        attr(CKA_GOSTR3411_PARAMS, hash_params->data(), hash_params->size())};
  // The private key gets the same label and CKA_ID as the public one. The shared identifier is
  // what later ties the pair together, because only the public handle is returned.
  CK_ATTRIBUTE priv[] = {attr(CKA_LABEL, name.data(), name.size()), attr(CKA_ID, id.data(), id.size()),
                         attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &yes, 1), attr(CKA_DERIVE, &drv, 1),
                         attr(CKA_SIGN, &yes, 1), attr(CKA_GOSTR3410_PARAMS, params.data(), params.size())};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  P11_BEFORE("C_GenerateKeyPair", s->session, m.mechanism, 6, 7);
  // The 6 and 7 are the lengths of the two templates and must follow any change to the arrays; the
  // trace line above repeats them.
  CK_RV rv = f()->C_GenerateKeyPair(s->session, &m, pub, 6, priv, 7, &hpub, &hpriv);
  P11_AFTER("C_GenerateKeyPair", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  *out = hpub;
  return 0;
}

uint32_t Pkcs11TokenHandler::gen_ecdsa_key(TPkcs11TokenSession_* s, const std::string& name, const std::string& oid,
                                           CK_OBJECT_HANDLE* out) {
  Bytes id = gen_cka_id(s, name);
  if (converter_->ConvertableToCkaID(name)) return kBadName;
  Bytes params = oid_text_to_der(oid);
  if (params.empty()) return kBadParam;
  if (s == nullptr) return kBadParam;
  CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_CLASS pc = CKO_PUBLIC_KEY, vc = CKO_PRIVATE_KEY;
  CK_KEY_TYPE kt = CKK_EC;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The curve is given only in the public template, as PKCS#11 expects for EC generation; the
  // token takes the private key's curve from there.
  CK_ATTRIBUTE pub[] = {attr(CKA_CLASS, &pc, sizeof(pc)), attr(CKA_LABEL, name.data(), name.size()),
                        attr(CKA_ID, id.data(), id.size()), attr(CKA_KEY_TYPE, &kt, sizeof(kt)),
                        attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &no, 1),
                        attr(CKA_EC_PARAMS, params.data(), params.size())};
  CK_ATTRIBUTE priv[] = {attr(CKA_CLASS, &vc, sizeof(vc)), attr(CKA_LABEL, name.data(), name.size()),
                         attr(CKA_ID, id.data(), id.size()), attr(CKA_KEY_TYPE, &kt, sizeof(kt)),
                         attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &yes, 1)};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  P11_BEFORE("C_GenerateKeyPair", s->session, m.mechanism, 7, 6);
  CK_RV rv = f()->C_GenerateKeyPair(s->session, &m, pub, 7, priv, 6, &hpub, &hpriv);
  P11_AFTER("C_GenerateKeyPair", rv);
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  *out = hpub;
  return 0;
}

uint32_t Pkcs11TokenHandler::gen_rsa_key(TPkcs11TokenSession_* s, const std::string& name, int64_t exponent,
                                         uint64_t bytes, CK_OBJECT_HANDLE* out) {
  if (s == nullptr) return kBadParam;
  Bytes id = gen_cka_id(s, name);
  uint8_t e[8];
  // Writes the exponent most significant byte first, as PKCS#11 big integers require: 65537
  // becomes 00 00 00 00 00 01 00 01. init_pubkey reads it back from the last four bytes.
  for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(static_cast<uint64_t>(exponent) >> (56 - 8 * i));
  // The caller gives the modulus size in bytes and the token wants bits: 256 becomes 2048.
  CK_ULONG bits = bytes * 8;
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_CLASS pc = CKO_PUBLIC_KEY, vc = CKO_PRIVATE_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE pub[] = {attr(CKA_CLASS, &pc, sizeof(pc)), attr(CKA_LABEL, name.data(), name.size()),
                        attr(CKA_ID, id.data(), id.size()), attr(CKA_KEY_TYPE, &kt, sizeof(kt)),
                        attr(CKA_TOKEN, &yes, 1), attr(CKA_ENCRYPT, &yes, 1), attr(CKA_PRIVATE, &no, 1),
                        attr(CKA_PUBLIC_EXPONENT, e, 8), attr(CKA_MODULUS_BITS, &bits, sizeof(bits))};
  CK_ATTRIBUTE priv[] = {attr(CKA_CLASS, &vc, sizeof(vc)), attr(CKA_LABEL, name.data(), name.size()),
                         attr(CKA_ID, id.data(), id.size()), attr(CKA_KEY_TYPE, &kt, sizeof(kt)),
                         attr(CKA_DECRYPT, &yes, 1), attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &yes, 1)};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  P11_BEFORE("C_GenerateKeyPair", s->session, m.mechanism, 9, 7);
  CK_RV rv = f()->C_GenerateKeyPair(s->session, &m, pub, 9, priv, 7, &hpub, &hpriv);
  P11_AFTER("C_GenerateKeyPair", rv);
  // Tested before the general mapping so that a token refusing a template value, such as a key
  // size it does not offer, is reported as unsupported.
  if (rv == CKR_ATTRIBUTE_VALUE_INVALID) return kUnsupported;
  if (rv != CKR_OK) return PKCS11_RV_TO_CSP_CODE(rv);
  *out = hpub;
  return 0;
}

// The new handle is only traced and not returned; a caller that needs the object must search for
// it. The buffers behind templ must still be alive here.
uint32_t Pkcs11TokenHandler::create_object(TPkcs11TokenSession_* s, std::vector<CK_ATTRIBUTE>& templ) {
  if (s == nullptr) return kBadParam;
  CK_OBJECT_HANDLE h = 0;
  P11_BEFORE("C_CreateObject", s->session, templ.size());
  CK_RV rv = f()->C_CreateObject(s->session, templ.data(), templ.size(), &h);
  SUPPORT_TRACE(SUPPORT_TRACE_CALL, "C_CreateObject rv: %ld, object handle: %lu", static_cast<long>(rv),
                static_cast<unsigned long>(h));
  return PKCS11_RV_TO_CSP_CODE(rv);
}

uint32_t Pkcs11TokenHandler::delete_object(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE obj) {
  if (s == nullptr) return kBadParam;
  P11_BEFORE("C_DestroyObject", s->session, obj);
  CK_RV rv = f()->C_DestroyObject(s->session, obj);
  P11_AFTER("C_DestroyObject", rv);
  // These two codes get their own results ahead of the general mapping; a stale or already
  // destroyed handle is reported as kNotFound.
  if (rv == CKR_FUNCTION_FAILED) return kNoSuchParam;
  if (rv == CKR_OBJECT_HANDLE_INVALID) return kNotFound;
  return PKCS11_RV_TO_CSP_CODE(rv);
}

uint32_t Pkcs11TokenHandler::delete_associated_pubkey_objects(TPkcs11TokenSession_* s, const PubKey& key) {
  CK_BBOOL yes = CK_TRUE;
  // No class is given, so the search returns everything on the token with this identifier,
  // whatever its kind.
  CK_ATTRIBUTE t[] = {attr(CKA_ID, key.cka_id.data(), key.cka_id.size()), attr(CKA_TOKEN, &yes, 1)};
  std::vector<CK_OBJECT_HANDLE> all;
  uint32_t st = list_objects(s, t, 2, all);
  if (st != 0) return st;
  if (all.empty()) return kNotFound;
  // The container leaves the listing first (its public key), then its private key goes, then
  // the other objects of the identifier, then our data object: a failure stops, and nothing that
  // is still listed has lost its private key.
  std::vector<CK_OBJECT_HANDLE> order;
  CK_OBJECT_HANDLE priv = 0;
  // A failed lookup is treated as having no private key to put early; if one was listed under the
  // identifier, it is still deleted with the rest.
  if (get_object_by_attr(s, kPrivateKey, kById, key.cka_id.data(), key.cka_id.size(), &priv) != 0) priv = 0;
  // The handle is used only if the fresh listing still contains it. Each step also skips handles
  // already queued, because destroying one twice would return an error and stop the loop.
  if (key.handle != 0 && std::find(all.begin(), all.end(), key.handle) != all.end()) order.push_back(key.handle);
  if (priv != 0 && std::find(order.begin(), order.end(), priv) == order.end()) order.push_back(priv);
  for (CK_OBJECT_HANDLE h : all)
    if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  // Data objects are matched by label and application name, since write_key_data gives them no
  // CKA_ID and the first search cannot see them.
  if (!key.label.empty()) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE d[] = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(CKA_LABEL, key.label.data(), key.label.size()),
                        attr(CKA_APPLICATION, kApplicationName, kAppLen), attr(CKA_TOKEN, &yes, 1)};
    std::vector<CK_OBJECT_HANDLE> data;
    // A failure of this search does not stop the deletion of the keys.
    if (list_objects(s, d, 4, data) == 0)
      for (CK_OBJECT_HANDLE h : data)
        if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  }
  for (CK_OBJECT_HANDLE h : order) {
    st = delete_object(s, h);
    if (st != 0) return st;
  }
  return 0;
}

// ---- stored key data ----

uint32_t Pkcs11TokenHandler::find_key_data(TPkcs11TokenSession_* s, const Bytes& label, CK_OBJECT_HANDLE* out) {
  // An empty label cannot identify a container, so it counts as having no stored data. When
  // several objects match, the first one listed is used.
  if (label.empty()) return kNotFound;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE d[] = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(CKA_LABEL, label.data(), label.size()),
                      attr(CKA_APPLICATION, kApplicationName, kAppLen), attr(CKA_TOKEN, &yes, 1)};
  std::vector<CK_OBJECT_HANDLE> found;
  uint32_t st = list_objects(s, d, 4, found);
  if (st != 0) return st;
  if (found.empty()) return kNotFound;
  *out = found[0];
  return 0;
}

// The two output values change only on success. A stored value too short to parse is reported as
// kNotFound, just like a missing object.
uint32_t Pkcs11TokenHandler::load_vada_key_data(TPkcs11TokenSession_* s, const Bytes& label, uint32_t& permissions,
                                                uint32_t& key_spec) {
  CK_OBJECT_HANDLE h = 0;
  uint32_t st = find_key_data(s, label, &h);
  if (st != 0) return st;
  Bytes v;
  st = read_object_attribute(s, h, kAttrValue, v);
  if (st != 0) return st;
  StoredKeyParams p;
  if (!p.parse(v)) return kNotFound;
  permissions = p.permissions;
  key_spec = p.key_spec;
  return 0;
}

uint32_t Pkcs11TokenHandler::write_key_data(TPkcs11TokenSession_* s, const PubKey& key, const Bytes& value) {
  if (key.label.empty()) return kBadParam;
  CK_OBJECT_HANDLE old = 0;
  uint32_t st = find_key_data(s, key.label, &old);
  // kNotFound is the normal case for a first write: old stays 0 and the code goes on to create the
  // object.
  if (st != 0 && st != kNotFound) return st;
  if (old != 0) {
    CK_ATTRIBUTE v = attr(CKA_VALUE, value.data(), value.size());
    P11_BEFORE("C_SetAttributeValue", s->session, old, value.size());
    CK_RV rv = f()->C_SetAttributeValue(s->session, old, &v, 1);
    P11_AFTER("C_SetAttributeValue", rv);
    // Any refusal to change the value in place falls through to replacement by a new object.
    if (rv == CKR_OK) return 0;
  }
  // A new object first, so that a failure leaves the old one; then the old one goes.
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::vector<CK_ATTRIBUTE> t = {attr(CKA_CLASS, &cls, sizeof(cls)), attr(CKA_LABEL, key.label.data(), key.label.size()),
                                 attr(CKA_TOKEN, &yes, 1), attr(CKA_VALUE, value.data(), value.size()),
                                 attr(CKA_PRIVATE, &no, 1), attr(CKA_APPLICATION, kApplicationName, kAppLen)};
  st = create_object(s, t);
  // With nothing to replace, the creation result is final. After a failed creation the old object
  // is left alone.
  if (st != 0 || old == 0) return st;
  return delete_object(s, old);
}

// ---- public keys ----

bool Pkcs11TokenHandler::is_same_name(const PubKey& key, const std::string& name) const {
  // A name can match in two ways: as a text form of the CKA_ID, or byte for byte as the label. A
  // convertible name that misses on the identifier is still tried as a label; an empty label
  // matches nothing.
  if (converter_->ConvertableToCkaID(name) && converter_->ConvertToCkaID(name) == key.cka_id) return true;
  return !key.label.empty() && key.label == Bytes(name.begin(), name.end());
}

// Returns a new PubKey that the caller must delete, or null with the reason in status. The handle
// is filled in last, as init_pubkey does not set it.
PubKey* Pkcs11TokenHandler::load_pubkey(TPkcs11TokenSession_* s, const std::string& name, const TPubkeyInitParams* init,
                                        uint32_t& status) {
  auto* key = new (std::nothrow) PubKey;
  if (key == nullptr) {
    status = kNoMemory;
    return nullptr;
  }
  CK_OBJECT_HANDLE h = 0;
  if (converter_->ConvertableToCkaID(name)) {
    Bytes id = converter_->ConvertToCkaID(name);
    status = get_object_by_attr(s, kPublicKey, kById, id.data(), id.size(), &h);
  } else {
    status = get_object_by_attr(s, kPublicKey, kByLabel, name.data(), name.size(), &h);
  }
  if (status == 0) status = init_pubkey(s, h, init, *key);
  if (status != 0) {
    delete key;
    return nullptr;
  }
  key->handle = h;
  return key;
}

// Fills key from the token object h. On an error key may be partly filled, which is why
// load_pubkey discards it.
uint32_t Pkcs11TokenHandler::init_pubkey(TPkcs11TokenSession_* s, CK_OBJECT_HANDLE h, const TPubkeyInitParams* init,
                                         PubKey& key) {
  if (h == 0) return kBadParam;
  std::vector<Bytes> v;
  uint32_t st = read_attributes(s, h, {CKA_ID, CKA_LABEL, CKA_KEY_TYPE}, v);
  if (st != 0) return st;
  // Results come in the order the attributes were requested. These must be taken out now, because
  // v is reused by the later reads.
  key.cka_id = v[0];
  key.label = v[1];
  // The private key and the related objects are found through this identifier, so a key without
  // one is refused.
  if (key.cka_id.empty()) return kBadKey;
  if (v[2].size() != sizeof(CK_KEY_TYPE)) return kBadKey;
  CK_KEY_TYPE type = 0;
  memcpy(&type, v[2].data(), sizeof(type));
  // Values supplied by the caller take the place of the stored ones and save the search on the
  // token.
  if (init != nullptr) {
    key.key_spec = init->key_spec;
    key.permissions = init->permissions;
  } else if (load_vada_key_data(s, key.label, key.permissions, key.key_spec) != 0) {
    // Without stored key data a key is an exchange key (keys made by other programs); an EC key is a
    // signature key, since agreement is not offered for EC keys.
    key.key_spec = type == CKK_EC ? 2 : 1;
    key.permissions = 0;
  }
  const bool exchange = key.key_spec == 1;
  if (type == CKK_EC) {
    key.alg_id = exchange ? algid::kEcdh : algid::kEcdsa;
    st = read_attributes(s, h, {CKA_EC_POINT, CKA_EC_PARAMS}, v);
    if (st != 0) return st;
    // The DER OCTET STRING of an uncompressed point, or the bare point.
    const Bytes& p = v[0];
    // 67 bytes are the tag 04, the length 0x41 = 65, the uncompressed marker 04 and 64 bytes of X
    // and Y. All three leading bytes are checked, and only the coordinates are kept, in the order
    // the token gave them.
    if (p.size() == 67 && p[0] == 0x04 && p[1] == 0x41 && p[2] == 0x04) {
      key.value.assign(p.begin() + 3, p.end());
    } else if (p.size() == 65 && p[0] == 0x04) {
      key.value.assign(p.begin() + 1, p.end());
    } else {
      return kBadKey;
    }
    key.param_oid = oid_der_to_text(v[1]);
    if (key.param_oid.empty()) return kBadParam;
    // A listed OID that is not this curve gives kBadKey, while an OID absent from the table has
    // already given kBadParam.
    if (key.param_oid != "1.2.840.10045.3.1.7") return kBadKey;
    key.param_set = 14;
    return 0;
  }
  if (type == CKK_RSA) {
    key.alg_id = exchange ? algid::kRsaKx : algid::kRsaSign;
    st = read_attributes(s, h, {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}, v);
    if (st != 0) return st;
    key.modulus = v[0];
    if (v[1].size() == 0) return kBadParam;
    CK_ULONG bits = 0;
    // The copy is bounded by both sizes, and bits starts at zero, so neither buffer is overrun
    // when the token returns an unexpected length.
    memcpy(&bits, v[1].data(), std::min(v[1].size(), sizeof(bits)));
    key.modulus_bits = static_cast<uint32_t>(bits);
    uint32_t e = 0;
    // Only the last four bytes are used, which skips leading zeros: 00 00 00 00 00 01 00 01 gives
    // 0x00010001 = 65537. A shorter value is read whole.
    size_t from = v[2].size() > 4 ? v[2].size() - 4 : 0;
    for (size_t i = from; i < v[2].size(); ++i) e = (e << 8) | v[2][i];
    key.public_exponent = static_cast<int32_t>(e);
    if (key.modulus.empty() || key.modulus_bits == 0 || e == 0) return kBadParam;
    return 0;
  }
  st = read_attributes(s, h, {CKA_VALUE, CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS}, v);
  if (st != 0) return st;
  const bool is2001 = v[2] == kGostR3411_94;
  key.param_oid = oid_der_to_text(v[1]);
  if (key.param_oid.empty()) return kBadParam;
  struct Row {
    const char* oid;
    uint32_t set, kx, sig;
  };
  // The older parameter sets serve both the 2001 and the 256-bit algorithms, so the hash OID
  // decides between them. The later rows name their algorithm outright and ignore this choice.
  const uint32_t kx = is2001 ? algid::kKx2001 : algid::kKx256, sig = is2001 ? algid::kSig2001 : algid::kSig256;
  // Different OIDs may share a set number: 1.2.643.2.2.35.1, 1.2.643.2.2.36.0 and
  // 1.2.643.7.1.2.1.1.2 all give 2. The number alone therefore cannot restore the OID, which is
  // kept in param_oid.
  const Row rows[] = {{"1.2.643.2.2.35.1", 2, kx, sig},
                      {"1.2.643.2.2.36.0", 2, kx, sig},
                      {"1.2.643.2.2.35.2", 1, kx, sig},
                      {"1.2.643.2.2.35.3", 3, kx, sig},
                      {"1.2.643.2.2.36.1", 3, kx, sig},
                      {"1.2.643.7.1.2.1.1.1", 4, algid::kKx256, algid::kSig256},
                      {"1.2.643.7.1.2.1.1.2", 2, algid::kKx256, algid::kSig256},
                      {"1.2.643.7.1.2.1.1.3", 1, algid::kKx256, algid::kSig256},
                      {"1.2.643.7.1.2.1.1.4", 3, algid::kKx256, algid::kSig256},
                      {"1.2.643.7.1.2.1.2.1", 9, algid::kKx512, algid::kSig512},
                      {"1.2.643.7.1.2.1.2.2", 10, algid::kKx512, algid::kSig512},
                      {"1.2.643.7.1.2.1.2.3", 11, algid::kKx512, algid::kSig512}};
  const Row* row = nullptr;
  for (const Row& r : rows)
    if (key.param_oid == r.oid) row = &r;
  // Reached by OIDs that g_asn1OidArr knows but that have no row here, such as 1.2.643.7.1.1.2.2.
  if (row == nullptr) return kBadKey;
  key.param_set = row->set;
  key.alg_id = exchange ? row->kx : row->sig;
  // X and Y are each reversed: the token keeps them least significant byte first.
  const size_t coord = key.alg_id == algid::kKx512 || key.alg_id == algid::kSig512 ? 64 : 32;
  // The value must be exactly X and Y: 64 bytes for the 2001 and 256-bit algorithms, 128 for the
  // 512-bit ones. The two reversals below rely on this length.
  if (v[0].size() != 2 * coord) return kBadKey;
  key.value = v[0];
  std::reverse(key.value.begin(), key.value.begin() + coord);
  std::reverse(key.value.begin() + coord, key.value.end());
  return 0;
}

// ---- files ----

Pkcs11File* Pkcs11TokenHandler::open_file(TPkcs11TokenSession_* s, TRdrFileNumber n, uint32_t& status) {
  // Both certificate numbers share one class, and init receives the key but not the file number.
  // Any other number gives kNotFound without allocating.
  Pkcs11File* f = nullptr;
  if (n == RDR_FILE_CERTIFICATE_KX || n == RDR_FILE_CERTIFICATE_SIG) {
    f = new (std::nothrow) Pkcs11CertFile(s, this);
  } else if (n == RDR_FILE_EXTENSIONS) {
    f = new (std::nothrow) Pkcs11ExtFile(s, this);
  } else {
    status = kNotFound;
    return nullptr;
  }
  status = f == nullptr ? kInternal : 0;
  return f;
}

// Creates the file object through the handler and then initialises it; if init fails, the object
// is deleted here and the reason is left in status. On success the caller owns the result.
Pkcs11File* Pkcs11File::open(TPkcs11TokenSession_* s, Pkcs11TokenHandler* h, uint32_t mode, const PubKey& key,
                             TRdrFileNumber n, uint32_t& status) {
  Pkcs11File* f = h->open_file(s, n, status);
  if (f == nullptr) return nullptr;
  status = f->init(mode, key);
  if (status != 0) {
    delete f;
    return nullptr;
  }
  return f;
}

}  // namespace p11
