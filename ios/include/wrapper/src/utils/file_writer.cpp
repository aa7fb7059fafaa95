#include "utils/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

FileWriter::~FileWriter() {
  if (m_file != nullptr) std::fclose(m_file);
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
}

bool isNonRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool FileWriter::open(const std::string& path) {
  m_path = path;
  if (isNonRegularFile(path)) {
    m_inPlace = true;
    m_file = std::fopen(path.c_str(), "wb");
    return m_file != nullptr;
  }
  std::vector<char> name(path.begin(), path.end());
  const char suffix[] = ".tmpXXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  m_temp = name.data();
  // The permissions a plain create would give.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  m_file = ::fdopen(fd, "wb");
  if (m_file == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

bool FileWriter::write(const void* data, size_t size) {
  if (m_file == nullptr) return false;
  if (size == 0) return true;
  return std::fwrite(data, 1, size, m_file) == size;
}

bool FileWriter::commit() {
  if (m_file == nullptr) return false;
  FILE* f = m_file;
  m_file = nullptr;
  bool ok = std::fflush(f) == 0;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || m_inPlace) return ok;
  if (std::rename(m_temp.c_str(), m_path.c_str()) != 0) return false;
  m_temp.clear();
  return true;
}
