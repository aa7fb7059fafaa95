// Option parsing and certificate files shared by pkictl's command files.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pki/cert.h"

namespace pkictl {

struct CommandUsage {
  std::string text;
};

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

// "DER" or "BASE64" (CommandUsage for other words).
DataFormat::DATA_FORMAT formatOf(const std::string& word);

// A certificate file, PEM or DER; its context reference is given back when the holder goes.
struct CertificateFile {
  KorvaneHandle<Certificate> cert;
  explicit CertificateFile(const std::string& path);
  ~CertificateFile();
  CertificateFile(const CertificateFile&) = delete;
  CertificateFile& operator=(const CertificateFile&) = delete;
};

}  // namespace pkictl
