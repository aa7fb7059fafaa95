// Helpers of the object-model suites.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "azu/capi/capi.h"
#include "common/excep.h"
#include "common/log.h"
#include "pki/cert.h"
#include "test_support.h"
#include "ui/backend.h"

namespace wrapper_test {

// The lines of an exception's description, without their line feeds.
inline std::vector<std::string> lines(const std::string& description) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < description.size()) {
    const size_t nl = description.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(description.substr(pos));
      break;
    }
    out.push_back(description.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The description of the exception fn throws, or "" when it throws none; code, when given, gets
// the exception's code, innermostCode that of the cause under every wrapping layer.
template <typename Fn>
std::string failure(Fn&& fn, int32_t* code = nullptr, int32_t* innermostCode = nullptr) {
  try {
    fn();
  } catch (KorvaneHandle<Exception>& e) {
    if (code) *code = e->code();
    if (innermostCode) {
      KorvaneHandle<Exception> inner = e;
      while (!inner->inner().isEmpty()) inner = inner->inner();
      *innermostCode = inner->code();
    }
    return e->description();
  }
  return "";
}

inline KorvaneHandle<std::string> text(const std::string& s) { return KorvaneHandle<std::string>(new std::string(s)); }

// n bytes of a fixed pattern; another seed gives other bytes.
inline std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

// The "function message" lines of a description (every other line), outermost first.
inline std::vector<std::string> messages(const std::string& description) {
  std::vector<std::string> all = lines(description), out;
  for (size_t i = 0; i < all.size(); i += 2) out.push_back(all[i]);
  return out;
}

// A Certificate whose context reference is given back at the end of the scope, as the code that
// holds a Certificate last must do.
struct HeldCert {
  KorvaneHandle<Certificate> c{new Certificate()};
  HeldCert() = default;
  explicit HeldCert(KorvaneHandle<Certificate> cert) : c(cert) {}
  HeldCert(const std::string& path, DataFormat::DATA_FORMAT format) { c->read(new std::string(path), format); }
  ~HeldCert() {
    if (!c->isEmpty()) CertFreeCertificateContext(c->getCertContext());
  }
  HeldCert(const HeldCert&) = delete;
  HeldCert& operator=(const HeldCert&) = delete;
  Certificate* operator->() const { return c.operator->(); }
};

// PIN windows answered by a script for the scope (the dialog backend chooses again).
class PinScript {
 public:
  explicit PinScript(const std::string& path) : script_("RZUI_SCRIPT", path.c_str()) { ui::testing::resetBackend(); }
  ~PinScript() { ui::testing::resetBackend(); }
  PinScript(const PinScript&) = delete;
  PinScript& operator=(const PinScript&) = delete;

 private:
  azu::test::ScopedEnv backend_{"RZUI_BACKEND", "script"};
  azu::test::ScopedEnv script_;
};

// The object model's log written to dir/log.txt for the scope; its text is "" while nothing
// was logged.
struct LogCapture {
  std::string path;
  explicit LogCapture(const std::string& dir) : path(dir + "/log.txt") { Logger::GetLogger()->start(path.c_str(), 3); }
  ~LogCapture() { Logger::GetLogger()->stop(); }
  std::string text() {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
};

// A case in a copy of the enrolled app home, every PIN window answered "11111111" by a script;
// its files live in the home's folder.
class EnrolledCase : public ::testing::Test {
 protected:
  azu::test::EnrolledHome home;
  std::string dir = home.path();
  PinScript pins{pinAnswers()};

  std::string pinAnswers() {
    std::string lines;
    for (int i = 0; i < 64; ++i) lines += "pin ok \"11111111\"\n";
    return file("pin.txt", lines);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = dir + "/" + name;
    azu::test::write_file(p, bytes);
    return p;
  }
  std::string read(const std::string& path) { return azu::test::read_file(path); }
};

}  // namespace wrapper_test
