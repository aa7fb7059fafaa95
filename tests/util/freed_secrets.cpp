#include "freed_secrets.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
void __sanitizer_print_stack_trace(void);
}
#endif

namespace azu::test {
namespace {

// Read by the free hook, which must not allocate: written only while no scan runs.
const std::vector<std::string>* g_secrets = nullptr;
std::atomic<bool> g_scan{false};
std::atomic<int> g_hits{0};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer installs a hook pair only when both are given.
void on_malloc(const volatile void*, size_t) {}
void on_free(const volatile void* p) {
  if (!g_scan.load(std::memory_order_acquire) || !p) return;
  const size_t n = __sanitizer_get_allocated_size(p);
  const void* block = const_cast<const void*>(p);
  for (const std::string& s : *g_secrets) {
    if (memmem(block, n, s.data(), s.size())) {
      g_hits.fetch_add(1);
      if (getenv("SECRETS_TRACE")) __sanitizer_print_stack_trace();
      return;
    }
  }
}
#endif

}  // namespace

FreedSecretScan::FreedSecretScan(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), true);
  (void)installed;
#endif
  g_hits = 0;
}

FreedSecretScan::~FreedSecretScan() { stop(); }

bool FreedSecretScan::available() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

void FreedSecretScan::start() {
  g_scan.store(false, std::memory_order_release);
  g_secrets = &secrets_;
  g_scan.store(true, std::memory_order_release);
}

void FreedSecretScan::stop() {
  if (g_secrets == &secrets_) g_scan.store(false, std::memory_order_release);
}

int FreedSecretScan::hits() const { return g_hits.load(); }

}  // namespace azu::test
