// Manager settings, authentication positions, SESPAKE choice, client ids and reader lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <unistd.h>

#include "azu/status.h"
#include "azu/support/registry.h"
#include "carriers/supsys.h"
#include "kcar_test.h"

namespace {

using kcartest::Env;

TEST(manager, SettingsWithoutConfiguration) {
  Env env("");
  KCAR_CONTEXT* m = env.manager();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0u, m->cache_limit);
  EXPECT_EQ(10u, m->slot_count);
  EXPECT_EQ(0u, m->dynamic_readers);
  EXPECT_EQ(0, m->refresh_interval.sec);
  EXPECT_EQ(100000, m->refresh_interval.usec);
  EXPECT_EQ(0x3DA, m->auth_positions);
  EXPECT_EQ(2u, m->provider_type_filter);
  EXPECT_EQ(2u, m->default_header_version);
  EXPECT_EQ(5u, m->password_tries);
  EXPECT_EQ(0u, m->cache_disabled | m->saved_passwords_disabled | m->short_names | m->select_on_delete |
                    m->work_without_carrier | m->dtbs_display | m->no_file_mutexes | m->no_reader_search_window);
  EXPECT_EQ(0u, m->cache_passwords_disabled);
  EXPECT_EQ(0u, m->prefer_sespake.count);
  EXPECT_EQ(0u, m->banned_sespake.count);
  EXPECT_EQ(0u, m->password_policies.count);
  EXPECT_EQ(0u, current_cache_size());
}

TEST(manager, SettingsWithFullConfiguration) {
  Env env(
      "[config\\parameters]\ncached = long:1000\ndynamic_rdr_cache_size = long:3\ndynamic_readers = long:1\n"
      "dynamic_rdr_refresh_ms = long:2500\nContainerCacheDisable = long:1\nAuthPositions = long:0x31\n"
      "FilterEnumByProviderType = bool:0\nDefaultLegacyHeaderVersion = long:4\n"
      "show_select_window_on_delete = bool:1\nShortEncryptionContainerName = bool:1\n"
      "AllowWorkWithoutCarrier = bool:1\nEnableDTBSDisplay = long:7\ndisable_container_filemutexes = bool:1\n"
      "DisableFindReaderWindow = bool:1\nDefaultPreferSESPAKEParams = hex:090A0B\nBannedSESPAKEParams = hex:02\n"
      "DisableCachePasswords = long:3\nDisableSavedPasswords = long:9\n"
      "[config]\npassword_retry = long:7\n"
      "[config\\parameters\\PasswordPolicies]\nfirst = string:\"len>=8\"\nsecond = string:\"digits\"\n");
  KCAR_CONTEXT* m = env.manager();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(256u, m->cache_limit);
  EXPECT_EQ(3u, m->slot_count);
  EXPECT_EQ(1u, m->dynamic_readers);
  EXPECT_EQ(2, m->refresh_interval.sec);
  EXPECT_EQ(500000, m->refresh_interval.usec);
  EXPECT_EQ(1u, m->cache_disabled);
  EXPECT_EQ(0x3DE, m->auth_positions);
  EXPECT_EQ(0u, m->provider_type_filter);
  EXPECT_EQ(4u, m->default_header_version);
  EXPECT_EQ(1u, m->select_on_delete);
  EXPECT_EQ(1u, m->short_names);
  EXPECT_EQ(1u, m->work_without_carrier);
  EXPECT_EQ(1u, m->dtbs_display);
  EXPECT_EQ(1u, m->no_file_mutexes);
  EXPECT_EQ(1u, m->no_reader_search_window);
  ASSERT_EQ(3u, m->prefer_sespake.count);
  EXPECT_EQ(11u, m->prefer_sespake.ids[2]);
  ASSERT_EQ(1u, m->banned_sespake.count);
  EXPECT_EQ(3u, m->cache_passwords_disabled);
  EXPECT_EQ(1u, m->saved_passwords_disabled);
  EXPECT_EQ(7u, m->password_tries);
  ASSERT_EQ(2u, m->password_policies.count);
  EXPECT_STREQ("len>=8", static_cast<char*>(m->password_policies.first->elem));
  EXPECT_STREQ("digits", static_cast<char*>(m->password_policies.last->elem));
}

