// Saved passwords: policies by position, the process store's keys and encryption, forgetting, and
// the session key made once by concurrent first saves.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "azu/status.h"

namespace authtest {
namespace {

// Saves passwords under different policies and checks where they end up: nowhere (1), in the
// carrier context (2) or encrypted in the process store (3). The store is the manager's
// passwords_tree, shared by the contexts of one provider, and its keys are built from the carrier
// or the container. Tests therefore save under one identity, change it and look the password up
// again. The policies of positions 2 and 3 sit in the low bits of auth_positions[1], two bits
// each: 0xC puts position 2 in the store, 0x3 position 3.
class saved_passwords : public AuthCar {
 protected:
  // Two pointers share the one string, so both must be moved to the new copy; otherwise
  // container_name would point at freed memory.
  void rename_container(const char* name) {
    rFreeMemory(car->c, st()->names->name);
    st()->names->name = kcar_strdup(car->c, name);
    cp()->container_name = st()->names->name;
  }
  KCAR_CONTEXT* mgr() { return prov()->manager; }
};

TEST_F(saved_passwords, PoliciesKeepWhereTheyShould) {
  card("1234", "87654321");
  struct {
    const char* what;
    uint32_t code, policy;
    bool kept_in_context, in_store;
  } cases[] = {
      {"policy 1 keeps nothing", 0x12, 1, false, false},
      {"policy 2 in the context", 0x12, 2, true, false},
      {"policy 3 in the store", 0x12, 3, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Both places are emptied before each row, so the count of 1 or 0 and the kept slot belong to
    // this row alone.
    ASSERT_EQ(0u, clear_password_cache(c(), mgr()));
    DeleteMyPasswordStatus(c(), cp(), k.code);
    save(k.code, "secret", k.policy);
    // Slot 0 is position 1, the one that code 0x12 belongs to.
    EXPECT_EQ(k.kept_in_context, st()->kept[0] != nullptr);
    EXPECT_EQ(k.in_store ? 1u : 0u, mgr()->passwords_tree.count);
  }
  // With 0 instead of 1, 2 or 3 the save is refused. The lambda frees the entry before the result
  // is compared.
  EXPECT_EQ(AZU_NTE_BAD_KEY_STATE, [&] {
    KCAR_PASSWORD_ENTRY* e = nullptr;
    CreateNewPassword(c(), cp(), 0x12, "x1234", &e);
    uint32_t r = SetMyPasswordEx(c(), prov(), cp(), e, 0);
    DeletePasswordEntry(c(), e);
    return r;
  }());
}

TEST_F(saved_passwords, StoreKeysBindCardPinsToTheCarrierAndPasswordsToTheContainer) {
  card("1234");
  st()->auth_positions[1] = static_cast<uint16_t>((st()->auth_positions[1] & ~0xFu) | 0xF);  // positions 2, 3: store
  save(0x22, "1234");
  save(0x30, "container");
  // After the rename the card PIN is still found, as its key doesn't contain the container name,
  // while the container password is missed. Renaming back to "c1" finds it again, so it was only
  // out of reach and not deleted.
  rename_container("c2");
  EXPECT_EQ("1234", saved(0x22));
  EXPECT_EQ("<none>", saved(0x30));
  rename_container("c1");
  EXPECT_EQ("container", saved(0x30));
  // The value is kept encrypted.
  for (car_tree_node_* n = car_tree_enum_next(&mgr()->passwords_tree, nullptr, 1); n != nullptr;
       n = car_tree_enum_next(&mgr()->passwords_tree, n, 0)) {
    auto* e = static_cast<KCAR_PASSWORD_ENTRY*>(n->value);
    // The whole text field is searched, because plain text could stand at any offset.
    EXPECT_EQ(nullptr, memmem(e->text, sizeof(e->text), "1234", 4)) << static_cast<const char*>(n->key);
    EXPECT_EQ(nullptr, memmem(e->text, sizeof(e->text), "container", 9));
  }
  // Provider parameter 126 on a handle without a container forgets every saved password.
  CONTAINER_HANDLE* h = car->env.p->handle(0);
  ASSERT_TRUE(kcar_clear_passwd(c(), h, 0x2000));
  EXPECT_EQ("<none>", saved(0x22));
}

TEST_F(saved_passwords, UniqueTailSharesPasswordsBetweenCarriers) {
  card("1234");
  st()->auth_positions[1] = static_cast<uint16_t>(st()->auth_positions[1] | 0xC);
  st()->auth_flags |= KCAR_AUTH_UNIQUE_TAIL;
  // Only the tail "0042" enters the key, so the PIN saved for "first_0042" is found for
  // "second_0042". Without the flag the full name counts and the lookup finds nothing.
  st()->names->unique = kcar_strdup(car->c, "first_0042");
  save(0x22, "1234");
  rFreeMemory(car->c, st()->names->unique);
  st()->names->unique = kcar_strdup(car->c, "second_0042");
  EXPECT_EQ("1234", saved(0x22));
  st()->auth_flags &= ~KCAR_AUTH_UNIQUE_TAIL;
  EXPECT_EQ("<none>", saved(0x22));
}

TEST_F(saved_passwords, StorePolicyNeedsTheReaderToAllowIt) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "support flag 1" : "no support flag 1");
    TearDown();
    SetUp();
    carrier([&](testcar::Carrier& c) {
      c.password_flags = 0x4 | 0x8;
      c.role_codes = {{0x30, 0x30}, {0x40, 0x42}};
      // Counted from the top bit, 0xC0 sets flags 0 and 1 and 0x80 only flag 0. Without flag 1 the
      // store policy 3 falls back to 2, which keeps the password in the context.
      c.support_flags = allowed ? 0xC0 : 0x80;  // flags counted from the top bit
    });
    EXPECT_EQ(allowed ? 3u : 2u, password_policy_of(cp(), 0x42));
  }
}

