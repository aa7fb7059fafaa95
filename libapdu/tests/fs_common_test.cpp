/*
 * Checks the transfer loop of CFSCommon, which splits a read or write by bit_size and hands each
 * piece to read_bit or write_bit. ChunkLog supplies those three and records offset and length, so
 * the tests can compare the exact split. A last test calls operations on the stub layers and
 * expects 0xFACE.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "libapdu/exception.h"
#include "libapdu/layers.h"

using namespace libapdu;

namespace {

// A family file system over one 64 KiB file that records each chunk it is asked for.
class ChunkLog : public CFSCommon {
 public:
  // 0x10000 bytes cover the whole range of a 16-bit offset. The i * 7 pattern shows misplaced
  // chunks: byte 10 holds 70, byte 459 holds 3213 mod 256, which is 141.
  explicit ChunkLog(uint32_t chunk) : chunk_(chunk), file_(0x10000) {
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = uint8_t(i * 7);
  }
  void read_bit(Bytes& chunk, uint16_t offset) override {
    calls.emplace_back(offset, chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = file_[offset + i];
  }
  void write_bit(const Bytes& chunk, uint16_t offset) override {
    calls.emplace_back(offset, chunk.size());
    std::copy(chunk.begin(), chunk.end(), file_.begin() + offset);
  }
  uint32_t bit_size() override { return chunk_; }

  std::vector<std::pair<uint16_t, size_t>> calls;

 private:
  uint32_t chunk_;
  Bytes file_;
};

// Gives 0 when nothing is thrown, so an expected 0 means success; exceptions of other types pass
// through.
uint32_t raised(const std::function<void()>& fn) {
  try {
    fn();
    return 0;
  } catch (const CAException& e) {
    return e.code;
  }
}

}  // namespace

TEST(FileSystemBase, TransfersGoInChunksOfTheFamilysSize) {
  ChunkLog fs(200);
  Bytes buf(450);
  fs.read(buf, 10);
  EXPECT_EQ(fs.calls, (std::vector<std::pair<uint16_t, size_t>>{{10, 200}, {210, 200}, {410, 50}}));
  EXPECT_EQ(buf[0], uint8_t(10 * 7));
  EXPECT_EQ(buf[449], uint8_t(459 * 7));
  fs.calls.clear();
  fs.write(Bytes(400, 0xAA), 0);
  // An exact multiple of the chunk size ends without an extra empty chunk.
  EXPECT_EQ(fs.calls, (std::vector<std::pair<uint16_t, size_t>>{{0, 200}, {200, 200}}));
  fs.calls.clear();
  Bytes none;
  fs.read(none, 5);
  EXPECT_TRUE(fs.calls.empty());
}

// A chunk size of 0 would leave the caller's buffer untouched while reporting success, and a
// transfer past offset 65535 would wrap onto the start of the file: both are refused.
TEST(FileSystemBase, ZeroChunkAndWrappingOffsetsAreRefusedBeforeAnyChunk) {
  ChunkLog zero(0);
  Bytes buf(10);
  EXPECT_EQ(raised([&] { zero.read(buf, 0); }), 0x6B00u);
  Bytes empty;
  // With nothing to transfer, even a chunk size of 0 is no error.
  EXPECT_EQ(raised([&] { zero.read(empty, 0); }), 0u);
  ChunkLog fs(200);
  // 0xFF00 is 65280, and 300 more gives 65580, past 65536.
  EXPECT_EQ(raised([&] { fs.write(Bytes(300), 0xFF00); }), 0x6B00u);
  EXPECT_TRUE(fs.calls.empty());
  Bytes last(0x100);
  EXPECT_EQ(raised([&] { fs.read(last, 0xFF00); }), 0u);  // ends exactly at 65536
}

TEST(LayerStubs, EveryOperationOfAMissingLayerRaisesFace) {
  const std::vector<std::function<void()>> calls = {
      [] { IAppFS::stub.select({0x3F00}); },      [] { IAppFS::stub.info(); },
      [] { IAppPin::stub.login(Bytes{1}); },      [] { IAppPin::stub.pathUser(); },
      [] { IAppCrypto::stub.provider(0x1001); },  [] { IAppInfo::stub.rnd(8); },
      [] { IAppLabel::stub.read(); },             [] { IAppBio::stub.loginType(); },
      [] { IAppSession::stub.endSession(); },     [] { IAppPack().keyGet(1); }};
  for (const auto& call : calls) EXPECT_EQ(raised(call), 0xFACEu);
}
