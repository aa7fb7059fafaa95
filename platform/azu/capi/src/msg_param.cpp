// Parameters of a decoded signed message, the message certificate store and the lookup of a
// signer's certificate.
#include <cstring>

#include "azu/crypto/hash.h"
#include "msg_env.h"

namespace azu::capi::msg {

namespace {

// Writes the count at both levels before the arrays. An empty list, or an attribute with no
// values, returns or continues before f.make, so only its count is written here and no array is
// requested for it.
void put_attrs(Flat& f, CRYPT_ATTRIBUTES& dst, const std::vector<Attr>& attrs) {
  dst.cAttr = static_cast<DWORD>(attrs.size());
  if (attrs.empty()) return;
  dst.rgAttr = f.make<CRYPT_ATTRIBUTE>(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    CRYPT_ATTRIBUTE& a = dst.rgAttr[i];
    a.pszObjId = f.str(attrs[i].oid);
    a.cValue = static_cast<DWORD>(attrs[i].values.size());
    if (attrs[i].values.empty()) continue;
    a.rgValue = f.make<CRYPT_ATTR_BLOB>(attrs[i].values.size());
    for (size_t k = 0; k < attrs[i].values.size(); ++k) {
      a.rgValue[k].cbData = static_cast<DWORD>(attrs[i].values[k].n);
      a.rgValue[k].pbData = f.bytes(attrs[i].values[k]);
    }
  }
}

// Issuer and serial (reversed) of signer s: its own, or those of the message certificate with
// its key identifier (empty when none matches).
void issuer_serial(const Message& m, const Signer& s, Bytes& issuer, Bytes& serial_le) {
  // Cleared first so that each early return below leaves both outputs empty, which is how callers
  // see "no certificate found".
  issuer.clear();
  serial_le.clear();
  if (!s.by_key_id) {
    issuer.assign(s.issuer.p, s.issuer.p + s.issuer.n);
    // The message holds the serial most significant byte first, while CryptoAPI blobs hold it
    // least significant first, so 01 02 becomes 02 01.
    serial_le = reversed(s.serial.p, s.serial.n);
    return;
  }
  // A key-identifier signer carries no issuer or serial of its own, so they have to be read from
  // the matching certificate in the message.
  long i = find_signer_cert(m, s);
  if (i < 0) return;
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, m.certs[i].data(),
                                                  static_cast<DWORD>(m.certs[i].size()));
  if (!c) return;
  const CERT_INFO* ci = c->pCertInfo;
  issuer.assign(ci->Issuer.pbData, ci->Issuer.pbData + ci->Issuer.cbData);
  // No reversal here, because CERT_INFO already keeps the serial least significant byte first. ci
  // points into the context, so both copies must be made before it is freed.
  serial_le.assign(ci->SerialNumber.pbData, ci->SerialNumber.pbData + ci->SerialNumber.cbData);
  CertFreeCertificateContext(c);
}

}  // namespace

void put_blob(Flat& f, CRYPTOAPI_BLOB& dst, const uint8_t* p, size_t n) {
  dst.cbData = static_cast<DWORD>(n);
  dst.pbData = f.bytes(p, n);
}

// Follows the CryptoAPI size protocol. A null out asks for the size and succeeds. A buffer that is
// too small fails but still reports the need: with n = 10 and *pcb = 4, *pcb becomes 10 and the
// error is AZU_ERROR_MORE_DATA. A size above 32 bits fails and leaves *pcb alone.
BOOL copy_out(const void* src, size_t n, void* out, DWORD* pcb) {
  if (!pcb) return fail(AZU_E_INVALIDARG);
  if (n > 0xFFFFFFFFu) return fail(AZU_CRYPT_E_ASN1_LARGE);
  if (!out) {
    *pcb = static_cast<DWORD>(n);
    return TRUE;
  }
  if (*pcb < n) {
    *pcb = static_cast<DWORD>(n);
    return fail(AZU_ERROR_MORE_DATA);
  }
  // The guard matters because an empty vector may give a null src, and memcpy must not be given
  // null even for zero bytes.
  if (n) std::memcpy(out, src, n);
  *pcb = static_cast<DWORD>(n);
  return TRUE;
}

BOOL dword_out(DWORD v, void* out, DWORD* pcb) { return copy_out(&v, sizeof v, out, pcb); }

// 0 when index i of a list of count (complete when done) may be read, else the status.
DWORD index_ok(size_t i, size_t count, bool done) {
  // An item can be read as soon as it is in the list, even while the list is still growing. Index
  // 3 of 3 items is "not ready" until the list is complete, and only then "invalid index".
  if (i < count) return 0;
  return done ? AZU_CRYPT_E_INVALID_INDEX : AZU_CRYPT_E_STREAM_MSG_NOT_READY;
}

