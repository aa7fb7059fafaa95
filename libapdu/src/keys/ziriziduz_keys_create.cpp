// ZIRiziduz key creation: one key file with its key material, created under secure messaging.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/ziriziduz.h"
#include "../fs/ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

// A record whose algorithm equals this takes the elliptic-curve branches below; any other value is
// laid out as RSA.
constexpr uint16_t kEc = 0x1007;

// An element whose length is one byte; 81 goes in front where the element allows it and the
// value needs it. A value of 256 bytes or more cannot be written.
void shortElement(Bytes& b, uint8_t tag, const Bytes& value, bool marked = false) {
  if (value.size() >= 256) ExternalRaise(uint16_t(status::wrong_shape));
  b.push_back(tag);
  // With marked set, a 129-byte value gets the length 81 81; without it the same value gets the
  // bare byte 81.
  if (marked && value.size() >= 128) b.push_back(0x81);
  b.push_back(uint8_t(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// Writes the 81 or 82 length form even for short values: 100 bytes give 81 64, and 256 bytes give
// 82 01 00.
void longElement(Bytes& b, uint8_t tag, const Bytes& value) {
  b.push_back(tag);
  if (value.size() < 256) {
    b.insert(b.end(), {0x81, uint8_t(value.size())});
  } else {
    b.insert(b.end(), {0x82, uint8_t(value.size() >> 8), uint8_t(value.size())});
  }
  b.insert(b.end(), value.begin(), value.end());
}

Bytes joined(std::initializer_list<const Bytes*> parts) {
  Bytes b;
  for (const Bytes* p : parts) b.insert(b.end(), p->begin(), p->end());
  return b;
}

// Any keySpec other than 1 and 2 gets both usage bits together: 0x80 | 0x04 = 0x84 for elliptic
// keys, 0x08 | 0x04 = 0x0C for RSA.
uint8_t usageOf(uint8_t keySpec, bool elliptic) {
  if (keySpec == 2) return 0x04;
  if (keySpec == 1) return elliptic ? 0x80 : 0x08;
  return elliptic ? 0x84 : 0x0C;
}

Bytes rsaTemplate(const CCryptoInfo& r) {
  Bytes t;
  shortElement(t, 0x90, r.publicExponent);
  longElement(t, 0x91, r.modulus);
  longElement(t, 0x92, r.privateExponent);
  longElement(t, 0x93, joined({&r.prime1, &r.prime2}));
  longElement(t, 0x94, joined({&r.exponent1, &r.exponent2, &r.coefficient}));
  return t;
}

// The record holds only the key pair, so the curve parameters are looked up by key length. The
// public key is expected without a prefix, since 04, the mark of an uncompressed point, is put in
// front here.
Bytes ecTemplate(const CCryptoInfo& r) {
  Bytes a, b, p, g, h, n;
  crypto_get_ECC_key_data(r.keyLength, a, b, p, g, h, n);
  Bytes point{0x04};
  point.insert(point.end(), r.publicKey.begin(), r.publicKey.end());
  Bytes t;
  shortElement(t, 0x90, a);
  shortElement(t, 0x91, b);
  shortElement(t, 0x92, p);
  shortElement(t, 0x93, g, true);
  shortElement(t, 0x94, h);
  shortElement(t, 0x95, n);
  shortElement(t, 0x96, r.privateKey);
  shortElement(t, 0x97, point, true);
  return t;
}

}  // namespace

// Builds the command from the inside out, because every enclosing length must be known before its
// content is appended: the key template goes into body, body into the 62 element, and that into
// the APDU. The PIN object must exist, as its user path supplies the access byte u.
Bytes CCryZiriziduz::keyFileCommand(uint16_t fid, const CCryptoInfo& record) {
  const bool elliptic = record.algorithm == kEc;
  if (applet.pin() == nullptr) ExternalRaise(uint16_t(status::not_offered));
  const uint8_t u = PinExtractAccess(applet.pin()->pathUser());
  Bytes body{0x8A, 0x01, 0x04, 0x83, 0x02};
  putId(body, fid);
  body.insert(body.end(), {0x80, 0x02});
  putId(body, record.keyLength);
  body.insert(body.end(), {0x86, 0x0E, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, u, 0x00, u, 0x00, 0x00, 0x00, u});
  body.insert(body.end(), {0x85, 0x05, uint8_t(elliptic ? 0x03 : 0x05), usageOf(record.keySpec, elliptic),
                           uint8_t(elliptic ? 0x30 : 0x20), 0x00, 0xA3});
  const Bytes key = elliptic ? ecTemplate(record) : rsaTemplate(record);
  body.insert(body.end(), {uint8_t(elliptic ? 0xE1 : 0x71), 0x82});
  putId(body, uint16_t(key.size()));
  body.insert(body.end(), key.begin(), key.end());
  // The 62 82 header adds 4 bytes, so body may hold at most 65531 bytes for the two-byte Lc. The
  // key is part of body, so this also stops a key whose size was cut to 16 bits above.
  if (body.size() + 4 > 0xFFFF) ExternalRaise(uint16_t(status::wrong_shape));
  Bytes fcp{0x62, 0x82};
  putId(fcp, uint16_t(body.size()));
  fcp.insert(fcp.end(), body.begin(), body.end());
  // The fifth byte, 00, announces a two-byte Lc; no Le follows the data.
  Bytes c{0x00, 0xE0, 0x08, 0x00, 0x00};
  putId(c, uint16_t(fcp.size()));
  c.insert(c.end(), fcp.begin(), fcp.end());
  return c;
}

void CCryZiriziduz::create(uint16_t fid, CCryptoInfo record) {
  traced("CCryZiriziduz::create", [&] {
    if (reservedId(fid)) ExternalRaise(uint16_t(status::security));
    // Every algorithm but the elliptic curves is written as RSA, and checked as RSA.
    const uint16_t algorithm = record.algorithm == kEc ? kEc : uint16_t(0x1001);
    // The size list can be empty until provider() has run, so it is fetched again afterwards. If
    // it is still empty, the search below refuses every key length.
    if (sizesFor(algorithm).empty()) provider(algorithm);
    const std::vector<uint16_t>& known = sizesFor(algorithm);
    if (std::find(known.begin(), known.end(), record.keyLength) == known.end())
      ExternalRaise(uint16_t(status::security));
    const Bytes command = keyFileCommand(fid, record);
    if (applet.pack() == nullptr || applet.error() == nullptr) ExternalRaise(uint16_t(status::not_offered));
    Bytes answer;
    applet.pack()->sm(command, answer);
    // The card's verdict arrives as the status word in the answer, so a refused creation is raised
    // here.
    applet.error()->raiseSW(applet.error()->extractSW(answer));
  });
}

}  // namespace libapdu
