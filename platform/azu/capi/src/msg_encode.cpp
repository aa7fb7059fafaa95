// Re-encoding of a decoded signed message with definite lengths, keeping every signer info,
// certificate and CRL as found; and unsigned attributes added to a signer.
#include <algorithm>
#include <cstring>

#include "msg.h"

namespace azu::capi::msg {

namespace {

// Upper bound on one read of kept content, one CryptHashData call and one streamed output call, so
// large content never needs a second full copy in memory here, and the casts of piece sizes to
// DWORD cannot truncate.
constexpr size_t kPiece = 64 * 1024;

// Builds a DER tag and definite length. Below 0x80 the length is one byte; otherwise a count byte
// precedes the minimal big-endian octets. For len 300 (0x012C) the loop stores 2C, 01, k becomes
// 2, and the result is tag 82 01 2C.
Bytes header(uint8_t tag, uint64_t len) {
  Bytes h{tag};
  if (len < 0x80) {
    h.push_back(static_cast<uint8_t>(len));
    return h;
  }
  uint8_t octets[8];
  int k = 0;
  for (uint64_t v = len; v; v >>= 8) octets[k++] = static_cast<uint8_t>(v);
  h.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) h.push_back(octets[--k]);
  return h;
}

// Size of a whole element around content bytes, header included; the tag passed does not matter
// because it is always one byte. tlv_len(300) is 4 + 300 = 304.
uint64_t tlv_len(uint64_t content) { return header(0, content).size() + content; }

// A signer with nothing added goes out byte for byte as it was found. Otherwise signed_part is
// copied unchanged, so the bytes the signature depends on are not re-encoded, and only the [1]
// attribute set and the outer SEQUENCE get new headers.
Bytes signer_tlv(const Signer& s) {
  if (s.added_unauth.empty()) return s.tlv;
  // Attributes already present come first, then the added ones in the order they were added.
  Bytes unauth(s.unauth_items.p, s.unauth_items.p + s.unauth_items.n);
  for (const Bytes& a : s.added_unauth) unauth.insert(unauth.end(), a.begin(), a.end());
  Bytes body(s.signed_part.p, s.signed_part.p + s.signed_part.n);
  Bytes uh = header(0xA1, unauth.size());
  body.insert(body.end(), uh.begin(), uh.end());
  body.insert(body.end(), unauth.begin(), unauth.end());
  Bytes out = header(0x30, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// RFC 5652 5.1.
uint8_t signed_data_version(const Message& m) {
  // The choice tags of the stored elements decide the version, so entries in all_certs and crls
  // must not be empty: c[0] is read without a check.
  bool other_cert = false, v2_attr = false, v1_attr = false, other_crl = false;
  for (const Bytes& c : m.all_certs) {
    if (c[0] == 0xA3) other_cert = true;
    if (c[0] == 0xA2) v2_attr = true;
    if (c[0] == 0xA1) v1_attr = true;
  }
  for (const Bytes& c : m.crls)
    if (c[0] == 0xA1) other_crl = true;
  // The tests run from the highest version down and the first match wins. A message with both a
  // 0xA3 certificate and a version 3 signer therefore gets 5, not 3.
  if (other_cert || other_crl) return 5;
  if (v2_attr) return 4;
  bool v3_signer = std::any_of(m.signers.begin(), m.signers.end(), [](const Signer& s) { return s.version == 3; });
  if (v1_attr || v3_signer || m.content_type != szOID_RSA_data) return 3;
  return 1;
}

// Emits the message through out(p, n) (which answers 0 or a status); total gets its length.
template <class Out>
DWORD emit(const Message& m, bool measure_only, uint64_t& total, Out&& out) {
  // Signers are encoded up front, even when only measuring, because their total size goes into
  // headers that precede them.
  std::vector<Bytes> signers;
  uint64_t signers_len = 0;
  for (const Signer& s : m.signers) {
    signers.push_back(signer_tlv(s));
    signers_len += signers.back().size();
  }
  uint64_t certs_len = 0, crls_len = 0;
  for (const Bytes& c : m.all_certs) certs_len += c.size();
  for (const Bytes& c : m.crls) crls_len += c.size();
  bool attached = m.has_content;
  uint64_t content = attached ? m.kept.size() : 0;
  // Definite lengths force the sizes to be worked out from the innermost element outwards.
  // Attached content of 300 bytes takes 304 as an OCTET STRING and 308 inside its [0] wrapper;
  // detached content adds nothing.
  uint64_t eci = m.content_type_der.size() + (attached ? tlv_len(tlv_len(content)) : 0);
  // The leading 3 is the version INTEGER (tag, length, one value byte). Every term here must match
  // what is written below, or the enclosing lengths will be wrong.
  uint64_t sd = 3 + m.digest_algs_der.size() + tlv_len(eci) + (m.all_certs.empty() ? 0 : tlv_len(certs_len)) +
                (m.crls.empty() ? 0 : tlv_len(crls_len)) + tlv_len(signers_len);
  static const uint8_t kSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  uint64_t ci = sizeof kSignedData + tlv_len(tlv_len(sd));
  total = tlv_len(ci);
  // In this mode out is never called and the kept content is not read, so total is the only
  // result.
  if (measure_only) return 0;

  auto put = [&](const Bytes& b) { return out(b.data(), b.size()); };
  DWORD st;
  if ((st = put(header(0x30, ci))) || (st = out(kSignedData, sizeof kSignedData)) || (st = put(header(0xA0, tlv_len(sd)))) ||
      (st = put(header(0x30, sd))))
    return st;
  const uint8_t version[] = {0x02, 0x01, signed_data_version(m)};
  if ((st = out(version, 3)) || (st = put(m.digest_algs_der)) || (st = put(header(0x30, eci))) ||
      (st = put(m.content_type_der)))
    return st;
  // Attached content of zero length still gets its wrapper and an empty OCTET STRING; the loop
  // then does not run. Absent content writes neither.
  if (attached) {
    if ((st = put(header(0xA0, tlv_len(content)))) || (st = put(header(0x04, content)))) return st;
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(content, kPiece)));
    for (uint64_t at = 0; at < content;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, content - at));
      if ((st = m.kept.read(at, piece.data(), n)) || (st = out(piece.data(), n))) return st;
      at += n;
    }
  }
  // An empty list omits the field altogether, matching the zero it contributes to sd. Certificates
  // keep their stored order.
  if (!m.all_certs.empty()) {
    if ((st = put(header(0xA0, certs_len)))) return st;
    for (const Bytes& c : m.all_certs)
      if ((st = put(c))) return st;
  }
  if (!m.crls.empty()) {
    if ((st = put(header(0xA1, crls_len)))) return st;
    for (const Bytes& c : m.crls)
      if ((st = put(c))) return st;
  }
  // Unlike the certificates and CRLs, the signer set is written even when empty, as 31 00.
  if ((st = put(header(0x31, signers_len)))) return st;
  for (const Bytes& s : signers)
    if ((st = put(s))) return st;
  return 0;
}

