// Every registration is found by its getter through the framework from the shipped section, with
// the entry count of its table and its nickname (from the module or its catalogue).
#include "harness.h"

#include <cstring>

#include "azu/support/loader.h"

extern "C" {
const TSupSysFunctionTable_* mskey_media_get_table(void);
const TSupSysFunctionTable_* inpaspot_media_get_table(void);
const TSupSysFunctionTable_* inpaspot1_media_get_table(void);
const TSupSysFunctionTable_* inpaspot2_media_get_table(void);
const TSupSysFunctionTable_* novacard_media_get_table(void);
const TSupSysFunctionTable_* morphokst_media_get_table(void);
const TSupSysFunctionTable_* mpcosemv_media_get_table(void);
const TSupSysFunctionTable_* gemalto_media_get_table(void);
const TSupSysFunctionTable_* ric_media_get_table(void);
const TSupSysFunctionTable_* oscar_media_get_table(void);
const TSupSysFunctionTable_* oscar2_media_get_table(void);
const TSupSysFunctionTable_* trust_media_get_table(void);
const TSupSysFunctionTable_* trustd_media_get_table(void);
const TSupSysFunctionTable_* trusts_media_get_table(void);
const TSupSysFunctionTable_* rosan_media_get_table(void);
}

TEST(Tables, EachRegistrationIsFoundByNameFromTheShippedSection) {
  struct Case {
    const char* name;
    const TSupSysFunctionTable_* table;
    uint64_t entries;
  } cases[] = {{"MSKEY", mskey_media_get_table(), 27},
               {"INPASPOT", inpaspot_media_get_table(), 33},
               {"INPASPOT1", inpaspot1_media_get_table(), 33},
               {"INPASPOT2", inpaspot2_media_get_table(), 30},
               {"NOVACARD", novacard_media_get_table(), 25},
               {"MORPHOKST", morphokst_media_get_table(), 34},
               {"MPCOSEMV", mpcosemv_media_get_table(), 25},
               {"GEMALTO", gemalto_media_get_table(), 26},
               {"RIC", ric_media_get_table(), 23},
               {"OSCAR", oscar_media_get_table(), 24},
               {"OSCAR2", oscar2_media_get_table(), 24},
               {"TRUST", trust_media_get_table(), 28},
               {"TRUSTD", trustd_media_get_table(), 28},
               {"TRUSTS", trusts_media_get_table(), 28},
               {"ROSAN", rosan_media_get_table(), 24}};
  azu::test::TempHome home;
  support_load_library();
  azu::test::write_config("");
  const std::string shipped = std::string(getenv("AZU_SOURCE_DIR")) + "/carriers/framework/config/readers.ini";
  ASSERT_EQ(supsys_install_shipped_sections(shipped.c_str()), 0u);
  TSupSysList_* list = nullptr;
  ASSERT_EQ(supsys_register_start(&list, media_list_table()), 0u);
  ASSERT_EQ(supsys_register_all(list), 0u);
  for (const auto& c : cases) {
    EXPECT_EQ(c.table->count, c.entries) << c.name;
    TSupSysFind_* s = nullptr;
    ASSERT_EQ(supsys_find_open(list, &s), 0u);
    TSupSysContext_* ctx = nullptr;
    bool found = false;
    while (!found && supsys_find_next(s, &ctx) == 0) {
      char nick[256] = {};
      found = ctx->table == c.table && supsys_nickname(ctx, nick) == 0 && std::strcmp(nick, c.name) == 0;
      supsys_context_free(ctx);
    }
    supsys_find_close(s);
    EXPECT_TRUE(found) << c.name;
  }
  supsys_unregister_all(list, 1);
}
