// Layer fakes for the layers the family issues build: an in-memory file tree, a PIN layer with a
// configurable user path, a biometric layer with a login type. They stand in through ScopedLayer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libapdu/exception.h"
#include "libapdu/layers.h"

namespace apdutest {

using libapdu::Bytes;
using libapdu::CFileInfo;
using libapdu::Path;

class FakeFs : public libapdu::IAppFS, public libapdu::ILoginTypeSink {
 public:
  struct Node {
    CFileInfo info;
    Bytes content;
  };

  FakeFs();
  // A directory or file at the path (its parents must exist).
  void add_dir(const Path& path);
  void add_file(const Path& path, Bytes content);
  bool exists(const Path& path) const { return nodes_.count(path) != 0; }
  // The next call of this operation ("select", "create", ...) raises the code.
  void fail_next(const std::string& op, uint32_t code) { failures_[op] = code; }

  void select(Path path) override;
  void create(uint16_t id, CFileInfo info, const Bytes& data) override;
  void remove() override;
  CFileInfo info() override;
  std::vector<uint16_t> list(uint8_t kind) override;
  void read(Bytes& buffer, uint16_t offset) override;
  void write(const Bytes& data, uint16_t offset) override;
  void setLoginType(uint8_t type) override { loginType = type; }

  std::vector<std::string> log;  // "select 3F00 A000", "create A001", "remove 3F00 A000", ...
  uint8_t loginType = 0;

 private:
  void maybe_fail(const std::string& op);
  std::map<Path, Node> nodes_;
  std::map<std::string, uint32_t> failures_;
  Path current_;
};

class FakePin : public libapdu::IAppPin {
 public:
  explicit FakePin(Path user = {0x0001}) : user_(std::move(user)) {}
  const Path& pathUser() override { return user_; }
  void logout() override { logouts.push_back("logout"); }
  std::vector<std::string> logouts;

 private:
  Path user_;
};

class FakeBio : public libapdu::IAppBio {
 public:
  explicit FakeBio(uint32_t type) : type_(type) {}
  uint32_t loginType() override { return type_; }

 private:
  uint32_t type_;
};

std::string path_text(const Path& p);

}  // namespace apdutest