DWORD ready_to_encode(const Message& m) {
  if (!m.done) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  if (m.has_content && m.streamed) return AZU_CRYPT_E_MSG_ERROR;  // the content is gone
  return 0;
}

}  // namespace

DWORD add_unauth_attr(Message& m, const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA* para) {
  if (!para || para->cbSize < sizeof(CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA)) return AZU_E_INVALIDARG;
  // While signers may still arrive, an index past the end means "not yet"; once signers_done is
  // set, the same index is simply invalid.
  if (!m.signers_done && para->dwSignerIndex >= m.signers.size()) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  if (para->dwSignerIndex >= m.signers.size()) return AZU_CRYPT_E_INVALID_INDEX;
  if (!para->blob.cbData || !para->blob.pbData) return AZU_E_INVALIDARG;
  if (para->blob.cbData > (1u << 20)) return AZU_CRYPT_E_ASN1_LARGE;
  Bytes attr(para->blob.pbData, para->blob.pbData + para->blob.cbData);
  // One whole Attribute: checked by reading it as a SET of one element.
  std::vector<Attr> parsed;
  {
    Input in(attr.data(), attr.size());
    int st = get_attrs(in.r, parsed);
    if (st) return asn1_status(st);
    if (parsed.size() != 1) return AZU_CRYPT_E_ASN1_CORRUPT;
  }
  Signer& s = m.signers[para->dwSignerIndex];
  // The attribute is kept before it is parsed for good, since the first parse points into the
  // local attr. Later growth of added_unauth moves the inner vectors but not their heap buffers,
  // so those pointers stay valid.
  s.added_unauth.push_back(std::move(attr));
  // The parsed values point into the kept copy.
  Input in(s.added_unauth.back().data(), s.added_unauth.back().size());
  parsed.clear();
  // The same bytes gave exactly one attribute above, so parsed[0] exists.
  get_attrs(in.r, parsed);
  s.unauth.push_back(std::move(parsed[0]));
  return 0;
}


