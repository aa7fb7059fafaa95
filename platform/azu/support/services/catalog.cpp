// Message catalogues, the provider's paths and locale, the interface language.
#include "azu/support/catalog.h"

#include <locale.h>
#include <nl_types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/testing.h"
#include "azu/support/trace.h"

#ifndef AZU_NLS_BUILD_DIR
#define AZU_NLS_BUILD_DIR "/usr/share/velmoragost/nls"
#endif

struct support_resource {
  std::string name;
  std::mutex mutex;
  std::map<std::string, nl_catd> open;  // by file path; only catalogues that opened
};

namespace {

constexpr int kSet = 1;
constexpr const char* kProviderCatalogue = "velmoragost_provider.cat";

std::mutex g_resources_mutex;
std::map<std::string, support_resource*>& resources() {
  static auto* m = new std::map<std::string, support_resource*>;
  return *m;
}

std::atomic<int> g_wnd_language{0};  // 0: not read yet

void drop_caches() {
  std::lock_guard<std::mutex> lock(g_resources_mutex);
  for (auto& [name, r] : resources()) {
    std::lock_guard<std::mutex> rl(r->mutex);
    for (auto& [path, catd] : r->open) catclose(catd);
    r->open.clear();
  }
  g_wnd_language.store(0);
}

void register_reset() {
  static std::once_flag once;
  std::call_once(once, [] { support::testing::add_reset_hook(drop_caches); });
}

std::string nls_dir() {
  const char* env = getenv("VELMORAGOST_NLS_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  return AZU_NLS_BUILD_DIR;
}

const char* message_locale() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(var);
    if (v != nullptr && v[0] != '\0') return v;
  }
  return "";
}

uint16_t language_from_env() {
  const char* loc = message_locale();
  return (strncmp(loc, "ru", 2) == 0) ? SUPPORT_LANG_RUSSIAN : SUPPORT_LANG_ENGLISH;
}

const char* language_dir(uint16_t lang) { return lang == SUPPORT_LANG_RUSSIAN ? "ru" : "en"; }

// Copies the text from the catalogue at path; false when the catalogue or the text is absent.
bool lookup(support_resource* r, const std::string& path, uint32_t n, std::string* out) {
  static const char kAbsent[] = "";
  std::lock_guard<std::mutex> lock(r->mutex);
  auto it = r->open.find(path);
  if (it == r->open.end()) {
    nl_catd catd = catopen(path.c_str(), 0);
    if (catd == reinterpret_cast<nl_catd>(-1)) return false;
    it = r->open.emplace(path, catd).first;
  }
  const char* text = catgets(it->second, kSet, static_cast<int>(n), kAbsent);
  if (text == kAbsent) return false;
  out->assign(text);
  return true;
}

uint32_t resource_string(support_resource* r, uint16_t lang, uint32_t n, char* buf, size_t* len) {
  if (r == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (n == 0 || n > NL_MSGMAX) return AZU_ERROR_RESOURCE_NOT_FOUND;
  register_reset();
  std::string nls = nls_dir();
  std::string text;
  if (!lookup(r, nls + "/" + language_dir(lang) + "/LC_MESSAGES/" + r->name, n, &text) &&
      !lookup(r, nls + "/provider/cat/" + r->name, n, &text)) {
    return AZU_ERROR_RESOURCE_NOT_FOUND;
  }
  size_t need = text.size() + 1;
  if (buf == nullptr) {
    *len = need;
    return AZU_OK;
  }
  if (*len < need) {
    *len = need;
    return AZU_ERROR_MORE_DATA;
  }
  memcpy(buf, text.c_str(), need);
  *len = need;
  return AZU_OK;
}

bool put_path(char* out, const std::string& s) {
  if (s.size() + 1 > SUPPORT_PATH_MAX) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// One conversion of a printf format: its length modifier and conversion ("s", "ld", "%"...), or
// "!" for a form that never matches (*, positional, unknown).
std::vector<std::string> conversions(const char* f) {
  std::vector<std::string> out;
  for (const char* p = f; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '\0') {
      out.push_back("!");
      break;
    }
    if (*p == '%') continue;
    std::string spec;
    while (*p != '\0' && strchr("-+ #0123456789.", *p) != nullptr) ++p;  // flags, width, precision
    if (*p == '*' || *p == '$') {
      out.push_back("!");
      continue;
    }
    while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) spec.push_back(*p++);
    if (*p == '\0' || strchr("diouxXeEfFgGaAcspn", *p) == nullptr || *p == 'n') {
      out.push_back("!");
      if (*p == '\0') break;
      continue;
    }
    spec.push_back(*p);
    out.push_back(spec);
  }
  return out;
}

}  // namespace

extern "C" uint32_t csp_get_paths(csp_paths* out) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::string base = nls_dir() + "/provider";
  if (!put_path(out->install_dir, base) || !put_path(out->cat_dir, base + "/cat")) {
    return AZU_ERROR_MORE_DATA;
  }
  return AZU_OK;
}

extern "C" uint32_t support_init_locale(void) {
  if (setlocale(LC_ALL, "") != nullptr) return AZU_OK;
  if (setlocale(LC_ALL, "C.UTF-8") != nullptr) return AZU_OK;
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "no locale could be set");
  return AZU_NTE_FAIL;
}

extern "C" support_resource* support_resource_open(const char* cat_name) {
  if (cat_name == nullptr || cat_name[0] == '\0' || strchr(cat_name, '/') != nullptr ||
      strcmp(cat_name, ".") == 0 || strcmp(cat_name, "..") == 0) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_resources_mutex);
  support_resource*& r = resources()[cat_name];
  if (r == nullptr) {
    r = new support_resource;
    r->name = cat_name;
  }
  return r;
}

extern "C" support_resource* support_resource_provider(void) {
  static support_resource* r = support_resource_open(kProviderCatalogue);
  return r;
}

extern "C" uint32_t support_resource_string(support_resource* cat, uint32_t n, char* buf,
                                            size_t* len) {
  return resource_string(cat, language_from_env(), n, buf, len);
}

extern "C" uint32_t support_resource_string_local(support_resource* cat, uint32_t n, char* buf,
                                                  size_t* len) {
  return resource_string(cat, support_wnd_language_get(), n, buf, len);
}

extern "C" uint16_t support_wnd_language_get(void) {
  int lang = g_wnd_language.load();
  if (lang == 0) {
    register_reset();
    lang = language_from_env();
    g_wnd_language.store(lang);
  }
  return static_cast<uint16_t>(lang);
}

extern "C" uint32_t support_wnd_language_update(void) {
  register_reset();
  g_wnd_language.store(language_from_env());
  return AZU_OK;
}

extern "C" int support_resource_format_ok(const char* text, const char* expected) {
  if (text == nullptr || expected == nullptr) return 0;
  std::vector<std::string> got = conversions(text);
  std::vector<std::string> want = conversions(expected);
  for (const auto& c : got) {
    if (c == "!") return 0;
  }
  return got == want ? 1 : 0;
}
