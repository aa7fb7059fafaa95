/*
 * Reads and writes the token label for several card families. Some classes do it with a single
 * command whose data is the label; the others select a file by path and read or write it through
 * the adapter's file system. In those, a select must come directly before the access, because the
 * read and write calls carry no path. Lengths and characters are checked before the first
 * exchange, so a refused label changes nothing on the card. The Java and PRO writes finish by
 * storing a fresh random value through volatile_update.
 */
#include "libapdu/label.h"

#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"

namespace libapdu {

namespace {

constexpr size_t kFileLabelMax = 32;
const Path kZiriziduzTokenInfo{0x3F00, 0x3000, 0xC000};
const Path kJavaLabel{0x0002};  // relative to the applet's directory
const Path kProFipsLabel{0x3F00, 0x6666, 0x5000, 0x0002};
const Path kProLabel{0x3F00, 0x6666, 0x1000, 0x0005};
// Holds the label in a single-byte encoding beside the UTF-8 one at kProLabel; a write to a card
// that is not FIPS updates both.
const Path kProOneByteLabel{0x3F00, 0x6666, 0x1000, 0x0002};

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (!crypto_random(b.data(), int(n))) ExternalRaise(status::malformed);
  return b;
}

void refuse_long_file_label(const Bytes& label) {
  if (label.size() > kFileLabelMax) ExternalRaise(status::wrong_shape);
}

Bytes read_file(const CAdapter& a, const Path& path) {
  a.fs->select(path);
  return FileRead(a);
}

}  // namespace

const Path CLabelPro::VOLATILE_PATH{0x3F00, 0x6666, 0x0001};

CAdapter CLabelCommon::adapter() const { return AppletToAdapter(applet_); }

Bytes CLabelCommon::command(const Bytes& apdu) { return applet_.sendForData(apdu); }

// Puts a length byte between header and label: header 80 30 20 00, label 41 42 and tail 02 give 80
// 30 20 00 02 41 42 02. The size is tested before add_1 so that a long label is reported as
// wrong_shape, not malformed.
Bytes CLabelCommon::labelCommand(const Bytes& header, const Bytes& label, const Bytes& tail) {
  if (label.size() > 255) ExternalRaise(status::wrong_shape);
  Bytes c = header;
  add_1(c, label);
  c.insert(c.end(), tail.begin(), tail.end());
  return c;
}

Bytes CLabelCommon::withoutTrailingSpaces(Bytes text) {
  while (!text.empty() && text.back() == 0x20) text.pop_back();
  return text;
}

// Command labels ----------------------------------------------------------------------------------

Bytes CLabelDataStore::read() { return withoutTrailingSpaces(command({0x80, 0x30, 0x10, 0x00, 0x00})); }

void CLabelDataStore::write(const Bytes& label) { command(labelCommand({0x80, 0x30, 0x20, 0x00}, label, {0x02})); }

Bytes CLabelFKN::read() { return withoutTrailingSpaces(command({0x80, 0x38, 0x20, 0x01, 0x00})); }

void CLabelGost2::write(const Bytes& label) { command(labelCommand({0x80, 0x38, 0x30, 0x01}, label, {})); }

Bytes CLabelGost::read() {
  Bytes data = command({0x80, 0x17, 0x10, 0x00, 0x01, 0x01});
  // The first answer byte is not part of the label. An empty answer must skip the erase, which is
  // undefined on an empty vector.
  if (!data.empty()) data.erase(data.begin());
  return withoutTrailingSpaces(std::move(data));
}

void CLabelGost::write(const Bytes& label) { command(labelCommand({0x80, 0x17, 0x20, 0x00}, label, {0x02})); }

// ZIRiziduz ---------------------------------------------------------------------------------------

Bytes CLabelZiriziduz::read() {
  const CAdapter a = adapter();
  a.fs->select(kZiriziduzTokenInfo);
  // The full 32 bytes are requested, then trailing 00 and 20 bytes are trimmed as padding, so a
  // label's own trailing spaces are lost.
  Bytes label(kFileLabelMax);
  a.fs->read(label, 0);
  while (!label.empty() && (label.back() == 0x00 || label.back() == 0x20)) label.pop_back();
  return label;
}

