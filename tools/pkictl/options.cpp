#include "options.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "azu/support/secure.h"

namespace pkictl {

const std::string& CommandOptions::get(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) throw CommandUsage{"pkictl: " + name + " is needed"};
  return it->second;
}

std::string CommandOptions::get(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

CommandOptions parseCommandOptions(int argc, char** argv, const std::vector<std::string>& valued,
                                   const std::vector<std::string>& switches, int minWords, int maxWords) {
  CommandOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      o.words.push_back(arg);
      continue;
    }
    bool isSwitch = false;
    for (const auto& s : switches) isSwitch = isSwitch || s == arg;
    if (isSwitch) {
      o.flags.insert(arg);
      continue;
    }
    bool known = false;
    for (const auto& v : valued) known = known || v == arg;
    // A password on the command line is readable by every process (/proc/<pid>/cmdline) and
    // stays in the shell's history: the commands that take one read it from a file.
    if (arg == "--password" && !known && std::find(valued.begin(), valued.end(), "--password-file") != valued.end())
      throw CommandUsage{"pkictl: --password is not taken; give --password-file FILE"};
    if (!known) throw CommandUsage{"pkictl: unknown option " + arg};
    if (i + 1 >= argc) throw CommandUsage{"pkictl: " + arg + " needs a value"};
    o.values[arg] = argv[++i];
  }
  const int n = static_cast<int>(o.words.size());
  if (n < minWords || (maxWords >= 0 && n > maxWords))
    throw CommandUsage{"pkictl: " + std::string(argv[1]) + " takes " +
                       (minWords == maxWords ? std::to_string(minWords) : "at least " + std::to_string(minWords)) +
                       " file argument(s)"};
  return o;
}

PasswordFile::PasswordFile(const CommandOptions& o) : text_(new std::string) {
  if (o.has("--password-file")) read(o.get("--password-file"));
}

PasswordFile::PasswordFile(const std::string& path) : text_(new std::string) { read(path); }

void PasswordFile::read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandUsage{"pkictl: cannot read the password file " + path};
  azu::SecureBytes buf(4096);
  size_t got = 0;
  for (ssize_t n; got < buf.size() && (n = ::read(fd, buf.data() + got, buf.size() - got)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  size_t len = 0;
  while (len < got && buf[len] != '\n') ++len;
  if (len > 0 && buf[len - 1] == '\r') --len;
  // Made once from the whole line: no grown copy is left behind in the heap.
  text_ = KorvaneHandle<std::string>(new std::string(reinterpret_cast<const char*>(buf.data()), len));
}

void PasswordFile::wipe() {
  if (!text_->empty()) support_secure_wipe(&(*text_)[0], text_->size());
  text_->clear();
}

DataFormat::DATA_FORMAT formatOf(const std::string& word) {
  if (word == "DER") return DataFormat::DER;
  if (word == "BASE64") return DataFormat::BASE64;
  throw CommandUsage{"pkictl: --format takes DER or BASE64, not \"" + word + "\""};
}

}  // namespace pkictl
