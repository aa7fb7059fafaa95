// Files written whole or not at all: a temporary name beside the file, synced, then renamed onto
// it, so that a failed write never destroys what it was replacing.
#ifndef SHARE_ATOMIC_FILE_H
#define SHARE_ATOMIC_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace share {

// Writes all of data to fd; false (errno set) on failure.
bool writeAll(int fd, const char* data, size_t size);
// A new temporary file in path's folder, its name in name; -1 (errno set) when none can be made.
int makeTemporaryBeside(const std::string& path, std::string& name);
// Syncs and closes fd and renames tmp onto path (a symbolic link there is replaced, not
// followed). On failure tmp is removed and errno kept.
bool commitTemporary(int fd, const std::string& tmp, const std::string& path);
// Closes fd and removes tmp, keeping errno.
void abandonTemporary(int fd, const std::string& tmp);

// Writes data to path through a temporary name beside it; errno on failure.
bool writeFileAtomically(const std::string& path, std::string_view data);

}  // namespace share

#endif
