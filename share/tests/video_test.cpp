// Video records over FFmpeg: the length against ffprobe, the thumbnail's size and turn, a file
// with no video, and a thumbnail already there. The clips are made by the ffmpeg CLI.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "share/src/names.h"
#include "share/src/video.h"
#include "test_support.h"

using namespace share;
using namespace azu::test;

namespace {

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper: the test
// is marked failed but runs on with the clip missing.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_program(argv);
  ASSERT_TRUE(r.ok()) << r.output();
}

// ffprobe prints seconds, so 0.5 becomes 500; rounding gives the whole milliseconds that the
// record's length is compared with.
double probedMilliseconds(const std::string& path) {
  ProcessResult r = run_program({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  return std::round(std::stod(r.out) * 1000);
}

// Width and height of a PNG file.
std::pair<int, int> pngSize(const std::string& path) {
  std::string d = read_file(path);
  // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type,
  // then width at 16 and height at 20, both big-endian. {0, 0} matches none of the expected sizes.
  if (d.size() < 24 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be = [&](size_t at) {
    return (uint8_t(d[at]) << 24) | (uint8_t(d[at + 1]) << 16) | (uint8_t(d[at + 2]) << 8) | uint8_t(d[at + 3]);
  };
  return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

std::string pathOf(const std::string& fileURL) { return filePath(fileURL); }

}  // namespace

TEST(Video, RecordsOfClips) {
  TempDir d;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=640x480:rate=10", "-pix_fmt", "yuv420p", d.file("clip.mp4")});
  // The stream is copied, not encoded again, so the turn is carried beside the pixels; the
  // expected thumbnail swaps its sides only if makeVideoRecord applies it.
  ffmpeg({"-i", d.file("clip.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", d.file("rot.mp4")});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.5:size=176x144:rate=10", "-pix_fmt", "yuv420p", d.file("small.mp4")});
  // A name whose Base64 holds "/": its thumbnail is written all the same.
  ffmpeg({"-i", d.file("small.mp4"), "-c", "copy", "-f", "mp4", d.file("0C6E2F0A-1B2C-4D5E-8F90-A1B2C3D4E5F6.a?")});
  // 640 × 480 shrinks by 360 / 640 to 360 × 270; 176 × 144 already fits and keeps its size.
  struct Case {
    std::string name;
    int width, height;
  } cases[] = {{"clip.mp4", 360, 270}, {"rot.mp4", 270, 360}, {"small.mp4", 176, 144},
               {"0C6E2F0A-1B2C-4D5E-8F90-A1B2C3D4E5F6.a?", 176, 144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SharedMediaFile> r = makeVideoRecord(d.file(c.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, SharedMediaType::video);
    EXPECT_EQ(r->path, fileURLOfPath(d.file(c.name)));
    ASSERT_TRUE(r->duration);
    // An exact comparison of doubles: it holds only while the record's length is rounded to whole
    // milliseconds too.
    EXPECT_EQ(*r->duration, probedMilliseconds(d.file(c.name)));
    ASSERT_TRUE(r->thumbnail);
    EXPECT_EQ(*r->thumbnail, fileURLOfPath(d.file(thumbnailName(c.name))));
    EXPECT_EQ(pngSize(pathOf(*r->thumbnail)), std::make_pair(c.width, c.height));
  }
  EXPECT_EQ(*makeVideoRecord(d.file("clip.mp4"))->duration, 3000);
}

// The two refusals differ: sound.m4a is a proper media file without a picture, text.mp4 is no
// media at all.
TEST(Video, NoVideoNoRecordAndAThumbnailThereIsKept) {
  TempDir d;
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", d.file("sound.m4a")});
  EXPECT_FALSE(makeVideoRecord(d.file("sound.m4a")));
  write_file(d.file("text.mp4"), "not a video");
  EXPECT_FALSE(makeVideoRecord(d.file("text.mp4")));

  ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=176x144:rate=10", "-pix_fmt", "yuv420p", d.file("clip.mp4")});
  // The text is no image, so a thumbnail written over it would show; the record must still come
  // back.
  write_file(d.file(thumbnailName("clip.mp4")), "kept");
  std::optional<SharedMediaFile> r = makeVideoRecord(d.file("clip.mp4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(d.file(thumbnailName("clip.mp4"))), "kept");
  EXPECT_EQ(*r->duration, 1000);
}

// 1920 × 1080 shows the rounding: 1080 × 360 / 1920 = 202.5 becomes 203. 360 × 360 sits on the
// limit and stays unchanged.
TEST(Video, StillSizes) {
  struct Case {
    double w, h;
    int fw, fh;
  } cases[] = {{640, 480, 360, 270}, {480, 640, 270, 360}, {176, 144, 176, 144}, {1920, 1080, 360, 203}, {360, 360, 360, 360}};
  for (const Case& c : cases) EXPECT_EQ(fittedSize(c.w, c.h, 360), std::make_pair(c.fw, c.fh)) << c.w << "x" << c.h;
}
