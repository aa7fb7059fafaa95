// The ZIRiziduz file system: plain paths selected on the card element by element, and the named
// tree whose directories lie flat in the base directory, each under a numbered identifier with
// its path in the DF name.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/ziriziduz.h"
#include "ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

constexpr size_t kNameBytes = 16;
// Eight identifiers of two bytes fill the sixteen bytes of a name exactly; the two constants must
// change together.
constexpr size_t kMaxNamed = 8;
constexpr size_t kMaxPath = 127;  // a path select's Lc is one byte
constexpr uint32_t kNotFound = 0x6A82;

// A path counts as its own prefix, so callers that mean strictly below must compare the lengths
// too.
bool startsWith(const Path& p, const Path& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

bool isLoginCode(uint8_t b) { return b == kLoginPin || b == kLoginBio || b == kLoginPinOrBio || b == kLoginPinAndBio; }

Path joined(const Path& a, const Path& b) {
  Path p = a;
  p.insert(p.end(), b.begin(), b.end());
  return p;
}

}  // namespace

CFSZiriziduz::CFSZiriziduz(IApplet& a) : applet(a) {}

// Identifiers are stored low byte first, unlike in the commands: {1234, 0001} becomes 34 12 01 00
// and twelve zero bytes. Elements after the eighth are dropped, so selectName() and selectByName()
// refuse longer paths beforehand.
Bytes CFSZiriziduz::nameOf(const Path& relative) {
  Bytes name(kNameBytes, 0x00);
  for (size_t i = 0; i < relative.size() && i < kMaxNamed; ++i) {
    name[2 * i] = uint8_t(relative[i]);
    name[2 * i + 1] = uint8_t(relative[i] >> 8);
  }
  return name;
}

// Reverses nameOf(): 34 12 01 00 and zeros give {1234, 0001}. Zero identifiers at the end are
// taken for padding and removed, while a zero between others stays. Short names are filled with
// zeros and long ones cut at sixteen bytes.
Path CFSZiriziduz::pathOfName(const uint8_t* name, size_t length) {
  uint8_t b[kNameBytes] = {};
  std::copy(name, name + std::min(length, kNameBytes), b);
  Path p;
  for (size_t i = 0; i < kMaxNamed; ++i) p.push_back(uint16_t(b[2 * i] | b[2 * i + 1] << 8));
  while (!p.empty() && p.back() == 0) p.pop_back();
  return p;
}

Bytes CFSZiriziduz::exchange(const Bytes& command) {
  if (applet.sender() == nullptr || applet.error() == nullptr) ExternalRaise(status::not_offered);
  Bytes reply;
  applet.sender()->send(command, reply);
  return reply;
}

Bytes CFSZiriziduz::send(const Bytes& command) { return applet.sendForData(command); }

uint8_t CFSZiriziduz::userReference() {
  if (applet.pin() == nullptr) ExternalRaise(status::not_offered);
  return PinExtractAccess(applet.pin()->pathUser());
}

// Steps 2 to 5 of a path or identifier select; each is skipped when its element is missing,
// short or malformed.
void CFSZiriziduz::readSelectReply(const Bytes& reply, Reply form) {
  // Elements that are not found leave the members as they were; removeNamedTree() depends on this
  // to tell whether a reply carried a name.
  const View data = viewOf(reply);
  const auto find = [&](uint32_t tag) -> std::optional<View> {
    try {
      return berFindIn(data, 0x62, tag);
    } catch (const FormatError&) {
      return std::nullopt;
    }
  };
  if (auto kind = find(0x87)) {
    const uint32_t k = berNumber(*kind);
    // After a select by identifier everything but 38 is a file. After a path select 01, 08 and 38
    // map to types 1, 4 and 2, and another value leaves the type unchanged.
    if (form == Reply::fid) {
      currentInfo.type = k == 0x38 ? 2 : 1;
    } else if (k == 0x01 || k == 0x08 || k == 0x38) {
      currentInfo.type = k == 0x01 ? 1 : k == 0x08 ? 4 : 2;
    }
  }
  if (auto size = find(0x80)) currentInfo.size = uint16_t(berNumber(*size));
  // With size 0 the bounds checks of read_bit() and write_bit() refuse any non-empty access to a
  // directory.
  if (currentInfo.type == 2) currentInfo.size = 0;
  const bool attributed = currentInfo.type == 1 || currentInfo.type == 2 || (form == Reply::path && currentInfo.type == 4);
  if (attributed) {
    if (auto rules = find(0x86)) {
      accessRules.assign(rules->begin(), rules->end());
      // The conditions sit at the odd positions of the rule bytes, the same ones that
      // keepAccessInStep() walks. A file takes reading from byte 1 and writing from byte 3; a
      // directory takes writing from byte 1.
      if (currentInfo.type == 1 && accessRules.size() >= 4) {
        currentInfo.readAccess = accessRules[1];
        currentInfo.writeAccess = accessRules[3];
      } else if (currentInfo.type == 2 && accessRules.size() >= 2) {
        currentInfo.readAccess = 0;
        currentInfo.writeAccess = accessRules[1];
      }
      keepAccessInStep(accessRules);
    }
  }
  // The name holds the path relative to the base, so the base is put in front to make it
  // comparable with currentPath.
  if (auto name = find(0x84)) namePath = joined(basePath, pathOfName(name->data(), name->size()));
}

