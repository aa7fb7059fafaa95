// One eToken-family registration from the module's shipped section, bound to a token personality
// through the in-process host as the PC/SC reader binds it; the tests drive it through the reader
// layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "azu/support/home.h"
#include "azu/support/registry.h"
#include "cards/card.h"
#include "cards/inprocess/inprocess.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "libapdu/etoken/module.h"
#include "bound_reader.h"
#include "reader_files.h"
#include "test_support.h"

namespace etokentest {

using vcard::Bytes;

// The shipped section of one registration.
inline std::string shipped_section(const std::string& name) {
  std::istringstream in(ETOKEN_SHIPPED_CONFIG);
  std::string line, out;
  bool taking = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[')
      taking = line.rfind("[CONFIG\\KeyCarriers\\" + name + "]", 0) == 0 ||
               line.rfind("[CONFIG\\KeyCarriers\\" + name + "\\", 0) == 0;
    if (taking) out += line + "\n";
  }
  return out;
}

struct Bound : azu::test::BoundReader {
  // Registers the model and binds it to the personality ("jacarta,media"); crypt sets the
  // configuration's native crypto mode.
  Bound(const std::string& name, const std::string& profile, bool crypt = false) {
    support_load_library();
    azu::test::write_config(shipped_section(name));
    if (crypt) support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
    bind(vcard::make_card("etoken:" + profile));
    EXPECT_EQ(connect(), 0u);
  }
  uint32_t select(uint32_t applet) { return rdr_select_applet(ctx, applet); }
  // The start of a capture, as the core locks the carrier once for it.
  void capture() { supsys_call(ctx, READER_FUN_LOCK, nullptr); }
  uint32_t login(const char* pin, uint32_t* tries = nullptr) {
    uint32_t t = 0;
    const uint32_t st = rdr_login_ex(ctx, 0x20, pin, &t);
    if (tries != nullptr) *tries = t;
    return st;
  }
  std::string unique() {
    size_t len = 0;
    if (rdr_unique_get(ctx, &len, nullptr) != 0) return std::string();
    std::string s(len + 1, '\0');
    if (rdr_unique_get(ctx, &len, s.data()) != 0) return std::string();
    s.resize(len);
    return s;
  }
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    if (rdr_folder_enum_open(ctx, &e, &longest, nullptr, 0) != 0) return out;
    std::string name(longest + 1, '\0');
    while (rdr_folder_enum_next(e, name.data()) == 0) out.push_back(name.c_str());
    rdr_folder_enum_close(e);
    return out;
  }
  std::string new_name() {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    if (rdr_folder_enum_open(ctx, &e, &longest, "x", RDR_ENUM_NEW_NAME) != 0) return std::string();
    std::string name(longest + 1, '\0');
    const uint32_t st = rdr_folder_enum_next(e, name.data());
    rdr_folder_enum_close(e);
    return st == 0 ? std::string(name.c_str()) : std::string();
  }
  // The open file's bytes and whole container files, moved as the core moves them.
  uint32_t write_all(int64_t offset, const Bytes& data) { return azu::test::rdr_write_all(ctx, offset, data); }
  uint32_t read_all(int64_t offset, Bytes& out) { return azu::test::rdr_read_all(ctx, offset, out); }
  uint32_t write_file(TRdrFileNumber n, const Bytes& data) { return azu::test::rdr_write_file(ctx, n, data); }
  uint32_t read_file(TRdrFileNumber n, Bytes& out, size_t want) { return azu::test::rdr_read_file(ctx, n, out, want); }
  uint32_t file_size(TRdrFileNumber n, uint64_t& size) {
    uint32_t st = rdr_file_open(ctx, "r", n);
    if (st == 0) st = rdr_file_length(ctx, &size);
    rdr_file_close(ctx);
    return st;
  }
};

}  // namespace etokentest
