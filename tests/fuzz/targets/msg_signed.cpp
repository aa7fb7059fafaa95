// Signed messages: the decoder streamed and kept, attached and detached, fed whole and in splits;
// every parameter; VERIFY of each signer with the message's certificate; the re-encoding and the
// CAdES type check. Whole and split feeding give the same parameters and statuses, and a
// re-encoded message decodes to the same signers and certificates.
//
// The first input byte after the split seed chooses the mode: bit 0 detached (the content is the
// seeds' fixed text), bit 1 structure only.
#include <cstring>
#include <string>
#include <vector>

#include "azu/cades/cades.h"
#include "azu/capi/capi_msg.h"
#include "fuzz.h"
#include "openssl_seeds.h"
#include "split.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const std::string kDetachedContent = "fuzz content\n";

using Bytes = std::vector<uint8_t>;

Bytes param(HCRYPTMSG h, DWORD id, DWORD index, DWORD& err) {
  DWORD cb = 0;
  err = 0;
  if (!CryptMsgGetParam(h, id, index, nullptr, &cb)) {
    err = CSP_GetLastError();
    return {};
  }
  Bytes out(cb);
  if (!CryptMsgGetParam(h, id, index, out.data(), &cb)) {
    err = CSP_GetLastError();
    return {};
  }
  FUZZ_CHECK(cb <= out.size());
  out.resize(cb);
  return out;
}

DWORD count(HCRYPTMSG h, DWORD id) {
  DWORD err = 0;
  const Bytes b = param(h, id, 0, err);
  DWORD v = 0;
  if (b.size() == 4) std::memcpy(&v, b.data(), 4);
  return v;
}

