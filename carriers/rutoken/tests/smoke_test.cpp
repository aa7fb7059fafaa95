/*
 * Registers and connects a module context, then selects applet 0.
 */
#include <gtest/gtest.h>

#include "rig.h"

TEST(Smoke, SelectsTheFileApplet) {
  rttest::Rig rig("ecp");
  ASSERT_EQ(rig.status(), 0u);
  EXPECT_EQ(rig.select(0), 0u);
}
