// The signed-message decoder: an incremental parser over any split of the input. Small parts
// (identifiers, algorithm sets, certificates, signer infos) are read whole by the DER reader once
// all their bytes are in; the content octets pass through as they arrive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "azu/capi/msg_testing.h"
#include "msg_env.h"

namespace azu::capi::msg {

namespace {

// Parses a signed message as its bytes arrive, hashing the content octets and passing them on
// without waiting for the rest. CryptMsgUpdate pushes input into the tokenizer, and Parser::run
// repeats single steps until one lacks bytes; the state kept in Message lets the next update go on
// from there. Enveloped messages branch off to env_step once their type is read. When the content
// is detached, updates after the final message update go to feed_detached. finish_digests later
// turns the running hashes into values, and a failed update sticks to the handle.
constexpr size_t kMaxElement = 1u << 20;       // a certificate, CRL, algorithm set or identifier
constexpr size_t kMaxSigner = 3u << 20;        // a signer info (two attribute sets and more)
constexpr size_t kMaxCount = 4096;             // signers, certificates, CRLs

// A step changes the state only when its element has been opened or read, so one that answers
// kNeed can be run again from the same state. Values from kEnvFirstState up go to env_step, so the
// states used here must stay below it.
enum State {
  S_CI,          // ContentInfo SEQUENCE header
  S_CI_TYPE,     // contentType OID
  S_CI_CONTENT,  // [0] header
  S_SD,          // SignedData SEQUENCE header
  S_VERSION,
  S_DIGESTS,
  S_ECI,         // EncapsulatedContentInfo header
  S_ECI_TYPE,
  S_ECI_BODY,    // [0] eContent or the end of the EncapsulatedContentInfo
  S_ECONT_OCT,   // the OCTET STRING inside [0]
  S_PRIM,        // content octets of a primitive OCTET STRING
  S_OCTS_NEXT,   // the next piece of a constructed OCTET STRING
  S_ECONT_END,
  S_AFTER_ECI,   // certificates, crls or signerInfos
  S_CERT_ITEM,
  S_CRL_ITEM,
  S_SIGNER_ITEM,
  S_CLOSE,       // the ends of SignedData, [0] and ContentInfo
  S_DONE,
};

// The kind is stored with each open frame. F_OCTS is the one asked for later, to tell a nested
// string piece from the end of the content.
enum Kind { F_CI, F_CI0, F_SD, F_ECI, F_ECONT, F_OCTS, F_CERTS, F_CRLS, F_SIGNERS };

using asn1::PushHeader;
using asn1::PushTokenizer;
constexpr int64_t kNeed = PushTokenizer::kNeed;
constexpr int64_t kOpen = PushTokenizer::kOpen;

DWORD asn1_fail(const asn1::Reader& r, int st) {
  (void)r;
  return asn1_status(st);
}

// A reader over one whole element that may use indefinite lengths.
struct Whole {
  asn1::Arena arena;
  asn1::Diag diag;
  asn1::DecodeEnv env;
  asn1::Reader r;
  Whole(const uint8_t* p, size_t n) {
    env.arena = &arena;
    env.diag = &diag;
    // Values read point into p instead of being copied, so the caller's buffer must outlive them.
    env.in_place = true;
    r = asn1::Reader(p, n, &env, true);
  }
};

}  // namespace

int get_attrs(asn1::Reader& r, std::vector<Attr>& out) {
  while (!r.at_end()) {
    // The limit applies to the whole list in out, including attributes that were there before the
    // call.
    if (out.size() >= kMaxCount) return r.fail(ASN1_E_CONSTRAINT);
    asn1::Reader a;
    AZU_ASN1_TRY(r.enter(ASN1_TAG_SEQUENCE, a));
    Attr at;
    AZU_ASN1_TRY(get_oid_text(a, at.oid));
    asn1::Reader vs;
    AZU_ASN1_TRY(a.enter(ASN1_TAG_SET, vs));
    while (!vs.at_end()) {
      const uint8_t* p;
      size_t n;
      AZU_ASN1_TRY(vs.raw(p, n));
      at.values.push_back({p, n});
    }
    AZU_ASN1_TRY(a.leave(vs));
    AZU_ASN1_TRY(r.leave(a));
    out.push_back(std::move(at));
  }
  return ASN1_OK;
}

// SignerInfo of RFC 5652 5.3 (the bytes in s.tlv).
DWORD parse_signer(Signer& s) {
  Whole w(s.tlv.data(), s.tlv.size());
  asn1::Reader& r = w.r;
  auto body = [&](asn1::Reader& in) -> int {
    const uint8_t* body_start = in.cursor();
    int64_t v = 0;
    AZU_ASN1_TRY(asn1::get_int64(in, v));
    if (v < 0 || v > 100) return in.fail(ASN1_E_BAD_VALUE);
    s.version = static_cast<DWORD>(v);
    // The tag chooses the form of signer identifier, not the version: [0] is a key identifier,
    // anything else must be issuer and serial number.
    if (in.next_is(ASN1_TAG(2, 0, 0))) {
      const uint8_t* p;
      size_t n;
      AZU_ASN1_TRY(in.primitive(ASN1_TAG(2, 0, 0), p, n));
      s.by_key_id = true;
      s.key_id = {p, n};
    } else {
      asn1::Reader ias;
      AZU_ASN1_TRY(in.enter(ASN1_TAG_SEQUENCE, ias));
      const uint8_t* p;
      size_t n;
      AZU_ASN1_TRY(ias.raw(p, n));
      // The name is kept unparsed, so only its SEQUENCE tag is checked here.
      if (n == 0 || p[0] != 0x30) return in.fail(ASN1_E_BAD_TAG);
      s.issuer = {p, n};
      AZU_ASN1_TRY(ias.primitive(ASN1_TAG_INTEGER, p, n));
      if (n == 0) return in.fail(ASN1_E_BAD_VALUE);
      s.serial = {p, n};
      AZU_ASN1_TRY(in.leave(ias));
    }
    AZU_ASN1_TRY(get_algid(in, s.digest));
    if (in.next_is(ASN1_TAG(2, 1, 0))) {
      const uint8_t* start = in.cursor();
      asn1::Reader sa;
      AZU_ASN1_TRY(in.enter(ASN1_TAG(2, 1, 0), sa));
      AZU_ASN1_TRY(get_attrs(sa, s.auth));
      AZU_ASN1_TRY(in.leave(sa));
      s.has_signed = true;
      // The span starts at the [0] identifier octet, while CMS digests these attributes under a
      // SET OF tag, so the bytes cannot be hashed just as they stand.
      s.signed_attrs = {start, static_cast<size_t>(in.cursor() - start)};
      if (s.signed_attrs.n > kMaxElement) return in.fail(ASN1_E_CONSTRAINT);
    }
    AZU_ASN1_TRY(get_algid(in, s.sig_alg));
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(in.primitive(ASN1_TAG_OCTET_STRING, p, n));
    s.signature = {p, n};
    // Ends at the signature, so unsigned attributes can change without touching these bytes.
    s.signed_part = {body_start, static_cast<size_t>(in.cursor() - body_start)};
    if (in.next_is(ASN1_TAG(2, 1, 1))) {
      const uint8_t* start = in.cursor();
      asn1::Header uh;
      // The header is peeked before entering because its length and form are needed to cut out the
      // bare contents below.
      AZU_ASN1_TRY(in.peek(uh));
      asn1::Reader ua;
      AZU_ASN1_TRY(in.enter(ASN1_TAG(2, 1, 1), ua));
      AZU_ASN1_TRY(get_attrs(ua, s.unauth));
      AZU_ASN1_TRY(in.leave(ua));
      size_t whole_n = static_cast<size_t>(in.cursor() - start);
      if (whole_n > kMaxElement) return in.fail(ASN1_E_CONSTRAINT);
      // Drops the header and, in the indefinite form, the two end octets. A whole of 260 bytes
      // with a 4-byte header gives 256; an indefinite one of 104 bytes with a 2-byte header gives
      // 100.
      s.unauth_items = {start + uh.header_len, whole_n - uh.header_len - (uh.indefinite ? 2 : 0)};
    }
    return ASN1_OK;
  };
  int st = r.seq(ASN1_TAG_SEQUENCE, body);
  // Asked only when the sequence was read well, so the first error is the one reported.
  if (!st) st = r.finish();
  return st ? asn1_fail(r, st) : 0;
}

namespace {

DWORD parse_digest_algs(Message& m) {
  Whole w(m.digest_algs_der.data(), m.digest_algs_der.size());
  int st = w.r.seq(ASN1_TAG_SET, [&](asn1::Reader& in) -> int {
    while (!in.at_end()) {
      if (m.digest_algs.size() >= kMaxCount) return in.fail(ASN1_E_CONSTRAINT);
      AlgId a;
      AZU_ASN1_TRY(get_algid(in, a));
      m.digest_algs.push_back(a);
    }
    return ASN1_OK;
  });
  if (!st) st = w.r.finish();
  if (st) return asn1_status(st);
  // AlgId params point into digest_algs_der, which stays put from here on.
  if (!m.hash_prov && !CryptAcquireContextA(&m.hash_prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    return CSP_GetLastError();
  // A handle is pushed for each algorithm, even when it is 0, so that index i means the same entry
  // in digest_algs, hashes and later digests.
  for (const AlgId& a : m.digest_algs) {
    HCRYPTHASH h = 0;
    if (!(m.flags & AZU_CMSG_STRUCTURE_ONLY_FLAG)) {
      ALG_ID alg = CertOIDToAlgId(a.oid.c_str());
      // An algorithm that cannot be hashed does not fail the message; its entry stays 0 and the
      // content passes it by.
      if (alg && !CryptCreateHash(m.hash_prov, alg, 0, 0, &h)) h = 0;
    }
    m.hashes.push_back(h);
  }
  return 0;
}

// Takes a whole element and skips its tag and one length octet: signedData is 11 bytes, of which
// the last nine are turned into text and compared.
bool is_oid(const uint8_t* p, size_t n, const char* text) {
  std::string t;
  return n > 2 && p[0] == 0x06 && oid_text(p + 2, n - 2, t) && t == text;
}

class Parser {
 public:
  explicit Parser(Message& m) : m_(m) {}

  // Parses as far as the buffered input allows: 0 or a status.
  DWORD run() {
    for (;;) {
      int64_t st = m_.state >= kEnvFirstState ? env_step(m_) : step();
      // kNeed is tested before the sign, since it is a normal pause: the update succeeds and the
      // state waits for more input.
      if (st == kNeed) return 0;
      if (st < 0) return static_cast<DWORD>(-st);
      if (m_.state == S_DONE) m_.done = true;
      if (m_.done) return 0;
    }
  }

 private:
  Message& m_;

  PushTokenizer& tok() { return m_.tok; }
  size_t avail() const { return m_.tok.avail(); }
  const uint8_t* at() const { return m_.tok.at(); }
  void consume(size_t n) { m_.tok.consume(n); }
  // The status is widened before it is negated, so codes with the top bit set, such as 0x80070057,
  // still become negative and run() can turn them back.
  static int64_t err(DWORD e) { return -static_cast<int64_t>(e); }
  // A tokenizer result as the parser's: kNeed and kOpen kept, statuses as CRYPT_E_ASN1_*.
  static int64_t tk(int st) { return st < 0 ? err(asn1_status(st)) : st; }
  // Answers 0 when the innermost frame has ended and was closed, kOpen when it holds more, and
  // kNeed when the input cannot tell yet.
  int64_t frame_end() { return tk(m_.tok.frame_end()); }
  int64_t enter(uint8_t tag0, int kind) { return tk(m_.tok.enter(tag0, kind)); }
  int64_t push(const PushHeader& h, int kind) { return tk(m_.tok.open(h, kind)); }
  // Moves past one complete element and leaves p pointing into the tokenizer's buffer. That buffer
  // is compacted after the run, so steps copy what they keep.
  int64_t whole(size_t max, const uint8_t*& p, size_t& n) { return tk(m_.tok.whole(max, p, n)); }

  // Each run of octets is hashed before it is sent out or stored. The caller consumes the bytes
  // only after this returns, because p points into the tokenizer's buffer.
  int64_t content_octets(const uint8_t* p, size_t n) {
    size_t hashed = 0;
    for (size_t i = 0; i < m_.hashes.size(); ++i) {
      if (m_.hashes[i] && !CryptHashData(m_.hashes[i], p, static_cast<DWORD>(n), 0)) return err(CSP_GetLastError());
      if (m_.hashes[i]) ++hashed;
    }
    count_hashed(n, hashed);
    m_.content_len += n;
    if (m_.streamed) {
      DWORD before = CSP_GetLastError();
      // The last error is cleared so that a code found after a failed callback is the callback's
      // own; without one, a general message error is used. On success the earlier code is put
      // back.
      CSP_SetLastError(0);
      BOOL ok = m_.stream.pfnStreamOutput(m_.stream.pvArg, const_cast<BYTE*>(p), static_cast<DWORD>(n), FALSE);
      DWORD set = CSP_GetLastError();
      if (!ok) return err(set ? set : AZU_CRYPT_E_MSG_ERROR);
      CSP_SetLastError(before);
    } else {
      DWORD st = m_.kept.append(p, n);
      if (st) return err(st);
    }
    return 0;
  }

  // Reached only when eContent is present, so signed data without content makes no final output
  // call.
  int64_t content_end() {
    m_.content_done = true;
    if (m_.streamed) {
      // Gives the callback a valid pointer to go with the zero length.
      static BYTE none = 0;
      DWORD before = CSP_GetLastError();
      CSP_SetLastError(0);
      BOOL ok = m_.stream.pfnStreamOutput(m_.stream.pvArg, &none, 0, TRUE);
      DWORD set = CSP_GetLastError();
      if (!ok) return err(set ? set : AZU_CRYPT_E_MSG_ERROR);
      CSP_SetLastError(before);
    }
    return 0;
  }

  // Makes one move: 0 means progress and run() calls again, kNeed means wait, and a negative value
  // is a negated status.
  int64_t step() {
    const uint8_t* p = nullptr;
    size_t n = 0;
    int64_t st;
    switch (m_.state) {
      case S_CI:
        if ((st = enter(0x30, F_CI))) return st;
        m_.state = S_CI_TYPE;
        return 0;
      case S_CI_TYPE:
        if ((st = whole(kMaxElement, p, n))) return st;
        if (p[0] != 0x06) return err(AZU_CRYPT_E_ASN1_BADTAG);
        // An open type of 0 lets the message decide, while an explicit type shuts out the other
        // one.
        if (is_oid(p, n, szOID_RSA_envelopedData) && m_.open_type != CMSG_SIGNED) {
          m_.msg_type = CMSG_ENVELOPED;
          m_.type_known = true;
          if (!m_.env) m_.env = std::make_unique<Envelope>();
          m_.state = kEnvFirstState;
          return 0;
        }
        if (!is_oid(p, n, szOID_RSA_signedData) || m_.open_type == CMSG_ENVELOPED) {
          // A well-formed identifier of another type is reported as a wrong message type, an
          // unreadable one as corrupt data.
          std::string t;
          if (n < 3 || !oid_text(p + 2, n - 2, t)) return err(AZU_CRYPT_E_ASN1_CORRUPT);
          return err(AZU_CRYPT_E_INVALID_MSG_TYPE);
        }
        m_.msg_type = CMSG_SIGNED;
        m_.type_known = true;
        m_.state = S_CI_CONTENT;
        return 0;
      case S_CI_CONTENT:
        if ((st = enter(0xA0, F_CI0))) return st;
        m_.state = S_SD;
        return 0;
      case S_SD:
        if ((st = enter(0x30, F_SD))) return st;
        m_.state = S_VERSION;
        return 0;
      case S_VERSION: {
        if ((st = whole(16, p, n))) return st;
        // Only a one-octet INTEGER passes: 02 01 03 gives version 3, while 02 02 00 80 is four
        // bytes long and counts as corrupt.
        if (p[0] != 0x02 || n < 3 || n > 3) return err(n >= 3 && p[0] == 0x02 ? AZU_CRYPT_E_ASN1_CORRUPT : AZU_CRYPT_E_ASN1_BADTAG);
        m_.version = p[2];
        m_.state = S_DIGESTS;
        return 0;
      }
      case S_DIGESTS: {
        if ((st = whole(kMaxElement, p, n))) return st;
        if (p[0] != 0x31) return err(AZU_CRYPT_E_ASN1_BADTAG);
        // Copied before parsing, because the algorithm parameters will point into this copy and
        // must outlive the tokenizer's buffer.
        m_.digest_algs_der.assign(p, p + n);
        DWORD e = parse_digest_algs(m_);
        if (e) return err(e);
        m_.state = S_ECI;
        return 0;
      }
      case S_ECI:
        if ((st = enter(0x30, F_ECI))) return st;
        m_.state = S_ECI_TYPE;
        return 0;
      case S_ECI_TYPE: {
        if ((st = whole(kMaxElement, p, n))) return st;
        std::string t;
        if (p[0] != 0x06) return err(AZU_CRYPT_E_ASN1_BADTAG);
        if (n < 3 || !oid_text(p + 2, n - 2, t)) return err(AZU_CRYPT_E_ASN1_CORRUPT);
        m_.content_type = t;
        m_.content_type_der.assign(p, p + n);
        m_.state = S_ECI_BODY;
        return 0;
      }
      case S_ECI_BODY:
        // The end is tried first because eContent is optional. If it is absent, has_content stays
        // false, which later lets CryptMsgUpdate take detached content.
        st = frame_end();
        if (st == 0) {  // no eContent
          m_.state = S_AFTER_ECI;
          return 0;
        }
        if (st != kOpen) return st;
        if ((st = enter(0xA0, F_ECONT))) return st;
        m_.has_content = true;
        m_.state = S_ECONT_OCT;
        return 0;
      case S_ECONT_OCT:
      case S_OCTS_NEXT: {
        // Only a later piece may find the end of its string here; straight after [0] an OCTET
        // STRING is required.
        if (m_.state == S_OCTS_NEXT) {
          st = frame_end();
          if (st == 0) {
            // The frame now on top tells where the closed string stood. With one constructed
            // string inside another, closing the inner leaves F_OCTS on top and more pieces may
            // follow; closing the outer leads to the end of [0].
            m_.state = tok().top_kind() == F_OCTS ? S_OCTS_NEXT : S_ECONT_END;
            return 0;
          }
          if (st != kOpen) return st;
        }
        PushHeader h;
        if ((st = tk(tok().peek(h)))) return st;
        if (h.tag0 == 0x24) {
          if ((st = push(h, F_OCTS))) return st;
          m_.state = S_OCTS_NEXT;
          return 0;
        }
        if (h.tag0 != 0x04) return err(AZU_CRYPT_E_ASN1_BADTAG);
        if ((st = tk(tok().begin_primitive(h)))) return st;
        m_.prim_left = h.clen;
        m_.state = S_PRIM;
        return 0;
      }
      case S_PRIM: {
        // Tested before the input is, so an empty string, or one just used up, moves on without
        // waiting for another byte.
        if (m_.prim_left == 0) {
          m_.state = tok().top_kind() == F_OCTS ? S_OCTS_NEXT : S_ECONT_END;
          return 0;
        }
        if (avail() == 0) return kNeed;
        // With 1000 octets left and 300 buffered, 300 are passed on now and 700 wait for later
        // updates. The comparison is made in 64 bits, so a long content length is not cut.
        size_t take = static_cast<size_t>(std::min<uint64_t>(m_.prim_left, avail()));
        if ((st = content_octets(at(), take))) return st;
        consume(take);
        m_.prim_left -= take;
        return 0;
      }
      case S_ECONT_END:
        st = frame_end();  // [0]
        if (st == kOpen) return err(AZU_CRYPT_E_ASN1_CORRUPT);
        if (st) return st;
        if ((st = content_end())) return st;
        st = frame_end();  // EncapsulatedContentInfo
        if (st == kOpen) return err(AZU_CRYPT_E_ASN1_CORRUPT);
        if (st == kNeed) {
          // [0] is closed and the final output call has been made, so running S_ECONT_END again
          // would do both twice. The extra state waits for the outer end alone.
          m_.state = S_ECI_BODY + 100;  // only the end of the EncapsulatedContentInfo is left
          return kNeed;
        }
        if (st) return st;
        m_.state = S_AFTER_ECI;
        return 0;
      case S_ECI_BODY + 100:
        st = frame_end();
        if (st == kOpen) return err(AZU_CRYPT_E_ASN1_CORRUPT);
        if (st) return st;
        m_.state = S_AFTER_ECI;
        return 0;
      // The done flags enforce the order certificates, CRLs, signers. A second certificate set, or
      // one after the CRLs, falls through to the signer SET and fails on its tag.
      case S_AFTER_ECI: {
        if (avail() == 0) return kNeed;
        uint8_t t = at()[0];
        if (t == 0xA0 && !m_.certs_done) {
          if ((st = enter(0xA0, F_CERTS))) return st;
          m_.state = S_CERT_ITEM;
          return 0;
        }
        m_.certs_done = true;
        if (t == 0xA1 && !m_.crls_done) {
          if ((st = enter(0xA1, F_CRLS))) return st;
          m_.state = S_CRL_ITEM;
          return 0;
        }
        m_.crls_done = true;
        if ((st = enter(0x31, F_SIGNERS))) return st;
        m_.state = S_SIGNER_ITEM;
        return 0;
      }
      case S_CERT_ITEM:
      case S_CRL_ITEM: {
        st = frame_end();
        if (st == 0) {
          if (m_.state == S_CERT_ITEM) m_.certs_done = true;
          else m_.crls_done = true;
          m_.state = S_AFTER_ECI;
          return 0;
        }
        if (st != kOpen) return st;
        if ((st = whole(kMaxElement, p, n))) return st;
        if (m_.state == S_CERT_ITEM) {
          if (m_.certs.size() + m_.other_certs.size() >= kMaxCount) return err(AZU_CRYPT_E_ASN1_LARGE);
          m_.all_certs.emplace_back(p, p + n);
          // A SEQUENCE tag marks a plain X.509 certificate; the other choices carry context tags
          // and are kept apart. all_certs has both kinds in message order.
          if (p[0] == 0x30) m_.certs.emplace_back(p, p + n);
          else m_.other_certs.emplace_back(p, p + n);
        } else {
          if (m_.crls.size() >= kMaxCount) return err(AZU_CRYPT_E_ASN1_LARGE);
          m_.crls.emplace_back(p, p + n);
        }
        return 0;
      }
      case S_SIGNER_ITEM: {
        st = frame_end();
        if (st == 0) {
          m_.signers_done = true;
          m_.state = S_CLOSE;
          return 0;
        }
        if (st != kOpen) return st;
        if ((st = whole(kMaxSigner, p, n))) return st;
        if (m_.signers.size() >= kMaxCount) return err(AZU_CRYPT_E_ASN1_LARGE);
        Signer s;
        // The signer owns its bytes before parse_signer points Blobs into them. Moving it into the
        // list keeps that heap block, and so the Blobs; a plain copy would leave them pointing at
        // the old one.
        s.tlv.assign(p, p + n);
        DWORD e = parse_signer(s);
        if (e) return err(e);
        m_.signers.push_back(std::move(s));
        return 0;
      }
      case S_CLOSE:
        // Frames closed before input runs out stay closed, so the loop resumes with those still
        // open.
        while (tok().depth()) {
          st = frame_end();
          if (st == kOpen) return err(AZU_CRYPT_E_ASN1_CORRUPT);
          if (st) return st;
        }
        m_.state = S_DONE;
        return 0;
      default:
        return err(AZU_CRYPT_E_MSG_ERROR);
    }
  }
};

}  // namespace

Spill::~Spill() {
  if (!mem_.empty()) std::fill(mem_.begin(), mem_.end(), 0);
  if (fd_ >= 0) ::close(fd_);
}

DWORD Spill::append(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  // Content of exactly 4 MiB stays in memory; the append that would pass it moves everything to
  // the file. Once the file is open, later appends go only there.
  if (fd_ < 0 && size_ + n <= kMemoryLimit) {
    mem_.insert(mem_.end(), p, p + n);
    size_ += n;
    return 0;
  }
  if (fd_ < 0) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/azu-msg-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // O_CLOEXEC keeps the descriptor from passing to programs the process starts.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return AZU_NTE_FAIL;
    ::unlink(name.data());
    size_t off = 0;
    while (off < mem_.size()) {
      ssize_t w = ::write(fd_, mem_.data() + off, mem_.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return AZU_NTE_FAIL;
      off += static_cast<size_t>(w);
    }
    std::fill(mem_.begin(), mem_.end(), 0);
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    Bytes().swap(mem_);
  }
  size_t off = 0;
  while (off < n) {
    // Each write goes to an explicit offset after the counted bytes. size_ grows only when the
    // whole piece is written, so a failed append is not counted.
    ssize_t w = ::pwrite(fd_, p + off, n - off, static_cast<off_t>(size_ + off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return AZU_NTE_FAIL;
    off += static_cast<size_t>(w);
  }
  size_ += n;
  return 0;
}

DWORD Spill::read(uint64_t at, uint8_t* out, size_t n) const {
  // Written as a subtraction so that a large n cannot wrap: with size 10 and offset 8, a read of 3
  // exceeds the 2 left and is refused.
  if (at > size_ || n > size_ - at) return AZU_E_INVALIDARG;
  if (fd_ < 0) {
    if (n) std::memcpy(out, mem_.data() + at, n);
    return 0;
  }
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::pread(fd_, out + off, n - off, static_cast<off_t>(at + off));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means that the file ends before the counted size; it is a failure, and
    // retrying would loop forever.
    if (r <= 0) return AZU_NTE_FAIL;
    off += static_cast<size_t>(r);
  }
  return 0;
}

namespace {
std::atomic<uint64_t> g_hashed{0};
}  // namespace

// Counts bytes times algorithms: 1000 bytes under two hashes add 2000. The total is shared by the
// messages of the process.
void count_hashed(uint64_t n, size_t digests) { g_hashed.fetch_add(n * digests, std::memory_order_relaxed); }

Message::~Message() {
  for (HCRYPTHASH h : hashes)
    if (h) CryptDestroyHash(h);
  if (hash_prov) CryptReleaseContext(hash_prov, 0);
  magic = 0;
}

Message* message_of(HCRYPTMSG h) {
  auto* m = static_cast<Message*>(h);
  if (!m || m->magic != Message::kMagic) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  return m;
}

std::unique_ptr<Message> new_encoder(DWORD type, const CMSG_STREAM_INFO& stream) {
  auto m = std::make_unique<Message>();
  m->encoder = true;
  m->streamed = true;
  m->stream = stream;
  m->msg_type = m->open_type = type;
  m->type_known = true;
  return m;
}

// Without eContent, the detached flag means waiting for the last outside piece; without that flag
// the content is simply absent and counts as complete.
bool content_complete(const Message& m) {
  if (!m.done) return false;
  if (m.has_content) return m.content_done;
  if (m.flags & CMSG_DETACHED_FLAG) return m.detached_final;
  return true;
}

DWORD finish_digests(Message& m) {
  if (!m.digests.empty() || m.hashes.empty()) return 0;
  // Values are gathered aside and stored together, so a failure leaves m.digests empty and not
  // half filled. A 0 handle gives an empty value in its place.
  std::vector<Bytes> out;
  for (HCRYPTHASH h : m.hashes) {
    Bytes v;
    DWORD cb = 0;
    if (h && CryptGetHashParam(h, HP_HASHVAL, nullptr, &cb, 0)) {
      v.resize(cb);
      if (!CryptGetHashParam(h, HP_HASHVAL, v.data(), &cb, 0)) return CSP_GetLastError();
    }
    out.push_back(std::move(v));
  }
  m.digests = std::move(out);
  return 0;
}

namespace {

DWORD feed_message(Message& m, const BYTE* pb, size_t cb, bool final) {
  if (m.done) {
    // An update without bytes is still accepted after completion, so a caller can send the final
    // flag on its own.
    if (cb) return AZU_CRYPT_E_MSG_ERROR;
  } else {
    m.tok.push(pb, cb, final);
    Parser parser(m);
    DWORD st = parser.run();
    if (st) return st;
    m.tok.compact();
  }
  // Bytes left over behind the ContentInfo are an error, not the start of another message.
  if (m.done && m.tok.avail()) return AZU_CRYPT_E_MSG_ERROR;
  if (m.done) m.tok.release();
  // An empty final update after completion comes through here as well, so env_finish may be called
  // more than once for a message.
  if (m.done && m.env)
    if (DWORD st = env_finish(m)) return st;
  if (final) {
    if (!m.done) return AZU_CRYPT_E_STREAM_INSUFFICIENT_DATA;
    m.message_final = true;
  }
  return 0;
}

DWORD feed_detached(Message& m, const BYTE* pb, size_t cb, bool final) {
  if (m.detached_final) return AZU_CRYPT_E_MSG_ERROR;
  size_t hashed = 0;
  for (size_t i = 0; i < m.hashes.size(); ++i) {
    // An empty piece skips the hashes but may still carry the final flag that completes the
    // content.
    if (m.hashes[i] && cb && !CryptHashData(m.hashes[i], pb, static_cast<DWORD>(cb), 0)) return CSP_GetLastError();
    if (m.hashes[i]) ++hashed;
  }
  count_hashed(cb, hashed);
  m.content_len += cb;
  if (final) m.detached_final = true;
  return 0;
}

}  // namespace
}  // namespace azu::capi::msg

namespace azu::capi::testing {
uint64_t hashed_content_bytes() { return azu::capi::msg::g_hashed.load(); }
}  // namespace azu::capi::testing

using namespace azu::capi;
using namespace azu::capi::msg;

extern "C" {

HCRYPTMSG CryptMsgOpenToDecode(DWORD enc, DWORD flags, DWORD type, HCRYPTPROV_LEGACY prov, PCERT_INFO recipient,
                               PCMSG_STREAM_INFO stream) {
  if (!encoding_ok(enc)) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  // Decoding makes its own verify-only context for hashing, so a caller's provider is refused, not
  // ignored.
  if ((type != 0 && type != CMSG_SIGNED && type != CMSG_ENVELOPED) || recipient || prov ||
      (flags & ~(CMSG_DETACHED_FLAG | CMSG_CRYPT_RELEASE_CONTEXT_FLAG | AZU_CMSG_STRUCTURE_ONLY_FLAG))) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  // The content steps call the output function without a check, so it has to be present from the
  // start.
  if (stream && !stream->pfnStreamOutput) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return nullptr;
  }
  auto* m = new (std::nothrow) Message;
  if (!m) {
    CSP_SetLastError(AZU_NTE_NO_MEMORY);
    return nullptr;
  }
  m->flags = flags;
  m->open_type = type;
  if (type == CMSG_ENVELOPED) m->env = std::make_unique<Envelope>();
  if (stream) {
    m->streamed = true;
    // The structure is copied, so the caller's may go after this call, but what pvArg refers to
    // must last as long as updates are made.
    m->stream = *stream;
  }
  return m;
}

BOOL CryptMsgUpdate(HCRYPTMSG h, const BYTE* pb, DWORD cb, BOOL final) {
  Message* m = message_of(h);
  if (!m) return FALSE;
  if (cb && !pb) return fail(AZU_E_INVALIDARG);
  // After a failure the parser may have stopped halfway, so later updates repeat the same status
  // and take no input.
  if (m->error) return fail(m->error);
  DWORD st;
  try {
    if (m->encoder)
      st = m->sign_enc ? signed_encode_update(*m, pb, cb, final != FALSE) : env_encode_update(*m, pb, cb, final != FALSE);
    else if (m->message_final && (m->flags & CMSG_DETACHED_FLAG) && !m->has_content)
      st = feed_detached(*m, pb, cb, final != FALSE);
    else if (m->message_final)
      st = AZU_CRYPT_E_MSG_ERROR;
    else
      st = feed_message(*m, pb, cb, final != FALSE);
  } catch (const std::bad_alloc&) {
    st = AZU_NTE_NO_MEMORY;
  }
  if (st) {
    // Failures from the work itself are kept on the handle; the null-buffer refusal above is not,
    // and the caller may try again after it.
    m->error = st;
    return fail(st);
  }
  return TRUE;
}

BOOL CryptMsgClose(HCRYPTMSG h) {
  // Closing a null handle succeeds, while a handle with the wrong magic is refused.
  if (!h) return TRUE;
  Message* m = message_of(h);
  if (!m) return FALSE;
  delete m;
  return TRUE;
}

}  // extern "C"
