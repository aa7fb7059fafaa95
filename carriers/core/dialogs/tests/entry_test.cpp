// The entry points: found by name, the fixed answers, the message window's answers, the
// container choice.
#include <cstring>

#include "azu/support/loader.h"
#include "fixture.h"

namespace {

using namespace rzui_test;

class entry : public ScriptedUi {};

TEST_F(entry, FoundByNameInTheRunningProgram) {
  struct {
    const char* name;
    void* fn;
  } cases[] = {
      {"RZQueryPinEx", reinterpret_cast<void*>(&RZQueryPinEx)},
      {"RZAskForSign", reinterpret_cast<void*>(&RZAskForSign)},
      {"RZSelectReader", reinterpret_cast<void*>(&RZSelectReader)},
      {"RZDisplayMessageEx", reinterpret_cast<void*>(&RZDisplayMessageEx)},
      {"RZDisplayMessageAuto", reinterpret_cast<void*>(&RZDisplayMessageAuto)},
      {"RZSelectContainer", reinterpret_cast<void*>(&RZSelectContainer)},
  };
  for (const auto& c : cases) EXPECT_EQ(support_load_library_getaddr(nullptr, c.name), c.fn) << c.name;
  EXPECT_EQ(RZAskForSign(nullptr, nullptr), AZU_NTE_NOT_SUPPORTED);
  EXPECT_EQ(RZSelectReader(nullptr, nullptr), AZU_E_NOTIMPL);
}

TEST_F(entry, MessageAnswers) {
  struct Case {
    uint16_t type;
    const char* line;
    uint32_t want;
  } cases[] = {
      {0x87, "message ok", AZU_DIALOG_POSTPONED},
      {3, "message ok", 0},
      {0x80, "message cancel", AZU_SCARD_W_CANCELLED_BY_USER},
      {1, "message cancel", AZU_SCARD_W_CANCELLED_BY_USER},
  };
  for (bool modern : {false, true}) {
    generation(modern);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      script(std::string(c.line) + "\n" + c.line + "\n");
      CRYPTOAPI_MESSAGE_WND_CONFIG m{nullptr, 0x419, c.type, "Title", "The key expires soon"};
      EXPECT_EQ(RZDisplayMessageEx(&m), c.want);
      EXPECT_EQ(RZDisplayMessageAuto(reinterpret_cast<void*>(1), &m), c.want);
    }
  }
  EXPECT_EQ(RZDisplayMessageEx(nullptr), AZU_E_INVALIDARG);
  EXPECT_EQ(RZDisplayMessageAuto(nullptr, nullptr), AZU_E_INVALIDARG);
}

// The container enumeration of a test: its items, what was called.
struct Listing {
  std::vector<RZUISelectItem_> items;
  size_t next = 0;
  uint32_t open_answer = 0, close_answer = 0;
  int opened = 0, closed = 0;
  uint32_t flags_seen = 0;
  static uint32_t open(void* d, void** h, uint32_t flags) {
    auto* l = static_cast<Listing*>(d);
    ++l->opened;
    l->flags_seen = flags;
    *h = l;
    return l->open_answer;
  }
  static uint32_t next_item(void* d, void*, RZUISelectItem_* it) {
    auto* l = static_cast<Listing*>(d);
    if (l->next >= l->items.size()) return AZU_ERROR_NO_MORE_ITEMS;
    *it = l->items[l->next++];
    return 0;
  }
  static uint32_t close(void* d, void*) {
    auto* l = static_cast<Listing*>(d);
    ++l->closed;
    return l->close_answer;
  }
  void add(const std::string& nick, const std::string& name) {
    RZUISelectItem_ it;
    std::memset(&it, 0, sizeof(it));
    std::memcpy(it.name, name.data(), std::min(name.size(), sizeof(it.name)));
    std::memcpy(it.reader_nickname, nick.data(), std::min(nick.size(), sizeof(it.reader_nickname)));
    items.push_back(it);
  }
  CRYPTOAPI_SELECT_WND_CONFIG_ request(uint32_t flags = 0) {
    return CRYPTOAPI_SELECT_WND_CONFIG_{40, flags, this, open, next_item, close};
  }
};

TEST_F(select, TheChosenItemGivesTheQualifiedName) {
  Listing l;
  l.add("HDIMAGE", "first");
  l.add("FLASH", "second");
  l.add("REG", "third");
  script("list 3\n");
  auto req = l.request(0x710);
  CRYPTOAPI_SELECT_WND_OUT_ out;
  std::memset(&out, 'x', sizeof(out));
  EXPECT_EQ(RZSelectContainer(nullptr, &req, &out), 0u);
  EXPECT_STREQ(out.name, "\\\\.\\REG\\third");
  EXPECT_EQ(l.flags_seen, 0x710u);
  EXPECT_EQ(l.closed, 1);
  // All three were read before the window showed them.
  EXPECT_NE(transcript().find("\"title\":\"Container list:\",\"message\":\"\","
                              "\"items\":[\"first\",\"second\",\"third\"],\"answer\":3"),
            std::string::npos)
      << transcript();
}

TEST_F(select, FieldsAreReadWithinTheirBounds) {
  // A name and a nickname that fill their fields without a terminator.
  Listing l;
  l.add(std::string(256, 'R'), std::string(261, 'N'));
  std::memset(l.items[0].full_name, 'F', sizeof(l.items[0].full_name));
  script("list 1\n");
  auto req = l.request();
  CRYPTOAPI_SELECT_WND_OUT_ out;
  EXPECT_EQ(RZSelectContainer(nullptr, &req, &out), 0u);
  EXPECT_EQ(std::string(out.name), "\\\\.\\" + std::string(256, 'R') + "\\" + std::string(261, 'N'));
}

TEST_F(select, CancelFailuresAndBadAnswers) {
  struct Case {
    const char* name;
    const char* line;
    uint32_t open_answer, close_answer;
    bool empty;
    uint32_t want;
    int closed;
  } cases[] = {
      {"cancel on an empty list", "list 0", 0, 0, true, AZU_SCARD_W_CANCELLED_BY_USER, 1},
      {"open fails", "list 1", AZU_NTE_NOT_FOUND, 0, false, AZU_NTE_NOT_FOUND, 0},
      {"close fails", "list 1", 0, AZU_NTE_FAIL, false, AZU_NTE_FAIL, 1},
      {"position beyond the list", "list 4", 0, 0, false, AZU_E_DIALOG_EXCEPTION, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listing l;
    if (!c.empty) l.add("R", "N");
    l.open_answer = c.open_answer;
    l.close_answer = c.close_answer;
    script(std::string(c.line) + "\n");
    auto req = l.request();
    CRYPTOAPI_SELECT_WND_OUT_ out{};
    EXPECT_EQ(RZSelectContainer(nullptr, &req, &out), c.want);
    EXPECT_EQ(l.closed, c.closed);
    // An empty list still shows the window.
    if (c.empty) {
      EXPECT_NE(transcript().find("\"items\":[]"), std::string::npos) << transcript();
    }
  }
  Listing l;
  auto req = l.request();
  CRYPTOAPI_SELECT_WND_OUT_ out;
  EXPECT_EQ(RZSelectContainer(nullptr, nullptr, &out), AZU_E_INVALIDARG);
  EXPECT_EQ(RZSelectContainer(nullptr, &req, nullptr), AZU_E_INVALIDARG);
  EXPECT_EQ(l.opened, 0);
}

}  // namespace
