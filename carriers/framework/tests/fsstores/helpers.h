// Helpers of the file-system store suites: a home with store readers, connected carriers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "carriers/framework/fsstores/fsstores.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "test_support.h"

namespace fstest {

inline const char kStores[] =
    "[CONFIG\\KeyDevices\\HDIMAGE]\nDLL = string:\"librdrfat12.so\"\n[CONFIG\\KeyDevices\\HDIMAGE\\Default]\n"
    "[CONFIG\\KeyDevices\\HSM]\nDLL = string:\"librdrfat12.so\"\n[CONFIG\\KeyDevices\\HSM\\Default]\n";

using azu::test::write_config;

inline void write_script(const std::string& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0755);
}

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A registered reader list and one connected, locked carrier of it.
struct Carrier {
  TSupSysList_* list = nullptr;
  TSupSysContext_* ctx = nullptr;
  uint32_t status = 0;
  bool locked = false;
  explicit Carrier(const char* name, bool lock = true) {
    if ((status = rdr_register_start(&list)) != 0) return;
    if ((status = rdr_register_all(list)) != 0) return;
    if ((status = supsys_parse_internal_name(list, name, &ctx)) != 0) return;
    if ((status = supsys_connect(ctx)) != 0) return;
    uint32_t applets = 0;
    if ((status = rdr_connect_carrier(ctx, &applets)) != 0) return;
    if (lock) {
      CARRIER_PROVIDER_INFO info{};
      if ((status = rdr_lock(ctx, &info)) != 0) return;
      locked = true;
    }
  }
  ~Carrier() {
    if (ctx != nullptr) {
      if (locked) rdr_unlock(ctx);
      rdr_disconnect_carrier(ctx);
      supsys_context_free(ctx);
    }
    supsys_unregister_all(list, 1);
  }
  carriers::fs::TFat12Context* store() const { return static_cast<carriers::fs::TFat12Context*>(ctx->module_ctx); }
  std::string root() const { return store()->root != nullptr ? store()->root : ""; }
};

inline std::vector<std::string> folders(TSupSysContext_* ctx) {
  std::vector<std::string> out;
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  if (rdr_folder_enum_open(ctx, &e, &longest, nullptr, 0) != 0) return out;
  std::string name(longest + 1, '\0');
  while (rdr_folder_enum_next(e, name.data()) == 0) out.push_back(name.c_str());
  rdr_folder_enum_close(e);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fstest