// Repeats the size protocol of copy_out because the content is fetched through m.kept.read and not
// from one memory block. Unlike copy_out it does not test pcb, so the caller must do that first,
// as CryptMsgGetParam does.
BOOL kept_content_param(Message& m, bool ready, void* out, DWORD* pcb) {
  if (m.streamed) return fail(AZU_CRYPT_E_MSG_ERROR);
  if (!ready) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
  uint64_t n = m.kept.size();
  if (n > 0xFFFFFFFFu) return fail(AZU_CRYPT_E_ASN1_LARGE);
  if (!out) {
    *pcb = static_cast<DWORD>(n);
    return TRUE;
  }
  if (*pcb < n) {
    *pcb = static_cast<DWORD>(n);
    return fail(AZU_ERROR_MORE_DATA);
  }
  // Reads straight into the caller's buffer. If the read fails, *pcb keeps the value the caller
  // passed in.
  DWORD st = m.kept.read(0, static_cast<uint8_t*>(out), static_cast<size_t>(n));
  if (st) return fail(st);
  *pcb = static_cast<DWORD>(n);
  return TRUE;
}

// Prefers the certificate's own subject key identifier extension. When that is absent or does not
// parse as an OCTET STRING, it falls back to the SHA-1 of the public key bits. The result is empty
// if the hash cannot be created.
Bytes cert_key_id(const CERT_INFO* info) {
  PCERT_EXTENSION e = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
  // The extension value is itself DER: tag 04, a length, then the identifier. 04 14 followed by 20
  // bytes yields those 20 bytes. Two bytes are the least that can hold a tag and a length.
  if (e && e->Value.cbData >= 2 && e->Value.pbData[0] == 0x04) {
    Input in(e->Value.pbData, e->Value.cbData);
    const uint8_t* p;
    size_t n;
    if (in.r.primitive(ASN1_TAG_OCTET_STRING, p, n) == ASN1_OK && in.r.finish() == ASN1_OK) return Bytes(p, p + n);
  }
  Bytes v;
  azu::crypto::Hash h;
  if (azu::crypto::Hash::create(azu::crypto::hash_alg::sha1, h) != 0) return v;
  const CRYPT_BIT_BLOB& k = info->SubjectPublicKeyInfo.PublicKey;
  h.update({k.pbData, k.cbData});
  return h.final();
}

// Compares encoded bytes and does no name normalisation, so the same issuer written with another
// string type does not match.
bool signer_matches(const Signer& s, const CERT_INFO* info) {
  if (!s.by_key_id) {
    if (info->Issuer.cbData != s.issuer.n || std::memcmp(info->Issuer.pbData, s.issuer.p, s.issuer.n) != 0)
      return false;
    // The signer's serial is turned round to the byte order of CERT_INFO. Leading zero bytes
    // count: 00 80 becomes 80 00 and matches only a two-byte serial.
    Bytes le = reversed(s.serial.p, s.serial.n);
    return info->SerialNumber.cbData == le.size() && std::memcmp(info->SerialNumber.pbData, le.data(), le.size()) == 0;
  }
  Bytes id = cert_key_id(info);
  return id.size() == s.key_id.n && std::memcmp(id.data(), s.key_id.p, id.size()) == 0;
}

// Returns an index into m.certs, or -1. The first match wins, and a certificate that cannot be
// parsed is skipped without ending the search. Each call parses the certificates again until one
// matches.
long find_signer_cert(const Message& m, const Signer& s) {
  for (size_t i = 0; i < m.certs.size(); ++i) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, m.certs[i].data(),
                                                    static_cast<DWORD>(m.certs[i].size()));
    if (!c) continue;
    bool hit = signer_matches(s, c->pCertInfo);
    // The match is decided before this call because pCertInfo belongs to the context and goes with
    // it.
    CertFreeCertificateContext(c);
    if (hit) return static_cast<long>(i);
  }
  return -1;
}

}  // namespace azu::capi::msg

using namespace azu::capi;
using namespace azu::capi::msg;

