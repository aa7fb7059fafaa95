// Whole-text regular expression matching.
#include "azu/support/regex.h"

#include <regex.h>

#include <string>

#include "azu/status.h"

extern "C" uint32_t support_regex_match(const char* text, const char* pattern, int* matched) {
  if (matched != nullptr) *matched = 0;
  if (text == nullptr || pattern == nullptr || matched == nullptr) {
    return AZU_ERROR_INVALID_PARAMETER;
  }
  // The pattern must stand on its own: "a)|(b" would otherwise escape the anchors once wrapped.
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return AZU_ERROR_INVALID_PARAMETER;
  regfree(&re);
  std::string anchored = "^(" + std::string(pattern) + ")$";
  if (regcomp(&re, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    return AZU_ERROR_INVALID_PARAMETER;
  }
  int rc = regexec(&re, text, 0, nullptr, 0);
  regfree(&re);
  if (rc == 0) {
    *matched = 1;
  } else if (rc != REG_NOMATCH) {
    return AZU_ERROR_INVALID_PARAMETER;
  }
  return AZU_OK;
}
