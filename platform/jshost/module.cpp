#include "jshost/module.h"

#include <set>

namespace jshost {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Text: return "Text";
    case Kind::Integer: return "Integer";
    case Kind::Boolean: return "Boolean";
    case Kind::Dictionary: return "Dictionary";
    case Kind::Array: return "Array";
    case Kind::URL: return "URL";
    case Kind::Callback: return "Callback";
    case Kind::Resolve: return "Resolve";
    case Kind::Reject: return "Reject";
  }
  return "?";
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool identifier(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

bool kindOf(const std::string& s, Kind& k) {
  static const std::pair<const char*, Kind> table[] = {
      {"Text", Kind::Text},         {"Integer", Kind::Integer}, {"Boolean", Kind::Boolean},
      {"Dictionary", Kind::Dictionary}, {"Array", Kind::Array}, {"URL", Kind::URL},
      {"Callback", Kind::Callback}, {"Resolve", Kind::Resolve}, {"Reject", Kind::Reject}};
  for (const auto& [n, kk] : table)
    if (s == n) {
      k = kk;
      return true;
    }
  return false;
}

}  // namespace

ParsedMethod parseDeclaration(const std::string& text) {
  ParsedMethod m;
  std::string t = trim(text);
  if (t.empty()) throw DeclarationError("empty declaration");
  if (t.find(':') == std::string::npos) {
    if (!identifier(t)) throw DeclarationError("bad method name \"" + t + "\"");
    m.name = t;
    return m;
  }
  // Pieces are separated by blanks; each is label:(Kind)argName.
  size_t i = 0;
  bool firstPiece = true;
  while (i < t.size()) {
    while (i < t.size() && blank(t[i])) ++i;
    if (i >= t.size()) break;
    size_t colon = t.find(':', i);
    if (colon == std::string::npos) throw DeclarationError("piece without a colon in \"" + t + "\"");
    std::string label = trim(t.substr(i, colon - i));
    if (firstPiece ? !identifier(label) : !(label.empty() || identifier(label)))
      throw DeclarationError("bad label \"" + label + "\" in \"" + t + "\"");
    if (firstPiece) m.name = label;
    firstPiece = false;
    size_t p = colon + 1;
    while (p < t.size() && blank(t[p])) ++p;
    if (p >= t.size() || t[p] != '(') throw DeclarationError("missing (Kind) in \"" + t + "\"");
    size_t close = t.find(')', p);
    if (close == std::string::npos) throw DeclarationError("unclosed (Kind) in \"" + t + "\"");
    std::string kind = trim(t.substr(p + 1, close - p - 1));
    Kind k;
    if (!kindOf(kind, k)) throw DeclarationError("unknown kind \"" + kind + "\" in \"" + t + "\"");
    p = close + 1;
    while (p < t.size() && blank(t[p])) ++p;
    size_t nameStart = p;
    while (p < t.size() && !blank(t[p])) ++p;
    std::string arg = t.substr(nameStart, p - nameStart);
    if (!identifier(arg)) throw DeclarationError("bad argument name \"" + arg + "\" in \"" + t + "\"");
    m.kinds.push_back(k);
    m.argNames.push_back(arg);
    i = p;
  }
  std::set<std::string> names(m.argNames.begin(), m.argNames.end());
  if (names.size() != m.argNames.size()) throw DeclarationError("argument names repeat in \"" + t + "\"");
  size_t n = m.kinds.size();
  for (size_t a = 0; a < n; ++a) {
    Kind k = m.kinds[a];
    if (k == Kind::Callback && a != n - 1)
      throw DeclarationError("the callback must come last in \"" + t + "\"");
    if (k == Kind::Resolve && a != n - 2)
      throw DeclarationError("the promise pair must come last in \"" + t + "\"");
    if (k == Kind::Reject && (a != n - 1 || n < 2 || m.kinds[n - 2] != Kind::Resolve))
      throw DeclarationError("the promise pair must come last in \"" + t + "\"");
  }
  m.callback = n > 0 && m.kinds.back() == Kind::Callback;
  m.promise = n > 1 && m.kinds.back() == Kind::Reject;
  return m;
}

std::string scriptNameOf(const MethodDescriptor& d) {
  std::string own = d.scriptName ? trim(d.scriptName) : std::string();
  if (!own.empty()) return own;
  std::string decl = d.declaration ? d.declaration : "";
  return trim(decl.substr(0, decl.find(':')));
}

BoundModule bindModule(const ModuleClass& c) {
  BoundModule b;
  b.name = c.moduleName.empty() ? c.className : c.moduleName;
  b.failureTail = c.failureTail;
  if (!identifier(b.name)) throw DeclarationError("bad module name \"" + b.name + "\"");
  std::set<std::string> seen;
  for (const auto& m : c.methods) {
    if (!m.descriptor) throw DeclarationError(b.name + ": a method without a descriptor");
    ParsedMethod p;
    try {
      p = parseDeclaration(m.descriptor->declaration ? m.descriptor->declaration : "");
    } catch (const DeclarationError& e) {
      throw DeclarationError(b.name + ": " + e.what());
    }
    std::string name = scriptNameOf(*m.descriptor);
    if (name != p.name && (m.descriptor->scriptName == nullptr || !*m.descriptor->scriptName))
      throw DeclarationError(b.name + ": bad script name \"" + name + "\"");
    p.name = name;
    if (m.descriptor->isSync) throw DeclarationError(b.name + "." + name + ": synchronous methods are not served");
    if (!seen.insert(name).second) throw DeclarationError(b.name + "." + name + ": declared twice");
    b.declared.push_back(name);
    if (m.handler) b.methods.push_back({std::move(p), m.handler, m.failureTail.value_or(c.failureTail)});
  }
  return b;
}

std::vector<ModuleClass>& moduleClasses() {
  static std::vector<ModuleClass> list;
  return list;
}

}  // namespace jshost