extern "C" {

BOOL CryptMsgGetParam(HCRYPTMSG h, DWORD param, DWORD index, void* out, DWORD* pcb) {
  Message* m = message_of(h);
  if (!m) return FALSE;
  if (!pcb) return fail(AZU_E_INVALIDARG);
  // Enveloped messages have their own parameter set and leave here. The encoder test comes after
  // this one, so it applies only to messages without env.
  if (m->env) return env_get_param(*m, param, index, out, pcb);
  if (m->encoder) return fail(AZU_CRYPT_E_MSG_ERROR);
  // The cases below build vectors, and a failed allocation has to become an error code before it
  // reaches the extern "C" boundary.
  try {
    switch (param) {
      case CMSG_TYPE_PARAM:
        if (!m->type_known) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        return dword_out(CMSG_SIGNED, out, pcb);
      case CMSG_CONTENT_PARAM:
        return kept_content_param(*m, m->done && (!m->has_content || m->content_done), out, pcb);
      case CMSG_ENCODED_MESSAGE:
        return encoded_message_param(*m, out, pcb);
      case CMSG_SIGNER_COUNT_PARAM:
        if (!m->signers_done) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        // A count is given only when its list is complete, whereas a single item can be read
        // earlier through index_ok.
        return dword_out(static_cast<DWORD>(m->signers.size()), out, pcb);
      case CMSG_CERT_COUNT_PARAM:
        if (!m->certs_done) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        return dword_out(static_cast<DWORD>(m->certs.size()), out, pcb);
      case CMSG_CRL_COUNT_PARAM:
        if (!m->crls_done) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        return dword_out(static_cast<DWORD>(m->crls.size()), out, pcb);
      case CMSG_CERT_PARAM:
      case CMSG_CRL_PARAM: {
        const auto& list = param == CMSG_CERT_PARAM ? m->certs : m->crls;
        if (DWORD st = index_ok(index, list.size(), param == CMSG_CERT_PARAM ? m->certs_done : m->crls_done))
          return fail(st);
        return copy_out(list[index].data(), list[index].size(), out, pcb);
      }
      case CMSG_SIGNER_INFO_PARAM:
      case CMSG_SIGNER_CERT_INFO_PARAM:
      case CMSG_ENCRYPTED_DIGEST:
      case CMSG_CMS_SIGNER_INFO_PARAM: {
        if (DWORD st = index_ok(index, m->signers.size(), m->signers_done)) return fail(st);
        const Signer& s = m->signers[index];
        if (param == CMSG_ENCRYPTED_DIGEST) return copy_out(s.signature.p, s.signature.n, out, pcb);
        if (param == CMSG_CMS_SIGNER_INFO_PARAM) {
          // Reports the signer identifier in the form the message uses, so no certificate lookup
          // is needed here, unlike in the two older structures below.
          return deliver(out, pcb, [&](Flat& f) {
            auto* r = f.make<CMSG_CMS_SIGNER_INFO>();
            r->dwVersion = s.version;
            if (s.by_key_id) {
              r->SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
              put_blob(f, r->SignerId.KeyId, s.key_id.p, s.key_id.n);
            } else {
              r->SignerId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
              put_blob(f, r->SignerId.IssuerSerialNumber.Issuer, s.issuer.p, s.issuer.n);
              Bytes le = reversed(s.serial.p, s.serial.n);
              put_blob(f, r->SignerId.IssuerSerialNumber.SerialNumber, le.data(), le.size());
            }
            put_algid(f, r->HashAlgorithm, s.digest);
            put_algid(f, r->HashEncryptionAlgorithm, s.sig_alg);
            put_blob(f, r->EncryptedHash, s.signature.p, s.signature.n);
            put_attrs(f, r->AuthAttrs, s.auth);
            put_attrs(f, r->UnauthAttrs, s.unauth);
          });
        }
        // These two structures have no place for a key identifier. A signer named that way gets
        // issuer and serial from its certificate, and if the message has no matching certificate
        // both blobs are empty and the call does not fail for that.
        Bytes issuer, serial;
        issuer_serial(*m, s, issuer, serial);
        if (param == CMSG_SIGNER_CERT_INFO_PARAM) {
          return deliver(out, pcb, [&](Flat& f) {
            // Only the issuer and serial are filled in, which is what a certificate store lookup
            // for the signer needs.
            auto* r = f.make<CERT_INFO>();
            put_blob(f, r->Issuer, issuer.data(), issuer.size());
            put_blob(f, r->SerialNumber, serial.data(), serial.size());
          });
        }
        return deliver(out, pcb, [&](Flat& f) {
          auto* r = f.make<CMSG_SIGNER_INFO>();
          r->dwVersion = s.version;
          put_blob(f, r->Issuer, issuer.data(), issuer.size());
          put_blob(f, r->SerialNumber, serial.data(), serial.size());
          put_algid(f, r->HashAlgorithm, s.digest);
          put_algid(f, r->HashEncryptionAlgorithm, s.sig_alg);
          put_blob(f, r->EncryptedHash, s.signature.p, s.signature.n);
          put_attrs(f, r->AuthAttrs, s.auth);
          put_attrs(f, r->UnauthAttrs, s.unauth);
        });
      }
      default:
        return fail(AZU_E_INVALIDARG);
    }
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

// Returns a new memory store that the caller must close with CertCloseStore. It waits for
// certs_done so that a partly decoded message does not give an incomplete store.
HCERTSTORE AzuMsgOpenCertStore(HCRYPTMSG h) {
  Message* m = message_of(h);
  if (!m) return nullptr;
  if (!m->certs_done) {
    CSP_SetLastError(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
    return nullptr;
  }
  HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
  if (!st) return nullptr;
  for (const Bytes& c : m->certs) {
    PCCERT_CONTEXT ctx =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()));
    if (!ctx) continue;  // a malformed certificate is not offered
    // A certificate that occurs twice in the message ends up once in the store. The store keeps
    // its own context, so ctx is freed right after.
    CertAddCertificateContextToStore(st, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertFreeCertificateContext(ctx);
  }
  return st;
}

}  // extern "C"
