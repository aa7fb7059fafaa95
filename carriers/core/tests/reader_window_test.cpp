// The reader selection list over two test carriers: the entries in their byte layout (applets
// capped at ten, a carrier that does not connect listed with its status), the list through the
// provider's parameters 214 and 215 with foreign pointers refused, and a selection window (a
// stand-in registered by name) that answers an applet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "azu/status.h"
#include "azu/support/loader.h"
#include "kcar/context.h"
#include "kcar/reader_window.h"
#include "kcar_test.h"
#include "testcar.h"

namespace {

using testcar::Fault;

struct Entry {
  uint64_t item = 0, icons = 0, applets = 0;
  std::vector<uint32_t> statuses;
  std::string display, term, nickname;
  std::vector<std::string> names, texts;
  uint32_t icon_support = 0;
  size_t size = 0;
};

// Reads an entry back from its bytes, checking the zero pairs of the missing applets.
Entry parse(const std::vector<uint8_t>& b) {
  Entry e;
  e.size = b.size();
  std::memcpy(&e.item, b.data(), 8);
  std::memcpy(&e.icons, b.data() + 8, 8);
  std::memcpy(&e.applets, b.data() + 56, 8);
  for (uint64_t i = 0; i < KCAR_WND_MAX_APPLETS; ++i) {
    uint32_t s = 0;
    std::memcpy(&s, b.data() + 64 + 4 * i, 4);
    if (i < e.applets) e.statuses.push_back(s);
    else EXPECT_EQ(0u, s);
  }
  const char* t = reinterpret_cast<const char*>(b.data() + KCAR_ICSR_FIXED);
  auto next = [&] {
    std::string s = t;
    t += s.size() + 1;
    return s;
  };
  e.display = next();
  e.term = next();
  for (uint64_t i = 0; i < KCAR_WND_MAX_APPLETS; ++i) {
    std::string name = next(), text = next();
    if (i < e.applets) {
      e.names.push_back(name);
      e.texts.push_back(text);
    } else {
      EXPECT_TRUE(name.empty() && text.empty());
    }
  }
  e.nickname = next();
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(t) + 4, b.data() + b.size());
  std::memcpy(&e.icon_support, t, 4);
  return e;
}

struct Window {
  kcartest::Env env;
  KCAR_RDR_SLOT* slot = nullptr;
  uint64_t key = 0;
  explicit Window(const std::vector<std::string>& names = {"TESTCAR1", "TESTCAR2"}) : env(testcar::config(names)) {
    testcar::reset();
    for (const std::string& name : names)
      testcar::with(name, [](testcar::Carrier& c) { c.password_flags = 0x4; });
    EXPECT_NE(nullptr, env.manager());
    EXPECT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &slot));
    EXPECT_EQ(0u, kcar_select_wnd_open(env.call(), env.p->prov(), 0, nullptr, slot, 0, &key));
  }
  ~Window() {
    if (key != 0) kcar_select_wnd_close(env.call(), key, nullptr);
    kcar_close_rdr_list(env.call(), slot);
  }
  // Every entry of a list (their items deleted).
  std::vector<Entry> entries() {
    KCAR_WND_LIST* list = nullptr;
    EXPECT_EQ(0u, list_wnd_open(env.call(), key, &list));
    std::vector<Entry> out;
    for (;;) {
      uint32_t size = 0;
      uint32_t r = list_wnd_get_next(env.call(), list, &size, nullptr);
      if (r != 0) {
        EXPECT_EQ(AZU_ERROR_NO_MORE_ITEMS, r);
        break;
      }
      std::vector<uint8_t> b(size);
      uint32_t shorter = size - 1;
      EXPECT_EQ(AZU_ERROR_MORE_DATA, list_wnd_get_next(env.call(), list, &shorter, b.data()));
      EXPECT_EQ(size, shorter);
      EXPECT_EQ(0u, list_wnd_get_next(env.call(), list, &size, b.data()));
      out.push_back(parse(b));
      EXPECT_EQ(0u, delete_hselreader(env.call(), reinterpret_cast<HSELREADER_*>(out.back().item)));
    }
    EXPECT_EQ(0u, list_wnd_free(env.call(), list));
    return out;
  }
};

TEST(rdrwnd, EntriesDescribeEachReaderAndItsApplets) {
  Window w;
  testcar::with("TESTCAR1", [](testcar::Carrier& c) {
    c.applets = 12;
    c.unique = "11223344";
  });
  testcar::fault("TESTCAR2", READER_FUN_CONNECT_CARRIER, Fault{Fault::Status, 0x80100069u, 0, "", true});
  const std::vector<Entry> list = w.entries();
  ASSERT_EQ(2u, list.size());
  const Entry& one = list[0].nickname == "TESTCAR1" ? list[0] : list[1];
  const Entry& two = list[0].nickname == "TESTCAR1" ? list[1] : list[0];
  // Twelve applets give ten; each named with the carrier's unique number.
  EXPECT_EQ(5u, one.icons);
  EXPECT_EQ(10u, one.applets);
  EXPECT_EQ(std::vector<uint32_t>(10, 0u), one.statuses);
  EXPECT_NE(std::string::npos, one.names[0].find("(11223344)"));
  // The size is the fixed part, the texts with their terminators, the empty pairs and the word.
  size_t texts = one.display.size() + one.term.size() + one.nickname.size();
  for (size_t i = 0; i < one.names.size(); ++i) texts += one.names[i].size() + one.texts[i].size();
  EXPECT_EQ(KCAR_ICSR_FIXED + texts + 20 + 3 + 4, one.size);
  // A carrier that does not connect is listed with one applet carrying the status.
  EXPECT_EQ(1u, two.applets);
  EXPECT_EQ(std::vector<uint32_t>{0x80100069u}, two.statuses);
  EXPECT_FALSE(two.texts[0].empty());
}

