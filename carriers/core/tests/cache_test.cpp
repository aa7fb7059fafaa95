// Carrier contexts and the per-user context cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "azu/status.h"
#include "kcar/context.h"
#include "kcar_test.h"

namespace {

using kcartest::Env;

KCAR_CURRENT_PARAMS* make(Env& env, const char* name, uint32_t flags = 0, const char* folder = nullptr,
                          bool no_container = false) {
  CARRIER_NAMES n{};
  n.name = const_cast<char*>(name);
  n.folder = const_cast<char*>(folder);
  std::strcpy(n.media_type, "HDIMAGE");
  if (no_container) n.name_flags = KCAR_NAME_NO_CONTAINER;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_EQ(0u, create_new_current_params(env.call(), flags, nullptr, &n, nullptr, nullptr, 0x3DA, &cp));
  return cp;
}

// Opens through the cache: a shared context, or this one put in.
KCAR_CURRENT_PARAMS* open_cached(Env& env, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CONTEXT* m = env.p->prov()->manager;
  if (KCAR_CURRENT_PARAMS* found = find_current_params_in_cache(env.call(), m, cp)) {
    delete_current_params(env.call(), cp, 0, 0);
    return found;
  }
  KCAR_CURRENT_PARAMS* shared = nullptr;
  EXPECT_EQ(0u, put_current_params_to_cache(env.call(), m, cp, &shared));
  if (shared != cp) delete_current_params(env.call(), cp, 0, 0);
  return shared;
}

// Closes one holder; deletes the context when the cache let it go.
uint32_t close_cached(Env& env, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CLOSE_RULES rules{0, 1, 1, 1};
  int freed = 0;
  KCAR_CURRENT_PARAMS* cached = nullptr;
  uint32_t rc = remove_current_params_from_cache(env.call(), env.p->prov()->manager, cp, &rules, &freed, &cached);
  if (rc == 0 && freed) {
    kcar_op_lock(cached);
    delete_current_params(env.call(), cached, 1, 1);
  }
  return rc;
}

KCAR_USER_CACHE* record(Env& env, const char* id) {
  void* v = nullptr;
  car_tree_find_val(&env.p->prov()->manager->cache_tree, id, &v);
  return static_cast<KCAR_USER_CACHE*>(v);
}

std::vector<KCAR_CURRENT_PARAMS*> idle(KCAR_USER_CACHE* r) {
  std::vector<KCAR_CURRENT_PARAMS*> v;
  for (auto* n = r->idle.first; n; n = n->next) v.push_back(static_cast<KCAR_CACHE_ENTRY*>(n->elem)->cp);
  return v;
}

std::string cached_config(int limit) {
  return std::string(kcartest::kStores) + "[config\\parameters]\ncached = long:" + std::to_string(limit) + "\n";
}

TEST(cache, SharingAndHolders) {
  Env env(cached_config(2));
  ASSERT_NE(nullptr, env.manager());
  KCAR_CURRENT_PARAMS* a = open_cached(env, make(env, "road"));
  KCAR_CURRENT_PARAMS* b = open_cached(env, make(env, "road"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, kstate(a)->use_count);
  KCAR_CURRENT_PARAMS* other = open_cached(env, make(env, "other"));
  EXPECT_NE(a, other);
  // A machine key set of the same name is another user's record.
  KCAR_CURRENT_PARAMS* machine = open_cached(env, make(env, "road", PROV_FLAG_MACHINE_KEYSET));
  EXPECT_NE(a, machine);
  EXPECT_EQ('M', kstate(machine)->user_identity[0]);
  EXPECT_EQ(0u, close_cached(env, a));
  EXPECT_EQ(1, kstate(a)->use_count);
  KCAR_USER_CACHE* rec = record(env, kstate(a)->user_identity);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(2u, rec->in_use.count);
  EXPECT_EQ(0u, close_cached(env, b));
  EXPECT_EQ((std::vector<KCAR_CURRENT_PARAMS*>{a}), idle(rec));
  // Found again while idle: back in use.
  KCAR_CURRENT_PARAMS* again = open_cached(env, make(env, "road"));
  EXPECT_EQ(a, again);
  EXPECT_EQ(0u, rec->idle.count);
  EXPECT_EQ(0u, close_cached(env, again));
  EXPECT_EQ(0u, close_cached(env, other));
  EXPECT_EQ(0u, close_cached(env, machine));
  // Not in the cache.
  KCAR_CURRENT_PARAMS* stray = make(env, "stray");
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, close_cached(env, stray));
  delete_current_params(env.call(), stray, 0, 0);
}

TEST(cache, EvictionOrderAndLimitZero) {
  Env env(cached_config(2));
  ASSERT_NE(nullptr, env.manager());
  KCAR_CURRENT_PARAMS* c1 = open_cached(env, make(env, "c1"));
  KCAR_CURRENT_PARAMS* c2 = open_cached(env, make(env, "c2"));
  KCAR_CURRENT_PARAMS* c3 = open_cached(env, make(env, "c3"));
  KCAR_USER_CACHE* rec = record(env, kstate(c1)->user_identity);
  EXPECT_EQ(0u, close_cached(env, c1));
  EXPECT_EQ(0u, close_cached(env, c2));
  EXPECT_EQ((std::vector<KCAR_CURRENT_PARAMS*>{c2, c1}), idle(rec));
  EXPECT_EQ(0u, close_cached(env, c3));  // c1, the first idled, is destroyed
  EXPECT_EQ((std::vector<KCAR_CURRENT_PARAMS*>{c3, c2}), idle(rec));
  // Closing an idle context again is a logic error and changes nothing.
  azu::test::TraceCapture trace;
  KCAR_CLOSE_RULES rules{0, 1, 1, 1};
  int freed = 0;
  KCAR_CURRENT_PARAMS* cached = nullptr;
  EXPECT_EQ(AZU_NTE_FAIL, remove_current_params_from_cache(env.call(), env.p->prov()->manager, c3, &rules, &freed, &cached));
  EXPECT_TRUE(trace.contains("Internal cache logic error: 0x80090020"));
  EXPECT_EQ(2u, rec->idle.count);
  // Resize to 0 destroys every idle context of the record.
  EXPECT_EQ(0u, sync_current_params_cache_by_size(env.call(), kstate(c3)->user_identity, env.p->prov()->manager, 0));
  EXPECT_EQ(0u, rec->idle.count);
  EXPECT_EQ(0u, rec->limit);
  // With limit 0 a close destroys the context at once.
  KCAR_CURRENT_PARAMS* c4 = open_cached(env, make(env, "c4"));
  EXPECT_EQ(0u, close_cached(env, c4));
  EXPECT_EQ(0u, rec->idle.count);
  EXPECT_EQ(0u, rec->in_use.count);
}

TEST(cache, ResizeAllOfOneKind) {
  Env env(cached_config(5));
  ASSERT_NE(nullptr, env.manager());
  for (const char* n : {"a", "b", "c"}) close_cached(env, open_cached(env, make(env, n)));
  for (const char* n : {"a", "b"}) close_cached(env, open_cached(env, make(env, n, PROV_FLAG_MACHINE_KEYSET)));
  char uid[128] = "U";
  KCAR_CURRENT_PARAMS* probe = make(env, "x");
  std::strcpy(uid, kstate(probe)->user_identity);
  delete_current_params(env.call(), probe, 0, 0);
  EXPECT_EQ(0u, sync_all_caches_by_size(env.call(), env.p->prov()->manager, 'U', 1));
  EXPECT_EQ(1u, record(env, uid)->idle.count);
  uid[0] = 'M';
  EXPECT_EQ(2u, record(env, uid)->idle.count);
}

TEST(cache, NoContainerProbeMatchesOnlyNoContainerContexts) {
  Env env(cached_config(2));
  ASSERT_NE(nullptr, env.manager());
  KCAR_CURRENT_PARAMS* named = open_cached(env, make(env, "road"));
  KCAR_CURRENT_PARAMS* folder = open_cached(env, make(env, nullptr, 0, "road.000"));
  KCAR_CURRENT_PARAMS* probe = make(env, nullptr, 0, nullptr, true);
  EXPECT_EQ(nullptr, find_current_params_in_cache(env.call(), env.p->prov()->manager, probe));
  KCAR_CURRENT_PARAMS* bare = open_cached(env, probe);
  EXPECT_EQ(probe, bare);
  KCAR_CURRENT_PARAMS* probe2 = make(env, nullptr, 0, nullptr, true);
  EXPECT_EQ(bare, find_current_params_in_cache(env.call(), env.p->prov()->manager, probe2));
  delete_current_params(env.call(), probe2, 0, 0);
  close_cached(env, bare);
  // The folder probe finds the folder context; the type must agree ignoring case.
  KCAR_CURRENT_PARAMS* fp = make(env, nullptr, 0, "road.000");
  std::strcpy(kstate(fp)->names->media_type, "hdimage");
  EXPECT_EQ(folder, find_current_params_in_cache(env.call(), env.p->prov()->manager, fp));
  std::strcpy(kstate(fp)->names->media_type, "TOKEN");
  EXPECT_EQ(nullptr, find_current_params_in_cache(env.call(), env.p->prov()->manager, fp));
  delete_current_params(env.call(), fp, 0, 0);
  for (auto* c : {bare, folder, folder, named}) close_cached(env, c);
}

TEST(cache, ContainerMutexNames) {
  CARRIER_NAMES n{};
  n.name = const_cast<char*>("road");
  EXPECT_EQ("88b93850-eea8-48a8-b6b7-be67dfafc220_road",
            kcar_container_mutex_name(PROV_FLAG_MACHINE_KEYSET, 4, "M1000", &n));
  EXPECT_EQ("5a189306-c591-40ef-97f7-1693c008c9bf_road", kcar_container_mutex_name(0, 3, "U1000", &n));
  EXPECT_EQ("5a189306-c591-40ef-97f7-1693c008c9bf_U1000_road", kcar_container_mutex_name(0, 4, "U1000", &n));
  CARRIER_NAMES f{};
  std::strcpy(f.media_type, "TOKEN");
  f.unique = const_cast<char*>("0A1B");
  f.folder = const_cast<char*>("alpha.000");
  EXPECT_EQ("5a189306-c591-40ef-97f7-1693c008c9bf_TOKEN_0A1B_alpha.000", kcar_container_mutex_name(0, 1, "U1", &f));
  std::string longname(1500, 'x');
  longname[1500 - 1023] = 'Q';
  n.name = longname.data();
  std::string m = kcar_container_mutex_name(0, 1, "U1", &n);
  EXPECT_EQ(1023u, m.size());
  EXPECT_EQ('Q', m[0]);
  // The context opens its named mutex under that name.
  Env env("");
  KCAR_CURRENT_PARAMS* cp = make(env, longname.c_str());
  ASSERT_NE(nullptr, cp);
  EXPECT_EQ(m, kstate(cp)->mutex_name);
  delete_current_params(env.call(), cp, 0, 0);
}

TEST(cache, IdentityAndRemake) {
  Env env("");
  char* id = nullptr;
  ASSERT_EQ(0u, makeSID(env.call(), PROV_FLAG_MACHINE_KEYSET, nullptr, &id));
  EXPECT_EQ('M', id[0]);
  EXPECT_STREQ(std::to_string(getuid()).c_str(), id + 1);
  rFreeMemory(env.call(), id);
  ASSERT_EQ(0u, makeSID(env.call(), 0, "Ugiven", &id));
  EXPECT_STREQ("Ugiven", id);
  rFreeMemory(env.call(), id);
  char* none = reinterpret_cast<char*>(1);
  EXPECT_EQ(0u, copySID(env.call(), nullptr, &none));
  EXPECT_EQ(nullptr, none);

  KCAR_CURRENT_PARAMS* cp = make(env, "road");
  ASSERT_NE(nullptr, cp);
  KCAR_CURRENT_PARAMS* old = cp;
  ASSERT_EQ(0u, remake_current_params(env.call(), 0, &cp));
  EXPECT_NE(old, cp);
  EXPECT_EQ(nullptr, kstate(cp)->names->name);
  EXPECT_EQ(0x3DAu, kstate(cp)->auth_positions[0]);
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, remake_current_params(env.call(), 0, nullptr));
  delete_current_params(env.call(), cp, 0, 0);
}

