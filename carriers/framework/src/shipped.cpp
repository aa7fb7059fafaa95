// The shipped reader and carrier configuration: every section of the shipped file, and of the
// texts the linked-in modules ship, that the home lacks is appended to the home's configuration,
// with its values, so that a home made before a module was shipped gets that module's sections
// too. Sections the home has stay as they are.
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

std::mutex& texts_lock() {
  static std::mutex m;
  return m;
}

std::vector<const char*>& module_texts() {
  static std::vector<const char*> texts;
  return texts;
}

// The lines of the sections the home lacks.
std::string missing_sections(std::istream& in) {
  std::string missing, line;
  bool taking = false;
  while (std::getline(in, line)) {
    const std::string t = trimmed(line);
    const std::string path = section_path(t);
    if (!path.empty()) taking = support_registry_test_section(path.c_str()) != 0;
    if (taking && !t.empty() && t[0] != ';') missing += t + "\n";
  }
  return missing;
}

uint32_t append_to_home(const std::string& missing) {
  if (missing.empty()) return 0;
  if (uint32_t st = support_load_library()) return st;  // a fresh home gets its folders first
  std::ofstream out(std::string(support_home_dir()) + "/config/config.ini", std::ios::app);
  out << "\n" << missing;
  if (!out) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "cannot add the shipped sections to the home's configuration");
    return SUPSYS_ERR_INTERNAL;
  }
  return 0;
}

}  // namespace

extern "C" void supsys_add_shipped_sections(const char* ini_text) {
  if (ini_text == nullptr) return;
  std::lock_guard<std::mutex> g(texts_lock());
  module_texts().push_back(ini_text);
}

extern "C" uint32_t supsys_install_module_sections(void) {
  std::vector<const char*> texts;
  {
    std::lock_guard<std::mutex> g(texts_lock());
    texts = module_texts();
  }
  for (const char* text : texts) {
    std::istringstream in(text);
    if (uint32_t st = append_to_home(missing_sections(in))) return st;
  }
  return 0;
}

extern "C" uint32_t supsys_install_shipped_sections(const char* shipped_path) {
  if (shipped_path == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::ifstream in(shipped_path);
  if (!in) return SUPSYS_ERR_NOT_FOUND;
  if (uint32_t st = append_to_home(missing_sections(in))) return st;
  return supsys_install_module_sections();
}
