// The framework's own settings: $VELMORAGOST_PCSC_CONF, else $VELMORAGOST_HOME/pcsc/framework.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtpcsc::detail {

struct KindRule {
  std::string pattern;  // fnmatch pattern over the reader name
  uint8_t kind;
};

struct Config {
  std::vector<KindRule> kinds;
  uint32_t nfcTimeoutMs = 60000;
  std::string nfcHook;  // empty: none
};

// Parses the file's text; malformed lines are traced and skipped.
Config parseConfig(const std::string& text);
// The process's settings, read at the first use.
const Config& config();
// Forgets them: the next config() reads the file again.
void resetConfig();
// The configured kind of a reader: the first kind line whose pattern matches.
std::optional<uint8_t> configuredKind(const std::string& reader);

}  // namespace rtpcsc::detail
