// Videos over FFmpeg: their length and one still image, and the image as PNG over libpng.
#ifndef SHARE_VIDEO_H
#define SHARE_VIDEO_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "share/handover/handover.h"

namespace share {

// The thumbnail's name for a copied video's name: Base64 of its UTF-8 bytes (standard alphabet,
// "=" fill) with every "==" removed and "/" made "_", then ".jpg".
std::string thumbnailName(const std::string& videoName);

// The record of a video copied into the container: its length in milliseconds (none when
// unknown), and its thumbnail beside it, a PNG of the still at 600 s (or the end) fitted within
// 360 × 360 under thumbnailName's name. A thumbnail already there is kept. None when the video
// gives no still image or the thumbnail cannot be written.
std::optional<SharedMediaFile> makeVideoRecord(const std::string& videoPath);

// The length in seconds: the container's, else the best video stream's duration × time base.
// None when the file does not open, or the length is unknown or not finite.
std::optional<double> videoDurationSeconds(const std::string& path);

struct RgbImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // rows of width × 3 bytes
};

// The last decodable frame at or before min(atSeconds, the end) (the first one after it when
// none comes before), turned by the stream's display matrix, stretched by its sample aspect
// ratio and fitted within maxSide × maxSide without enlarging. None when the file has no
// decodable video frame.
std::optional<RgbImage> videoStill(const std::string& path, double atSeconds, int maxSide);

// The side lengths of an image of width × height fitted within maxSide × maxSide, never enlarged.
std::pair<int, int> fittedSize(double width, double height, int maxSide);

// 8-bit RGB PNG bytes; empty when encoding fails.
std::string encodePNG(const RgbImage& image);

}  // namespace share

#endif
