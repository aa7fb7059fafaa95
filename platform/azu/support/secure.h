/* Wiping of secret bytes, the secure arena (memory for secrets in use: locked when the lock limit
   allows, left out of core dumps, wiped in a forked child and on release), and azu::SecureBytes (a
   byte vector whose buffers come from the arena). */
#ifndef AZU_SUPPORT_SECURE_H
#define AZU_SUPPORT_SECURE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zeroes n bytes in a way the compiler keeps (counted by the testing hook). */
void support_secure_wipe(void* p, size_t n);

/* n zero bytes from the secure arena, 16-byte aligned, or null when no memory could be mapped. */
void* support_secure_alloc(size_t n);
/* Wipes the block and gives it back to the arena (null is fine; counted like support_secure_wipe). */
void support_secure_free(void* p);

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
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 4 / sizeof(T)) throw std::bad_array_new_length();
    void* p = support_secure_alloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { support_secure_free(p); }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Key bytes and other secrets: every buffer lies in the secure arena and is zeroed when released.
using SecureBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

}  // namespace azu
}
#endif

#endif
