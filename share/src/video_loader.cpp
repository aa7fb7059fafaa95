/*
 * Finds the plugin's entry once per process and passes each video path to it. A failed load is
 * remembered too, so later calls return none without trying again.
 */
#include <dlfcn.h>

#include <cstdio>

#include "share/src/handoff.h"
#include "share/src/video_plugin.h"

namespace share {

std::optional<SharedMediaFile> videoRecord(const std::string& videoPath) {
  static const VideoRecordEntry entry = []() -> VideoRecordEntry {
    std::string path = programFolder() + "/" + kVideoPlugin;
    void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* fn = plugin ? ::dlsym(plugin, kVideoPluginEntry) : nullptr;
    if (!fn) {
      // dlerror gives the latest dlopen or dlsym failure; the path is printed when it has no text.
      const char* why = ::dlerror();
      std::fprintf(stderr, "videos cannot be read: %s\n", why ? why : path.c_str());
      std::fflush(stderr);
    }
    return reinterpret_cast<VideoRecordEntry>(fn);
  }();
  SharedMediaFile record;
  if (!entry || !entry(&videoPath, &record)) return std::nullopt;
  return record;
}

}  // namespace share
