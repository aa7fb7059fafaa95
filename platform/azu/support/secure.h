/* Wiping of secret bytes, and azu::SecureBytes (a byte vector that wipes every buffer it frees). */
#ifndef AZU_SUPPORT_SECURE_H
#define AZU_SUPPORT_SECURE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zeroes n bytes in a way the compiler keeps (counted by the testing hook). */
void support_secure_wipe(void* p, size_t n);

#ifdef __cplusplus
}

extern "C++" {
#include <cstddef>
#include <new>
#include <vector>

namespace azu {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    support_secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Key bytes and other secrets: every buffer is zeroed before it is released.
using SecureBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

}  // namespace azu
}
#endif

#endif
