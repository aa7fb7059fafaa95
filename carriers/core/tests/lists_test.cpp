// Lists, trees and dictionaries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "azu/status.h"
#include "kcar/lists.h"

namespace {

struct Ctx {
  RZ_CALL_CTX_ c;
  Ctx() { rInitCallCtx(&c, nullptr, nullptr, 0); }
  ~Ctx() { rDoneCallCtx(&c); }
};

int g_destroyed = 0;
void count_destroy(RZ_CALL_CTX_*, void*) { ++g_destroyed; }

std::vector<intptr_t> walk(const car_list_& l) {
  std::vector<intptr_t> v;
  for (auto* n = l.first; n; n = n->next) v.push_back(reinterpret_cast<intptr_t>(n->elem));
  return v;
}

void* iv(intptr_t i) { return reinterpret_cast<void*>(i); }

TEST(lists, ListOrderEraseMoveAndClear) {
  Ctx ctx;
  car_list_ a, b;
  car_list_init(&a, count_destroy);
  car_list_init(&b, count_destroy);
  ASSERT_EQ(0u, car_list_push_back(&ctx.c, &a, iv(2)));
  ASSERT_EQ(0u, car_list_push_front(&ctx.c, &a, iv(1)));
  ASSERT_EQ(0u, car_list_push_back(&ctx.c, &a, iv(3)));
  EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), walk(a));
  EXPECT_EQ(3u, a.count);

  // Move the middle node to the other list without allocating.
  car_list_node_* mid = a.first->next;
  car_list_erase_node(&a, mid);
  car_list_push_front_node(&b, mid);
  EXPECT_EQ((std::vector<intptr_t>{1, 3}), walk(a));
  EXPECT_EQ((std::vector<intptr_t>{2}), walk(b));
  EXPECT_EQ(a.last->prev, a.first);

  // Erase answers the element and does not destroy it.
  g_destroyed = 0;
  EXPECT_EQ(iv(1), car_list_erase(&ctx.c, &a, a.first));
  EXPECT_EQ(0, g_destroyed);
  EXPECT_EQ(nullptr, car_list_erase(&ctx.c, &a, nullptr));

  car_list_clear(&ctx.c, &a);
  car_list_clear(&ctx.c, &b);
  car_list_clear(&ctx.c, nullptr);
  EXPECT_EQ(2, g_destroyed);
  EXPECT_EQ(0u, a.count);
  EXPECT_EQ(nullptr, a.first);
  EXPECT_EQ(nullptr, a.last);
}

TEST(lists, EraseOnEmptyListChangesNothing) {
  Ctx ctx;
  car_list_ l;
  car_list_init(&l, nullptr);
  car_list_node_ stray{nullptr, nullptr, iv(7)};
  EXPECT_EQ(iv(7), car_list_erase(&ctx.c, &l, &stray));
  car_list_erase_node(&l, &stray);
  EXPECT_EQ(0u, l.count);
  EXPECT_EQ(nullptr, l.first);
}

char* dup(RZ_CALL_CTX_* c, const char* s) {
  auto* p = static_cast<char*>(rAllocMemory(c, std::strlen(s) + 1, RZ_MEM_GENERAL));
  std::strcpy(p, s);
  return p;
}

std::vector<std::string> keys(const car_tree_& t) {
  std::vector<std::string> v;
  for (auto* n = car_tree_enum_next(&t, nullptr, 1); n; n = car_tree_enum_next(&t, n, 0))
    v.push_back(static_cast<const char*>(n->key));
  return v;
}

TEST(lists, TreeReplaceKeepsFirstKeyAndDestroysOldValue) {
  Ctx ctx;
  car_tree_ t;
  car_tree_init(tchar_string_comparator, mp_work_terminator, mp_work_terminator, &t);
  char* k1 = dup(&ctx.c, "b");
  ASSERT_EQ(0u, car_tree_add(&ctx.c, &t, k1, dup(&ctx.c, "v1"), nullptr));
  char k2[] = "b";  // caller-owned: not stored on replacement
  ASSERT_EQ(0u, car_tree_add(&ctx.c, &t, k2, dup(&ctx.c, "v2"), nullptr));  // old value freed
  EXPECT_EQ(1u, t.count);
  void* v = nullptr;
  ASSERT_EQ(1, car_tree_find_val(&t, "b", &v));
  EXPECT_STREQ("v2", static_cast<char*>(v));
  EXPECT_EQ(k1, car_tree_min(&t)->key);

  // With an out argument the old value is handed back.
  void* old = nullptr;
  ASSERT_EQ(0u, car_tree_add(&ctx.c, &t, k2, dup(&ctx.c, "v3"), &old));
  EXPECT_STREQ("v2", static_cast<char*>(old));
  rFreeMemory(&ctx.c, old);
  EXPECT_EQ(0, car_tree_find_val(&t, "a", nullptr));
  car_tree_clear(&ctx.c, &t);
  EXPECT_EQ(0u, t.count);
  EXPECT_EQ(nullptr, car_tree_min(&t));
  car_tree_clear(&ctx.c, nullptr);
}

