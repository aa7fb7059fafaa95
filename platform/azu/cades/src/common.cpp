/*
 * Builds DER records as byte vectors and reads a message signer through CryptoAPI. Nested records
 * are composed inside out: content is appended first, then wrapped by tlv, which computes the
 * length. read_signer takes one flat copy of the signer record, and the Signer lookups, the
 * certificate match and the CAdES-C input all work from that copy. Errors travel as Failure,
 * except in signing_cert_matches, which turns them into a false result. Certificate contexts and
 * stores returned from here belong to the caller.
 */
#include "internal.h"

#include <cstring>

#include "azu/status.h"

namespace azu::cades {

// Declared noreturn in the header, so callers go on without a return after it and may rely on the
// checked condition.
void fail_with(DWORD error) { throw Failure{error}; }

// ---- DER ----

Bytes tlv(uint8_t tag, const uint8_t* p, size_t n) {
  Bytes out{tag};
  // Lengths below 128 take one byte. Longer ones take a count byte with the top bit set, then the
  // length in big-endian order without leading zeros: n = 300 gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    append(out, len);
  }
  if (n) out.insert(out.end(), p, p + n);
  return out;
}

Bytes tlv(uint8_t tag, const Bytes& content) { return tlv(tag, content.data(), content.size()); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes oid_element(const std::string& dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  bool digits = false;
  // The added dot closes the last arc, so every arc is stored by the same branch. An empty arc, as
  // in "1..2" or an empty string, arrives at a dot without digits and fails.
  for (char c : dotted + ".") {
    if (c == '.') {
      if (!digits) fail_with(AZU_E_INVALIDARG);
      arcs.push_back(v);
      v = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else {
      fail_with(AZU_E_INVALIDARG);
    }
  }
  if (arcs.size() < 2) fail_with(AZU_E_INVALIDARG);
  Bytes content;
  auto put = [&](uint64_t arc) {
    Bytes b{static_cast<uint8_t>(arc & 0x7F)};
    for (arc >>= 7; arc; arc >>= 7) b.insert(b.begin(), static_cast<uint8_t>(0x80 | (arc & 0x7F)));
    append(content, b);
  };
  // The first two arcs share one number. For "1.2.840" this puts 42 (2A), then 840 as 86 48, since
  // 840 = 6 * 128 + 72 and all bytes but the last carry the top bit.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return tlv(0x06, content);
}

Bytes attribute(const char* oid, const Bytes& value) {
  Bytes c = oid_element(oid);
  append(c, tlv(0x31, value));
  return tlv(0x30, c);
}

Bytes without_header(const Bytes& element) {
  azu::pki::DerElement e;
  // The total must equal the input size, so trailing bytes after the element are refused rather
  // than silently dropped.
  if (!azu::pki::der_read(element.data(), element.data() + element.size(), e) || e.total() != element.size()) {
    fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  }
  return Bytes(e.content, e.content + e.length);
}

std::vector<azu::pki::DerElement> children_of(const uint8_t* p, size_t n, uint8_t tag) {
  azu::pki::DerElement e;
  std::vector<azu::pki::DerElement> kids;
  if (!azu::pki::der_read(p, p + n, e) || e.total() != n || e.tag != tag || !azu::pki::der_children(e, kids)) {
    fail_with(AZU_CRYPT_E_ASN1_BADTAG);
  }
  return kids;
}

Bytes bytes_of(const azu::pki::DerElement& e) { return Bytes(e.start, e.start + e.total()); }

// ---- Hashes ----

Bytes hash_of(const std::string& oid, const uint8_t* p, size_t n) {
  const ALG_ID alg = CertOIDToAlgId(oid.c_str());
  if (!alg) fail_with(AZU_NTE_BAD_ALGID);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) fail_with(CSP_GetLastError());
  HCRYPTHASH h = 0;
  Bytes out;
  DWORD cb = 0;
  DWORD err = 0;
  if (!CryptCreateHash(prov, alg, 0, 0, &h) || !CryptHashData(h, p, static_cast<DWORD>(n), 0) ||
      !CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0)) {
    // The error is kept in err because the cleanup calls below may overwrite the last error. The
    // throw waits until the hash and the provider are released.
    err = CSP_GetLastError();
  } else {
    out.resize(cb);
    if (!CryptGetHashParam(h, HP_HASHVAL, out.data(), &cb, 0)) err = CSP_GetLastError();
  }
  if (h) CryptDestroyHash(h);
  CryptReleaseContext(prov, 0);
  if (err) fail_with(err);
  return out;
}

