#include "libapdu/pack.h"

#include <gtest/gtest.h>

#include "libapdu/applet.h"
#include "token_fixture.h"

using namespace apdutest;
using namespace libapdu;

TEST(KeySlots, GrowSaveAndRestore) {
  IApplet applet;
  CPackCommon pack(applet);
  pack.keySet(4, hex("0102"));
  EXPECT_EQ(raised([&] { pack.keyGet(2); }), 0x6900u);  // exists, but empty
  EXPECT_EQ(raised([&] { pack.keyGet(5); }), 0x6900u);
  EXPECT_EQ(to_hex(pack.keyGet(4)), "0102");
  pack.keySet(1, hex("AA"));
  pack.keySave();
  EXPECT_EQ(raised([&] { pack.keyGet(1); }), 0x6900u);
  pack.keySet(1, hex("BB"));
  pack.keyRestore();
  EXPECT_EQ(to_hex(pack.keyGet(1)), "AA");
  pack.keyRestore();  // may be repeated
  EXPECT_EQ(to_hex(pack.keyGet(4)), "0102");
  pack.keyClear();
  EXPECT_EQ(raised([&] { pack.keyGet(4); }), 0x6900u);
  CPackGost gost(applet);
  EXPECT_EQ(raised([&] { Bytes a; gost.sm(hex("00A40400"), a); }), 0xFACEu);
  EXPECT_EQ(raised([&] { Bytes a; gost.chain(hex("00A40400"), a); }), 0xFACEu);
}
