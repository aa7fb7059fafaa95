// The reader layer against a recording fake module.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "helpers.h"
#include "tests/doubles/framework/fake_module.h"

using carriers::fakes::CallerFake;
using carriers::fakes::FakeModule;
using carriers::fakes::bare_context;

namespace {

struct Rdr : ::testing::Test {
  FakeModule m{"rdr"};
  TSupSysContext_ ctx{};
  void refresh() { ctx = bare_context(m); }
  void SetUp() override { refresh(); }
};

TEST_F(Rdr, NotSupportedCountsAsSuccessOnlyWhereAllowed) {
  struct Case {
    const char* name;
    std::function<uint32_t(TSupSysContext_*)> call;
    uint32_t want;
  } cases[] = {
      {"lock", [](TSupSysContext_* c) { CARRIER_PROVIDER_INFO i{}; return rdr_lock(c, &i); }, 0},
      {"connect carrier", [](TSupSysContext_* c) { uint32_t n = 0; return rdr_connect_carrier(c, &n); }, 0},
      {"select applet", [](TSupSysContext_* c) { return rdr_select_applet(c, 0); }, 0},
      {"local machine", [](TSupSysContext_* c) { return rdr_local_machine(c, 1); }, 0},
      {"folder open", [](TSupSysContext_* c) { return rdr_folder_open(c, 0, "a"); }, 0},
      {"folder create", [](TSupSysContext_* c) { return rdr_folder_open(c, 1, "a"); }, 50},
      {"folder close", [](TSupSysContext_* c) { return rdr_folder_close(c); }, 0},
      {"folder clear", [](TSupSysContext_* c) { return rdr_folder_clear(c); }, 0},
      {"unlock", [](TSupSysContext_* c) { return rdr_unlock(c); }, 50},
      {"file open", [](TSupSysContext_* c) { return rdr_file_open(c, "r", 3); }, 50},
      {"logout", [](TSupSysContext_* c) { return rdr_logout(c); }, 50},
      {"set sm state", [](TSupSysContext_* c) { return rdr_set_sm_state(c, 1, 2); }, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(&ctx), c.want);
    EXPECT_EQ(c.call(nullptr), 87u);
  }
}

TEST_F(Rdr, FileOpenModesAndNames) {
  uint32_t flags = 0;
  std::string name;
  uint32_t number = 0;
  m.on(READER_FUN_FILE_OPEN, [&](FakeModule&, void*, void* info) {
    auto* r = static_cast<TReaderInfoOpen*>(info);
    EXPECT_EQ(r->size, 8u);
    flags = r->flags;
    name = r->name != nullptr ? std::string(r->name, r->name_len) : "<none>";
    number = r->number;
    return 0u;
  });
  refresh();
  struct Case {
    const char* mode;
    uint32_t number;
    uint32_t status;
    uint32_t flags;
    const char* name;
  } cases[] = {
      {"r+", 3, 0, 3, "header.key"}, {"w", 1, 0, 6, "masks.key"},     {"rp", 10, 0, 9, "extensions.key"},
      {"r", 6, 0, 1, "name.key"},    {"w+", 9, 0, 7, "certificate_sig.key"}, {"r", 11, 0, 1, "<none>"},
      {"r", 0, 0, 1, "<none>"},      {"rx", 3, 87, 0, ""},            {"", 3, 0, 0, "header.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    m.clear_calls();
    EXPECT_EQ(rdr_file_open(&ctx, c.mode, c.number), c.status);
    if (c.status != 0) {
      EXPECT_EQ(m.count(READER_FUN_FILE_OPEN), 0u);
      continue;
    }
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(Rdr, ReadWriteChsizeCounts) {
  m.on(READER_FUN_FILE_READ, [](FakeModule&, void*, void* info) {
    static_cast<TReaderInfoRead*>(info)->length = 10;
    return 0x252D0002u;
  });
  m.on(READER_FUN_FILE_WRITE, [](FakeModule&, void*, void* info) {
    static_cast<TReaderInfoWrite*>(info)->length = 0;
    return 0u;
  });
  m.on(READER_FUN_FILE_CHSIZE, [](FakeModule&, void*, void* info) {
    static_cast<TReaderInfoValue64*>(info)->value = 64;
    return 0u;
  });
  refresh();
  char buf[100];
  size_t count = 0;
  EXPECT_EQ(rdr_file_read(&ctx, 0, 100, buf, &count), 0u);
  EXPECT_EQ(count, 90u);
  EXPECT_EQ(rdr_file_write(&ctx, 0, 100, buf, &count), 0u);
  EXPECT_EQ(count, 100u);
  uint64_t size = 100;
  EXPECT_EQ(rdr_file_chsize(&ctx, &size), 0x80090023u);
  EXPECT_EQ(size, 64u);
  size = 64;
  EXPECT_EQ(rdr_file_chsize(&ctx, &size), 0u);
}

TEST_F(Rdr, HashOnTheCarrier) {
  int handles = 0;
  m.on(READER_FUN_HASH_INIT, [&](FakeModule&, void*, void* info) {
    static_cast<TReaderInfoHashInit*>(info)->handle = &handles;
    ++handles;
    return 0u;
  });
  m.on(READER_FUN_HASH_DESTROY, [&](FakeModule&, void*, void* info) {
    EXPECT_EQ(info, &handles);
    --handles;
    return 0u;
  });
  size_t step = 7;
  m.on(READER_FUN_HASH_DATA, [&](FakeModule&, void*, void* info) {
    auto* d = static_cast<TReaderInfoHashData*>(info);
    d->taken = d->left < step ? d->left : step;
    return 0x252D0002u;
  });
  m.on(READER_FUN_HASH_GETVAL, [](FakeModule&, void*, void* info) {
    auto* v = static_cast<TReaderInfoHashVal*>(info);
    memset(v->value, 0xAB, v->length);
    return 0u;
  });
  refresh();
  struct Len {
    uint32_t algid;
    size_t len;
  } lens[] = {{0x8004, 20}, {0x800C, 32}, {0x801E, 32}, {0x8021, 32}, {0x800D, 48},
              {0x800E, 64}, {0x8022, 64}, {0x811D, 28}};
  for (const Len& l : lens) {
    TRdrHash* h = nullptr;
    ASSERT_EQ(rdr_crypt_hash_init(&ctx, l.algid, &h), 0u);
    unsigned char val[64];
    size_t vlen = l.len - 1;
    EXPECT_EQ(rdr_crypt_hash_getval(&ctx, h, val, &vlen), 87u);
    EXPECT_EQ(vlen, l.len);
    EXPECT_EQ(rdr_crypt_hash_destroy(&ctx, h), 0u);
  }
  // An algorithm outside the table: 87, and the module's hash is not left behind.
  TRdrHash* h = nullptr;
  EXPECT_EQ(rdr_crypt_hash_init(&ctx, 0x8003, &h), 87u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(handles, 0);
  // Data in steps, the value once.
  ASSERT_EQ(rdr_crypt_hash_init(&ctx, 0x8021, &h), 0u);
  unsigned char data[30] = {0};
  size_t taken = 0;
  EXPECT_EQ(rdr_crypt_hash_data(&ctx, h, data, sizeof(data), &taken), 0u);
  EXPECT_EQ(taken, 30u);
  EXPECT_EQ(m.count(READER_FUN_HASH_DATA), 5u);
  unsigned char v1[64], v2[64];
  size_t l1 = 64, l2 = 64;
  EXPECT_EQ(rdr_crypt_hash_getval(&ctx, h, v1, &l1), 0u);
  EXPECT_EQ(rdr_crypt_hash_getval(&ctx, h, v2, &l2), 0u);
  EXPECT_EQ(m.count(READER_FUN_HASH_GETVAL), 1u);
  EXPECT_EQ(l1, 32u);
  EXPECT_EQ(memcmp(v1, v2, 32), 0);
  EXPECT_EQ(rdr_crypt_hash_data(&ctx, h, data, 1, &taken), 87u);  // value already fetched
  EXPECT_EQ(rdr_crypt_hash_destroy(&ctx, h), 0u);
  // A data step that takes nothing.
  step = 0;
  ASSERT_EQ(rdr_crypt_hash_init(&ctx, 0x8021, &h), 0u);
  EXPECT_EQ(rdr_crypt_hash_data(&ctx, h, data, 4, &taken), 0x80090020u);
  m.answer(READER_FUN_HASH_DESTROY, 0x8009001D);
  refresh();
  EXPECT_EQ(rdr_crypt_hash_destroy(&ctx, h), 0x8009001Du);  // freed anyway (ASan would tell)
}

TEST_F(Rdr, AlgidListsAndSmParameters) {
  m.on(READER_FUN_ALGID_INFO, [](FakeModule&, void*, void* info) {
    auto* a = static_cast<TReaderInfoAlgids*>(info);
    if (a->kind == 0) return 234u;
    a->algids[0] = 0x2E49;
    a->count = 1;
    return 0u;
  });
  refresh();
  uint32_t ids[50];
  size_t count = 0;
  EXPECT_EQ(rdr_get_userkey_algids(&ctx, ids, &count), 0u);
  EXPECT_EQ(count, 50u);
  count = 10;
  EXPECT_EQ(rdr_get_userkey_algids(&ctx, ids, &count), 234u);
  EXPECT_EQ(count, 50u);
  EXPECT_EQ(rdr_get_userkey_algids(&ctx, ids, &count), 0u);
  EXPECT_EQ(count, 1u);
  count = 50;
  EXPECT_EQ(rdr_get_sespake_algids(&ctx, 1, ids, &count), 0x80090020u);

  uint32_t mode, c1, third, c2, fifth;
  EXPECT_EQ(rdr_get_sm_params(&ctx, &mode, &c1, &third, &c2, &fifth), 0u);  // no GET_PARAM: 50
  EXPECT_EQ((std::vector<uint32_t>{mode, c1, third, c2, fifth}), (std::vector<uint32_t>{0, 0x661E, 3, 0x661E, 0}));
  struct Case {
    TReaderParamSm sm;
    uint32_t status;
    std::vector<uint32_t> out;
  } cases[] = {
      {{9, 1, 0, 1, 0}, 0, {1, 0x661E, 3, 0x6630, 9}},
      {{9, 1, 1, 0, 1}, 0, {1, 0x6630, 1, 0x661E, 9}},
      {{9, 1, 2, 0, 0}, 0x80090029, {}},
      {{9, 1, 0, 0, 2}, 0x80090029, {}},
      {{5, 0, 7, 7, 7}, 0, {0, 111, 111, 111, 5}},
  };
  for (const Case& c : cases) {
    m.on(READER_FUN_GET_PARAM, [&](FakeModule&, void*, void* info) {
      auto* p = static_cast<TReaderInfoGetParam*>(info);
      EXPECT_EQ(p->type, 20u);
      p->u.sm = c.sm;
      return 0u;
    });
    refresh();
    mode = c1 = third = c2 = fifth = 111;
    EXPECT_EQ(rdr_get_sm_params(&ctx, &mode, &c1, &third, &c2, &fifth), c.status);
    if (c.status == 0) {
      EXPECT_EQ((std::vector<uint32_t>{mode, c1, third, c2, fifth}), c.out);
    }
  }
}

TEST_F(Rdr, ContainerParameters) {
  TReaderInfoContainerParam seen{};
  m.on(READER_FUN_SET_CONTAINER_PARAM, [&](FakeModule&, void*, void* info) {
    seen = *static_cast<TReaderInfoContainerParam*>(info);
    return 0u;
  });
  refresh();
  uint32_t v32 = 0x1234;
  struct Case {
    uint32_t type;
    uint64_t value;
    uint32_t status;
    uint64_t sent;
  } cases[] = {
      {10, 5, 0, 4}, {9, 1, 0, 0}, {14, 3, 0, 2}, {8, 7, 0, 7}, {15, 7, 0, 7}, {21, 7, 0, 7},
      {16, 4, 0, 0x1234}, {22, 4, 0, 0x1234}, {16, 2, 87, 0}, {7, 1, 87, 0}, {23, 1, 87, 0}, {17, 1, 87, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    m.clear_calls();
    EXPECT_EQ(rdr_set_container_param(&ctx, c.type, &v32, c.value), c.status);
    if (c.status == 0) {
      EXPECT_EQ(seen.type, c.type);
      EXPECT_EQ(seen.value, c.sent);
    } else {
      EXPECT_EQ(m.count(READER_FUN_SET_CONTAINER_PARAM), 0u);
    }
  }
}

TEST_F(Rdr, ConnectCarrierAndCarrierType) {
  uint32_t answer = 0;
  m.on(READER_FUN_CONNECT_CARRIER, [&](FakeModule&, void*, void* info) {
    auto* r = static_cast<TReaderInfoConnectCarrier*>(info);
    EXPECT_EQ(r->applets, 1u);
    EXPECT_STREQ(r->type, "SCARD");
    EXPECT_NE(r->filter, nullptr);
    r->applets = answer;
    return 0u;
  });
  m.on(READER_FUN_CARRIER_TYPE, [](FakeModule&, void*, void* info) {
    strcpy(static_cast<char*>(info), "SCARD");
    return 0u;
  });
  refresh();
  uint32_t applets = 9;
  EXPECT_EQ(rdr_connect_carrier(&ctx, &applets), 0u);
  EXPECT_EQ(applets, 1u);
  answer = 3;
  EXPECT_EQ(rdr_format_carrier(&ctx, &applets), 0u);
  EXPECT_EQ(applets, 3u);
  EXPECT_EQ(rdr_connect_carrier(&ctx, nullptr), 87u);
  // Without a type answer the catalogue is asked; none there: module failure.
  m.drop(READER_FUN_CARRIER_TYPE);
  refresh();
  char type[256];
  EXPECT_EQ(rdr_info_carrier_type(&ctx, type), 0x8009001Du);
  m.answer(READER_FUN_CARRIER_TYPE, 0x80100069);
  refresh();
  EXPECT_EQ(rdr_info_carrier_type(&ctx, type), 0u);
  EXPECT_STREQ(type, "");
}

TEST_F(Rdr, LockGetsTheBlockItselfAndCallbacksACopy) {
  CallerFake core;
  void* lock_record = nullptr;
  std::vector<unsigned char> copy;
  void* copy_addr = nullptr;
  m.on(READER_FUN_LOCK, [&](FakeModule&, void*, void* info) {
    lock_record = info;
    return 0u;
  });
  m.on(READER_FUN_PROVIDER_INFO, [&](FakeModule&, void*, void* info) {
    copy_addr = info;
    auto* p = static_cast<unsigned char*>(info);
    copy.assign(p, p + 48 + 14 * sizeof(void*));
    return 0u;
  });
  refresh();
  EXPECT_EQ(rdr_lock(&ctx, &core.info), 0u);
  EXPECT_EQ(lock_record, &core.info);
  EXPECT_EQ(rdr_set_provider_callbacks(&ctx, &core.info, &core.callbacks), 0u);
  ASSERT_EQ(copy.size(), 160u);
  EXPECT_NE(copy_addr, &core.info);
  EXPECT_EQ(memcmp(copy.data(), &core.info, 48), 0);
  EXPECT_EQ(memcmp(copy.data() + 48, &core.callbacks, 112), 0);
  EXPECT_EQ(rdr_set_provider_callbacks(&ctx, &core.info, nullptr), 87u);
  EXPECT_EQ(CallerFake::calls, 0);  // the layer calls none of them
}

// ---- PINs and passwords ----

std::vector<std::string> g_wiped;
void record_wipe(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  g_wiped.push_back(std::string(p, len).find_first_not_of('\0') == std::string::npos ? "zero" : "dirty");
}

TEST_F(Rdr, LoginFallbackAndPinLimits) {
  std::string seen;
  const char* seen_ptr = nullptr;
  m.on(READER_FUN_LOGIN, [&](FakeModule&, void*, void* info) {
    auto* l = static_cast<TReaderInfoLoginAscii*>(info);
    seen.assign(l->pin, l->pin_len);
    seen_ptr = l->pin;
    l->tries = 2;
    return 0x8010006Bu;
  });
  refresh();
  carriers::testing::set_wipe_hook(record_wipe);
  g_wiped.clear();
  std::string pin160(160, '7'), pin161(161, '7'), pin200(200, '5');
  uint32_t tries = 5;
  EXPECT_EQ(rdr_login_ex(&ctx, 0x20, pin161.c_str(), &tries), 0x8010002Au);
  EXPECT_EQ(m.count(READER_FUN_LOGIN), 0u);
  EXPECT_EQ(rdr_login_ex(&ctx, 0x20, pin160.c_str(), &tries), 0x8010006Bu);
  EXPECT_EQ(seen, pin160);
  EXPECT_NE(seen_ptr, pin160.c_str());  // a working copy went to the module
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(g_wiped, std::vector<std::string>{"zero"});
  // A module with LOGIN_EX gets the PIN itself, however long.
  m.on(READER_FUN_LOGIN_EX, [&](FakeModule&, void*, void* info) {
    auto* l = static_cast<TReaderInfoLoginAscii*>(info);
    seen.assign(l->pin, l->pin_len);
    seen_ptr = l->pin;
    return 0u;
  });
  refresh();
  EXPECT_EQ(rdr_login_ex(&ctx, 0x20, pin200.c_str(), &tries), 0u);
  EXPECT_EQ(seen_ptr, pin200.c_str());
  // PIN change: either PIN too long gives 0x8010002A before any call.
  m.answer(READER_FUN_AUTH_CHANGE, 0);
  refresh();
  m.clear_calls();
  g_wiped.clear();
  EXPECT_EQ(rdr_auth_change(&ctx, 0x20, pin161.c_str(), 0x10, "1"), 0x8010002Au);
  EXPECT_EQ(rdr_auth_change(&ctx, 0x20, "1", 0x10, pin161.c_str()), 0x8010002Au);
  EXPECT_TRUE(m.calls().empty());
  EXPECT_EQ(rdr_auth_change(&ctx, 0x20, pin160.c_str(), 0x10, "12345678"), 0u);
  EXPECT_EQ(m.count(READER_FUN_AUTH_CHANGE), 1u);
  EXPECT_EQ(g_wiped, (std::vector<std::string>{"zero", "zero"}));
  carriers::testing::set_wipe_hook(nullptr);
}

TEST_F(Rdr, PasswordTypesFlagsAndDefaults) {
  uint32_t answer = 0;
  m.on(READER_FUN_PASSWORD_TYPE, [&](FakeModule&, void*, void* info) {
    static_cast<TReaderInfoValue32*>(info)->value = answer;
    return 0u;
  });
  std::vector<uint32_t> types;
  m.on(READER_FUN_GET_PARAM, [&](FakeModule&, void*, void* info) -> uint32_t {
    auto* p = static_cast<TReaderInfoGetParam*>(info);
    types.push_back(p->type);
    if (p->type == 5) {
      p->u.value = 1u << 17;
      return 0;
    }
    return 50;
  });
  refresh();
  struct T {
    uint32_t answer, status;
  } cases[] = {{0x22, 0}, {0x10, 0}, {0x54, 0}, {0x25, 87}, {0x62, 87}, {0x05, 87}, {0x122, 87}};
  for (const T& c : cases) {
    answer = c.answer;
    uint32_t type = 0;
    EXPECT_EQ(rdr_password_type(&ctx, 0x20, &type), c.status) << std::hex << c.answer;
    if (c.status == 0) {
      EXPECT_EQ(type, c.answer);
    }
  }
  int exists = -1;
  EXPECT_EQ(rdr_exist_default_password(&ctx, 0x30, &exists), 87u);
  EXPECT_EQ(rdr_exist_default_password(&ctx, 0x10, &exists), 0u);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(rdr_exist_default_password(&ctx, 0x21, &exists), 0u);
  EXPECT_EQ(exists, 0);
  char buf[33];
  types.clear();
  EXPECT_EQ(rdr_get_default_password(&ctx, 0x10, buf, 32), 50u);
  EXPECT_EQ(types, (std::vector<uint32_t>{19, 18}));
  types.clear();
  EXPECT_EQ(rdr_get_default_password(&ctx, 0x20, buf, 32), 50u);
  EXPECT_EQ(types, (std::vector<uint32_t>{19, 18, 1}));
  EXPECT_EQ(rdr_get_default_password(&ctx, 0x20, nullptr, 32), 87u);
  EXPECT_EQ(rdr_get_default_password(&ctx, 0x20, buf, 0), 87u);
}

TEST_F(Rdr, AuthInfoAnswersAreChecked) {
  struct Case {
    uint32_t role_back;
    uint64_t min, max;
    uint32_t status;
  } cases[] = {{0x21, 4, 8, 0}, {0x22, 4, 8, 87}, {0x21, 9, 8, 87}};
  for (const Case& c : cases) {
    m.on(READER_FUN_GET_AUTH_INFO, [&](FakeModule&, void*, void* info) {
      auto* a = static_cast<TReaderInfoAuthInfo*>(info);
      a->role = c.role_back;
      a->b.min_len = c.min;
      a->a.max_len = c.max;
      a->request = 3;
      return 0u;
    });
    refresh();
    uint64_t mn = 0, mx = 0;
    uint32_t kind = 0;
    EXPECT_EQ(rdr_get_password_info(&ctx, 0x21, &mn, &mx, &kind, nullptr), c.status);
  }
  struct S {
    uint32_t paramset;
    uint8_t byte;
    uint32_t status;
  } sespake[] = {{15, 4, 0}, {16, 0, 87}, {1, 5, 87}};
  for (const S& c : sespake) {
    m.on(READER_FUN_GET_AUTH_INFO, [&](FakeModule&, void*, void* info) {
      auto* a = static_cast<TReaderInfoAuthInfo*>(info);
      EXPECT_EQ(a->request, 11u);
      a->paramset = c.paramset;
      a->b.byte = c.byte;
      a->value1 = 1;
      a->value2 = 2;
      return 0u;
    });
    refresh();
    uint32_t ps = 0, va = 0, vb = 0;
    uint8_t byte = 0;
    unsigned char b16[16];
    EXPECT_EQ(rdr_get_sespake_full(&ctx, 0x20, &ps, b16, &byte, &va, &vb), c.status);
    if (c.status == 0) {
      EXPECT_EQ(va, 2u);
      EXPECT_EQ(vb, 1u);
    }
  }
}

struct Stored : ::testing::Test {
  fwtest::Home home;
};

std::string config_files() {
  std::string all;
  for (const char* f : {"config.ini", "local.ini", "global.ini"})
    all += azu::test::read_file(std::string(support_home_dir()) + "/config/" + f);
  return all;
}

TEST_F(Stored, DefaultPasswordsAreSealedAndBoundToTheirKey) {
  const char* secret = "Sup3r-Secret-Passw0rd";
  ASSERT_EQ(rdr_passwd_default_set(nullptr, 0, "FLASH_KEY", "0x20", nullptr, secret), 0u);
  size_t len = 0;
  ASSERT_EQ(rdr_passwd_default_get(nullptr, 0, "FLASH_KEY", "0x20", nullptr, &len, nullptr), 0u);
  EXPECT_EQ(len, strlen(secret));
  std::string out(len + 1, '\0');
  ASSERT_EQ(rdr_passwd_default_get(nullptr, 0, "FLASH_KEY", "0x20", nullptr, &len, out.data()), 0u);
  EXPECT_STREQ(out.c_str(), secret);
  len = 3;
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "FLASH_KEY", "0x20", nullptr, &len, out.data()), 234u);
  // Neither the clear text nor a plain encoding of it is in the files.
  std::string files = config_files();
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_EQ(files.find("U3VwM3ItU2VjcmV0"), std::string::npos);  // Base64
  EXPECT_EQ(files.find("537570337"), std::string::npos);         // hex
  EXPECT_NE(files.find("v1:"), std::string::npos);
  // Machine-wide and per-user stores are separate; an absent key gives 2.
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 1, "FLASH_KEY", "0x20", nullptr, &len, nullptr), 2u);
  // A value copied to another key does not open.
  size_t tl = 0;
  ASSERT_EQ(support_registry_get_string("\\local\\KeyDevices\\passwords\\FLASH_KEY\\0x20\\passwd", nullptr, &tl), 0u);
  std::string text(tl, '\0');
  ASSERT_EQ(support_registry_get_string("\\local\\KeyDevices\\passwords\\FLASH_KEY\\0x20\\passwd", text.data(), &tl), 0u);
  ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\passwords\\OTHER\\0x20\\passwd", text.c_str()), 0u);
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "OTHER", "0x20", nullptr, &len, nullptr), 2u);
  // A "\" in a name part cannot address another carrier's key.
  ASSERT_EQ(rdr_passwd_default_set(nullptr, 0, "A\\B", nullptr, nullptr, "one"), 0u);
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "A", "B", nullptr, &len, nullptr), 2u);
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "A\\B", nullptr, nullptr, &len, nullptr), 0u);
  EXPECT_EQ(len, 3u);
  // Clearing.
  EXPECT_EQ(rdr_passwd_default_clear(nullptr, 0, "FLASH_KEY", "0x20", nullptr), 0u);
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "FLASH_KEY", "0x20", nullptr, &len, nullptr), 2u);
  EXPECT_EQ(rdr_passwd_default_clear(nullptr, 0, "NOPE", nullptr, nullptr), 0u);
  EXPECT_EQ(rdr_passwd_default_clear_all(0), 0u);
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "A\\B", nullptr, nullptr, &len, nullptr), 2u);
  EXPECT_EQ(rdr_passwd_default_clear_all(1), 0u);
  EXPECT_EQ(rdr_passwd_default_get(nullptr, 0, "x", nullptr, nullptr, nullptr, nullptr), 87u);
}

