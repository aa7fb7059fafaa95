// Internal to platform_ui: writing whole texts to a descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ui {

// Writes the n bytes at p to fd, again after an interrupted call; stops at the first error.
inline void write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t done = ::write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    p += done;
    n -= static_cast<size_t>(done);
  }
}

}  // namespace ui
