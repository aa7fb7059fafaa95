// Catalogue texts with their built-in defaults: a text that would not serve as its format is
// replaced by the default, the container list header follows bit 5 of the request.
#include <sys/stat.h>

#include "fixture.h"
#include "rzui/dialogs.h"

namespace {

using namespace rzui_test;

class texts : public ScriptedUi {
 protected:
  void SetUp() override {
    ScriptedUi::SetUp();
    std::string cat = home.file("nls/provider/cat");
    ASSERT_EQ(azu::test::run_program({"mkdir", "-p", cat}).status, 0);
    azu::test::write_file(home.file("texts.msg"),
                          "$set 1\n"
                          "2096 Plus d'essais\n"
                          "2099 Reste %d\n"
                          "2144 Mauvais %s %n\n"
                          "2027 Conteneurs :\n"
                          "2028 Autres conteneurs :\n");
    auto r = azu::test::run_program(
        {"gencat", "--new", cat + "/velmoragost_provider.cat", home.file("texts.msg")});
    ASSERT_EQ(r.status, 0) << r.output();
  }
};

TEST_F(texts, CatalogueTextsAndDefaults) {
  using rzui::RzuiLogic;
  EXPECT_EQ(RzuiLogic::get_tries_warning_string(2, "PIN"), "Wrong PIN. Tries left: 2");
  EXPECT_EQ(RzuiLogic::get_tries_warning_string(0, "PIN"), "There are no tries left");
  EXPECT_EQ(RzuiLogic::get_tries_warning_string(0x8000, "PIN"), "Wrong PIN");
  EXPECT_EQ(RzuiLogic::get_tries_warning_string(0xFFFF, "PIN"), "");

  azu::test::ScopedEnv env("VELMORAGOST_NLS_DIR", home.file("nls").c_str());
  // 2144 carries a further conversion: never used as a format, the default stands in.
  EXPECT_EQ(RzuiLogic::get_tries_warning_string(2, "PIN"), "Wrong PIN. Reste 2");
  EXPECT_EQ(RzuiLogic::get_tries_warning_string(0, "PIN"), "Plus d'essais");
  std::string t;
  EXPECT_EQ(RzuiLogic::rzui_get_resource_string(4242, t), AZU_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(RzuiLogic::rzui_get_resource_string_ex(4242, "dflt"), "dflt");

  uint32_t v = 9;
  EXPECT_TRUE(RzuiLogic::parse_dword("4294967295", &v));
  EXPECT_EQ(v, 4294967295u);
  for (const char* bad : {"", "12x", "4294967296", "-"}) EXPECT_FALSE(RzuiLogic::parse_dword(bad, &v)) << bad;
  EXPECT_EQ(v, 4294967295u);
}

TEST_F(texts, ContainerListHeaderFollowsBit5) {
  azu::test::ScopedEnv env("VELMORAGOST_NLS_DIR", home.file("nls").c_str());
  struct Item {
    static uint32_t open(void*, void** h, uint32_t) {
      *h = nullptr;
      return 0;
    }
    static uint32_t next(void*, void*, RZUISelectItem_*) { return 1; }
    static uint32_t close(void*, void*) { return 0; }
  };
  for (uint32_t flags : {0u, 0x20u}) {
    script("list 0\n");
    CRYPTOAPI_SELECT_WND_CONFIG_ req{40, flags, nullptr, Item::open, Item::next, Item::close};
    CRYPTOAPI_SELECT_WND_OUT_ out{};
    EXPECT_EQ(RZSelectContainer(nullptr, &req, &out), AZU_SCARD_W_CANCELLED_BY_USER);
    EXPECT_NE(transcript().find(flags ? "\"title\":\"Autres conteneurs :\""
                                      : "\"title\":\"Conteneurs :\""),
              std::string::npos)
        << transcript();
  }
}

}  // namespace
