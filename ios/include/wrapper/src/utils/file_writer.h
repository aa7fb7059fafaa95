// Writes a file through a temporary beside it that is renamed into place when everything was
// written, so a failed write never destroys the file it was replacing. A destination that exists
// and is not a regular file (a device, a pipe, a symbolic link) is written in place instead:
// renaming over it would replace it.
#pragma once

#include <cstdio>
#include <string>

class FileWriter {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Removes the temporary when commit was not reached.
  ~FileWriter();

  // False when the temporary cannot be made.
  bool open(const std::string& path);
  // False when not every byte was written.
  bool write(const void* data, size_t size);
  // Closes and renames; false when flushing, closing or renaming fails.
  bool commit();

 private:
  std::string m_path;
  std::string m_temp;
  FILE* m_file = nullptr;
  bool m_inPlace = false;
};

// True when path names something that is not a regular file (a symbolic link is not one).
bool isNonRegularFile(const std::string& path);
