// The enveloped-message encoder: a fresh content key, one recipient info per certificate, and
// BER output with indefinite lengths, one OCTET STRING per update, encrypted as it passes.
#include <cstring>

#include "azu/crypto/random.h"
#include "msg_env.h"

namespace azu::capi::msg {

namespace {

// The end-of-contents pairs of [0], EncryptedContentInfo, EnvelopedData, [0] and ContentInfo.
constexpr uint8_t kTrailer[10] = {0};

// Prepares the stream and the header without output; the first update sends the header. The
// content key exists only in this function, wrapped for each recipient and loaded into the cipher,
// so no recipient can be added later.
DWORD open_encoder(Message& m, const CMSG_ENVELOPED_ENCODE_INFO* info) {
  Envelope& e = *m.env;
  SecureBytes cek(32);
  if (crypto::system_random(cek.data(), cek.size())) return AZU_NTE_FAIL;
  Bytes alg = new_content_algorithm(e.cipher);
  Bytes recipients;
  if (DWORD st = make_recipient_infos(e.cipher, cek, info->cRecipients, info->rgpRecipients, recipients)) return st;
  AlgId id;
  Input in(alg.data(), alg.size());
  // The algorithm just built is parsed back, so the cipher starts from the very IV that the header
  // announces.
  if (get_algid(in.r, id)) return AZU_NTE_FAIL;
  if (DWORD st = e.stream.start(e.cipher, true, cek, id.params)) return st;

  Bytes oid_env, oid_data;
  oid_contents(szOID_RSA_envelopedData, oid_env);
  oid_contents(szOID_RSA_data, oid_data);
  Bytes& h = e.header;
  auto add = [&](const Bytes& b) { h.insert(h.end(), b.begin(), b.end()); };
  // Length byte 80 opens an indefinite-length element. This function opens five of them: one here,
  // two before the recipients, one after them and one at the end. The ten-byte trailer closes them
  // with two zero bytes each, so the counts must change together.
  add({0x30, 0x80});
  add(tlv(0x06, oid_env));
  add({0xA0, 0x80, 0x30, 0x80, 0x02, 0x01, 0x00});
  add(recipients);
  add({0x30, 0x80});
  add(tlv(0x06, oid_data));
  add(alg);
  add({0xA0, 0x80});
  return 0;
}

}  // namespace

DWORD env_encode_update(Message& m, const BYTE* pb, size_t cb, bool final) {
  Envelope& e = *m.env;
  // After the final update the trailer is out, and more data would fall outside the message.
  if (e.finished) return AZU_CRYPT_E_MSG_ERROR;
  Bytes& out = e.scratch;
  out.clear();
  if (!e.header_sent) out = e.header;
  if (cb) {
    out.push_back(0x04);
    put_len(out, cb);
    // Marks where the content begins, because the header, tag and length before it must stay
    // unencrypted.
    size_t at = out.size();
    out.insert(out.end(), pb, pb + cb);
    if (DWORD st = e.stream.update(out.data() + at, cb)) return st;
  }
  // A final call with no data adds no OCTET STRING, just the trailer, preceded by the header if it
  // was never sent.
  if (final) out.insert(out.end(), kTrailer, kTrailer + sizeof kTrailer);
  // The state is settled before the callback, which may throw.
  e.header_sent = true;
  e.finished = final;
  return env_emit(m, out.data(), out.size(), final);
}

}  // namespace azu::capi::msg

using namespace azu::capi;
using namespace azu::capi::msg;

extern "C" {

HCRYPTMSG CryptMsgOpenToEncode(DWORD enc, DWORD flags, DWORD type, const void* pv, LPSTR inner,
                               PCMSG_STREAM_INFO stream) {
  auto refuse = [](DWORD st) -> HCRYPTMSG {
    CSP_SetLastError(st);
    return nullptr;
  };
  if (!encoding_ok(enc)) return refuse(AZU_E_INVALIDARG);
  if (type == CMSG_SIGNED) return open_signed_encoder(flags, pv, inner, stream);
  // Checked after the signed branch, which takes flags of its own; the enveloped encoder accepts
  // none.
  if (flags) return refuse(AZU_E_INVALIDARG);
  if (type != CMSG_ENVELOPED) return refuse(AZU_CRYPT_E_INVALID_MSG_TYPE);
  auto* info = static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(pv);
  // Cipher parameters from the caller are refused because the IV is always generated here.
  if (!info || info->cbSize != sizeof(CMSG_ENVELOPED_ENCODE_INFO) || !info->cRecipients || !info->rgpRecipients ||
      info->pvEncryptionAuxInfo || info->ContentEncryptionAlgorithm.Parameters.cbData ||
      !info->ContentEncryptionAlgorithm.pszObjId)
    return refuse(AZU_E_INVALIDARG);
  // The header always names the inner type as data, so no other type can be honoured.
  if (inner && std::strcmp(inner, szOID_RSA_data) != 0) return refuse(AZU_E_INVALIDARG);
  ContentCipher c;
  // The OMAC ciphers can be decoded but not encoded: their tag travels in an unprotected
  // attribute, and the encoder writes none.
  if (!content_cipher_of(info->ContentEncryptionAlgorithm.pszObjId, c) || c == ContentCipher::magma_omac ||
      c == ContentCipher::kuznyechik_omac)
    return refuse(AZU_CRYPT_E_UNKNOWN_ALGO);
  if (!stream || !stream->pfnStreamOutput) return refuse(AZU_E_NOTIMPL);
  std::unique_ptr<Message> m;
  DWORD st;
  try {
    m = new_encoder(CMSG_ENVELOPED, *stream);
    m->env = std::make_unique<Envelope>();
    m->env->cipher = c;
    st = open_encoder(*m, info);
  } catch (const std::bad_alloc&) {
    // No exception may cross the C interface. The random source reports failure by throwing, which
    // the next handler turns into NTE_FAIL.
    st = AZU_NTE_NO_MEMORY;
  } catch (const std::exception&) {
    st = AZU_NTE_FAIL;
  }
  if (st) return refuse(st);
  // Ownership passes to the caller only on success; on failure the unique_ptr destroys the
  // half-built message.
  return m.release();
}

}  // extern "C"
