// The plugin's entry (velmoragost_mobile_Share_video.so).
extern "C" {
#include <libavutil/log.h>
}

#include "share/src/video.h"
#include "share/src/video_plugin.h"

extern "C" __attribute__((visibility("default"))) bool velmoragost_share_video_record(const std::string* videoPath,
                                                                                     share::SharedMediaFile* record) {
  // The static's initialiser runs on the first call only, before FFmpeg opens that video.
  static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);  // FFmpeg says errors only
  (void)quiet;
  std::optional<share::SharedMediaFile> r = share::makeVideoRecord(*videoPath);
  if (!r) return false;
  *record = std::move(*r);
  return true;
}

// The loader casts dlsym's untyped pointer to VideoRecordEntry, so a signature that drifts from it
// must stop the build here.
static_assert(std::is_same_v<decltype(&velmoragost_share_video_record), share::VideoRecordEntry>);
