// The shipped reader and carrier configuration: every section of the shipped file that the home
// lacks is appended to the home's configuration, with its values, so that a home made before a
// module was shipped gets that module's sections too. Sections the home has stay as they are.
#include <fstream>
#include <iterator>
#include <string>

#include "azu/support/home.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/supsys.h"

namespace {

// The path of a "[A\B]" line as the registry names it ("\A\B"), else empty.
std::string section_path(const std::string& line) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return std::string();
  return "\\" + line.substr(1, line.size() - 2);
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

extern "C" uint32_t supsys_install_shipped_sections(const char* shipped_path) {
  if (shipped_path == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::ifstream in(shipped_path);
  if (!in) return SUPSYS_ERR_NOT_FOUND;
  std::string missing, line;
  bool taking = false;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    const std::string path = section_path(t);
    if (!path.empty()) taking = support_registry_test_section(path.c_str()) != 0;
    if (taking && !t.empty() && t[0] != ';') missing += t + "\n";
  }
  if (missing.empty()) return 0;
  std::ofstream out(std::string(support_home_dir()) + "/config/config.ini", std::ios::app);
  out << "\n" << missing;
  if (!out) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "cannot add the shipped sections to the home's configuration");
    return SUPSYS_ERR_INTERNAL;
  }
  return 0;
}