TEST(manager, SettingClamps) {
  struct Case {
    const char* ini;
    uint32_t cache, slots, dynamic;
    int64_t sec;
    int32_t usec;
    uint32_t cache_disabled, tries;
  } cases[] = {
      {"cached = long:-5\n", 0, 10, 0, 0, 100000, 0, 5},
      {"dynamic_rdr_cache_size = long:2000\n", 0, 10, 0, 0, 100000, 0, 5},
      {"dynamic_rdr_cache_size = long:-1\n", 0, 10, 0, 0, 100000, 0, 5},
      {"dynamic_readers = long:2\n", 0, 10, 0, 0, 100000, 0, 5},
      {"dynamic_rdr_refresh_ms = long:4000000\n", 0, 10, 0, 0, 100000, 0, 5},
      {"ContainerCacheDisable = long:2\n", 0, 10, 0, 0, 100000, 0, 5},
      {"cached = long:2\ndynamic_rdr_cache_size = long:0\n", 2, 0, 0, 0, 100000, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    Env env(std::string("[config\\parameters]\n") + c.ini + "[config]\npassword_retry = long:255\n");
    KCAR_CONTEXT* m = env.manager();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(c.cache, m->cache_limit);
    EXPECT_EQ(c.slots, m->slot_count);
    EXPECT_EQ(c.dynamic, m->dynamic_readers);
    EXPECT_EQ(c.sec, m->refresh_interval.sec);
    EXPECT_EQ(c.usec, m->refresh_interval.usec);
    EXPECT_EQ(c.cache_disabled, m->cache_disabled);
    EXPECT_EQ(c.tries, m->password_tries);
  }
}

TEST(manager, AuthPositionConversion) {
  const struct {
    uint32_t config;
    uint16_t internal;
  } cases[] = {{0, 0x3DA}, {0x31, 0x3DE}, {0x300, 0x3EA}, {0x11111, 0x156}, {0x33322, 0x3EA}};
  for (const auto& c : cases) EXPECT_EQ(c.internal, kcar_auth_positions_from_config(c.config)) << c.config;
}

TEST(manager, SetDefaultAuthPositionsValidatesAndStores) {
  Env env("");
  KCAR_CONTEXT* m = env.manager();
  ASSERT_NE(nullptr, m);
  // Position 3 at level 1 (bits 0-1), position 1 at level 3 (bits 4-5): refused, nothing changes.
  EXPECT_EQ(AZU_NTE_BAD_DATA, set_default_auth_positions(env.call(), 0x3D9));
  EXPECT_EQ(AZU_NTE_BAD_DATA, set_default_auth_positions(env.call(), 0x3FA));
  int32_t stored = 0;
  EXPECT_EQ(2u, support_registry_get_long("\\config\\parameters\\AuthPositions", &stored));
  EXPECT_EQ(0x3DA, m->auth_positions);
  // Empty positions take their defaults; the companion word is kept in memory only.
  ASSERT_EQ(0u, set_default_auth_positions(env.call(), 0x00050000u | 0x0C));  // position 2 level 3
  EXPECT_EQ(0x3DE, m->auth_positions);
  EXPECT_EQ(5, m->auth_companion);
  ASSERT_EQ(0u, support_registry_get_long("\\config\\parameters\\AuthPositions", &stored));
  EXPECT_EQ(0x33132, stored);
  EXPECT_EQ(0x3DE, kcar_auth_positions_from_config(static_cast<uint32_t>(stored)));

  uint32_t out = 0;
  get_start_auth_positions(env.call(), 0, &out);
  EXPECT_EQ(0x000503DEu, out);
  get_start_auth_positions(env.call(), 0x00400000u, &out);  // no cache: level 3 -> 2
  EXPECT_EQ(0x0005029Au, out);
  get_start_auth_positions(env.call(), 0x00200000u, &out);
  EXPECT_EQ(0x0005029Au, out);
  get_start_auth_positions(env.call(), PROV_FLAG_MACHINE_KEYSET, &out);
  EXPECT_EQ(0x0005029Au, out);
  uint32_t enabled = 9;
  get_cache_enable_flag(env.call(), 0, &enabled);
  EXPECT_EQ(1u, enabled);
  get_cache_enable_flag(env.call(), 0x00400000u, &enabled);
  EXPECT_EQ(0u, enabled);
}

TEST(manager, StartPositionsWithCacheDisabled) {
  Env env("[config\\parameters]\nContainerCacheDisable = long:1\n");
  ASSERT_NE(nullptr, env.manager());
  uint32_t out = 0;
  get_start_auth_positions(env.call(), 0, &out);
  EXPECT_EQ(0x29Au, out);
}

TEST(manager, SespakeListsAndChoice) {
  {
    Env env("[config\\parameters]\nDefaultPreferSESPAKEParams = hex:090A05\n");
    KCAR_CONTEXT* m = env.manager();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0u, m->prefer_sespake.count);  // byte 5: the whole list is empty, no error
    KCAR_SM_LIST pref, ban;
    init_prefer_list(m, &pref, 1);
    ASSERT_EQ(5u, pref.count);
    EXPECT_EQ(11u, pref.ids[0]);
    init_prefer_list(m, &pref, 0);
    ASSERT_EQ(4u, pref.count);
    EXPECT_EQ(9u, pref.ids[0]);
    init_ban_list(m, &ban);
    EXPECT_EQ(0u, ban.count);
  }
  Env env("");
  uint32_t p1[] = {9, 10}, b1[] = {10}, o1[] = {10, 11};
  KCAR_SM_LIST pref{p1, 2}, ban{b1, 1}, off{o1, 2}, none{nullptr, 0};
  LPCRYPT_PARAMS out = nullptr;
  ASSERT_EQ(0u, find_suitable_crypt_params(env.call(), &pref, &ban, &off, &out));
  EXPECT_STREQ("1.2.643.7.1.2.1.2.3", out->oid_text);  // 11: the 512-bit set C
  KCAR_SM_LIST plain;
  init_prefer_list(nullptr, &plain, 0);
  uint32_t o2[] = {2};
  KCAR_SM_LIST off2{o2, 1};
  ASSERT_EQ(0u, find_suitable_crypt_params(env.call(), &none, &none, &off2, &out));
  EXPECT_STREQ("1.2.643.2.2.35.1", out->oid_text);
  uint32_t o3[] = {10};
  KCAR_SM_LIST off3{o3, 1};
  EXPECT_EQ(AZU_SCARD_E_CARD_UNSUPPORTED, find_suitable_crypt_params(env.call(), &pref, &ban, &off3, &out));
}