namespace {

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out = header(tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// An empty blob may have a null pointer; a non-empty one may not.
bool blob_ok(const CRYPTOAPI_BLOB& b) { return b.cbData == 0 || b.pbData; }

// Parameters are copied as already encoded bytes. When the blob is empty the SEQUENCE holds the
// OID alone, with no NULL put in its place.
DWORD algid_tlv(const CRYPT_ALGORITHM_IDENTIFIER& a, Bytes& out) {
  Bytes oid;
  if (!a.pszObjId || !oid_contents(a.pszObjId, oid) || !blob_ok(a.Parameters)) return AZU_E_INVALIDARG;
  Bytes body = tlv(0x06, oid);
  body.insert(body.end(), a.Parameters.pbData, a.Parameters.pbData + a.Parameters.cbData);
  out = tlv(0x30, body);
  return 0;
}

// Encodes the attributes under the caller's tag: 0xA0 for signed ones, 0xA1 for unsigned.
// Attributes and values keep the caller's order, and each value must already be a non-empty
// encoded element.
DWORD attrs_tlv(const CRYPT_ATTRIBUTES& attrs, uint8_t tag, Bytes& out) {
  if (attrs.cAttr && !attrs.rgAttr) return AZU_E_INVALIDARG;
  Bytes body;
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs.rgAttr[i];
    Bytes oid, values;
    if (!a.pszObjId || !oid_contents(a.pszObjId, oid) || (a.cValue && !a.rgValue)) return AZU_E_INVALIDARG;
    for (DWORD k = 0; k < a.cValue; ++k) {
      if (!a.rgValue[k].cbData || !a.rgValue[k].pbData) return AZU_E_INVALIDARG;
      values.insert(values.end(), a.rgValue[k].pbData, a.rgValue[k].pbData + a.rgValue[k].cbData);
    }
    Bytes one = tlv(0x06, oid);
    append(one, tlv(0x31, values));
    append(body, tlv(0x30, one));
  }
  out = tlv(tag, body);
  return 0;
}

}  // namespace

// Hashes the message content afresh for an algorithm that was not being computed while the message
// was read. An empty result means no digest could be made; it is not reported as an error.
Bytes digest_of_kept(Message& m, const std::string& oid) {
  Bytes out;
  ALG_ID alg = CertOIDToAlgId(oid.c_str());
  HCRYPTHASH h = 0;
  if (!alg || (m.flags & AZU_CMSG_STRUCTURE_ONLY_FLAG) || !CryptCreateHash(m.hash_prov, alg, 0, 0, &h)) return out;
  bool ok = true;
  // With neither content nor the detached flag, no branch is taken and the result is the digest of
  // empty input.
  if (m.has_content && !m.streamed) {
    Bytes piece(kPiece);
    for (uint64_t at = 0; ok && at < m.kept.size();) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, m.kept.size() - at));
      ok = m.kept.read(at, piece.data(), n) == 0 && CryptHashData(h, piece.data(), static_cast<DWORD>(n), 0);
      count_hashed(n, 1);
      at += n;
    }
  } else if (m.has_content || (m.flags & CMSG_DETACHED_FLAG)) {
    ok = false;  // the content has passed
  }
  DWORD cb = 0;
  if (ok && CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0)) {
    out.resize(cb);
    if (!CryptGetHashParam(h, HP_HASHVAL, out.data(), &cb, 0)) out.clear();
  }
  CryptDestroyHash(h);
  return out;
}