TEST(rdrwnd, ParametersServeTheListAndRefuseForeignPointers) {
  Window w({"TESTCAR1"});
  KCAR_WND_SLOT slot{};
  RZ_CALL_CTX_* c = w.env.call();
  // 214 type 1: the selection's key; 215 with flags 1 opens a list (its pointer, 8 bytes).
  KCAR_WND_REQUEST set_key{1, reinterpret_cast<void*>(w.key), nullptr, {}};
  ASSERT_EQ(0u, kcar_set_wnd_reader_info(c, &slot, &set_key));
  uint32_t size = 0;
  EXPECT_EQ(0u, kcar_get_wnd_list(c, &slot, &size, nullptr, 1));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(AZU_NTE_BAD_TYPE, kcar_get_wnd_list(c, &slot, &size, nullptr, 2));
  uint8_t ptr[8];
  size = sizeof ptr;
  ASSERT_EQ(0u, kcar_get_wnd_list(c, &slot, &size, ptr, 1));
  void* list = nullptr;
  std::memcpy(&list, ptr, 8);
  // 214 type 2 stores it; 215 with flags 2 reads its entries.
  KCAR_WND_REQUEST store{2, list, nullptr, {}};
  ASSERT_EQ(0u, kcar_set_wnd_reader_info(c, &slot, &store));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, kcar_get_wnd_list(c, &slot, &size, nullptr, 1));
  size = 0;
  ASSERT_EQ(0u, kcar_get_wnd_list(c, &slot, &size, nullptr, 2));
  std::vector<uint8_t> b(size);
  ASSERT_EQ(0u, kcar_get_wnd_list(c, &slot, &size, b.data(), 2));
  const Entry e = parse(b);
  EXPECT_EQ("TESTCAR1", e.nickname);
  // Pointers this process never handed out are refused and never followed.
  uint8_t junk[64] = {};
  for (uint32_t type : {2u, 3u, 4u, 6u}) {
    KCAR_WND_REQUEST foreign{type, junk, nullptr, {}};
    EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_set_wnd_reader_info(c, &slot, &foreign)) << type;
  }
  KCAR_WND_REQUEST unknown{9, nullptr, nullptr, {}};
  EXPECT_EQ(AZU_NTE_BAD_TYPE, kcar_set_wnd_reader_info(c, &slot, &unknown));
  // The item answers the selection; the list is freed through type 3.
  KCAR_WND_REQUEST answer{4, reinterpret_cast<void*>(e.item), nullptr, {0, 0, 0}};
  EXPECT_EQ(0u, kcar_set_wnd_reader_info(c, &slot, &answer));
  KCAR_WND_REQUEST drop{6, reinterpret_cast<void*>(e.item), nullptr, {}};
  EXPECT_EQ(0u, kcar_set_wnd_reader_info(c, &slot, &drop));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_set_wnd_reader_info(c, &slot, &drop));
  KCAR_WND_REQUEST free_list{3, list, nullptr, {}};
  EXPECT_EQ(0u, kcar_set_wnd_reader_info(c, &slot, &free_list));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, kcar_set_wnd_reader_info(c, &slot, &free_list));
  KCAR_CURRENT_PARAMS* chosen = nullptr;
  EXPECT_EQ(0u, kcar_select_wnd_close(c, w.key, &chosen));
  w.key = 0;
  ASSERT_NE(nullptr, chosen);
  EXPECT_STREQ("TESTCAR1", get_current_reader_name(chosen));
  kcar_op_lock(chosen);
  delete_current_params(c, chosen, 1, 0);
}

TEST(rdrwnd, TheWindowsAnswerBecomesTheSelection) {
  Window w({"TESTCAR1"});
  // Without a window the selection answers as this platform's does.
  KCAR_CURRENT_PARAMS* chosen = nullptr;
  CARRIER_NAMES none{};
  EXPECT_EQ(AZU_E_NOTIMPL, select_reader_from_wnd(w.env.call(), w.env.p->prov(), 0, &none, w.slot, 0, &chosen));
  EXPECT_EQ(nullptr, chosen);
  ASSERT_EQ(0u, support_register_symbol("RZSelectReader", reinterpret_cast<void*>(&kcartest::first_applet_window)));
  ASSERT_EQ(0u, select_reader_from_wnd(w.env.call(), w.env.p->prov(), 0, &none, w.slot, 0, &chosen));
  ASSERT_NE(nullptr, chosen);
  EXPECT_STREQ("TESTCAR1", get_current_reader_name(chosen));
  kcar_op_lock(chosen);
  delete_current_params(w.env.call(), chosen, 1, 0);
  // Foreign handles are refused by every callback.
  uint8_t junk[64] = {};
  uint32_t size = 0;
  EXPECT_EQ(AZU_NTE_BAD_TYPE, rzui_callback_list_next(reinterpret_cast<KCAR_WND_LIST*>(junk), nullptr, &size, nullptr));
  EXPECT_EQ(AZU_NTE_BAD_TYPE, rzui_callback_set_answer(reinterpret_cast<HSELREADER_*>(junk), nullptr, 0));
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, rzui_callback_delete_hselreader(reinterpret_cast<HSELREADER_*>(junk), nullptr));
}

}  // namespace
