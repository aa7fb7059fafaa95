// The stand-in core keeps the file contract the container code relies on: ranges moved by many
// short reader calls, partial answers counted as success, stale tails and DER-bounded reads.
#include "helpers.h"
#include "kcar/services.h"
#include "kcont/format.h"

namespace {

using namespace ctest;

struct ContainerFakeCore : FakeCase {};

TEST_F(ContainerFakeCore, ShortMovesAndStaleTails) {
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes long_rec = hex("30 08 04 06 01 02 03 04 05 06");
  Bytes short_rec = hex("30 03 02 01 07");
  uint64_t before = kcar_fake::io_calls();
  ASSERT_EQ(create_file(nullptr, nullptr, cp, RDR_FILE_NAME, nullptr, long_rec.size()), 0u);
  ASSERT_EQ(car_file_write(nullptr, nullptr, cp, RDR_FILE_NAME, long_rec.data(), long_rec.size()), 0u);
  EXPECT_EQ(kcar_fake::io_calls() - before, 2u);  // 10 bytes: 7 + 3
  uint64_t present = long_rec.size();
  ASSERT_EQ(create_file(nullptr, nullptr, cp, RDR_FILE_NAME, &present, short_rec.size()), 0u);
  ASSERT_EQ(car_file_write(nullptr, nullptr, cp, RDR_FILE_NAME, short_rec.data(), short_rec.size()), 0u);
  EXPECT_EQ(to_hex(*kcar_fake::file("c", RDR_FILE_NAME)), "30 03 02 01 07 02 03 04 05 06");
  uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_EQ(car_read_encoded_file(nullptr, nullptr, cp, RDR_FILE_NAME, nullptr, RZ_MEM_GENERAL, &p, &n), 0u);
  EXPECT_EQ(to_hex(p, n), "30 03 02 01 07");
  rFreeMemory(nullptr, p);
  ASSERT_EQ(car_read_linear_file(nullptr, nullptr, cp, RDR_FILE_NAME, RZ_MEM_GENERAL, &p, &n), 0u);
  EXPECT_EQ(n, long_rec.size());
  rFreeMemory(nullptr, p);
  EXPECT_EQ(car_read_linear_file(nullptr, nullptr, cp, RDR_FILE_MASKS, RZ_MEM_GENERAL, &p, &n), kcont::kErrNotFound);
  // A file whose DER runs past its end.
  kcar_fake::put_file("c", RDR_FILE_DEF, hex("30 09 01"));
  EXPECT_EQ(car_read_encoded_file(nullptr, nullptr, cp, RDR_FILE_DEF, nullptr, RZ_MEM_GENERAL, &p, &n),
            kcont::kErrBadContainer);
  // A fill of the first bytes only; a fill of a missing file.
  uint64_t two = 2;
  ASSERT_EQ(car_file_fill(nullptr, nullptr, cp, RDR_FILE_NAME, 0xFF, &two), 0u);
  EXPECT_EQ(to_hex(*kcar_fake::file("c", RDR_FILE_NAME)).substr(0, 8), "FF FF 02");
  EXPECT_EQ(car_file_fill(nullptr, nullptr, cp, RDR_FILE_MASKS, 0, nullptr), kcont::kErrNotFound);
  EXPECT_EQ(car_file_write(nullptr, nullptr, cp, 11, short_rec.data(), 1), kcont::kErrInvalidParameter);
}

TEST_F(ContainerFakeCore, CapturesMustBalance) {
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  kcar_fake::capture(cp);
  EXPECT_FALSE(kcar_fake::balanced());
  car_release_reader(cp);
  car_release_reader(cp);  // a second release of the same capture changes nothing
  EXPECT_TRUE(kcar_fake::balanced());
}

}  // namespace
