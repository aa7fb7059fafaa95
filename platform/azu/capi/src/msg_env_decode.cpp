// The enveloped-message decoder: the EnvelopedData parsed incrementally after the ContentInfo
// type, the ciphertext kept until CMSG_CTRL_DECRYPT and decrypted as it passes afterwards, its
// parameters and the decrypt control.
#include <algorithm>
#include <cstring>

#include "msg_env.h"

namespace azu::capi::msg {

namespace {

// Passed as the size limit for each element that must be held in one piece, so it bounds the
// recipientInfos SET or the content algorithm separately, not their sum. The unprotected
// attributes after the ciphertext get the same limit; ciphertext is consumed as it arrives and
// never goes through it.
constexpr size_t kMaxHeader = 1u << 20;  // an unparsed part before the ciphertext

// Values of m.state in wire order. Only E_PIECE and E_PRIM alternate, once per ciphertext piece;
// the other states move forward.
enum EnvState {
  E_CI0 = kEnvFirstState,  // ContentInfo [0]
  E_ED,          // EnvelopedData SEQUENCE
  E_VERSION,
  E_ORIGINATOR,  // originatorInfo [0] or recipientInfos
  E_RECIPIENTS,
  E_ECI,         // EncryptedContentInfo
  E_ECI_TYPE,
  E_ECI_ALG,
  E_ECI_BODY,    // encryptedContent [0] or the end of the EncryptedContentInfo
  E_PIECE,       // the next piece of a constructed [0]
  E_PRIM,        // ciphertext octets of a primitive piece (or of a primitive [0])
  E_ECI_END,
  E_AFTER_ECI,   // unprotectedAttrs [1] or the end of the EnvelopedData
  E_CLOSE,
  E_DONE,
};

// Labels given to the tokenizer's open frames. K_CONTENT and K_PIECES are read back through
// top_kind() to tell whether another ciphertext piece may follow.
enum EnvKind { K_CI0 = 100, K_ED, K_ECI, K_CONTENT, K_PIECES };

constexpr const char* kOidMacAttr = "1.2.643.7.1.0.6.1.1";

// Non-negative tokenizer results such as kNeed and kOpen pass through unchanged. Failures become a
// negated 64-bit status: 0x80093101 turns into -2148086017, so even a status with its high bit set
// stays distinct from them.
int64_t tk(int st) { return st < 0 ? -static_cast<int64_t>(asn1_status(st)) : st; }
int64_t err(DWORD e) { return -static_cast<int64_t>(e); }

// Plaintext of n bytes at p (decrypted in place) to the callback or the kept content, in pieces
// of at most 1 MiB (the ciphertext kept before the control may be larger than a DWORD counts).
DWORD deliver_plain(Message& m, uint8_t* p, size_t n) {
  // For example, 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848. With n == 0 the loop
  // makes no callback at all.
  constexpr size_t kPiece = 1u << 20;
  for (size_t at = 0; at < n; at += kPiece) {
    size_t k = std::min(kPiece, n - at);
    // Decryption overwrites the piece before it is handed on. With the OMAC ciphers the tag is
    // compared only in env_finish, so plaintext delivered here is provisional until the final
    // callback.
    if (DWORD st = m.env->stream.update(p + at, k)) return st;
    m.content_len += k;
    DWORD st = m.streamed ? env_emit(m, p + at, k, false) : m.kept.append(p + at, k);
    if (st) return st;
  }
  return 0;
}

DWORD ciphertext(Message& m, const uint8_t* p, size_t n) {
  Envelope& e = *m.env;
  if (!e.decrypted) {
    e.pending.insert(e.pending.end(), p, p + n);
    return 0;
  }
  // The input belongs to the tokenizer and is const, while the stream works in place, hence the
  // copy.
  e.scratch.assign(p, p + n);
  DWORD st = deliver_plain(m, e.scratch.data(), n);
  std::fill(e.scratch.begin(), e.scratch.end(), 0);
  return st;
}

DWORD parse_unprotected(Envelope& e) {
  Input in(e.unprotected_der.data(), e.unprotected_der.size());
  asn1::Reader a;
  int st = in.r.enter(ASN1_TAG(2, 1, 1), a);
  if (!st) st = get_attrs(a, e.unprotected);
  if (!st) st = in.r.leave(a);
  if (st) return asn1_status(st);
  // Other attributes are kept but not interpreted. If the MAC attribute is absent, encrypted_tag
  // stays empty and check_tag later refuses the message for its length.
  for (const Attr& at : e.unprotected) {
    if (at.oid != kOidMacAttr) continue;
    if (at.values.size() != 1) return AZU_NTE_BAD_DATA;
    Input v(at.values[0].p, at.values[0].n);
    const uint8_t* p;
    size_t n;
    // finish() makes the OCTET STRING the whole value, with no bytes after it.
    if (v.r.primitive(ASN1_TAG_OCTET_STRING, p, n) || v.r.finish()) return AZU_NTE_BAD_DATA;
    e.encrypted_tag.assign(p, p + n);
  }
  return 0;
}

DWORD parse_content_alg(Envelope& e, const uint8_t* p, size_t n) {
  // The copy comes first because content_alg_id points into it, so content_alg_der must stay
  // unchanged as long as the id is used. The cipher OID is not judged here: an unknown one still
  // parses and can be reported, and decrypt refuses it.
  e.content_alg_der.assign(p, p + n);
  Input in(e.content_alg_der.data(), e.content_alg_der.size());
  int st = get_algid(in.r, e.content_alg_id);
  if (!st) st = in.r.finish();
  if (st) return asn1_status(st);
  return 0;
}

}  // namespace

Envelope::~Envelope() {
  std::fill(pending.begin(), pending.end(), 0);
  std::fill(scratch.begin(), scratch.end(), 0);
}

DWORD env_emit(Message& m, uint8_t* p, size_t n, bool final) {
  // Gives the callback a non-null address when env_finish passes a null pointer with length 0.
  static BYTE none = 0;
  // A callback that throws leaves the handle failed (closable, refusing further calls): the
  // output it was given is lost.
  m.error = AZU_ERROR_WRITE_FAULT;
  if (!m.stream.pfnStreamOutput(m.stream.pvArg, p ? p : &none, static_cast<DWORD>(n), final ? TRUE : FALSE))
    return AZU_ERROR_WRITE_FAULT;
  m.error = 0;
  return 0;
}

// Handles one state per call. A state that returns kNeed leaves m.state as it was, so the same
// step runs again once more bytes have come; keep state changes after the last return that can ask
// for input.
int64_t env_step(Message& m) {
  asn1::PushTokenizer& t = m.tok;
  Envelope& e = *m.env;
  const uint8_t* p = nullptr;
  size_t n = 0;
  int64_t st;
  switch (m.state) {
    case E_CI0:
      if ((st = tk(t.enter(0xA0, K_CI0)))) return st;
      m.state = E_ED;
      return 0;
    case E_ED:
      if ((st = tk(t.enter(0x30, K_ED)))) return st;
      m.state = E_VERSION;
      return 0;
    case E_VERSION:
      if ((st = tk(t.whole(16, p, n)))) return st;
      if (p[0] != 0x02) return err(AZU_CRYPT_E_ASN1_BADTAG);
      // Three bytes mean tag, length and a single value byte, so versions 0 to 4 pass. The byte is
      // unsigned, so a negative INTEGER such as FF reads as 255 and is refused.
      if (n != 3 || p[2] > 4) return err(AZU_CRYPT_E_ASN1_CORRUPT);
      m.version = p[2];
      m.state = E_ORIGINATOR;
      return 0;
    case E_ORIGINATOR:
      if (!t.avail()) return asn1::PushTokenizer::kNeed;
      // Any other tag is left unconsumed for E_RECIPIENTS, which then checks that it is the SET.
      if (t.at()[0] == 0xA0) {
        if ((st = tk(t.whole(kMaxHeader, p, n)))) return st;  // originatorInfo: not used
      }
      m.state = E_RECIPIENTS;
      return 0;
    case E_RECIPIENTS: {
      if ((st = tk(t.whole(kMaxHeader, p, n)))) return st;
      if (p[0] != 0x31) return err(AZU_CRYPT_E_ASN1_BADTAG);
      if (DWORD s = parse_recipient_infos(p, n, e.recipients)) return err(s);
      m.state = E_ECI;
      return 0;
    }
    case E_ECI:
      if ((st = tk(t.enter(0x30, K_ECI)))) return st;
      m.state = E_ECI_TYPE;
      return 0;
    case E_ECI_TYPE: {
      if ((st = tk(t.whole(kMaxHeader, p, n)))) return st;
      if (p[0] != 0x06) return err(AZU_CRYPT_E_ASN1_BADTAG);
      std::string type;
      if (n < 3 || !oid_text(p + 2, n - 2, type)) return err(AZU_CRYPT_E_ASN1_CORRUPT);
      m.content_type = type;
      m.state = E_ECI_ALG;
      return 0;
    }
    case E_ECI_ALG:
      if ((st = tk(t.whole(kMaxHeader, p, n)))) return st;
      if (p[0] != 0x30) return err(AZU_CRYPT_E_ASN1_BADTAG);
      if (DWORD s = parse_content_alg(e, p, n)) return err(s);
      // The decrypt control and the recipient and algorithm parameters are accepted from here on.
      // All they need precedes the ciphertext, so a caller can supply the key before any content
      // arrives.
      e.ready = true;
      m.state = E_ECI_BODY;
      return 0;
    case E_ECI_BODY: {
      st = tk(t.frame_end());
      if (st == 0) {  // no encryptedContent
        m.content_done = true;
        m.state = E_AFTER_ECI;
        return 0;
      }
      if (st != asn1::PushTokenizer::kOpen) return st;
      asn1::PushHeader h;
      if ((st = tk(t.peek(h)))) return st;
      m.has_content = true;
      // Tag 80 carries the ciphertext directly and opens no K_CONTENT frame, so E_PRIM goes on to
      // E_ECI_END afterwards. Tag A0 is a container of OCTET STRINGs read through E_PIECE.
      if (h.tag0 == 0x80) {
        if ((st = tk(t.begin_primitive(h)))) return st;
        m.prim_left = h.clen;
        m.state = E_PRIM;
        return 0;
      }
      if (h.tag0 != 0xA0) return err(AZU_CRYPT_E_ASN1_BADTAG);
      if ((st = tk(t.open(h, K_CONTENT)))) return st;
      m.state = E_PIECE;
      return 0;
    }
    case E_PIECE: {
      st = tk(t.frame_end());
      if (st == 0) {
        // A frame has just closed, and the one now on top decides. Leaving a nested K_PIECES
        // exposes K_PIECES or K_CONTENT and more pieces may follow; leaving K_CONTENT exposes
        // K_ECI and ends the ciphertext.
        m.state = t.top_kind() == K_PIECES || t.top_kind() == K_CONTENT ? E_PIECE : E_ECI_END;
        return 0;
      }
      if (st != asn1::PushTokenizer::kOpen) return st;
      asn1::PushHeader h;
      if ((st = tk(t.peek(h)))) return st;
      // A constructed OCTET STRING may nest further pieces. The state stays E_PIECE and the
      // nesting lives in the tokenizer's frames, not in recursion.
      if (h.tag0 == 0x24) {
        if ((st = tk(t.open(h, K_PIECES)))) return st;
        return 0;
      }
      if (h.tag0 != 0x04) return err(AZU_CRYPT_E_ASN1_BADTAG);
      if ((st = tk(t.begin_primitive(h)))) return st;
      m.prim_left = h.clen;
      m.state = E_PRIM;
      return 0;
    }
    case E_PRIM: {
      // An empty piece (04 00) also ends here, without touching the cipher.
      if (m.prim_left == 0) {
        m.state = t.top_kind() == K_PIECES || t.top_kind() == K_CONTENT ? E_PIECE : E_ECI_END;
        return 0;
      }
      if (!t.avail()) return asn1::PushTokenizer::kNeed;
      // The minimum is taken in 64 bits because a piece may be longer than the buffered input.
      // With 1000 octets left and 300 available, 300 are taken and 700 remain for later updates.
      size_t take = static_cast<size_t>(std::min<uint64_t>(m.prim_left, t.avail()));
      // The address is taken before consume() moves the position, and the bytes are read after it,
      // so consume() must leave them in place. Counting them first keeps the parser's position
      // right if the output callback throws.
      const uint8_t* at = t.at();
      t.consume(take);
      m.prim_left -= take;
      if (DWORD s = ciphertext(m, at, take)) return err(s);
      return 0;
    }
    case E_ECI_END:
      // Nothing may follow encryptedContent inside EncryptedContentInfo, so a frame that is still
      // open is an error.
      st = tk(t.frame_end());
      if (st == asn1::PushTokenizer::kOpen) return err(AZU_CRYPT_E_ASN1_CORRUPT);
      if (st) return st;
      m.content_done = true;
      m.state = E_AFTER_ECI;
      return 0;
    case E_AFTER_ECI:
      st = tk(t.frame_end());
      if (st == 0) {
        m.state = E_CLOSE;
        return 0;
      }
      if (st != asn1::PushTokenizer::kOpen) return st;
      // The frame goes on: its next byte may not have come yet.
      if (!t.avail()) return asn1::PushTokenizer::kNeed;
      // A non-empty unprotected_der means [1] was already read, so a second one is refused. The
      // state does not change after the first: the next step looks for the end of EnvelopedData.
      if (t.at()[0] != 0xA1 || !e.unprotected_der.empty()) return err(AZU_CRYPT_E_ASN1_CORRUPT);
      if ((st = tk(t.whole(kMaxHeader, p, n)))) return st;
      e.unprotected_der.assign(p, p + n);
      if (DWORD s = parse_unprotected(e)) return err(s);
      return 0;
    case E_CLOSE:
      // EnvelopedData is already closed, which leaves the outer frames. Frames that have closed
      // stay closed if input runs out midway, so the loop can resume on the next update.
      while (t.depth()) {
        st = tk(t.frame_end());
        if (st == asn1::PushTokenizer::kOpen) return err(AZU_CRYPT_E_ASN1_CORRUPT);
        if (st) return st;
      }
      m.state = E_DONE;
      m.done = true;
      return 0;
    default:
      return err(AZU_CRYPT_E_MSG_ERROR);
  }
}

// Called both after an update and at the end of decrypt, since either the last byte or the key may
// come last. The guards make it act once, when both have happened.
DWORD env_finish(Message& m) {
  Envelope& e = *m.env;
  if (!m.done || !e.decrypted || e.final_sent) return 0;
  if (e.stream.has_tag())
    if (DWORD st = e.stream.check_tag(e.encrypted_tag)) return st;
  // Set after the tag has passed but before the callback, so a callback that fails or throws is
  // not given a second final call.
  e.final_sent = true;
  return m.streamed ? env_emit(m, nullptr, 0, true) : 0;
}

namespace {

// Filters out recipients that are only counted; the pointers refer into e.recipients. With
// key-transport, other, key-transport, index 1 means the third entry. Decrypt and the
// recipient-info parameter share this numbering.
std::vector<const Recipient*> key_trans(const Envelope& e) {
  std::vector<const Recipient*> out;
  for (const Recipient& r : e.recipients)
    if (r.key_trans) out.push_back(&r);
  return out;
}

DWORD decrypt(Message& m, DWORD flags, const CMSG_CTRL_DECRYPT_PARA* para) {
  Envelope& e = *m.env;
  if (!para || para->cbSize != sizeof(CMSG_CTRL_DECRYPT_PARA) || (flags & ~CMSG_CRYPT_RELEASE_CONTEXT_FLAG))
    return AZU_E_INVALIDARG;
  if (!e.ready) return AZU_CRYPT_E_STREAM_MSG_NOT_READY;
  if (e.decrypted) return AZU_CRYPT_E_ALREADY_DECRYPTED;
  auto list = key_trans(e);
  if (para->dwRecipientIndex >= list.size()) return AZU_CRYPT_E_INVALID_INDEX;
  if (!content_cipher_of(e.content_alg_id.oid, e.cipher)) return AZU_CRYPT_E_UNKNOWN_ALGO;
  SecureBytes cek;
  DWORD st = unwrap_content_key(*list[para->dwRecipientIndex], para->hCryptProv, para->dwKeySpec, cek);
  // Released whether or not the key was unwrapped. The checks above return earlier, so on those
  // errors the provider still belongs to the caller.
  if (flags & CMSG_CRYPT_RELEASE_CONTEXT_FLAG) CryptReleaseContext(para->hCryptProv, 0);
  if (st) return st;
  // A failure here or in the unwrapping leaves decrypted false and pending intact, so the control
  // can be repeated with another key.
  if ((st = e.stream.start(e.cipher, false, cek, e.content_alg_id.params))) return st;
  // Set before any plaintext is delivered: env_control takes the change of this flag as the sign
  // that a later failure cannot be retried.
  e.decrypted = true;
  // The ciphertext that came before the control goes out inside it.
  Bytes pending;
  // The swap empties e.pending, so the kept ciphertext cannot pass through the cipher twice. It
  // must go first because the cipher state runs on into later updates.
  pending.swap(e.pending);
  st = deliver_plain(m, pending.data(), pending.size());
  std::fill(pending.begin(), pending.end(), 0);
  if (st) return st;
  // If the whole message had already arrived, the tag check and final callback happen inside the
  // control call.
  return env_finish(m);
}

}  // namespace

BOOL env_control(Message& m, DWORD flags, DWORD type, const void* para) {
  if (m.encoder) return fail(AZU_CRYPT_E_CONTROL_TYPE);
  if (type != CMSG_CTRL_DECRYPT) return fail(AZU_CRYPT_E_CONTROL_TYPE);
  if (m.error) return fail(m.error);
  DWORD st;
  // Compared after the call. A repeated control returns CRYPT_E_ALREADY_DECRYPTED with both values
  // true, so it does not spoil a working handle.
  bool was_decrypted = m.env->decrypted;
  try {
    st = decrypt(m, flags, static_cast<const CMSG_CTRL_DECRYPT_PARA*>(para));
  } catch (const std::bad_alloc&) {
    st = AZU_NTE_NO_MEMORY;
  }
  if (st) {
    // A failed emission or tag leaves the handle failed; a refused key may be tried again.
    if (!was_decrypted && m.env->decrypted) m.error = st;
    return fail(st);
  }
  return TRUE;
}

BOOL env_get_param(Message& m, DWORD param, DWORD index, void* out, DWORD* pcb) {
  Envelope& e = *m.env;
  if (m.encoder) return fail(AZU_CRYPT_E_MSG_ERROR);
  try {
    switch (param) {
      case CMSG_TYPE_PARAM:
        if (!m.type_known) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        return dword_out(CMSG_ENVELOPED, out, pcb);
      case CMSG_CONTENT_PARAM:
        // final_sent is passed rather than m.done, because it is set only once the tag, where
        // there is one, has matched.
        return kept_content_param(m, e.final_sent, out, pcb);
      case CMSG_ENVELOPE_ALGORITHM_PARAM:
        if (!e.ready) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        return deliver(out, pcb, [&](Flat& f) { put_algid(f, *f.make<CRYPT_ALGORITHM_IDENTIFIER>(), e.content_alg_id); });
      case CMSG_RECIPIENT_COUNT_PARAM:
      case CMSG_CMS_RECIPIENT_COUNT_PARAM:
        if (!e.ready) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        // One parameter counts only key-transport entries, the other every RecipientInfo. The
        // first bounds the indexes that decrypt accepts.
        return dword_out(static_cast<DWORD>(param == CMSG_RECIPIENT_COUNT_PARAM ? key_trans(e).size()
                                                                                : e.recipients.size()),
                         out, pcb);
      case CMSG_RECIPIENT_INFO_PARAM: {
        if (!e.ready) return fail(AZU_CRYPT_E_STREAM_MSG_NOT_READY);
        auto list = key_trans(e);
        if (index >= list.size()) return fail(AZU_CRYPT_E_INVALID_INDEX);
        const Recipient& r = *list[index];
        return deliver(out, pcb, [&](Flat& f) {
          auto* ci = f.make<CERT_INFO>();
          // A recipient named by key identifier has an empty issuer and serial here, since the
          // parser stores neither for it.
          put_blob(f, ci->Issuer, r.issuer.data(), r.issuer.size());
          put_blob(f, ci->SerialNumber, r.serial_le.data(), r.serial_le.size());
        });
      }
      default:
        return fail(AZU_CRYPT_E_INVALID_MSG_TYPE);
    }
  } catch (const std::bad_alloc&) {
    return fail(AZU_NTE_NO_MEMORY);
  }
}

}  // namespace azu::capi::msg