Bytes hash_of(const std::string& oid, const Bytes& data) { return hash_of(oid, data.data(), data.size()); }

// ---- The signer ----

namespace {
const CRYPT_ATTRIBUTE* find(const CRYPT_ATTRIBUTES& attrs, const char* oid) {
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    if (attrs.rgAttr[i].pszObjId && std::strcmp(attrs.rgAttr[i].pszObjId, oid) == 0) return &attrs.rgAttr[i];
  }
  return nullptr;
}
}  // namespace

const CRYPT_ATTRIBUTE* Signer::signed_attr(const char* oid) const { return find(info->AuthAttrs, oid); }
const CRYPT_ATTRIBUTE* Signer::unsigned_attr(const char* oid) const { return find(info->UnauthAttrs, oid); }

Bytes Signer::unsigned_value(const char* oid) const {
  const CRYPT_ATTRIBUTE* a = unsigned_attr(oid);
  if (a == nullptr || a->cValue == 0) return {};
  return Bytes(a->rgValue[0].pbData, a->rgValue[0].pbData + a->rgValue[0].cbData);
}

Bytes Signer::unsigned_attribute(const char* oid) const {
  const CRYPT_ATTRIBUTE* a = unsigned_attr(oid);
  if (a == nullptr) return {};
  Bytes values;
  // All values are joined in their stored order, without sorting, so the SET content repeats what
  // the decoder holds.
  for (DWORD i = 0; i < a->cValue; ++i) values.insert(values.end(), a->rgValue[i].pbData, a->rgValue[i].pbData + a->rgValue[i].cbData);
  Bytes c = oid_element(oid);
  append(c, tlv(0x31, values));
  return tlv(0x30, c);
}

Signer read_signer(HCRYPTMSG msg, DWORD index) {
  Signer s;
  DWORD cb = 0;
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, nullptr, &cb)) fail_with(CSP_GetLastError());
  // The record holds pointers, so the buffer is made of uint64_t for alignment. The division
  // rounds down and the extra element covers the rest: cb = 100 gives 13 elements, 104 bytes. info
  // points into this buffer, so block must not be resized while info is in use.
  s.block.resize(cb / sizeof(uint64_t) + 1);
  if (!CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, s.block.data(), &cb)) fail_with(CSP_GetLastError());
  s.info = reinterpret_cast<const CMSG_SIGNER_INFO*>(s.block.data());
  s.signature.assign(s.info->EncryptedHash.pbData, s.info->EncryptedHash.pbData + s.info->EncryptedHash.cbData);
  s.digest_oid = s.info->HashAlgorithm.pszObjId ? s.info->HashAlgorithm.pszObjId : "";
  return s;
}

PCCERT_CONTEXT find_signer_cert(HCRYPTMSG msg, const CMSG_SIGNER_INFO& info, HCERTSTORE extra) {
  CERT_INFO id{};
  id.Issuer = info.Issuer;
  id.SerialNumber = info.SerialNumber;
  // A lookup that misses sets the last error, even when extra then supplies the certificate.
  // Restoring the saved value keeps the search invisible to the caller's error reporting.
  const DWORD saved = CSP_GetLastError();
  PCCERT_CONTEXT found = nullptr;
  HCERTSTORE store = AzuMsgOpenCertStore(msg);
  if (store) {
    found = CertGetSubjectCertificateFromStore(store, X509_ASN_ENCODING, &id);
    CertCloseStore(store, 0);
  }
  if (!found && extra) found = CertGetSubjectCertificateFromStore(extra, X509_ASN_ENCODING, &id);
  CSP_SetLastError(saved);
  return found;
}