TEST(cache, ManyThreadsOpenAndCloseOneContainer) {
  Env env(cached_config(4));
  ASSERT_NE(nullptr, env.manager());
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      RZ_CALL_CTX_ c;
      rInitCallCtx(&c, env.p->prov(), nullptr, 0);
      KCAR_CONTEXT* m = env.p->prov()->manager;
      for (int i = 0; i < 200; ++i) {
        CARRIER_NAMES n{};
        n.name = const_cast<char*>("shared");
        std::strcpy(n.media_type, "HDIMAGE");
        KCAR_CURRENT_PARAMS* cp = nullptr;
        if (create_new_current_params(&c, 0, nullptr, &n, nullptr, nullptr, 0x3DA, &cp) != 0) {
          ++bad;
          continue;
        }
        KCAR_CURRENT_PARAMS* use = find_current_params_in_cache(&c, m, cp);
        if (use == nullptr) {
          KCAR_CURRENT_PARAMS* shared = nullptr;
          if (put_current_params_to_cache(&c, m, cp, &shared) != 0) ++bad;
          use = shared;
        }
        if (use != cp) delete_current_params(&c, cp, 0, 0);
        if (use == nullptr) continue;
        kcar_op_lock(use);  // an operation on the shared context
        kcar_op_unlock(use);
        KCAR_CLOSE_RULES rules{0, 1, 1, 1};
        int freed = 0;
        KCAR_CURRENT_PARAMS* cached = nullptr;
        if (remove_current_params_from_cache(&c, m, use, &rules, &freed, &cached) != 0) ++bad;
        if (freed) {
          kcar_op_lock(cached);
          delete_current_params(&c, cached, 1, 1);
        }
      }
      rDoneCallCtx(&c);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(0, bad.load());
  KCAR_CURRENT_PARAMS* probe = make(env, "shared");
  KCAR_USER_CACHE* rec = record(env, kstate(probe)->user_identity);
  delete_current_params(env.call(), probe, 0, 0);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(0u, rec->in_use.count);
  ASSERT_EQ(1u, rec->idle.count);
  EXPECT_EQ(0, kstate(static_cast<KCAR_CACHE_ENTRY*>(rec->idle.first->elem)->cp)->use_count);
}

TEST(cache, EvictionWaitsForAnOperationOnTheVictim) {
  Env env(cached_config(1));
  ASSERT_NE(nullptr, env.manager());
  KCAR_CURRENT_PARAMS* victim = open_cached(env, make(env, "victim"));
  EXPECT_EQ(0u, close_cached(env, victim));  // idle
  std::atomic<bool> in_op{false}, done{false};
  // An operation in progress on the idle context (as a lookup racing the eviction would hold it).
  std::thread op([&] {
    kcar_op_lock(victim);
    in_op = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kstate(victim)->auto_close = 7;  // still alive here
    done = true;
    kcar_op_unlock(victim);
  });
  while (!in_op) std::this_thread::yield();
  KCAR_CURRENT_PARAMS* next = open_cached(env, make(env, "next"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0u, close_cached(env, next));  // evicts the victim: waits for its operation
  EXPECT_TRUE(done.load());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  op.join();
}

}  // namespace
