#include "cards/transcript.h"

#include <cstdio>

namespace vcard {

std::string byte_difference(const Bytes& got, const Bytes& want) {
  std::size_t b = 0;
  while (b < got.size() && b < want.size() && got[b] == want[b]) ++b;
  char text[128];
  std::snprintf(text, sizeof text, "first difference at byte %zu (got %s, want %s)", b,
                b < got.size() ? to_hex(&got[b], 1).c_str() : "end", b < want.size() ? to_hex(&want[b], 1).c_str() : "end");
  return std::string(text) + "\n  got  " + to_hex(got, true) + "\n  want " + to_hex(want, true);
}

std::string Transcript::print() const {
  std::string out;
  for (const auto& e : exchanges_) {
    out += "> " + to_hex(e.command, true) + (e.secure ? " (secure)" : "") + "\n";
    char st[32] = "";
    if (e.status != 0) std::snprintf(st, sizeof st, " [status 0x%08X]", unsigned(e.status));
    out += "< " + to_hex(e.reply, true) + st + "\n";
  }
  return out;
}

std::string Transcript::expect(const std::vector<std::string>& commands) const {
  for (std::size_t i = 0; i < commands.size() || i < exchanges_.size(); ++i) {
    if (i >= exchanges_.size()) return "exchange " + std::to_string(i) + " missing: want " + commands[i];
    if (i >= commands.size())
      return "exchange " + std::to_string(i) + " not expected: " + to_hex(exchanges_[i].command, true);
    const Bytes want = from_hex(commands[i]);
    if (exchanges_[i].command != want)
      return "exchange " + std::to_string(i) + ": " + byte_difference(exchanges_[i].command, want);
  }
  return "";
}

}  // namespace vcard
