// The container list of the RSA key objects, and the Java and Zivud key objects and finders.
#include "azu/support/trace.h"
#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/keys_etoken.h"
#include "libapdu/tlv.h"

namespace libapdu {

namespace {

// Finds the RSA key and certificate containers on the card and runs the card's private-key
// commands for the Java and Zivud families. The container list is built once, by a finder that
// collects certificates, then keys, and then pairs them by id. Selecting a container copies its
// entry into current and, for a key, completes it from the card. Decryption and signing then build
// commands around the fixed key object 31, so the right directory has to be selected before them.
// Key lengths are counted in bytes throughout.
const Path kPkcs11{0x3F00, 0x6666, 0x5000, 0x0220};
constexpr uint8_t kKeyObject = 0x31;
constexpr size_t kMaxRecord = 0xFFFF;

void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Path child(const Path& p, uint16_t id) {
  Path c = p;
  c.push_back(id);
  return c;
}

// tag, length (one byte up to 254, else FF and two bytes), value.
Bytes record(uint8_t tag, const Bytes& value) {
  // The header takes up to four bytes, so a value of at most 65531 keeps the whole record within
  // the 65535 bytes that withBody accepts.
  if (value.size() > kMaxRecord - 4) ExternalRaise(status::wrong_shape);
  Bytes r{tag};
  // FF marks the long form, so it cannot be a one-byte length: 254 bytes give FE, 255 give FF 00
  // FF, and 256 give FF 01 00.
  if (value.size() <= 254) {
    r.push_back(uint8_t(value.size()));
  } else {
    r.push_back(0xFF);
    put16(r, value.size());
  }
  append(r, value);
  return r;
}

// Header, Lc (one byte up to 255, else 00 and two bytes), the body; the form used is answered.
bool withBody(Bytes& c, const Bytes& body) {
  if (body.size() > kMaxRecord) ExternalRaise(status::wrong_shape);
  // The limit here is 255, not the 254 of record. A caller that adds an expected length needs the
  // answer, because that field must have the same form as Lc.
  const bool shortForm = body.size() <= 255;
  if (shortForm) {
    c.push_back(uint8_t(body.size()));
  } else {
    c.push_back(0x00);
    put16(c, body.size());
  }
  append(c, body);
  return shortForm;
}

Bytes valueOf(const Bytes& data, uint8_t tag) {
  const auto v = find_record(std::span<const uint8_t>(data.data(), data.size()), tag);
  return Bytes(v.begin(), v.end());
}

// Added to the directory body in create on FIPS cards only. The second byte counts the bytes after
// it, 0C for 12 here and 0B for 11 in the next two blocks, so it has to change with the contents.
const Bytes kBlockA{0x05, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x15, 0x12, 0x13, 0x15};
const Bytes kBlockB{0x05, 0x0B, 0, 0, 0, 0, 0x13, 0x15, 0x12, 0x13, 0x15, 0x12, 0x14};
const Bytes kBlockC{0x05, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x15, 0x12, 0x14};

}  // namespace

// Containers --------------------------------------------------------------------------------------

CCryContainers::CCryContainers(IApplet& a) : CCryCommon(a) {
  providerInfo.algorithm = 0x1001;
  providerInfo.keySizes = {128, 256};
  providerInfo.usage = 3;
}

void CCryContainers::init() {
  if (initialised) return;
  // The pairing in unite works on what both searches collected, so it comes last. If a step
  // throws, nothing is stored and the next call searches again.
  auto f = finder();
  f->getcerts();
  f->getkeys();
  f->unite();
  objects = f->containers();
  initialised = true;  // only a search that succeeded is kept
}

std::vector<Path> CCryContainers::list(uint16_t) {
  init();
  std::vector<Path> paths;
  for (const auto& o : objects) paths.push_back(o.path);
  return paths;
}

Bytes CCryContainers::encrypt(const Bytes&) { ExternalRaise(status::not_offered); }

CProviderInfo CCryContainers::provider(uint16_t algorithm) {
  if (algorithm != 0x1001) ExternalRaise(status::not_offered);
  return providerInfo;
}

void CCryContainers::selectContainer(const Path& path) {
  init();
  // An empty path would equal the path of the blank entry set below and pass the final comparison
  // as if it had been found.
  if (path.empty()) ExternalRaise(0x6A82);
  current = CCryptoInfo{};
  // There is no early exit: when a key pairs with two certificates, unite lists its path twice and
  // the later entry wins.
  for (const auto& o : objects)
    if (o.path == path) current = o;
  if (current.path != path) ExternalRaise(0x6A82);
}

bool CCryContainers::fipsKeepingPath() {
  if (applet.info() == nullptr) ExternalRaise(status::not_offered);
  auto* fs = dynamic_cast<CFSJavaBase*>(applet.fs());
  // Asking for the FIPS state can move the card's current directory. The old path is remembered
  // here and selected again if it changed, since key commands name only an object inside that
  // directory.
  const Path before = fs ? fs->currentPath() : Path{};
  const bool fips = applet.info()->isFips();
  if (fs && !before.empty() && fs->currentPath() != before) fs->select(before);
  return fips;
}

Bytes CCryContainers::plaintextOf(Bytes reply) {
  // The last two bytes are the status word. A reply with nothing before it is refused, so the
  // result is never empty.
  if (reply.size() <= 2) ExternalRaise(status::malformed);
  reply.resize(reply.size() - 2);
  return reply;
}

// Finders -----------------------------------------------------------------------------------------

void CJavaFinderBase::valid_field(const Bytes& b) {
  // A field is a length byte followed by its value. 03 with three bytes after it passes (3 < 4),
  // 04 with three bytes fails, and a zero length is a valid empty field.
  if (b.empty() || b[0] >= b.size()) ExternalRaise(status::malformed);
}

void CJavaFinderBase::skip_field(Bytes& b) {
  valid_field(b);
  b.erase(b.begin(), b.begin() + 1 + b[0]);
}

void CJavaFinderBase::get_field(Bytes& b) {
  valid_field(b);
  b = Bytes(b.begin() + 1, b.begin() + 1 + b[0]);
}

CJavaFinderBase::CJavaFinderBase(CAdapter a, bool spec) : CCryFinder(a), javaKeySpec(spec) {}

std::vector<uint16_t> CJavaFinderBase::directories() {
  // A directory that cannot be selected or listed counts as empty, so the search ends with no
  // containers instead of an error.
  try {
    adapter.fs->select(kPkcs11);
    return adapter.fs->list(2);
  } catch (const CAException&) {
    return {};
  }
}

void CJavaFinderBase::getcerts() {
  for (uint16_t d : directories()) {
    if ((d & 0xF000) != 0x1000) continue;
    CCryptoInfo r;
    r.algorithm = 0x1001;
    r.pinReference = 255;
    r.keySpec = 3;
    r.path = child(kPkcs11, d);
    // The certificate is required, so a failure drops the entry. The id read below is optional:
    // without it the entry is kept, but unite never pairs it.
    try {
      adapter.fs->select(child(r.path, 0x0002));
      r.certificate = FileRead(adapter);
    } catch (const CAException&) {
      continue;
    }
    try {
      adapter.fs->select(child(r.path, 0x0001));
      Bytes f = FileRead(adapter);
      skip_field(f);
      skip_field(f);
      get_field(f);
      r.id = f;
    } catch (const CAException&) {
    }
    certs.push_back(std::move(r));
  }
}

void CJavaFinderBase::getkeys() {
  for (uint16_t d : directories()) {
    if ((d & 0xF000) != 0x3000) continue;
    CCryptoInfo r;
    r.algorithm = 0x1001;
    r.keySpec = javaKeySpec ? 0 : 3;
    r.path = child(kPkcs11, d);
    try {
      r.pinReference = PinExtractAccess(adapter.pin->pathUser());
    } catch (const CAException&) {
      continue;
    }
    try {
      adapter.fs->select(child(r.path, 0x0001));
      Bytes f = FileRead(adapter);
      if (f.size() <= 5) ExternalRaise(status::malformed);
      // Read before the six leading bytes are erased. A first byte of 80 gives 2 and 00 gives 1;
      // if the file cannot be read, the 0 set above stays.
      if (javaKeySpec) r.keySpec = (f[0] & 0x80) ? 2 : 1;
      f.erase(f.begin(), f.begin() + 6);
      skip_field(f);
      skip_field(f);
      get_field(f);
      r.id = f;
    } catch (const CAException&) {
    }
    keys.push_back(std::move(r));
  }
}

// Java and Zivud key objects ----------------------------------------------------------------------

CCryJavaBase::CCryJavaBase(IApplet& a, const JavaFamily& f) : CCryContainers(a), codes(f) {}
CCryJava::CCryJava(IApplet& a) : CCryJavaBase(a, JavaFamily::Java) {}
CCryZivud::CCryZivud(IApplet& a) : CCryJavaBase(a, JavaFamily::Zivud) {}

std::unique_ptr<CCryFinder> CCryJavaBase::finder() {
  // The java flag picks the finder here and the command layout in privateOperation.
  if (codes.java) return std::make_unique<CJavaFinder>(adapter);
  return std::make_unique<CZivudFinder>(adapter);
}

Bytes CCryJavaBase::exchange(const Bytes& command, bool secure) {
  // On both routes the answer still ends in the status word, which plaintextOf cuts off later. The
  // secure route has to check that status itself.
  if (!secure) return applet.sendChecked(command);
  if (applet.pack() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes answer;
  applet.pack()->sm(command, answer);
  applet.error()->raiseSW(applet.error()->extractSW(answer));
  return answer;
}

void CCryJavaBase::readPublicKey(uint8_t reference, bool extended) {
  Bytes c{0x80, 0x08, 0x00, reference, 0x00};
  // A 256-byte modulus with its tag and length is already 260 bytes, more than the 256 a one-byte
  // expected length can ask for.
  if (extended) c.insert(c.end(), {0x00, 0x00});
  const Bytes data = plaintextOf(exchange(c, false));
  current.publicExponent = valueOf(data, 0x28);
  current.modulus = valueOf(data, 0x29);
}

void CCryJavaBase::select(Path path) {
  selectContainer(path);
  // Certificate containers (1xxx) stop here: they have no key object to query.
  if ((path.back() & 0xF000) != 0x3000) return;
  if (applet.fs() == nullptr) ExternalRaise(status::not_offered);
  applet.fs()->select(path);
  const Bytes reply = exchange(Bytes{0x80, codes.keyQuery, 0x00, kKeyObject, 0x03, 0x10, 0x01, 0x1A, 0x00}, false);
  if (reply.size() <= 6) ExternalRaise(status::malformed);
  if (reply[2] != 0x05) ExternalRaise(0x6283);
  // The finder leaves the key length unset, so it is taken from the size code: 07 has bit 04 and
  // means 256 bytes, 03 lacks it and means 128.
  current.keyLength = (reply[3] & 0x04) ? 256 : 128;
  // The key itself stays on the card. These zero bytes only show that there is one, which the
  // Zivud branch of decrypt tests.
  current.privateKey.resize(current.keyLength, 0);
  if (codes.java) readPublicKey(kKeyObject, current.keyLength == 256);
}

Bytes CCryJavaBase::privateOperation(const Bytes& data) {
  // For Zivud only the size check inside record matters, as that branch builds its own body.
  const Bytes body = record(0x10, data);
  Bytes c{0x80, codes.decrypt, 0x03, kKeyObject};
  if (codes.java) {
    const bool shortForm = withBody(c, body);
    c.push_back(0x00);
    // The expected length follows the form of Lc: 128 data bytes make a 130-byte record with Lc 82
    // and one 00, while 256 make 260 bytes with Lc 00 01 04 and two.
    if (!shortForm) c.push_back(0x00);
  } else {
    // The Zivud command is always in the extended form, the record with the FF length.
    Bytes longBody{0x10, 0xFF};
    put16(longBody, data.size());
    append(longBody, data);
    c.push_back(0x00);
    put16(c, longBody.size());
    append(c, longBody);
    c.insert(c.end(), {0x04, 0x00});
  }
  const bool secure = fipsKeepingPath();
  const Bytes answer = plaintextOf(exchange(c, secure));
  return valueOf(answer, 0x10);
}

Bytes CCryJavaBase::decrypt(const Bytes& data) {
  if (!codes.java) {
    if (!isValidDataForRSA(current.publicKey, data)) ExternalRaise(status::malformed);
    if (current.privateKey.empty()) ExternalRaise(0x6A82);
  }
  return privateOperation(data);
}

void CCryJava::volatile_update() { sendChangeMarker(applet, codes.marker); }

void CCryJava::setObjData(uint8_t reference, uint8_t tag, const Bytes& value) {
  Bytes c{0x80, 0x0F, 0x00, reference};
  withBody(c, record(tag, value));
  c.push_back(0x00);
  exchange(c, fipsKeepingPath());
}

void CCryJava::create(uint16_t fid, CCryptoInfo info) {
  uint8_t size;
  if (info.keyLength == 128)
    size = 3;
  else if (info.keyLength == 256)
    size = 7;
  else
    ExternalRaise(status::wrong_shape);
  // The PIN reference and the FIPS state are fetched before anything is created, so a failure here
  // leaves nothing to remove.
  const uint8_t pp = PinExtractAccess(adapter.pin->pathUser());
  const bool fips = fipsKeepingPath();
  Bytes dir{0x01, 0x01, 0x01, 0x02, 0x02};
  put16(dir, fid);
  dir.insert(dir.end(), {0x03, 0x02, 0x00, 0x00, 0x04, 0x05, 0, 0, 0, 0, 0});
  if (fips) append(dir, kBlockA);
  Bytes c{0x80, 0x16, 0x01, 0x00};
  withBody(c, dir);
  exchange(c, false);
  // From here the directory exists and will hold private components: a failure removes it.
  try {
    Bytes object{0x18, 0x01, 0x03, 0x19, 0x01, kKeyObject, 0x1A, 0x03, 0x05, size, 0x00, 0x04, 0x05, 0, 0, 0, 0, 0};
    if (fips) append(object, kBlockB);
    Bytes o{0x80, 0x06, 0x00, 0x00};
    withBody(o, object);
    exchange(o, fips);
    const std::pair<uint8_t, const Bytes*> parts[] = {{0x28, &info.publicExponent}, {0x29, &info.modulus},
                                                      {0x2C, &info.prime1},         {0x2D, &info.prime2},
                                                      {0x2A, &info.exponent1},      {0x2B, &info.exponent2},
                                                      {0x2E, &info.coefficient}};
    for (const auto& [tag, value] : parts) setObjData(kKeyObject, tag, *value);
    exchange(Bytes{0x80, 0x0B, 0x00, kKeyObject, 0x07, 0x04, 0x05, 0x00, pp, 0xFF, 0xFF, 0xFF}, false);
    if (applet.fs() == nullptr) ExternalRaise(status::not_offered);
    applet.fs()->select(child(kPkcs11, fid));
    exchange(Bytes{0x80, 0x0A, 0x00, 0x00, 0x07, 0x04, 0x05, 0x00, 0x00, 0xFF, 0x00, 0xFF}, false);
    volatile_update();
  } catch (const CAException&) {
    try {
      // The failure may have come at any step, so the new directory is selected again to make sure
      // remove acts on it.
      applet.fs()->select(child(kPkcs11, fid));
      applet.fs()->remove();
    } catch (const CAException& e) {
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "key directory %04X not removed: 0x%X", unsigned(fid), unsigned(e.code));
    }
    // Passes on the error that stopped the creation, even when the removal failed too; that second
    // error is only traced.
    throw;
  }
}

uint8_t CCryJava::genKeyPair(uint8_t& sizeCode, bool) {
  const uint8_t pp = PinExtractAccess(adapter.pin->pathUser());
  Bytes body{0x18, 0x01, 0x03, 0x19, 0x01, kKeyObject, 0x1A, 0x03, 0x05, sizeCode, 0x00, 0x04, 0x02, 0x00, pp};
  const bool fips = fipsKeepingPath();
  if (fips) append(body, kBlockC);
  Bytes c{0x80, 0x19, 0x00, 0x00};
  withBody(c, body);
  exchange(c, fips);
  return 0;
}

Bytes CCryJava::getPublicKey(uint8_t& reference, uint8_t&) {
  // The key size is not known yet, so the extended form is used. The result is left in current and
  // the returned bytes are empty.
  readPublicKey(reference, true);
  current.keyLength = uint16_t(current.modulus.size());
  return Bytes{};
}

Bytes CCryJava::signUseHashData(uint8_t&, const Bytes&, const Bytes& block, bool) {
  if (current.keyLength == 0) {
    uint8_t reference = kKeyObject, unused = 0;
    getPublicKey(reference, unused);
  }
  // With a length still at zero only an empty block passes, which also avoids a division by zero.
  // Otherwise whole multiples pass: for a 128-byte key 256 bytes do, 100 do not.
  if (current.keyLength == 0 ? !block.empty() : block.size() % current.keyLength != 0)
    ExternalRaise(status::security);
  return privateOperation(block);
}

}  // namespace libapdu
