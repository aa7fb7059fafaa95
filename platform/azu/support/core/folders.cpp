// Key-store folders from configuration-style names, and directory listing.
#include "azu/status.h"
#include "azu/support/folders.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool iequal(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

struct support_dir {
  DIR* d = nullptr;
  bool pending = false;  // an entry held back after a short name buffer
  std::string name;
  int kind = 0;
};

extern "C" {

uint32_t support_path2dir(const char* cfgpath, char* buf, size_t* len) {
  if (!cfgpath || !len || cfgpath[0] != '\\') return AZU_ERROR_INVALID_PARAMETER;
  std::vector<std::string> elems;
  std::string s(cfgpath + 1);
  size_t pos = 0;
  while (true) {
    size_t next = s.find('\\', pos);
    std::string e = s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos) return AZU_ERROR_INVALID_PARAMETER;
    elems.push_back(e);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  bool local;
  if (iequal(elems[0], "protected_local")) local = true;
  else if (iequal(elems[0], "protected_global")) local = false;
  else return AZU_ERROR_FILE_NOT_FOUND;
  if (uint32_t r = support::detail::ensure_layout()) return r;

  std::string root = support::detail::home() + "/keys";
  size_t i = 1;
  if (elems.size() > 1 && iequal(elems[1], "hsm_keys")) {
    root += "/hsm";
    i = 2;
  }
  root += local ? "/local/" + support::detail::user_folder() : std::string("/global");
  if (!support::detail::make_dirs(root, 0700)) return AZU_ERROR_ACCESS_DENIED;
  if (local && ::chmod(root.c_str(), 0700) != 0) return AZU_ERROR_ACCESS_DENIED;
  std::string dir = root;
  for (; i < elems.size(); ++i) {
    dir += "/" + elems[i];
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return AZU_ERROR_ACCESS_DENIED;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return AZU_ERROR_ACCESS_DENIED;
  return support::detail::answer_text(dir, buf, len, AZU_ERROR_MORE_DATA);
}

uint32_t support_opendir(const char* path, support_dir** dir, size_t* max_name_len) {
  if (!path || !dir) return AZU_ERROR_INVALID_PARAMETER;
  DIR* d = ::opendir(path);
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return AZU_ERROR_FILE_NOT_FOUND;
    if (errno == EACCES || errno == EPERM) return AZU_ERROR_ACCESS_DENIED;
    return AZU_NTE_FAIL;
  }
  auto* h = new (std::nothrow) support_dir;
  if (!h) {
    ::closedir(d);
    return AZU_NTE_NO_MEMORY;
  }
  h->d = d;
  if (max_name_len) {
    errno = 0;
    long n = fpathconf(dirfd(d), _PC_NAME_MAX);
    *max_name_len = n > 0 ? static_cast<size_t>(n) : 1024;
  }
  *dir = h;
  return AZU_OK;
}

uint32_t support_nextent(support_dir* dir, char* name, size_t* len, int* kind) {
  if (!dir || !len) return AZU_ERROR_INVALID_PARAMETER;
  if (!dir->pending) {
    errno = 0;
    struct dirent* e = ::readdir(dir->d);
    if (!e) return AZU_ERROR_FILE_NOT_FOUND;
    dir->name = e->d_name;
    dir->kind = SUPPORT_DIRENT_SKIP;
    if (dir->name[0] != '.') {
      struct stat st;
      if (fstatat(dirfd(dir->d), e->d_name, &st, 0) == 0)
        dir->kind = S_ISDIR(st.st_mode) ? SUPPORT_DIRENT_FOLDER : SUPPORT_DIRENT_OTHER;
    }
    dir->pending = true;
  }
  if (!name) {
    *len = dir->name.size() + 1;
    return AZU_OK;
  }
  uint32_t r = support::detail::answer_text(dir->name, name, len, AZU_ERROR_MORE_DATA);
  if (r == AZU_OK) {
    if (kind) *kind = dir->kind;
    dir->pending = false;
  }
  return r;
}

uint32_t support_closedir(support_dir* dir) {
  if (!dir) return AZU_ERROR_INVALID_PARAMETER;
  ::closedir(dir->d);
  delete dir;
  return AZU_OK;
}

// One user per app home: file access never switches identity.
uint32_t support_thread_actualize_uids(void) { return AZU_OK; }
uint32_t support_thread_deactualize_uids(void) { return AZU_OK; }

}  // extern "C"
