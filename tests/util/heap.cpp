// The live heap of the process and a sampler of its peak, for the memory-bound tests.
#include "test_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of live heap bytes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace azu::test {

size_t live_heap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

HeapPeak::HeapPeak() : base_(live_heap()), peak_(base_) {
  sampler_ = std::thread([this] {
    while (!stop_) {
      const size_t now = live_heap();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

HeapPeak::~HeapPeak() { stop(); }

size_t HeapPeak::stop() {
  if (sampler_.joinable()) {
    stop_ = true;
    sampler_.join();
  }
  return peak_ > base_ ? peak_ - base_ : 0;
}

void make_sparse_file(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const int rc = ::ftruncate(fd, size);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

}  // namespace azu::test
