/*
 * Checks the numbered key slots of the packing classes without a real card. One case follows keys
 * through growth, save, restore and clear, and the other repeats such calls while freed memory is
 * scanned for the key text. The scan case is skipped where the scan is unavailable.
 */
#include "libapdu/pack.h"

#include <gtest/gtest.h>

#include "freed_secrets.h"
#include "libapdu/applet.h"
#include "libapdu/applets.h"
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
  // Saving empties the live slots, so slot 1 raises until it is set again. The restore then puts
  // AA back over BB and keeps the saved set for the next restore.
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

TEST(KeySlots, DroppedKeysLeaveNoUnwipedCopy) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string secret = "slot-key-0123456789abcdef";
  const Bytes key(secret.begin(), secret.end());
  azu::test::FreedSecretScan scan({secret});
  // The test's own copies, secret and key, outlive the scan, so a hit can only come from a buffer
  // released in the blocks below.
  scan.start();
  {
    IApplet applet;
    CPackCommon pack(applet);
    pack.keySet(3, key);
    pack.keyClear();
    pack.keySet(1, key);
    pack.keySet(4, key);  // the list grows past a filled slot
    pack.keySave();
    pack.keyRestore();
    pack.keyRestore();
    EXPECT_EQ(pack.keyGet(4), key);
  }
  {
    ScriptedToken t(Script{});
    auto sender = t.sender();
    auto java = std::make_unique<CAppletJava>(sender.get());
    java->pack()->keySet(2, key);
    java.reset();  // the applet's destruction drops its slots
  }
  scan.stop();
  EXPECT_EQ(scan.hits(), 0);
}
