// The PRO, PRO 4 and PRO 4 FIPS key objects and their finders.
#include <algorithm>
#include <cstdio>
#include <string>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/keys_etoken.h"

namespace libapdu {

namespace {

// Finds the keys and certificates of the PRO family in their file layouts and decrypts with the
// selected key. The plain finder combines a name map, a size table and two key directories, while
// the FIPS finder reads one directory per object. Both fill the lists that the base class pairs by
// id. The plain finder also appends a key index to each path, which select later turns into the
// card's key reference. Files that may be missing count as empty, but a malformed one ends the
// search with an error.
const Path kRsa11{0x3F00, 0x6666, 0x1001};
const Path kKeySizes{0x3F00, 0x6666, 0x1001, 0x1001};
const Path kCerts{0x3F00, 0x6666, 0x1002};
const Path kCapi{0x3F00, 0x6666, 0x6000};
const Path kNameMap{0x3F00, 0x6666, 0x6000, 0xECEC};
const Path k0201{0x3F00, 0x6666, 0x5000, 0x0201};
const Path kFipsDir{0x3F00, 0x6666, 0x5000, 0x0220};
constexpr uint32_t kNotFound = 0x6A82;

Path child(const Path& p, uint16_t id) {
  Path c = p;
  c.push_back(id);
  return c;
}

// Selects the path; false when it does not exist (an optional file of the layout), any other
// failure raised.
bool selectIfPresent(const CAdapter& a, const Path& p) {
  try {
    a.fs->select(p);
    return true;
  } catch (const CAException& e) {
    if (e.code != kNotFound) throw;
    return false;
  }
}

// The whole file at the path; empty when it does not exist.
Bytes readIfPresent(const CAdapter& a, const Path& p) { return selectIfPresent(a, p) ? FileRead(a) : Bytes{}; }

std::vector<uint16_t> listIfPresent(const CAdapter& a, const Path& dir, uint8_t kind) {
  return selectIfPresent(a, dir) ? a.fs->list(kind) : std::vector<uint16_t>{};
}

uint8_t byteAt(const CAdapter& a, const Path& p, uint16_t offset) {
  a.fs->select(p);
  Bytes b(1);
  a.fs->read(b, offset);
  return b[0];
}

CCryptoInfo keyRecord(const CAdapter& a, const Path& path) {
  CCryptoInfo r;
  r.algorithm = 0x1001;
  r.keySpec = 3;
  r.pinReference = PinExtractAccess(a.pin->pathUser());
  r.path = path;
  return r;
}

}  // namespace

// Finders -----------------------------------------------------------------------------------------

uint16_t VAda4Finder::keySize(const Bytes& table, uint8_t index) {
  // The table holds two-byte entries, low byte first. 80 00 gives 128; 20 40 reads as 4020, where
  // bit 4000 multiplies the low byte by 8, giving 256. An index past the table gives 0, and
  // getkeys then leaves the key out.
  const size_t at = size_t(index) * 2;
  if (at + 1 >= table.size()) return 0;
  const uint16_t v = uint16_t(table[at] | table[at + 1] << 8);
  return (v & 0x4000) ? uint16_t((v & 0xFF) * 8) : uint16_t(v & 0xFF);
}

Bytes VAda4Finder::nameOf(const Bytes& map, uint16_t fid) {
  // The map is searched for the file id as lower-case hex after an ampersand, and the name is what
  // follows the nearest equals sign before it. In "x=abc&1001" file 1001 has the name "abc".
  char entry[8];
  std::snprintf(entry, sizeof entry, "&%04x", unsigned(fid));
  const std::string text(map.begin(), map.end());
  const size_t at = text.find(entry);
  if (at == std::string::npos) ExternalRaise(kNotFound);
  // With a match at position 0, the at - 1 below would wrap round and make rfind search the whole
  // text.
  if (at == 0) ExternalRaise(status::malformed);
  const size_t eq = text.rfind('=', at - 1);
  if (eq == std::string::npos) ExternalRaise(status::malformed);
  std::string id = text.substr(eq + 1, at - eq - 1);
  // Other ampersand parts may stand between the name and this file id: "abc&1000" is cut to "abc".
  id = id.substr(0, id.find('&'));
  return Bytes(id.begin(), id.end());
}

void VAda4Finder::getcerts() {
  certs.clear();
  for (uint16_t f : listIfPresent(adapter, kCerts, 1)) {
    if (f > 0x0FFF) continue;
    CCryptoInfo r;
    r.algorithm = 0x1001;
    r.keySpec = 3;
    r.path = child(kCerts, f);
    adapter.fs->select(r.path);
    const Bytes file = FileRead(adapter);
    if (file.size() < 4) ExternalRaise(status::malformed);
    // The length is stored low byte first and includes the four header bytes: 04 03 means 772, so
    // the certificate is the 768 bytes from offset 4.
    const size_t length = size_t(file[2] | file[3] << 8);
    if (length < 4 || length > file.size()) ExternalRaise(status::malformed);
    r.certificate = Bytes(file.begin() + 4, file.begin() + long(length));
    Bytes rest(file.begin() + long(length), file.end());
    if (rest.size() <= 5) ExternalRaise(status::malformed);
    rest.erase(rest.begin(), rest.begin() + 6);
    // The id lies between the first and second zero bytes after the six skipped ones. Without a
    // first zero it stays empty and the certificate is never paired; without a second it runs to
    // the end.
    const auto firstEnd = std::find(rest.begin(), rest.end(), 0x00);
    if (firstEnd != rest.end()) r.id = Bytes(firstEnd + 1, std::find(firstEnd + 1, rest.end(), 0x00));
    certs.push_back(std::move(r));
  }
}

void VAda4Finder::getkeys() {
  keys.clear();
  const Bytes map = readIfPresent(adapter, kNameMap);
  const Bytes table = readIfPresent(adapter, kKeySizes);
  // Without the map nameOf would raise for each key, so this directory is passed over and the
  // search goes on with the next one.
  if (!map.empty()) {
    for (uint16_t f : listIfPresent(adapter, kCapi, 1)) {
      if ((f >> 12) != 1 && (f >> 12) != 2) continue;
      CCryptoInfo r = keyRecord(adapter, child(kCapi, f));
      const uint8_t i = byteAt(adapter, r.path, 0);
      r.keyLength = keySize(table, i);
      if (r.keyLength == 0) continue;
      r.id = nameOf(map, f);
      // The appended index is not a file id, so the stored path can no longer be selected as it
      // stands. It has to be added after the last read through r.path.
      r.path.push_back(i);
      keys.push_back(std::move(r));
    }
  }
  for (uint16_t f : listIfPresent(adapter, k0201, 1)) {
    if ((f >> 8) != 0x05) continue;
    CCryptoInfo r = keyRecord(adapter, child(k0201, f));
    // File 0501 has index 0 and 0502 has index 1.
    const uint8_t i = uint8_t((f & 0xFF) - 1);
    r.keyLength = keySize(table, i);
    if (r.keyLength == 0) continue;
    r.id = Bytes{uint8_t(byteAt(adapter, r.path, 11) + 1)};
    r.path.push_back(i);
    keys.push_back(std::move(r));
  }
}

void VAda4FipsFinder::valid_field(const Bytes& b) {
  // These fields have one byte before the length, so two bytes must be present and the value must
  // fit behind them: xx 02 with two more bytes passes, with one it fails.
  if (b.size() < 2 || size_t(b[1]) + 2 > b.size()) ExternalRaise(status::malformed);
}

void VAda4FipsFinder::skip_field(Bytes& b) {
  valid_field(b);
  b.erase(b.begin(), b.begin() + 2 + b[1]);
}

void VAda4FipsFinder::get_field(Bytes& b) {
  valid_field(b);
  b = Bytes(b.begin() + 2, b.begin() + 2 + b[1]);
}

void VAda4FipsFinder::getcerts() {
  certs.clear();
  for (uint16_t d : listIfPresent(adapter, kFipsDir, 2)) {
    if ((d >> 12) != 1) continue;
    CCryptoInfo r;
    r.algorithm = 0x1001;
    r.keySpec = 3;
    r.path = child(kFipsDir, d);
    adapter.fs->select(child(r.path, 0x0002));
    r.certificate = FileRead(adapter);
    adapter.fs->select(child(r.path, 0x0001));
    Bytes f = FileRead(adapter);
    if (f.empty()) ExternalRaise(status::malformed);
    f.erase(f.begin());
    skip_field(f);
    get_field(f);
    r.id = f;
    certs.push_back(std::move(r));
  }
}

void VAda4FipsFinder::getkeys() {
  keys.clear();
  for (uint16_t d : listIfPresent(adapter, kFipsDir, 2)) {
    if ((d >> 12) != 3) continue;
    CCryptoInfo r = keyRecord(adapter, child(kFipsDir, d));
    r.keyLength = 128;
    adapter.fs->select(child(r.path, 0x0001));
    Bytes f = FileRead(adapter);
    if (f.size() <= 5) ExternalRaise(status::malformed);
    // Six leading bytes go first, which the size check above guarantees; the id is then the fifth
    // field. In the certificate files it is the second field after one leading byte.
    f.erase(f.begin(), f.begin() + 6);
    for (int k = 0; k < 4; ++k) skip_field(f);
    get_field(f);
    r.id = f;
    keys.push_back(std::move(r));
  }
}

// Key objects -------------------------------------------------------------------------------------

CCryPro::CCryPro(IApplet& a) : CCryPro(a, {128}) {}
// Replaces the sizes set by the base constructor, so that each card type offers its own.
CCryPro::CCryPro(IApplet& a, std::vector<uint16_t> sizes) : CCryContainers(a) { providerInfo.keySizes = std::move(sizes); }
CCryPro4::CCryPro4(IApplet& a) : CCryPro(a, {128, 256}) {}
CCryPro4Fips::CCryPro4Fips(IApplet& a) : CCryPro(a, {128}) {}

std::unique_ptr<CCryFinder> CCryPro::finder() { return std::make_unique<VAda4Finder>(adapter); }
std::unique_ptr<CCryFinder> CCryPro4Fips::finder() { return std::make_unique<VAda4FipsFinder>(adapter); }

void CCryPro::select(Path path) {
  selectContainer(path);
  if (current.privateKey.empty()) return;
  // path.back() is the index that getkeys appended, so index 0 becomes reference 3 and index 1
  // becomes 5. Since the path ends in that index, the fixed key directory is selected instead.
  const uint8_t k = uint8_t(2 * path.back() + 3);
  adapter.fs->select(kRsa11);
  applet.sendChecked(Bytes{0x00, 0x22, 0x03, 0xFE, 0x00});
  applet.sendChecked(Bytes{0x00, 0x22, 0x01, 0xB8, 0x03, 0x83, 0x01, k, 0x00});
}

void CCryPro4Fips::select(Path path) {
  selectContainer(path);
  if (current.privateKey.empty()) return;
  // The FIPS finder adds no index, so the path names a real directory and can be selected
  // directly.
  adapter.fs->select(path);
  applet.sendChecked(Bytes{0x00, 0x22, 0x03, 0x33, 0x00});
}

// The sending step of decrypt, kept apart because the FIPS object sends the same command through
// the packer. Both versions return the answer with its status word, which decrypt removes.
Bytes CCryPro::perform(const Bytes& command) { return applet.sendChecked(command); }

Bytes CCryPro4Fips::perform(const Bytes& command) {
  if (applet.pack() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes answer;
  applet.pack()->sm(command, answer);
  applet.error()->raiseSW(applet.error()->extractSW(answer));
  return answer;
}

Bytes CCryPro::decrypt(const Bytes& data) {
  if (!isValidDataForRSA(current.publicKey, data)) ExternalRaise(status::malformed);
  if (current.privateKey.empty()) ExternalRaise(kNotFound);
  const size_t n = data.size();
  Bytes c{0x00, 0x2A, 0x80, 0x86};
  // A 00 byte goes before the data, so the length is n + 1 and 254 bytes are the most that fit one
  // length byte. 128 bytes give Lc 81 and 256 give 00 01 01; the expected length follows in the
  // same form.
  if (n < 255) {
    c.insert(c.end(), {uint8_t(n + 1), 0x00});
    c.insert(c.end(), data.begin(), data.end());
    c.push_back(0x00);
  } else {
    c.insert(c.end(), {0x00, uint8_t((n + 1) >> 8), uint8_t(n + 1), 0x00});
    c.insert(c.end(), data.begin(), data.end());
    c.insert(c.end(), {0x04, 0x00});
  }
  return plaintextOf(perform(c));
}

}  // namespace libapdu
