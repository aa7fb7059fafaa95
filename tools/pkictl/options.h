// Option parsing of pkictl's encryption and PKCS #12 commands.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common.h"

namespace pkictl {

// "--name value" options, "--flag" switches and the remaining words, from argv[2] on.
struct CommandOptions {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> words;

  bool has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
  // The value of a required option.
  const std::string& get(const std::string& name) const;
  // The value, or fallback when absent.
  std::string get(const std::string& name, const std::string& fallback) const;
};

// Unknown options, a missing value and fewer than minWords or more than maxWords words (-1: no
// limit) throw CommandUsage.
CommandOptions parseCommandOptions(int argc, char** argv, const std::vector<std::string>& valued,
                                   const std::vector<std::string>& switches, int minWords, int maxWords);

// The first line of the file named by --password-file ("" without the option; CommandUsage when
// the file cannot be read). "--password" itself is a usage error wherever "--password-file" is taken.
// The file is read through the secure arena with no stdio buffer, the text is made once, and it is
// wiped when this ends: no other copy of the password is left behind in the heap.
class PasswordFile {
 public:
  explicit PasswordFile(const CommandOptions& o);
  // The first line of the file at path (CommandUsage when it cannot be read).
  explicit PasswordFile(const std::string& path);
  ~PasswordFile() { wipe(); }
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  // The password, shared with the callee (which must not outlive this).
  KorvaneHandle<std::string> handle() const { return text_; }
  bool empty() const { return text_->empty(); }
  // Zeroes the text once the callee holds its own secure copy (it becomes empty).
  void wipe();

 private:
  void read(const std::string& path);
  KorvaneHandle<std::string> text_;
};

// "DER" or "BASE64" (CommandUsage for other words).
DataFormat::DATA_FORMAT formatOf(const std::string& word);

}  // namespace pkictl