DWORD add_digest_algorithm(Message& m, const Bytes& digest_alg, const std::string& oid, Bytes value) {
  if (std::any_of(m.digest_algs.begin(), m.digest_algs.end(), [&](const AlgId& a) { return a.oid == oid; }))
    return 0;
  // digestAlgorithms gains the algorithm; the digests made so far stay in step with it.
  if (content_complete(m))
    if (DWORD st = finish_digests(m)) return st;
  Input in(m.digest_algs_der.data(), m.digest_algs_der.size());
  asn1::Reader set;
  if (in.r.enter(ASN1_TAG_SET, set)) return AZU_CRYPT_E_ASN1_CORRUPT;
  Bytes items(set.cursor(), set.cursor() + set.remaining());
  // A second byte of 0x80 marks the indefinite length form. Its end marker must not end up among
  // the items of the definite-length SET built below.
  bool indefinite = m.digest_algs_der.size() > 1 && m.digest_algs_der[1] == 0x80;
  if (indefinite && items.size() >= 2 && items[items.size() - 2] == 0 && items.back() == 0)
    items.resize(items.size() - 2);  // the end-of-contents of an indefinite SET
  append(items, digest_alg);
  Bytes der = tlv(0x31, items);
  // The new SET is parsed into locals first, so a parse failure leaves the message's list and its
  // encoding as they were.
  std::vector<AlgId> algs;
  Input again(der.data(), der.size());
  asn1::Reader rs;
  if (again.r.enter(ASN1_TAG_SET, rs)) return AZU_CRYPT_E_ASN1_CORRUPT;
  while (!rs.at_end()) {
    AlgId a;
    if (get_algid(rs, a)) return AZU_CRYPT_E_ASN1_CORRUPT;
    algs.push_back(a);
  }
  // AlgId parameters point into the SET bytes: the vectors' buffers move together.
  m.digest_algs_der.swap(der);
  m.digest_algs.swap(algs);
  // The zero entry holds the new algorithm's place in hashes; no running hash exists for it, as
  // its digest comes in through value.
  m.hashes.push_back(0);
  if (content_complete(m) && m.digests.size() + 1 == m.hashes.size()) m.digests.push_back(std::move(value));
  return 0;
}

// Encodes the caller's structure as a signer info, then parses that encoding, so the signer's
// fields come from the same bytes that will be written out.
DWORD add_cms_signer(Message& m, const CMSG_CMS_SIGNER_INFO* info) {
  if (!info) return AZU_E_INVALIDARG;
  if (!m.done || !m.signers_done) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  if (m.signers.size() >= 4096) return AZU_CRYPT_E_ASN1_LARGE;
  // The version is written as a single INTEGER byte; the limit of 100 keeps it below 0x80, where
  // it would read as negative.
  if (info->dwVersion > 100 || !blob_ok(info->EncryptedHash)) return AZU_E_INVALIDARG;
  Bytes body = {0x02, 0x01, static_cast<uint8_t>(info->dwVersion)};
  const CERT_ID& id = info->SignerId;
  if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
    const CERT_ISSUER_SERIAL_NUMBER& is = id.IssuerSerialNumber;
    if (!is.Issuer.cbData || !is.Issuer.pbData || !is.SerialNumber.cbData || !is.SerialNumber.pbData)
      return AZU_E_INVALIDARG;
    Bytes ias(is.Issuer.pbData, is.Issuer.pbData + is.Issuer.cbData);
    // CryptoAPI holds serial numbers with the low byte first, while DER wants the high byte first:
    // 34 12 becomes 02 02 12 34.
    append(ias, tlv(0x02, reversed(is.SerialNumber.pbData, is.SerialNumber.cbData)));
    append(body, tlv(0x30, ias));
  } else if (id.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
    if (!id.KeyId.cbData || !id.KeyId.pbData) return AZU_E_INVALIDARG;
    append(body, tlv(0x80, Bytes(id.KeyId.pbData, id.KeyId.pbData + id.KeyId.cbData)));
  } else {
    return AZU_E_INVALIDARG;
  }
  Bytes digest_alg, part;
  if (DWORD st = algid_tlv(info->HashAlgorithm, digest_alg)) return st;
  append(body, digest_alg);
  // With no attributes the optional field is left out, not written as an empty set.
  if (info->AuthAttrs.cAttr) {
    if (DWORD st = attrs_tlv(info->AuthAttrs, 0xA0, part)) return st;
    append(body, part);
  }
  if (DWORD st = algid_tlv(info->HashEncryptionAlgorithm, part)) return st;
  append(body, part);
  append(body, tlv(0x04, Bytes(info->EncryptedHash.pbData, info->EncryptedHash.pbData + info->EncryptedHash.cbData)));
  if (info->UnauthAttrs.cAttr) {
    if (DWORD st = attrs_tlv(info->UnauthAttrs, 0xA1, part)) return st;
    append(body, part);
  }
  Signer s;
  s.tlv = tlv(0x30, body);
  if (DWORD st = parse_signer(s)) return st;

  bool known = std::any_of(m.digest_algs.begin(), m.digest_algs.end(),
                           [&](const AlgId& a) { return a.oid == s.digest.oid; });
  // The digest algorithm is registered before the signer is stored, so a failure here leaves the
  // signer list unchanged.
  if (!known)
    if (DWORD st = add_digest_algorithm(m, digest_alg, s.digest.oid, digest_of_kept(m, s.digest.oid))) return st;
  m.signers.push_back(std::move(s));
  return 0;
}

}  // namespace azu::capi::msg