// Login-type conditions that differ from the token's login type are rewritten to it; the card
// keeps its bytes when the rewrite fails.
void CFSZiriziduz::keepAccessInStep(const Bytes& rules) {
  // A login type of 0 switches the rewriting off.
  if (loginType == 0) return;
  Bytes copy = rules;
  for (size_t i = 1; i < copy.size(); i += 2)
    if (isLoginCode(copy[i]) && copy[i] != loginType) copy[i] = loginType;
  // Nothing is sent when no condition changed, so an ordinary select costs no extra command. The
  // limit keeps the lengths within one byte: 250 rule bytes make 254 bytes of data.
  if (copy == rules || copy.size() > 250) return;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "access conditions of %s follow login type 0x%02X: %s -> %s",
                pathText(physicalPath.empty() ? currentPath : physicalPath).c_str(), loginType,
                hexOf(viewOf(rules)).c_str(), hexOf(viewOf(copy)).c_str());
  // Three nested lengths: four rule bytes give 08 for the command, 62 06 for the template and 86
  // 04 for the rules.
  Bytes c{0x80, 0xE8, 0x00, 0x00, uint8_t(copy.size() + 4), 0x62, uint8_t(copy.size() + 2), 0x86, uint8_t(copy.size())};
  c.insert(c.end(), copy.begin(), copy.end());
  try {
    applet.sendChecked(c);
  } catch (const CAException& e) {
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "access rewrite refused: 0x%x", unsigned(e.code));
  }
}

// Sends the path whole and refreshes currentInfo, but sets neither currentPath nor physicalPath;
// the callers keep those in step.
void CFSZiriziduz::selectSimple(const Path& path) {
  if (path.size() > kMaxPath) ExternalRaise(uint16_t(status::wrong_shape));
  Bytes c{0x80, 0xA4, 0x08, 0x0C, uint8_t(2 * path.size())};
  for (uint16_t id : path) putId(c, id);
  c.push_back(0x00);
  readSelectReply(send(c), Reply::path);
}

// Leaves currentPath and physicalPath alone, so after this call they may not describe the selected
// file.
void CFSZiriziduz::selectByFID(uint16_t id) {
  traced("CFSZiriziduz::selectByFID", [&] {
    Bytes c{0x80, 0xA4, 0x00, 0x0C, 0x02};
    putId(c, id);
    c.push_back(0x00);
    readSelectReply(send(c), Reply::fid);
  });
}

namespace {

// The length 10 is constant because nameOf() pads every name to sixteen bytes.
Bytes nameCommand(const Path& relative) {
  Bytes c{0x80, 0xA4, 0x04, 0x0C, 0x10};
  const Bytes name = CFSZiriziduz::nameOf(relative);
  c.insert(c.end(), name.begin(), name.end());
  c.push_back(0x00);
  return c;
}

uint16_t numberOfNameReply(const Bytes& reply) { return uint16_t(berNumber(berRequireIn(viewOf(reply), 0x62, 0x83))); }

}  // namespace

// Selects a directory by its name and returns the numbered identifier under which it lies in the
// base. Nothing else is read from the reply, so currentInfo is not refreshed.
uint16_t CFSZiriziduz::selectName(const Path& relative) {
  if (relative.size() > kMaxNamed) ExternalRaise(uint16_t(kNotFound));
  return numberOfNameReply(send(nameCommand(relative)));
}

void CFSZiriziduz::selectBase() { selectSimple(basePath); }

// currentPath is the path as the caller sees it and physicalPath the place on the card. They are
// equal for the base and for paths outside it; below the base selectNamed() has to find the place.
// Paths without the leading kMf are taken from the base.
void CFSZiriziduz::select(Path path) {
  traced("CFSZiriziduz::select", [&] {
    if (path.empty() || path[0] != kMf) path.insert(path.begin(), basePath.begin(), basePath.end());
    if (path.size() > kMaxPath) ExternalRaise(uint16_t(status::wrong_shape));
    currentPath = path;
    physicalPath.clear();
    if (path == basePath) {
      physicalPath = path;
      try {
        selectSimple(path);
      } catch (const CAException&) {
        // A base that cannot be selected is created as 5000 in kPrivateDir and selected once more;
        // a failure in any of these steps goes to the caller.
        selectSimple(kPrivateDir);
        createSimple(0x5000, FileMakeDirInfo(AppletToAdapter(applet)));
        selectSimple(basePath);
      }
    } else if (!startsWith(path, basePath)) {
      physicalPath = path;
      selectSimple(path);
    } else {
      selectNamed(Path(path.begin() + ptrdiff_t(basePath.size()), path.end()));
    }
  });
}

