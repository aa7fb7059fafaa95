// Dispatch, contexts, descriptive queries and the change-mark CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "carriers/framework/src/internal.h"
#include "tests/doubles/framework/fake_module.h"
#include "helpers.h"

using carriers::fakes::FakeModule;
using carriers::fakes::bare_context;

namespace {

TEST(Dispatch, HookMissingCodesAndExceptions) {
  struct Case {
    const char* name;
    bool hook;
    bool has_code;
    bool throws;
    uint32_t want;
    bool handler_runs;
    bool hook_sees_handler;
  };
  const Case cases[] = {
      {"no hook, code present", false, true, false, 7, true, false},
      {"no hook, code missing", false, false, false, 50, false, false},
      {"hook, code present", true, true, false, 99, false, true},
      {"hook, code missing", true, false, false, 99, false, false},
      {"handler throws", false, true, true, 0x8009001D, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModule m;
    bool ran = false;
    if (c.has_code) {
      m.on(0x2307, [&](FakeModule&, void*, void*) -> uint32_t {
        ran = true;
        if (c.throws) throw std::runtime_error("boom");
        return 7;
      });
    }
    TSupSysHandler seen = nullptr;
    uint32_t seen_code = 0;
    void* seen_info = nullptr;
    if (c.hook) {
      m.on(SUPSYS_FUN_CALL, [&](FakeModule&, void*, void* info) -> uint32_t {
        auto* h = static_cast<TSupSysInfoHook*>(info);
        seen = h->handler;
        seen_code = h->code;
        seen_info = h->info;
        return 99;
      });
    }
    TSupSysContext_ ctx = bare_context(m);
    int record = 0;
    EXPECT_EQ(supsys_call(&ctx, 0x2307, &record), c.want);
    EXPECT_EQ(ran, c.handler_runs);
    if (c.hook) {
      EXPECT_EQ(seen_code, 0x2307u);
      EXPECT_EQ(seen_info, &record);
      EXPECT_EQ(seen != nullptr, c.hook_sees_handler);
      // The hook's own code reaches the hook too; supsys_fun ignores the hook.
      EXPECT_EQ(supsys_call(&ctx, SUPSYS_FUN_CALL, nullptr), 99u);
      EXPECT_EQ(seen_code, SUPSYS_FUN_CALL);
      EXPECT_EQ(supsys_fun(&ctx, 0x2307), c.has_code ? 0u : 50u);
    }
  }
  EXPECT_EQ(supsys_call(nullptr, 1, nullptr), 87u);
}

TEST(Dispatch, CodesNearTheTopAreFound) {
  FakeModule m;
  m.answer(0x0001, 1);
  m.answer(0x7FFFFFF0, 2);
  m.answer(0x7FFFFFFE, 3);
  TSupSysContext_ ctx = bare_context(m);
  EXPECT_EQ(supsys_call(&ctx, 0x7FFFFFF0, nullptr), 2u);
  EXPECT_EQ(supsys_call(&ctx, 0x7FFFFFFE, nullptr), 3u);
  EXPECT_EQ(supsys_call(&ctx, 0x0001, nullptr), 1u);
  EXPECT_EQ(supsys_call(&ctx, 0x7FFFFFFF, nullptr), 50u);
}

TEST(Queries, Flags) {
  FakeModule m;
  TSupSysContext_ ctx = bare_context(m);
  int flag = 9;
  EXPECT_EQ(supsys_flag(&ctx, 1, 63, &flag), 0x80090020u);
  EXPECT_EQ(m.count(SUPSYS_FUN_FLAGS), 0u);
  m.pnp = true;  // byte 0x04: bit 5, most significant bit first
  EXPECT_EQ(supsys_flag(&ctx, 1, 5, &flag), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(supsys_flag(&ctx, 1, 4, &flag), 0u);
  EXPECT_EQ(flag, 0);
  m.drop(SUPSYS_FUN_FLAGS);
  ctx = bare_context(m);
  flag = 9;
  EXPECT_EQ(supsys_flag(&ctx, 1, 5, &flag), 0u);
  EXPECT_EQ(flag, 0);
  m.answer(SUPSYS_FUN_FLAGS, 0x80090020);
  ctx = bare_context(m);
  EXPECT_EQ(supsys_flag(&ctx, 1, 5, &flag), 0x80090020u);
}

TEST(Queries, NameFallsBackToTheNickname) {
  FakeModule m("nick-only");
  TSupSysContext_ ctx = bare_context(m);
  char buf[64];
  size_t len = sizeof(buf) - 1;
  EXPECT_EQ(supsys_name(&ctx, &len, buf), 0u);
  EXPECT_STREQ(buf, "nick-only");
  EXPECT_EQ(len, 9u);
  len = 3;
  EXPECT_EQ(supsys_name(&ctx, &len, buf), 234u);
  EXPECT_EQ(len, 9u);
  m.on(SUPSYS_FUN_NAME, [](FakeModule&, void*, void* info) -> uint32_t {
    auto* t = static_cast<TSupSysInfoText*>(info);
    if (t->text == nullptr || t->length < 7) {
      t->length = 7;
      return t->text == nullptr ? 0u : 234u;
    }
    memcpy(t->text, "Display", 7);
    t->length = 7;
    return 0;
  });
  ctx = bare_context(m);
  len = sizeof(buf) - 1;
  EXPECT_EQ(supsys_name(&ctx, &len, buf), 0u);
  EXPECT_STREQ(buf, "Display");
  len = 2;
  EXPECT_EQ(supsys_name(&ctx, &len, buf), 234u);
  EXPECT_EQ(len, 7u);
  // A module error other than 50 is not covered up by the fallback.
  m.answer(SUPSYS_FUN_NAME, 0x8009001D);
  ctx = bare_context(m);
  len = sizeof(buf) - 1;
  EXPECT_EQ(supsys_name(&ctx, &len, buf), 0x8009001Du);
}

TEST(Queries, IdsComeFromModuleThenListThenBuiltIn) {
  FakeModule m;
  static const TSupSysInfoIdsEntry own[] = {{0, 100, 2}};
  m.on(SUPSYS_FUN_INFO_IDS, [](FakeModule&, void*, void* info) {
    *static_cast<TSupSysInfoIds*>(info) = TSupSysInfoIds{1, own};
    return 0u;
  });
  TSupSysList_* list = nullptr;
  ASSERT_EQ(supsys_register_start(&list, rdr_list_table()), 0u);
  TSupSysContext_ ctx = bare_context(m);
  ctx.list = list;
  struct Case {
    uint32_t row, index;
    uint32_t status;
    int32_t id;
  } cases[] = {
      {0, 1, 0, 101},      // the module's own range
      {0, 4, 0, 4100},     // beyond the module's count: built-in row 0
      {4, 3, 0, 20483},    // the reader list's row 4
      {1024, 2, 0, 4866},  // the reader list's row 1024
      {6, 2, 0, 16386},    // built-in
      {7, 4, 0, 4132},
      {7, 5, 50, 0},       // beyond every range
      {5, 0, 50, 0},       // row 5 has no built-in range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row * 1000 + c.index);
    int32_t id = 0;
    EXPECT_EQ(supsys_get_ids(&ctx, c.row, c.index, &id), c.status);
    if (c.status == 0) {
      EXPECT_EQ(id, c.id);
    }
  }
  supsys_unregister_all(list, 1);
}

TEST(Contexts, DuplicateAndConnectNumbers) {
  FakeModule m;
  TSupSysContext_ ctx = bare_context(m);
  ctx.state = SUPSYS_STATE_CONNECTED;
  char connect[] = "com3";
  ctx.connect_name = connect;
  ctx.atr_len = 2;
  ctx.atr[0] = 0x3B;
  TSupSysContext_* d = nullptr;
  ASSERT_EQ(supsys_context_dup(&ctx, &d), 0u);  // CONTEXT_DUP absent: the module context is shared
  EXPECT_EQ(d->state, SUPSYS_STATE_CONNECT_ACCEPTED);
  EXPECT_EQ(d->module_ctx, &m);
  EXPECT_STREQ(d->connect_name, "com3");
  EXPECT_NE(d->connect_name, connect);
  unsigned char atr[32];
  size_t alen = 1;
  EXPECT_EQ(supsys_atr_current(d, atr, &alen), 234u);
  EXPECT_EQ(alen, 2u);
  size_t mlen = 32;
  EXPECT_EQ(supsys_mask_current(d, atr, &mlen), 2u);
  // The connect record carries the port number.
  uint32_t number = 0;
  m.on(SUPSYS_FUN_CONNECT, [&](FakeModule&, void*, void* info) {
    number = static_cast<TSupSysInfoConnect*>(info)->number;
    return 0u;
  });
  m.answer(SUPSYS_FUN_DISCONNECT, 0);
  d->table = m.table();
  EXPECT_EQ(supsys_connect(d), 0u);
  EXPECT_EQ(number, 18u);
  EXPECT_EQ(d->state, SUPSYS_STATE_CONNECTED);
  supsys_context_free(d);  // disconnects first
  EXPECT_EQ(m.count(SUPSYS_FUN_DISCONNECT), 1u);

  struct Num {
    const char* name;
    uint32_t want;
  } nums[] = {{"COM1", 16}, {"com3", 18}, {"Com4", 19}, {"LPT1", 32}, {"lpt4", 35},
              {"COM5", 0},  {"COM0", 0},  {"COM10", 0}, {"USB1", 0}, {"", 0}};
  for (const auto& n : nums) EXPECT_EQ(supsys_connect_number(n.name), n.want) << n.name;
  EXPECT_EQ(supsys_connect_number(nullptr), 0u);
}

TEST(Contexts, FailedDuplicateLeavesNothing) {
  FakeModule m;
  m.answer(SUPSYS_FUN_CONTEXT_DUP, 0x8009000E);
  TSupSysContext_ ctx = bare_context(m);
  char reg[] = "shown";
  ctx.register_name = reg;
  TSupSysContext_* d = reinterpret_cast<TSupSysContext_*>(0x1);
  EXPECT_EQ(supsys_context_dup(&ctx, &d), 0x8009000Eu);  // ASan reports a leak if the copy stayed
  EXPECT_EQ(d, reinterpret_cast<TSupSysContext_*>(0x1));
  EXPECT_EQ(supsys_context_dup(nullptr, &d), 87u);
  EXPECT_EQ(supsys_context_dup(&ctx, nullptr), 87u);
}

TEST(Crc, KnownAnswerAndLowerCasing) {
  const unsigned char digits[] = "123456789";
  EXPECT_EQ(carriers::fw::crc16_arc(0, digits, 9), 0xBB3D);
  EXPECT_EQ(CRC16l(0, "KEY-1\0Disk\0"), CRC16l(0, "key-1\0disk\0"));
  EXPECT_NE(CRC16l(0, "ab\0"), CRC16l(0, "a\0b\0"));
  uint16_t first = CRC16l(0, "a\0");
  EXPECT_EQ(CRC16l(first, "b\0"), CRC16l(CRC16l(0, "a\0"), "b\0"));
}

}  // namespace