// Pads with spaces to the full 32 bytes, so a shorter label leaves no remains of a longer one.
// Only bytes 01 to 7F pass, which refuses every non-ASCII UTF-8 character.
void CLabelZiriziduz::write(const Bytes& label) {
  refuse_long_file_label(label);
  Bytes padded = label;
  padded.resize(kFileLabelMax, 0x20);
  for (uint8_t b : padded)
    if (b < 0x01 || b > 0x7F) ExternalRaise(status::wrong_shape);
  const CAdapter a = adapter();
  a.fs->select(kZiriziduzTokenInfo);
  a.fs->write(padded, 0);
}

// Java, Zivud -------------------------------------------------------------------------------------

Bytes CLabelJava::read() { return read_file(adapter(), kJavaLabel); }

// Sets the file to the exact label length before writing, so no padding is needed. A 5-byte label
// sends the data 03 02 00 05, followed by Le 00.
void CLabelJava::write(const Bytes& label) {
  refuse_long_file_label(label);
  const CAdapter a = adapter();
  a.fs->select(kJavaLabel);
  Bytes resize{0x80, resizeIns(), 0x00, 0x00, 0x04, 0x03, 0x02};
  add_w(resize, uint16_t(label.size()));
  resize.push_back(0x00);
  command(resize);
  // Selected again so that the write does not depend on the selection outliving the resize
  // command.
  a.fs->select(kJavaLabel);
  a.fs->write(label, 0);
  volatile_update();
}

void CLabelJava::volatile_update() {
  Bytes value = random_bytes(16);
  // Setting the lowest bit keeps the first byte from being zero. The Lc of 0x12 below counts the
  // two bytes 10 10 and these 16.
  value[0] |= 0x01;
  Bytes c{0x80, volatileIns(), 0x00, 0x00, 0x12, 0x10, 0x10};
  c.insert(c.end(), value.begin(), value.end());
  command(c);
}

// PRO ---------------------------------------------------------------------------------------------

Bytes CLabelPro::read() {
  const CAdapter a = adapter();
  if (a.info->isFips()) return read_file(a, kProFipsLabel);
  // Any CAException from the first file leads to the single-byte one, whose text is converted back
  // to UTF-8. A failure of that second read reaches the caller.
  try {
    return read_file(a, kProLabel);
  } catch (const CAException&) {
    const Bytes one_byte = read_file(a, kProOneByteLabel);
    return IConv::str2bytes(IConv::wchar2utf8(IConv::char2wchar(IConv::bytes2str(one_byte))));
  }
}

// The label is converted and both forms are measured before anything is written. A 32-byte ASCII
// label fills padded completely, while the copy keeps its first 31 bytes and a closing 00.
void CLabelPro::write(const Bytes& label) {
  Bytes copy = IConv::str2bytes(IConv::wchar2char(IConv::utf82wchar(IConv::bytes2str(label))));
  refuse_long_file_label(label);
  refuse_long_file_label(copy);
  Bytes padded = label;
  padded.resize(kFileLabelMax, 0x00);
  copy.resize(kFileLabelMax - 1, 0x00);
  copy.push_back(0x00);  // the copy always ends in 00
  const CAdapter a = adapter();
  if (a.info->isFips()) {
    a.fs->select(kProFipsLabel);
    a.fs->write(padded, 0);
  } else {
    a.fs->select(kProLabel);
    a.fs->write(padded, 0);
    a.fs->select(kProOneByteLabel);
    a.fs->write(copy, 0);
  }
  volatile_update();
}

void CLabelPro::volatile_update() {
  const CAdapter a = adapter();
  const Bytes value = random_bytes(16);
  a.fs->select(VOLATILE_PATH);
  a.fs->write(value, 0);
}

}  // namespace libapdu