// The whole path is tried as a directory name first. If that fails, the last element is taken for
// a file inside the directory named by the rest: with {1000, 0002}, and {1000} numbered 0007, the
// file is reached as base/0007/0002. The path must not be empty, which select() ensures by
// handling the base itself.
void CFSZiriziduz::selectNamed(const Path& relativePath) {
  Path relative = relativePath;
  physicalPath = basePath;
  selectBase();
  try {
    physicalPath.push_back(selectName(relative));
    // The select by name yields just the number, so the directory is selected again by path to
    // fill in currentInfo, the rules and namePath.
    selectSimple(physicalPath);
    return;
  } catch (const CAException&) {
  }
  const uint16_t last = relative.back();
  relative.pop_back();
  // A single element has no parent name left to try, so it can be nothing but a directory name.
  if (relative.empty()) ExternalRaise(uint16_t(kNotFound));
  try {
    const uint16_t parent = selectName(relative);
    physicalPath = basePath;
    physicalPath.push_back(parent);
    physicalPath.push_back(last);
    selectSimple(physicalPath);
  } catch (const CAException&) {
    // Whatever went wrong in the second attempt is reported as file not found.
    ExternalRaise(uint16_t(kNotFound));
  }
}

// Accepts directory names only, without the fallback to a file that selectNamed() has. The paths
// are set after the card has accepted the name, so a refusal leaves them unchanged.
void CFSZiriziduz::selectByName(std::vector<uint16_t> relative) {
  traced("CFSZiriziduz::selectByName", [&] {
    if (relative.size() > kMaxNamed) ExternalRaise(uint16_t(kNotFound));
    selectBase();
    const Bytes reply = send(nameCommand(relative));
    currentPath = joined(basePath, relative);
    namePath = currentPath;
    physicalPath = basePath;
    physicalPath.push_back(numberOfNameReply(reply));
  });
}

// Lists the directory that is selected on the card. Replies are a run of D2 elements whose first
// two bytes are the identifier.
std::vector<uint16_t> CFSZiriziduz::listSimple(uint8_t kind) {
  if (currentInfo.type != 2) ExternalRaise(0x6283);
  if (kind != 1 && kind != 2 && kind != 4) ExternalRaise(uint16_t(status::not_offered));
  const uint8_t p1 = kind == 1 ? 0x01 : kind == 2 ? 0x38 : 0x08;
  std::vector<uint16_t> ids;
  if (applet.pack() == nullptr || applet.error() == nullptr) ExternalRaise(uint16_t(status::not_offered));
  Bytes reply;
  applet.pack()->chain(Bytes{0x80, 0x30, p1, 0x00, 0x00}, reply);
  applet.error()->raiseSW(applet.error()->extractSW(reply));
  // Cuts off the two status bytes, which would otherwise be parsed as another element.
  const View data(reply.data(), reply.size() - 2);
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  try {
    while (p < end) {
      CBERTLV e(p, end);
      if (e.tag == 0xD2) {
        // An entry too short for an identifier ends the listing, as a malformed element does; the
        // identifiers read so far are returned.
        if (e.length < 2) break;
        ids.push_back(uint16_t(e.value[0] << 8 | e.value[1]));
      }
      p = e.next();
    }
  } catch (const FormatError&) {
  }
  return ids;
}

std::vector<uint16_t> CFSZiriziduz::list(uint8_t kind) {
  return traced("CFSZiriziduz::list", [&] {
    if (currentInfo.type != 2) ExternalRaise(0x6283);
    if (kind == 1) return listSimple(1);
    if (kind != 2) ExternalRaise(uint16_t(status::not_offered));
    // Equal paths mean a plain directory whose children really lie in it. The base is excepted,
    // because the directories in it are numbered and have to be translated through their names.
    if (physicalPath == currentPath && physicalPath != basePath) return listSimple(2);
    const Path kept = currentPath;
    // Named directories lie flat in the base whatever their depth, so the children of any of them
    // are found by listing the base and comparing names.
    selectBase();
    Bytes reply;
    if (applet.pack() == nullptr) ExternalRaise(uint16_t(status::not_offered));
    applet.pack()->chain(Bytes{0x80, 0x30, 0x38, 0x00, 0x00}, reply);
    applet.error()->raiseSW(applet.error()->extractSW(reply));
    std::vector<uint16_t> ids;
    const uint8_t* p = reply.data();
    const uint8_t* end = p + reply.size() - 2;
    try {
      while (p < end) {
        CBERTLV e(p, end);
        if (e.tag == 0xD2) {
          if (e.length < 2) break;
          namePath = joined(basePath, pathOfName(e.value + 2, size_t(e.length - 2)));
          // One element more than the listed path marks a direct child. For base/1000 the name
          // {1000, 0001} adds 0001, while {1000} itself and {1000, 0001, 0002} are passed over.
          if (namePath.size() == kept.size() + 1 && startsWith(namePath, kept)) ids.push_back(namePath.back());
        }
        p = e.next();
      }
    } catch (const FormatError&) {
    }
    return ids;
  });
}

