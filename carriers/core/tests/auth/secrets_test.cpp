// Every freed heap block is scanned for canary PINs while authentication runs through the windows,
// the saved-password store and PIN changes: a copy of a secret freed without zeroing fails the
// test. Needs the AddressSanitizer build (its free hook).
#include <atomic>
#include <cstring>

#include "auth_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace(void);
}
#endif

namespace authtest {
namespace {

// Short enough that the test carrier's own strings keep them inline, never on the heap.
const char kCanary[] = "Qx8Canary27z";
const char kCanary2[] = "Jm4Canary63w";
std::atomic<bool> g_scan{false};
std::atomic<int> g_hits{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p) {
  if (!g_scan.load(std::memory_order_relaxed) || !p) return;
  size_t n = __sanitizer_get_allocated_size(p);
  const void* b = const_cast<const void*>(p);
  if (memmem(b, n, kCanary, sizeof(kCanary) - 1) || memmem(b, n, kCanary2, sizeof(kCanary2) - 1)) {
    g_hits.fetch_add(1);
    if (getenv("SECRETS_TRACE")) __sanitizer_print_stack_trace();  // where the copy was freed
  }
}
#endif

class secrets : public AuthCar {};

TEST_F(secrets, NoFreedBlockHoldsAPinOrPassword) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the AddressSanitizer build";
#else
  static bool installed = (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), true);
  (void)installed;
  card(kCanary, "87654321");
  st()->auth_positions[1] = static_cast<uint16_t>(st()->auth_positions[1] | 0xC);  // the user PIN in the store
  script(std::string("pin ok \"wrong\"\npin ok \"") + kCanary + "\"\ntwo ok \"" + kCanary2 + "\" \"" + kCanary2 +
         "\"\n");
  g_hits = 0;
  g_scan = true;
  // A wrong PIN and the right one through the window; saved in the encrypted store.
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x22));
  KCAR_SAVED_PASSWORD* pw = nullptr;
  EXPECT_EQ(0u, GetMyPassword(c(), prov(), cp(), 0x22, &pw));
  DeletePassword(c(), pw);
  // The change window of the logged-in user: the new PIN twice.
  CONTAINER_HANDLE* h = handle();
  KCAR_PIN_RECORD window{4, nullptr};
  EXPECT_TRUE(entry([&] { return kcar_change_pin(c(), h, &window); }));
  // A PIN given as text, the change-authentication record, forgetting.
  KCAR_PIN_RECORD text{0, kCanary2};
  EXPECT_TRUE(entry([&] { return kcar_set_pin(c(), h, &text, 0); }));
  KCAR_CHANGE_AUTH_RECORD rec{};
  rec.operation = 240;
  rec.target = 2;
  std::strcpy(rec.target_password, kCanary);
  rec.authenticating = 2;
  std::strcpy(rec.authenticating_password, kCanary2);
  EXPECT_TRUE(entry([&] { return kcar_change_auth(c(), h, &rec, 0); }));
  std::memset(&rec, 0, sizeof(rec));
  EXPECT_EQ(0u, Logout(c(), prov(), cp()));
  // A software container password through the same procedure. The test's own files and the test
  // carrier's records are not scanned.
  g_scan = false;
  car.reset();
  car = std::make_unique<kcartest::Car>();
  software(kCanary);
  script(std::string("pin ok \"") + kCanary + "\"\n");
  g_scan = true;
  EXPECT_EQ(0u, PerformAuth(c(), prov(), cp(), 0x30));
  EXPECT_EQ(0u, clear_password_cache(c(), prov()->manager));
  ui::testing::setBackend(nullptr);
  g_scan = false;
  EXPECT_EQ(0, g_hits.load()) << "a freed block held a secret (SECRETS_TRACE=1 shows where)";
#endif
}

}  // namespace
}  // namespace authtest
