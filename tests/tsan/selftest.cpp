// A planted race for scripts/test-tsan --selftest: two threads add to one counter without a lock.
// Built in the ThreadSanitizer build only; it must be reported.
#include <cstdio>
#include <thread>

namespace {
int counter = 0;
}

int main() {
  std::thread a([] {
    for (int i = 0; i < 100000; ++i) ++counter;
  });
  std::thread b([] {
    for (int i = 0; i < 100000; ++i) ++counter;
  });
  a.join();
  b.join();
  std::printf("%d\n", counter);
  return 0;
}
