// Registration of module lists from the configuration, refresh, search and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "helpers.h"
#include "tests/doubles/framework/fake_module.h"

using carriers::fakes::FakeModule;
using carriers::fakes::register_getter;

namespace {

const char kSection[] = "DLL = string:\"libtest.so\"\n";

std::string reader(const std::string& name, const std::string& body = kSection,
                   const std::vector<std::string>& connects = {"Default"}) {
  std::string s = "[CONFIG\\KeyDevices\\" + name + "]\n" + body;
  for (const auto& c : connects) s += "[CONFIG\\KeyDevices\\" + name + "\\" + c + "]\n";
  return s;
}

std::vector<std::string> names(TSupSysList_* list) {
  std::vector<std::string> out;
  TSupSysFind_* s = nullptr;
  EXPECT_EQ(supsys_find_open(list, &s), 0u);
  TSupSysContext_* c = nullptr;
  while (supsys_find_next(s, &c) == 0) {
    char nick[256];
    supsys_nickname(c, nick);
    std::string n = nick;
    if (c->connect_name != nullptr) n += std::string("_") + c->connect_name;
    out.push_back(n);
    supsys_context_free(c);
  }
  supsys_find_close(s);
  return out;
}

struct Lists : ::testing::Test {
  fwtest::Home home;
  std::list<FakeModule> modules;  // outlive the list, which TearDown releases
  TSupSysList_* list = nullptr;
  FakeModule& mod(const char* nick) { return modules.emplace_back(nick); }
  void start() { ASSERT_EQ(rdr_register_start(&list), 0u); }
  void TearDown() override { supsys_unregister_all(list, 1); }
};

TEST_F(Lists, EmptyBaseSkippedSectionsAndSectionsWithoutConnects) {
  fwtest::write_config("");
  start();
  EXPECT_EQ(rdr_register_all(list), 0u);
  EXPECT_TRUE(names(list).empty());

  FakeModule& a = mod("rdr-a");
  FakeModule& b = mod("rdr-b");
  register_getter("testrdr_reader_get_table", a);
  register_getter("testrdr2_reader_get_table", b);
  fwtest::write_config("[CONFIG\\KeyDevices\\nodll]\nGroup = long:0\n[CONFIG\\KeyDevices\\nodll\\Default]\n" +
                       reader("testrdr", kSection, {}) + reader("testrdr2"));
  azu::test::TraceCapture trace(0xF);
  EXPECT_EQ(rdr_register_all(list), 0u);
  EXPECT_EQ(names(list), std::vector<std::string>{"rdr-b"});
  EXPECT_TRUE(trace.contains("Cannot find DLL param for the module nodll")) << trace.dump();
  EXPECT_TRUE(trace.contains("Cannot find connects in")) << trace.dump();
  EXPECT_EQ(a.count(SUPSYS_FUN_REGISTER), 0u);
}

TEST_F(Lists, GetterFallsBackToTheDefaultName) {
  FakeModule& media = mod("media-default");
  register_getter("default_media_get_table", media);
  fwtest::write_config("[CONFIG\\KeyCarriers\\whatever]\nDLL = string:\"libtest.so\"\n[CONFIG\\KeyCarriers\\whatever\\Default]\n");
  ASSERT_EQ(supsys_register_start(&list, media_list_table()), 0u);
  EXPECT_EQ(supsys_register_all(list), 0u);
  EXPECT_EQ(names(list), std::vector<std::string>{"media-default"});
}

TEST_F(Lists, VersionBelowTheListsIsRefused) {
  FakeModule& old = mod("old");
  FakeModule& none = mod("none");
  FakeModule& good = mod("good");
  old.version = 2;
  none.drop(SUPSYS_FUN_VERSIONSUPPORT);
  register_getter("testrdr_reader_get_table", old);
  register_getter("testrdr2_reader_get_table", none);
  register_getter("testrdr3_reader_get_table", good);
  fwtest::write_config(reader("testrdr") + reader("testrdr2") + reader("testrdr3"));
  start();
  azu::test::TraceCapture trace(0xF);
  EXPECT_EQ(rdr_register_all(list), 0u);
  EXPECT_EQ(names(list), std::vector<std::string>{"good"});
  EXPECT_EQ(trace.count("Bad module version. Did you implement SUPSYS_FUN_VERSIONSUPPORT?"), 2u) << trace.dump();
  EXPECT_EQ(old.count(SUPSYS_FUN_REGISTER), 0u);
}

TEST_F(Lists, SameConnectTwiceLeavesTheLaterOne) {
  FakeModule& a = mod("same");
  register_getter("testrdr_reader_get_table", a);
  fwtest::write_config(reader("testrdr", kSection, {"Default", "COM1"}));
  start();
  EXPECT_EQ(rdr_register_all(list), 0u);
  EXPECT_EQ(rdr_register_all(list), 0u);
  auto n = names(list);
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"same", "same_COM1"}));
  EXPECT_EQ(a.registered, 2);  // the replaced contexts were released
}

