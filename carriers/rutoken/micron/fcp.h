// The file-control templates of the Micron applet: access rules, security attributes, the
// proprietary tags of key and PIN files, and the templates the wrapper creates.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace carriers::rutoken::micron {

using Buffer = std::vector<uint8_t>;

class ToBuffer {
 public:
  virtual ~ToBuffer() = default;
  virtual Buffer toBuffer() const = 0;
};

class BasicAccessRule : public ToBuffer {};

// One access condition: 00 always, FF never, else the sanction that must be logged in.
class AccessRule : public BasicAccessRule {
 public:
  explicit constexpr AccessRule(uint8_t condition) : condition_(condition) {}
  Buffer toBuffer() const override;

 private:
  uint8_t condition_;
};

// Either of two rules.
class ComplexOrRule : public BasicAccessRule {
 public:
  ComplexOrRule(const BasicAccessRule* a, const BasicAccessRule* b) : a_(a), b_(b) {}
  Buffer toBuffer() const override;

 private:
  const BasicAccessRule* a_;
  const BasicAccessRule* b_;
};

extern const AccessRule alwaysAccess;
extern const AccessRule neverAccess;
extern const AccessRule userAccess;
extern const AccessRule adminAccess;
extern const ComplexOrRule adminOrUserAccess;

class SimpleSecurityAttributes : public ToBuffer {
 public:
  SimpleSecurityAttributes(uint8_t mode, const BasicAccessRule* rule) : mode_(mode), rule_(rule) {}
  Buffer toBuffer() const override;

 private:
  uint8_t mode_;
  const BasicAccessRule* rule_;
};

class SecurityAttributes : public ToBuffer {
 public:
  SecurityAttributes& addAttr(uint8_t mode, const BasicAccessRule* rule) {
    list_.emplace_back(mode, rule);
    return *this;
  }
  Buffer toBuffer() const override;

 private:
  std::vector<SimpleSecurityAttributes> list_;
};

class KeyUsageModes : public ToBuffer {
 public:
  void addTlv(uint8_t tag, uint8_t value) { bytes_.emplace_back(tag, value); }
  Buffer toBuffer() const override;

 private:
  std::vector<std::pair<uint8_t, uint8_t>> bytes_;
};

class NonStandardTags : public ToBuffer {
 public:
  void addTlv(uint8_t tag, uint8_t value) { bytes_.emplace_back(tag, value); }
  void addTlv(uint8_t tag, uint16_t value) { words_.emplace_back(tag, value); }
  KeyUsageModes& usage() { return usage_; }
  Buffer toBuffer() const override;

 private:
  std::vector<std::pair<uint8_t, uint8_t>> bytes_;
  std::vector<std::pair<uint8_t, uint16_t>> words_;
  KeyUsageModes usage_;
};

class FCP : public ToBuffer {
 public:
  FCP(uint32_t descriptor, SecurityAttributes attributes, uint16_t id, uint16_t size)
      : descriptor_(descriptor), attributes_(std::move(attributes)), id_(id), size_(size) {}
  Buffer toBuffer() const override;

 private:
  uint32_t descriptor_;
  SecurityAttributes attributes_;
  uint16_t id_;
  uint16_t size_;
};

// A template whose proprietary element A5 sits inside the 62 template.
class KeyFileFcp : public FCP {
 public:
  KeyFileFcp(uint16_t id, SecurityAttributes attributes) : FCP(0x11, std::move(attributes), id, 0) {}
  Buffer toBuffer() const override;

 protected:
  NonStandardTags tags_;
};

// A GOST key file: private or public half, the key's parameter-set letter, the agreement flag
// (the extra flag, 0400 in tag 86) and the usage flag.
class Gost2001Key : public KeyFileFcp {
 public:
  Gost2001Key(uint16_t id, char letter, bool extra, bool is_public, bool usage, SecurityAttributes attributes);
  uint32_t status() const { return status_; }

 private:
  uint32_t status_ = 0;
};

// A PIN object of a sanction, with the value of its tag 89.
class PasswordFCP : public KeyFileFcp {
 public:
  PasswordFCP(uint16_t id, uint8_t sanction, uint8_t tag89, SecurityAttributes attributes);
};

// The templates the wrapper creates.
Buffer private_key_template(uint8_t id, char letter, bool agree, uint32_t* status);
Buffer public_key_template(uint8_t id, char letter, bool agree, uint32_t* status);
// policy: 1 administrator, 2 user, 3 either may change it.
Buffer pin_template(uint8_t sanction, uint8_t policy, uint8_t tag89);
Buffer applet_root_template();
Buffer file_system_folder_template();
Buffer key_folder_template(uint16_t id);

}  // namespace carriers::rutoken::micron
