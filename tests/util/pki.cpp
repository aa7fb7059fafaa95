// The test PKI and the trees the suites run in.
#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace azu::test {

#ifndef AZU_DEFAULT_SOURCE_DIR
#define AZU_DEFAULT_SOURCE_DIR ""
#endif
#ifndef AZU_DEFAULT_BINARY_DIR
#define AZU_DEFAULT_BINARY_DIR ""
#endif

namespace {

// The environment's value, else the build's own tree (for a suite started by hand).
std::string tree_path(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  if (!fallback.empty()) return fallback;
  throw std::runtime_error(std::string("tests/util/pki: ") + name + " is not set (run the suite through ctest)");
}

const std::string kBinaryDir = AZU_DEFAULT_BINARY_DIR;

}  // namespace

std::string pki_dir() { return tree_path("AZU_PKI_DIR", kBinaryDir.empty() ? "" : kBinaryDir + "/pki"); }

std::string pki_file(std::string_view name) { return pki_dir() + "/" + std::string(name); }

std::string source_dir() { return tree_path("AZU_SOURCE_DIR", AZU_DEFAULT_SOURCE_DIR); }

std::string binary_dir() { return tree_path("AZU_BINARY_DIR", kBinaryDir); }

std::string kcartool_program() {
  for (const char* rel : {"/tools/kcartool", "/bin/kcartool"}) {
    const std::string path = binary_dir() + rel;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
  }
  return binary_dir() + "/tools/kcartool";
}

std::string netns_run() { return source_dir() + "/tests/util/netns-run"; }

ProcessResult run_openssl(const std::vector<std::string>& args, ProcessOptions opts) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  opts.env.push_back("OPENSSL_CONF=" + pki_file("gost.cnf"));
  return run_program(argv, opts);
}

std::string write_tsa_config(const std::string& dir) {
  const std::string serial = dir + "/tsaserial";
  write_file(serial, "01\n");
  const std::string path = dir + "/tsa.cnf";
  // The later assignment of a name in a section wins, so the included settings keep everything
  // but the serial file.
  write_file(path, ".include " + pki_file("pki.cnf") + "\n\n[ tsa_config ]\nserial = " + serial + "\n");
  return path;
}

}  // namespace azu::test
