// Message catalogues, the provider's paths and locale, the interface language.
#include <gtest/gtest.h>
#include <locale.h>
#include <nl_types.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "azu/status.h"
#include "azu/support/support.h"
#include "azu/support/testing.h"
#include "test_support.h"

namespace {

constexpr const char* kCat = "azu_test_catalogue.cat";

// The message locale comes from these; each case sets the one it wants.
struct CleanLocale {
  azu::test::ScopedEnv language{"LANGUAGE", nullptr};
  azu::test::ScopedEnv all{"LC_ALL", nullptr};
  azu::test::ScopedEnv messages{"LC_MESSAGES", nullptr};
  azu::test::ScopedEnv lang{"LANG", nullptr};
};

std::string text(uint32_t n, bool local = false, uint32_t* rc = nullptr) {
  support_resource* cat = support_resource_open(kCat);
  char buf[256];
  size_t len = sizeof buf;
  uint32_t r = local ? support_resource_string_local(cat, n, buf, &len)
                     : support_resource_string(cat, n, buf, &len);
  if (rc != nullptr) *rc = r;
  return r == AZU_OK ? std::string(buf) : "<" + std::to_string(r) + ">";
}

}  // namespace

TEST(Catalogue, TextsByLanguage) {
  azu::test::TempHome home;
  CleanLocale clean;
  {
    azu::test::ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(text(1), "Check");
    EXPECT_EQ(text(2), "Enter %s for %s");
    EXPECT_EQ(text(3), "<4316>");  // only the Russian catalogue has it
  }
  {
    azu::test::ScopedEnv lang("LANGUAGE", "ru_RU.UTF-8");
    EXPECT_EQ(text(1), "Проверка");
    EXPECT_EQ(text(3), "Только русский");
  }
  EXPECT_EQ(text(99), "<4316>");
  EXPECT_EQ(text(0), "<4316>");
  char buf[8];
  size_t len = sizeof buf;
  EXPECT_EQ(support_resource_string(support_resource_open("absent.cat"), 1, buf, &len),
            AZU_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(support_resource_string(nullptr, 1, buf, &len), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(support_resource_open("../x.cat"), nullptr);
  EXPECT_NE(CSP_RESOURCE, nullptr);
}

TEST(Catalogue, LengthQueryAndShortBuffer) {
  azu::test::TempHome home;
  CleanLocale clean;
  azu::test::ScopedEnv lang("LANG", "ru_RU.UTF-8");
  support_resource* cat = support_resource_open(kCat);
  const std::string want = "Проверка";
  size_t len = 0;
  ASSERT_EQ(support_resource_string(cat, 1, nullptr, &len), AZU_OK);
  EXPECT_EQ(len, want.size() + 1);
  char buf[64];
  memset(buf, 'x', sizeof buf);
  len = want.size();
  EXPECT_EQ(support_resource_string(cat, 1, buf, &len), AZU_ERROR_MORE_DATA);
  EXPECT_EQ(len, want.size() + 1);
  EXPECT_EQ(buf[0], 'x');
  ASSERT_EQ(support_resource_string(cat, 1, buf, &len), AZU_OK);
  EXPECT_EQ(std::string(buf), want);
  len = 5;
  EXPECT_EQ(support_resource_string(cat, 99, nullptr, &len), AZU_ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(len, 5u);
}

TEST(Catalogue, DialogLanguageSwitch) {
  azu::test::TempHome home;
  CleanLocale clean;
  {
    azu::test::ScopedEnv m("LC_MESSAGES", "ru_RU.UTF-8");
    ASSERT_EQ(support_wnd_language_update(), AZU_OK);
  }
  EXPECT_EQ(support_wnd_language_get(), SUPPORT_LANG_RUSSIAN);
  EXPECT_EQ(text(1, true), "Проверка");
  // The dialog language holds until the next update; the process language follows at once.
  azu::test::ScopedEnv lang("LANG", "en_GB.UTF-8");
  EXPECT_EQ(support_wnd_language_get(), SUPPORT_LANG_RUSSIAN);
  EXPECT_EQ(text(1, true), "Проверка");
  EXPECT_EQ(text(1, false), "Check");
  ASSERT_EQ(support_wnd_language_update(), AZU_OK);
  EXPECT_EQ(support_wnd_language_get(), SUPPORT_LANG_ENGLISH);
  EXPECT_EQ(text(1, true), "Check");
  {
    azu::test::ScopedEnv all("LC_ALL", "ru_RU.UTF-8");  // LANGUAGE, LC_ALL before LANG
    support_wnd_language_update();
    EXPECT_EQ(support_wnd_language_get(), SUPPORT_LANG_RUSSIAN);
  }
}

TEST(Catalogue, PathsAndFallbackCopy) {
  azu::test::TempHome home;
  CleanLocale clean;
  csp_paths p;
  ASSERT_EQ(csp_get_paths(&p), AZU_OK);
  EXPECT_EQ(std::string(p.cat_dir), std::string(p.install_dir) + "/cat");
  // The search forms of the modules find the files.
  char path[1024];
  for (const char* form : {"%s/../../%s/LC_MESSAGES/%s", "%s/%s"}) {
    SCOPED_TRACE(form);
    if (std::string(form) == "%s/%s") {
      snprintf(path, sizeof path, form, p.cat_dir, kCat);
    } else {
      snprintf(path, sizeof path, form, p.cat_dir, "ru", kCat);
    }
    nl_catd catd = catopen(path, NL_CAT_LOCALE);
    ASSERT_NE(catd, reinterpret_cast<nl_catd>(-1)) << path;
    catclose(catd);
  }

  // VELMORAGOST_NLS_DIR moves everything; with only the fallback copy, every language reads it.
  azu::test::TempDir nls;
  std::filesystem::create_directories(nls.file("provider/cat"));
  std::filesystem::copy_file(std::string(p.cat_dir) + "/" + kCat, nls.file("provider/cat/") + kCat);
  azu::test::ScopedEnv dir("VELMORAGOST_NLS_DIR", nls.path().c_str());
  azu::test::ScopedEnv lang("LANG", "ru_RU.UTF-8");
  support::testing::reset();  // drop the catalogues already open
  ASSERT_EQ(csp_get_paths(&p), AZU_OK);
  EXPECT_EQ(std::string(p.cat_dir), nls.file("provider/cat"));
  EXPECT_EQ(text(1), "Check");
  EXPECT_EQ(text(3), "<4316>");
  std::filesystem::remove(nls.file("provider/cat/") + kCat);
  support::testing::reset();
  EXPECT_EQ(text(1), "<4316>");
}

TEST(Catalogue, FormatCheck) {
  struct Case {
    const char* text;
    int ok;
  };
  const Case cases[] = {
      {"Введите %s для %s", 1},
      {"100%% sure: %s, %s", 1},
      {"%-10s%.3s", 1},
      {"%s", 0},
      {"%s%s%s", 0},
      {"%s%d", 0},
      {"%ls%s", 0},
      {"%s %n %s", 0},
      {"%1$s%2$s", 0},
      {"%*s%s", 0},
      {"%s%s%", 0},
      {"%s%y%s", 0},
      {"no conversions", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support_resource_format_ok(c.text, "%s%s"), c.ok);
  }
  EXPECT_EQ(support_resource_format_ok(nullptr, "%s%s"), 0);
  EXPECT_EQ(support_resource_format_ok("%d", "%d"), 1);
  EXPECT_EQ(support_resource_format_ok("plain", ""), 1);
}

TEST(Catalogue, InitLocaleFallsBackToCUtf8) {
  CleanLocale clean;
  azu::test::ScopedEnv lang("LANG", "ru_RU.UTF-8");  // not installed here
  EXPECT_EQ(support_init_locale(), AZU_OK);
  const char* now = setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(now, nullptr);
  if (std::string(now) != "ru_RU.UTF-8") {
    EXPECT_STREQ(now, "C.UTF-8");
  }
  setlocale(LC_ALL, "C");
}