std::string hex(const BYTE* p, DWORD n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (DWORD i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string hex(const Bytes& b) { return hex(b.data(), DWORD(b.size())); }

// What a decoded message shows: the error of the feeding, then its parameters and statuses.
struct Seen {
  DWORD err = 0;
  std::vector<std::string> rows;
  bool operator==(const Seen& o) const { return err == o.err && rows == o.rows; }
};

// The message's certificate for signer i, or null.
PCCERT_CONTEXT signer_cert(HCRYPTMSG h, DWORD i) {
  DWORD err = 0;
  Bytes id = param(h, CMSG_SIGNER_CERT_INFO_PARAM, i, err);
  if (id.size() < sizeof(CERT_INFO)) return nullptr;
  const auto* ci = reinterpret_cast<const CERT_INFO*>(id.data());
  const DWORD n = count(h, CMSG_CERT_COUNT_PARAM);
  for (DWORD k = 0; k < n; ++k) {
    Bytes der = param(h, CMSG_CERT_PARAM, k, err);
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, der.data(), DWORD(der.size()));
    if (!c) continue;
    if (CertCompareCertificate(kEnc, c->pCertInfo, const_cast<CERT_INFO*>(ci))) return c;
    CertFreeCertificateContext(c);
  }
  return nullptr;
}

void signers_and_certs(HCRYPTMSG h, std::vector<std::string>& rows) {
  DWORD err = 0;
  const DWORD certs = count(h, CMSG_CERT_COUNT_PARAM);
  const DWORD signers = count(h, CMSG_SIGNER_COUNT_PARAM);
  rows.push_back("signers " + std::to_string(signers) + " certs " + std::to_string(certs));
  for (DWORD i = 0; i < certs; ++i) rows.push_back("cert " + hex(param(h, CMSG_CERT_PARAM, i, err)));
  for (DWORD i = 0; i < signers; ++i) {
    Bytes si = param(h, CMSG_SIGNER_INFO_PARAM, i, err);
    if (si.size() < sizeof(CMSG_SIGNER_INFO)) {
      rows.push_back("signer info " + std::to_string(err));
      continue;
    }
    const auto* r = reinterpret_cast<const CMSG_SIGNER_INFO*>(si.data());
    rows.push_back("signer " + std::to_string(r->dwVersion) + " " + hex(r->Issuer.pbData, r->Issuer.cbData) + " " +
                   hex(r->SerialNumber.pbData, r->SerialNumber.cbData) + " " +
                   (r->HashAlgorithm.pszObjId ? r->HashAlgorithm.pszObjId : "-") + " " +
                   (r->HashEncryptionAlgorithm.pszObjId ? r->HashEncryptionAlgorithm.pszObjId : "-") + " " +
                   hex(r->EncryptedHash.pbData, r->EncryptedHash.cbData) + " " + std::to_string(r->AuthAttrs.cAttr) +
                   " " + std::to_string(r->UnauthAttrs.cAttr));
  }
}

void collect(HCRYPTMSG h, Seen& s) {
  DWORD err = 0;
  signers_and_certs(h, s.rows);
  s.rows.push_back("type " + hex(param(h, CMSG_TYPE_PARAM, 0, err)) + " " + std::to_string(err));
  const DWORD crls = count(h, CMSG_CRL_COUNT_PARAM);
  for (DWORD i = 0; i <= crls; ++i) {
    Bytes crl = param(h, CMSG_CRL_PARAM, i, err);
    s.rows.push_back("crl " + hex(crl) + " " + std::to_string(err));
  }
  const DWORD signers = count(h, CMSG_SIGNER_COUNT_PARAM);
  for (DWORD i = 0; i <= signers; ++i) {
    for (DWORD id : {DWORD(CMSG_SIGNER_CERT_INFO_PARAM), DWORD(CMSG_ENCRYPTED_DIGEST), DWORD(CMSG_CMS_SIGNER_INFO_PARAM)}) {
      Bytes b = param(h, id, i, err);
      s.rows.push_back(std::to_string(id) + " " + std::to_string(b.size()) + " " + std::to_string(err));
    }
    if (i == signers) break;
    PCCERT_CONTEXT c = signer_cert(h, i);
    DWORD verify = 0xDEAD;
    if (c) {
      verify = CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, c->pCertInfo) ? 0 : CSP_GetLastError();
      CertFreeCertificateContext(c);
    }
    for (DWORD type : {CADES_BES, CADES_T, CADES_X_LONG_TYPE_1}) {
      BOOL is = FALSE;
      const BOOL ok = CadesMsgIsType(h, i, type, &is);
      s.rows.push_back("cades " + std::to_string(type) + " " + std::to_string(ok) + std::to_string(is));
    }
    s.rows.push_back("verify " + std::to_string(verify));
  }
}

struct Sink {
  Bytes content;
  static BOOL cb(const void* arg, BYTE* pb, DWORD cb, BOOL) {
    auto* s = static_cast<Sink*>(const_cast<void*>(arg));
    s->content.insert(s->content.end(), pb, pb + cb);
    return TRUE;
  }
};

// Decodes the message: streamed or kept, whole or in the input's splits. The streamed content and
// the kept one are recorded alike; a kept decoder is handed back for the re-encoding.
Seen decode(const azufuzz::SplitInput& in, bool split, bool streamed, DWORD flags, HCRYPTMSG* kept = nullptr) {
  Seen s;
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, streamed ? &si : nullptr);
  FUZZ_CHECK(h != nullptr);
  const bool detached = (flags & CMSG_DETACHED_FLAG) != 0;
  auto update = [&](const uint8_t* p, size_t n, bool final) {
    if (!CryptMsgUpdate(h, p, DWORD(n), final)) s.err = CSP_GetLastError();
    return s.err == 0;
  };
  if (split) {
    size_t fed = 0;
    azufuzz::feed_in_splits(in, [&](const uint8_t* p, size_t n) {
      fed += n;
      return update(p, n, fed == in.size);
    });
    if (in.size == 0) update(nullptr, 0, true);
  } else {
    update(in.data, in.size, true);
  }
  if (!s.err && detached)
    update(reinterpret_cast<const uint8_t*>(kDetachedContent.data()), kDetachedContent.size(), true);
  if (!s.err) {
    collect(h, s);
    DWORD err = 0;
    const Bytes content = streamed ? sink.content : param(h, CMSG_CONTENT_PARAM, 0, err);
    s.rows.push_back("content " + hex(content));
  }
  if (kept && !s.err) {
    *kept = h;
    return s;
  }
  FUZZ_CHECK(CryptMsgClose(h));
  return s;
}