using namespace azu::capi;
using namespace azu::capi::msg;

namespace azu::capi::msg {
// CMSG_ENCODED_MESSAGE of CryptMsgGetParam.
BOOL encoded_message_param(Message& m, void* outp, DWORD* pcb) {
  if (DWORD st = ready_to_encode(m)) return fail(st);
  uint64_t total = 0;
  // The first pass only measures, so the buffer size can be answered or checked before anything is
  // written.
  emit(m, true, total, [](const uint8_t*, size_t) -> DWORD { return 0; });
  if (total > 0xFFFFFFFFu) return fail(AZU_CRYPT_E_ASN1_LARGE);
  if (!outp) {
    *pcb = static_cast<DWORD>(total);
    return TRUE;
  }
  // A short buffer is left untouched, and the caller learns the size needed.
  if (*pcb < total) {
    *pcb = static_cast<DWORD>(total);
    return fail(AZU_ERROR_MORE_DATA);
  }
  auto* dst = static_cast<uint8_t*>(outp);
  size_t at = 0;
  DWORD st = emit(m, false, total, [&](const uint8_t* p, size_t n) -> DWORD {
    // *pcb is at least total here, so staying within total also stays within the caller's buffer.
    if (at + n > total) return AZU_NTE_FAIL;
    if (n) std::memcpy(dst + at, p, n);
    at += n;
    return 0;
  });
  if (st) return fail(st);
  *pcb = static_cast<DWORD>(total);
  return TRUE;
}
}  // namespace azu::capi::msg

extern "C" {

BOOL AzuMsgEncodeToStream(HCRYPTMSG h, const CMSG_STREAM_INFO* si) {
  Message* m = message_of(h);
  if (!m) return FALSE;
  if (!si || !si->pfnStreamOutput) return fail(AZU_E_INVALIDARG);
  if (DWORD st = ready_to_encode(*m)) return fail(st);
  try {
    uint64_t total = 0;
    emit(*m, true, total, [](const uint8_t*, size_t) -> DWORD { return 0; });
    uint64_t sent = 0;
    Bytes piece;
    piece.reserve(kPiece);
    // The last error is cleared before the callback so that a code it sets can be told from an
    // older one. A failing callback that sets none gives AZU_CRYPT_E_MSG_ERROR; after success the
    // earlier value is restored.
    auto flush = [&](bool final) -> DWORD {
      DWORD before = CSP_GetLastError();
      CSP_SetLastError(0);
      BOOL ok = si->pfnStreamOutput(si->pvArg, piece.data(), static_cast<DWORD>(piece.size()), final ? TRUE : FALSE);
      DWORD set = CSP_GetLastError();
      if (!ok) return set ? set : AZU_CRYPT_E_MSG_ERROR;
      CSP_SetLastError(before);
      sent += piece.size();
      piece.clear();
      return 0;
    };
    DWORD st = emit(*m, false, total, [&](const uint8_t* p, size_t n) -> DWORD {
      while (n) {
        // A full piece is sent only once more bytes arrive, so the final call always carries data.
        // A message of 65536 bytes makes one final call; 65537 makes a call of 65536, then a final
        // one of 1.
        if (piece.size() == kPiece) {
          if (DWORD e = flush(false)) return e;
        }
        size_t k = std::min(n, kPiece - piece.size());
        piece.insert(piece.end(), p, p + k);
        p += k;
        n -= k;
      }
      return 0;
    });
    // After an error no final call is made, though earlier pieces may already have been delivered.
    if (!st) st = flush(true);
    if (!st && sent != total) st = AZU_NTE_FAIL;
    return st ? fail(st) : TRUE;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

}  // extern "C"
