/*
 * Builds the nested tag-length-value templates that describe files to the card when they are
 * created. Serialization runs from the inside out: a rule becomes bytes, an attribute joins it to
 * an access mode, the list wraps the attributes, and the file template wraps that list with its
 * descriptor and id. Key and PIN files add a further element of their own tags. The functions at
 * the end assemble ready templates from these parts. Rules are held by pointer and not owned, so
 * they must outlive whatever refers to them; the shared constants here do.
 */
#include "carriers/rutoken/micron/fcp.h"

namespace carriers::rutoken::micron {

namespace {

void append(Buffer& out, const Buffer& more) { out.insert(out.end(), more.begin(), more.end()); }

// TAG, L, body (one length byte: the templates in use stay below 128 bytes).
Buffer wrapped(uint8_t tag, const Buffer& body) {
  Buffer out{tag, static_cast<uint8_t>(body.size())};
  append(out, body);
  return out;
}

}  // namespace

const AccessRule alwaysAccess(0x00);
const AccessRule neverAccess(0xFF);
const AccessRule userAccess(0x09);
const AccessRule adminAccess(0x0B);
// Holds the addresses of the two rules above; their values 0B and 09 are the admin and user
// sanctions.
const ComplexOrRule adminOrUserAccess(&adminAccess, &userAccess);

// The two fixed conditions are empty elements. A sanction is wrapped as a reference, so 09 gives
// A4 03 83 01 09.
Buffer AccessRule::toBuffer() const {
  if (condition_ == 0xFF) return {0x97, 0x00};
  if (condition_ == 0x00) return {0x90, 0x00};
  return {0xA4, 0x03, 0x83, 0x01, condition_};
}

// Both alternatives sit side by side in one A0: admin or user gives A0 0A, then A4 03 83 01 0B and
// A4 03 83 01 09.
Buffer ComplexOrRule::toBuffer() const {
  Buffer body = a_->toBuffer();
  append(body, b_->toBuffer());
  return wrapped(0xA0, body);
}

// The mode must come before the rule that governs it: mode 5E for the user gives AB 08 80 01 5E A4
// 03 83 01 09.
Buffer SimpleSecurityAttributes::toBuffer() const {
  Buffer body{0x80, 0x01, mode_};
  append(body, rule_->toBuffer());
  return wrapped(0xAB, body);
}

Buffer SecurityAttributes::toBuffer() const {
  Buffer body;
  for (const auto& a : list_) append(body, a.toBuffer());
  return wrapped(0xA0, body);
}

Buffer KeyUsageModes::toBuffer() const {
  // With no modes the element is left out entirely instead of being sent as AB 00.
  if (bytes_.empty()) return {};
  Buffer body;
  for (const auto& [tag, value] : bytes_) append(body, {tag, 0x01, value});
  return wrapped(0xAB, body);
}

// One-byte tags come out before two-byte ones, whatever order they were added in, and usage comes
// last. A GOST key therefore carries 85, 87, 8E, 89, 86, then AB.
Buffer NonStandardTags::toBuffer() const {
  Buffer body;
  for (const auto& [tag, value] : bytes_) append(body, {tag, 0x01, value});
  for (const auto& [tag, value] : words_)
    append(body, {tag, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
  append(body, usage_.toBuffer());
  return wrapped(0xA5, body);
}

Buffer FCP::toBuffer() const {
  Buffer body;
  // Descriptor 11, used for key and PIN files, carries no size. Others do: 0 gives 80 01 00, and
  // 300 gives 80 02 01 2C.
  if (descriptor_ != 0x11) {
    if (size_ < 256) append(body, {0x80, 0x01, static_cast<uint8_t>(size_)});
    else append(body, {0x80, 0x02, static_cast<uint8_t>(size_ >> 8), static_cast<uint8_t>(size_)});
  }
  append(body, {0x82, 0x01, static_cast<uint8_t>(descriptor_), 0x83, 0x02, static_cast<uint8_t>(id_ >> 8),
                static_cast<uint8_t>(id_)});
  append(body, attributes_.toBuffer());
  return wrapped(0x62, body);
}

// The base template is already closed with its own length when A5 is appended, so the outer length
// must be rewritten. A private key template grows from 38 to 70 bytes, and its length byte from 24
// to 44 hex.
Buffer KeyFileFcp::toBuffer() const {
  Buffer out = FCP::toBuffer();
  append(out, tags_.toBuffer());
  if (out.size() < 2) throw std::out_of_range("file-control template shorter than its header");
  out[1] = static_cast<uint8_t>(out.size() - 2);
  return out;
}

Gost2001Key::Gost2001Key(uint16_t id, char letter, bool extra, bool is_public, bool usage,
                         SecurityAttributes attributes)
    : KeyFileFcp(id, std::move(attributes)) {
  // The casts pick the one-byte or two-byte overload; a plain int would be ambiguous.
  tags_.addTlv(0x85, static_cast<uint8_t>(0x21));
  tags_.addTlv(0x86, static_cast<uint16_t>((is_public ? 0x80 : 0xC0) + (extra ? 0x0400 : 0)));
  tags_.addTlv(0x87, static_cast<uint8_t>((id & 0xFF) | (is_public ? 0x80 : 0x40)));
  // A refused letter leaves the object without 8E, 89 and usage tags, yet it still serializes.
  // Callers must check the status before using the bytes.
  if (letter != 'A' && letter != 'B' && letter != 'C') {
    status_ = 87;
    return;
  }
  // A, B and C become 2, 3 and 4.
  tags_.addTlv(0x8E, static_cast<uint8_t>(letter - 'A' + 2));
  tags_.addTlv(0x89, static_cast<uint8_t>(0xFF));
  tags_.usage().addTlv(0x80, 0x08);
  tags_.usage().addTlv(0x81, static_cast<uint8_t>((is_public ? 0x04 : 0x00) + (usage ? 0x01 : 0x00)));
  tags_.usage().addTlv(0x82, 0x00);
  tags_.usage().addTlv(0x83, 0x00);
}

PasswordFCP::PasswordFCP(uint16_t id, uint8_t sanction, uint8_t tag89, SecurityAttributes attributes)
    : KeyFileFcp(id, std::move(attributes)) {
  tags_.addTlv(0x85, static_cast<uint8_t>(0x00));
  tags_.addTlv(0x87, sanction);
  tags_.addTlv(0x89, tag89);
  tags_.addTlv(0x86, static_cast<uint16_t>(0x0800));
  // Zero values are still added, so the usage element is present with four entries.
  for (uint8_t tag : {0x80, 0x81, 0x82, 0x83}) tags_.usage().addTlv(tag, 0x00);
}

// The status pointer may be null, but a bad letter is then unnoticed, since a buffer is returned
// either way. Both halves of a pair get the same file id and differ in tags 86 and 87.
Buffer private_key_template(uint8_t id, char letter, bool agree, uint32_t* status) {
  SecurityAttributes a;
  a.addAttr(0x5E, &userAccess).addAttr(0x88, &userAccess).addAttr(0x01, &alwaysAccess);
  Gost2001Key key(id, letter, agree, false, false, a);
  if (status != nullptr) *status = key.status();
  return key.toBuffer();
}

Buffer public_key_template(uint8_t id, char letter, bool agree, uint32_t* status) {
  SecurityAttributes a;
  a.addAttr(0x5E, &userAccess).addAttr(0x89, &alwaysAccess);
  Gost2001Key key(id, letter, agree, true, false, a);
  if (status != nullptr) *status = key.status();
  return key.toBuffer();
}

// Policies other than 1 and 2 fall to the either-of-two rule, not just 3.
Buffer pin_template(uint8_t sanction, uint8_t policy, uint8_t tag89) {
  const BasicAccessRule* change = policy == 1 ? static_cast<const BasicAccessRule*>(&adminAccess)
                                  : policy == 2 ? static_cast<const BasicAccessRule*>(&userAccess)
                                                : static_cast<const BasicAccessRule*>(&adminOrUserAccess);
  SecurityAttributes a;
  // Mode 90 is open to the administrator for the user PIN (09) and to nobody for another sanction.
  a.addAttr(0x02, change)
      .addAttr(0x14, &alwaysAccess)
      .addAttr(0x88, &alwaysAccess)
      .addAttr(0x48, &neverAccess)
      .addAttr(0x90, sanction == 0x09 ? static_cast<const BasicAccessRule*>(&adminAccess) : &neverAccess);
  // The file id follows from the sanction: 09 gives F009, 0B gives F00B.
  return PasswordFCP(static_cast<uint16_t>(0xF000 + sanction), sanction, tag89, a).toBuffer();
}

Buffer applet_root_template() {
  SecurityAttributes a;
  a.addAttr(0x50, &alwaysAccess).addAttr(0x06, &adminOrUserAccess).addAttr(0x08, &neverAccess).addAttr(0x88, &neverAccess);
  // 3F01 is the last id of the root path that selectMF selects, so the two must stay equal.
  return FCP(0x38, a, 0x3F01, 0).toBuffer();
}

Buffer file_system_folder_template() {
  SecurityAttributes a;
  a.addAttr(0x10, &alwaysAccess)
      .addAttr(0x08, &neverAccess)
      .addAttr(0x88, &neverAccess)
      .addAttr(0x40, &adminAccess)
      .addAttr(0x06, &userAccess);
  return FCP(0x38, a, 0x0001, 0).toBuffer();
}

Buffer key_folder_template(uint16_t id) {
  SecurityAttributes a;
  // Mode 48 joins bits 40 and 08 under never, whereas the file-system folder leaves 40 to the
  // administrator.
  a.addAttr(0x10, &alwaysAccess).addAttr(0x48, &neverAccess).addAttr(0x88, &neverAccess).addAttr(0x06, &userAccess);
  return FCP(0x38, a, id, 0).toBuffer();
}

}  // namespace carriers::rutoken::micron
