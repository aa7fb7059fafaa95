// Re-encoding of a decoded signed message with definite lengths, keeping every signer info,
// certificate and CRL as found; and unsigned attributes added to a signer.
#include <algorithm>
#include <cstring>

#include "msg.h"

namespace azu::capi::msg {

namespace {

constexpr size_t kPiece = 64 * 1024;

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

uint64_t tlv_len(uint64_t content) { return header(0, content).size() + content; }

Bytes signer_tlv(const Signer& s) {
  if (s.added_unauth.empty()) return s.tlv;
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
  bool other_cert = false, v2_attr = false, v1_attr = false, other_crl = false;
  for (const Bytes& c : m.all_certs) {
    if (c[0] == 0xA3) other_cert = true;
    if (c[0] == 0xA2) v2_attr = true;
    if (c[0] == 0xA1) v1_attr = true;
  }
  for (const Bytes& c : m.crls)
    if (c[0] == 0xA1) other_crl = true;
  if (other_cert || other_crl) return 5;
  if (v2_attr) return 4;
  bool v3_signer = std::any_of(m.signers.begin(), m.signers.end(), [](const Signer& s) { return s.version == 3; });
  if (v1_attr || v3_signer || m.content_type != szOID_RSA_data) return 3;
  return 1;
}

// Emits the message through out(p, n) (which answers 0 or a status); total gets its length.
template <class Out>
DWORD emit(const Message& m, bool measure_only, uint64_t& total, Out&& out) {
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
  uint64_t eci = m.content_type_der.size() + (attached ? tlv_len(tlv_len(content)) : 0);
  uint64_t sd = 3 + m.digest_algs_der.size() + tlv_len(eci) + (m.all_certs.empty() ? 0 : tlv_len(certs_len)) +
                (m.crls.empty() ? 0 : tlv_len(crls_len)) + tlv_len(signers_len);
  static const uint8_t kSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  uint64_t ci = sizeof kSignedData + tlv_len(tlv_len(sd));
  total = tlv_len(ci);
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
  if (attached) {
    if ((st = put(header(0xA0, tlv_len(content)))) || (st = put(header(0x04, content)))) return st;
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(content, kPiece)));
    for (uint64_t at = 0; at < content;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, content - at));
      if ((st = m.kept.read(at, piece.data(), n)) || (st = out(piece.data(), n))) return st;
      at += n;
    }
  }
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
  s.added_unauth.push_back(std::move(attr));
  // The parsed values point into the kept copy.
  Input in(s.added_unauth.back().data(), s.added_unauth.back().size());
  parsed.clear();
  get_attrs(in.r, parsed);
  s.unauth.push_back(std::move(parsed[0]));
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
  emit(m, true, total, [](const uint8_t*, size_t) -> DWORD { return 0; });
  if (total > 0xFFFFFFFFu) return fail(AZU_CRYPT_E_ASN1_LARGE);
  if (!outp) {
    *pcb = static_cast<DWORD>(total);
    return TRUE;
  }
  if (*pcb < total) {
    *pcb = static_cast<DWORD>(total);
    return fail(AZU_ERROR_MORE_DATA);
  }
  auto* dst = static_cast<uint8_t*>(outp);
  size_t at = 0;
  DWORD st = emit(m, false, total, [&](const uint8_t* p, size_t n) -> DWORD {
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
    if (!st) st = flush(true);
    if (!st && sent != total) st = AZU_NTE_FAIL;
    return st ? fail(st) : TRUE;
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

}  // extern "C"