// The command carries no identifier and deletes what is selected, so currentInfo must describe
// that same file: its type picks the parameter byte.
void CFSZiriziduz::removeSimple() {
  send(Bytes{0x00, 0xE4, uint8_t(currentInfo.type == 2 ? 0x01 : 0x00), 0x00});
}

// Deletes every named directory whose path begins with kept, the deepest first; a directory is
// emptied of its named subdirectories before it goes.
void CFSZiriziduz::removeNamedTree(const Path& kept) {
  // Candidates are gathered before anything is deleted, so the listing does not change under the
  // loop. When kept is the base path, every named directory matches.
  selectBase();
  std::vector<std::pair<size_t, uint16_t>> doomed;  // depth, numbered identifier
  for (uint16_t id : listSimple(2)) {
    Path p = basePath;
    p.push_back(id);
    const Path before = namePath;
    // Cleared so that a name found after the select must come from this directory; one without a
    // name is skipped and the earlier value restored.
    namePath.clear();
    selectSimple(p);
    if (namePath.empty()) {
      namePath = before;
      continue;
    }
    Path cut = namePath;
    // Cutting to the length of kept turns the prefix test into an equality: with kept base/1000,
    // base/1000/0001 is cut to base/1000 and matches. Shorter names are filled up with zeros.
    cut.resize(kept.size(), 0);
    if (cut == kept) doomed.emplace_back(namePath.size(), id);
  }
  // Sorting on depth alone is enough, since a subdirectory's path is always longer than its
  // parent's.
  std::stable_sort(doomed.begin(), doomed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, id] : doomed) {
    Path p = basePath;
    p.push_back(id);
    selectSimple(p);
    removeSimple();
  }
}

void CFSZiriziduz::remove() {
  traced("CFSZiriziduz::remove", [&] {
    // Files and plain directories are deleted as they are selected, without a look at the names in
    // the base.
    if (currentInfo.type == 1) return removeSimple();
    if (physicalPath == currentPath && physicalPath != basePath) return removeSimple();
    // A named directory found by its name goes with the named directories below it.
    removeNamedTree(currentPath);
  });
}

void CFSZiriziduz::resize(uint16_t size) {
  traced("CFSZiriziduz::resize", [&] {
    if (size >= 0x7FFF) ExternalRaise(0x6400);
    Bytes c{0x80, 0x32, 0x00, 0x01, 0x04};
    putId(c, size);
    c.insert(c.end(), {0x00, 0x00});
    send(c);
    // Updated once the card has agreed, so that the bounds checks of later reads and writes use
    // the new size.
    currentInfo.size = size;
  });
}

void CFSZiriziduz::read_bit(Bytes& chunk, uint16_t offset) {
  traced("CFSZiriziduz::read_bit", [&] {
    // Unlike in the other file systems, a chunk over 255 bytes gets the same status as a range
    // past the end.
    if (uint32_t(currentInfo.size) < offset || uint32_t(currentInfo.size) < uint32_t(offset) + chunk.size() ||
        chunk.size() > 255)
      ExternalRaise(0x6282);
    Bytes c{0x00, 0xB0};
    putId(c, offset);
    c.push_back(uint8_t(chunk.size()));
    const Bytes reply = applet.sendChecked(c);
    // This reply still carries its status bytes, hence the 2 added here and left out of the copy.
    if (reply.size() != chunk.size() + 2) ExternalRaise(0x6282);
    std::copy(reply.begin(), reply.end() - 2, chunk.begin());
  });
}

// Needs a selected file with a known size, and never extends it; resize() has to come first when
// more room is needed.
void CFSZiriziduz::write_bit(const Bytes& chunk, uint16_t offset) {
  traced("CFSZiriziduz::write_bit", [&] {
    if (uint32_t(currentInfo.size) < offset || uint32_t(currentInfo.size) < uint32_t(offset) + chunk.size() ||
        chunk.size() > 255)
      ExternalRaise(0x6A84);
    Bytes c{0x00, 0xD6};
    putId(c, offset);
    c.push_back(uint8_t(chunk.size()));
    c.insert(c.end(), chunk.begin(), chunk.end());
    send(c);
  });
}

}  // namespace libapdu