TEST_F(Lists, ReadersWithoutFlagFourComeFirst) {
  FakeModule& b = mod("B");
  FakeModule& a = mod("A");
  FakeModule& c = mod("C");
  b.flag4 = true;
  c.flag4 = true;
  register_getter("testrdr_reader_get_table", b);
  register_getter("testrdr2_reader_get_table", a);
  register_getter("testrdr3_reader_get_table", c);
  fwtest::write_config(reader("testrdr") + reader("testrdr2"));
  start();
  EXPECT_EQ(rdr_register_all(list), 0u);
  EXPECT_EQ(names(list), (std::vector<std::string>{"A", "B"}));
  fwtest::write_config(reader("testrdr") + reader("testrdr2") + reader("testrdr3"));
  EXPECT_EQ(rdr_register_one(list, "testrdr3"), 0u);
  EXPECT_EQ(names(list), (std::vector<std::string>{"A", "C", "B"}));
}

TEST_F(Lists, StrictAndLenientStates) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t reg_status;
    uint32_t valid_status;
    bool listed;
    uint32_t state;
  } cases[] = {
      {"lenient, register fails", 0, 0x8009001D, 0, true, 5},
      {"strict, register fails", 1, 0x8009001D, 0, false, 0},
      {"lenient, 1154 keeps the state", 0, 1154, 0, true, 4},
      {"lenient, connect refused", 0, 0, 0x8009001D, true, 6},
      {"strict, connect refused", 1, 0, 0x8009001D, false, 0},
      {"accepted", 1, 0, 0, true, 7},
      {"single section fails", 2, 0x8009001D, 0, true, 2},
      {"single section", 3, 0, 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModule m("m");
    m.register_status = c.reg_status;
    m.answer(SUPSYS_FUN_CONNECT_VALID, c.valid_status);
    register_getter("testrdr_reader_get_table", m);
    fwtest::write_config(reader("testrdr"));
    TSupSysList_* l = nullptr;
    ASSERT_EQ(rdr_register_start(&l), 0u);
    rdr_register_all_ext(l, c.flags);
    TSupSysFind_* s = nullptr;
    ASSERT_EQ(supsys_find_open(l, &s), 0u);
    TSupSysContext_* ctx = nullptr;
    uint32_t st = supsys_find_next(s, &ctx);
    EXPECT_EQ(st == 0, c.listed);
    if (ctx != nullptr) {
      EXPECT_EQ(ctx->state, c.state);
      supsys_context_free(ctx);
    }
    supsys_find_close(s);
    supsys_unregister_all(l, 1);
    EXPECT_EQ(m.registered, 0);
  }
}

