// Split feeding: the first four input bytes seed a small generator; the rest is fed in updates
// whose sizes are drawn from {1, 2, 3, 7, 64, 4096, rest}. Targets compare a whole-input run with
// a split run of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace azufuzz {

struct SplitInput {
  uint32_t seed = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

inline SplitInput split_input(const uint8_t* data, size_t size) {
  SplitInput s;
  const size_t n = size < 4 ? size : 4;
  for (size_t i = 0; i < n; ++i) s.seed = (s.seed << 8) | data[i];
  s.data = data + n;
  s.size = size - n;
  return s;
}

// Calls feed(piece, length) over the bytes in drawn pieces; stops early when feed returns false.
inline void feed_in_splits(const SplitInput& in, const std::function<bool(const uint8_t*, size_t)>& feed) {
  static constexpr size_t kSizes[] = {1, 2, 3, 7, 64, 4096, 0};
  uint32_t x = in.seed | 1u;
  size_t at = 0;
  while (at < in.size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    size_t n = kSizes[x % 7];
    if (n == 0 || n > in.size - at) n = in.size - at;
    if (!feed(in.data + at, n)) return;
    at += n;
  }
}

// Feeds the bytes whole or in drawn pieces to update(piece, length, final), the last piece (or an
// empty one for an empty input) with final true; stops early when update returns false.
inline void feed(const SplitInput& in, bool split,
                 const std::function<bool(const uint8_t*, size_t, bool)>& update) {
  if (!split || in.size == 0) {
    update(in.data, in.size, true);
    return;
  }
  size_t fed = 0;
  feed_in_splits(in, [&](const uint8_t* p, size_t n) {
    fed += n;
    return update(p, n, fed == in.size);
  });
}

}  // namespace azufuzz
