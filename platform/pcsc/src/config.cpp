/*
 * Turns the settings text into a Config and keeps one parsed copy for the process. config() finds
 * the path, reads the file and hands its text to parseConfig(), which passes each trimmed line to
 * a parser chosen by its first word. The cached copy, guarded by a mutex, stays until
 * resetConfig() drops it. configuredKind() goes through the same cache to match reader names.
 */
#include "config.h"

#include <fnmatch.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "azu/support/home.h"
#include "azu/support/trace.h"

namespace rtpcsc::detail {
namespace {

std::mutex g_mutex;
std::unique_ptr<Config> g_config;

std::string trim(const std::string& s) {
  // The \r is in the set so that files with CRLF line ends parse the same.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::optional<uint8_t> parseKind(const std::string& word) {
  if (word == "bt") return 1;
  if (word == "nfc") return 2;
  if (word == "vcr") return 3;
  if (word == "usb") return 4;
  // The limit of three digits keeps atoi in range. "007" gives 7, while "256" passes here and is
  // refused below.
  if (word.empty() || word.size() > 3 || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int v = std::atoi(word.c_str());
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// kind "PATTERN" WORD
bool parseKindLine(const std::string& rest, Config& out) {
  if (rest.empty() || rest[0] != '"') return false;
  size_t close = rest.find('"', 1);
  // The pattern ends at the next quote, with no escape for a quote inside it, and "" is refused.
  // For "Front*" nfc the closing quote is at index 7, so the pattern is Front* and the kind 2.
  if (close == std::string::npos || close == 1) return false;
  std::string pattern = rest.substr(1, close - 1);
  auto kind = parseKind(trim(rest.substr(close + 1)));
  if (!kind) return false;
  out.kinds.push_back({pattern, *kind});
  return true;
}

bool parseTimeout(const std::string& rest, Config& out) {
  // Nine digits at most means 999999999, which fits in 32 bits without an overflow check.
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out.nfcTimeoutMs = static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10));
  return true;
}

bool parseLine(const std::string& line, Config& out) {
  size_t space = line.find_first_of(" \t");
  std::string key = line.substr(0, space);
  std::string rest = space == std::string::npos ? std::string() : trim(line.substr(space));
  if (key == "kind") return parseKindLine(rest, out);
  if (key == "nfc-timeout-ms") return parseTimeout(rest, out);
  if (key == "nfc-hook" && !rest.empty()) {
    out.nfcHook = rest;
    return true;
  }
  return false;
}

std::string configPath() {
  if (const char* p = std::getenv("VELMORAGOST_PCSC_CONF"); p && *p) return p;
  const char* home = support_home_dir();
  return std::string(home ? home : "") + "/pcsc/framework.conf";
}

}  // namespace

Config parseConfig(const std::string& text) {
  Config out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (!parseLine(t, out))
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "framework.conf line %d malformed, skipped", number);
  }
  return out;
}

const Config& config() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_config) {
    std::ifstream f(configPath());
    std::stringstream text;
    // A file that can't be opened leaves the text empty, which gives the defaults. That result is
    // cached too, so a file created later is not seen until resetConfig().
    if (f) text << f.rdbuf();
    g_config = std::make_unique<Config>(parseConfig(text.str()));
  }
  return *g_config;
}

void resetConfig() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_config.reset();
}

std::optional<uint8_t> configuredKind(const std::string& reader) {
  for (const KindRule& rule : config().kinds)
    if (fnmatch(rule.pattern.c_str(), reader.c_str(), 0) == 0) return rule.kind;
  return std::nullopt;
}

}  // namespace rtpcsc::detail
