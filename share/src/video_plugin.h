// Videos through the plugin beside the program (velmoragost_mobile_Share_video.so): FFmpeg and
// libpng are loaded only when a video is shared, so that other shares start without them.
#ifndef SHARE_VIDEO_PLUGIN_H
#define SHARE_VIDEO_PLUGIN_H

#include <optional>
#include <string>

#include "share/handover/handover.h"

namespace share {

constexpr const char* kVideoPlugin = "velmoragost_mobile_Share_video.so";
constexpr const char* kVideoPluginEntry = "velmoragost_share_video_record";
// The plugin's entry: makeVideoRecord (video.h); false for none.
using VideoRecordEntry = bool (*)(const std::string* videoPath, SharedMediaFile* record);

// makeVideoRecord through the plugin, loaded on first use; none (logged once) when it cannot be
// loaded.
std::optional<SharedMediaFile> videoRecord(const std::string& videoPath);

}  // namespace share

#endif
