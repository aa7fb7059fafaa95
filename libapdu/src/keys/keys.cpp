// The key-object base, the finder's pairing and the certificate helpers.
#include "libapdu/keys.h"

#include <algorithm>
#include <optional>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/tlv.h"

namespace libapdu {

namespace {

struct Span {
  const uint8_t* p;
  const uint8_t* end;
};

// The first element with the tag among those from p to end, skipping the others by their
// lengths; none when the elements end first. A malformed element throws FormatError.
std::optional<CBERTLV> findChild(Span in, uint32_t tag) {
  for (const uint8_t* p = in.p; p < in.end;) {
    CBERTLV e(p, in.end);
    if (e.tag == tag) return e;
    p = e.next();
  }
  return std::nullopt;
}

Span valueOf(const CBERTLV& e) { return Span{e.value, e.value + e.length}; }

// The child search inside a constructed element with a value.
std::optional<CBERTLV> childOf(const CBERTLV& parent, uint32_t tag) {
  if (!parent.constructed || parent.length == 0) return std::nullopt;
  return findChild(valueOf(parent), tag);
}

[[noreturn]] void malformed() { ExternalRaise(status::malformed); }

Bytes afterFirst(const uint8_t* p, uint64_t n) { return n <= 1 ? Bytes{} : Bytes(p + 1, p + n); }

// The subjectPublicKey BIT STRING: the certificate SEQUENCE, tbsCertificate, its fifth SEQUENCE
// (after signature, issuer, validity and subject), then the BIT STRING in it.
CBERTLV subjectPublicKey(const Bytes& cert) {
  if (cert.empty()) malformed();
  const Span all{cert.data(), cert.data() + cert.size()};
  const auto top = findChild(all, 0x30);
  if (!top) malformed();
  const auto tbs = childOf(*top, 0x30);
  if (!tbs || tbs->length == 0) malformed();
  std::optional<CBERTLV> spki;
  int seen = 0;
  for (const uint8_t* p = tbs->value; p < tbs->next();) {
    CBERTLV e(p, tbs->next());
    if (e.tag == 0x30 && ++seen == 5) {
      spki = e;
      break;
    }
    p = e.next();
  }
  if (!spki) malformed();
  const auto bits = childOf(*spki, 0x03);
  if (!bits || bits->length == 0) malformed();
  return *bits;
}

}  // namespace

CCryCommon::CCryCommon(IApplet& a) : applet(a) {
  adapter.fs = a.fs();
  adapter.pin = a.pin();
  adapter.info = a.info();
  adapter.label = a.label();
  if (!adapter.fs || !adapter.pin || !adapter.info || !adapter.label) ExternalRaise(status::not_offered);
  adapter.crypto = this;
}

Bytes extractPublicKeyFromCert(const Bytes& certificate) {
  std::optional<CBERTLV> found;
  try {
    found = subjectPublicKey(certificate);
  } catch (const FormatError&) {
    malformed();
  }
  const CBERTLV bits = *found;
  if (bits.length == 1) return Bytes{};
  // The key's own structure behind the unused-bits byte; a key that has none (a GOST key's
  // OCTET STRING) is the BIT STRING's contents.
  std::optional<CBERTLV> seq;
  try {
    seq = findChild(Span{bits.value + 1, bits.next()}, 0x30);
  } catch (const FormatError&) {
  }
  if (!seq) return afterFirst(bits.value, bits.length);
  try {
    if (const auto modulus = childOf(*seq, 0x02)) {
      // Only a sign byte goes: a modulus whose top bit is clear has none.
      if (modulus->length > 1 && modulus->value[0] == 0x00) return Bytes(modulus->value + 1, modulus->next());
      return Bytes(modulus->value, modulus->next());
    }
  } catch (const FormatError&) {
  }
  if (seq->length == 0) malformed();
  return afterFirst(seq->value, seq->length);
}

bool isValidDataForRSA(const Bytes& reference, const Bytes& data) {
  if (reference.size() != data.size()) return false;
  return std::lexicographical_compare(data.begin(), data.end(), reference.begin(), reference.end());
}

Bytes GetValueFromAtributeFile(Bytes file) {
  if (file.size() <= 7) return Bytes{};
  const uint8_t* p = file.data() + 7;
  const uint8_t* end = file.data() + file.size();
  while (end - p >= 5) {
    const uint16_t type = uint16_t(p[0] << 8 | p[1]);
    const size_t n = size_t(p[3] << 8 | p[4]);
    if (n > size_t(end - p - 5)) return Bytes{};
    if (type == 0x0011) return Bytes(p + 5, p + 5 + n);
    p += 5 + n;
    while (p < end && *p == 0xFF) ++p;
  }
  return Bytes{};
}

void CCryFinder::unite() {
  std::vector<bool> keyPaired(keys.size()), certPaired(certs.size());
  auto fromKey = [](const CCryptoInfo& k) {
    CCryptoInfo c;
    c.id = k.id;
    c.keyLength = k.keyLength;
    c.pinReference = k.pinReference;
    c.path = k.path;
    c.algorithm = k.algorithm;
    c.keySpec = k.keySpec;
    c.privateKey = Bytes(k.keyLength);
    return c;
  };
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < certs.size(); ++j) {
      // Id-less records never pair: they would all match one another.
      if (keys[i].id.empty() || keys[i].id != certs[j].id) continue;
      keyPaired[i] = certPaired[j] = true;
      CCryptoInfo c = fromKey(keys[i]);
      c.certificate = certs[j].certificate;
      c.publicKey = extractPublicKeyFromCert(certs[j].certificate);
      containerList.push_back(std::move(c));
    }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!keyPaired[i]) containerList.push_back(fromKey(keys[i]));
  for (size_t j = 0; j < certs.size(); ++j) {
    if (certPaired[j]) continue;
    CCryptoInfo c;
    c.certificate = certs[j].certificate;
    c.id = certs[j].id;
    c.path = certs[j].path;
    c.algorithm = certs[j].algorithm;
    c.keySpec = certs[j].keySpec;
    c.publicKey = extractPublicKeyFromCert(certs[j].certificate);
    c.keyLength = uint16_t(c.publicKey.size());
    c.pinReference = 0;
    containerList.push_back(std::move(c));
  }
}

}  // namespace libapdu
