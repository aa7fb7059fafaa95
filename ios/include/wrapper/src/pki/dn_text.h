// Reading one attribute out of the provider's X.500 text of a name.
#pragma once

#include <string>

namespace dn_text {

// The value of the first attribute whose key is `key` in `text`, or false. Attributes begin at
// the start of the text, after the separator `sep` (", " or CR LF) and after a "+" joining the
// values of one RDN; a value ends at the next separator or "+" outside double quotes. The value
// is returned as it stands (quoted values keep their quotation marks).
inline bool findAttribute(const std::string& text, const std::string& key, const std::string& sep,
                          std::string* value) {
  size_t pos = 0;
  const size_t n = text.size();
  while (pos <= n) {
    // The key runs to the first '='.
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos) return false;
    const std::string k = text.substr(pos, eq - pos);
    // The value: up to the next separator or '+' that is not inside quotes.
    size_t i = eq + 1;
    bool quoted = false;
    size_t end = n;
    size_t next = std::string::npos;
    while (i < n) {
      const char c = text[i];
      if (c == '"') {
        quoted = !quoted;  // a doubled quote inside a quoted value toggles twice
        ++i;
        continue;
      }
      if (!quoted) {
        if (text.compare(i, sep.size(), sep) == 0) {
          end = i;
          next = i + sep.size();
          break;
        }
        if (c == '+') {
          end = i;
          next = i + 1;
          break;
        }
      }
      ++i;
    }
    std::string v = text.substr(eq + 1, end - (eq + 1));
    // " + " between the values of one RDN: blanks around the '+' belong to neither.
    if (next != std::string::npos && text[end] == '+') {
      while (!v.empty() && v.back() == ' ') v.pop_back();
      while (next < n && text[next] == ' ') ++next;
    }
    std::string trimmedKey = k;
    while (!trimmedKey.empty() && trimmedKey.front() == ' ') trimmedKey.erase(0, 1);
    if (trimmedKey == key) {
      *value = v;
      return true;
    }
    if (next == std::string::npos) return false;
    pos = next;
  }
  return false;
}

}  // namespace dn_text
