// The GOST-2 and FKN key pairs: generation, public keys, listing, signing, agreement, deletion,
// and GOST-2's hashing. Arguments are checked before anything is sent; answers of a length the
// command does not give raise 0x6281.
#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/keys.h"

namespace libapdu {

namespace {

// The kind that stands for a whole pair in removal, public key and listing commands; generation
// and agreement use kinds 1 and 2 instead.
constexpr uint8_t kKeyPair = 3;

void need(bool ok) {
  if (!ok) ExternalRaise(status::wrong_shape);
}
void answered(bool ok) {
  if (!ok) ExternalRaise(status::malformed);
}

}  // namespace

CCryGost2Base::CCryGost2Base(IApplet& a, Family f) : CCryCommon(a), family(f) {}

Bytes CCryGost2Base::send(const Bytes& command) { return applet.sendForData(command); }

// The length byte is 3 with the flag and 2 without, so it must change together with the data.
// Where the family does not pass the flag, its value is ignored.
uint8_t CCryGost2Base::genKeyPair(uint8_t& kind, bool flag) {
  need(kind == 1 || kind == 2);
  Bytes c{0x80, 0x1C, 0x50, 0x00};
  if (family.passesFlag)
    c.insert(c.end(), {0x03, kind, 0x01, uint8_t(flag ? 1 : 0)});
  else
    c.insert(c.end(), {0x02, kind, 0x01});
  c.push_back(0x00);
  const Bytes a = send(c);
  answered(a.size() == 1);
  return a[0];
}

void CCryGost2Base::removeKeyPair(uint8_t& key, uint8_t kind) {
  need(key != 0 && (kind == kKeyPair || (family.removesKind4 && kind == 4)));
  send(Bytes{0x80, 0x1C, 0x60, 0x00, 0x02, kind, key});
}

Bytes CCryGost2Base::getPublicKey(uint8_t& kind, uint8_t& key) {
  // The wider family may also ask with key 0; the other must name a pair and a key.
  if (family.anyPublicKind)
    need(kind == 1 || kind == kKeyPair || kind == 4);
  else
    need(kind == kKeyPair && key != 0);
  Bytes a = send(Bytes{0x80, 0x1C, 0x70, 0x00, 0x02, kind, key, 0x00});
  answered(a.size() == 64);
  return a;
}

Bytes CCryGost2Base::getListCryptObjects(uint8_t& kind, uint8_t& key) {
  need(key != 0 && (family.anyListKind ? kind >= 1 && kind <= 4 : kind == kKeyPair));
  Bytes a = send(Bytes{0x80, 0x1C, 0x10, 0x00, 0x02, kind, key, 0x00});
  // Records are three bytes long for kind 1 and four for kind 3, so a remainder means a cut
  // answer. An empty list passes, and kinds 2 and 4 are not checked.
  if (kind == 1) answered(a.size() % 3 == 0);
  if (kind == kKeyPair) answered(a.size() % 4 == 0);
  return a;
}

Bytes CCryGost2Base::signUseHashData(uint8_t& key, const Bytes& extra, const Bytes& hash, bool) {
  need(key != 0 && hash.size() == 32);
  Bytes c{0x80, 0x3E, 0x10, 0x01};
  if (family.takesExtra) {
    need(extra.empty() || (extra.size() >= 6 && extra.size() <= 32));
    // The 34 counts the key, the length byte and the 32-byte hash. Empty extra gives 0x22 and a
    // zero, the same bytes as the other branch, where extra is ignored.
    c.insert(c.end(), {uint8_t(extra.size() + 34), key, uint8_t(extra.size())});
    c.insert(c.end(), extra.begin(), extra.end());
  } else {
    c.insert(c.end(), {0x22, key, 0x00});
  }
  c.insert(c.end(), hash.begin(), hash.end());
  c.push_back(0x00);
  Bytes a = send(c);
  answered(a.size() == 64);
  return a;
}

Bytes CCryGost2Base::genAgreementKey(const Bytes& peer, const Bytes& ukm, uint8_t& key, uint8_t& kind) {
  need(peer.size() == 64 && ukm.size() == 8 && key != 0 && kind <= 2);
  uint8_t number = key, keyKind = kind;
  // Kind 0 means the caller does not know the kind, so it is read from the second byte of the
  // key's own list record. This sends a command before the agreement itself.
  if (kind == 0) {
    uint8_t listed = kKeyPair;
    const Bytes records = getListCryptObjects(listed, key);
    need(records.size() >= 2 && records[0] == key);
    number = records[0];
    keyKind = records[1];
  }
  // 0x4B is 75 = 3 + 64 + 8, matching the sizes checked at the top.
  Bytes c{0x80, 0x5C, 0x10, 0x04, 0x4B, number, keyKind, 0x01};
  c.insert(c.end(), peer.begin(), peer.end());
  c.insert(c.end(), ukm.begin(), ukm.end());
  const Bytes a = send(c);  // wiped when it goes
  answered(a.size() == 64);
  return Bytes(a.begin(), a.begin() + 32);
}

CCryGost2::CCryGost2(IApplet& a) : CCryGost2Base(a, Family{true, true, true, true, true}) {}

// Begins a hash that continueHash feeds and finishHash ends. The object keeps no progress, so the
// calls must come in that order.
void CCryGost2::startHash(uint8_t& algorithm) {
  need(algorithm >= 1 && algorithm <= 3);
  send(Bytes{0x80, 0x3E, 0x30, algorithm});
}

void CCryGost2::continueHash(const Bytes& data) {
  // The length is sent in one byte, so longer data has to be split by the caller.
  need(!data.empty() && data.size() <= 255);
  Bytes c{0x80, 0x3E, 0x40, 0x00, uint8_t(data.size())};
  c.insert(c.end(), data.begin(), data.end());
  send(c);
}

Bytes CCryGost2::finishHash() {
  Bytes a = send(Bytes{0x80, 0x3E, 0x50, 0x00, 0x00});
  answered(a.size() == 32 || a.size() == 64);
  return a;
}

// With every family switch off, pairs are handled as kind 3 only, and neither the flag nor extra
// is sent.
CCryFKN::CCryFKN(IApplet& a) : CCryGost2Base(a, Family{false, false, false, false, false}) {}

}  // namespace libapdu
