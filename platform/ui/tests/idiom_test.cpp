// The device idiom: pad only when the environment says so.
#include <gtest/gtest.h>

#include "test_support.h"
#include "ui/idiom.h"

namespace {

TEST(Idiom, PadOnlyWhenSetToPad) {
  struct Case {
    const char* value;
    ui::Idiom idiom;
  } cases[] = {{nullptr, ui::Idiom::phone}, {"pad", ui::Idiom::pad}, {"Pad", ui::Idiom::phone},
               {"phone", ui::Idiom::phone}, {"", ui::Idiom::phone}};
  for (const Case& c : cases) {
    azu::test::ScopedEnv env("VELMORAGOST_DEVICE_IDIOM", c.value);
    EXPECT_EQ(ui::deviceIdiom(), c.idiom) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
