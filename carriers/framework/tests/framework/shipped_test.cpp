// The installer of the shipped configuration: the sections a home lacks are added with their
// values; the sections it has keep what the home holds.
#include <gtest/gtest.h>

#include <fstream>

#include "azu/support/registry.h"
#include "helpers.h"

namespace {

std::string shipped_file(const azu::test::TempHome& home) {
  const std::string path = home.path() + "/shipped.ini";
  std::ofstream(path) << "; shipped\n[CONFIG\\KeyCarriers\\ONE]\nDLL = string:\"libone.so\"\n"
                         "[CONFIG\\KeyCarriers\\ONE\\Default]\n[CONFIG\\KeyCarriers\\TWO]\n"
                         "DLL = string:\"libtwo.so\"\n[CONFIG\\KeyCarriers\\TWO\\Default]\n";
  return path;
}

std::string value(const char* path) {
  char buf[64] = {};
  size_t len = sizeof(buf);
  if (support_registry_get_string(path, buf, &len) != 0) return "(none)";
  return buf;
}

}  // namespace

TEST(ShippedSections, AHomeGetsTheSectionsItLacksAndKeepsTheOnesItHas) {
  fwtest::Home h;
  fwtest::write_config("[CONFIG\\KeyCarriers\\ONE]\nDLL = string:\"mine.so\"\n");
  const std::string shipped = shipped_file(h.home);
  ASSERT_EQ(supsys_install_shipped_sections(shipped.c_str()), 0u);
  EXPECT_EQ(value("\\CONFIG\\KeyCarriers\\ONE\\DLL"), "mine.so");
  EXPECT_EQ(value("\\CONFIG\\KeyCarriers\\TWO\\DLL"), "libtwo.so");
  EXPECT_EQ(support_registry_test_section("\\CONFIG\\KeyCarriers\\ONE\\Default"), 0u);
  EXPECT_EQ(support_registry_test_section("\\CONFIG\\KeyCarriers\\TWO\\Default"), 0u);
  // A second run adds nothing: every section is there.
  ASSERT_EQ(supsys_install_shipped_sections(shipped.c_str()), 0u);
  std::ifstream in(std::string(support_home_dir()) + "/config/config.ini");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("libtwo.so"), text.rfind("libtwo.so"));
  EXPECT_EQ(supsys_install_shipped_sections((h.home.path() + "/none.ini").c_str()), SUPSYS_ERR_NOT_FOUND);
}