TEST(manager, ClientIdentifiers) {
  Env env("");
  CONTAINER_HANDLE* h = env.p->handle(0);
  init_carrier_session_id(h);
  ASSERT_NE(0u, h->client_id);
  std::string bytes = std::to_string(getuid());
  uint32_t pid = static_cast<uint32_t>(getpid());
  bytes.append(reinterpret_cast<const char*>(&pid), 4);
  EXPECT_EQ(kcar_crc32(bytes.data(), bytes.size()), h->client_id);
  uint64_t first = h->client_id;
  init_carrier_session_id(h);  // set once
  EXPECT_EQ(first, h->client_id);
  EXPECT_EQ(0xCBF43926u, kcar_crc32("123456789", 9));
  init_carrier_session_id(nullptr);

  // Level 2: the 12-byte context information with 0x4321.
  Env e2("", 2);
  unsigned char info[12] = {0x21, 0x43, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  e2.p->prov()->context_info = info;
  e2.p->prov()->context_info_len = 12;
  CONTAINER_HANDLE* h2 = e2.p->handle(0);
  init_carrier_session_id(h2);
  EXPECT_EQ(0x0807060504030201ull, h2->client_id);
  unsigned char zero[12] = {0x21, 0x43, 0, 0};
  e2.p->prov()->context_info = zero;
  CONTAINER_HANDLE* h3 = e2.p->handle(0);
  init_carrier_session_id(h3);
  EXPECT_EQ(1u, h3->client_id);
  unsigned char other[12] = {0x22, 0x43};
  e2.p->prov()->context_info = other;
  CONTAINER_HANDLE* h4 = e2.p->handle(0);
  init_carrier_session_id(h4);
  EXPECT_EQ(0u, h4->client_id);  // tried again next time
}

TEST(manager, TwoThreadsCreateOneManager) {
  Env env("");
  std::vector<std::thread> ts;
  KCAR_CONTEXT* seen[2] = {};
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      RZ_CALL_CTX_ c;
      rInitCallCtx(&c, env.p->prov(), nullptr, 0);
      if (init_carrier_context(&c)) seen[i] = env.p->prov()->manager;
      rDoneCallCtx(&c);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_NE(nullptr, seen[0]);
  EXPECT_EQ(seen[0], seen[1]);
}

std::vector<std::string> nicknames(KCAR_RDR_SLOT* s) {
  std::vector<std::string> v;
  TSupSysFind_* f = nullptr;
  if (supsys_find_open(s->list, &f) != 0) return v;
  TSupSysContext_* c = nullptr;
  while (supsys_find_next(f, &c) == 0) {
    char nick[256] = {};
    supsys_nickname(c, nick);
    v.push_back(nick);
    supsys_context_free(c);
  }
  supsys_find_close(f);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(manager, StaticReaderLists) {
  Env env;
  ASSERT_NE(nullptr, env.manager());
  KCAR_RDR_SLOT* a = nullptr;
  KCAR_RDR_SLOT* b = nullptr;
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), "HSM", nullptr, &a));
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &b));
  EXPECT_EQ(a, b);  // slot 0, the requested reader is ignored
  EXPECT_EQ((std::vector<std::string>{"HDIMAGE"}), nicknames(a));
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), a));
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), b));
}

