#include "options.h"

#include <algorithm>
#include <fstream>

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

std::string passwordFromFile(const CommandOptions& o) {
  if (!o.has("--password-file")) return "";
  std::ifstream in(o.get("--password-file"), std::ios::binary);
  if (!in) throw CommandUsage{"pkictl: cannot read the password file " + o.get("--password-file")};
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

DataFormat::DATA_FORMAT formatOf(const std::string& word) {
  if (word == "DER") return DataFormat::DER;
  if (word == "BASE64") return DataFormat::BASE64;
  throw CommandUsage{"pkictl: --format takes DER or BASE64, not \"" + word + "\""};
}

}  // namespace pkictl