bool signing_cert_matches(const Signer& s, PCCERT_CONTEXT cert, bool& missing) {
  const CRYPT_ATTRIBUTE* v2 = s.signed_attr(szOID_aa_signingCertificateV2);
  const CRYPT_ATTRIBUTE* v1 = v2 ? nullptr : s.signed_attr(szOID_aa_signingCertificate);
  // Set before cert is examined, so the caller gets a valid answer here even with a null cert.
  missing = v1 == nullptr && v2 == nullptr;
  if (missing || cert == nullptr) return false;
  const CRYPT_ATTRIBUTE* a = v2 ? v2 : v1;
  if (a->cValue != 1) return false;
  try {
    // SigningCertificate(V2) ::= SEQUENCE { certs SEQUENCE OF ESSCertID(v2), ... }: the first names the signer.
    auto top = children_of(a->rgValue[0].pbData, a->rgValue[0].cbData, 0x30);
    if (top.empty() || top[0].tag != 0x30) return false;
    std::vector<azu::pki::DerElement> certs, id;
    if (!azu::pki::der_children(top[0], certs) || certs.empty() || !azu::pki::der_children(certs[0], id) || id.empty()) {
      return false;
    }
    std::string alg = v2 ? "2.16.840.1.101.3.4.2.1" : "1.3.14.3.2.26";  // ESSCertIDv2 defaults to SHA-256
    size_t at = 0;
    // In V2 a leading SEQUENCE is the optional hash algorithm, which moves the hash to index 1.
    // Without it the hash is at index 0 and the default algorithm stays.
    if (v2 && id[0].tag == 0x30) {
      std::vector<azu::pki::DerElement> algid;
      if (!azu::pki::der_children(id[0], algid) || algid.empty() || algid[0].tag != 0x06) return false;
      char text[128];
      std::string dotted;
      // The OID text from its contents.
      uint64_t v = 0;
      bool first = true;
      for (size_t i = 0; i < algid[0].length; ++i) {
        v = (v << 7) | (algid[0].content[i] & 0x7F);
        if (!(algid[0].content[i] & 0x80)) {
          if (first) {
            // Reverses the joined first number: 42 gives 1.2 and 85 gives 2.5. From 80 up the top
            // arc must be 2, as only that arc allows a second arc above 39.
            const uint64_t top_arc = v < 80 ? v / 40 : 2;
            snprintf(text, sizeof text, "%llu.%llu", static_cast<unsigned long long>(top_arc),
                     static_cast<unsigned long long>(v - top_arc * 40));
            first = false;
          } else {
            snprintf(text, sizeof text, ".%llu", static_cast<unsigned long long>(v));
          }
          dotted += text;
          v = 0;
        }
      }
      alg = dotted;
      at = 1;
    }
    if (at >= id.size() || id[at].tag != 0x04) return false;
    const Bytes want(id[at].content, id[at].content + id[at].length);
    return hash_of(alg, cert->pbCertEncoded, cert->cbCertEncoded) == want;
  } catch (const Failure&) {
    return false;
  }
}

HCERTSTORE merged_store(HCRYPTMSG msg, HCERTSTORE extra) {
  HCERTSTORE out = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!out) fail_with(CSP_GetLastError());
  for (HCERTSTORE from : {msg ? AzuMsgOpenCertStore(msg) : nullptr, extra}) {
    if (!from) continue;
    PCCERT_CONTEXT c = nullptr;
    // Each call frees the context passed in, so the loop needs no free of its own. ADD_NEW refuses
    // a certificate already in the store; that result is ignored, so duplicates collapse to the
    // first, with the message's certificates going in before those of extra.
    while ((c = CertEnumCertificatesInStore(from, c)) != nullptr) {
      CertAddCertificateContextToStore(out, c, CERT_STORE_ADD_NEW, nullptr);
    }
    // Only the store opened here is closed; extra stays open for its owner.
    if (from != extra) CertCloseStore(from, 0);
  }
  return out;
}

void add_encoded_certs(HCERTSTORE store, const std::vector<Bytes>& certs) {
  for (const Bytes& der : certs) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // An encoding that does not parse is skipped, and the remaining certificates are still added.
    if (!c) continue;
    CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_NEW, nullptr);
    CertFreeCertificateContext(c);
  }
}

std::wstring wide(LPCWSTR w) { return w ? std::wstring(w) : std::wstring(); }

Bytes cades_c_input(const Bytes& signature, const std::vector<Bytes>& attributes) {
  Bytes in = signature;
  for (const Bytes& attr : attributes) {
    if (!attr.empty()) append(in, without_header(attr));
  }
  return in;
}

Bytes cades_c_input(const Signer& s) {
  std::vector<Bytes> attrs;
  // The order is part of the imprint: time stamp, certificate references, revocation references.
  // An absent attribute yields an empty entry, which the other overload skips.
  for (const char* oid : {szOID_aa_signatureTimeStampToken, szOID_aa_ets_certificateRefs, szOID_aa_ets_revocationRefs}) {
    attrs.push_back(s.unsigned_attribute(oid));
  }
  return cades_c_input(s.signature, attrs);
}

}  // namespace azu::cades