TEST(manager, StaticModeWithoutSlotsUsesPrivateLists) {
  // With no slot array every open used to fail with 87, so no container could be opened.
  Env env(std::string(kcartest::kStores) + "[config\\parameters]\ndynamic_rdr_cache_size = long:0\n");
  ASSERT_NE(nullptr, env.manager());
  KCAR_RDR_SLOT* a = nullptr;
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &a));
  EXPECT_EQ((std::vector<std::string>{"HDIMAGE"}), nicknames(a));
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), a));  // freed (ASan checks)
}

TEST(manager, DynamicReaderLists) {
  Env env(std::string(kcartest::kStores) +
          "[CONFIG\\KeyDevices\\HSM]\nDLL = string:\"librdrfat12.so\"\n[CONFIG\\KeyDevices\\HSM\\Default]\n"
          "[config\\parameters]\ndynamic_readers = long:1\ndynamic_rdr_cache_size = long:1\n");
  KCAR_CONTEXT* m = env.manager();
  ASSERT_NE(nullptr, m);
  KCAR_RDR_SLOT* a = nullptr;
  KCAR_RDR_SLOT* b = nullptr;
  KCAR_RDR_SLOT* r = nullptr;
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &a));
  EXPECT_EQ(&m->slots[0], a);
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &b));  // all in use: private
  EXPECT_NE(a, b);
  EXPECT_EQ((std::vector<std::string>{"HDIMAGE", "HSM"}), nicknames(b));
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), "hsm", nullptr, &r));  // requested reader only
  EXPECT_EQ((std::vector<std::string>{"HSM"}), nicknames(r));
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), r));
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), b));
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), a));
  EXPECT_EQ(0, kcar_close_rdr_list(env.call(), a));  // twice: not in use any more
  // Reuse keeps the registered list; a forced refresh runs the extended registration.
  ASSERT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &a));
  a->force_refresh = 1;
  EXPECT_EQ(1, kcar_refresh_rdr_list(env.call(), a));
  EXPECT_EQ(0u, a->force_refresh);
  EXPECT_EQ(1, kcar_close_rdr_list(env.call(), a));
  // A requested reader that is not configured.
  Env none(std::string("[config\\parameters]\ndynamic_readers = long:1\n"));
  ASSERT_NE(nullptr, none.manager());
  EXPECT_EQ(AZU_NTE_KEYSET_ENTRY_BAD, kcar_open_rdr_list(none.call(), "REGISTRY", nullptr, &r));
}

}  // namespace