TEST_F(saved_passwords, ForgettingTheMainPositionEmptiesTheStoreWhateverItsPolicy) {
  software("pw");
  ASSERT_EQ(2u, password_policy_of(cp(), 0x30));
  // Saved under policy 3 although the position's own policy is 2. Forgetting must not rely on the
  // configured policy, or this entry would stay in the store.
  save(0x30, "pw", 3);
  ASSERT_EQ(1u, mgr()->passwords_tree.count);
  EXPECT_EQ(0u, DeleteMyPasswordStatus(c(), cp(), 0x30));
  EXPECT_EQ(0u, mgr()->passwords_tree.count);
  EXPECT_EQ("<none>", saved(0x30));
}

TEST_F(saved_passwords, ConcurrentFirstSavesMakeOneKey) {
  software(nullptr);
  // The race exists only while the manager has no key, so this is a precondition.
  ASSERT_FALSE(kcar_has_password_key(mgr()));
  constexpr int kThreads = 8;
  std::vector<KCAR_CURRENT_PARAMS*> contexts(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    CARRIER_NAMES n{};
    // Distinct container names give distinct store keys; with equal names the saves would
    // overwrite each other and the count of 8 would fail.
    std::string name = "t" + std::to_string(i);
    n.name = name.data();
    std::strcpy(n.media_type, "TESTCAR");
    ASSERT_EQ(0u, create_new_current_params(car->c, 0, nullptr, &n, nullptr, nullptr, 0x3DA, &contexts[i]));
    kstate(contexts[i])->auth_positions[1] |= 0x3u;  // the container password in the process store
  }
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      RZ_CALL_CTX_ call{};
      rInitCallCtx(&call, prov(), nullptr, 0);
      KCAR_PASSWORD_ENTRY* e = nullptr;
      std::string text = "secret-" + std::to_string(i);
      if (CreateNewPassword(&call, contexts[i], 0x30, text.c_str(), &e) != 0) ++failures;
      // Counted even after a failed create, otherwise the other threads would wait forever. The
      // loop below holds all eight back so that their first saves coincide.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      if (SetMyPasswordEx(&call, prov(), contexts[i], e, 3) != 0) ++failures;
      DeletePasswordEntry(&call, e);
      rDoneCallCtx(&call);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(static_cast<uint64_t>(kThreads), mgr()->passwords_tree.count);
  // Every entry opens under the one key the manager keeps.
  for (int i = 0; i < kThreads; ++i) {
    KCAR_PASSWORD_ENTRY* e = nullptr;
    // Had two threads each made a key, entries encrypted under the one that was not kept could not
    // be read back here.
    ASSERT_EQ(0u, GetMyPasswordEntry(c(), prov(), contexts[i], 0x30, &e));
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ(("secret-" + std::to_string(i)).c_str(), e->text);
    DeletePasswordEntry(c(), e);
  }
  entry([&] {
    for (KCAR_CURRENT_PARAMS* x : contexts) {
      kcar_op_lock(x);
      delete_current_params(car->c, x, 0, 1);
    }
    return 0;
  });
}

}  // namespace
}  // namespace authtest
