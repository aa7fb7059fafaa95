// Container files moved through the reader layer as the key carrier core moves them: a transfer
// is asked again for the rest while each call moves something; a call that moves nothing answers
// 0x80090020.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "carriers/rdr.h"

namespace azu::test {

inline uint32_t rdr_write_all(TSupSysContext_* ctx, int64_t offset, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    size_t n = 0;
    const uint32_t st = rdr_file_write(ctx, offset + static_cast<int64_t>(done),
                                       static_cast<int64_t>(data.size() - done), data.data() + done, &n);
    if (st != 0) return st;
    if (n == 0) return 0x80090020u;
    done += n;
  }
  return 0;
}

inline uint32_t rdr_read_all(TSupSysContext_* ctx, int64_t offset, std::vector<uint8_t>& out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t n = 0;
    const uint32_t st = rdr_file_read(ctx, offset + static_cast<int64_t>(done),
                                      static_cast<int64_t>(out.size() - done), out.data() + done, &n);
    if (st != 0) return st;
    if (n == 0) return 0x80090020u;
    done += n;
  }
  return 0;
}

// The container file opened for writing, sized to the data and written whole.
inline uint32_t rdr_write_file(TSupSysContext_* ctx, TRdrFileNumber n, const std::vector<uint8_t>& data) {
  uint32_t st = rdr_file_open(ctx, "w", n);
  if (st != 0) return st;
  uint64_t size = data.size();
  st = rdr_file_chsize(ctx, &size);
  if (st == 0) st = rdr_write_all(ctx, 0, data);
  rdr_file_close(ctx);
  return st;
}

// The first want bytes of the container file.
inline uint32_t rdr_read_file(TSupSysContext_* ctx, TRdrFileNumber n, std::vector<uint8_t>& out, size_t want) {
  uint32_t st = rdr_file_open(ctx, "r", n);
  if (st != 0) return st;
  out.assign(want, 0);
  st = rdr_read_all(ctx, 0, out);
  rdr_file_close(ctx);
  return st;
}

}  // namespace azu::test
