// Every freed block is scanned for a canary PIN while the PIN dialogs run through the script
// backend, both generations, on the UI thread and the provider thread: a secret copy freed
// without zeroing fails the test. Needs the AddressSanitizer build (its free hook).
#include <atomic>
#include <cstring>

#include "fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace {

using namespace rzui_test;

const char kCanary[] = "Zq7Canary91x";
const char kCanary2[] = "Wv3Canary55k";
std::atomic<bool> g_scan{false};
std::atomic<int> g_hits{0};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer installs a hook pair only when both are given.
void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p) {
  if (!g_scan.load(std::memory_order_relaxed) || !p) return;
  size_t n = __sanitizer_get_allocated_size(p);
  const void* b = const_cast<const void*>(p);
  if (memmem(b, n, kCanary, sizeof(kCanary) - 1) || memmem(b, n, kCanary2, sizeof(kCanary2) - 1))
    g_hits.fetch_add(1);
}
#endif

// Callbacks that keep no copy of what they are handed.
[[maybe_unused]] uint32_t auth_info(PWDFKC_CONTEXT*, void*, PWDFKC_AUTH_INFO* info);
[[maybe_unused]] uint32_t check(PWDFKC_CONTEXT*, void*, CRYPT_PIN_WND_SOURCE_PARAM* p);
[[maybe_unused]] uint32_t set_new(PWDFKC_CONTEXT*, void*, CRYPT_PIN_WND_SOURCE_PARAM* p);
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
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the AddressSanitizer build";
#else
  static bool installed = (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), true);
  (void)installed;
  PWDFKC_CONTEXT owner;
  for (bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "old");
    generation(modern);
    std::string s = std::string("pin ok \"wrong\"\npin ok \"") + kCanary + "\" save=on\n" +
                    "pin ok \"" + kCanary + "\"\ntwo ok \"" + kCanary2 + "\" \"" + kCanary2 + "\"\n" +
                    "two ok \"" + kCanary2 + "\" \"" + kCanary2 + "\"\n";
    script(s);
    g_hits = 0;
    g_scan = true;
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
    g_scan = false;
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(r2, 0u);
    EXPECT_EQ(r3, 0u);
    EXPECT_EQ(g_hits.load(), 0);
    std::string t = transcript();
    EXPECT_EQ(t.find(kCanary), std::string::npos);
    EXPECT_EQ(t.find(kCanary2), std::string::npos);
  }
  // The scan itself works: an unzeroed copy is caught.
  g_hits = 0;
  g_scan = true;
  char* leak = static_cast<char*>(std::malloc(64));
  std::strcpy(leak, kCanary);
  std::free(leak);
  g_scan = false;
  EXPECT_EQ(g_hits.load(), 1);
#endif
}

}  // namespace