// The kept message re-encoded (parameter 29 and the stream form agree) decodes to the same signers
// and certificates.
void check_reencoding(HCRYPTMSG h, DWORD flags) {
  DWORD err = 0;
  const Bytes encoded = param(h, CMSG_ENCODED_MESSAGE, 0, err);
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  const BOOL streamed = AzuMsgEncodeToStream(h, &si);
  FUZZ_CHECK((err == 0) == (streamed != FALSE));
  if (err) return;
  FUZZ_CHECK(sink.content == encoded);
  std::vector<std::string> before, after;
  signers_and_certs(h, before);
  HCRYPTMSG again = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, nullptr);
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(CryptMsgUpdate(again, encoded.data(), DWORD(encoded.size()), TRUE));
  if (flags & CMSG_DETACHED_FLAG)
    FUZZ_CHECK(CryptMsgUpdate(again, reinterpret_cast<const uint8_t*>(kDetachedContent.data()),
                              DWORD(kDetachedContent.size()), TRUE));
  signers_and_certs(again, after);
  FUZZ_CHECK(before == after);
  CryptMsgClose(again);
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  // Mode byte 0: attached; 1: detached. Each seed is the split seed (4 bytes), the mode, the message.
  azufuzz::openssl_seeds(dir,
                         "printf \"fuzz content\\n\" >$OUT/.c; "
                         "S=\"-signer user256.crt -inkey user256.key\"; "
                         "openssl cms -sign -binary -nodetach -md md_gost12_256 $S -in $OUT/.c -outform DER -out $OUT/.a; "
                         "openssl cms -sign -binary -nodetach -stream -md md_gost12_256 $S -in $OUT/.c -outform DER -out $OUT/.s; "
                         "openssl cms -sign -binary -nodetach -keyid -md md_gost12_256 $S -in $OUT/.c -outform DER -out $OUT/.k; "
                         "openssl cms -sign -binary -nodetach -noattr -md md_gost12_256 $S -in $OUT/.c -outform DER -out $OUT/.n; "
                         "openssl cms -sign -binary -nodetach -md sha256 -signer rsa.crt -inkey rsa.key -in $OUT/.c -outform DER -out $OUT/.r; "
                         "openssl cms -sign -binary -md md_gost12_512 -signer user512.crt -inkey user512.key -in $OUT/.c -outform DER -out $OUT/.d; "
                         "for m in a s k n r; do { printf \"\\001\\002\\003\\004\\000\"; cat $OUT/.$m; } >$OUT/att-$m; done; "
                         "{ printf \"\\001\\002\\003\\004\\001\"; cat $OUT/.d; } >$OUT/detached; "
                         "rm -f $OUT/.c $OUT/.a $OUT/.s $OUT/.k $OUT/.n $OUT/.r $OUT/.d");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  azufuzz::SplitInput in = azufuzz::split_input(data, size);
  if (in.size == 0) return 0;
  const uint8_t mode = in.data[0];
  ++in.data;
  --in.size;
  DWORD flags = 0;
  if (mode & 1) flags |= CMSG_DETACHED_FLAG;
  if (mode & 2) flags |= AZU_CMSG_STRUCTURE_ONLY_FLAG;
  for (bool streamed : {true, false}) {
    HCRYPTMSG kept = nullptr;
    const Seen whole = decode(in, false, streamed, flags, streamed ? nullptr : &kept);
    const Seen split = decode(in, true, streamed, flags);
    FUZZ_CHECK(whole == split);
    if (kept) {
      check_reencoding(kept, flags);
      CryptMsgClose(kept);
    }
  }
  return 0;
}