TEST_F(Lists, MissingFunctionAndLibraryStatuses) {
  start();
  // The section's getter: 0x80100017.
  fwtest::write_config(reader("nosuchmodule"));
  azu::test::TraceCapture trace(0xF);
  EXPECT_EQ(rdr_register_one(list, "nosuchmodule"), 0x80100017u);
  EXPECT_TRUE(trace.contains("Cannot find function nosuchmodule_reader_get_table")) << trace.dump();
  // An unknown library: 0x8009001D.
  fwtest::write_config(reader("testrdr", "DLL = string:\"libnot-there.so\"\n"));
  EXPECT_EQ(rdr_register_one(list, "testrdr"), 0x8009001Du);
  EXPECT_TRUE(trace.contains("Cannot load dll libnot-there.so")) << trace.dump();
  // A connect after the first loads the module again; a getter gone by then fails that connect
  // with 0x8009001D and the others stay.
  FakeModule& m = mod("m");
  register_getter("testrdr_reader_get_table", m);
  m.on(SUPSYS_FUN_CONNECT_VALID, [](FakeModule&, void*, void*) {
    carriers::fakes::unregister_getter("testrdr_reader_get_table");
    return 0u;
  });
  fwtest::write_config(reader("testrdr", kSection, {"COM1", "COM2"}));
  trace.clear();
  EXPECT_EQ(rdr_register_one(list, "testrdr"), 0u);
  EXPECT_EQ(names(list), std::vector<std::string>{"m_COM1"});
  EXPECT_TRUE(trace.contains("Registration error for connect COM2, code: 0x8009001D")) << trace.dump();
}

struct Groups : Lists {
  FakeModule& group = mod("grp");
  FakeModule& conn = mod("conn");
  void SetUp() override {
    carriers::fakes::make_group(group);
    carriers::fakes::name_contexts_by_instance(conn);
    register_getter("testgrp_reader_get_group_table", group);
    register_getter("testgrp_reader_get_table", conn);
    group.group_names = {"x", "y"};
    group.group_mark = 1;
    fwtest::write_config(
        "[CONFIG\\KeyDevices\\testgrp]\nDLL = string:\"libtest.so\"\nGroup = long:1\n"
        "[CONFIG\\KeyDevices\\testgrp\\grp\\Default]\n");
    start();
    ASSERT_EQ(rdr_register_all(list), 0u);
  }
};

TEST_F(Groups, RefreshFollowsTheChangeMarks) {
  auto sorted = [&] {
    auto n = names(list);
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_EQ(sorted(), (std::vector<std::string>{"x", "y"}));
  size_t registers = conn.count(SUPSYS_FUN_REGISTER);
  // Unchanged marks: nothing happens.
  EXPECT_EQ(rdr_register_all_ext(list, 9), 0u);
  EXPECT_EQ(conn.count(SUPSYS_FUN_REGISTER), registers);
  // Forced: registered again, nothing doubled.
  EXPECT_EQ(rdr_register_all_ext(list, 0x29), 0u);
  EXPECT_EQ(conn.count(SUPSYS_FUN_REGISTER), registers + 2);
  EXPECT_EQ(sorted(), (std::vector<std::string>{"x", "y"}));
  // "y" goes away while a search stands on it: it disappears when the search moves on.
  TSupSysFind_* s = nullptr;
  ASSERT_EQ(supsys_find_open(list, &s), 0u);
  TSupSysContext_* first = nullptr;
  ASSERT_EQ(supsys_find_next(s, &first), 0u);  // the search now stands on the second item
  group.group_names = {"x"};
  group.group_mark = 2;
  EXPECT_EQ(rdr_register_all_ext(list, 9), 0u);
  EXPECT_EQ(conn.registered, 2);  // still held by the search
  TSupSysContext_* next = nullptr;
  EXPECT_EQ(supsys_find_next(s, &next), 0x80100017u);
  supsys_find_close(s);
  supsys_context_free(first);
  EXPECT_EQ(sorted(), std::vector<std::string>{"x"});
  EXPECT_EQ(conn.registered, 1);
}

TEST_F(Groups, SearchAgainstRefreshUnderTwoThreads) {
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    for (int i = 0; i < 60; ++i) {
      group.group_names = (i % 2) ? std::vector<std::string>{"x"} : std::vector<std::string>{"x", "y", "z"};
      rdr_register_all_ext(list, 0x29);
    }
    stop = true;
  });
  int seen = 0;
  while (!stop) {
    TSupSysFind_* s = nullptr;
    ASSERT_EQ(supsys_find_open(list, &s), 0u);
    TSupSysContext_* c = nullptr;
    while (supsys_find_next(s, &c) == 0) {
      char nick[256];
      EXPECT_EQ(supsys_nickname(c, nick), 0u);
      supsys_context_free(c);
      ++seen;
    }
    supsys_find_close(s);
  }
  refresher.join();
  EXPECT_GT(seen, 0);
}

