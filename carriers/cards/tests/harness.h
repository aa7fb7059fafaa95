// A file-card module registered from a fixture configuration and bound to a card through the
// in-process host, as the PC/SC reader binds it; the tests drive it through the reader layer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "cards/card.h"
#include "cards/inprocess/inprocess.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "bound_reader.h"
#include "reader_files.h"
#include "test_support.h"

namespace filecardtest {

using vcard::Bytes;

// The shipped section of one registration, with extra values under its default connect.
inline std::string section(const std::string& name, const std::string& values = "") {
  return "[CONFIG\\KeyCarriers\\" + name + "]\nDLL = string:\"librdrcards.so\"\n[CONFIG\\KeyCarriers\\" + name +
         "\\Default]\n" + values;
}

struct Bound : azu::test::BoundReader {
  // Registers the module from its section and binds it to the card (a model or any Card).
  Bound(const std::string& name, std::unique_ptr<vcard::Card> c, const std::string& values = "",
        uint32_t protocol = 2) {
    support_load_library();
    azu::test::write_config(section(name, values));
    bind(std::move(c));
    host->set_protocol(protocol);
    connect();
  }
  Bound(const std::string& name, const std::string& model, const std::string& values = "", uint32_t protocol = 2)
      : Bound(name, vcard::make_card(model), values, protocol) {}
  vcard::Transcript& transcript() { return host->transcript(); }

  uint32_t login(const char* pin, uint32_t role = 0x20, uint32_t* tries = nullptr) {
    uint32_t t = 0;
    const uint32_t st = rdr_login_ex(ctx, role, pin, &t);
    if (tries != nullptr) *tries = t;
    return st;
  }
  // The open file's bytes and whole container files, moved as the core moves them.
  uint32_t write_all(int64_t offset, const Bytes& data) { return azu::test::rdr_write_all(ctx, offset, data); }
  uint32_t read_all(int64_t offset, Bytes& out) { return azu::test::rdr_read_all(ctx, offset, out); }
  uint32_t write_file(TRdrFileNumber n, const Bytes& data) { return azu::test::rdr_write_file(ctx, n, data); }
  uint32_t read_file(TRdrFileNumber n, Bytes& out, size_t want) { return azu::test::rdr_read_file(ctx, n, out, want); }
};

}  // namespace filecardtest
