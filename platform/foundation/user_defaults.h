// User defaults: one property-list file per suite, shared safely between processes.
#ifndef FOUNDATION_USER_DEFAULTS_H
#define FOUNDATION_USER_DEFAULTS_H

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/plist_value.h"

namespace foundation {

class UserDefaults {
 public:
  // Library/Preferences/<app id>.plist in the home.
  static UserDefaults& standard();
  // AppGroup/<name>/Library/Preferences/<name>.plist; name is one plain file-name element
  // (else std::invalid_argument).
  static UserDefaults& suite(const std::string& name);

  // The value under key: this process's unsaved change first, else the file as it is on disk
  // now (a file changed by another process is read again).
  std::optional<PlistValue> get(const std::string& key);
  void set(const std::string& key, PlistValue value);
  void remove(const std::string& key);

  // Under the file's lock: reads the file again, applies this process's changes, writes a
  // temporary file, syncs it and renames it over the file. False (logged, changes kept) when the
  // file cannot be written.
  bool synchronize();

  const std::string& path() const { return path_; }

  explicit UserDefaults(std::string path);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime = 0;
    bool operator==(const Stamp&) const = default;
  };
  void reloadIfChanged();
  PlistDictionary readFile(Stamp& stamp);

  std::string path_;
  std::mutex m_;
  PlistDictionary values_;
  Stamp stamp_;
  bool loaded_ = false;
  std::map<std::string, std::optional<PlistValue>> changes_;  // nullopt: removed
};

}  // namespace foundation

#endif
