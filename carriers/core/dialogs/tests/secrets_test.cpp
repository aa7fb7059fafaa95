// Every freed block is scanned for a canary PIN while the PIN dialogs run through the script
// backend, both generations, on the UI thread and the provider thread: a secret copy freed
// without zeroing fails the test. Needs the AddressSanitizer build (its free hook).
#include <cstring>

#include "fixture.h"
#include "freed_secrets.h"

namespace {

using namespace rzui_test;

const char kCanary[] = "Zq7Canary91x";
const char kCanary2[] = "Wv3Canary55k";

// Callbacks that keep no copy of what they are handed.
uint32_t auth_info(PWDFKC_CONTEXT*, void*, PWDFKC_AUTH_INFO* info) {
  std::memset(info, 0, sizeof(*info));
  info->counters[0] = 2;
  return 0;
}
uint32_t check(PWDFKC_CONTEXT*, void*, CRYPT_PIN_WND_SOURCE_PARAM* p) {
  return p->secret && std::strcmp(p->secret, kCanary) == 0 ? 0 : AZU_SCARD_W_WRONG_CHV;
}
uint32_t set_new(PWDFKC_CONTEXT*, void*, CRYPT_PIN_WND_SOURCE_PARAM* p) {
  return p->secret && std::strcmp(p->secret, kCanary2) == 0 ? 0 : AZU_NTE_FAIL;
}

class secrets : public ScriptedUi {};

TEST_F(secrets, NoFreedBlockHoldsAnEnteredSecret) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  PWDFKC_CONTEXT owner;
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    std::string s = std::string("pin ok \"wrong\"\npin ok \"") + kCanary + "\" save=on\n" +
                    "pin ok \"" + kCanary + "\"\ntwo ok \"" + kCanary2 + "\" \"" + kCanary2 + "\"\n" +
                    "two ok \"" + kCanary2 + "\" \"" + kCanary2 + "\"\n";
    script(s);
    azu::test::FreedSecretScan scan({kCanary, kCanary2});
    scan.start();
    auto cfg = make_config(RZUI_MODE_ASK);
    cfg.main.max_length = 32;
    cfg.get_auth_info = auth_info;
    cfg.set_password = check;
    cfg.set_container = set_new;
    uint32_t r1 = RZQueryPinEx(&owner, &cfg);
    cfg.mode = RZUI_MODE_CHANGE;
    uint32_t r2 = RZQueryPinEx(&owner, &cfg);
    cfg.mode = RZUI_MODE_NEW;
    uint32_t r3 = RZQueryPinEx(&owner, &cfg);
    ui::UiThread::instance().performAndWait([] {});
    scan.stop();
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r2, 0u);
    EXPECT_EQ(r3, 0u);
    EXPECT_EQ(scan.hits(), 0);
    std::string t = transcript();
    EXPECT_EQ(t.find(kCanary), std::string::npos);
    EXPECT_EQ(t.find(kCanary2), std::string::npos);
  }
  // The scan itself works: an unzeroed copy is caught.
  azu::test::FreedSecretScan probe({kCanary});
  probe.start();
  char* leak = static_cast<char*>(std::malloc(64));
  std::strcpy(leak, kCanary);
  std::free(leak);
  probe.stop();
  EXPECT_EQ(probe.hits(), 1);
}

}  // namespace
