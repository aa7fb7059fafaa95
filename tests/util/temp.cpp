// Temporary folders, app homes, environment scopes and file helpers.
#include "test_support.h"

#include "azu/support/home.h"
#include "azu/support/testing.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

namespace azu::test {

namespace {

std::string tmp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

void restore_env(const std::string& name, bool had, const std::string& old) {
  if (had) {
    setenv(name.c_str(), old.c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = tmp_root() + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::runtime_error("tests/util/temp: mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must not survive it.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

TempHome::TempHome() : dir_("azu-home") {
  if (const char* old = std::getenv("VELMORAGOST_HOME")) {
    had_old_ = true;
    old_ = old;
  }
  setenv("VELMORAGOST_HOME", dir_.path().c_str(), 1);
  support::testing::reset();
}

TempHome::~TempHome() {
  restore_env("VELMORAGOST_HOME", had_old_, old_);
  support::testing::reset();
}

EnrolledHome::EnrolledHome() {
  std::filesystem::copy(pki_file("home"), path(), std::filesystem::copy_options::recursive);
  support::testing::reset();
}

std::string enrolled_file(std::string_view name) { return pki_file("enrolled/" + std::string(name)); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_old_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() { restore_env(name_, had_old_, old_); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("tests/util/temp: cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("tests/util/temp: cannot write " + path);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("tests/util/temp: write failed on " + path);
}

void write_config(std::string_view text) {
  support_load_library();
  const std::string dir = std::string(support_home_dir()) + "/config";
  write_file(dir + "/config.ini.new", text);
  std::filesystem::rename(dir + "/config.ini.new", dir + "/config.ini");
}

}  // namespace azu::test
