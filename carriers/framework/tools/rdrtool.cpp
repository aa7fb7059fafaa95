// rdrtool: plays the key carrier core's calls on the readers of the app home, for shell checks.
//   readers | root R | folders R | newname R NAME | write R FOLDER N | read R FOLDER N |
//   delete R FOLDER
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/registry.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"

namespace {

struct Failure {
  uint32_t status;
};

void check(uint32_t st) {
  if (st != 0) throw Failure{st};
}

// A fresh home has no reader configuration yet: it gets the shipped one.
void ensure_config() {
  check(support_load_library());
  if (support_registry_test_section("\\CONFIG\\KeyDevices") == 0) return;
  std::ifstream in(RDRTOOL_SHIPPED_CONFIG);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return;
  std::ofstream out(std::string(support_home_dir()) + "/config/config.ini", std::ios::app);
  out << "\n" << text;
}

std::string internal_name(TSupSysContext_* c) {
  size_t len = 0;
  check(support_default_internal_register_name(c, &len, nullptr, c->connect_name));
  std::string s(len + 1, '\0');
  check(support_default_internal_register_name(c, &len, s.data(), c->connect_name));
  s.resize(len);
  return s;
}

std::string display_name(TSupSysContext_* c) {
  size_t len = 0;
  if (supsys_name(c, &len, nullptr) != 0) return std::string();
  std::string s(len + 1, '\0');
  if (supsys_name(c, &len, s.data()) != 0) return std::string();
  s.resize(len);
  return s;
}

struct Readers {
  TSupSysList_* list = nullptr;
  Readers() {
    check(rdr_register_start(&list));
    check(rdr_register_all(list));
  }
  ~Readers() { supsys_unregister_all(list, 1); }
};

// The connected reader of an internal name.
struct Reader {
  TSupSysContext_* ctx = nullptr;
  bool locked = false;
  Reader(Readers& rs, const std::string& name) {
    check(supsys_parse_internal_name(rs.list, name.c_str(), &ctx));
    check(supsys_connect(ctx));
    uint32_t applets = 0;
    check(rdr_connect_carrier(ctx, &applets));
    CARRIER_PROVIDER_INFO info{};
    check(rdr_lock(ctx, &info));
    locked = true;
  }
  ~Reader() {
    if (locked) rdr_unlock(ctx);
    rdr_disconnect_carrier(ctx);
    supsys_context_free(ctx);
  }
};

std::string root_of(TSupSysContext_* ctx) {
  // The stores keep their root in the module context; its first field is the root text.
  const char* root = ctx->module_ctx != nullptr ? *static_cast<char* const*>(ctx->module_ctx) : nullptr;
  if (root == nullptr) throw Failure{SUPSYS_ERR_NOT_FOUND};
  std::string r = root;
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

uint32_t file_number(const std::string& s) {
  char* end = nullptr;
  unsigned long n = strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end != 0) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  return static_cast<uint32_t>(n);
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  ensure_config();
  Readers rs;
  const std::string& cmd = a[0];
  if (cmd == "readers") {
    TSupSysFind_* s = nullptr;
    check(supsys_find_open(rs.list, &s));
    TSupSysContext_* c = nullptr;
    while (supsys_find_next(s, &c) == 0) {
      std::cout << internal_name(c) << "\t" << display_name(c) << "\t" << c->state << "\n";
      supsys_context_free(c);
    }
    supsys_find_close(s);
    return 0;
  }
  if (a.size() < 2) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  Reader r(rs, a[1]);
  if (cmd == "root" && a.size() == 2) {
    std::cout << root_of(r.ctx) << "\n";
  } else if (cmd == "folders" && a.size() == 2) {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    check(rdr_folder_enum_open(r.ctx, &e, &longest, nullptr, 0));
    std::string name(longest + 1, '\0');
    while (rdr_folder_enum_next(e, name.data()) == 0) std::cout << name.c_str() << "\n";
    rdr_folder_enum_close(e);
  } else if (cmd == "newname" && a.size() == 3) {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    check(rdr_folder_enum_open(r.ctx, &e, &longest, a[2].c_str(), RDR_ENUM_NEW_NAME));
    std::string name(longest + 1, '\0');
    uint32_t st = rdr_folder_enum_next(e, name.data());
    rdr_folder_enum_close(e);
    check(st);
    std::cout << name.c_str() << "\n";
  } else if (cmd == "write" && a.size() == 4) {
    uint32_t n = file_number(a[3]);
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    uint32_t st = rdr_folder_open(r.ctx, 0, a[2].c_str());
    if (st == SUPSYS_ERR_NOT_FOUND) st = rdr_folder_open(r.ctx, 1, a[2].c_str());
    check(st);
    check(rdr_file_open(r.ctx, "w", n));
    size_t count = 0;
    st = rdr_file_write(r.ctx, 0, static_cast<int64_t>(data.size()), data.data(), &count);
    uint32_t cst = rdr_file_close(r.ctx);
    check(st);
    check(cst);
  } else if (cmd == "read" && a.size() == 4) {
    uint32_t n = file_number(a[3]);
    check(rdr_folder_open(r.ctx, 0, a[2].c_str()));
    check(rdr_file_open(r.ctx, "r", n));
    uint64_t len = 0;
    uint32_t st = rdr_file_length(r.ctx, &len);
    std::string data(static_cast<size_t>(len), '\0');
    size_t count = 0;
    if (st == 0) st = rdr_file_read(r.ctx, 0, static_cast<int64_t>(len), data.data(), &count);
    rdr_file_close(r.ctx);
    check(st);
    std::cout.write(data.data(), static_cast<std::streamsize>(count));
  } else if (cmd == "delete" && a.size() == 3) {
    check(rdr_folder_open(r.ctx, 0, a[2].c_str()));
    for (uint32_t n = RDR_FILE_FIRST; n <= RDR_FILE_LAST; ++n) {
      uint32_t st = rdr_file_unlink(r.ctx, n);
      if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) check(st);
    }
    check(rdr_folder_clear(r.ctx));
  } else {
    throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const Failure& f) {
    std::cout.flush();
    fprintf(stderr, "error 0x%08X\n", f.status);
    return 1;
  }
}
