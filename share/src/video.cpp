/*
 * Builds the record for a shared video: its path, its length and a still picture stored beside it.
 * The still comes from seeking to a keyframe, decoding forward to the wanted time, scaling the
 * frame to its displayed proportions, turning it upright and encoding it as PNG in memory. FFmpeg
 * objects are held in smart pointers, so early returns release them. A thumbnail that already
 * exists is reused without decoding.
 */
#include "share/src/video.h"

#include "share/src/atomic_file.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace share {

namespace {

// The FFmpeg release functions take the address of a pointer and clear it; here and in the structs
// below that is the deleter's own copy.
struct InputCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;

Input openInput(const std::string& path) {
  AVFormatContext* f = nullptr;
  // On failure FFmpeg has already freed the context, so ownership is taken only after success.
  if (avformat_open_input(&f, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  Input in(f);
  if (avformat_find_stream_info(f, nullptr) < 0) return nullptr;
  return in;
}

std::optional<double> durationOf(AVFormatContext* f) {
  double seconds = NAN;
  // The container's length counts in AV_TIME_BASE units, so 12500000 is 12.5 s. Without one, the
  // video stream's length is used in its own time base: 1125000 at 1/90000 is also 12.5 s.
  if (f->duration != AV_NOPTS_VALUE && f->duration > 0) {
    seconds = static_cast<double>(f->duration) / AV_TIME_BASE;
  } else {
    int best = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0) {
      AVStream* st = f->streams[best];
      if (st->duration != AV_NOPTS_VALUE) seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    }
  }
  // NAN is still here when neither length is known.
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// The turn the display matrix asks for, clockwise: 0, 90, 180 or 270 degrees.
int clockwiseTurn(const AVStream* st) {
  const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (!matrix) return 0;
  // FFmpeg reports the angle counter-clockwise, hence the sign; a matrix it cannot read an angle
  // from gives NaN and counts as no turn.
  double theta = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  if (!std::isfinite(theta)) return 0;
  long quarter = std::lround(theta / 90.0);
  // The second modulo lifts negative turns: -90 degrees is quarter -1, which becomes 3 and so 270.
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

RgbImage turned(const RgbImage& in, int degrees) {
  if (degrees == 0) return in;
  RgbImage out;
  bool sideways = degrees == 90 || degrees == 270;
  out.width = sideways ? in.height : in.width;
  out.height = sideways ? in.width : in.height;
  out.rgb.resize(in.rgb.size());
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) {
      int nx, ny;
      // For an input 3 wide and 2 high, the output is 2 wide and 3 high. At 90 degrees the top
      // left pixel (0,0) lands at (1,0), the top right; at 270 it lands at (0,2), the bottom left.
      if (degrees == 90) {
        nx = in.height - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = in.width - 1 - x;
        ny = in.height - 1 - y;
      } else {
        nx = y;
        ny = in.width - 1 - x;
      }
      std::copy_n(&in.rgb[(static_cast<size_t>(y) * in.width + x) * 3], 3,
                  &out.rgb[(static_cast<size_t>(ny) * out.width + nx) * 3]);
    }
  return out;
}

// Decodes forward from the seek point; keeps the last frame not after target (or the first one
// after it when none came before).
Frame decodeUpTo(AVFormatContext* f, int index, AVCodecContext* codec, int64_t target) {
  Frame kept(av_frame_alloc()), frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!kept || !frame || !packet) return nullptr;
  bool have = false, done = false, draining = false;
  auto take = [&]() {
    while (!done && avcodec_receive_frame(codec, frame.get()) == 0) {
      int64_t pts = frame->best_effort_timestamp;
      bool after = pts != AV_NOPTS_VALUE && pts > target;
      // With target 100 and frames at 80, 96 and 104, 96 replaces 80, then 104 is dropped and ends
      // the search. If the first frame is at 120 it is kept, as nothing came before. A frame
      // without a timestamp counts as not after.
      if (!after || !have) {
        // av_frame_move_ref overwrites its destination without releasing it, so the earlier frame
        // must be released first.
        av_frame_unref(kept.get());
        av_frame_move_ref(kept.get(), frame.get());
        have = true;
      }
      av_frame_unref(frame.get());
      if (after) done = true;
    }
  };
  while (!done && !draining) {
    int r = av_read_frame(f, packet.get());
    if (r < 0) {
      // The end of input or a read error ends reading. The null packet makes the decoder give up
      // the frames it still holds, and the take() below collects them before the loop ends.
      avcodec_send_packet(codec, nullptr);
      draining = true;
    } else {
      if (packet->stream_index == index) avcodec_send_packet(codec, packet.get());
      av_packet_unref(packet.get());
    }
    take();
  }
  return have ? std::move(kept) : nullptr;
}

std::optional<RgbImage> toRgb(const AVFrame* frame, AVRational sar, int turn, int maxSide) {
  // An unknown pixel ratio is taken as square.
  double aspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
  double shownW = frame->width * aspect, shownH = frame->height;
  bool sideways = turn == 90 || turn == 270;
  // The limit applies to the picture as shown, but scaling happens before turning, so the sides
  // are swapped back below. A 1920x1080 frame with square pixels, turned by 90 and limited to 360,
  // is shown at 203x360, so it is scaled to 360x203 first.
  auto [fw, fh] = fittedSize(sideways ? shownH : shownW, sideways ? shownW : shownH, maxSide);
  int w = sideways ? fh : fw, h = sideways ? fw : fh;
  SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), w, h,
                                   AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return std::nullopt;
  RgbImage img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  uint8_t* dst[4] = {img.rgb.data(), nullptr, nullptr, nullptr};
  // Rows are packed without padding, as turned() and encodePNG() expect when they index by width *
  // 3.
  int stride[4] = {w * 3, 0, 0, 0};
  int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
  sws_freeContext(sws);
  if (rows <= 0) return std::nullopt;
  return turned(img, turn);
}

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

// Memory needs no flushing, but a null callback would leave libpng's default, which treats the
// output pointer as a FILE.
void pngFlush(png_structp) {}

std::string base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended into the neighbouring bits.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  size_t left = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three and "=": "a" becomes "YQ=="
  // and "ab" becomes "YWI=".
  if (left) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (left == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

constexpr double kStillAtSeconds = 600.0;
constexpr int kThumbnailSide = 360;

bool exists(const std::string& path) {
  struct stat st;
  // lstat also counts a link whose target is gone as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string thumbnailName(const std::string& videoName) {
  std::string b = base64(videoName);
  // Only double padding goes: the name "a" gives "YQ.jpg", but "ab" gives "YWI=.jpg".
  for (size_t at; (at = b.find("==")) != std::string::npos;) b.erase(at, 2);
  // A slash would split the name into a folder and a file.
  for (char& c : b)
    if (c == '/') c = '_';
  return b + ".jpg";
}

std::optional<SharedMediaFile> makeVideoRecord(const std::string& videoPath) {
  SharedMediaFile record;
  record.path = fileURLOfPath(videoPath);
  record.type = SharedMediaType::video;
  // A length that is unknown or not finite leaves the record without one.
  if (std::optional<double> seconds = videoDurationSeconds(videoPath)) {
    // Whole milliseconds: 12.3456 s gives 12346. The product can overflow to infinity, hence the
    // second check.
    double ms = std::round(*seconds * 1000);
    if (std::isfinite(ms)) record.duration = ms;
  }
  // Without a slash, npos + 1 wraps to 0, so the folder part is empty and the whole path is the
  // name.
  size_t slash = videoPath.rfind('/');
  std::string thumbnail = videoPath.substr(0, slash + 1) + thumbnailName(videoPath.substr(slash + 1));
  record.thumbnail = fileURLOfPath(thumbnail);
  if (exists(thumbnail)) return record;
  std::optional<RgbImage> still = videoStill(videoPath, kStillAtSeconds, kThumbnailSide);
  // A video without a decodable picture gives no record at all, even when its length is known.
  if (!still) return std::nullopt;
  std::string png = encodePNG(*still);
  if (png.empty()) return record;  // the record names a thumbnail that was never written
  if (!writeFileAtomically(thumbnail, png)) return std::nullopt;
  return record;
}

std::optional<double> videoDurationSeconds(const std::string& path) {
  Input in = openInput(path);
  if (!in) return std::nullopt;
  return durationOf(in.get());
}

std::pair<int, int> fittedSize(double width, double height, int maxSide) {
  // The 1.0 prevents enlarging: with a limit of 360, 200x100 stays as it is and 1000x10 becomes
  // 360x4. A side that would round to 0 is held at 1.
  double scale = std::min({1.0, maxSide / width, maxSide / height});
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

std::optional<RgbImage> videoStill(const std::string& path, double atSeconds, int maxSide) {
  Input in = openInput(path);
  if (!in) return std::nullopt;
  AVFormatContext* f = in.get();
  const AVCodec* decoder = nullptr;
  int index = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) return std::nullopt;
  AVStream* st = f->streams[index];
  std::unique_ptr<AVCodecContext, CodecCloser> codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), st->codecpar) < 0 ||
      avcodec_open2(codec.get(), decoder, nullptr) < 0)
    return std::nullopt;

  double at = atSeconds;
  // A video shorter than the wanted time gives a still from its end.
  if (auto end = durationOf(f)) at = std::min(at, *end);
  int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  // Stream timestamps need not begin at zero, so the start is added. In a 1/90000 time base, 12.5
  // s becomes 1125000 past it.
  int64_t target = start + av_rescale_q(static_cast<int64_t>(std::llround(at * 1000)), AVRational{1, 1000}, st->time_base);
  // Seeking backward lands on a keyframe at or before the target, from which decodeUpTo() can
  // decode forward. If that fails, the stream's start is tried.
  if (av_seek_frame(f, index, target, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(f, index, start, AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(codec.get());

  Frame frame = decodeUpTo(f, index, codec.get(), target);
  if (!frame) return std::nullopt;
  // The ratio stored in the frame goes before the one guessed from the container and stream.
  AVRational sar = frame->sample_aspect_ratio.num ? frame->sample_aspect_ratio : av_guess_sample_aspect_ratio(f, st, nullptr);
  return toRgb(frame.get(), sar, clockwiseTurn(st), maxSide);
}

std::string encodePNG(const RgbImage& image) {
  std::string out;
  if (image.width <= 0 || image.height <= 0) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point. A fresh empty string is returned then,
  // since out may hold part of an image.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::string();
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&image.rgb[static_cast<size_t>(y) * image.width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace share
