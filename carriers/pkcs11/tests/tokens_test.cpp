// Tokens as readers: slots grouped by their description, blank descriptions, a slot that vanishes
// between the slot list and its information, a slot list that grows between its two calls (each
// row a process of its own: a library is bound once).
#include <set>

#include "azu/support/registry.h"
#include "rig.h"

using namespace p11test;

namespace {

struct TokenRow {
  const char* name;
  std::string slots;
  const char* faults;
  std::set<std::string> readers;  // the token readers registered
  const char* first;              // a reader and the applets its connection reports
  uint32_t applets;
  size_t slot_lists;              // C_GetSlotList calls of the registration
};

const TokenRow kTokenRows[] = {
    {"groupedByDescription", slot_conf(1, "Alpha") + slot_conf(2, "Alpha") + slot_conf(3, "Beta"), "", {"Alpha", "Beta"}, "Alpha", 2,
     0},
    {"blankDescription", slot_conf(1, "Alpha") + slot_conf(2, "   "), "", {"Alpha"}, "Alpha", 1, 0},
    {"vanishedSlot", slot_conf(1, "Alpha") + slot_conf(2, "Beta"), "vanish = 2\n", {"Alpha"}, "Alpha", 1, 0},
    {"growingList", slot_conf(1, "Alpha"), "grow = 1\n", {"Alpha", "P11Token grown slot"}, "Alpha", 1, 3},
};

void PrintTo(const TokenRow& r, std::ostream* os) { *os << r.name; }
struct Tokens : ::testing::TestWithParam<TokenRow> {};

// The internal names of the registered readers (the home binds this library alone).
std::set<std::string> token_readers(TSupSysList_* list) {
  std::set<std::string> out;
  TSupSysFind_* search = nullptr;
  if (supsys_find_open(list, &search) != 0) return out;
  for (TSupSysContext_* c = nullptr; supsys_find_next(search, &c) == 0; c = nullptr) {
    size_t len = 0;
    if (support_default_internal_register_name(c, &len, nullptr, c->connect_name) == 0) {
      std::string name(len + 1, '\0');
      if (support_default_internal_register_name(c, &len, name.data(), c->connect_name) == 0) {
        name.resize(len);
        out.insert(name);
      }
    }
    supsys_context_free(c);
  }
  supsys_find_close(search);
  return out;
}

TEST_P(Tokens, ReadersOfTheSlots) {
  const TokenRow& row = GetParam();
  Rig rig(row.slots, row.faults);
  ASSERT_EQ(rig.start(), 0u);
  if (row.slot_lists != 0) EXPECT_EQ(rig.count("C_GetSlotList"), row.slot_lists);
  EXPECT_EQ(token_readers(rig.list), row.readers);
  TSupSysContext_* c = nullptr;
  ASSERT_EQ(supsys_parse_internal_name(rig.list, row.first, &c), 0u);
  rig.held.push_back(c);
  ASSERT_EQ(rdr_lock(c, nullptr), 0u);
  uint32_t applets = 0;
  EXPECT_EQ(rdr_connect_carrier(c, &applets), 0u);
  EXPECT_EQ(applets, row.applets);
}

INSTANTIATE_TEST_SUITE_P(P11, Tokens, ::testing::ValuesIn(kTokenRows),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
