// Closing contexts through the cache: what stays, what goes, copies and the same-container test.
#include <gtest/gtest.h>

#include <cstring>

#include "azu/status.h"
#include "kcar/lifecycle.h"
#include "kcar_test.h"

namespace {

using kcartest::Env;

KCAR_CURRENT_PARAMS* make(Env& env, const char* name) {
  CARRIER_NAMES n{};
  n.name = const_cast<char*>(name);
  std::strcpy(n.media_type, "HDIMAGE");
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_EQ(0u, create_new_current_params(env.call(), 0, nullptr, &n, nullptr, nullptr, 0x3DA, &cp));
  return cp;
}

KCAR_CURRENT_PARAMS* put(Env& env, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CURRENT_PARAMS* shared = nullptr;
  EXPECT_EQ(0u, put_current_params_to_cache(env.call(), env.p->prov()->manager, cp, &shared));
  return shared;
}

TEST(cache, CloseRules) {
  Env env(std::string(kcartest::kStores) + "[config\\parameters]\ncached = long:1\n");
  ASSERT_NE(nullptr, env.manager());
  CONTAINER_HANDLE* h = env.p->handle(0);
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_close(env.call(), h, nullptr));
  KCAR_CURRENT_PARAMS* a = put(env, make(env, "road"));
  // A second handle on the same container shares the context.
  KCAR_CURRENT_PARAMS* same = kcar_get_same_params(env.call(), a);
  EXPECT_EQ(a, same);
  EXPECT_EQ(2, kstate(a)->use_count);
  EXPECT_EQ(KCAR_CONTEXT_STAYS, kcar_close(env.call(), h, a));  // still held
  EXPECT_EQ(KCAR_CONTEXT_STAYS, kcar_close(env.call(), h, a));  // idle in the cache
  EXPECT_EQ(0, kstate(a)->use_count);
  // Without the cache the context goes at once.
  KCAR_CURRENT_PARAMS* b = make(env, "uncached");
  CONTAINER_HANDLE* nocache = env.p->handle(0x00400000u);
  EXPECT_EQ(0u, kcar_close(env.call(), nocache, b));
  // A context the cache does not know is destroyed (2 is never an error of a close).
  KCAR_CURRENT_PARAMS* c = make(env, "stray");
  EXPECT_EQ(0u, kcar_close(env.call(), h, c));
  // A copy of a cached context is given back and the cached one counted down.
  KCAR_CURRENT_PARAMS* held = put(env, make(env, "road2"));
  ASSERT_EQ(1, kstate(held)->use_count);
  KCAR_CURRENT_PARAMS* copy = make(env, "road2");
  EXPECT_EQ(0u, close_carrier_with_cache(env.call(), copy));
  EXPECT_EQ(0, kstate(held)->use_count);
  // Deleting a context without a container is refused.
  KCAR_CURRENT_PARAMS* bare = make(env, nullptr);
  kstate(bare)->names->name_flags |= KCAR_NAME_NO_CONTAINER;
  KCAR_CLOSE_RULES remove{1, 1, 1, 0};
  EXPECT_EQ(AZU_SCARD_E_NO_CONTAINER, close_carrier_internal(env.call(), h, bare, 0, &remove));
  delete_current_params(env.call(), bare, 0, 0);
  // A new key set never written has nothing to delete.
  KCAR_CURRENT_PARAMS* fresh = make(env, "fresh");
  kstate(fresh)->container_state = KCAR_CSTATE_NEW;
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, close_carrier_internal(env.call(), h, fresh, 0, &remove));
}

}  // namespace
