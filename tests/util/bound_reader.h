// A carrier module registered from the configuration of a temporary home and bound to a card
// through the in-process host, as the PC/SC reader binds it. The suites' harnesses build on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "azu/support/home.h"
#include "cards/card.h"
#include "cards/inprocess/inprocess.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "test_support.h"

namespace azu::test {

struct BoundReader {
  TempHome home;
  TSupSysList_* list = nullptr;
  TSupSysContext_* ctx = nullptr;
  std::unique_ptr<vcard::Card> card;
  std::unique_ptr<vcard::InProcess> host;

  BoundReader() = default;
  BoundReader(const BoundReader&) = delete;
  BoundReader& operator=(const BoundReader&) = delete;
  ~BoundReader() {
    if (ctx != nullptr) supsys_context_free(ctx);
    if (list != nullptr) supsys_unregister_all(list, 1);
  }

  // Registers what the home's configuration lists (the caller wrote it), takes the first
  // registration and puts the card behind the host.
  void bind(std::unique_ptr<vcard::Card> c) {
    card = std::move(c);
    EXPECT_EQ(supsys_register_start(&list, media_list_table()), 0u);
    EXPECT_EQ(supsys_register_all(list), 0u);
    TSupSysFind_* s = nullptr;
    EXPECT_EQ(supsys_find_open(list, &s), 0u);
    EXPECT_EQ(supsys_find_next(s, &ctx), 0u);
    supsys_find_close(s);
    host = std::make_unique<vcard::InProcess>(*card);
  }
  uint32_t connect() {
    TSCardInfoConnectCarrier r = host->connect_record();
    return supsys_call(ctx, READER_FUN_MEDIA_CONNECT, &r);
  }
  uint32_t call(uint32_t code, void* info) { return supsys_call(ctx, code, info); }
};

}  // namespace azu::test