TEST_F(Lists, MediaListWithFlags73RegistersOnce) {
  FakeModule& media = mod("card");
  register_getter("testmedia_media_get_table", media);
  fwtest::write_config("[CONFIG\\KeyCarriers\\testmedia]\nDLL = string:\"libtest.so\"\n[CONFIG\\KeyCarriers\\testmedia\\Default]\n");
  ASSERT_EQ(supsys_register_start(&list, media_list_table()), 0u);
  EXPECT_EQ(supsys_register_all_ext(list, 73), 0u);
  EXPECT_EQ(names(list), std::vector<std::string>{"card"});
  size_t registers = media.count(SUPSYS_FUN_REGISTER);
  EXPECT_EQ(supsys_register_all_ext(list, 73), 0u);
  EXPECT_EQ(supsys_register_all_ext(list, 73), 0u);
  EXPECT_EQ(media.count(SUPSYS_FUN_REGISTER), registers);
  EXPECT_EQ(names(list), std::vector<std::string>{"card"});
}

TEST_F(Lists, ReaderItemsCarryTheMediaList) {
  FakeModule& a = mod("A");
  register_getter("testrdr_reader_get_table", a);
  fwtest::write_config(reader("testrdr"));
  start();
  ASSERT_EQ(rdr_register_all(list), 0u);
  TSupSysContext_* c = nullptr;
  ASSERT_EQ(supsys_parse_internal_name(list, "a", &c), 0u);
  EXPECT_EQ(supsys_owner_context(c), supsys_list_context(list)->module_ctx);
  EXPECT_NE(supsys_owner_context(c), nullptr);
  supsys_context_free(c);
  EXPECT_EQ(supsys_parse_internal_name(list, "b", &c), 0x80100017u);
}

}  // namespace

namespace {

std::string source(const std::string& name, const std::string& body = kSection) {
  return "[CONFIG\\Random\\" + name + "]\n" + body + "[CONFIG\\Random\\" + name + "\\Default]\n";
}

// The random-source list: its own base path and getter suffix, version 3 at least, no group
// modules (a Group value registers the section's connects as plain sources), and the sources
// asked through the dispatch.
TEST_F(Lists, RandomSources) {
  FakeModule& a = mod("rnd-a");
  FakeModule& b = mod("rnd-b");
  FakeModule& old = mod("rnd-old");
  FakeModule& reader_only = mod("rnd-reader");
  old.version = 2;
  a.on(RNDM_FUN_TYPE, [](FakeModule&, void*, void* info) {
    static_cast<TRndmInfoType*>(info)->type = 4;
    return 0u;
  });
  register_getter("testrnd_rndm_get_table", a);
  register_getter("testrnd2_rndm_get_table", b);
  register_getter("testrnd3_rndm_get_table", old);
  register_getter("testrdr_reader_get_table", reader_only);
  fwtest::write_config(source("testrnd") + source("testrnd2", std::string(kSection) + "Group = long:1\n") +
                       source("testrnd3") + source("testrdr") + reader("testrnd"));
  ASSERT_EQ(rndm_register_start(&list), 0u);
  EXPECT_EQ(supsys_register_all(list), 0u);
  EXPECT_EQ(names(list), (std::vector<std::string>{"rnd-b", "rnd-a"}));
  EXPECT_EQ(old.count(SUPSYS_FUN_REGISTER), 0u);
  EXPECT_EQ(reader_only.count(SUPSYS_FUN_REGISTER), 0u);

  TSupSysContext_* c = nullptr;
  ASSERT_EQ(supsys_parse_internal_name(list, "rnd-a", &c), 0u);
  TRndmInfoType type{};
  EXPECT_EQ(supsys_call(c, RNDM_FUN_TYPE, &type), 0u);
  EXPECT_EQ(type.type, 4u);
  supsys_context_free(c);
}

}  // namespace