struct DefaultReader : ::testing::Test {
  fwtest::Home home;
  std::list<FakeModule> modules;
  TSupSysList_* list = nullptr;
  void TearDown() override { supsys_unregister_all(list, 1); }
};

TEST_F(DefaultReader, PerUserThenConfiguredThenFirst) {
  FakeModule& a = modules.emplace_back("alpha");
  FakeModule& b = modules.emplace_back("beta");
  carriers::fakes::register_getter("testrdr_reader_get_table", a);
  carriers::fakes::register_getter("testrdr2_reader_get_table", b);
  std::string readers =
      "[CONFIG\\KeyDevices\\testrdr]\nDLL = string:\"libtest.so\"\n[CONFIG\\KeyDevices\\testrdr\\Default]\n"
      "[CONFIG\\KeyDevices\\testrdr2]\nDLL = string:\"libtest.so\"\n[CONFIG\\KeyDevices\\testrdr2\\COM2]\n";
  struct Case {
    const char* name;
    const char* configured;  // \CONFIG\KeyDevices\default
    const char* per_user;    // \local\KeyDevices\default
    const char* want;
  } cases[] = {
      {"nothing set: the first reader", nullptr, nullptr, "beta"},
      {"configured names a reader", "ALPHA", nullptr, "alpha"},
      {"configured names none", "gamma", nullptr, "beta"},
      {"per-user wins", "alpha", "Beta_com2", "beta"},
      {"per-user names none", "alpha", "nope", "alpha"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg = readers;
    if (c.configured != nullptr) cfg += std::string("[CONFIG\\KeyDevices]\ndefault = string:\"") + c.configured + "\"\n";
    fwtest::write_config(cfg);
    support_registry_delete_param("\\local\\KeyDevices\\default");
    if (c.per_user != nullptr) {
      ASSERT_EQ(support_registry_put_string("\\local\\KeyDevices\\default", c.per_user), 0u);
    }
    supsys_unregister_all(list, 1);
    list = nullptr;
    ASSERT_EQ(rdr_register_start(&list), 0u);
    ASSERT_EQ(rdr_register_all(list), 0u);
    TSupSysContext_* got = nullptr;
    ASSERT_EQ(rdr_context_default_get(list, &got), 0u);
    char nick[256];
    supsys_nickname(got, nick);
    EXPECT_STREQ(nick, c.want);
    supsys_context_free(got);
  }
  // set then get gives the same reader
  TSupSysContext_* alpha = nullptr;
  ASSERT_EQ(supsys_parse_internal_name(list, "alpha", &alpha), 0u);
  ASSERT_EQ(rdr_context_default_set(alpha), 0u);
  supsys_context_free(alpha);
  TSupSysContext_* got = nullptr;
  ASSERT_EQ(rdr_context_default_get(list, &got), 0u);
  char nick[256];
  supsys_nickname(got, nick);
  EXPECT_STREQ(nick, "alpha");
  supsys_context_free(got);
  // An empty list: 0x8009001D.
  TSupSysList_* empty = nullptr;
  fwtest::write_config("");
  support_registry_delete_param("\\local\\KeyDevices\\default");
  ASSERT_EQ(rdr_register_start(&empty), 0u);
  EXPECT_EQ(rdr_context_default_get(empty, &got), 0x8009001Du);
  supsys_unregister_all(empty, 1);
}

}  // namespace