TEST(lists, TreeEraseAndOrderedWalk) {
  Ctx ctx;
  car_tree_ t;
  car_tree_init(tchar_string_comparator, mp_work_terminator, mp_work_terminator, &t);
  for (const char* k : {"m", "f", "t", "c", "h", "p", "w"})
    ASSERT_EQ(0u, car_tree_add(&ctx.c, &t, dup(&ctx.c, k), dup(&ctx.c, k), nullptr));
  EXPECT_EQ((std::vector<std::string>{"c", "f", "h", "m", "p", "t", "w"}), keys(t));
  // The first key inserted (with two children) goes; the walk stays ordered.
  car_tree_erase(&ctx.c, &t, "m", nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{"c", "f", "h", "p", "t", "w"}), keys(t));
  void* val = nullptr;
  void* key = nullptr;
  car_tree_erase(&ctx.c, &t, "c", &val, &key);
  EXPECT_STREQ("c", static_cast<char*>(key));
  EXPECT_STREQ("c", static_cast<char*>(val));
  rFreeMemory(&ctx.c, key);
  rFreeMemory(&ctx.c, val);
  car_tree_erase(&ctx.c, &t, "absent", nullptr, nullptr);
  EXPECT_EQ(5u, t.count);
  car_tree_clear_node(&ctx.c, &t, car_tree_min(&t));
  EXPECT_EQ(0u, t.count);
}

TEST(lists, TreeWithMonotonicIntegerKeysStaysFast) {
  // An unbalanced tree would degenerate into a list here (and recurse 200000 deep on clear).
  Ctx ctx;
  car_tree_ t;
  car_tree_init(size_t_comparator, no_terminator, no_terminator, &t);
  constexpr intptr_t n = 200000;
  for (intptr_t i = 1; i <= n; ++i) ASSERT_EQ(0u, car_tree_add(&ctx.c, &t, iv(i), iv(i), nullptr));
  void* v = nullptr;
  EXPECT_EQ(1, car_tree_find_val(&t, iv(n), &v));
  EXPECT_EQ(iv(n), v);
  EXPECT_EQ(iv(1), car_tree_min(&t)->key);
  car_tree_clear(&ctx.c, &t);
}

TEST(lists, Comparators) {
  EXPECT_EQ(0, tchar_string_comparator(nullptr, nullptr));
  EXPECT_NE(0, tchar_string_comparator(nullptr, "A"));
  EXPECT_EQ(0, tchar_string_comparator("A", nullptr));
  EXPECT_NE(0, tchar_string_comparator("A", "a"));  // case-sensitive
  EXPECT_EQ(0, tchar_string_comparator("b", "a"));
  EXPECT_NE(0, size_t_comparator(iv(1), iv(2)));
  EXPECT_EQ(0, size_t_comparator(iv(2), iv(2)));
  EXPECT_NE(0, size_t_comparator(iv(1), reinterpret_cast<void*>(~uintptr_t{0})));
}

TEST(lists, DictionaryLengthProtocolAndReplacement) {
  Ctx ctx;
  core_dict_* d = core_dict_create(&ctx.c);
  ASSERT_NE(nullptr, d);
  uint8_t blob[16];
  for (int i = 0; i < 16; ++i) blob[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0u, core_dict_set(&ctx.c, d, 0xFFFFFFFF00000001ull, blob, 16));
  uint8_t small[4];
  uint32_t len = sizeof(small);
  EXPECT_EQ(AZU_ERROR_MORE_DATA, core_dict_get(&ctx.c, d, 0xFFFFFFFF00000001ull, small, &len));
  EXPECT_EQ(16u, len);
  len = 0;
  EXPECT_EQ(0u, core_dict_get(&ctx.c, d, 0xFFFFFFFF00000001ull, nullptr, &len));
  EXPECT_EQ(16u, len);
  uint8_t out[32] = {};
  len = sizeof(out);
  EXPECT_EQ(0u, core_dict_get(&ctx.c, d, 0xFFFFFFFF00000001ull, out, &len));
  EXPECT_EQ(0, std::memcmp(out, blob, 16));
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, core_dict_get(&ctx.c, d, 1, out, &len));

  ASSERT_EQ(0u, core_dict_set(&ctx.c, d, 0xFFFFFFFF00000001ull, "xy", 2));  // old blob freed
  len = sizeof(out);
  EXPECT_EQ(0u, core_dict_get(&ctx.c, d, 0xFFFFFFFF00000001ull, out, &len));
  EXPECT_EQ(2u, len);
  EXPECT_EQ(1u, core_dict_size(d));
  EXPECT_EQ(0u, core_dict_remove(&ctx.c, d, 0xFFFFFFFF00000001ull));
  EXPECT_EQ(0u, core_dict_remove(&ctx.c, d, 0xFFFFFFFF00000001ull));
  EXPECT_EQ(0u, core_dict_size(d));
  EXPECT_EQ(0u, core_dict_size(nullptr));
  ASSERT_EQ(0u, core_dict_set(&ctx.c, d, 5, blob, 16));
  core_dict_delete(&ctx.c, d);  // frees the remaining blob (ASan checks)
  core_dict_delete(&ctx.c, nullptr);
}

TEST(lists, DictionaryUnderConcurrentWriters) {
  Ctx ctx;
  core_dict_* d = core_dict_create(&ctx.c);
  ASSERT_NE(nullptr, d);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([d, t] {
      RZ_CALL_CTX_ c;
      rInitCallCtx(&c, nullptr, nullptr, 0);
      for (uint64_t i = 0; i < 500; ++i) {
        uint64_t v = i * 4 + t;
        core_dict_set(&c, d, v % 97, &v, sizeof(v));
        uint64_t r = 0;
        uint32_t len = sizeof(r);
        core_dict_get(&c, d, v % 97, &r, &len);
        if (i % 3 == 0) core_dict_remove(&c, d, v % 97);
      }
      rDoneCallCtx(&c);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(core_dict_size(d), 97u);
  core_dict_delete(&ctx.c, d);
}

}  // namespace
